// downloadFile.
#include "net/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "net/http_client.hpp"
#include "state/run_state.hpp"
#include "util/fd_io.hpp"
#include "util/md5.hpp"

namespace {

// The local file of one 200 answer and the digest of what went into it; opened on demand so
// that other answers never touch the file.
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
        return {};
    }

    bool isOpen() const { return fd_.ok(); }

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
};

}  // namespace

Result<std::string> downloadFile(RunState& state, const std::string& localPath,
                                 const std::string& url) {
    const std::int64_t attempts = state.downloadRetryCount + 1;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        if (state.debug) {
            std::printf("\nDownloading %s to %s .. (attempt %" PRId64 ")\n", url.c_str(),
                        localPath.c_str(), attempt);
        }
        BodyFile file(localPath);
        ResponseHandler handler{
            [&file](int code) -> Status { return code == 200 ? file.open() : Status{}; },
            [&file](std::string_view chunk) -> Status {
                return file.isOpen() ? file.write(chunk) : Status{};
            }};
        auto response = httpClient(state).get(url, handler);
        if (!response) return fail(response.error());
        if (response->code == 200) {
            if (!file.isOpen()) {  // the open failed
                return fail(response->bodyError.value_or(Error{"open " + localPath + ": failed"}));
            }
            auto closed = file.close();
            if (response->bodyError) return fail(*response->bodyError);
            if (!closed) return fail(closed.error());
            return file.hexDigest();
        }
        if (response->code >= 500 && response->code <= 599) {
            state.sleepFor(std::chrono::seconds(attempt));
            continue;
        }
        return fail("Response failed with status: " + response->statusText + "\n");
    }
    return fail("Failed to download file after " + std::to_string(state.downloadRetryCount) +
                " attempts\n");
}
