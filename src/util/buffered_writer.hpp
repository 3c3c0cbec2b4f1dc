// Text written to a descriptor through a buffer of bounded size, for documents written piece by
// piece as they are made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Collects text and writes it to fd whenever 64 KiB are held, and on flush; keeps the first
// write error (later writes are dropped).
class BufferedWriter {
  public:
    explicit BufferedWriter(int fd) : fd_(fd) {}
    // Adds text, writing the buffer out once it is full.
    void put(std::string_view text);
    // Adds two blanks per depth level.
    void indent(int depth);
    // Writes out what the buffer holds.
    void flush();
    // Returns the first write error (an errno value), 0 when none.
    [[nodiscard]] int error() const { return err_; }

  private:
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    int fd_;
    int err_ = 0;
    std::string buf_;
};
