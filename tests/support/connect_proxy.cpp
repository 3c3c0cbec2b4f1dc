// Loopback HTTP CONNECT proxy for tests.
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

// Accepted connections beyond this many open tunnels are closed at once.
constexpr int kMaxOpenTunnels = 64;
// A request head that grows past this size without its blank line is dropped.
constexpr std::size_t kMaxHead = 16 * 1024;
// Each relay read takes at most this many bytes, held on the worker's stack.
constexpr std::size_t kChunk = 64 * 1024;
// Bounds both the wait for the request head and each sendAll call.
constexpr int kHeadTimeoutMs = 10000;
constexpr int kConnectTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

// Clamps to zero once the deadline has passed, because a negative poll timeout would wait forever.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd shows one of events, the wake pipe fires or the deadline passes; true only
// for fd.
bool waitFor(int fd, short events, int wake, Clock::time_point deadline) {
    // Retries only on EINTR. The wake pipe is tested before fd, so a stop wins even when fd is
    // ready too.
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int n = poll(fds, 2, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents != 0) return false;
        return fds[0].revents != 0;
    }
}

// Sends all of data on a non-blocking socket; false on error, stop or timeout.
bool sendAll(int fd, std::string_view data, int wake) {
    // One deadline covers the whole message, not each partial send.
    auto deadline = Clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, wake, deadline)) return false;
            continue;
        }
        // A zero return or any other error ends the send.
        return false;
    }
    return true;
}

// Connects a non-blocking socket to 127.0.0.1:port; -1 on failure, stop or timeout.
int connectLocal(int port, int wake) {
    // Non-blocking, so the connect can be bounded by kConnectTimeoutMs and by the wake pipe.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // EINPROGRESS means the connection completes later. Writability signals that it has finished,
    // and SO_ERROR tells whether it succeeded.
    if (rc < 0 && errno == EINPROGRESS) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
        int err = 0;
        socklen_t len = sizeof err;
        if (waitFor(fd, POLLOUT, wake, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
    }
    if (rc < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One direction of a tunnel: bytes read from `from` wait in buf until `to` takes them.
struct Direction {
    int from;
    int to;
    std::string buf;
    std::size_t off = 0;
    bool eof = false;   // `from` has no more bytes
    bool shut = false;  // `to` was told so

    // A direction holds at most one chunk. It reads again only after buf is fully sent, so a slow
    // receiver holds back its sender.
    bool pending() const { return off < buf.size(); }
};

// Moves bytes both ways until both sides have finished, an error occurs or the proxy stops.
void relay(int client, int upstream, std::string early, int wake) {
    // Bytes the client sent after its request head go upstream first.
    Direction up{client, upstream, std::move(early)};
    Direction down{upstream, client, {}};
    Direction* dirs[2] = {&up, &down};
    char chunk[kChunk];
    for (;;) {
        for (Direction* d : dirs) {
            // Half-close: once a source ends and all its bytes are delivered, the destination's
            // write side is shut. That peer then sees end of file while the other direction goes
            // on.
            if (d->eof && !d->pending() && !d->shut) {
                shutdown(d->to, SHUT_WR);
                d->shut = true;
            }
        }
        // The tunnel ends only when both directions have been shut.
        if (up.shut && down.shut) return;

        short clientEvents = 0;
        short upstreamEvents = 0;
        for (Direction* d : dirs) {
            // A direction with pending bytes waits for its destination to take them. Otherwise it
            // waits for input, unless its source has ended.
            short& fromEvents = d->from == client ? clientEvents : upstreamEvents;
            short& toEvents = d->to == client ? clientEvents : upstreamEvents;
            if (d->pending()) {
                toEvents |= POLLOUT;
            } else if (!d->eof) {
                fromEvents |= POLLIN;
            }
        }
        // A side with nothing to wait for stays out of the poll, so that its hang-up cannot
        // spin the loop while the other side is slow.
        pollfd fds[3] = {{clientEvents != 0 ? client : -1, clientEvents, 0},
                         {upstreamEvents != 0 ? upstream : -1, upstreamEvents, 0},
                         {wake, POLLIN, 0}};
        // No timeout: only socket events or the wake pipe end the wait.
        int n = poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents != 0) return;
        auto revents = [&](int fd) { return fd == client ? fds[0].revents : fds[1].revents; };

        for (Direction* d : dirs) {
            // POLLERR and POLLHUP also lead to the send, so a broken destination shows up as a
            // send error.
            if (d->pending() && (revents(d->to) & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t w =
                    send(d->to, d->buf.data() + d->off, d->buf.size() - d->off, MSG_NOSIGNAL);
                // A partial send advances off, and the rest waits for a later round.
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
                if (w > 0) d->off += static_cast<std::size_t>(w);
                if (!d->pending()) {
                    d->buf.clear();
                    d->off = 0;
                }
            } else if (!d->pending() && !d->eof &&
                       (revents(d->from) & (POLLIN | POLLERR | POLLHUP))) {
                ssize_t r = recv(d->from, chunk, sizeof chunk, 0);
                if (r > 0) {
                    d->buf.assign(chunk, static_cast<std::size_t>(r));
                    d->off = 0;
                } else if (r == 0) {
                    d->eof = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return;
                }
            }
        }
    }
}

// Returns the text before the first space and leaves line holding the text after it. For example,
// "CONNECT host:443 HTTP/1.1" gives "CONNECT" and then "host:443".
std::string_view firstWord(std::string_view& line) {
    auto sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    return word;
}

}  // namespace

// Every target is routed to targetPort.
ConnectProxy::ConnectProxy(int targetPort)
    : ConnectProxy(
          Route([targetPort](const std::string&) { return std::optional<int>(targetPort); })) {}

ConnectProxy::ConnectProxy(Route route) : route_(std::move(route)) {
    int pipeFds[2];
    // The pipe is non-blocking, so the destructor's wake write can never block.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("connect proxy: pipe failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname reads back.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listenFd_ >= 0) close(listenFd_);
        close(wakeRead_);
        close(wakeWrite_);
        throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, after every descriptor it uses is valid.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
    // The byte is never read, so the pipe stays readable. It stops the accept loop and every
    // waiting worker, not just one.
    char byte = 1;
    ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The accept thread was joined first, so no worker can be added now. The list is swapped
        // out under the lock and joined without it, since workers take the same lock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    close(listenFd_);
    close(wakeRead_);
    close(wakeWrite_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::connectTargets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

int ConnectProxy::otherRequests() const {
    std::lock_guard lock(mutex_);
    return otherRequests_;
}

void ConnectProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept is skipped and the loop polls again.
        if (client < 0) continue;
        if (open_.load() >= kMaxOpenTunnels) {
            close(client);
            continue;
        }
        // Counted before the worker starts; the worker lowers the count after closing the client.
        ++open_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, client] {
            serve(client);
            close(client);
            --open_;
        });
    }
}

void ConnectProxy::serve(int client) {
    // Read the request head.
    std::string head;
    std::size_t end = std::string::npos;
    auto deadline = Clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
    char chunk[4096];
    // Reads until the blank line that ends the head. Anything after it in the same reads is kept
    // as early.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so the head can exceed kMaxHead by up to one read before it is
        // dropped.
        if (head.size() > kMaxHead) return;
        ssize_t r = recv(client, chunk, sizeof chunk, 0);
        if (r > 0) {
            head.append(chunk, static_cast<std::size_t>(r));
        } else if (r == 0) {
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(client, POLLIN, wakeRead_, deadline)) return;
        } else if (errno != EINTR) {
            return;
        }
    }
    std::string early = head.substr(end + 4);
    // The request line runs to the first CRLF; its first word is the method and its second is the
    // target.
    std::string_view line(head.data(), head.find("\r\n"));
    std::string_view method = firstWord(line);
    std::string target(firstWord(line));

    // Anything but a CONNECT with a target is counted and answered with 405.
    if (method != "CONNECT" || target.empty()) {
        {
            std::lock_guard lock(mutex_);
            ++otherRequests_;
        }
        (void)sendAll(client,
                      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n",
                      wakeRead_);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Every CONNECT target is recorded, including ones the route then refuses.
        targets_.push_back(target);
    }
    std::optional<int> port = route_(target);
    // A target that the route maps to no port is answered with 403.
    if (!port) {
        (void)sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", wakeRead_);
        return;
    }
    int upstream = connectLocal(*port, wakeRead_);
    if (upstream < 0) {
        (void)sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", wakeRead_);
        return;
    }
    // Bytes are relayed only once the 200 reply has gone out. The worker closes the client after
    // serve returns.
    if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", wakeRead_))
        relay(client, upstream, std::move(early), wakeRead_);
    close(upstream);
}

}  // namespace testsupport
