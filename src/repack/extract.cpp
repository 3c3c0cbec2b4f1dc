// Payload boundary scan, stub and payload extraction, and the extract flow.
#include "repack/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "repack/gzip_reader.hpp"
#include "repack/tar_extract.hpp"
#include "util/fd_io.hpp"
#include "util/path.hpp"

namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kCopyBufferSize = 128 * 1024;

long long ll(std::int64_t v) { return static_cast<long long>(v); }

// The fixed-header tests: ID1 ID2 CM, no text/header-CRC/extra flags, a known extra-flags
// value and a defined (or unknown) operating system.
bool isMemberHeader(const unsigned char* b) {
    return b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08 && (b[3] & 0x07) == 0 &&
           (b[8] == 0 || b[8] == 2 || b[8] == 4) && (b[9] <= 13 || b[9] == 255);
}

// The file name for a plain payload: the last element of the stored name, or
// payload.<count> when that is empty, "." or "..".
std::string payloadFileName(const std::string& stored, std::int64_t count) {
    const std::size_t slash = stored.rfind('/');
    std::string base = slash == std::string::npos ? stored : stored.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") base = "payload." + std::to_string(count);
    return base;
}

}  // namespace

PayloadScan findPayload(RunState& state, const InstallerFile& file, std::int64_t start,
                        std::int64_t end, std::size_t bufferSize) {
    if (state.verbose)
        std::printf("findPayload: starting from offset %lld to end %lld\n", ll(start), ll(end));
    if (start >= end) return {start, false};
    bufferSize = std::max<std::size_t>(bufferSize, 16);
    std::vector<unsigned char> buf(bufferSize);
    std::int64_t base = start;  // file offset of buf[0]
    std::size_t len = 0;        // bytes held
    std::size_t pos = 0;        // the scan position, base + pos
    bool eof = false;
    for (;;) {
        if (len - pos < kHeaderSize && !eof) {
            // Keep the unjudged tail (fewer than 10 bytes) and top the buffer up behind it.
            std::memmove(buf.data(), buf.data() + pos, len - pos);
            base += static_cast<std::int64_t>(pos);
            len -= pos;
            pos = 0;
            while (len < buf.size() && !eof) {
                const ssize_t got = readSomeAt(file.fd, buf.data() + len, buf.size() - len,
                                               base + static_cast<std::int64_t>(len));
                if (got < 0) {
                    std::printf("%s\n", sysError("read", file.path, errno).text.c_str());
                    return {-1, false};
                }
                if (got == 0) eof = true;
                len += static_cast<std::size_t>(got);
            }
        }
        if (len - pos < 3) return {end, false};
        // Positions whose whole header is in the buffer are judged now; near the end of the
        // file, positions without 10 bytes behind them can never qualify.
        std::size_t limit = eof ? len : len - (kHeaderSize - 1);
        const std::int64_t endIndex = end - base;
        if (endIndex < static_cast<std::int64_t>(limit)) limit = static_cast<std::size_t>(endIndex);
        const void* hit = std::memchr(buf.data() + pos, 0x1F, limit - pos);
        if (hit == nullptr) {
            pos = limit;
            if (base + static_cast<std::int64_t>(pos) >= end || eof) return {end, false};
            continue;
        }
        const std::size_t q =
            static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buf.data());
        if (q + kHeaderSize <= len && isMemberHeader(buf.data() + q)) {
            const std::int64_t found = base + static_cast<std::int64_t>(q);
            if (state.verbose) std::printf(" findPayload: found @ %lld\n", ll(found));
            return {found, true};
        }
        pos = q + 1;
    }
}

Status extractSelf(const InstallerFile& file, std::int64_t n, const std::string& dir) {
    const std::string target = joinPath(dir, "LinuxInstaller");
    const int out =
        ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (out < 0) return fail(sysError("open", target, errno));
    UniqueFd closer(out);
    std::vector<char> buf(kCopyBufferSize);
    std::int64_t done = 0;
    while (done < n) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(n - done, static_cast<std::int64_t>(buf.size())));
        const ssize_t got = readSomeAt(file.fd, buf.data(), want, done);
        if (got < 0) return fail(sysError("read", file.path, errno));
        if (got == 0) return fail("EOF");
        if (const int err = writeAll(out, buf.data(), static_cast<std::size_t>(got)); err != 0)
            return fail(sysError("write", target, err));
        done += got;
    }
    if (const int err = closer.close(CloseEintr::Reported); err != 0)
        return fail(sysError("close", target, err));
    return {};
}

Status extractPayload(RunState& state, const InstallerFile& file, std::int64_t offset,
                      std::int64_t size, const std::string& dir) {
    GzipRangeReader gz(file.path);
    if (Status st = gz.open(file.fd, offset, size); !st) return st;
    Status tarResult = extractTar(state, dir, gz);
    // A tar archive only counts when the rest of the range decompresses cleanly as well, so
    // that every member's checksum is verified.
    if (tarResult) tarResult = drain(gz);
    if (tarResult) return {};
    if (state.verbose)
        std::printf("extractPayload: %s not a tar file. error: %s\n", gz.storedName().c_str(),
                    tarResult.error().text.c_str());

    if (Status st = gz.open(file.fd, offset, size); !st) {
        std::fputs(st.error().text.c_str(), stdout);
        return st;
    }
    std::string target = joinPath(dir, payloadFileName(gz.storedName(), state.payloadCount));
    const int out =
        ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return fail(sysError("open", target, errno));
    UniqueFd closer(out);

    std::vector<char> buf(kCopyBufferSize);
    Result<std::int64_t> copied = copyToFd(gz, out, target, buf);
    const int closeErr = closer.close(CloseEintr::Reported);
    if (copied && closeErr != 0) copied = fail(sysError("close", target, closeErr));
    if (!copied) {
        ::unlink(target.c_str());
        return fail(copied.error());
    }

    if (isManifestFile(target)) {
        const std::string manifest = joinPath(dir, "manifest");
        if (::rename(target.c_str(), manifest.c_str()) == 0) target = manifest;
    }
    if (state.verbose)
        std::printf("extractPayload: Wrote payload %s bytes %lld\n", target.c_str(), ll(*copied));
    return {};
}

Status extract(RunState& state, const std::string& installerPath, const std::string& dir) {
    std::printf("\nExtracting %s ...\n", installerPath.c_str());
    const int fd = ::open(installerPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const Error err = sysError("open", installerPath, errno);
        std::printf("extract: open error %s\n", err.text.c_str());
        return fail(err);
    }
    UniqueFd closer(fd);
    const InstallerFile file{fd, installerPath};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const Error err = sysError("stat", installerPath, errno);
        std::printf("extract: stat error %s\n", err.text.c_str());
        return fail(err);
    }
    const std::int64_t size = st.st_size;
    if (state.verbose)
        std::printf("%s extract: File Size: %lld\n", installerPath.c_str(), ll(size));

    const PayloadScan firstScan = findPayload(state, file, 0, size);
    if (!firstScan.found || firstScan.offset == 0) {
        std::printf("No payload found in %s\n", installerPath.c_str());
        return fail("No payloads found");
    }
    const std::int64_t p1 = firstScan.offset;
    if (state.verbose)
        std::printf("extract: First payload @ %lld . Remaining %lld\n", ll(p1), ll(size - p1));

    if (Status self = extractSelf(file, p1, dir); !self) {
        std::printf("extractSelf: error %s\n", self.error().text.c_str());
        return self;
    }

    std::int64_t first = p1;
    std::int64_t pos = p1;
    bool found = true;
    while (found || pos < size) {
        const PayloadScan scan = findPayload(
            state, file, found ? pos + static_cast<std::int64_t>(kHeaderSize) : pos + 1, size);
        pos = scan.offset;
        found = scan.found;
        if (pos == -1) {
            const Error err{"Unexpected error in findPayload"};
            std::printf("extract: %s\n", err.text.c_str());
            return fail(err);
        }
        if (!found && pos != size) continue;
        if (state.verbose)
            std::printf("Extract payload from %lld to %lld , size %lld\n", ll(first), ll(pos),
                        ll(pos - first));
        if (Status one = extractPayload(state, file, first, pos - first, dir); one) {
            ++state.payloadCount;
            first = pos;
        } else if (state.verbose) {
            std::printf("extract: error extracting payload at offset %lld , size %lld\n", ll(first),
                        ll(pos - first));
            std::printf("Error: %s\n", one.error().text.c_str());
        }
    }
    if (state.commandKind == CommandKind::Extract)
        std::printf("Extracted %lld payloads to %s\n", ll(state.payloadCount), dir.c_str());
    return {};
}
