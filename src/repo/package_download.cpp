// The package download.
#include "repo/package_download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "net/download.hpp"
#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

// Writes text left-aligned in a field of width blanks (never cut), as "%-Ns" would, but
// keeping every byte of the text.
void putPadded(std::string_view text, std::size_t width) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    for (std::size_t n = text.size(); n < width; ++n) std::fputc(' ', stdout);
}

void printTableHead(bool verbose) {
    if (verbose) {
        std::printf(" %-40s %-12s %-32s\n", "Package", "Size", "MD5");
        std::printf("%s %s %s\n", std::string(40, '-').c_str(), std::string(12, '-').c_str(),
                    std::string(32, '-').c_str());
    } else {
        std::printf("\t%-40s %-12s\n", "Package", "Size");
        std::printf("\t%s %s\n", std::string(40, '-').c_str(), std::string(12, '-').c_str());
    }
}

void printRow(const Package& pkg, bool verbose) {
    std::fputs(verbose ? " " : "\t", stdout);
    putPadded(pkg.filename, 40);
    std::fputc(' ', stdout);
    putPadded(fmtBytes(pkg.size, true), 12);
    if (verbose) {
        std::fputc(' ', stdout);
        putPadded(pkg.md5sum, 32);
    }
    std::fputc('\n', stdout);
}

}  // namespace

Status download(RunState& state) {
    if (auto listed = listPackages(state); !listed) return listed;
    if (auto loaded = getListMd5(state); !loaded) return loaded;

    std::int64_t fetchedCount = 0;
    std::int64_t fetchedBytes = 0;

    for (auto& [platform, packages] : state.packageTable) {
        if (!state.quiet) {
            std::printf("\nDownloading %s packages ..\n\n", platform.c_str());
            printTableHead(state.verbose);
        }
        for (auto& [name, pkg] : packages) {
            const std::string localPath = joinPath(state.tempDir, pkg->filename);
            struct stat st {};
            if (::stat(localPath.c_str(), &st) != 0 && errno == ENOENT) {
                auto digest = downloadFile(state, localPath, state.repoUrl + "/" + pkg->url_path);
                if (!digest) return fail(digest.error());
                if (::stat(localPath.c_str(), &st) == 0 && st.st_size > 0) {
                    pkg->size = st.st_size;
                    ++fetchedCount;
                    fetchedBytes += st.st_size;
                }
                if (*digest != pkg->md5sum)
                    return fail("MD5 mismatch for package: " + pkg->filename);
            }
            if (!state.quiet) printRow(*pkg, state.verbose);
        }
    }

    if (fetchedCount >= 1 && !state.quiet) {
        std::printf("\n\nDownloaded %" PRId64 " packages ( %s )\n", fetchedCount,
                    fmtBytes(fetchedBytes, false).c_str());
    }
    std::fflush(stdout);
    return {};
}
