// The payload walk of extract() stated directly, for tests to hold extract() against: every
// range from the last extracted payload to the next boundary is unpacked in turn, so its cost
// grows with the square of the boundaries inside a member. Also a listing of a directory tree
// that two extractions can be compared by. Header-only, so that the fuzz targets use it too.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "repack/extract.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace testsupport {

// Unpacks installerPath into dir as extract() does, reporting the same lines, but trying every
// range for real. Returns the number of payloads extracted, or the error of the first scan or
// the stub, a read error, or the damaged payload (offset and the last range's error) as
// extract() names it.
inline Result<std::int64_t> referenceExtract(const ExtractReport& report,
                                             const std::string& installerPath,
                                             const std::string& dir,
                                             CountLine countLine = CountLine::Hidden) {
    Console& console = report.console;
    console.outf("\nExtracting %s ...\n", installerPath.c_str());
    const int fd = ::open(installerPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", installerPath, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(sysError("stat", installerPath, errno));
    }
    const InstallerFile file{fd, installerPath};
    const std::int64_t size = st.st_size;
    const auto ll = [](std::int64_t v) { return static_cast<long long>(v); };
    if (report.verbose)
        console.outf("%s extract: File Size: %lld\n", installerPath.c_str(), ll(size));
    const PayloadScan firstScan = findPayload(report, file, 0, size);
    Status result;
    std::int64_t payloadCount = 0;
    if (!firstScan.found || firstScan.offset == 0) {
        console.outf("No payload found in %s\n", installerPath.c_str());
        result = fail("No payloads found");
    } else if (report.verbose) {
        console.outf("extract: First payload @ %lld . Remaining %lld\n", ll(firstScan.offset),
                     ll(size - firstScan.offset));
    }
    if (result) result = extractSelf(file, firstScan.offset, dir);
    std::int64_t first = firstScan.offset;
    std::int64_t pos = first;
    bool found = true;
    Error lastError;
    while (result && (found || pos < size)) {
        const PayloadScan scan = findPayload(report, file, found ? pos + 10 : pos + 1, size);
        pos = scan.offset;
        found = scan.found;
        if (pos == -1) {
            console.out("extract: Unexpected error in findPayload\n");
            result = fail("Unexpected error in findPayload");
            break;
        }
        if (!found && pos != size) continue;
        if (report.verbose)
            console.outf("Extract payload from %lld to %lld , size %lld\n", ll(first), ll(pos),
                         ll(pos - first));
        if (Status one = extractPayload(report, file, first, pos - first, dir, payloadCount); one) {
            ++payloadCount;
            first = pos;
        } else {
            lastError = one.error();
            if (report.verbose) {
                console.outf("extract: error extracting payload at offset %lld , size %lld\n",
                             ll(first), ll(pos - first));
                console.out("Error: " + escapeControls(lastError.message()) + "\n");
            }
        }
    }
    if (result && countLine == CountLine::Shown)
        console.outf("Extracted %lld payloads to %s\n", ll(payloadCount), dir.c_str());
    if (result && first != size)
        result = fail("Damaged payload at offset " + std::to_string(first) + " in " +
                      installerPath + ": " + lastError.text);
    ::close(fd);
    if (!result) return passOn(result);
    return payloadCount;
}

// Returns one line per entry below dir, sorted: its relative path, its type, its permission
// bits, and the content of a regular file or the target of a symbolic link.
inline std::vector<std::string> describeTree(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string line = fs::relative(p, dir).string();
        line += " mode " + std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            line += " link " + fs::read_symlink(p, ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            line += " dir";
            // A directory without search permission is listed, not entered.
            if ((st.st_mode & S_IXUSR) == 0 || (st.st_mode & S_IRUSR) == 0)
                it.disable_recursion_pending();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            line += " file " + std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            line += " other";
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace testsupport
