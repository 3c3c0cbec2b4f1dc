// The loopback CONNECT proxy that the repository-host tests rely on.
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/test_server.hpp"

using testsupport::ConnectProxy;
using testsupport::TestServer;

namespace {

// A blocking client socket on 127.0.0.1:port with a receive timeout, closed on destruction.
class Client {
  public:
    // Sets a 10-second receive timeout so that a read can never hang a failing test for good, then
    // connects to 127.0.0.1. A failed connect is only recorded, and the tests check it through
    // connected().
    explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    void send(const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
            // SIGPIPE in the test process.
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            // ASSERT in a void member ends only this call with a fatal failure, which also fails
            // the running test.
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
    }

    // Reads until the text ends with the blank line that closes a response head.
    std::string readHead() {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
        return head;
    }

    // Reads until the peer closes (or the receive timeout passes).
    std::string readAll() {
        std::string data;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // 0 means the peer closed; -1 covers the timeout and errors. Both end the read with
            // whatever has arrived.
            if (n <= 0) return data;
            data.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    bool connected_ = false;
};

// A 3 MiB + 17 byte body, much larger than one 64 KiB client read, is sent through the tunnel. It
// is compared by MD5 so that a failure prints short values.
TEST(ConnectProxy, TunnelsToTheRoutedPortAndRelaysLargeBodiesIntact) {
    TestServer server;
    const std::string body = testsupport::randomBytes(3 * 1024 * 1024 + 17, 7);
    server.setFile("/big", body);
    // Built with a port, the proxy sends the repo.test:443 tunnel to the test server.
    ConnectProxy proxy(server.port());

    Client client(proxy.port());
    ASSERT_TRUE(client.connected());
    client.send("CONNECT repo.test:443 HTTP/1.1\r\nHost: repo.test:443\r\n\r\n");
    EXPECT_EQ(client.readHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    client.send("GET /big HTTP/1.1\r\nHost: repo.test\r\nConnection: close\r\n\r\n");
    const std::string response = client.readAll();
    const auto split = response.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(testsupport::md5Hex(response.substr(split + 4)), testsupport::md5Hex(body));
    // The CONNECT target is recorded as the client sent it.
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{"repo.test:443"});
    EXPECT_EQ(server.requestCount("/big"), 1);
}

TEST(ConnectProxy, AnswersRefusedRoutesAndOtherMethodsWithoutTunnelling) {
    TestServer server;
    // The route maps only allowed.test:443 to the server; std::nullopt refuses any other target.
    ConnectProxy proxy(ConnectProxy::Route([&](const std::string& target) -> std::optional<int> {
        if (target == "allowed.test:443") return server.port();
        return std::nullopt;
    }));
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"CONNECT other.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(proxy.port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const std::string reply = client.readAll();
        // Only the leading status line is compared, so headers after it are free to differ.
        EXPECT_EQ(reply.substr(0, c.answer.size()), c.answer);
    }
    // The refused CONNECT is still recorded as a target, the GET counts as one other request, and
    // the server is never reached.
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{"other.test:443"});
    EXPECT_EQ(proxy.otherRequests(), 1);
    EXPECT_EQ(server.totalRequests(), 0);
}

// Destroying the proxy must return within two seconds while one tunnel is open and idle and
// another client has sent only part of a request head.
TEST(ConnectProxy, StopsAtOnceWithOpenTunnelsAndHalfSentRequests) {
    TestServer server;
    auto proxy = std::make_unique<ConnectProxy>(server.port());
    Client idle(proxy->port());
    idle.send("CONNECT repo.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(idle.readHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    Client partial(proxy->port());
    partial.send("CONNECT repo.test:4");  // the head never ends

    const auto start = std::chrono::steady_clock::now();
    // reset() runs the proxy's destructor here, and that is the call being timed.
    proxy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // After the proxy stops, the idle tunnel delivers no data.
    EXPECT_EQ(idle.readAll(), "") << "the tunnel is closed";
}

}  // namespace
