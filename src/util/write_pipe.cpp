// The writing thread and the hand-over of chunks to it.
#include "util/write_pipe.hpp"

#include "util/fd_io.hpp"

namespace {

constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlotSize = 256 * 1024;

}  // namespace

// run checks stop_ before anything else when it wakes. Chunks still queued at that point are not
// written.
WritePipe::~WritePipe() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void WritePipe::begin(int fd) {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) {
        // The slots are allocated only once, when the thread starts. Each later file reuses them.
        slots_.assign(kSlots, std::vector<char>(kSlotSize));
        sizes_.assign(kSlots, 0);
        worker_ = std::thread([this] { run(); });
    }
    // Waiting for the previous file's chunks to be done before fd_ and error_ change keeps the
    // thread from writing old chunks to the new fd.
    changed_.wait(lock, [&] { return written_ == queued_; });
    fd_ = fd;
    error_ = 0;
}

std::span<char> WritePipe::next() {
    std::unique_lock lock(mutex_);
    // queued_ - written_ counts chunks still held. With queued_ 5 and written_ 1 there are four,
    // so next waits. Once written_ reaches 2, chunk 5 takes slot 1, which chunk 1 has left.
    changed_.wait(lock, [&] { return queued_ - written_ < kSlots; });
    return {slots_[queued_ % kSlots].data(), kSlotSize};
}

bool WritePipe::commit(std::size_t size) {
    {
        const std::lock_guard lock(mutex_);
        // After a failure, queued_ stays put, so the producer's chunk is dropped and nothing more
        // is queued.
        if (error_ != 0) return false;
        sizes_[queued_ % kSlots] = size;
        ++queued_;
    }
    changed_.notify_all();
    return true;
}

int WritePipe::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ == queued_; });
    return error_;
}

void WritePipe::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || written_ < queued_; });
        if (stop_) return;
        const std::size_t slot = written_ % kSlots;
        const int fd = fd_;
        const bool failed = error_ != 0;
        // fd_ and the failure flag are copied under the lock, so the write itself runs unlocked
        // while the producer fills other slots.
        lock.unlock();
        // next leaves a queued slot alone until this thread is done with it.
        const int err = failed ? 0 : writeAll(fd, slots_[slot].data(), sizes_[slot]);
        lock.lock();
        if (err != 0) error_ = err;
        ++written_;
        changed_.notify_all();
    }
}

Result<std::int64_t> copyToFdThrough(WritePipe& pipe, ByteSource& source, int fd,
                                     const std::string& target) {
    pipe.begin(fd);
    std::int64_t read = 0;
    for (;;) {
        const std::span<char> chunk = pipe.next();
        Result<std::size_t> n = source.read(chunk.data(), chunk.size());
        if (!n) {
            // The bytes before the source's error are written first, as a copy in place would.
            if (const int err = pipe.finish(); err != 0)
                return fail(sysError("write", target, err));
            return tl::unexpected(n.error());
        }
        // A zero read ends the source. A refused commit means a write failed, and the finish below
        // returns that error.
        if (*n == 0 || !pipe.commit(*n)) break;
        read += static_cast<std::int64_t>(*n);
    }
    if (const int err = pipe.finish(); err != 0) return fail(sysError("write", target, err));
    return read;
}
