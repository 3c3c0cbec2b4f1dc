// Gzip member writer with block-parallel deflate and stored blocks for what cannot shrink.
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

#include "installer/deflate_probe.hpp"

namespace {

constexpr std::size_t kWindow = 32 * 1024;   // deflate's window: the dictionary of a block
constexpr std::size_t kSegment = 64 * 1024;  // the stretch that is stored or deflated as a whole
constexpr std::size_t kQueuedBlocks = 2;
// More threads would cost memory (two blocks each) for little gain on a stream of this kind.
constexpr unsigned kMaxThreads = 16;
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

// One block of input and its deflate data. The input buffer holds up to kWindow bytes of what
// came before the block, ending at kWindow, then the block itself.
struct Job {
    std::vector<char> in;
    std::size_t dictLen = 0;
    std::size_t inLen = 0;
    bool last = false;
    std::vector<char> out;
    std::size_t outLen = 0;
    uLong crc = 0;
    bool done = false;
    std::optional<Error> error;

    const char* block() const { return in.data() + kWindow; }
    // Makes room for at least n more bytes of output.
    void reserveOut(std::size_t n) {
        if (out.size() - outLen < n) out.resize(std::max(outLen + n, out.size() * 2));
    }
};

// Appends block[from, to) as stored deflate blocks of at most 65,535 bytes each, the last one
// marked final when `final`. The output is byte-aligned before and after.
void storeRun(Job& job, std::size_t from, std::size_t to, bool final) {
    const std::size_t n = to - from;
    job.reserveOut(n + 5 * (n / kMaxStoredBlock + 1));
    std::size_t pos = from;
    do {
        const std::size_t len = std::min(to - pos, kMaxStoredBlock);
        const std::size_t nlen = ~len & 0xffff;
        char* o = job.out.data() + job.outLen;
        o[0] = static_cast<char>(final && pos + len == to ? 1 : 0);  // BFINAL, BTYPE 00
        o[1] = static_cast<char>(len & 0xff);
        o[2] = static_cast<char>(len >> 8);
        o[3] = static_cast<char>(nlen & 0xff);
        o[4] = static_cast<char>(nlen >> 8);
        std::memcpy(o + 5, job.block() + pos, len);
        job.outLen += 5 + len;
        pos += len;
    } while (pos < to);
}

// Appends block[from, to) deflated, primed with the 32 KiB before it, and ended by a sync flush
// (byte-aligned) or, when `final`, by the final block. Returns false with job.error set when
// zlib fails.
bool deflateRun(z_stream& s, Job& job, std::size_t from, std::size_t to, bool final) {
    int rc = deflateReset(&s);
    const std::size_t start = std::max(kWindow - job.dictLen, from);
    const std::size_t windowLen = kWindow + from - start;
    if (rc == Z_OK && windowLen > 0 && to > from) {
        rc = deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(job.in.data() + start),
                                  static_cast<uInt>(windowLen));
    }
    if (rc != Z_OK) {
        job.error = Error{zlibError("deflate setup", rc)};
        return false;
    }
    job.reserveOut(deflateBound(&s, static_cast<uLong>(to - from)) + 64);
    s.next_in = bytes(job.block() + from);
    s.avail_in = static_cast<uInt>(to - from);
    const int flush = final ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        s.next_out = reinterpret_cast<Bytef*>(job.out.data() + job.outLen);
        s.avail_out = static_cast<uInt>(job.out.size() - job.outLen);
        rc = deflate(&s, flush);
        job.outLen = job.out.size() - s.avail_out;
        if (rc == Z_STREAM_ERROR) {
            job.error = Error{zlibError("deflate", rc)};
            return false;
        }
        if (final ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return true;
        if (s.avail_out == 0) job.reserveOut(job.out.size());
    }
}

// Compresses one block: each run of 64 KiB segments that deflate would not shrink is stored,
// every other run deflated. The last block's final run carries the final-block mark.
void compressJob(z_stream& s, Job& job) {
    job.outLen = 0;
    job.error.reset();
    // Room for the worst case at once: deflate's bound for the block, and the flush and
    // framing of a run per segment.
    job.reserveOut(deflateBound(&s, static_cast<uLong>(job.inLen)) +
                   64 * (job.inLen / kSegment + 2));
    const std::string_view input(job.in.data() + kWindow - job.dictLen, job.dictLen + job.inLen);
    const auto deflating = [&](std::size_t pos) {
        const std::size_t end = std::min(pos + kSegment, job.inLen);
        return worthDeflating(input.substr(0, job.dictLen + end), job.dictLen + pos);
    };
    if (job.inLen == 0 && !deflateRun(s, job, 0, 0, job.last)) return;
    std::size_t pos = 0;
    bool runDeflates = pos < job.inLen && deflating(pos);
    while (pos < job.inLen) {
        std::size_t end = std::min(pos + kSegment, job.inLen);
        bool nextDeflates = false;
        while (end < job.inLen && (nextDeflates = deflating(end)) == runDeflates)
            end = std::min(end + kSegment, job.inLen);
        const bool final = job.last && end == job.inLen;
        if (runDeflates) {
            if (!deflateRun(s, job, pos, end, final)) return;
        } else {
            storeRun(job, pos, end, final);
        }
        pos = end;
        runDeflates = nextDeflates;
    }
    job.crc = crc32(0, reinterpret_cast<const Bytef*>(job.block()), static_cast<uInt>(job.inLen));
}

}  // namespace

struct GzipWriter::Impl {
    Impl(ByteSink& out, GzipOptions o) : sink(out), opts(std::move(o)) {
        header = gzipHeader(opts);
        opts.blockSize = std::max(opts.blockSize, kWindow);
        unsigned threads = opts.threads != 0 ? opts.threads : std::thread::hardware_concurrency();
        threads = std::min(threads, kMaxThreads);
        if (threads > 1) startWorkers(threads);
        if (workers.empty()) startInline();
        // Blocks in flight: one per thread plus a few queued, so that the threads keep working
        // while the writing thread waits for the CPU or the disk.
        const std::size_t inFlight = workers.empty() ? 1 : workers.size() + kQueuedBlocks;
        for (std::size_t i = 0; i < inFlight; ++i) {
            auto job = std::make_unique<Job>();
            job->in.resize(kWindow + opts.blockSize);
            freeJobs.push_back(job.get());
            pool.push_back(std::move(job));
        }
    }

    ~Impl() {
        stopWorkers();
        if (inlineReady) deflateEnd(&inlineStream);
    }

    ByteSink& sink;
    GzipOptions opts;
    std::string header;
    bool headerWritten = false;
    bool closed = false;
    std::optional<Error> error;
    uLong crc = 0;
    std::uint64_t total = 0;

    std::vector<std::unique_ptr<Job>> pool;
    std::deque<Job*> freeJobs;  // writing thread only
    std::deque<Job*> order;     // submitted, in output order (writing thread only)
    std::deque<Job*> queue;     // waiting for a worker (guarded by mu)
    Job* current = nullptr;
    std::array<char, kWindow> tail{};  // the last 32 KiB of input before `current`
    std::size_t tailLen = 0;

    // Without worker threads, blocks are compressed by the writing thread with this stream.
    z_stream inlineStream{};
    bool inlineReady = false;

    std::vector<std::thread> workers;
    std::mutex mu;
    std::condition_variable workReady;
    std::condition_variable jobDone;
    bool stopping = false;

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

    void startInline() {
        int rc = deflateInit2(&inlineStream, opts.level, Z_DEFLATED, kWindowBitsRaw, kMemLevel,
                              Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            error = Error{zlibError("deflateInit2", rc)};
            return;
        }
        inlineReady = true;
    }

    void startWorkers(unsigned threads) {
        try {
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for could be started: work with those, or inline.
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

    void submit(bool last) {
        Job* job = current;
        current = nullptr;
        job->last = last;
        job->done = false;
        // The next block's dictionary: the last 32 KiB of everything so far, which end this
        // block's buffer.
        const std::size_t keep = std::min(kWindow, job->dictLen + job->inLen);
        std::memcpy(tail.data(), job->block() + job->inLen - keep, keep);
        tailLen = keep;
        order.push_back(job);
        if (workers.empty()) {
            compressJob(inlineStream, *job);
            job->done = true;
            return;
        }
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
        std::memcpy(current->in.data() + kWindow - tailLen, tail.data(), tailLen);
        return {};
    }

    Status write(std::string_view data) {
        if (error) return fail(*error);
        if (closed) return fail("gzip: write after close");
        total += data.size();
        const char* p = data.data();
        std::size_t n = data.size();
        while (n > 0) {
            if (current != nullptr && current->inLen == opts.blockSize) submit(false);
            if (current == nullptr) {
                if (auto st = acquire(); !st) return remember(st);
            }
            const std::size_t take = std::min(n, opts.blockSize - current->inLen);
            std::memcpy(current->in.data() + kWindow + current->inLen, p, take);
            current->inLen += take;
            p += take;
            n -= take;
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
        Status st = current != nullptr ? Status{} : acquire();
        if (st) {
            submit(true);
            st = drain(0);
        }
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
