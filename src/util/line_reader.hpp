// Line-by-line reading of text files (the package index, the checksum lists, the documentation
// page) through one fixed buffer, under one line-length limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// The longest line accepted, its terminator ("\n" or "\r\n") included.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Reads lines from an open file descriptor that it does not own. A line ends at "\n"; a "\r"
// just before the "\n" (or before the end of the file) is dropped; the last line needs no
// terminator. Reading stops for good at the end of the file, at a read error, or at a line
// that with its terminator is longer than kMaxLineBytes; error() and lineTooLong() tell which.
class LineReader {
  public:
    explicit LineReader(int fd);

    // Returns the next line without its terminator, valid until the next call; nullopt once
    // reading has stopped.
    std::optional<std::string_view> next();

    // Returns the errno of the read that stopped the reading; 0 while reading goes on and when
    // the end of the file or a long line stopped it.
    int error() const { return error_; }

    // Returns true when a line longer than kMaxLineBytes stopped the reading.
    bool lineTooLong() const { return tooLong_; }

  private:
    // Moves the unread bytes to the front and reads more after them; false when nothing
    // more can be read.
    bool fill();

    int fd_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEof_ = false;
    bool stopped_ = false;
    bool tooLong_ = false;
    int error_ = 0;
};
