// Gzip member writer with block-parallel deflate.
#include "installer/gzip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kWindow = 32 * 1024;  // deflate's window: the dictionary of a block
constexpr std::size_t kSerialOut = 64 * 1024;
constexpr std::size_t kQueuedBlocks = 14;
constexpr int kWindowBitsRaw = -15;
constexpr int kMemLevel = 8;

std::string gzipHeader(const GzipOptions& o) {
    std::string h;
    h.push_back(static_cast<char>(0x1f));
    h.push_back(static_cast<char>(0x8b));
    h.push_back(8);     // CM: deflate
    h.push_back(0x08);  // FLG: FNAME only
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((o.mtime >> (8 * i)) & 0xff));
    h.push_back(0);  // XFL
    h.push_back(3);  // OS: Unix
    h.append(o.name);
    h.push_back('\0');
    return h;
}

std::string gzipTrailer(uLong crc, std::uint64_t total) {
    std::string t;
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((total >> (8 * i)) & 0xff));
    return t;
}

std::string zlibError(const char* what, int rc) {
    return std::string("gzip: ") + what + " failed (zlib " + std::to_string(rc) + ")";
}

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

}  // namespace

struct GzipWriter::Impl {
    // One block of input and its deflate output.
    struct Job {
        std::vector<char> in;
        std::size_t inLen = 0;
        std::array<char, kWindow> dict{};
        std::size_t dictLen = 0;
        bool last = false;
        std::vector<char> out;
        std::size_t outLen = 0;
        uLong crc = 0;
        bool done = false;
        std::optional<Error> error;
    };

    Impl(ByteSink& out, GzipOptions o) : sink(out), opts(std::move(o)) {
        header = gzipHeader(opts);
        unsigned threads = opts.threads != 0 ? opts.threads : std::thread::hardware_concurrency();
        opts.blockSize = std::max(opts.blockSize, kWindow);
        if (threads <= 1) {
            startSerial();
        } else {
            startParallel(threads);
        }
    }

    ~Impl() {
        stopWorkers();
        if (serialReady) deflateEnd(&zs);
    }

    // ---- shared ----

    ByteSink& sink;
    GzipOptions opts;
    std::string header;
    bool headerWritten = false;
    bool closed = false;
    std::optional<Error> error;
    uLong crc = 0;
    std::uint64_t total = 0;

    Status emit(const char* p, std::size_t n) {
        if (!headerWritten) {
            headerWritten = true;
            if (auto st = sink.write(header); !st) return st;
        }
        if (n == 0) return {};
        return sink.write(std::string_view(p, n));
    }

    Status remember(Status st) {
        if (!st && !error) error = st.error();
        return st;
    }

    // ---- single stream ----

    z_stream zs{};
    bool serialReady = false;
    bool serial = false;
    std::vector<char> serialOut;

    void startSerial() {
        serial = true;
        int rc = deflateInit2(&zs, opts.level, Z_DEFLATED, kWindowBitsRaw, kMemLevel,
                              Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            error = Error{zlibError("deflateInit2", rc)};
            return;
        }
        serialReady = true;
        serialOut.resize(kSerialOut);
    }

    Status serialDeflate(const char* p, std::size_t n, int flush) {
        zs.next_in = bytes(p);
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(serialOut.data());
            zs.avail_out = static_cast<uInt>(serialOut.size());
            int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) return fail(zlibError("deflate", rc));
            std::size_t have = serialOut.size() - zs.avail_out;
            if (auto st = emit(serialOut.data(), have); !st) return st;
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
                return {};
            }
        }
    }

    // ---- parallel blocks ----

    std::vector<std::unique_ptr<Job>> pool;
    std::deque<Job*> freeJobs;  // producer only
    std::deque<Job*> order;     // submitted, in output order (producer only)
    std::deque<Job*> queue;     // waiting for a worker (guarded by mu)
    Job* current = nullptr;
    std::array<char, kWindow> tail{};  // the last 32 KiB of input before `current`
    std::size_t tailLen = 0;
    std::vector<std::thread> workers;
    std::mutex mu;
    std::condition_variable workReady;
    std::condition_variable jobDone;
    bool stopping = false;

    void startParallel(unsigned threads) {
        try {
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            // Fewer threads than cores could be started: work with those, or with none.
            if (workers.empty()) return startSerial();
        }
        // Blocks in flight: one per thread plus a fixed reserve of queued blocks, so that the
        // threads keep working while the writing thread waits for the CPU or the disk; about
        // 9 MiB beyond the blocks being compressed.
        const std::size_t inFlight = workers.size() + kQueuedBlocks;
        for (std::size_t i = 0; i < inFlight; ++i) {
            auto job = std::make_unique<Job>();
            job->in.resize(opts.blockSize);
            freeJobs.push_back(job.get());
            pool.push_back(std::move(job));
        }
    }

    void stopWorkers() {
        {
            std::lock_guard lk(mu);
            stopping = true;
        }
        workReady.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    }

    void workerLoop() {
        z_stream s{};
        int initRc =
            deflateInit2(&s, opts.level, Z_DEFLATED, kWindowBitsRaw, kMemLevel, Z_DEFAULT_STRATEGY);
        for (;;) {
            Job* job;
            {
                std::unique_lock lk(mu);
                workReady.wait(lk, [&] { return stopping || !queue.empty(); });
                if (stopping) break;
                job = queue.front();
                queue.pop_front();
            }
            if (initRc != Z_OK) {
                job->error = Error{zlibError("deflateInit2", initRc)};
            } else {
                compressJob(s, *job);
            }
            {
                std::lock_guard lk(mu);
                job->done = true;
            }
            jobDone.notify_all();
        }
        if (initRc == Z_OK) deflateEnd(&s);
    }

    static void compressJob(z_stream& s, Job& job) {
        job.outLen = 0;
        job.error.reset();
        int rc = deflateReset(&s);
        if (rc == Z_OK && job.dictLen > 0) {
            rc = deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(job.dict.data()),
                                      static_cast<uInt>(job.dictLen));
        }
        if (rc != Z_OK) {
            job.error = Error{zlibError("deflate setup", rc)};
            return;
        }
        const std::size_t bound = deflateBound(&s, static_cast<uLong>(job.inLen)) + 64;
        if (job.out.size() < bound) job.out.resize(bound);
        s.next_in = bytes(job.in.data());
        s.avail_in = static_cast<uInt>(job.inLen);
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            s.next_out = reinterpret_cast<Bytef*>(job.out.data() + job.outLen);
            s.avail_out = static_cast<uInt>(job.out.size() - job.outLen);
            rc = deflate(&s, flush);
            job.outLen = job.out.size() - s.avail_out;
            if (rc == Z_STREAM_ERROR) {
                job.error = Error{zlibError("deflate", rc)};
                return;
            }
            const bool finished =
                job.last ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0);
            if (finished) break;
            if (s.avail_out == 0) job.out.resize(job.out.size() * 2);
        }
        job.crc =
            crc32(0, reinterpret_cast<const Bytef*>(job.in.data()), static_cast<uInt>(job.inLen));
    }

    void submit(bool last) {
        Job* job = current;
        current = nullptr;
        job->last = last;
        job->done = false;
        // The next block's dictionary: the last 32 KiB of everything so far.
        if (job->inLen >= kWindow) {
            std::memcpy(tail.data(), job->in.data() + job->inLen - kWindow, kWindow);
            tailLen = kWindow;
        } else if (job->inLen > 0) {
            const std::size_t keep = std::min(tailLen, kWindow - job->inLen);
            std::memmove(tail.data(), tail.data() + tailLen - keep, keep);
            std::memcpy(tail.data() + keep, job->in.data(), job->inLen);
            tailLen = keep + job->inLen;
        }
        order.push_back(job);
        {
            std::lock_guard lk(mu);
            queue.push_back(job);
        }
        workReady.notify_one();
    }

    // Writes finished blocks in order: every block already done, and more (waiting) until at
    // most `keep` blocks are still in flight.
    Status drain(std::size_t keep) {
        while (!order.empty()) {
            Job* job = order.front();
            {
                std::unique_lock lk(mu);
                if (!job->done) {
                    if (order.size() <= keep) return {};
                    jobDone.wait(lk, [&] { return job->done; });
                }
            }
            order.pop_front();
            freeJobs.push_back(job);
            if (job->error) return fail(*job->error);
            crc = crc32_combine(crc, job->crc, static_cast<z_off_t>(job->inLen));
            if (auto st = emit(job->out.data(), job->outLen); !st) return st;
        }
        return {};
    }

    Status acquire() {
        if (auto st = drain(pool.size() - 1); !st) return st;
        current = freeJobs.front();
        freeJobs.pop_front();
        current->inLen = 0;
        current->dictLen = tailLen;
        std::memcpy(current->dict.data(), tail.data(), tailLen);
        return {};
    }

    Status parallelWrite(const char* p, std::size_t n) {
        while (n > 0) {
            if (current != nullptr && current->inLen == opts.blockSize) submit(false);
            if (current == nullptr) {
                if (auto st = acquire(); !st) return st;
            }
            const std::size_t take = std::min(n, opts.blockSize - current->inLen);
            std::memcpy(current->in.data() + current->inLen, p, take);
            current->inLen += take;
            p += take;
            n -= take;
        }
        return {};
    }

    Status parallelClose() {
        if (current == nullptr) {
            if (auto st = acquire(); !st) return st;
        }
        submit(true);
        return drain(0);
    }

    // ---- entry points ----

    Status write(std::string_view data) {
        if (error) return fail(*error);
        if (closed) return fail("gzip: write after close");
        total += data.size();
        if (!serial) return remember(parallelWrite(data.data(), data.size()));
        // zlib counts in 32 bits: feed very large writes in pieces.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        while (!data.empty()) {
            const std::string_view piece = data.substr(0, kPiece);
            data.remove_prefix(piece.size());
            crc = crc32(crc, bytes(piece.data()), static_cast<uInt>(piece.size()));
            if (auto st = serialDeflate(piece.data(), piece.size(), Z_NO_FLUSH); !st) {
                return remember(st);
            }
        }
        return {};
    }

    Status close() {
        if (closed) return fail("gzip: stream already closed");
        closed = true;
        if (error) {
            stopWorkers();
            return fail(*error);
        }
        Status st = serial ? serialDeflate(nullptr, 0, Z_FINISH) : parallelClose();
        stopWorkers();
        if (!st) return remember(st);
        const std::string trailer = gzipTrailer(crc, total);
        return remember(emit(trailer.data(), trailer.size()));
    }
};

GzipWriter::GzipWriter(ByteSink& out, GzipOptions options)
    : impl_(std::make_unique<Impl>(out, std::move(options))) {}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::write(std::string_view bytes) { return impl_->write(bytes); }

Status GzipWriter::close() { return impl_->close(); }

std::uint32_t gzipTimeNow() { return static_cast<std::uint32_t>(std::time(nullptr)); }
