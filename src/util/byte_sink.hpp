// Byte sinks: the narrow output interface that the tar and gzip writers stream into, its
// file-descriptor implementation that handles short writes and EINTR (through writeAll), a sink
// that digests what passes on to another, and one that drops everything.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/md5.hpp"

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

// Passes bytes on to another sink and adds those it took to a digest (a DigestPipeFeed hands
// them to a digest thread); a refused digest update is the error "md5: digest failed".
class DigestingSink : public ByteSink {
  public:
    DigestingSink(ByteSink& out, Md5& digest) : out_(out), digest_(digest) {}
    [[nodiscard]] Status write(std::string_view bytes) override;

  private:
    ByteSink& out_;
    Md5& digest_;
};

// Takes every byte and keeps none.
class DiscardSink : public ByteSink {
  public:
    [[nodiscard]] Status write(std::string_view) override { return {}; }
};
