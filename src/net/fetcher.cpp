// The fetcher: downloads with the cache and resume, HEAD sizes, and the one retry loop.
#include "net/fetcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>

#include "net/file_cache.hpp"
#include "net/http_client.hpp"
#include "net/local_tree.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/digest_pipe.hpp"
#include "util/fd_io.hpp"
#include "util/md5.hpp"
#include "util/openpgp.hpp"
#include "util/path.hpp"
#include "util/progress_line.hpp"
#include "util/text.hpp"

namespace {

// Waits between attempts are cut into slices this long when a fetch can be cancelled.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// The local file of one answer and the digest of what went into it; opened on demand so that
// other answers never touch the file.
class BodyFile {
  public:
    // With sha256, the file's SHA-256 is taken on a thread of its own while the next bytes
    // arrive (the MD5 stays here: every fetch takes it).
    BodyFile(const std::string& path, bool sha256) : path_(path) {
        if (!sha256) return;
        sha256_ = std::make_unique<DigestPipe>();
        sha256_->begin(StreamDigestKinds::Sha256);
    }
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
        if (sha256_) sha256_->update(chunk);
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
    std::string hexSha256() { return sha256_ ? sha256_->end().sha256 : std::string(); }

  private:
    std::string path_;
    Md5 md5_;
    std::unique_ptr<DigestPipe> sha256_;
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

FetchOptions fetchOptionsFor(std::string expectedDigest, HeldLines held,
                             std::unique_ptr<BufferConsole>& messages,
                             const std::function<bool()>& cancelled) {
    FetchOptions options;
    options.expectedDigest = std::move(expectedDigest);
    if (held == HeldLines::InOrder) {
        messages = std::make_unique<BufferConsole>();
        options.console = messages.get();
        options.cancelled = cancelled;
    }
    return options;
}

Fetcher::Fetcher(HttpClient& http, Console& console, const Clock& clock, FetchPolicy policy,
                 FileCache* cache, ProgressLine* progress, const LocalTree* local)
    : http_(http),
      console_(console),
      clock_(clock),
      policy_(policy),
      cache_(cache),
      progress_(progress),
      local_(local) {}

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
    if (trust_.keyring.empty()) return fetched->digest;

    // The file is used only once its signature is judged good: the MD5 sums of the list carry
    // that trust on to the packages.
    const std::string& base = trust_.base;
    const std::string named = !base.empty() && url.size() > base.size() + 1 &&
                                      url.compare(0, base.size(), base) == 0 &&
                                      url[base.size()] == '/'
                                  ? url.substr(base.size() + 1)
                                  : url;
    const std::string signaturePath = localPath + kSignatureSuffix;
    const auto refuse = [&](const std::string& reason) -> Result<std::string> {
        (void)::unlink(localPath.c_str());
        (void)::unlink(signaturePath.c_str());
        return fail("Untrusted " + named + ": " + reason);
    };
    if (auto signature = fetchFile(signaturePath, url + kSignatureSuffix, FetchOptions{});
        !signature)
        return refuse("no signature " + named + kSignatureSuffix + " (" + signature.error().text +
                      ")");
    std::string scratch = localPath.substr(0, localPath.size() - baseName(localPath).size());
    if (scratch.empty()) scratch = ".";
    auto verdict = verifyDetached(VerifyRequest{trust_.keyring, localPath, signaturePath, scratch});
    if (!verdict) return refuse(verdict.error().message());
    if (!verdict->ok()) return refuse(describeVerdict(*verdict));
    (void)::unlink(signaturePath.c_str());
    return fetched->digest;
}

// One fetch of a file: its attempts, each a GET whose answer goes into the local file and, with
// the cache, into the partial file that a later attempt or run resumes from.
class FileTransfer {
  public:
    FileTransfer(HttpClient& http, Console& console, ProgressLine* progress,
                 const std::string& localPath, const std::string& url, const FetchOptions& options,
                 std::unique_ptr<PartialFile> partial)
        : http_(http),
          console_(console),
          progress_(progress),
          localPath_(localPath),
          url_(url),
          options_(options),
          partial_(std::move(partial)) {}

    // Runs one attempt and says how it ended; a Done attempt leaves its outcome in outcome().
    Fetcher::Attempt attempt();
    Result<FetchOutcome>& outcome() { return *outcome_; }
    bool cancelled() const { return options_.cancelled && options_.cancelled(); }

  private:
    // The answer's head: opens the local file for a 200, or for a 206 that fits the bytes held
    // (which are copied in first); marks an answer that cannot continue them to start over.
    Status start(const ResponseHead& head, BodyFile& file);
    Status body(std::string_view chunk, BodyFile& file);
    // Finishes an attempt whose answer arrived.
    Fetcher::Attempt finish(const HttpResponse& response, BodyFile& file);
    Fetcher::Attempt done(Result<FetchOutcome> outcome) {
        outcome_ = std::move(outcome);
        return Fetcher::Attempt::Done;
    }
    void counted(std::int64_t n) {
        if (progress_ != nullptr) progress_->add(n);
    }
    // Drops the cache's copy of this transfer; the transfer itself goes on.
    void dropPartial(const Error& why) {
        if (!partial_) return;
        partial_->discard();
        partial_.reset();
        console_.err("veqlpkg: warning: " + why.text + "; downloading without the cache\n");
    }

    HttpClient& http_;
    Console& console_;
    ProgressLine* progress_;
    const std::string& localPath_;
    const std::string& url_;
    const FetchOptions& options_;
    std::unique_ptr<PartialFile> partial_;
    bool resuming_ = false;   // this attempt asks for the rest of the bytes held
    bool startOver_ = false;  // its answer cannot continue them
    std::optional<Result<FetchOutcome>> outcome_;
};

Status FileTransfer::start(const ResponseHead& head, BodyFile& file) {
    if (head.code == 206 && resuming_) {
        const std::int64_t held = partial_->size();
        const std::int64_t length = partial_->meta().length;
        // A server that answers a range whatever If-Range names tells by its ETag that the
        // file is another one now.
        const std::string& sent = partial_->meta().validator;
        const bool otherFile = sent.front() == '"' && !head.etag.empty() && head.etag != sent;
        if (otherFile || !rangeFits(head.contentRange, held, length) ||
            (head.contentLength >= 0 && head.contentLength != length - held)) {
            startOver_ = true;
            return fail("the range answer does not fit the bytes held");
        }
        if (auto opened = file.open(); !opened) return opened;
        if (progress_ != nullptr) progress_->expect(length);
        return partial_->readAll([&](std::string_view chunk) -> Status {
            counted(static_cast<std::int64_t>(chunk.size()));
            return file.write(chunk);
        });
    }
    if (head.code == 416 && resuming_) {
        startOver_ = true;
        return fail("the range is not satisfiable");
    }
    if (head.code != 200) return {};
    if (auto opened = file.open(); !opened) return opened;
    if (progress_ != nullptr && head.contentLength >= 0) progress_->expect(head.contentLength);
    if (partial_) {
        if (auto restarted = partial_->restart({validatorOf(head), head.contentLength}); !restarted)
            dropPartial(restarted.error());
    }
    return {};
}

Status FileTransfer::body(std::string_view chunk, BodyFile& file) {
    if (!file.isOpen()) return {};
    if (auto written = file.write(chunk); !written) return written;
    if (partial_) {
        if (auto kept = partial_->append(chunk); !kept) dropPartial(kept.error());
    }
    counted(static_cast<std::int64_t>(chunk.size()));
    return {};
}

Fetcher::Attempt FileTransfer::finish(const HttpResponse& response, BodyFile& file) {
    if (response.code == 200 || (response.code == 206 && resuming_)) {
        if (!file.isOpen())  // the open failed
            return done(
                fail(response.bodyError.value_or(Error{"open " + localPath_ + ": failed"})));
        auto closed = file.close();
        if (response.bodyError) return done(fail(*response.bodyError));
        if (!closed) return done(passOn(closed));
        FetchOutcome fetched{file.hexDigest(), false, "", file.hexSha256()};
        if (partial_) {
            if (fetched.digest == options_.expectedDigest) {
                partial_->commit();
            } else if (resuming_) {
                // The bytes held may be what is wrong (damaged, or of another version of the
                // file): the whole file once more, without them, before a mismatch is told.
                if (auto emptied = partial_->restart(PartialMeta{}); !emptied)
                    dropPartial(emptied.error());
                return Fetcher::Attempt::Again;
            } else {
                partial_->discard();
            }
        }
        return done(fetched);
    }
    if (response.code >= 500 && response.code <= 599) return Fetcher::Attempt::ServerError;
    return done(fail(statusError(response.statusText)));
}

Fetcher::Attempt FileTransfer::attempt() {
    resuming_ = partial_ && partial_->size() > 0 && partial_->meta().resumable() &&
                partial_->size() < partial_->meta().length;
    startOver_ = false;
    RequestOptions request;
    request.cancelled = options_.cancelled;
    if (resuming_) {
        request.headers = {"Range: bytes=" + std::to_string(partial_->size()) + "-",
                           "If-Range: " + partial_->meta().validator};
    }
    BodyFile file(localPath_, options_.sha256);
    ResponseHandler handler;
    handler.start = [&](const ResponseHead& head) { return start(head, file); };
    handler.body = [&](std::string_view chunk) { return body(chunk, file); };
    auto response = http_.get(url_, handler, request);
    if (startOver_) {
        // The bytes held cannot be continued: drop them and ask for the whole file, as part of
        // the same attempt.
        if (partial_) {
            if (auto emptied = partial_->restart(PartialMeta{}); !emptied)
                dropPartial(emptied.error());
        }
        (void)file.close();
        return Fetcher::Attempt::Again;
    }
    if (cancelled()) {
        (void)file.close();
        if (file.wasOpened()) (void)::unlink(localPath_.c_str());
        return done(fail("cancelled"));
    }
    if (!response) return done(passOn(response));
    return finish(*response, file);
}

Result<FetchOutcome> Fetcher::fetchFile(const std::string& localPath, const std::string& url,
                                        const FetchOptions& options) const {
    Console& console = options.console != nullptr ? *options.console : console_;
    if (local_ != nullptr) {
        if (policy_.debug) console.out("\nReading " + url + " to " + localPath + "\n");
        auto copied = local_->copyOut(url, localPath, progress_, options.cancelled);
        if (!copied) return passOn(copied);
        return FetchOutcome{*copied, false, "", ""};
    }
    const std::string& expected = options.expectedDigest;
    FileCache* cache = cache_ != nullptr && FileCache::isDigest(expected) ? cache_ : nullptr;
    ProgressLine* progress = progress_;
    const auto copied = [progress](std::int64_t n) {
        if (progress != nullptr) progress->add(n);
    };
    // In place: a hit is named (its entry's path), not copied.
    const bool inPlace = options.cacheUse == CacheUse::InPlace;
    bool entryAtFirstLook = false;  // an entry was there (and was refused, or went away)
    if (cache != nullptr) {
        entryAtFirstLook = cache->hasEntry(expected);
        auto hit = cache->copyOut(expected, inPlace ? std::string() : localPath, copied,
                                  options.expectedSize);
        if (!hit) return passOn(hit);
        if (*hit)
            return FetchOutcome{expected, true, inPlace ? cache->entryPath(expected) : "", ""};
    }
    std::unique_ptr<PartialFile> partial;
    if (cache != nullptr) {
        // Another run (or another fetch of this one) that fetches the same file holds its
        // partial file: this fetch waits for it and then takes the file from the cache.
        FileCache::Claim claim = cache->awaitPartial(expected, options.cancelled, [&] {
            if (policy_.verbose)
                console.out("Waiting for another run to finish fetching " + escapeControls(url) +
                            "\n");
        });
        if (!claim.file && options.cancelled && options.cancelled()) return fail("cancelled");
        // An empty partial file may be new because the run before has just stored the entry;
        // an entry already refused above is not looked at (nor warned about) twice.
        const bool entryMayBeNew =
            claim.waited || (claim.file && claim.file->size() == 0 && !entryAtFirstLook);
        if (claim.file && entryMayBeNew && cache->hasEntry(expected)) {
            auto hit = cache->copyOut(expected, inPlace ? std::string() : localPath, copied,
                                      options.expectedSize);
            if (!hit) return passOn(hit);
            if (*hit) {
                claim.file->discard();  // whatever it held is in the entry now
                return FetchOutcome{expected, true, inPlace ? cache->entryPath(expected) : "", ""};
            }
        }
        partial = std::move(claim.file);
    }
    FileTransfer transfer(http_, console, progress_, localPath, url, options, std::move(partial));
    const bool finished = retrying(
        [&](std::int64_t attempt) {
            if (policy_.debug) {
                char line[64];
                std::snprintf(line, sizeof line, " .. (attempt %" PRId64 ")\n", attempt);
                console.out("\nDownloading " + escapeControls(url) + " to " + localPath + line);
            }
            return transfer.attempt();
        },
        options.cancelled);
    if (finished) return transfer.outcome();
    if (transfer.cancelled()) return fail("cancelled");
    return fail(Error{
        "Failed to download file after " + std::to_string(policy_.downloadRetryCount) + " attempts",
        {""}});
}

Result<std::int64_t> Fetcher::remoteFileSize(const std::string& url) const {
    if (local_ != nullptr) return local_->sizeOf(url);
    std::optional<Result<std::int64_t>> outcome;
    const bool finished = retrying(
        [&](std::int64_t attempt) -> Attempt {
            if (policy_.debug) {
                char line[64];
                std::snprintf(line, sizeof line, " .. (attempt %" PRId64 ")\n", attempt);
                console_.out("\nAsking the size of " + escapeControls(url) + line);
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
