// Payload location and extraction: an installer is a stub followed by gzip members; this
// module finds the member boundaries, writes the stub part, and unpacks every payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "repack/tar_extract.hpp"
#include "util/error.hpp"

inline constexpr std::size_t kScanBufferSize = 64 * 1024;

class FileDigestTap;

// An installer file open for reading; path names it in messages. The payload scan hands the
// bytes it reads to digests (optional), which so takes whole-file digests in the same read.
struct InstallerFile {
    int fd = -1;
    std::string path;
    FileDigestTap* digests = nullptr;
};

struct PayloadScan {
    std::int64_t offset =
        0;  // the boundary, else end (or start when start >= end), -1 on a read error
    bool found = false;
};

// Returns the first offset in [start, end) at which a complete 10-byte gzip member header
// with an acceptable flag, extra-flag and OS byte begins; (end, not found) when there is none,
// and (-1, not found) after reporting a read error. bufferSize (at least 16) only tunes the
// reading.
[[nodiscard]] PayloadScan findPayload(const ExtractReport& report, const InstallerFile& file,
                                      std::int64_t start, std::int64_t end,
                                      std::size_t bufferSize = kScanBufferSize);

// Receives the ranges of the payload scan that may hold a payload.
class PayloadSink {
  public:
    virtual ~PayloadSink() = default;
    // Takes the range [offset, offset + size), writing its lines to lines; returns the error
    // that keeps the range from being a payload. The scan goes on from the range's end after a
    // success and from the same offset after an error.
    [[nodiscard]] virtual Status payload(std::int64_t offset, std::int64_t size,
                                         Console& lines) = 0;
    // Whether the scan may hand over a range before it knows that extract would try it, and
    // then drop the lines of a failure: true when a failed range changes nothing that the
    // ranges extract tries after it show or leave.
    [[nodiscard]] virtual bool triesAhead() const = 0;
};

// How the payload scan ended: where the last payload it took ends (the file size when every
// byte belongs to one), how many payloads it took (payloadCount), the last error a range from
// there met, and the read error that ended the scan early.
struct PayloadRun {
    std::int64_t end = 0;
    std::int64_t payloadCount = 0;
    Error lastError;
    std::optional<Error> readError;
};

// Runs the scan of extract from the first payload boundary to size, handing each range that
// may hold a payload to sink in file order, and counts every range sink takes. Reports what
// extract reports in verbose mode and the scan's read errors. A payload that is the first range
// from its start is decompressed once when sink tries ahead, twice otherwise.
[[nodiscard]] PayloadRun scanPayloads(const ExtractReport& report, const InstallerFile& file,
                                      std::int64_t firstPayload, std::int64_t size,
                                      PayloadSink& sink);

// Returns the file name extract gives a plain payload: the last element of the stored name, or
// payload.<count> when that is empty, "." or "..".
std::string payloadFileName(const std::string& stored, std::int64_t count);

// Returns "Damaged payload at offset <offset> in <path>: <cause>".
Error damagedPayload(std::string_view path, std::int64_t offset, const Error& cause);

// Writes the first n bytes of the file to dir/LinuxInstaller (mode 0755 before the mask);
// returns the error of the open or the copy ("EOF" when the file is shorter than n).
[[nodiscard]] Status extractSelf(const InstallerFile& file, std::int64_t n, const std::string& dir);

// Decompresses the gzip members in [offset, offset + size) and unpacks them into dir: as a
// tar archive when they hold one, else as one file named after the stored name (or
// payload.<payloadCount>, the count of payloads extracted before it), renamed to "manifest" when
// it is one. Returns the error that kept the payload from being written.
[[nodiscard]] Status extractPayload(const ExtractReport& report, const InstallerFile& file,
                                    std::int64_t offset, std::int64_t size, const std::string& dir,
                                    std::int64_t payloadCount);

// Whether extract ends with the line "Extracted <count> payloads to <dir>" (the extract
// command's own last line).
enum class CountLine { Hidden, Shown };

// Unpacks the installer at installerPath into the existing directory dir: its stub part as
// "LinuxInstaller" and every payload, and returns the number of payloads extracted. Returns "No
// payloads found" when the file holds no payload boundary (or only one at offset 0), or the
// open, size, stub or scan error, each with the line that tells of it as its trace ("extract:
// open error ..."); failures of single ranges are only reported in verbose mode. A payload that
// no range from its start extracts is damaged: what was unpacked stays, and the error is
// "Damaged payload at offset <offset> in <path>: <cause>", naming reportedPath (installerPath
// when empty). Every byte is decompressed a bounded number of times, however many boundaries
// lie inside a member.
[[nodiscard]] Result<std::int64_t> extract(const ExtractReport& report,
                                           const std::string& installerPath, const std::string& dir,
                                           CountLine countLine = CountLine::Hidden,
                                           std::string_view reportedPath = {});
