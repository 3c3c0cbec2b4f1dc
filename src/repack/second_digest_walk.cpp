// The second walk's thread and the hand-over of the entries between the two walks.
#include "repack/second_digest_walk.hpp"

#include <time.h>

#include <utility>
#include <vector>

#include "repack/gzip_reader.hpp"
#include "repack/tar_reader.hpp"
#include "util/md5.hpp"

namespace {

constexpr std::size_t kReadBuffer = 128 * 1024;

// The CPU time this thread has used, in nanoseconds.
std::int64_t threadCpuNanos() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What reading and digesting the first kSecondWalkJudgedBytes of its own entries cost the
// second walk; it pays when reading costs less than half of digesting, that is when the payload
// decompresses so fast that the first walk, reading too, still keeps up with the digests.
struct WalkCost {
    std::int64_t readNanos = 0;
    std::int64_t digestNanos = 0;
    std::int64_t bytes = 0;
    bool judged() const { return bytes >= kSecondWalkJudgedBytes; }
    bool pays() const { return 2 * readNanos < digestNanos; }
};

}  // namespace

SecondDigestWalk::SecondDigestWalk(std::string path, int fd, std::int64_t offset, std::int64_t size,
                                   std::int64_t minSize, StreamDigestKinds kinds)
    : path_(std::move(path)),
      fd_(fd),
      offset_(offset),
      size_(size),
      minSize_(minSize),
      kinds_(kinds) {}

SecondDigestWalk::~SecondDigestWalk() { stop(); }

void SecondDigestWalk::stop() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    const std::lock_guard lock(mutex_);
    ended_ = true;
    taken_.clear();
}

void SecondDigestWalk::startLocked() {
    if (!worker_.joinable() && !ended_) worker_ = std::thread([this] { run(); });
}

void SecondDigestWalk::start() {
    const std::lock_guard lock(mutex_);
    startLocked();
}

EntryDigester SecondDigestWalk::arrive(std::int64_t ordinal) {
    const std::lock_guard lock(mutex_);
    startLocked();
    // The second walk reached this entry first exactly when it has come so far: it takes every
    // large entry that the first walk has not reached.
    if (secondAt_ >= ordinal) return EntryDigester::SecondWalk;
    firstAt_ = ordinal;
    return EntryDigester::FirstWalk;
}

std::optional<bool> SecondDigestWalk::claim(std::int64_t ordinal, int& beaten) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || taken_.size() < kSecondWalkAhead; });
    if (stop_) return std::nullopt;
    secondAt_ = ordinal;
    if (firstAt_ < ordinal) {
        beaten = 0;
        return true;
    }
    if (++beaten >= kSecondWalkBeaten) return std::nullopt;
    return false;
}

Status SecondDigestWalk::walk() {
    GzipRangeReader gz(path_);
    if (Status st = gz.open(fd_, offset_, size_); !st) return st;
    TarReader tar(gz);
    std::vector<char> buf(kReadBuffer);
    std::int64_t ordinal = 0;
    int beaten = 0;
    std::int64_t small = 0;  // entries in a row that are not large
    WalkCost cost;
    for (;;) {
        Result<std::optional<TarEntry>> next = tar.next();
        if (!next) return fail(next.error());
        if (!*next) return {};
        const TarEntry& entry = **next;
        if (entry.type == 'g') continue;  // its content is read by next
        ++ordinal;
        const bool regular = entry.type == '0' || entry.type == '7';
        bool mine = false;
        if (regular && entry.size >= minSize_) {
            small = 0;
            const std::optional<bool> claimed = claim(ordinal, beaten);
            if (!claimed) return {};
            mine = *claimed;
        } else if (++small >= kSecondWalkSmallEntries) {
            return {};
        }
        std::optional<Md5> md5;
        std::optional<Sha256> sha256;
        if (mine) md5.emplace();
        if (mine && kinds_ == StreamDigestKinds::Md5AndSha256) sha256.emplace();
        const bool timed = mine && !cost.judged();
        for (;;) {
            if (stop_) return {};
            const std::int64_t start = timed ? threadCpuNanos() : 0;
            Result<std::size_t> n = tar.read(buf.data(), buf.size());
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (!mine) continue;
            const std::int64_t read = timed ? threadCpuNanos() : 0;
            const std::string_view chunk(buf.data(), *n);
            md5->update(chunk);
            if (sha256) sha256->update(chunk);
            if (timed) {
                cost.readNanos += read - start;
                cost.digestNanos += threadCpuNanos() - read;
                cost.bytes += static_cast<std::int64_t>(*n);
            }
        }
        if (!mine) continue;
        Taken t{ordinal,
                entry.name.substr(0, kSecondWalkNameKept),
                entry.size,
                {md5->hex(), sha256 ? sha256->hex() : ""}};
        {
            const std::lock_guard lock(mutex_);
            taken_.push_back(std::move(t));
        }
        changed_.notify_all();
        if (cost.judged() && !cost.pays()) return {};  // the first walk takes the rest
    }
}

void SecondDigestWalk::run() {
    Status st = walk();
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        if (!st) error_ = st.error();
    }
    changed_.notify_all();
}

bool SecondDigestWalk::ready(std::int64_t ordinal) {
    const std::lock_guard lock(mutex_);
    while (!taken_.empty() && taken_.front().ordinal < ordinal) taken_.pop_front();
    return ended_ || !taken_.empty();
}

Result<StreamDigests> SecondDigestWalk::take(std::int64_t ordinal, std::string_view name,
                                             std::int64_t size) {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!taken_.empty() && taken_.front().ordinal < ordinal) taken_.pop_front();
        if (!taken_.empty() || ended_) break;
        changed_.wait(lock);
    }
    const std::string changed = path_ + " changed while it was read";
    if (taken_.empty()) return fail(error_ ? *error_ : Error{changed});
    Taken t = std::move(taken_.front());
    taken_.pop_front();
    lock.unlock();
    changed_.notify_all();
    if (t.ordinal != ordinal || t.name != name.substr(0, kSecondWalkNameKept) || t.size != size)
        return fail(Error{changed});
    return std::move(t.digests);
}
