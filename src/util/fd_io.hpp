// The file-descriptor primitives every module shares: an owning descriptor, an open and reads
// that retry on EINTR, and a write that finishes short writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// What UniqueFd::close makes of an EINTR from close(2). Linux releases the descriptor either
// way, so some callers count it as closed while others report it.
enum class CloseEintr { Reported, Ignored };

// An open descriptor (or -1), closed when it goes out of scope; that close reports nothing.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it and returns it; -1 when none is held.
    int release() noexcept;
    // Closes the descriptor now, when one is held, and ignores what close says.
    void reset() noexcept;
    // Closes the descriptor now and returns the errno of a failing close, or 0; an EINTR counts
    // as a failure or as closed as eintr says. Holding none gives EBADF.
    [[nodiscard]] int close(CloseEintr eintr) noexcept;

  private:
    int fd_;
};

// Opens path with flags plus O_CLOEXEC, retrying on EINTR; returns the descriptor, or -1 with
// errno set.
[[nodiscard]] int openRetrying(const std::string& path, int flags, mode_t mode = 0);

// Reads up to size bytes, retrying on EINTR; returns the count (0 at the end of the file), or
// -1 with errno set.
[[nodiscard]] ssize_t readSome(int fd, void* buf, std::size_t size);

// Reads up to size bytes at offset without moving the file position, retrying on EINTR;
// returns the count (0 at the end of the file), or -1 with errno set.
[[nodiscard]] ssize_t readSomeAt(int fd, void* buf, std::size_t size, off_t offset);

// Writes all of bytes to fd, retrying short writes and EINTR; returns the errno of the first
// failure (EIO when a write takes nothing), or 0.
[[nodiscard]] int writeAll(int fd, const void* data, std::size_t size);
