// Fuzzes the line handling of the repository's text files: the line reader under the package
// index (latest.txt) and the checksum list (md5.txt), the package file-name rules and the
// checksum lookup. Each rule is checked against a plain restatement of it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "state/package.hpp"
#include "util/line_reader.hpp"

namespace {

// Splits text at "\n", dropping a "\r" before each "\n" and at the very end; a final empty
// piece after the last "\n" is no line.
std::vector<std::string> plainLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The lookup rule stated directly: the last line ending in "/" + key, else the last line
// that contains key.
std::optional<std::size_t> plainLookup(const std::vector<std::string>& lines,
                                       std::string_view key) {
    const std::string tail = "/" + std::string(key);
    for (std::size_t i = lines.size(); i-- > 0;)
        if (endsWith(lines[i], tail)) return i;
    for (std::size_t i = lines.size(); i-- > 0;)
        if (lines[i].find(key) != std::string::npos) return i;
    return std::nullopt;
}

void checkFileName(std::string_view fileName) {
    const PackageFileName parts = splitPackageFileName(fileName);
    if (fileName.substr(0, parts.name.size()) != parts.name)
        fuzz::violated("the package name is not a prefix of the file name");
    for (char c : parts.name)
        if (!((c >= 'a' && c <= 'z') || c == '-' || c == '_'))
            fuzz::violated("the package name holds a character outside a-z, - and _");
    if (!parts.name.empty() && (parts.name.back() == '-' || parts.name.back() == '_'))
        fuzz::violated("the package name ends in - or _");

    // std::regex recurses per character; keep its input short.
    if (fileName.size() <= 200) {
        static const std::regex version("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
        std::match_results<std::string_view::const_iterator> match;
        std::string expected;
        if (std::regex_search(fileName.begin(), fileName.end(), match, version))
            expected = match.str();
        if (parts.version != expected)
            fuzz::violated("the version is not the pattern's leftmost match");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const int fd = fuzz::memoryFile(text);
    if (fd < 0) return 0;
    std::vector<std::string> lines;
    {
        LineReader reader(fd);
        while (auto line = reader.next()) lines.emplace_back(*line);
    }
    ::close(fd);
    // Below the line-length limit the reader must give exactly the plain split.
    if (size < kMaxLineBytes && lines != plainLines(text))
        fuzz::violated("the line reader's lines differ from the plain split");

    const ChecksumLookup lookup(lines);
    std::size_t keys = 0;
    for (const auto& line : lines) {
        const std::string_view digest = digestOfLine(line);
        if (digest.find(' ') != std::string_view::npos ||
            line.compare(0, digest.size(), digest) != 0)
            fuzz::violated("the digest is not the text before the first blank");

        const std::string_view fileName = std::string_view(line).substr(line.rfind('/') + 1);
        checkFileName(fileName);

        Package pkg;
        pkg.filename = std::string(fileName);
        pkg.archStr = "x86_64";
        for (const std::string& key : {md5LookupKey(pkg), pkg.filename, line}) {
            if (key.empty() || ++keys > 64) continue;
            if (lookup.find(key) != plainLookup(lines, key))
                fuzz::violated("the checksum lookup picked another line than the rule");
        }
    }
    return 0;
}
