// The fetcher: downloads with the cache and resume, HEAD sizes, and the one retry loop.
#include "net/fetcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "net/file_cache.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/md5.hpp"
#include "util/progress_line.hpp"

namespace {

// Waits between attempts are cut into slices this long when a fetch can be cancelled.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// The local file of one answer and the digest of what went into it; opened on demand so that
// other answers never touch the file.
class BodyFile {
  public:
    explicit BodyFile(const std::string& path) : path_(path) {}
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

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
    if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0) return head.etag;
    return head.lastModified;
}

// Returns true when a Content-Range value reads "bytes <from>-<length - 1>/<length>".
bool rangeFits(std::string_view value, std::int64_t from, std::int64_t length) {
    return value == "bytes " + std::to_string(from) + "-" + std::to_string(length - 1) + "/" +
                        std::to_string(length);
}

// The error of a final answer the fetch cannot use; it has always ended in an empty line.
Error statusError(const std::string& statusText) {
    return Error{"Response failed with status: " + statusText, {""}};
}

}  // namespace

Fetcher::Fetcher(HttpClient& http, Console& console, const Clock& clock, FetchPolicy policy,
                 FileCache* cache, ProgressLine* progress)
    : http_(http),
      console_(console),
      clock_(clock),
      policy_(policy),
      cache_(cache),
      progress_(progress) {}

bool Fetcher::retrying(const std::function<Attempt(std::int64_t)>& attempt,
                       const std::function<bool()>& cancelled) const {
    const std::int64_t attempts = policy_.downloadRetryCount + 1;
    for (std::int64_t n = 1; n <= attempts; ++n) {
        switch (attempt(n)) {
            case Attempt::Done:
                return true;
            case Attempt::Again:  // the same attempt once more, as its answer asked
                --n;
                continue;
            case Attempt::ServerError:
                break;
        }
        auto length = std::chrono::milliseconds(std::chrono::seconds(n));
        if (!cancelled) {
            clock_.sleepFor(length);
            continue;
        }
        while (length.count() > 0 && !cancelled()) {
            const auto slice = std::min(length, kWaitSlice);
            clock_.sleepFor(slice);
            length -= slice;
        }
    }
    return false;
}

Result<std::string> Fetcher::downloadFile(const std::string& localPath,
                                          const std::string& url) const {
    auto fetched = fetchFile(localPath, url, FetchOptions{});
    if (!fetched) return passOn(fetched);
    return fetched->digest;
}

Result<FetchOutcome> Fetcher::fetchFile(const std::string& localPath, const std::string& url,
                                        const FetchOptions& options) const {
    Console& console = options.console != nullptr ? *options.console : console_;
    ProgressLine* progress = progress_;
    const auto counted = [progress](std::int64_t n) {
        if (progress != nullptr) progress->add(n);
    };
    const std::string& expected = options.expectedDigest;
    FileCache* cache = cache_ != nullptr && FileCache::isDigest(expected) ? cache_ : nullptr;
    if (cache != nullptr) {
        auto hit = cache->copyOut(expected, localPath, counted);
        if (!hit) return passOn(hit);
        if (*hit) return FetchOutcome{expected, true};
    }
    std::unique_ptr<PartialFile> partial =
        cache != nullptr ? cache->claimPartial(expected) : nullptr;
    // Drops the cache's copy of this transfer; the transfer itself goes on.
    const auto dropPartial = [&](const Error& why) {
        if (!partial) return;
        partial->discard();
        partial.reset();
        console.err("veqlpkg: warning: " + why.text + "; downloading without the cache\n");
    };
    const auto wasCancelled = [&] { return options.cancelled && options.cancelled(); };

    std::optional<Result<FetchOutcome>> outcome;
    const bool finished = retrying(
        [&](std::int64_t attempt) -> Attempt {
            if (policy_.debug) {
                char line[64];
                std::snprintf(line, sizeof line, " .. (attempt %" PRId64 ")\n", attempt);
                console.out("\nDownloading " + url + " to " + localPath + line);
            }
            const bool resuming = partial && partial->size() > 0 && partial->meta().resumable() &&
                                  partial->size() < partial->meta().length;
            RequestOptions request;
            request.cancelled = options.cancelled;
            if (resuming) {
                request.headers = {"Range: bytes=" + std::to_string(partial->size()) + "-",
                                   "If-Range: " + partial->meta().validator};
            }
            BodyFile file(localPath);
            bool startOver = false;
            ResponseHandler handler;
            handler.start = [&](const ResponseHead& head) -> Status {
                if (head.code == 206 && resuming) {
                    const std::int64_t held = partial->size();
                    const std::int64_t length = partial->meta().length;
                    if (!rangeFits(head.contentRange, held, length) ||
                        (head.contentLength >= 0 && head.contentLength != length - held)) {
                        startOver = true;
                        return fail("the range answer does not fit the bytes held");
                    }
                    if (auto opened = file.open(); !opened) return opened;
                    if (progress != nullptr) progress->expect(length);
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
                    if (auto restarted = partial->restart({validatorOf(head), head.contentLength});
                        !restarted)
                        dropPartial(restarted.error());
                }
                return {};
            };
            handler.body = [&](std::string_view chunk) -> Status {
                if (!file.isOpen()) return {};
                if (auto written = file.write(chunk); !written) return written;
                if (partial) {
                    if (auto kept = partial->append(chunk); !kept) dropPartial(kept.error());
                }
                counted(static_cast<std::int64_t>(chunk.size()));
                return {};
            };

            auto response = http_.get(url, handler, request);
            if (startOver) {
                // The bytes held cannot be continued: drop them and ask for the whole file, as
                // part of the same attempt.
                if (partial) {
                    if (auto emptied = partial->restart(PartialMeta{}); !emptied)
                        dropPartial(emptied.error());
                }
                (void)file.close();
                return Attempt::Again;
            }
            if (wasCancelled()) {
                (void)file.close();
                if (file.wasOpened()) (void)::unlink(localPath.c_str());
                outcome = fail("cancelled");
                return Attempt::Done;
            }
            if (!response) {
                outcome = passOn(response);
                return Attempt::Done;
            }
            if (response->code == 200 || (response->code == 206 && resuming)) {
                if (!file.isOpen()) {  // the open failed
                    outcome =
                        fail(response->bodyError.value_or(Error{"open " + localPath + ": failed"}));
                    return Attempt::Done;
                }
                auto closed = file.close();
                if (response->bodyError) {
                    outcome = fail(*response->bodyError);
                    return Attempt::Done;
                }
                if (!closed) {
                    outcome = passOn(closed);
                    return Attempt::Done;
                }
                FetchOutcome fetched{file.hexDigest(), false};
                if (partial) {
                    if (fetched.digest == expected) {
                        partial->commit();
                    } else {
                        partial->discard();
                    }
                }
                outcome = fetched;
                return Attempt::Done;
            }
            if (response->code >= 500 && response->code <= 599) return Attempt::ServerError;
            outcome = fail(statusError(response->statusText));
            return Attempt::Done;
        },
        options.cancelled);
    if (finished) return *outcome;
    if (wasCancelled()) return fail("cancelled");
    return fail(Error{
        "Failed to download file after " + std::to_string(policy_.downloadRetryCount) + " attempts",
        {""}});
}

Result<std::int64_t> Fetcher::remoteFileSize(const std::string& url) const {
    std::optional<Result<std::int64_t>> outcome;
    const bool finished = retrying(
        [&](std::int64_t attempt) -> Attempt {
            if (policy_.debug) {
                char line[64];
                std::snprintf(line, sizeof line, " .. (attempt %" PRId64 ")\n", attempt);
                console_.out("\nAsking the size of " + url + line);
            }
            auto response = http_.head(url);
            if (!response) {
                outcome = passOn(response);
                return Attempt::Done;
            }
            if (response->code == 200) {
                outcome = response->contentLength;
                return Attempt::Done;
            }
            if (response->code >= 500 && response->code <= 599) return Attempt::ServerError;
            outcome = fail("Response failed with status: " + response->statusText + " for " + url);
            return Attempt::Done;
        },
        {});
    if (finished) return *outcome;
    return fail("No size for " + url + " after " + std::to_string(policy_.downloadRetryCount) +
                " retries");
}
