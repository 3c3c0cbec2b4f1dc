// Scratch files for data that outgrows memory: made in a given directory and unlinked at once,
// so that nothing of them is left however the run ends; appended to through a buffer and read
// back from any offset.
#pragma once

#include <cstddef>
#include <cstdint>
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
