// A loopback repository and the run's parts pointed at it, for unit tests of the repository
// client: the server serves a sample tree (or single files), the run's temporary directory is
// a scratch directory, and retry pauses are recorded instead of slept.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/build_context.hpp"
#include "net/fetcher.hpp"
#include "net/http_client.hpp"
#include "repo/repo_context.hpp"
#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"

namespace testsupport {

// A clock whose pauses cost nothing: each is recorded (safe from several threads).
class RecordingClock : public Clock {
  public:
    void sleepFor(std::chrono::milliseconds length) const override {
        std::lock_guard lock(mutex_);
        waits_.push_back(length);
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> waits_;
};

struct RepoTestBed {
    explicit RepoTestBed(TestServer::Mode mode = TestServer::Mode::Http,
                         std::vector<std::string> platforms = {"rhel8", "ubuntu22"})
        : server(mode), releaseInfo(builtinCatalog()) {
        selection.productName = "VEQ14.3RU9";
        selection.platforms = std::move(platforms);
        dirs.tempDir = temp.path().string();
        dirs.outDir = out.path().string();
        selection.repoUrl = server.url(release);
        // Trust only this server's CA; no proxies from the caller's environment.
        HttpSettings settings;
        settings.caFile = server.caFile();
        http = std::make_unique<HttpClient>(settings);
    }

    // Writes the tree, serves it and points the selection at its release directory.
    void serve(SampleRepo& repo) {
        repo.writeTo(root.path());
        server.serveDirectory(root.path());
        release = repo.releaseUrlPath();
        selection.repoUrl = server.url(release);
    }

    // Returns the server path of a file below the release directory.
    std::string releasePath(const std::string& path) const { return release + "/" + path; }

    // Returns the fetcher of the bed's settings, made again only when they changed (an earlier
    // one then goes away).
    const Fetcher& fetcher() {
        const FetchPolicy policy{settings.downloadRetryCount, settings.level.debug};
        if (!fetcher_ || fetcher_->policy().downloadRetryCount != policy.downloadRetryCount ||
            fetcher_->policy().debug != policy.debug || fetcher_->cache() != cache.get() ||
            fetcher_->progress() != progress)
            fetcher_ =
                std::make_unique<Fetcher>(*http, console, clock, policy, cache.get(), progress);
        return *fetcher_;
    }

    // Returns the parts the repository readers take.
    RepoContext repo() {
        return RepoContext{fetcher(), releaseInfo, selection, dirs.tempDir, settings.level};
    }

    // Returns the parts the commands that build installers take.
    BuildRun buildRun() {
        return BuildRun{settings, releaseInfo, selection, dirs, fetcher(), clock};
    }

    // Returns the recorded pauses.
    std::vector<std::chrono::milliseconds> waits() const { return clock.waits(); }

    TestServer server;                           // first: outlives the client's idle connection
    std::string release = "/linuxrepo/QAB/1.4";  // the release directory's server path
    ScratchDir root;
    ScratchDir temp;
    ScratchDir out;
    Release_Info releaseInfo;
    Selection selection;
    RunDirs dirs;
    Settings settings;
    RecordingClock clock;
    StdConsole console;
    std::unique_ptr<HttpClient> http;
    std::shared_ptr<FileCache> cache;
    ProgressLine* progress = nullptr;

  private:
    std::unique_ptr<Fetcher> fetcher_;
};

}  // namespace testsupport
