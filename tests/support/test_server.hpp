// A loopback HTTP/HTTPS server for tests: serves files from memory or a directory tree, injects
// faults per path (status sequences, cut or stalled bodies, redirect chains) and counts requests
// and accepted connections. HTTPS mode makes its own CA and a server certificate for 127.0.0.1,
// localhost and the build's repository hosts at start.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string target;  // the request target as sent (an absolute URL when sent to a proxy)
    std::string path;    // the decoded path httplib routed on
    httplib::Headers headers;
};

class TestServer {
  public:
    enum class Mode { Http, Https };

    // Starts listening on 127.0.0.1 on a port the OS picks; returns once the server accepts.
    explicit TestServer(Mode mode = Mode::Http);
    // Releases every stalled body, stops the server and joins its thread. Idle keep-alive
    // connections still held by a client can delay this by up to two seconds, so let clients
    // (an HttpClient) go first: declare the server before them.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // Returns "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing "/".
    std::string baseUrl() const;
    // Returns baseUrl() + path; path starts with "/".
    std::string url(const std::string& path) const;
    // Returns the PEM file of the CA that signed the server certificate (HTTPS; empty for
    // HTTP). Point SSL_CERT_FILE at it to make clients trust this server.
    std::string caFile() const;

    // Content. A path in memory wins over the directory tree; anything else answers 404.
    void setFile(const std::string& path, std::string body);
    void removeFile(const std::string& path);
    // Serves root/<path> for paths not set in memory (streamed; paths with ".." answer 403).
    void serveDirectory(const std::filesystem::path& root);

    // Faults, per path (the request path without query).
    // Answers the given statuses, one per request, before the real answer.
    void failWith(const std::string& path, std::vector<int> statuses);
    // Answers every request with this status.
    void failAlways(const std::string& path, int status);
    // Declares the full Content-Length, sends only the first `bytes` bytes, closes.
    void cutBodyAfter(const std::string& path, std::size_t bytes);
    // Sends the first `bytes` bytes, then waits until releaseStalls() or the server stops
    // (then the connection is dropped).
    void stallBodyAfter(const std::string& path, std::size_t bytes);
    void releaseStalls();
    // Answers `hops` redirects (302) before the real answer: path -> /_r/<hops-1>/path -> ...
    void redirect(const std::string& path, int hops);
    // Installs a custom handler for one path; it replaces content and faults for that path.
    void setHandler(const std::string& path, httplib::Server::Handler handler);
    // Clears every fault (content, handlers and counters stay).
    void clearFaults();

    // Counters.
    int requestCount(const std::string& path) const;
    int totalRequests() const;
    int connectionCount() const;
    std::vector<RecordedRequest> requests() const;
    // Waits until `path` has been requested `count` times; false on timeout.
    bool waitForRequests(const std::string& path, int count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a stalled body has sent its bytes and is waiting; false on timeout.
    bool waitForStall(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    struct Source;
    void handle(const httplib::Request& req, httplib::Response& res);
    void serveBody(const std::string& path, const std::shared_ptr<Source>& src,
                   httplib::Response& res);
    std::shared_ptr<Source> findSource(const std::string& path, int& status);
    void makeCertificates();

    Mode mode_;
    ScratchDir scratch_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool released_ = false;
    int stalledNow_ = 0;

    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::optional<std::filesystem::path> root_;
    std::map<std::string, std::deque<int>> statusQueue_;
    std::map<std::string, int> alwaysStatus_;
    std::map<std::string, std::size_t> cutAfter_;
    std::map<std::string, std::size_t> stallAfter_;
    std::map<std::string, int> redirects_;
    std::map<std::string, httplib::Server::Handler> handlers_;

    std::map<std::string, int> perPath_;
    int total_ = 0;
    std::vector<RecordedRequest> log_;
    std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
};

// Returns the host of an authority ("host", "host:port", "[v6]:port") without port or brackets.
std::string hostWithoutPort(std::string_view authority);

// Returns the production, verification and development repository hosts of this build, in that
// order, without ports. HTTPS servers name them in their certificate.
std::vector<std::string> repoHostNames();

// Returns n pseudo-random bytes, the same for the same seed.
std::string randomBytes(std::size_t n, std::uint32_t seed = 1);

// Returns the 32-character lower-case hex MD5 of data.
std::string md5Hex(const std::string& data);

}  // namespace testsupport
