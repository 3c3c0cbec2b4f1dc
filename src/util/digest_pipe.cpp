// The digest threads and the hand-over of chunks to them.
#include "util/digest_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace {

// These bound the memory held, and update waits once written_ runs four chunks ahead of the
// slowest reader that takes the stream.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlotSize = 256 * 1024;

}  // namespace

DigestPipe::~DigestPipe() {
    {
        const std::lock_guard lock(mutex_);
        // Stop is set under the lock so a reader between checking its condition and sleeping
        // cannot miss it; each thread ever started is then joined.
        stop_ = true;
    }
    changed_.notify_all();
    for (Reader* reader : {&md5_, &sha256_})
        if (reader->thread.joinable()) reader->thread.join();
}

// Starts from written_ and lowers it to the done count of each reader that holds a digest, so a
// reader not taking this stream never holds update back.
std::uint64_t DigestPipe::slowest() const {
    std::uint64_t done = written_;
    for (const Reader* reader : {&md5_, &sha256_})
        if (reader->digest) done = std::min(done, reader->done);
    return done;
}

void DigestPipe::waitIdle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return slowest() == written_; });
}

void DigestPipe::start(Reader& reader, const EVP_MD* kind) {
    reader.digest.reset();
    // The reader starts at the stream's first chunk, and chunks of earlier streams are never fed
    // to the new digest.
    reader.done = written_;
    if (kind == nullptr) return;
    reader.digest.emplace(kind);
    // The thread is created once and kept for later streams; it holds reader by reference, and the
    // member lives as long as the pipe.
    if (!reader.thread.joinable()) reader.thread = std::thread([this, &reader] { run(reader); });
}

void DigestPipe::begin(StreamDigestKinds kinds) {
    std::unique_lock lock(mutex_);
    // The slots are allocated on the first begin and reused by every later stream.
    if (slots_.empty()) {
        slots_.assign(kSlots, std::vector<char>(kSlotSize));
        sizes_.assign(kSlots, 0);
    }
    // Waits until the readers are past every chunk already handed over, so no thread is still
    // using a digest that start is about to replace.
    waitIdle(lock);
    start(md5_, kinds != StreamDigestKinds::Sha256 ? EVP_md5() : nullptr);
    start(sha256_, kinds != StreamDigestKinds::Md5 ? EVP_sha256() : nullptr);
}

void DigestPipe::update(std::string_view bytes) {
    while (!bytes.empty()) {
        std::unique_lock lock(mutex_);
        // The slot of chunk written_ is free once every reader is past the chunk it held.
        changed_.wait(lock, [&] { return written_ - slowest() < kSlots; });
        // With four slots, chunk 5 goes to slot 1, the slot chunk 1 held.
        const std::size_t slot = written_ % kSlots;
        // The copy runs unlocked so readers keep digesting other slots; no reader touches this
        // slot until written_ is raised below.
        lock.unlock();
        // Bytes longer than a slot are split: 600 KiB become chunks of 256, 256 and 88 KiB.
        const std::size_t n = std::min(bytes.size(), kSlotSize);
        std::memcpy(slots_[slot].data(), bytes.data(), n);
        sizes_[slot] = n;
        bytes.remove_prefix(n);
        lock.lock();
        ++written_;
        lock.unlock();
        changed_.notify_all();
    }
}

// The hex values are read only after waitIdle, once every chunk is digested. Resetting both
// digests leaves the threads asleep until the next begin.
StreamDigests DigestPipe::end() {
    std::unique_lock lock(mutex_);
    waitIdle(lock);
    StreamDigests digests;
    if (md5_.digest) digests.md5 = md5_.digest->hex();
    if (sha256_.digest) digests.sha256 = sha256_.digest->hex();
    md5_.digest.reset();
    sha256_.digest.reset();
    return digests;
}

bool DigestPipe::drained() {
    const std::lock_guard lock(mutex_);
    return slowest() == written_;
}

void DigestPipe::run(Reader& reader) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Sleeps until this reader's stream has an unread chunk or the pipe stops; stop ends the
        // thread even with chunks left unread.
        changed_.wait(lock, [&] { return stop_ || (reader.digest && reader.done < written_); });
        if (stop_) return;
        const std::size_t slot = reader.done % kSlots;
        lock.unlock();
        // Only this thread touches its digest between begin and end, which wait for it, and
        // update leaves the slot alone until this reader is past it.
        reader.digest->update(std::string_view(slots_[slot].data(), sizes_[slot]));
        lock.lock();
        ++reader.done;
        changed_.notify_all();
    }
}
