// Multi-member gzip decompression and the member walk over a file range, with zlib.
#include "repack/gzip_reader.hpp"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/fd_io.hpp"
#include "util/text.hpp"

namespace {

// One read from the file fills at most this much input; the range reader and the member walk use
// the same size, and both refill only once zlib has consumed all of it.
constexpr std::size_t kInputBufferSize = 128 * 1024;
// The walk throws its decompressed output away, so this buffer only has to give inflate room to
// make progress on each step.
constexpr std::size_t kWalkOutputSize = 64 * 1024;
// The name buffer has one byte more than this, zeroed by open, so a stored name cut short at this
// length still ends in a NUL.
constexpr std::size_t kNameMax = 4096;

// Matches zlib's own message strings for faults in a member's header; a null message matches none.
bool isHeaderMessage(const char* msg) {
    if (msg == nullptr) return false;
    static const char* const kHeaderMessages[] = {
        "incorrect header check", "unknown compression method", "unknown header flags set",
        "header crc mismatch"};
    for (const char* m : kHeaderMessages) {
        if (std::strcmp(msg, m) == 0) return true;
    }
    return false;
}

// Turns a zlib return code into this module's texts. A data error is split three ways by zlib's
// message: a header fault, a failed CRC or length check, or other corrupt data with zlib's message
// appended.
Error zlibErrorOf(const z_stream& zs, int ret) {
    if (ret == Z_DATA_ERROR) {
        if (isHeaderMessage(zs.msg)) return Error{"gzip: invalid header"};
        if (zs.msg != nullptr && (std::strcmp(zs.msg, "incorrect data check") == 0 ||
                                  std::strcmp(zs.msg, "incorrect length check") == 0))
            return Error{"gzip: invalid checksum"};
        return Error{std::string("gzip: corrupt data: ") +
                     (zs.msg != nullptr ? zs.msg : "unknown error")};
    }
    if (ret == Z_MEM_ERROR) return Error{"gzip: out of memory"};
    return Error{"gzip: decompression failed (" + std::to_string(ret) + ")"};
}

// The gzip trailer stores its CRC-32 and its length field least significant byte first.
std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

int MemberCheck::expectHeader(z_stream& zs) {
    head_ = gz_header{};
    inHeader_ = true;
    if (const int ret = inflateValidate(&zs, 1); ret != Z_OK) return ret;
    return inflateGetHeader(&zs, &head_);
}

// From here zlib's check verification is off; inflateStep computes the member's CRC-32 from zero
// instead, and trailerMatches compares it with the trailer.
int MemberCheck::startData(z_stream& zs) {
    inHeader_ = false;
    crc_ = 0;
    return inflateValidate(&zs, 0);
}

// Inside a header, Z_BLOCK makes inflate return as soon as the header is decoded, so the switch to
// data mode happens before any data byte. The CRC covers exactly the bytes this call wrote.
int MemberCheck::inflateStep(z_stream& zs) {
    unsigned char* const out = zs.next_out;
    // Z_BLOCK returns right behind a header, before any of the member's data.
    const int ret = inflate(&zs, inHeader_ ? Z_BLOCK : Z_NO_FLUSH);
    const auto written = static_cast<std::size_t>(zs.next_out - out);
    if (written > 0) crc_ = libdeflate_crc32(crc_, out, written);
    if (inHeader_ && head_.done != 0) {
        if (const int taken = startData(zs); taken != Z_OK) return taken;
    }
    return ret;
}

// Called before each refill with the buffer about to be overwritten. It keeps the last bytes of
// the consumed input, because a trailer can straddle two reads. When the new chunk is shorter than
// the tail, the older kept bytes move to the front and the chunk is appended behind them.
void MemberCheck::keepTail(const unsigned char* data, std::size_t size) {
    constexpr std::size_t kTail = sizeof tail_;
    if (size >= kTail) {
        std::memcpy(tail_, data + size - kTail, kTail);
        tailSize_ = kTail;
        return;
    }
    const std::size_t kept = std::min(tailSize_, kTail - size);
    std::memmove(tail_, tail_ + tailSize_ - kept, kept);
    std::memcpy(tail_ + kept, data, size);
    tailSize_ = kept + size;
}

// The 8-byte trailer ends where zlib stopped reading. Its bytes come from the current buffer as
// far as it was consumed, and the rest come from the saved tail. For example, with 3 bytes
// consumed, 5 come from the tail. If the tail holds fewer, the trailer cannot be checked and this
// returns false. The length is compared modulo 2^32, and inflateReset restarts total_out for each
// member.
bool MemberCheck::trailerMatches(const z_stream& zs, const unsigned char* input) const {
    unsigned char trailer[8];
    const auto consumed = static_cast<std::size_t>(zs.next_in - input);
    const std::size_t fromInput = std::min<std::size_t>(consumed, sizeof trailer);
    const std::size_t fromTail = sizeof trailer - fromInput;
    if (fromTail > tailSize_) return false;
    std::memcpy(trailer, tail_ + tailSize_ - fromTail, fromTail);
    std::memcpy(trailer + fromTail, zs.next_in - fromInput, fromInput);
    return littleEndian32(trailer) == crc_ &&
           littleEndian32(trailer + 4) == static_cast<std::uint32_t>(zs.total_out);
}

GzipRangeReader::GzipRangeReader(std::string path)
    : path_(std::move(path)), in_(kInputBufferSize), nameBuf_(kNameMax + 1) {}

GzipRangeReader::~GzipRangeReader() {
    if (initialised_) inflateEnd(&zs_);
}

Error GzipRangeReader::zlibError(int ret) const { return zlibErrorOf(zs_, ret); }

// Reads no further than the range end. A read of zero bytes means the file ends inside the range,
// so end_ moves back to pos_ and the callers' pos_ >= end_ tests then report EOF.
Status GzipRangeReader::fill() {
    const std::int64_t want =
        std::min<std::int64_t>(static_cast<std::int64_t>(in_.size()), end_ - pos_);
    check_.keepTail(in_.data(), inSize_);
    inSize_ = 0;
    const ssize_t got = readSomeAt(fd_, in_.data(), static_cast<std::size_t>(want), pos_);
    if (got < 0) return fail(sysError("read", path_, errno));
    if (got == 0) {
        // The file is shorter than the range: the range ends here.
        end_ = pos_;
        return {};
    }
    pos_ += got;
    inSize_ = static_cast<std::size_t>(got);
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(got);
    return {};
}

// Resets everything that belongs to a range, so one reader can be opened again over another range.
// 16 + MAX_WBITS makes zlib accept only gzip wrapping. A size of zero or less gives an empty
// range, which fails with "EOF".
Status GzipRangeReader::open(int fd, std::int64_t offset, std::int64_t size) {
    fd_ = fd;
    pos_ = offset;
    end_ = offset + (size > 0 ? size : 0);
    done_ = false;
    error_.reset();
    name_.clear();
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    inSize_ = 0;
    check_ = MemberCheck{};
    // A new stream takes zlib's checks on again, the header's among them.
    int ret =
        initialised_ ? inflateReset2(&zs_, 16 + MAX_WBITS) : inflateInit2(&zs_, 16 + MAX_WBITS);
    if (ret != Z_OK) return fail(zlibError(ret));
    initialised_ = true;

    head_ = gz_header{};
    head_.name = nameBuf_.data();
    head_.name_max = static_cast<uInt>(kNameMax);
    std::memset(nameBuf_.data(), 0, nameBuf_.size());
    if (inflateGetHeader(&zs_, &head_) != Z_OK) return fail(Error{"gzip: cannot read the header"});

    // Decode just the first member's header: Z_BLOCK stops before its first deflate block.
    unsigned char scratch = 0;
    // With no output room, each inflate call only decodes header bytes, and Z_BUF_ERROR just means
    // more input is needed. The error is "EOF" when the range had no bytes at all and "unexpected
    // EOF" when it ends inside the header.
    while (head_.done == 0) {
        if (zs_.avail_in == 0) {
            if (pos_ >= end_) return fail(pos_ == offset ? "EOF" : "unexpected EOF");
            if (Status st = fill(); !st) return st;
            if (zs_.avail_in == 0) return fail(pos_ == offset ? "EOF" : "unexpected EOF");
        }
        zs_.next_out = &scratch;
        zs_.avail_out = 0;
        ret = inflate(&zs_, Z_BLOCK);
        if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(zlibError(ret));
    }
    if (head_.done < 0) return fail(Error{"gzip: invalid header"});
    // Data mode starts here because the header was decoded in this loop, not through inflateStep.
    if (ret = check_.startData(zs_); ret != Z_OK) return fail(zlibError(ret));
    // The name buffer holds kNameMax bytes; a longer name keeps its first kNameMax bytes.
    if (head_.name != nullptr) name_ = latin1ToUtf8(reinterpret_cast<const char*>(nameBuf_.data()));
    return {};
}

// Returns as soon as a call produces any output. The output request is capped at 2^30 so it fits
// zlib's uInt. Each member's trailer is checked before the next member is begun on the same
// stream.
Result<std::size_t> GzipRangeReader::read(char* buf, std::size_t size) {
    if (error_) return fail(*error_);
    if (size == 0 || done_) return std::size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    const uInt wanted = zs_.avail_out;
    // Hands out what was decompressed before an error; the error then answers every read.
    const auto stop = [&](Error err) -> Result<std::size_t> {
        error_ = err;
        const std::size_t got = wanted - zs_.avail_out;
        if (got == 0) return fail(std::move(err));
        return got;
    };
    while (zs_.avail_out == wanted) {
        if (zs_.avail_in == 0) {
            if (pos_ >= end_) return stop(Error{"unexpected EOF"});
            if (Status st = fill(); !st) return stop(st.error());
            if (zs_.avail_in == 0) return stop(Error{"unexpected EOF"});
        }
        const int ret = check_.inflateStep(zs_);
        if (ret == Z_STREAM_END) {
            if (!check_.trailerMatches(zs_, in_.data()))
                return stop(Error{"gzip: invalid checksum"});
            // The member and its trailer are complete and checked. What follows within the
            // range must be another member, read as a continuation of the same stream.
            if (!inputLeft()) {
                done_ = true;
                break;
            }
            int next = inflateReset(&zs_);
            if (next == Z_OK) next = check_.expectHeader(zs_);
            if (next != Z_OK) return stop(zlibError(next));
            continue;
        }
        // No output and no error: the loop refills and goes on.
        if (ret == Z_BUF_ERROR) continue;  // needs more input
        if (ret != Z_OK) return stop(zlibError(ret));
    }
    return static_cast<std::size_t>(wanted - zs_.avail_out);
}

GzipMemberWalk::GzipMemberWalk(std::string path)
    : path_(std::move(path)), in_(kInputBufferSize), out_(kWalkOutputSize) {}

GzipMemberWalk::~GzipMemberWalk() {
    if (initialised_) inflateEnd(&zs_);
}

// A failure to set up zlib is not returned here; it is stored, and the first call to next returns
// it.
void GzipMemberWalk::start(int fd, std::int64_t offset, std::int64_t end) {
    fd_ = fd;
    pos_ = offset;
    end_ = end;
    error_.reset();
    errorAt_ = offset;
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    inSize_ = 0;
    check_ = MemberCheck{};
    int ret =
        initialised_ ? inflateReset2(&zs_, 16 + MAX_WBITS) : inflateInit2(&zs_, 16 + MAX_WBITS);
    if (ret == Z_OK) {
        initialised_ = true;
        ret = check_.expectHeader(zs_);
    }
    if (ret != Z_OK) error_ = zlibErrorOf(zs_, ret);
}

// Returns, in file order, the offset just behind each checked member. For example, after reading
// 131072 bytes from offset 0 with 100 of them unconsumed, that offset is 131072 - 100 = 130972.
// errorAt_ marks the first unconsumed byte at a failure, which Candidates::judged compares with a
// range's end.
Result<std::int64_t> GzipMemberWalk::next() {
    if (error_) return fail(*error_);
    const auto stop = [&](Error err) {
        errorAt_ = pos_ - static_cast<std::int64_t>(zs_.avail_in);
        error_ = err;
        return fail(std::move(err));
    };
    // A walk that stopped exactly at the range end reports "EOF", not "unexpected EOF".
    if (zs_.avail_in == 0 && pos_ >= end_) return stop(Error{"EOF"});
    for (;;) {
        if (zs_.avail_in == 0) {
            if (pos_ >= end_) return stop(Error{"unexpected EOF"});
            const std::int64_t want =
                std::min<std::int64_t>(static_cast<std::int64_t>(in_.size()), end_ - pos_);
            check_.keepTail(in_.data(), inSize_);
            inSize_ = 0;
            const ssize_t got = readSomeAt(fd_, in_.data(), static_cast<std::size_t>(want), pos_);
            if (got < 0) return stop(sysError("read", path_, errno));
            if (got == 0) return stop(Error{"unexpected EOF"});
            pos_ += got;
            inSize_ = static_cast<std::size_t>(got);
            zs_.next_in = in_.data();
            zs_.avail_in = static_cast<uInt>(got);
        }
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        const int ret = check_.inflateStep(zs_);
        if (ret == Z_STREAM_END) {
            if (!check_.trailerMatches(zs_, in_.data()))
                return stop(Error{"gzip: invalid checksum"});
            const std::int64_t memberEnd = pos_ - static_cast<std::int64_t>(zs_.avail_in);
            int reset = inflateReset(&zs_);
            if (reset == Z_OK) reset = check_.expectHeader(zs_);
            // The member end is still returned; the failure to begin the next header is stored,
            // dated at that end, and answers the next call.
            if (reset != Z_OK) {
                errorAt_ = memberEnd;
                error_ = zlibErrorOf(zs_, reset);
            }
            return memberEnd;
        }
        // With room for output, only a lack of input keeps inflate from making progress.
        if (ret == Z_BUF_ERROR && zs_.avail_in == 0) continue;
        if (ret != Z_OK) return stop(zlibErrorOf(zs_, ret));
    }
}
