// Digests taken on a thread of their own: the thread that reads a stream hands its bytes over in
// chunks and goes on reading while they are digested.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/md5.hpp"

// Which digests a stream takes.
enum class StreamDigestKinds { Md5, Sha256, Md5AndSha256 };

// The digests of one stream as lower-case hex; a kind not asked for is empty, and so is one the
// library refused.
struct StreamDigests {
    std::string md5;
    std::string sha256;
};

// One stream at a time: begin, update as the bytes come, end. Each kind of digest has a thread
// of its own (started with the first stream that takes it), so a stream that takes both keeps
// two processors busy. The threads read the same chunks: at most four of 256 KiB are held, and
// update waits while every one is still unread by a thread.
class DigestPipe {
  public:
    DigestPipe() = default;
    ~DigestPipe();
    DigestPipe(const DigestPipe&) = delete;
    DigestPipe& operator=(const DigestPipe&) = delete;

    // Starts the digests of a new stream, dropping what a stream that was not ended still holds.
    void begin(StreamDigestKinds kinds);
    // Hands bytes of the stream over; returns once they are copied.
    void update(std::string_view bytes);
    // Waits until every byte handed over is digested and returns the stream's digests.
    StreamDigests end();
    // Returns whether every byte handed over is digested, so that end would not wait.
    [[nodiscard]] bool drained();

  private:
    // One digest's thread and the count of chunks it has digested.
    struct Reader {
        std::optional<Md5> digest;  // set between begin and end when the stream takes it
        std::uint64_t done = 0;
        std::thread thread;
    };
    void run(Reader& reader);
    // Sets the reader up for a new stream: to take kind, or nothing when kind is null.
    void start(Reader& reader, const EVP_MD* kind);
    std::uint64_t slowest() const;
    void waitIdle(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> slots_;
    std::vector<std::size_t> sizes_;
    std::uint64_t written_ = 0;  // chunks handed over; chunk n lives in slot n % slots
    bool stop_ = false;
    Reader md5_;
    Reader sha256_;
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
