// The package tables that the ls command prints, built from their parts and taken apart
// again, for the listing's unit tests and the ls command's runs of the built tool.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One row of a platform table: name, version and architecture in fields of 16, 12 and 17.
inline std::string row(std::string name, std::string version, std::string arch) {
    auto pad = [](std::string& s, std::size_t w) {
        if (s.size() < w) s.resize(w, ' ');
    };
    pad(name, 16);
    pad(version, 12);
    pad(arch, 17);
    return "\t" + name + "  " + version + "  " + arch + "\n";
}

inline const std::string kTableHead =
    "\tPackage Name      Version       Architecture     \n"
    "\t----------------  ------------  -------------\n";

inline std::string block(const std::string& platform, const std::vector<std::string>& rows) {
    std::string text = "\nPlatform: " + platform + "\n\n" + kTableHead;
    for (const auto& r : rows) text += r;
    return text;
}

// Splits printed output into what comes before the first table and the set of platform
// blocks (whose order is not fixed); the blank line that ends the tables is checked and cut.
inline std::pair<std::string, std::set<std::string>> splitTables(std::string out) {
    // A table starts with "\nPlatform: <name>"; the run header's "Platform:    [...]" does not.
    const std::string marker = "\nPlatform: ";
    auto findTable = [&out, &marker](std::size_t from) {
        for (auto pos = out.find(marker, from); pos != std::string::npos;
             pos = out.find(marker, pos + 1)) {
            if (pos + marker.size() < out.size() && out[pos + marker.size()] != ' ') return pos;
        }
        return std::string::npos;
    };
    auto first = findTable(0);
    if (first == std::string::npos) return {out, {}};
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << "the tables end with an empty line";
    out.pop_back();
    std::set<std::string> blocks;
    std::string before = out.substr(0, first);
    std::size_t pos = first;
    while (pos != std::string::npos) {
        auto next = findTable(pos + 1);
        blocks.insert(out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        pos = next;
    }
    return {before, blocks};
}

}  // namespace testsupport
