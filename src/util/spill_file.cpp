// Unlinked scratch files.
#include "util/spill_file.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "util/path.hpp"
#include "util/record_fields.hpp"

Result<SpillFile> SpillFile::create(const std::string& dir) {
    // mkostemp replaces the trailing six X's with characters that make the name unique.
    const std::string pattern = joinPath(dir, "spill.XXXXXX");
    // mkostemp rewrites the name in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.ok()) return fail(sysError("spill", dir, errno));
    std::string path(name.data());
    // Unlinked at once, so the file has no name on disk and lives only as long as fd. If the
    // unlink fails, fd is closed on return.
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        return fail(sysError("spill", dir, err));
    }
    return SpillFile(std::move(fd), std::move(path));
}

Status SpillFile::append(std::string_view bytes) {
    // size_ counts every byte passed in, including bytes dropped after a write error.
    size_ += bytes.size();
    // After a write error, bytes are no longer buffered and every call returns that same error.
    if (err_ == 0) {
        buf_.append(bytes);
        // Bytes are only buffered until at least kBufferBytes have gathered; then all of them are
        // written in one go.
        if (buf_.size() >= kBufferBytes) return flush();
    }
    if (err_ != 0) return fail(sysError("write", path_, err_));
    return {};
}

Status SpillFile::appendRecord(std::string_view record) {
    std::string length;
    // Each record goes out as its varint length followed by its bytes, the framing
    // SpillReader::next reads back.
    appendNumber(length, record.size());
    if (Status put = append(length); !put) return put;
    return append(record);
}

Status SpillFile::flush() {
    // The buffer is cleared even when the write fails; the error stays in err_ for later calls.
    if (err_ == 0 && !buf_.empty()) err_ = writeAll(fd_.get(), buf_.data(), buf_.size());
    buf_.clear();
    if (err_ != 0) return fail(sysError("write", path_, err_));
    return {};
}

Result<std::size_t> SpillFile::readAt(std::uint64_t offset, char* into, std::size_t size) const {
    const ssize_t n = readSomeAt(fd_.get(), into, size, static_cast<off_t>(offset));
    if (n < 0) return fail(sysError("read", path_, errno));
    return static_cast<std::size_t>(n);
}

namespace {

// The most bytes a record's length takes.
constexpr std::size_t kMaxLengthBytes = 10;

}  // namespace

Status SpillReader::want(std::size_t bytes) {
    // Returns success when enough is already buffered or nothing is left before end_. Callers
    // check for themselves how much they actually got.
    if (buf_.size() - start_ >= bytes || pos_ == end_) return {};
    // Consumed bytes are dropped before reading more, so the buffer holds only the unread part.
    buf_.erase(0, start_);
    start_ = 0;
    // Reads at least bufferBytes_ at a time, so many small records come from one read, and a
    // record larger than that is read whole.
    const std::size_t target = std::max(bytes, bufferBytes_);
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(end_ - pos_, target > buf_.size() ? target - buf_.size() : 0));
    const std::size_t old = buf_.size();
    buf_.resize(old + take);
    for (std::size_t got = 0; got < take;) {
        auto n = file_->readAt(pos_, buf_.data() + old + got, take - got);
        if (!n) return passOn(n);
        // A read of 0 before end_ means the file is shorter than the range being read.
        if (*n == 0) return fail("read " + file_->path() + ": a record is cut short");
        got += *n;
        pos_ += *n;
    }
    return {};
}

Result<std::optional<std::string_view>> SpillReader::next() {
    // The end is reached only when every byte up to end_ is read and handed out.
    if (start_ == buf_.size() && pos_ == end_) return std::optional<std::string_view>();
    // Ten bytes hold any varint length; near end_ fewer may be buffered, and a cut-off length
    // shows up as a FieldReader failure.
    if (Status got = want(kMaxLengthBytes); !got) return passOn(got);
    FieldReader reader(std::string_view(buf_).substr(start_));
    const std::uint64_t size = reader.number();
    if (!reader.ok()) return fail("read " + file_->path() + ": a record is cut short");
    // Moves start_ past the length bytes the reader consumed.
    start_ = buf_.size() - reader.rest().size();
    if (Status got = want(size); !got) return passOn(got);
    if (buf_.size() - start_ < size)
        return fail("read " + file_->path() + ": a record is cut short");
    // The view points into buf_ and holds only until the next call, which may erase or resize
    // buf_.
    const std::string_view record = std::string_view(buf_).substr(start_, size);
    start_ += size;
    return std::optional<std::string_view>(record);
}
