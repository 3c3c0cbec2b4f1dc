// Whole-file digests through OpenSSL's digest interface.
#include "util/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fd_io.hpp"

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns the bytes [digest, digest + length) as lower-case hex.
std::string hexDigits(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

// Streams the file at path through the digest kind; label names it in errors.
Result<std::string> digestOfFile(const std::string& path, const EVP_MD* kind,
                                 std::string_view label) {
    UniqueFd file(openRetrying(path, O_RDONLY));
    if (!file.ok()) return fail(sysError("open", path, errno));
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto failed = [&](std::string_view what) {
        std::string text(label);
        return fail(text.append(" ").append(path).append(": ").append(what));
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), kind, nullptr) != 1)
        return failed("digest unavailable");
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    for (;;) {
        const ssize_t n = readSome(file.get(), buf.get(), kReadBuffer);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1)
            return failed("digest failed");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return failed("digest failed");
    return hexDigits(digest, length);
}

}  // namespace

Result<std::string> md5OfFile(const std::string& path) {
    return digestOfFile(path, EVP_md5(), "md5");
}

Result<std::string> sha256OfFile(const std::string& path) {
    return digestOfFile(path, EVP_sha256(), "sha256");
}

namespace {

constexpr std::size_t kTapChunks = 16;
constexpr std::size_t kTapChunkSize = 64 * 1024;

// Starts a digest of kind when wanted; returns false when the library refuses it.
bool startDigest(std::unique_ptr<EVP_MD_CTX, FreeContext>& ctx, bool wanted, const EVP_MD* kind) {
    if (!wanted) return true;
    ctx.reset(EVP_MD_CTX_new());
    return ctx && EVP_DigestInit_ex(ctx.get(), kind, nullptr) == 1;
}

}  // namespace

// What the reading thread and the digest thread share; the digest contexts are the thread's
// alone until finish has joined it.
struct FileDigestTap::State {
    struct Copied {
        std::size_t chunk;
        std::int64_t offset;
        std::size_t size;
    };

    std::unique_ptr<EVP_MD_CTX, FreeContext> md5;
    std::unique_ptr<EVP_MD_CTX, FreeContext> sha256;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<char>> chunks;
    std::vector<std::size_t> free;
    std::deque<Copied> copied;  // in the order the reads were observed
    std::int64_t seen = 0;      // the end of the furthest read observed
    std::int64_t target = -1;   // the size finish asked for, once it has
    std::int64_t taken = 0;     // the bytes [0, taken) are digested
    bool failed = false;
    bool stop = false;
    bool done = false;  // the thread has ended (or never started)
    std::thread worker;
};

FileDigestTap::FileDigestTap(int fd, FileDigestKinds kinds)
    : fd_(fd), state_(std::make_unique<State>()) {
    State& s = *state_;
    s.failed = !startDigest(s.md5, kinds.md5, EVP_md5()) ||
               !startDigest(s.sha256, kinds.sha256, EVP_sha256());
    if (s.failed) {
        s.done = true;
        return;
    }
    s.chunks.assign(kTapChunks, std::vector<char>(kTapChunkSize));
    for (std::size_t i = 0; i < kTapChunks; ++i) s.free.push_back(i);
    s.worker = std::thread([this] { run(); });
}

FileDigestTap::~FileDigestTap() {
    State& s = *state_;
    if (!s.worker.joinable()) return;
    {
        const std::lock_guard lock(s.mutex);
        s.stop = true;
    }
    s.changed.notify_all();
    s.worker.join();
}

bool FileDigestTap::update(const void* data, std::size_t size) {
    for (EVP_MD_CTX* ctx : {state_->md5.get(), state_->sha256.get()})
        if (ctx != nullptr && EVP_DigestUpdate(ctx, data, size) != 1) return false;
    return true;
}

void FileDigestTap::run() {
    State& s = *state_;
    std::vector<char> buf(kReadBuffer);
    std::unique_lock lock(s.mutex);
    for (;;) {
        while (!s.copied.empty() &&
               s.copied.front().offset + static_cast<std::int64_t>(s.copied.front().size) <=
                   s.taken) {
            s.free.push_back(s.copied.front().chunk);
            s.copied.pop_front();
        }
        if (s.stop || s.failed) break;
        const std::int64_t from = s.taken;
        if (!s.copied.empty() && s.copied.front().offset <= from) {
            const State::Copied c = s.copied.front();
            s.copied.pop_front();
            lock.unlock();
            const auto skip = static_cast<std::size_t>(from - c.offset);
            const bool ok = update(s.chunks[c.chunk].data() + skip, c.size - skip);
            lock.lock();
            s.free.push_back(c.chunk);
            s.failed = !ok;
            s.taken = from + static_cast<std::int64_t>(c.size - skip);
            continue;
        }
        // What no copy holds is read from the file, up to where the reads have come (or up to
        // the size finish asked for) and no further than the next copy.
        std::int64_t upTo = std::max(s.seen, s.target);
        if (!s.copied.empty()) upTo = std::min(upTo, s.copied.front().offset);
        if (from < upTo) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(upTo - from, static_cast<std::int64_t>(buf.size())));
            lock.unlock();
            const ssize_t n = readSomeAt(fd_, buf.data(), want, from);
            const bool ok = n > 0 && update(buf.data(), static_cast<std::size_t>(n));
            lock.lock();
            s.failed = !ok;
            if (ok) s.taken = from + n;
            continue;
        }
        if (s.target >= 0) break;  // every byte up to finish's size is digested
        s.changed.wait(lock);
    }
    s.done = true;
    lock.unlock();
    s.changed.notify_all();
}

void FileDigestTap::observe(std::int64_t offset, const void* data, std::size_t size) {
    State& s = *state_;
    const char* bytes = static_cast<const char*>(data);
    std::unique_lock lock(s.mutex);
    if (s.done || s.target >= 0) return;
    s.seen = std::max(s.seen, offset + static_cast<std::int64_t>(size));
    if (offset < s.taken) {  // bytes already digested need no copy
        const auto behind = static_cast<std::size_t>(
            std::min<std::int64_t>(s.taken - offset, static_cast<std::int64_t>(size)));
        offset += static_cast<std::int64_t>(behind);
        bytes += behind;
        size -= behind;
    }
    // Never waits: what finds no free chunk the thread reads from the file.
    while (size > 0 && !s.free.empty()) {
        const std::size_t chunk = s.free.back();
        s.free.pop_back();
        const std::size_t n = std::min(size, kTapChunkSize);
        lock.unlock();
        std::memcpy(s.chunks[chunk].data(), bytes, n);
        lock.lock();
        s.copied.push_back({chunk, offset, n});
        offset += static_cast<std::int64_t>(n);
        bytes += n;
        size -= n;
    }
    lock.unlock();
    s.changed.notify_all();
}

Result<FileDigests> FileDigestTap::finish(std::int64_t size) {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        if (s.target < 0) s.target = size;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.done; });
    }
    if (s.worker.joinable()) s.worker.join();
    bool failed = s.failed;
    // A file that grew past size while it was read is no longer the file the reads saw.
    char extra = 0;
    if (!failed && readSomeAt(fd_, &extra, 1, s.taken) != 0) failed = true;
    if (failed) return fail("the file's digest could not be taken in the same read");
    const auto hexOf = [](EVP_MD_CTX* ctx) -> std::optional<std::string> {
        if (ctx == nullptr) return std::string();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return std::nullopt;
        return hexDigits(digest, length);
    };
    auto md5 = hexOf(s.md5.get());
    auto sha256 = hexOf(s.sha256.get());
    if (!md5 || !sha256) return fail("the file's digest could not be taken in the same read");
    FileDigests digests;
    digests.md5 = std::move(*md5);
    digests.sha256 = std::move(*sha256);
    return digests;
}
