// Digests taken on a thread of their own: the thread that reads a stream hands its bytes over in
// chunks and goes on reading while they are digested.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/md5.hpp"

// Whether a stream's digests include its SHA-256 beside its MD5.
enum class AlsoSha256 { No, Yes };

// The digests a stream takes.
enum class PipeDigests { Md5, Sha256, Md5AndSha256 };

// The digests of one stream as lower-case hex; each empty when it was not asked for or the
// library refused it.
struct StreamDigests {
    std::string md5;
    std::string sha256;
};

// One stream at a time: begin, update as the bytes come, end. Holds at most four chunks of
// 256 KiB; update waits while they are all in use. The thread starts with the first stream.
class DigestPipe {
  public:
    DigestPipe() = default;
    ~DigestPipe();
    DigestPipe(const DigestPipe&) = delete;
    DigestPipe& operator=(const DigestPipe&) = delete;

    // Starts the digests of a new stream, dropping what a stream that was not ended still holds.
    void begin(AlsoSha256 sha256);
    // Starts a new stream as begin does, with the digests of kinds.
    void begin(PipeDigests kinds);
    // Hands bytes of the stream over; returns once they are copied.
    void update(std::string_view bytes);
    // Waits until every byte handed over is digested and returns the stream's digests.
    StreamDigests end();
    // Returns whether every byte handed over is digested, so that end would not wait.
    [[nodiscard]] bool drained();

  private:
    void run();
    void waitIdle(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> slots_;
    std::vector<std::size_t> sizes_;
    std::vector<std::size_t> free_;
    std::deque<std::size_t> full_;  // slots waiting for the thread, in stream order
    bool busy_ = false;             // the thread digests a slot
    bool stop_ = false;
    std::optional<Md5> md5_;
    std::optional<Sha256> sha256_;
    std::thread worker_;
};

// An Md5 whose bytes go to a pipe, so that it passes wherever an Md5 is taken (a digesting
// sink, a copy) while the pipe's thread takes the digests: begin the pipe first, read them
// with its end().
class DigestPipeFeed final : public Md5 {
  public:
    explicit DigestPipeFeed(DigestPipe& pipe) : pipe_(pipe) {}
    bool update(std::string_view bytes) override {
        pipe_.update(bytes);
        return true;
    }

  private:
    DigestPipe& pipe_;
};
