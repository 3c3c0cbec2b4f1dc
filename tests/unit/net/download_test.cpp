// The fetcher's downloadFile and fetchFile against a real loopback server: bodies and digests,
// retries on server errors, other statuses, redirects, broken and stalled bodies, transport
// failures and time limits, TLS trust, proxies, connection reuse, and the cache with resumed
// transfers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "net/fetcher.hpp"
#include "net/file_cache.hpp"
#include "net/http_client.hpp"
#include "support/process.hpp"
#include "support/repo_testbed.hpp"
#include "support/test_server.hpp"
#include "util/console.hpp"
#include "util/md5.hpp"

using namespace std::chrono_literals;
using testsupport::md5Hex;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::TestServer;
using testsupport::writeFile;
using Waits = std::vector<std::chrono::milliseconds>;

namespace {

// Hex SHA-256 of data, used to check the second digest that a fetch reports.
std::string sha256Hex(const std::string& data) {
    Sha256 sha256;
    sha256.update(data);
    return sha256.hex();
}

// Covers per-scheme proxy choice and the exclusion list, in both upper and lower case, plus the
// certificate locations.
const char* const kClientVariables[] = {"HTTP_PROXY",  "http_proxy",    "HTTPS_PROXY",
                                        "https_proxy", "NO_PROXY",      "no_proxy",
                                        "ALL_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Clears the variables the HTTP client reads for the life of the object, then restores them.
class CleanClientEnv {
  public:
    CleanClientEnv() {
        for (const char* name : kClientVariables) {
            const char* value = std::getenv(name);
            // Unset and set-but-empty are kept apart so that the destructor can restore each
            // variable exactly.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~CleanClientEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The fetcher's parts, its pauses recorded instead of slept.
struct FetchBed {
    explicit FetchBed(const HttpSettings& settings)
        : http(std::make_unique<HttpClient>(settings)) {}
    // Returns a fetcher of the current parts and policy.
    Fetcher fetcher() { return Fetcher(*http, console, clock, policy, cache.get()); }
    // Returns the pauses the fetcher asked the clock for, in order; no real time passes.
    Waits waits() const { return clock.waits(); }

    std::unique_ptr<HttpClient> http;
    StdConsole console;
    testsupport::RecordingClock clock;
    FetchPolicy policy;
    // Null until CachedFetch opens one; fetcher() passes the raw pointer, so the bed must outlive
    // every fetcher it makes.
    std::shared_ptr<FileCache> cache;
};

class Download : public ::testing::Test {
  protected:
    std::string target() const { return (dir / "out.bin").string(); }

    TestServer server;  // first: outlives the client's idle connection
    ScratchDir dir;
    // These tests must not depend on proxies or roots set in the caller's environment.
    FetchBed rs{HttpSettings{}};
};

TEST_F(Download, WritesTheBodyOverALongerExistingFileAndReturnsItsDigest) {
    std::string body = randomBytes(300000, 7);
    server.setFile("/pkg.rpm", body);
    // The existing file is longer than the body, so an exact match below shows the file was
    // truncated, not overwritten in place.
    writeFile(target(), std::string(400000, 'x'));

    auto digest = rs.fetcher().downloadFile(target(), server.url("/pkg.rpm"));

    ASSERT_TRUE(digest) << digest.error().text;
    // downloadFile returns the MD5 of what it wrote.
    EXPECT_EQ(*digest, md5Hex(body));
    EXPECT_EQ(readFile(target()), body);
    EXPECT_EQ(server.requestCount("/pkg.rpm"), 1);
    // No retry happened, so the clock was never asked to wait.
    EXPECT_TRUE(rs.waits().empty());
}

TEST_F(Download, EmptyBodyGivesAnEmptyFileAndTheDigestOfNothing) {
    server.setFile("/empty", "");
    auto digest = rs.fetcher().downloadFile(target(), server.url("/empty"));
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(std::filesystem::exists(target()));
    EXPECT_EQ(readFile(target()), "");
}

TEST_F(Download, RetriesAfterAServerErrorAndKeepsOnlyTheLaterBody) {
    server.setFile("/f", "good body");
    // Only the first request gets 503; the second gets the body.
    server.failWith("/f", {503});
    // debug makes each attempt print its own line, which is captured from stdout below.
    rs.policy.debug = true;

    testing::internal::CaptureStdout();
    auto digest = rs.fetcher().downloadFile(target(), server.url("/f"));
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, md5Hex("good body"));
    EXPECT_EQ(readFile(target()), "good body");
    EXPECT_EQ(server.requestCount("/f"), 2);
    // There is one one-second wait between the two attempts.
    EXPECT_EQ(rs.waits(), Waits({1s}));
    std::string line = "\nDownloading " + server.url("/f") + " to " + target();
    EXPECT_EQ(out, line + " .. (attempt 1)\n" + line + " .. (attempt 2)\n");
}

TEST_F(Download, GivesUpAfterTheRetriesWhenEveryAnswerIsAServerError) {
    struct Case {
        std::int64_t retries;
        int requests;
        Waits waits;
    };
    // The retry count is the number of extra attempts, so n retries make n+1 requests. The waits
    // grow by one second each and number one more than the retries, because a wait follows even
    // the last failure. The message quotes the retry count, not the number of requests.
    const Case cases[] = {
        {0, 1, {1s}},
        {1, 2, {1s, 2s}},
        {5, 6, {1s, 2s, 3s, 4s, 5s, 6s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("retries " + std::to_string(c.retries));
        // Each case gets its own server so that its request count starts at zero.
        TestServer failing;
        failing.setFile("/f", "never served");
        failing.failAlways("/f", 503);
        writeFile(target(), "old content");
        FetchBed local{HttpSettings{}};
        local.policy.downloadRetryCount = c.retries;

        auto digest = local.fetcher().downloadFile(target(), failing.url("/f"));

        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message(),
                  "Failed to download file after " + std::to_string(c.retries) + " attempts\n");
        EXPECT_EQ(failing.requestCount("/f"), c.requests);
        EXPECT_EQ(local.waits(), c.waits);
        // A server error never opens the target, so the old content stays.
        EXPECT_EQ(readFile(target()), "old content");
    }
}

TEST_F(Download, NegativeRetryCountMakesNoRequestAndLeavesTheFileAlone) {
    server.setFile("/f", "body");
    writeFile(target(), "old content");
    // A negative count makes no attempt at all, and the message still quotes the count as given.
    rs.policy.downloadRetryCount = -1;

    auto digest = rs.fetcher().downloadFile(target(), server.url("/f"));

    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(), "Failed to download file after -1 attempts\n");
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_EQ(readFile(target()), "old content");
}

TEST_F(Download, OtherStatusesFailAtOnceWithTheStatusTextAndCreateNoFile) {
    struct Case {
        int status;
        const char* text;
    };
    // A body-less success and 304 fail as well, each after a single request with no retry.
    const Case cases[] = {
        {404, "404 Not Found"},
        {403, "403 Forbidden"},
        {204, "204 No Content"},
        {304, "304 Not Modified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = "/s" + std::to_string(c.status);
        server.setFile(path, "body");
        server.failAlways(path, c.status);

        auto digest = rs.fetcher().downloadFile(target(), server.url(path));

        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message(),
                  std::string("Response failed with status: ") + c.text + "\n");
        EXPECT_EQ(server.requestCount(path), 1);
        // The target is created only once a successful answer arrives.
        EXPECT_FALSE(std::filesystem::exists(target()));
    }
    EXPECT_TRUE(rs.waits().empty());
}

TEST_F(Download, MissingFileIsA404) {
    auto digest = rs.fetcher().downloadFile(target(), server.url("/nothing/here"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(), "Response failed with status: 404 Not Found\n");
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, FollowsTenRedirectsButNotEleven) {
    server.setFile("/ten", "arrived");
    // redirect chains n hops before the file, so ten hops take eleven requests in all.
    server.redirect("/ten", 10);
    server.setFile("/eleven", "arrived");
    server.redirect("/eleven", 11);

    auto ten = rs.fetcher().downloadFile(target(), server.url("/ten"));
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(readFile(target()), "arrived");
    EXPECT_EQ(server.totalRequests(), 11);

    std::filesystem::remove(target());
    auto eleven = rs.fetcher().downloadFile(target(), server.url("/eleven"));
    ASSERT_FALSE(eleven);
    // Transport errors start with Get and the quoted address, followed by the cause.
    EXPECT_EQ(eleven.error().text.rfind("Get \"" + server.url("/eleven") + "\": ", 0), 0u)
        << eleven.error().text;
    EXPECT_NE(eleven.error().text.find("stopped after 10 redirects"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_TRUE(rs.waits().empty());
}

TEST_F(Download, BodyCutShortIsAnErrorAndTheFileKeepsWhatArrived) {
    // A cut at 0 still leaves an empty file, because the target is opened before the body arrives.
    for (std::size_t cut : {std::size_t{0}, std::size_t{30000}}) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        std::string body = randomBytes(100000, 3);
        std::string path = "/cut" + std::to_string(cut);
        server.setFile(path, body);
        server.cutBodyAfter(path, cut);

        auto digest = rs.fetcher().downloadFile(target(), server.url(path));

        ASSERT_FALSE(digest);
        EXPECT_FALSE(digest.error().text.empty());
        ASSERT_TRUE(std::filesystem::exists(target()));
        EXPECT_EQ(readFile(target()), body.substr(0, cut));
        // A broken body is not retried.
        EXPECT_EQ(server.requestCount(path), 1);
    }
}

TEST_F(Download, StalledBodyCompletesWhenTheServerGoesOn) {
    std::string body = randomBytes(200000, 11);
    server.setFile("/slow", body);
    server.stallBodyAfter("/slow", 1000);
    // It starts as a failure, so if the client thread never assigns it the test cannot pass.
    Result<std::string> digest = fail("not run");
    // The client needs its own thread because the server holds the body until releaseStalls is
    // called.
    std::thread client([&] { digest = rs.fetcher().downloadFile(target(), server.url("/slow")); });

    // This returns once 1000 bytes are out and the server is holding the rest.
    ASSERT_TRUE(server.waitForStall());
    server.releaseStalls();
    client.join();

    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, md5Hex(body));
    EXPECT_EQ(readFile(target()), body);
}

TEST_F(Download, StalledBodyEndsInAnErrorWhenTheServerGoesAway) {
    auto stalling = std::make_unique<TestServer>();
    std::string body = randomBytes(200000, 12);
    stalling->setFile("/slow", body);
    stalling->stallBodyAfter("/slow", 1000);
    std::string url = stalling->url("/slow");
    Result<std::string> digest = fail("not run");
    std::thread client([&] { digest = rs.fetcher().downloadFile(target(), url); });

    ASSERT_TRUE(stalling->waitForStall());
    // Destroying the server while the transfer hangs closes the connection, and the client sees a
    // failed body.
    stalling.reset();  // must not wait for the stalled transfer
    client.join();

    ASSERT_FALSE(digest);
    // The 1000 bytes sent before the stall stay in the file.
    EXPECT_EQ(readFile(target()), body.substr(0, 1000));
}

TEST_F(Download, LocalFileErrorsAreReturned) {
    server.setFile("/f", randomBytes(10000));
    struct Case {
        std::string path;
        std::string text;
    };
    // A missing parent directory fails at open, while /dev/full opens but every write to it fails
    // with no space.
    const Case cases[] = {
        {(dir / "missing-dir/out").string(),
         "open " + (dir / "missing-dir/out").string() + ": no such file or directory"},
        {"/dev/full", "write /dev/full: no space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto digest = rs.fetcher().downloadFile(c.path, server.url("/f"));
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message(), c.text);
    }
    // Both cases made their request, which shows the target is opened only after the answer
    // arrives.
    EXPECT_EQ(server.requestCount("/f"), 2);
}

TEST_F(Download, ClosedPortFailsAtOnceWithTheClientError) {
    // A socket bound but not listening refuses connections, and keeps the port ours.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname reads it back.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    auto digest = rs.fetcher().downloadFile(target(), url);
    ::close(sock);

    ASSERT_FALSE(digest);
    std::string prefix = "Get \"" + url + "\": ";
    EXPECT_EQ(digest.error().text.rfind(prefix, 0), 0u) << digest.error().text;
    EXPECT_GT(digest.error().text.size(), prefix.size());
    // A refused connection is not retried.
    EXPECT_TRUE(rs.waits().empty());
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, UnsupportedSchemeIsATransportError) {
    // The client refuses a file: address before any target is opened.
    auto digest = rs.fetcher().downloadFile(target(), "file:///etc/passwd");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(),
              "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, ReusesOneConnectionForManyDownloads) {
    std::string body = randomBytes(50000, 9);
    server.setFile("/f", body);
    for (int i = 0; i < 10; ++i) {
        auto digest = rs.fetcher().downloadFile(target(), server.url("/f"));
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(*digest, md5Hex(body));
    }
    EXPECT_EQ(server.totalRequests(), 10);
    // All ten downloads share one connection that is kept alive between them.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(DownloadTls, TrustsTheServerWhoseCaIsNamedBySslCertFile) {
    CleanClientEnv env;
    TestServer server(TestServer::Mode::Https);
    ScratchDir dir;
    std::string body = randomBytes(70000, 5);
    server.setFile("/secure", body);
    // The variable must be set before the settings are built from the environment.
    setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    FetchBed rs{HttpSettings::fromEnvironment()};  // its client reads the environment

    auto digest = rs.fetcher().downloadFile((dir / "out").string(), server.url("/secure"));

    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, md5Hex(body));
    EXPECT_EQ(readFile(dir / "out"), body);
}

TEST(DownloadTls, RefusesAServerSignedByAnUntrustedCa) {
    CleanClientEnv env;
    TestServer other(TestServer::Mode::Https);
    TestServer server(TestServer::Mode::Https);
    ScratchDir dir;
    server.setFile("/secure", "secret");
    // The trusted CA belongs to another server, so the handshake fails.
    setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
    FetchBed rs{HttpSettings::fromEnvironment()};

    auto digest = rs.fetcher().downloadFile((dir / "out").string(), server.url("/secure"));

    ASSERT_FALSE(digest);
    std::string prefix = "Get \"" + server.url("/secure") + "\": ";
    EXPECT_EQ(digest.error().text.rfind(prefix, 0), 0u) << digest.error().text;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    // The handshake fails, so no request reaches the handler.
    EXPECT_EQ(server.totalRequests(), 0);
}

TEST(DownloadProxy, ChoosesTheProxyFromTheEnvironmentByScheme) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> vars;  // "PROXY" stands for the proxy
        bool viaProxy;
    };
    const Case cases[] = {
        {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, true},
        {"lower-case http_proxy", {{"http_proxy", "PROXY"}}, true},
        {"excluded by NO_PROXY", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"excluded by no_proxy", {{"http_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}}, false},
        {"HTTPS_PROXY only for https", {{"HTTPS_PROXY", "PROXY"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up inside the loop so each case starts with none of the variables set and restores
        // them when it ends.
        CleanClientEnv env;
        TestServer proxy;
        TestServer origin;
        ScratchDir dir;
        origin.setFile("/pkg", "from origin");
        // A proxy sees the absolute address as the request target.
        proxy.setFile(origin.url("/pkg"), "from proxy");
        for (const auto& [name, value] : c.vars) {
            // The placeholder is replaced by this case's proxy address.
            std::string v = std::string(value) == "PROXY" ? proxy.baseUrl() : value;
            setenv(name, v.c_str(), 1);
        }
        FetchBed rs{HttpSettings::fromEnvironment()};

        auto digest = rs.fetcher().downloadFile((dir / "out").string(), origin.url("/pkg"));

        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(readFile(dir / "out"), c.viaProxy ? "from proxy" : "from origin");
        EXPECT_EQ(proxy.totalRequests(), c.viaProxy ? 1 : 0);
        EXPECT_EQ(origin.totalRequests(), c.viaProxy ? 0 : 1);
    }
}

}  // namespace

namespace {

// A TCP port that accepts connections (the kernel's backlog does) and never answers: a plain
// http request waits for its head, a TLS handshake never ends.
class SilentPort {
  public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The listen backlog completes TCP handshakes without accept, so connects succeed and then
        // hear nothing.
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::string url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/pkg.rpm";
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// One-second limits keep the silent cases short, and the error texts quote them.
HttpSettings quickLimits() {
    HttpSettings settings;
    settings.connectTimeout = 1s;
    settings.stallTimeout = 1s;
    return settings;
}

}  // namespace

TEST_F(Download, SilentServersEndTheAttemptWithAnErrorNamingTheAddress) {
    // The client is replaced before any fetcher is made, since fetcher() takes whatever client the
    // bed holds at that moment.
    rs.http = std::make_unique<HttpClient>(quickLimits());
    SilentPort silent;
    struct Case {
        std::string url;
        std::string cause;
    };
    const Case cases[] = {
        {silent.url("https"), "no connection within 1 s"},  // the TLS handshake never ends
        {silent.url("http"), "no data received for 1 s"},   // the request gets no answer
    };
    // One attempt per address; the causes tell a connect-phase limit from a read-phase limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto digest = rs.fetcher().downloadFile(target(), c.url);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message(), "Get \"" + c.url + "\": " + c.cause);
        EXPECT_FALSE(std::filesystem::exists(target()));
    }
    EXPECT_TRUE(rs.waits().empty()) << "not retried";
}

TEST_F(Download, BodyThatStopsFlowingEndsTheAttemptAndKeepsWhatArrived) {
    rs.http = std::make_unique<HttpClient>(quickLimits());
    std::string body = randomBytes(200000, 13);
    server.setFile("/slow", body);
    server.stallBodyAfter("/slow", 1000);

    auto digest = rs.fetcher().downloadFile(target(), server.url("/slow"));

    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(),
              "Get \"" + server.url("/slow") + "\": no data received for 1 s");
    EXPECT_EQ(readFile(target()), body.substr(0, 1000));
    // A stall that passes the limit ends the attempt and is not retried.
    EXPECT_EQ(server.requestCount("/slow"), 1);
}

TEST(DownloadRedirect, RefusesAStepFromHttpsDownToHttp) {
    TestServer plain;
    TestServer secure(TestServer::Mode::Https);
    ScratchDir dir;
    plain.setFile("/pkg", "over plain http");
    // The https server answers with a redirect to the plain server.
    secure.setHandler("/pkg", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/pkg"), 302);
    });
    HttpSettings settings;
    // The client gets the secure server's CA so that the first leg succeeds.
    settings.caFile = secure.caFile();
    FetchBed rs{settings};

    auto digest = rs.fetcher().downloadFile((dir / "out").string(), secure.url("/pkg"));

    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(),
              "Get \"" + secure.url("/pkg") + "\": redirect from https to http refused");
    // The refused leg is never requested.
    EXPECT_EQ(plain.totalRequests(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(DownloadRedirect, EachLegUsesTheProxyOfItsOwnScheme) {
    TestServer proxy;  // a plain http proxy: it sees absolute addresses as request targets
    TestServer plain;
    TestServer secure(TestServer::Mode::Https);
    ScratchDir dir;
    secure.setFile("/pkg", "over https");
    // The proxy answers the plain start address itself, with a redirect to the https server.
    proxy.setHandler(plain.url("/start"), [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secure.url("/pkg"), 302);
    });
    HttpSettings settings;
    settings.httpProxy = proxy.baseUrl();  // no https proxy: https legs go direct
    settings.caFile = secure.caFile();
    FetchBed rs{settings};

    auto digest = rs.fetcher().downloadFile((dir / "out").string(), plain.url("/start"));

    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(readFile(dir / "out"), "over https");
    EXPECT_EQ(proxy.totalRequests(), 1);
    // The plain server is never contacted, because its leg went through the proxy.
    EXPECT_EQ(plain.totalRequests(), 0);
    // The https leg went direct, since no proxy is set for https.
    EXPECT_EQ(secure.requestCount("/pkg"), 1);
}

namespace {

// A file served the way a careful server serves it: a strong ETag, and a "Range: bytes=N-"
// answered with 206 when If-Range names the current ETag. The knobs make it a careless one.
struct RangedFile {
    std::string body;
    std::string etag = "\"v1\"";
    bool honoursRanges = true;
    bool ignoresIfRange = false;            // answers a range whatever If-Range names
    std::string contentRange;               // sent instead of the right Content-Range when set
    std::size_t cutAt = std::string::npos;  // the next answer stops after this byte of the file
    // Counts the body bytes sent across all answers, so a test can tell a resumed rest from a
    // whole file.
    std::size_t bytesSent = 0;
    std::vector<std::string> ranges;  // the Range header of every request ("" for none)
};

// Installs a handler that answers from f, which is shared with the test so that changes made
// between requests apply to the next answer.
void serveRanged(TestServer& server, const std::string& path, std::shared_ptr<RangedFile> f) {
    server.setHandler(path, [f](const httplib::Request& req, httplib::Response& res) {
        // The handler answers ranges itself; the library must not apply them again.
        const_cast<httplib::Request&>(req).ranges.clear();
        const std::string range = req.get_header_value("Range");
        f->ranges.push_back(range);
        std::size_t from = 0;
        // A range is honoured only when ranges are enabled, the header has the open-ended form
        // bytes=N-, and If-Range matches the current ETag (unless that check is ignored);
        // otherwise the whole file is sent with 200.
        if (f->honoursRanges && range.rfind("bytes=", 0) == 0 && range.back() == '-' &&
            (f->ignoresIfRange || req.get_header_value("If-Range") == f->etag)) {
            // Skips the six characters of bytes= and parses N.
            from = std::stoul(range.substr(6));
        }
        res.set_header("ETag", f->etag);
        // bytes=0- is answered as a whole file with 200.
        if (from > 0) {
            res.status = 206;
            // For N=300000 of 500000 bytes this reads bytes 300000-499999/500000.
            res.set_header("Content-Range", f->contentRange.empty()
                                                ? "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(f->body.size() - 1) + "/" +
                                                      std::to_string(f->body.size())
                                                : f->contentRange);
        } else {
            res.status = 200;
        }
        // The cut applies to one answer only; it is reset so the next request runs to the end.
        const std::size_t cut = std::exchange(f->cutAt, std::string::npos);
        res.set_content_provider(
            f->body.size() - from, "application/octet-stream",
            [f, from, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::size_t pos = from + offset;
                // Returning false aborts the answer, so the client sees a connection that ends
                // early.
                if (pos >= cut) return false;  // the connection drops
                const std::size_t n =
                    std::min({length, f->body.size() - pos, cut - pos, std::size_t{16384}});
                f->bytesSent += n;
                return sink.write(f->body.data() + pos, n);
            });
    });
}

// Download with a FileCache opened under its own scratch directory, collecting the cache's
// warnings.
class CachedFetch : public Download {
  protected:
    CachedFetch() {
        auto opened =
            FileCache::open((cacheDir.path() / "cache").string(),
                            [this](const std::string& text) { warnings.push_back(text); });
        EXPECT_TRUE(opened) << opened.error().text;
        if (opened) rs.cache = *opened;
    }
    // sha256 asks the fetch to report a SHA-256 of the whole file as well.
    Result<FetchOutcome> fetch(const std::string& url, const std::string& digest,
                               bool sha256 = false) {
        FetchOptions options;
        options.expectedDigest = digest;
        options.sha256 = sha256;
        return rs.fetcher().fetchFile(target(), url, options);
    }
    // A finished entry lies under md5/, then the digest's first two hex characters, then the
    // digest.
    std::filesystem::path entry(const std::string& digest) const {
        return cacheDir.path() / "cache/md5" / digest.substr(0, 2) / digest;
    }
    // An unfinished transfer is kept under the digest that was wanted.
    std::filesystem::path partial(const std::string& digest) const {
        return cacheDir.path() / "cache/partial" / digest;
    }

    ScratchDir cacheDir;
    std::vector<std::string> warnings;
};

}  // namespace

// In place, a hit is named, unread (its reader checks the digest), and the local path stays
// untouched; an entry of another size is a miss, and a copying fetch removes a damaged entry.
TEST_F(CachedFetch, InPlaceNamesTheEntryUnreadAndACopyingFetchRemovesADamagedOne) {
    const std::string body = randomBytes(200000, 23);
    const std::string digest = md5Hex(body);
    server.setFile("/pkg", body);
    FetchOptions options;
    options.expectedDigest = digest;
    options.cacheUse = CacheUse::InPlace;
    // The first fetch goes to the server and stores the entry.
    ASSERT_TRUE(rs.fetcher().fetchFile(target(), server.url("/pkg"), options));
    std::filesystem::remove(target());

    auto hit = rs.fetcher().fetchFile(target(), server.url("/pkg"), options);
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_TRUE(hit->cached);
    EXPECT_EQ(hit->cacheEntry, entry(digest).string());
    // In place, nothing is copied to the target.
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_EQ(server.requestCount("/pkg"), 1);

    std::string damaged = body;
    damaged[100] ^= 1;
    // The entry is damaged but keeps its size.
    writeFile(entry(digest), damaged);
    // An in-place hit does not read the entry, so the damage goes unnoticed and no warning is
    // given.
    auto unread = rs.fetcher().fetchFile(target(), server.url("/pkg"), options);
    ASSERT_TRUE(unread) << unread.error().text;
    EXPECT_EQ(unread->cacheEntry, entry(digest).string());
    EXPECT_TRUE(warnings.empty());

    // With a size one byte larger than the entry, the entry is not a hit and a request goes out.
    options.expectedSize = static_cast<std::int64_t>(body.size()) + 1;
    auto otherSize = rs.fetcher().fetchFile(target(), server.url("/pkg"), options);
    ASSERT_TRUE(otherSize) << otherSize.error().text;
    EXPECT_EQ(otherSize->cacheEntry, "");
    EXPECT_FALSE(otherSize->cached);
    EXPECT_EQ(server.requestCount("/pkg"), 2);
    EXPECT_EQ(warnings.size(), 1u);
    std::filesystem::remove(target());

    writeFile(entry(digest), damaged);  // the fetch of the wrong size kept its own copy out
    options.expectedSize = -1;
    // Copy reads the entry, finds it does not match, removes it with a warning, and then fetches
    // anew.
    options.cacheUse = CacheUse::Copy;
    auto copied = rs.fetcher().fetchFile(target(), server.url("/pkg"), options);
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_FALSE(copied->cached);
    EXPECT_EQ(readFile(target()), body);
    EXPECT_EQ(server.requestCount("/pkg"), 3);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("does not match its digest; removed"), std::string::npos);
}

TEST_F(CachedFetch, StoresAVerifiedFileAndServesItAgainWithoutARequest) {
    const std::string body = randomBytes(300000, 21);
    server.setFile("/pkg", body);

    auto first = fetch(server.url("/pkg"), md5Hex(body));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(first->cached);
    EXPECT_EQ(readFile(entry(md5Hex(body))), body);
    // A finished transfer leaves no partial file.
    EXPECT_FALSE(std::filesystem::exists(partial(md5Hex(body))));

    std::filesystem::remove(target());
    auto second = fetch(server.url("/pkg"), md5Hex(body));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(second->cached);
    EXPECT_EQ(second->digest, md5Hex(body));
    EXPECT_EQ(readFile(target()), body);
    // The second fetch is served from the cache without a request.
    EXPECT_EQ(server.requestCount("/pkg"), 1);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(CachedFetch, KeepsNothingThatDoesNotMatchTheExpectedDigest) {
    server.setFile("/pkg", "changed on the server");
    const std::string listed = md5Hex("what the checksum list says");

    auto fetched = fetch(server.url("/pkg"), listed);

    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_EQ(fetched->digest, md5Hex("changed on the server"));  // the caller reports it
    // Nothing, whole or partial, is kept under the listed digest.
    EXPECT_FALSE(std::filesystem::exists(entry(listed)));
    EXPECT_FALSE(std::filesystem::exists(partial(listed)));
}

TEST_F(CachedFetch, ResumesABrokenTransferOrStartsOverWhenTheRestCannotBeTrusted) {
    struct Case {
        std::string what;
        std::function<void(RangedFile&)> between;  // what changes after the break
        std::vector<std::string> ranges;           // the Range header of each request
        std::string result;                        // the body the fetch must end with
    };
    const std::string v1 = randomBytes(500000, 31);
    const std::string v2 = randomBytes(500000, 32);
    // Each case breaks the first transfer at 300000 bytes, changes the server, and fetches again.
    // When ranges are ignored, the whole file comes with 200 and replaces the held bytes. When the
    // Content-Range starts at 0 instead of 300000, the answer is rejected and a third request
    // without Range fetches the whole file.
    const Case cases[] = {
        {"a server that honours ranges sends the rest",
         [](RangedFile&) {},
         {"", "bytes=300000-"},
         v1},
        {"a server that ignores ranges sends the whole file",
         [](RangedFile& f) { f.honoursRanges = false; },
         {"", "bytes=300000-"},
         v1},
        {"a file that changed is sent whole (If-Range)",
         [&](RangedFile& f) {
             // The new ETag no longer matches If-Range, so the server sends v2 whole, and the
             // digest wanted is v2's.
             f.body = v2;
             f.etag = "\"v2\"";
         },
         {"", "bytes=300000-"},
         v2},
        {"a Content-Range that does not fit makes the fetch start over",
         [](RangedFile& f) { f.contentRange = "bytes 0-199999/500000"; },
         {"", "bytes=300000-", ""},
         v1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = std::make_shared<RangedFile>();
        file->body = v1;
        file->cutAt = 300000;
        // &c - cases is the case index, which gives each case its own path.
        const std::string path = "/r" + std::to_string(&c - cases);
        serveRanged(server, path, file);
        // Case 0 stores v1 in the cache, so without this removal the later cases that end with v1
        // would be hits.
        std::filesystem::remove(entry(md5Hex(c.result)));

        auto broken = fetch(server.url(path), md5Hex(c.result));
        ASSERT_FALSE(broken);
        // The break leaves exactly the 300000 bytes received in the partial file under the digest
        // wanted.
        EXPECT_EQ(std::filesystem::file_size(partial(md5Hex(c.result))), 300000u);

        c.between(*file);
        // Only what the second fetch receives is counted.
        file->bytesSent = 0;
        auto resumed = fetch(server.url(path), md5Hex(c.result), true);
        ASSERT_TRUE(resumed) << resumed.error().text;
        EXPECT_EQ(resumed->digest, md5Hex(c.result));
        EXPECT_EQ(resumed->sha256, sha256Hex(c.result)) << "the whole file's, held bytes too";
        EXPECT_TRUE(readFile(target()) == c.result);
        EXPECT_TRUE(readFile(entry(md5Hex(c.result))) == c.result);
        EXPECT_FALSE(std::filesystem::exists(partial(md5Hex(c.result))));
        EXPECT_EQ(file->ranges, c.ranges);
        // Counted only when the rest really came as a range: 500000 - 300000 = 200000 bytes.
        if (c.ranges.size() == 2 && file->honoursRanges && file->etag == "\"v1\"") {
            EXPECT_EQ(file->bytesSent, 200000u) << "only the rest";
        }
        std::filesystem::remove(target());
    }
}

// An address built from a repository list that holds ESC, BEL or CR is named in the error
// with escapes, so that the message cannot rewrite the user's terminal.
TEST_F(Download, AnAddressWithControlBytesIsNamedEscapedInTheError) {
    rs.policy.downloadRetryCount = 0;
    // ESC, BEL and CR inside the path.
    const std::string url = server.url("/a\x1b]0;t\x07\r.rpm");
    auto digest = rs.fetcher().downloadFile(target(), url);
    ASSERT_FALSE(digest);
    const std::string text = digest.error().message();
    EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << text;
    // ESC appears as \x1b, BEL as \a and CR as \r.
    EXPECT_NE(text.find("/a\\x1b]0;t\\a\\r.rpm\""), std::string::npos) << text;
}

// Bytes held that no longer belong to the file (a flipped byte in the cache's partial file, a
// server that answers a range of a changed file) never end the run with a digest mismatch:
// the bytes are dropped and the whole file is fetched once more in the same run.
TEST_F(CachedFetch, AResumeThatFailsItsDigestFetchesTheWholeFileOnceMore) {
    const std::string v1 = randomBytes(400000, 33);
    const std::string v2 = randomBytes(400000, 34);
    const struct {
        const char* what;
        bool damage;  // flip a byte of the partial file
        bool changed;
        std::string result;
    } cases[] = {
        {"a damaged partial file", true, false, v1},
        {"a range of a changed file under another ETag", false, true, v2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = std::make_shared<RangedFile>();
        file->body = v1;
        file->cutAt = 250000;
        const std::string path = "/d" + std::to_string(&c - cases);
        serveRanged(server, path, file);
        const std::string digest = md5Hex(c.result);
        // The break leaves the first bytes of v1 under the digest of the file wanted.
        std::filesystem::remove(entry(md5Hex(v1)));
        // Fetching with v1's digest breaks at 250000 and leaves v1's first bytes in v1's partial
        // file.
        auto broken = fetch(server.url(path), md5Hex(v1));
        ASSERT_FALSE(broken);
        if (digest != md5Hex(v1)) {
            // In the changed case the wanted digest is v2's, so the partial file and its .meta
            // move under it and the resume starts from v1 bytes.
            std::filesystem::rename(partial(md5Hex(v1)), partial(digest));
            std::filesystem::rename(partial(md5Hex(v1)).string() + ".meta",
                                    partial(digest).string() + ".meta");
        }
        if (c.damage) {
            std::string held = readFile(partial(digest));
            // One flipped bit at byte 1000 makes the resumed file fail its digest.
            held[1000] ^= 0x20;
            writeFile(partial(digest), held);
        }
        if (c.changed) {
            file->body = v2;
            file->etag = "\"v2\"";
            // The server answers the range from v2 even though If-Range names v1.
            file->ignoresIfRange = true;
        }
        auto resumed = fetch(server.url(path), digest);
        ASSERT_TRUE(resumed) << resumed.error().text;
        EXPECT_EQ(resumed->digest, digest);
        EXPECT_TRUE(readFile(target()) == c.result);
        EXPECT_TRUE(readFile(entry(digest)) == c.result);
        EXPECT_FALSE(std::filesystem::exists(partial(digest)));
        EXPECT_EQ(file->ranges.back(), "") << "the last request asks for the whole file";
        std::filesystem::remove(target());
    }
}

// Two runs that share a cache and want the same file: the later one waits for the earlier's
// partial file and takes the file from the cache, so that one GET reaches the server; a
// wait is told once (with verbose) and ends when the waiting fetch is cancelled.
TEST_F(CachedFetch, ASecondRunWaitsForTheFirstRunsFetchOfTheSameFileInsteadOfFetchingIt) {
    struct Case {
        std::string what;
        bool cancel;     // the waiting fetch is cancelled before the first one ends
        bool sameCache;  // two jobs of one run: one cache object
    };
    const Case cases[] = {{"the wait ends with the entry", false, false},
                          {"the wait ends when cancelled", true, false},
                          {"two jobs of one run take turns too", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = randomBytes(200000, 61 + static_cast<int>(&c - cases));
        const std::string path = "/shared" + std::to_string(&c - cases);
        server.setFile(path, body);
        server.stallBodyAfter(path, 1000);

        // Another run: a cache object of its own on the same directory, its own client.
        auto otherCache = FileCache::open((cacheDir.path() / "cache").string(), nullptr);
        ASSERT_TRUE(otherCache);
        HttpClient otherHttp{HttpSettings{}};
        BufferConsole otherConsole;
        testsupport::RecordingClock otherClock;
        FetchPolicy verbose;
        verbose.verbose = true;
        // With sameCache, the second fetcher shares the first's cache object instead of opening
        // another on the same directory.
        const Fetcher other(otherHttp, otherConsole, otherClock, verbose,
                            c.sameCache ? rs.cache.get() : otherCache->get());
        std::atomic<bool> stop{false};
        FetchOptions otherOptions;
        otherOptions.expectedDigest = md5Hex(body);
        otherOptions.console = &otherConsole;
        // The waiting fetch polls this, and setting stop ends its wait.
        otherOptions.cancelled = [&stop] { return stop.load(); };
        const std::string otherTarget = (dir / "other.bin").string();

        std::optional<Result<FetchOutcome>> first;
        std::optional<Result<FetchOutcome>> second;
        // The first run holds the transfer after 1000 bytes, so its partial file exists when the
        // second run starts.
        std::thread firstRun([&] { first = fetch(server.url(path), md5Hex(body)); });
        ASSERT_TRUE(server.waitForStall());
        std::thread secondRun(
            [&] { second = other.fetchFile(otherTarget, server.url(path), otherOptions); });
        // Waits up to 10 seconds for the waiting message, which shows the second run is waiting
        // rather than fetching.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (otherConsole.out().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The cancel comes while the first run still holds the file, so the second run must end by
        // cancellation, not with the entry.
        if (c.cancel) {
            stop = true;
            secondRun.join();
        }
        // Releasing lets the first run finish and store the entry, which ends the second run's
        // wait.
        server.releaseStalls();
        firstRun.join();
        if (!c.cancel) secondRun.join();

        ASSERT_TRUE(*first) << (*first).error().text;
        EXPECT_FALSE((*first)->cached);
        EXPECT_EQ(otherConsole.out(),
                  "Waiting for another run to finish fetching " + server.url(path) + "\n");
        // One GET in every case, because the waiting run never sends a request.
        EXPECT_EQ(server.requestCount(path), 1);
        if (c.cancel) {
            ASSERT_FALSE(*second);
            EXPECT_EQ((*second).error().text, "cancelled");
            EXPECT_FALSE(std::filesystem::exists(otherTarget));
        } else {
            ASSERT_TRUE(*second) << (*second).error().text;
            EXPECT_TRUE((*second)->cached);
            EXPECT_TRUE(readFile(otherTarget) == body);
        }
        // Neither run leaves a partial file behind.
        EXPECT_FALSE(std::filesystem::exists(partial(md5Hex(body))));
        std::filesystem::remove(target());
        std::filesystem::remove(otherTarget);
        server.clearFaults();
    }
}
