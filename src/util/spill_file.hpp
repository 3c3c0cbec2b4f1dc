// Scratch files for data that outgrows memory: made in a given directory and unlinked at once,
// so that nothing of them is left however the run ends; appended to through a buffer and read
// back from any offset, as bytes or as records one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd_io.hpp"

class SpillFile {
  public:
    // Makes a file "spill.XXXXXX" in dir and removes its name at once. Returns "spill <dir>:
    // <reason>" when it cannot be made or unlinked.
    [[nodiscard]] static Result<SpillFile> create(const std::string& dir);

    // Appends bytes, writing the buffer out whenever it is full. Returns the first write error
    // ("write <path>: <reason>"), this call's or an earlier one's.
    [[nodiscard]] Status append(std::string_view bytes);
    // Appends a record: its length (a varint), then its bytes. Returns append's error.
    [[nodiscard]] Status appendRecord(std::string_view record);
    // Writes out what the buffer holds; returns the first write error.
    [[nodiscard]] Status flush();
    // Returns the bytes appended so far, the buffer's included.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Reads up to size bytes at offset from what was flushed; returns the count (0 past the
    // end) or the read error ("read <path>: <reason>").
    [[nodiscard]] Result<std::size_t> readAt(std::uint64_t offset, char* into,
                                             std::size_t size) const;
    // Returns the name the file had, for messages.
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    SpillFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    static constexpr std::size_t kBufferBytes = 64 * 1024;
    UniqueFd fd_;
    std::string path_;
    std::string buf_;
    std::uint64_t size_ = 0;
    int err_ = 0;
};

// Reads the records appended to a spill file between two offsets, through a buffer of its own.
class SpillReader {
  public:
    // Reads the records of file from begin to end (offsets of what was flushed) through a
    // buffer of about bufferBytes (larger for a larger record).
    SpillReader(const SpillFile& file, std::uint64_t begin, std::uint64_t end,
                std::size_t bufferBytes = std::size_t{64} << 10)
        : file_(&file), pos_(begin), end_(end), bufferBytes_(bufferBytes) {}

    // Returns the next record, or nullopt after the last; the view holds until the next call.
    // Returns the read error, or "read <path>: a record is cut short".
    [[nodiscard]] Result<std::optional<std::string_view>> next();

  private:
    // Makes at least bytes unread bytes available, or all that are left.
    Status want(std::size_t bytes);

    const SpillFile* file_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::size_t bufferBytes_;
    std::string buf_;
    std::size_t start_ = 0;
};
