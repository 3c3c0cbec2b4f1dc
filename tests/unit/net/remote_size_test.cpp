// The fetcher's remoteFileSize against a real loopback server: the announced size without a body,
// retries on server errors, other statuses and redirects.
#include <gtest/gtest.h>

#include <chrono>

#include "net/fetcher.hpp"
#include "net/http_client.hpp"
#include "support/repo_testbed.hpp"
#include "support/test_server.hpp"
#include "util/console.hpp"

using namespace std::chrono_literals;
using testsupport::TestServer;

TEST(RemoteFileSize, AsksWithHeadAndRetriesServerErrorsLikeADownload) {
    TestServer server(TestServer::Mode::Https);
    server.setFile("/big.rpm", testsupport::randomBytes(300000, 2));
    server.setFile("/empty.deb", "");
    server.setFile("/moved.rpm", "1234567");
    server.redirect("/moved.rpm", 2);
    // The first two requests fail with 503 and then 500 before the file is served, which the cases
    // expect to cost waits of one and two seconds.
    server.failWith("/flaky.rpm", {503, 500});
    server.setFile("/flaky.rpm", "abc");
    // Every request fails, so the retries run out; the case expects three waits and a No size for
    // error.
    server.failAlways("/down.rpm", 502);
    HttpSettings settings;
    settings.caFile = server.caFile();
    HttpClient http(settings);
    StdConsole console;
    const FetchPolicy policy{2, false};

    const struct {
        std::string path;
        std::int64_t size;  // -2: an error
        std::string error;
        std::vector<std::chrono::milliseconds> waits;
    } cases[] = {
        {"/big.rpm", 300000, "", {}},
        {"/empty.deb", 0, "", {}},
        {"/moved.rpm", 7, "", {}},
        {"/flaky.rpm", 3, "", {1s, 2s}},
        {"/missing.rpm", -2, "Response failed with status: 404 Not Found for ", {}},
        {"/down.rpm", -2, "No size for ", {1s, 2s, 3s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh clock per case, so the recorded waits are this case's alone.
        testsupport::RecordingClock clock;
        const Fetcher fetcher(http, console, clock, policy);
        auto size = fetcher.remoteFileSize(server.url(c.path));
        EXPECT_EQ(clock.waits(), c.waits);
        if (c.size == -2) {
            ASSERT_FALSE(size);
            // rfind at position 0 checks that the message starts with the expected text followed
            // by the URL.
            EXPECT_EQ(size.error().message().rfind(c.error + server.url(c.path), 0), 0u)
                << size.error().message();
        } else {
            ASSERT_TRUE(size) << size.error().text;
            EXPECT_EQ(*size, c.size);
        }
    }
    // Every request the server saw, retries and redirects included, was a HEAD, so no size came
    // from downloading a body.
    for (const auto& request : server.requests()) EXPECT_EQ(request.method, "HEAD") << request.path;

    // The handle's next request is a GET with its body again.
    std::string body;
    const ResponseHandler keep{nullptr, [&body](std::string_view chunk) -> Status {
                                   body.append(chunk);
                                   return {};
                               }};
    // The same client is used again after its HEAD requests; a GET that returned no body would
    // show the handle kept the HEAD setting.
    auto got = http.get(server.url("/moved.rpm"), keep);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->code, 200);
    EXPECT_EQ(body, "1234567");
    EXPECT_EQ(server.requests().back().method, "GET");
}
