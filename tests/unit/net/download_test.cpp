// downloadFile against a real loopback server: bodies and digests, retries on server errors,
// other statuses, redirects, broken bodies, transport failures, TLS trust, proxies and
// connection reuse.
#include "net/download.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "net/http_client.hpp"
#include "state/run_state.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using testsupport::md5Hex;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::TestServer;
using testsupport::writeFile;
using Waits = std::vector<std::chrono::milliseconds>;

namespace {

const char* const kClientVariables[] = {"HTTP_PROXY",  "http_proxy",    "HTTPS_PROXY",
                                        "https_proxy", "NO_PROXY",      "no_proxy",
                                        "ALL_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Clears the variables the HTTP client reads for the life of the object, then restores them.
class CleanClientEnv {
  public:
    CleanClientEnv() {
        for (const char* name : kClientVariables) {
            const char* value = std::getenv(name);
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

// A RunState whose pauses are recorded instead of slept.
struct RecordingState {
    RunState state;
    Waits waits;
    RecordingState() {
        state.sleepFor = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    }
};

class Download : public ::testing::Test {
  protected:
    Download() {
        // These tests must not depend on proxies or roots set in the caller's environment.
        rs.state.http = std::make_shared<HttpClient>(HttpSettings{});
    }
    std::string target() const { return (dir / "out.bin").string(); }

    TestServer server;  // first: outlives the client's idle connection
    ScratchDir dir;
    RecordingState rs;
};

TEST_F(Download, WritesTheBodyOverALongerExistingFileAndReturnsItsDigest) {
    std::string body = randomBytes(300000, 7);
    server.setFile("/pkg.rpm", body);
    writeFile(target(), std::string(400000, 'x'));

    auto digest = downloadFile(rs.state, target(), server.url("/pkg.rpm"));

    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, md5Hex(body));
    EXPECT_EQ(readFile(target()), body);
    EXPECT_EQ(server.requestCount("/pkg.rpm"), 1);
    EXPECT_TRUE(rs.waits.empty());
}

TEST_F(Download, EmptyBodyGivesAnEmptyFileAndTheDigestOfNothing) {
    server.setFile("/empty", "");
    auto digest = downloadFile(rs.state, target(), server.url("/empty"));
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(std::filesystem::exists(target()));
    EXPECT_EQ(readFile(target()), "");
}

TEST_F(Download, RetriesAfterAServerErrorAndKeepsOnlyTheLaterBody) {
    server.setFile("/f", "good body");
    server.failWith("/f", {503});
    rs.state.debug = true;

    testing::internal::CaptureStdout();
    auto digest = downloadFile(rs.state, target(), server.url("/f"));
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, md5Hex("good body"));
    EXPECT_EQ(readFile(target()), "good body");
    EXPECT_EQ(server.requestCount("/f"), 2);
    EXPECT_EQ(rs.waits, Waits({1s}));
    std::string line = "\nDownloading " + server.url("/f") + " to " + target();
    EXPECT_EQ(out, line + " .. (attempt 1)\n" + line + " .. (attempt 2)\n");
}

TEST_F(Download, GivesUpAfterTheRetriesWhenEveryAnswerIsAServerError) {
    struct Case {
        std::int64_t retries;
        int requests;
        Waits waits;
    };
    const Case cases[] = {
        {0, 1, {1s}},
        {1, 2, {1s, 2s}},
        {5, 6, {1s, 2s, 3s, 4s, 5s, 6s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("retries " + std::to_string(c.retries));
        TestServer failing;
        failing.setFile("/f", "never served");
        failing.failAlways("/f", 503);
        writeFile(target(), "old content");
        RecordingState local;
        local.state.http = std::make_shared<HttpClient>(HttpSettings{});
        local.state.downloadRetryCount = c.retries;

        auto digest = downloadFile(local.state, target(), failing.url("/f"));

        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().text,
                  "Failed to download file after " + std::to_string(c.retries) + " attempts\n");
        EXPECT_EQ(failing.requestCount("/f"), c.requests);
        EXPECT_EQ(local.waits, c.waits);
        EXPECT_EQ(readFile(target()), "old content");
    }
}

TEST_F(Download, NegativeRetryCountMakesNoRequestAndLeavesTheFileAlone) {
    server.setFile("/f", "body");
    writeFile(target(), "old content");
    rs.state.downloadRetryCount = -1;

    auto digest = downloadFile(rs.state, target(), server.url("/f"));

    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text, "Failed to download file after -1 attempts\n");
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_EQ(readFile(target()), "old content");
}

TEST_F(Download, OtherStatusesFailAtOnceWithTheStatusTextAndCreateNoFile) {
    struct Case {
        int status;
        const char* text;
    };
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

        auto digest = downloadFile(rs.state, target(), server.url(path));

        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().text,
                  std::string("Response failed with status: ") + c.text + "\n");
        EXPECT_EQ(server.requestCount(path), 1);
        EXPECT_FALSE(std::filesystem::exists(target()));
    }
    EXPECT_TRUE(rs.waits.empty());
}

TEST_F(Download, MissingFileIsA404) {
    auto digest = downloadFile(rs.state, target(), server.url("/nothing/here"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text, "Response failed with status: 404 Not Found\n");
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, FollowsTenRedirectsButNotEleven) {
    server.setFile("/ten", "arrived");
    server.redirect("/ten", 10);
    server.setFile("/eleven", "arrived");
    server.redirect("/eleven", 11);

    auto ten = downloadFile(rs.state, target(), server.url("/ten"));
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(readFile(target()), "arrived");
    EXPECT_EQ(server.totalRequests(), 11);

    std::filesystem::remove(target());
    auto eleven = downloadFile(rs.state, target(), server.url("/eleven"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().text.rfind("Get \"" + server.url("/eleven") + "\": ", 0), 0u)
        << eleven.error().text;
    EXPECT_NE(eleven.error().text.find("stopped after 10 redirects"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_TRUE(rs.waits.empty());
}

TEST_F(Download, BodyCutShortIsAnErrorAndTheFileKeepsWhatArrived) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{30000}}) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        std::string body = randomBytes(100000, 3);
        std::string path = "/cut" + std::to_string(cut);
        server.setFile(path, body);
        server.cutBodyAfter(path, cut);

        auto digest = downloadFile(rs.state, target(), server.url(path));

        ASSERT_FALSE(digest);
        EXPECT_FALSE(digest.error().text.empty());
        ASSERT_TRUE(std::filesystem::exists(target()));
        EXPECT_EQ(readFile(target()), body.substr(0, cut));
        EXPECT_EQ(server.requestCount(path), 1);
    }
}

TEST_F(Download, StalledBodyCompletesWhenTheServerGoesOn) {
    std::string body = randomBytes(200000, 11);
    server.setFile("/slow", body);
    server.stallBodyAfter("/slow", 1000);
    Result<std::string> digest = fail("not run");
    std::thread client([&] { digest = downloadFile(rs.state, target(), server.url("/slow")); });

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
    std::thread client([&] { digest = downloadFile(rs.state, target(), url); });

    ASSERT_TRUE(stalling->waitForStall());
    stalling.reset();  // must not wait for the stalled transfer
    client.join();

    ASSERT_FALSE(digest);
    EXPECT_EQ(readFile(target()), body.substr(0, 1000));
}

TEST_F(Download, LocalFileErrorsAreReturned) {
    server.setFile("/f", randomBytes(10000));
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {(dir / "missing-dir/out").string(),
         "open " + (dir / "missing-dir/out").string() + ": no such file or directory"},
        {"/dev/full", "write /dev/full: no space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto digest = downloadFile(rs.state, c.path, server.url("/f"));
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().text, c.text);
    }
    EXPECT_EQ(server.requestCount("/f"), 2);
}

TEST_F(Download, ClosedPortFailsAtOnceWithTheClientError) {
    // A socket bound but not listening refuses connections, and keeps the port ours.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    auto digest = downloadFile(rs.state, target(), url);
    ::close(sock);

    ASSERT_FALSE(digest);
    std::string prefix = "Get \"" + url + "\": ";
    EXPECT_EQ(digest.error().text.rfind(prefix, 0), 0u) << digest.error().text;
    EXPECT_GT(digest.error().text.size(), prefix.size());
    EXPECT_TRUE(rs.waits.empty());
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, UnsupportedSchemeIsATransportError) {
    auto digest = downloadFile(rs.state, target(), "file:///etc/passwd");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text,
              "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, ReusesOneConnectionForManyDownloads) {
    std::string body = randomBytes(50000, 9);
    server.setFile("/f", body);
    for (int i = 0; i < 10; ++i) {
        auto digest = downloadFile(rs.state, target(), server.url("/f"));
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(*digest, md5Hex(body));
    }
    EXPECT_EQ(server.totalRequests(), 10);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(DownloadTls, TrustsTheServerWhoseCaIsNamedBySslCertFile) {
    CleanClientEnv env;
    TestServer server(TestServer::Mode::Https);
    ScratchDir dir;
    std::string body = randomBytes(70000, 5);
    server.setFile("/secure", body);
    setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    RecordingState rs;  // its client reads the environment on first use

    auto digest = downloadFile(rs.state, (dir / "out").string(), server.url("/secure"));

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
    setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
    RecordingState rs;

    auto digest = downloadFile(rs.state, (dir / "out").string(), server.url("/secure"));

    ASSERT_FALSE(digest);
    std::string prefix = "Get \"" + server.url("/secure") + "\": ";
    EXPECT_EQ(digest.error().text.rfind(prefix, 0), 0u) << digest.error().text;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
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
        CleanClientEnv env;
        TestServer proxy;
        TestServer origin;
        ScratchDir dir;
        origin.setFile("/pkg", "from origin");
        // A proxy sees the absolute address as the request target.
        proxy.setFile(origin.url("/pkg"), "from proxy");
        for (const auto& [name, value] : c.vars) {
            std::string v = std::string(value) == "PROXY" ? proxy.baseUrl() : value;
            setenv(name, v.c_str(), 1);
        }
        RecordingState rs;

        auto digest = downloadFile(rs.state, (dir / "out").string(), origin.url("/pkg"));

        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(readFile(dir / "out"), c.viaProxy ? "from proxy" : "from origin");
        EXPECT_EQ(proxy.totalRequests(), c.viaProxy ? 1 : 0);
        EXPECT_EQ(origin.totalRequests(), c.viaProxy ? 0 : 1);
    }
}

}  // namespace
