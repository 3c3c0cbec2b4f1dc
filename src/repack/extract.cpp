// Payload boundary scan, stub and payload extraction, and the extract flow.
#include "repack/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "repack/gzip_reader.hpp"
#include "repack/tar_extract.hpp"
#include "repo/stub_download.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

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

// One answer of the boundary scan; a read error comes back as its text, for the caller to
// print when it reaches this answer.
struct ScanAnswer {
    PayloadScan scan;
    std::string readError;
};

// The boundary scan of one file. It keeps what it read between calls, so a chain of scans that
// each start just behind the last boundary reads every byte of the file once.
class BoundaryScanner {
  public:
    BoundaryScanner(const InstallerFile& file, std::size_t bufferSize)
        : file_(file), buf_(std::max<std::size_t>(bufferSize, 16)) {}

    ScanAnswer next(std::int64_t start, std::int64_t end);

  private:
    const InstallerFile& file_;
    std::vector<unsigned char> buf_;
    std::int64_t base_ = 0;  // file offset of buf_[0]
    std::size_t len_ = 0;    // bytes held
    bool eof_ = false;       // the bytes held reach the end of the file
};

ScanAnswer BoundaryScanner::next(std::int64_t start, std::int64_t end) {
    if (start >= end) return {{start, false}, {}};
    std::size_t pos = 0;  // the scan position, base_ + pos
    if (start >= base_ && start - base_ <= static_cast<std::int64_t>(len_)) {
        pos = static_cast<std::size_t>(start - base_);
    } else {
        base_ = start;
        len_ = 0;
        eof_ = false;
    }
    for (;;) {
        if (len_ - pos < kHeaderSize && !eof_) {
            // Keep the unjudged tail (fewer than 10 bytes) and top the buffer up behind it.
            std::memmove(buf_.data(), buf_.data() + pos, len_ - pos);
            base_ += static_cast<std::int64_t>(pos);
            len_ -= pos;
            pos = 0;
            while (len_ < buf_.size() && !eof_) {
                const ssize_t got = readSomeAt(file_.fd, buf_.data() + len_, buf_.size() - len_,
                                               base_ + static_cast<std::int64_t>(len_));
                if (got < 0) {
                    const std::string text = sysError("read", file_.path, errno).text;
                    len_ = 0;
                    return {{-1, false}, text};
                }
                if (file_.digests != nullptr)
                    file_.digests->observe(base_ + static_cast<std::int64_t>(len_),
                                           buf_.data() + len_, static_cast<std::size_t>(got));
                if (got == 0) eof_ = true;
                len_ += static_cast<std::size_t>(got);
            }
        }
        if (len_ - pos < 3) return {{end, false}, {}};
        // Positions whose whole header is in the buffer are judged now; near the end of the
        // file, positions without 10 bytes behind them can never qualify.
        std::size_t limit = eof_ ? len_ : len_ - (kHeaderSize - 1);
        const std::int64_t endIndex = end - base_;
        if (endIndex < static_cast<std::int64_t>(limit)) limit = static_cast<std::size_t>(endIndex);
        const void* hit = std::memchr(buf_.data() + pos, 0x1F, limit - pos);
        if (hit == nullptr) {
            pos = limit;
            if (base_ + static_cast<std::int64_t>(pos) >= end || eof_) return {{end, false}, {}};
            continue;
        }
        const std::size_t q =
            static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buf_.data());
        if (q + kHeaderSize <= len_ && isMemberHeader(buf_.data() + q)) {
            return {{base_ + static_cast<std::int64_t>(q), true}, {}};
        }
        pos = q + 1;
    }
}

// Reports the verbose and error lines of one scan answer, as findPayload does.
void printScan(const ExtractReport& report, std::int64_t start, std::int64_t end,
               const ScanAnswer& answer) {
    if (report.verbose)
        report.console.outf("findPayload: starting from offset %lld to end %lld\n", ll(start),
                            ll(end));
    if (!answer.readError.empty()) report.console.out(answer.readError + "\n");
    if (answer.scan.found && report.verbose)
        report.console.outf(" findPayload: found @ %lld\n", ll(answer.scan.offset));
}

// One range that extract tries: from the start of the payload at hand to the next boundary
// candidate.
struct Candidate {
    std::int64_t scanStart = 0;  // where the scan that found the end started
    ScanAnswer end;              // a boundary, the file size, or -1 after a read error
    bool judged = false;         // whole and cause are known
    bool whole = false;          // members that lie back to back end exactly at this end
    Error cause;                 // otherwise what reading a range up to this end meets
};

// The candidate ends of extract's ranges in file order, found ahead of their use. A candidate is
// judged only when the scan asks, by a walk over the gzip members from the payload at hand: a
// range from a payload start (always a member end) reads without a gzip error only when it ends
// at a member end.
class Candidates {
  public:
    Candidates(const InstallerFile& file, std::int64_t firstPayload, std::int64_t size)
        : file_(file),
          scanner_(file, kScanBufferSize),
          walk_(file.path),
          size_(size),
          lastEnd_(firstPayload),
          payloadStart_(firstPayload),
          memberEnd_(firstPayload) {
        walk_.start(file.fd, firstPayload, size);
    }

    // Returns the candidate i places ahead (0: the next one); nullptr behind the last.
    const Candidate* peek(std::size_t i) {
        while (ahead_.size() <= i && produce()) {
        }
        return i < ahead_.size() ? &ahead_[i] : nullptr;
    }

    // Whether extract runs extractPayload on the range that ends at the candidate i places ahead:
    // a range that can extract, and the last one. A read error ends extract there.
    bool mustTry(std::size_t i) {
        const Candidate* c = peek(i);
        if (c == nullptr) return false;
        if (c->end.scan.offset == size_ || c->end.scan.offset < 0) return true;
        return judged(i).whole;
    }

    // Returns the candidate i places ahead with whole and cause known; there must be one.
    const Candidate& judged(std::size_t i);

    // Takes the next candidate; there must be one (see peek).
    Candidate pop() {
        Candidate c = std::move(ahead_.front());
        ahead_.pop_front();
        return c;
    }

    // Tells that a payload starts at offset (a member end): walks for later judgements start
    // there when they have not come so far.
    void payloadStartsAt(std::int64_t offset) { payloadStart_ = offset; }

  private:
    bool produce();

    const InstallerFile& file_;
    BoundaryScanner scanner_;
    GzipMemberWalk walk_;
    std::int64_t size_;
    std::deque<Candidate> ahead_;
    std::int64_t lastEnd_;
    bool lastFound_ = true;
    bool over_ = false;
    std::int64_t payloadStart_;
    std::int64_t memberEnd_;  // the last member end the walk reported
    std::optional<Error> walkError_;
};

bool Candidates::produce() {
    if (over_) return false;
    Candidate c;
    // Behind the fixed header of a boundary just found, else one byte further.
    c.scanStart = lastFound_ ? lastEnd_ + static_cast<std::int64_t>(kHeaderSize) : lastEnd_ + 1;
    c.end = scanner_.next(c.scanStart, size_);
    lastEnd_ = c.end.scan.offset;
    lastFound_ = c.end.scan.found;
    over_ = !lastFound_;  // the file's end, or a read error
    ahead_.push_back(std::move(c));
    return true;
}

const Candidate& Candidates::judged(std::size_t i) {
    Candidate& c = ahead_[i];
    if (c.judged) return c;
    c.judged = true;
    const std::int64_t end = c.end.scan.offset;
    if (end < 0) return c;
    if (memberEnd_ < payloadStart_) {
        // Ranges that extracted lie behind the walk: it goes on from the payload at hand.
        walk_.start(file_.fd, payloadStart_, size_);
        memberEnd_ = payloadStart_;
        walkError_.reset();
    }
    while (!walkError_ && memberEnd_ < end) {
        Result<std::int64_t> next = walk_.next();
        if (!next) {
            walkError_ = next.error();
            break;
        }
        memberEnd_ = *next;
    }
    c.whole = memberEnd_ == end;
    if (!c.whole)
        c.cause = walkError_ && walk_.errorOffset() <= end ? *walkError_ : Error{"unexpected EOF"};
    return c;
}

// Hands each range to extractPayload, which unpacks it into dir.
class ExtractSink : public PayloadSink {
  public:
    ExtractSink(const ExtractReport& report, const InstallerFile& file, const std::string& dir)
        : report_(report), file_(file), dir_(dir) {}
    Status payload(std::int64_t offset, std::int64_t size, Console& lines) override {
        const ExtractReport report{lines, report_.verbose};
        Status done = extractPayload(report, file_, offset, size, dir_, extracted_);
        if (done) ++extracted_;
        return done;
    }
    // What a failed range writes, the two failed ranges tried before the next payload write
    // again; but the symbolic links it makes would turn their lines into warnings.
    bool triesAhead() const override { return !report_.verbose; }

  private:
    const ExtractReport& report_;
    std::int64_t extracted_ = 0;
    const InstallerFile& file_;
    const std::string& dir_;
};

}  // namespace

std::string payloadFileName(const std::string& stored, std::int64_t count) {
    const std::size_t slash = stored.rfind('/');
    std::string base = slash == std::string::npos ? stored : stored.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") base = "payload." + std::to_string(count);
    return base;
}

Error damagedPayload(std::string_view path, std::int64_t offset, const Error& cause) {
    std::string text = "Damaged payload at offset ";
    text.append(std::to_string(offset)).append(" in ").append(path).append(": ").append(cause.text);
    return Error{text};
}

PayloadRun scanPayloads(const ExtractReport& report, const InstallerFile& file,
                        std::int64_t firstPayload, std::int64_t size, PayloadSink& sink) {
    PayloadRun run;
    // Every range starts at the end of the last payload extracted and ends at the next
    // candidate; a range that fails leaves its start for the next, longer one. Ranges that
    // cannot extract (a boundary inside a member's data) are only reported, except the two
    // before each range that is tried: those two fail for real first, which leaves the
    // directory as all the failures before them would have. So every byte is decompressed a
    // few times at most, however many false boundaries a member holds.
    //
    // Whether a range can extract takes a walk over its members. The first range from a
    // payload's start usually is the payload, so a sink that allows it takes that range before
    // any walk, its lines held: a success proves the member end and was the payload's one
    // decompression; after a failure the walk judges the range, and a range that need not
    // have been tried counts as not tried, its lines dropped.
    Candidates candidates(file, firstPayload, size);
    std::int64_t first = firstPayload;
    bool firstFromStart = true;  // the candidate at hand is the first since the payload's start
    while (candidates.peek(0) != nullptr) {
        const Candidate& c = *candidates.peek(0);
        printScan(report, c.scanStart, size, c.end);
        const std::int64_t pos = c.end.scan.offset;
        if (pos == -1) {
            Error err{"Unexpected error in findPayload"};
            err.trace = "extract: " + err.text + "\n";
            run.readError = err;
            run.end = first;
            return run;
        }
        if (report.verbose)
            report.console.outf("Extract payload from %lld to %lld , size %lld\n", ll(first),
                                ll(pos), ll(pos - first));
        const bool ahead = firstFromStart && pos != size && sink.triesAhead();
        firstFromStart = false;
        std::optional<Status> one;
        BufferConsole held;
        if (ahead) one = sink.payload(first, pos - first, held);
        const bool mustTry = (one && *one) || candidates.mustTry(0) || candidates.mustTry(1) ||
                             candidates.mustTry(2);
        if (mustTry) {
            if (one)
                held.replayTo(report.console);
            else
                one = sink.payload(first, pos - first, report.console);
            candidates.pop();
            if (*one) {
                ++run.payloadCount;
                first = pos;
                firstFromStart = true;
                candidates.payloadStartsAt(first);
                continue;
            }
            run.lastError = one->error();
        } else {
            run.lastError = candidates.judged(0).cause;
            candidates.pop();
        }
        if (report.verbose) {
            report.console.outf("extract: error extracting payload at offset %lld , size %lld\n",
                                ll(first), ll(pos - first));
            report.console.out("Error: " + escapeControls(run.lastError.message()) + "\n");
        }
    }
    run.end = first;
    return run;
}

PayloadScan findPayload(const ExtractReport& report, const InstallerFile& file, std::int64_t start,
                        std::int64_t end, std::size_t bufferSize) {
    BoundaryScanner scanner(file, bufferSize);
    const ScanAnswer answer = scanner.next(start, end);
    printScan(report, start, end, answer);
    return answer.scan;
}

Status extractSelf(const InstallerFile& file, std::int64_t n, const std::string& dir) {
    const std::string target = joinPath(dir, kStubName);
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

Status extractPayload(const ExtractReport& report, const InstallerFile& file, std::int64_t offset,
                      std::int64_t size, const std::string& dir, std::int64_t payloadCount) {
    GzipRangeReader gz(file.path);
    if (Status st = gz.open(file.fd, offset, size); !st) return st;
    Status tarResult = extractTar(report, dir, gz);
    // A tar archive only counts when the rest of the range decompresses cleanly as well, so
    // that every member's checksum is verified.
    if (tarResult) tarResult = drain(gz);
    if (tarResult) return {};
    if (report.verbose)
        report.console.out(
            "extractPayload: " + displayText(gz.storedName().c_str()) +
            " not a tar file. error: " + escapeControls(tarResult.error().message()) + "\n");

    if (Status st = gz.open(file.fd, offset, size); !st) {
        report.console.out(escapeControls(st.error().message()));
        return st;
    }
    std::string target = joinPath(dir, payloadFileName(gz.storedName(), payloadCount));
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
    if (report.verbose)
        report.console.outf("extractPayload: Wrote payload %s bytes %lld\n", target.c_str(),
                            ll(*copied));
    return {};
}

Result<std::int64_t> extract(const ExtractReport& report, const std::string& installerPath,
                             const std::string& dir, CountLine countLine,
                             std::string_view reportedPath) {
    Console& console = report.console;
    // An error that ends the extraction, with the line that tells of it.
    const auto told = [](Error err, const std::string& line) {
        err.trace = line + "\n";
        return fail(std::move(err));
    };
    console.out("\nExtracting " + std::string(installerPath.c_str()) + " ...\n");
    const int fd = ::open(installerPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const Error err = sysError("open", installerPath, errno);
        return told(err, "extract: open error " + std::string(err.text.c_str()));
    }
    UniqueFd closer(fd);
    const InstallerFile file{fd, installerPath};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const Error err = sysError("stat", installerPath, errno);
        return told(err, "extract: stat error " + std::string(err.text.c_str()));
    }
    const std::int64_t size = st.st_size;
    if (report.verbose)
        console.outf("%s extract: File Size: %lld\n", installerPath.c_str(), ll(size));

    const PayloadScan firstScan = findPayload(report, file, 0, size);
    if (!firstScan.found || firstScan.offset == 0)
        return told(Error{"No payloads found"},
                    "No payload found in " + std::string(installerPath.c_str()));
    const std::int64_t p1 = firstScan.offset;
    if (report.verbose)
        console.outf("extract: First payload @ %lld . Remaining %lld\n", ll(p1), ll(size - p1));

    if (Status self = extractSelf(file, p1, dir); !self)
        return told(self.error(),
                    "extractSelf: error " + std::string(self.error().message().c_str()));

    ExtractSink sink(report, file, dir);
    const PayloadRun run = scanPayloads(report, file, p1, size, sink);
    if (run.readError) return fail(*run.readError);
    if (countLine == CountLine::Shown)
        console.outf("Extracted %lld payloads to %s\n", ll(run.payloadCount), dir.c_str());
    // The last range from this start failed as well: the payload there is damaged for good.
    if (run.end != size)
        return fail(damagedPayload(reportedPath.empty() ? installerPath : reportedPath, run.end,
                                   run.lastError));
    return run.payloadCount;
}
