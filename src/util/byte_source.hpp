// Byte sources: the narrow input interface that the tar reader pulls from, an in-memory
// implementation for callers that already hold the bytes, and copying a source to a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to size bytes into buf; returns how many, 0 only at the end of the stream.
    [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
};

// Serves the bytes of a string that outlives it.
class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override {
        const std::size_t n = std::min(size, bytes_.size() - pos_);
        if (n > 0) std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Copies the rest of source to fd through buffer; returns the bytes written, the source's
// error, or the write error naming target.
[[nodiscard]] Result<std::int64_t> copyToFd(ByteSource& source, int fd, const std::string& target,
                                            std::vector<char>& buffer);

// Reads source to its end and drops the bytes; returns the source's error.
[[nodiscard]] Status drain(ByteSource& source);
