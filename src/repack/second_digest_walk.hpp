// A second walk over a tar payload on a thread of its own: it decompresses the payload again and
// takes the digests of the large entries it reaches before the first walk does, so that two
// entries are digested at once while the first walk reads on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/digest_pipe.hpp"
#include "util/error.hpp"

// Which walk takes the digests of a large entry.
enum class EntryDigester { FirstWalk, SecondWalk };

// Entries are numbered from 1 in archive order, pax global headers left out. The second walk
// gives up once the first one has reached kSecondWalkBeaten large entries in a row before it,
// after kSecondWalkSmallEntries entries in a row that are not large (a payload of small files),
// or once the CPU time of its first kSecondWalkJudgedBytes of digested entries shows that the
// payload decompresses too slowly for a second pass to pay (after the entry at hand). It keeps
// at most kSecondWalkAhead digests that the first walk has not taken.
inline constexpr int kSecondWalkBeaten = 3;
inline constexpr std::int64_t kSecondWalkSmallEntries = 1024;
inline constexpr std::int64_t kSecondWalkJudgedBytes = 4 << 20;
inline constexpr std::size_t kSecondWalkAhead = 16;
// The bytes of an entry's name the second walk keeps to tell that both walks read the same.
inline constexpr std::size_t kSecondWalkNameKept = 256;

class SecondDigestWalk {
  public:
    // The payload is the gzip range [offset, offset + size) of fd, whose path names it in
    // errors; regular entries of minSize bytes or more are large, and take the digests of
    // kinds (MD5, or MD5 and SHA-256).
    SecondDigestWalk(std::string path, int fd, std::int64_t offset, std::int64_t size,
                     std::int64_t minSize, StreamDigestKinds kinds);
    // Stops the walk and waits for its thread.
    ~SecondDigestWalk();
    SecondDigestWalk(const SecondDigestWalk&) = delete;
    SecondDigestWalk& operator=(const SecondDigestWalk&) = delete;

    // Starts the thread now, before the first walk has come to a large entry; it then digests
    // the first large entries by itself.
    void start();

    // Tells that the first walk has reached the large entry numbered ordinal and returns which
    // walk digests it; ordinals rise from call to call. Starts the thread when it has not been.
    EntryDigester arrive(std::int64_t ordinal);

    // Returns whether take(ordinal) would return at once.
    [[nodiscard]] bool ready(std::int64_t ordinal);

    // Returns the digests of the entry numbered ordinal that arrive gave to the second walk,
    // waiting for them; ordinals rise from call to call. An error when the second walk could
    // not read the entry, or read one of another name or size there (name and size are the
    // first walk's; its first kSecondWalkNameKept bytes of name are compared).
    [[nodiscard]] Result<StreamDigests> take(std::int64_t ordinal, std::string_view name,
                                             std::int64_t size);

    // Stops the walk and waits for its thread; the digests not yet taken are dropped.
    void stop();

  private:
    struct Taken {
        std::int64_t ordinal = 0;
        std::string name;  // its first kSecondWalkNameKept bytes
        std::int64_t size = 0;
        StreamDigests digests;
    };

    void startLocked();
    void run();
    [[nodiscard]] Status walk();
    // Tells whether the entry numbered ordinal is the second walk's, waiting while it keeps
    // kSecondWalkAhead digests; nullopt once it is stopped or gives up.
    std::optional<bool> claim(std::int64_t ordinal, int& beaten);

    const std::string path_;
    const int fd_;
    const std::int64_t offset_;
    const std::int64_t size_;
    const std::int64_t minSize_;
    const StreamDigestKinds kinds_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> stop_ = false;
    std::int64_t firstAt_ = 0;   // the last large entry the first walk reached
    std::int64_t secondAt_ = 0;  // the last large entry the second walk reached
    std::deque<Taken> taken_;    // in entry order
    bool ended_ = false;         // the thread has ended: stopped, given up or failed
    std::optional<Error> error_;
    std::thread worker_;
};
