// Byte sinks: the narrow output interface that the tar and gzip writers stream into, and its
// file-descriptor implementation that handles short writes and EINTR (through writeAll).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd_io.hpp"

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Writes all of bytes, or returns the error that stopped it.
    [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

// Writes to an open file descriptor that it does not own; errors read "write <path>: reason".
class FdSink : public ByteSink {
  public:
    FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    [[nodiscard]] Status write(std::string_view bytes) override;

  private:
    int fd_;
    std::string path_;
};
