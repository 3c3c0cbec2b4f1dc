// A loopback repository and a RunState pointed at it, for unit tests of the repository
// client: the server serves a sample tree (or single files), the run's temporary directory is
// a scratch directory, and retry pauses are recorded instead of slept.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "state/run_state.hpp"
#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/test_server.hpp"

namespace testsupport {

struct RepoTestBed {
    explicit RepoTestBed(TestServer::Mode mode = TestServer::Mode::Http,
                         std::vector<std::string> platforms = {"rhel8", "ubuntu22"})
        : server(mode), state(builtinState()) {
        state.productName = "VEQ14.3RU9";
        state.platforms = std::move(platforms);
        state.tempDir = temp.path().string();
        state.repoUrl = server.url(release);
        // Trust only this server's CA; no proxies from the caller's environment.
        HttpSettings settings;
        settings.caFile = server.caFile();
        state.http = std::make_shared<HttpClient>(settings);
        state.sleepFor = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    }

    // Writes the tree, serves it and points state.repoUrl at its release directory.
    void serve(SampleRepo& repo) {
        repo.writeTo(root.path());
        server.serveDirectory(root.path());
        release = repo.releaseUrlPath();
        state.repoUrl = server.url(release);
    }

    // Returns the server path of a file below the release directory.
    std::string releasePath(const std::string& path) const { return release + "/" + path; }

    TestServer server;                           // first: outlives the client's idle connection
    std::string release = "/linuxrepo/QAB/1.4";  // the release directory's server path
    ScratchDir root;
    ScratchDir temp;
    std::vector<std::chrono::milliseconds> waits;
    RunState state;
};

}  // namespace testsupport
