// LineReader.
#include "util/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd_io.hpp"

namespace {

std::string_view dropCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// One byte more than the limit: a full buffer without a line feed is a line that is too long
// even when the file ends right after it.
LineReader::LineReader(int fd) : fd_(fd), buf_(kMaxLineBytes + 1) {}

bool LineReader::fill() {
    if (atEof_) return false;
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ < buf_.size()) {
        ssize_t n = readSome(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n <= 0) {
            // A read error ends the reading like the end of the file, what was read is kept,
            // and the caller can tell it from the end.
            if (n < 0) error_ = errno;
            atEof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
    return false;
}

std::optional<std::string_view> LineReader::next() {
    if (stopped_) return std::nullopt;
    std::size_t searchFrom = start_;
    while (true) {
        const char* data = buf_.data();
        const void* lf = std::memchr(data + searchFrom, '\n', end_ - searchFrom);
        if (lf != nullptr) {
            const auto pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
            if (pos - start_ + 1 > kMaxLineBytes) {
                tooLong_ = true;
                break;
            }
            std::string_view line(data + start_, pos - start_);
            start_ = pos + 1;
            return dropCarriageReturn(line);
        }
        const std::size_t pending = end_ - start_;
        if (pending >= buf_.size()) {  // too long, terminated or not
            tooLong_ = true;
            break;
        }
        searchFrom = end_ - start_;  // offset after the move that fill() makes
        if (!fill()) {
            if (end_ == start_) break;
            std::string_view line(buf_.data() + start_, end_ - start_);
            start_ = end_;
            stopped_ = true;  // the end of the file was reached
            return dropCarriageReturn(line);
        }
    }
    stopped_ = true;
    return std::nullopt;
}
