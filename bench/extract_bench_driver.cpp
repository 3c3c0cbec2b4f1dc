// Benchmark driver for the installer reading side.
// Usage: extract_bench_driver scan INSTALLER        walks every payload boundary of the file
//        extract_bench_driver extract INSTALLER DIR unpacks the installer into DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "repack/extract.hpp"
#include "util/console.hpp"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    StdConsole console;
    const ExtractReport report{console, false};
    if (mode == "scan" && argc == 3) {
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        const InstallerFile file{fd, argv[2]};
        long long boundaries = 0;
        std::int64_t pos = 0;
        // Each pass asks findPayload for the next boundary from pos up to the file size; a
        // negative offset ends the run with status 1, and found false ends the count.
        for (;;) {
            const PayloadScan scan = findPayload(report, file, pos, st.st_size);
            if (scan.offset < 0) return 1;
            if (!scan.found) break;
            ++boundaries;
            // Restarting one byte past the boundary moves the search on, so the same boundary is
            // not found again.
            pos = scan.offset + 1;
        }
        std::printf("%lld boundaries in %lld bytes\n", boundaries,
                    static_cast<long long>(st.st_size));
        ::close(fd);
        return 0;
    }
    if (mode == "extract" && argc == 4) {
        // On failure the trace text is printed directly followed by the message, with nothing
        // added between them.
        auto done = extract(report, argv[2], argv[3], CountLine::Shown);
        if (!done) {
            std::fprintf(stderr, "%s%s\n", done.error().trace.c_str(),
                         done.error().message().c_str());
            return 1;
        }
        return 0;
    }
    // Any other mode or argument count lands here with status 2, kept apart from status 1 for a
    // failed scan or extract.
    std::fprintf(stderr, "usage: %s scan INSTALLER | extract INSTALLER DIR\n", argv[0]);
    return 2;
}
