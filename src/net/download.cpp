// downloadFile and fetchFile.
#include "net/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <memory>

#include "net/file_cache.hpp"
#include "net/http_client.hpp"
#include "state/run_state.hpp"
#include "util/fd_io.hpp"
#include "util/md5.hpp"
#include "util/progress_line.hpp"

namespace {

// The local file of one answer and the digest of what went into it; opened on demand so that
// other answers never touch the file.
class BodyFile {
  public:
    explicit BodyFile(const std::string& path) : path_(path) {}
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Refuses to open if the MD5 could not be set up. O_TRUNC makes each attempt overwrite what an
    // earlier one wrote. opened_ stays true after close(), so a cancelled fetch can still tell
    // whether it created the file.
    [[nodiscard]] Status open() {
        if (!md5_.ok()) return fail("md5: cannot initialise the digest");
        const int fd = openRetrying(path_, O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) return fail(sysError("open", path_, errno));
        fd_ = UniqueFd(fd);
        opened_ = true;
        return {};
    }

    bool isOpen() const { return fd_.ok(); }
    // Whether open() made the file (it may be closed since).
    bool wasOpened() const { return opened_; }

    // The digest takes the chunk before it is written, so on a failed write it covers bytes the
    // file lacks; the fetch then fails with the write error.
    [[nodiscard]] Status write(std::string_view chunk) {
        (void)md5_.update(chunk);
        if (int err = writeAll(fd_.get(), chunk.data(), chunk.size()); err != 0)
            return fail(sysError("write", path_, err));
        return {};
    }

    // Closes the file; a failing close means the data may not have reached the disk.
    [[nodiscard]] Status close() {
        if (int err = fd_.close(CloseEintr::Ignored); err != 0)
            return fail(sysError("close", path_, err));
        return {};
    }

    std::string hexDigest() { return md5_.hex(); }

  private:
    std::string path_;
    Md5 md5_;
    UniqueFd fd_;
    bool opened_ = false;
};

// Returns what a later request can name in If-Range: a strong ETag, else Last-Modified.
std::string validatorOf(const ResponseHead& head) {
    // If-Range needs a strong validator, so a weak ETag (prefix "W/") falls back to Last-Modified,
    // which the server may not have sent.
    if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0) return head.etag;
    return head.lastModified;
}

// Returns true when a Content-Range value reads "bytes <from>-<length - 1>/<length>".
bool rangeFits(std::string_view value, std::int64_t from, std::int64_t length) {
    // This is an exact text match. For example, from 300 and length 1000 must read "bytes
    // 300-999/1000", and any other spelling counts as not fitting.
    return value == "bytes " + std::to_string(from) + "-" + std::to_string(length - 1) + "/" +
                        std::to_string(length);
}

// Debug lines go to the caller's say hook when there is one, and otherwise out through the run's
// progress line.
void sayOrPrint(const FetchOptions& options, RunState& state, std::FILE* stream,
                const std::string& text) {
    if (options.say) {
        options.say(stream, text);
    } else {
        writeOutput(state.progress.get(), stream, text);
    }
}

}  // namespace

Result<std::string> downloadFile(RunState& state, const std::string& localPath,
                                 const std::string& url) {
    // This is fetchFile with default options, keeping only the digest and dropping the cached
    // flag.
    auto fetched = fetchFile(state, localPath, url, FetchOptions{});
    if (!fetched) return fail(fetched.error());
    return fetched->digest;
}

Result<FetchOutcome> fetchFile(RunState& state, const std::string& localPath,
                               const std::string& url, const FetchOptions& options) {
    ProgressLine* progress = state.progress.get();
    const auto counted = [progress](std::int64_t n) {
        if (progress != nullptr) progress->add(n);
    };
    const std::string& expected = options.expectedDigest;
    // The cache is used only when the run has one and the expected digest is well formed;
    // otherwise nothing below reads or writes it.
    FileCache* cache = state.cache && FileCache::isDigest(expected) ? state.cache.get() : nullptr;
    if (cache != nullptr) {
        // An error stops the fetch, true means the entry was copied to localPath, and false goes
        // on to the network.
        auto hit = cache->copyOut(expected, localPath, counted);
        if (!hit) return fail(hit.error());
        if (*hit) return FetchOutcome{expected, true};
    }
    std::unique_ptr<PartialFile> partial =
        cache != nullptr ? cache->claimPartial(expected) : nullptr;
    // Drops the cache's copy of this transfer; the transfer itself goes on.
    const auto dropPartial = [&](const Error& why) {
        if (!partial) return;
        partial->discard();
        partial.reset();
        sayOrPrint(options, state, stderr,
                   "veqlpkg: warning: " + why.text + "; downloading without the cache\n");
    };
    const auto wasCancelled = [&] { return options.cancelled && options.cancelled(); };

    // The retry count plus the first try; for example, a count of 2 gives 3 attempts. A negative
    // count gives zero attempts, so the loop is skipped.
    const std::int64_t attempts = state.downloadRetryCount + 1;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        if (state.debug) {
            char line[64];
            std::snprintf(line, sizeof line, " .. (attempt %" PRId64 ")\n", attempt);
            sayOrPrint(options, state, stdout, "\nDownloading " + url + " to " + localPath + line);
        }
        // A range is asked for only when some bytes are held, their metadata allows a resume, and
        // the file is not complete yet; for example, 300 of 1000 bytes.
        const bool resuming = partial && partial->size() > 0 && partial->meta().resumable() &&
                              partial->size() < partial->meta().length;
        RequestOptions request;
        request.cancelled = options.cancelled;
        if (resuming) {
            request.headers = {"Range: bytes=" + std::to_string(partial->size()) + "-",
                               "If-Range: " + partial->meta().validator};
        }
        // Each attempt has its own file and digest, and the file is opened only once a usable head
        // arrives.
        BodyFile file(localPath);
        bool startOver = false;
        ResponseHandler handler;
        handler.start = [&](const ResponseHead& head) -> Status {
            // A 206 counts only when this attempt sent a Range. Otherwise it falls through and is
            // ignored like any other status that is not 200.
            if (head.code == 206 && resuming) {
                const std::int64_t held = partial->size();
                const std::int64_t length = partial->meta().length;
                // A known Content-Length must equal the missing bytes, for example 1000 - 300 =
                // 700.
                if (!rangeFits(head.contentRange, held, length) ||
                    (head.contentLength >= 0 && head.contentLength != length - held)) {
                    startOver = true;
                    return fail("the range answer does not fit the bytes held");
                }
                if (auto opened = file.open(); !opened) return opened;
                if (progress != nullptr) progress->expect(length);
                // The held bytes go into the local file first, so the digest covers the whole file
                // and not just the new part.
                return partial->readAll([&](std::string_view chunk) -> Status {
                    counted(static_cast<std::int64_t>(chunk.size()));
                    return file.write(chunk);
                });
            }
            if (head.code == 416 && resuming) {
                startOver = true;
                return fail("the range is not satisfiable");
            }
            if (head.code != 200) return {};
            if (auto opened = file.open(); !opened) return opened;
            if (progress != nullptr && head.contentLength >= 0)
                progress->expect(head.contentLength);
            if (partial) {
                // A full answer starts the partial file afresh, under the new validator and
                // length.
                if (auto restarted = partial->restart({validatorOf(head), head.contentLength});
                    !restarted)
                    dropPartial(restarted.error());
            }
            return {};
        };
        handler.body = [&](std::string_view chunk) -> Status {
            // Bodies of answers that opened no file, such as 5xx or 404, are skipped.
            if (!file.isOpen()) return {};
            if (auto written = file.write(chunk); !written) return written;
            if (partial) {
                if (auto kept = partial->append(chunk); !kept) dropPartial(kept.error());
            }
            counted(static_cast<std::int64_t>(chunk.size()));
            return {};
        };

        auto response = httpClient(state).get(url, handler, request);
        // The partial was emptied or dropped, so the repeat sends no Range and cannot start over
        // again; --attempt keeps it from using up a retry.
        if (startOver) {
            // The bytes held cannot be continued: drop them and ask for the whole file, as part
            // of the same attempt.
            if (partial) {
                if (auto emptied = partial->restart(PartialMeta{}); !emptied)
                    dropPartial(emptied.error());
            }
            (void)file.close();
            --attempt;
            continue;
        }
        // Only the local file is removed; what the partial file got stays in the cache for a later
        // resume.
        if (wasCancelled()) {
            (void)file.close();
            if (file.wasOpened()) (void)::unlink(localPath.c_str());
            return fail("cancelled");
        }
        if (!response) return fail(response.error());
        if (response->code == 200 || (response->code == 206 && resuming)) {
            // A 200 with no open file means start() failed; its error is expected in bodyError.
            if (!file.isOpen()) {  // the open failed
                return fail(response->bodyError.value_or(Error{"open " + localPath + ": failed"}));
            }
            // The file is closed first, but a body error is reported ahead of a close error.
            auto closed = file.close();
            if (response->bodyError) return fail(*response->bodyError);
            if (!closed) return fail(closed.error());
            FetchOutcome outcome{file.hexDigest(), false};
            if (partial) {
                // Only a file that matches the expected digest is stored in the cache. A mismatch
                // is still returned as an outcome, and the caller compares the digest.
                if (outcome.digest == expected) {
                    partial->commit();
                } else {
                    partial->discard();
                }
            }
            return outcome;
        }
        // The waits grow with the attempt number: 1 s, 2 s, 3 s, and there is a wait even after
        // the last attempt.
        if (response->code >= 500 && response->code <= 599) {
            if (options.wait) {
                options.wait(std::chrono::seconds(attempt));
            } else {
                state.sleepFor(std::chrono::seconds(attempt));
            }
            continue;
        }
        // Other statuses are final and are not retried.
        return fail("Response failed with status: " + response->statusText + "\n");
    }
    // The message gives the retry count, which is one less than the number of attempts made.
    return fail("Failed to download file after " + std::to_string(state.downloadRetryCount) +
                " attempts\n");
}
