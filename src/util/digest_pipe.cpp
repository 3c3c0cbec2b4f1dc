// The digest thread and the hand-over of chunks to it.
#include "util/digest_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlotSize = 256 * 1024;

}  // namespace

DigestPipe::~DigestPipe() {
    if (!worker_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void DigestPipe::waitIdle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return full_.empty() && !busy_; });
}

void DigestPipe::begin(AlsoSha256 sha256) {
    begin(sha256 == AlsoSha256::Yes ? PipeDigests::Md5AndSha256 : PipeDigests::Md5);
}

void DigestPipe::begin(PipeDigests kinds) {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) {
        slots_.assign(kSlots, std::vector<char>(kSlotSize));
        sizes_.assign(kSlots, 0);
        for (std::size_t i = 0; i < kSlots; ++i) free_.push_back(i);
        worker_ = std::thread([this] { run(); });
    }
    waitIdle(lock);
    md5_.reset();
    sha256_.reset();
    if (kinds != PipeDigests::Sha256) md5_.emplace();
    if (kinds != PipeDigests::Md5) sha256_.emplace();
}

void DigestPipe::update(std::string_view bytes) {
    while (!bytes.empty()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty(); });
        const std::size_t slot = free_.back();
        free_.pop_back();
        lock.unlock();
        const std::size_t n = std::min(bytes.size(), kSlotSize);
        std::memcpy(slots_[slot].data(), bytes.data(), n);
        sizes_[slot] = n;
        bytes.remove_prefix(n);
        lock.lock();
        full_.push_back(slot);
        lock.unlock();
        changed_.notify_all();
    }
}

StreamDigests DigestPipe::end() {
    std::unique_lock lock(mutex_);
    waitIdle(lock);
    StreamDigests digests;
    if (md5_) digests.md5 = md5_->hex();
    if (sha256_) digests.sha256 = sha256_->hex();
    md5_.reset();
    sha256_.reset();
    return digests;
}

bool DigestPipe::drained() {
    const std::lock_guard lock(mutex_);
    return full_.empty() && !busy_;
}

void DigestPipe::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !full_.empty(); });
        if (full_.empty()) return;  // stopped
        const std::size_t slot = full_.front();
        full_.pop_front();
        busy_ = true;
        lock.unlock();
        // Only this thread touches the digests between begin and end, which wait for it.
        const std::string_view chunk(slots_[slot].data(), sizes_[slot]);
        if (md5_) md5_->update(chunk);
        if (sha256_) sha256_->update(chunk);
        lock.lock();
        busy_ = false;
        free_.push_back(slot);
        changed_.notify_all();
    }
}
