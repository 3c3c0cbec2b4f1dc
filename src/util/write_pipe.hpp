// Writes made on a thread of their own: the thread that produces a file's bytes fills chunks
// and goes on producing while the filled ones are written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/byte_source.hpp"

// One file at a time: begin, then next/commit as the bytes come, then finish. Holds at most four
// chunks of 256 KiB; next waits while they are all queued. The thread starts with the first file.
class WritePipe {
  public:
    WritePipe() = default;
    ~WritePipe();
    WritePipe(const WritePipe&) = delete;
    WritePipe& operator=(const WritePipe&) = delete;

    // Starts writing to fd, which stays open until finish returns.
    void begin(int fd);
    // Returns a free chunk to fill, waiting while every chunk is queued.
    std::span<char> next();
    // Queues the first size bytes of the chunk next returned; returns false, queueing nothing,
    // once a write to the file has failed (finish tells why).
    bool commit(std::size_t size);
    // Waits until every queued byte is written; returns 0, or the errno of the first write that
    // failed (the bytes queued after it are not written).
    int finish();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> slots_;
    std::vector<std::size_t> sizes_;
    std::uint64_t queued_ = 0;   // chunks committed; chunk n lives in slot n % slots
    std::uint64_t written_ = 0;  // chunks the thread is done with
    int fd_ = -1;
    int error_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

// Copies the rest of source to fd as copyToFd does, with the writes made on pipe's thread while
// the next bytes are read. The first failure in the order of the bytes is the one returned, once
// every byte before it is written.
[[nodiscard]] Result<std::int64_t> copyToFdThrough(WritePipe& pipe, ByteSource& source, int fd,
                                                   const std::string& target);
