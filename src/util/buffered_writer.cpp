// Text written to a descriptor through a buffer of bounded size.
#include "util/buffered_writer.hpp"

#include "util/fd_io.hpp"

void BufferedWriter::put(std::string_view text) {
    buf_.append(text);
    if (buf_.size() >= kFlushBytes) flush();
}

void BufferedWriter::indent(int depth) { buf_.append(static_cast<std::size_t>(depth) * 2, ' '); }

void BufferedWriter::flush() {
    if (err_ == 0 && !buf_.empty()) err_ = writeAll(fd_, buf_.data(), buf_.size());
    buf_.clear();
}
