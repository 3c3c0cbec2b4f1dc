// The list command.
#include "repo/list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "repo/listing_document.hpp"
#include "util/fd_io.hpp"
#include "util/run_end.hpp"

namespace {

void printPlatformTable(const std::string& platform,
                        const std::unordered_map<std::string, std::shared_ptr<Package>>& packages) {
    std::printf("\nPlatform: %s\n\n", platform.c_str());
    std::printf("\t%-16s  %-12s  %-17s\n", "Package Name", "Version", "Architecture");
    std::printf("\t----------------  ------------  -------------\n");
    std::vector<std::string> names;
    names.reserve(packages.size());
    for (const auto& entry : packages) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const Package& pkg = *packages.at(name);
        std::printf("\t%-16s  %-12s  %-17s\n", pkg.name.c_str(), pkg.version.c_str(),
                    pkg.archStr.c_str());
    }
}

}  // namespace

void list(RunState& state, bool print) {
    if (auto listed = listPackages(state); !listed) printErrorAndExit(listed.error());
    if (!print) return;
    for (const auto& [platform, packages] : state.packageTable)
        printPlatformTable(platform, packages);
    if (!state.packageTable.empty()) std::printf("\n");
    std::fflush(stdout);
}

void listJson(RunState& state, int fd) {
    if (auto listed = listPackages(state); !listed) printErrorAndExit(listed.error());
    if (auto loaded = getListMd5(state); !loaded) printErrorAndExit(loaded.error());
    auto document = listingDocument(state);
    if (!document) printErrorAndExit(document.error());
    if (int err = writeAll(fd, document->data(), document->size()); err != 0)
        printErrorAndExit(sysError("write", "standard output", err));
}
