// A loopback HTTP CONNECT proxy for tests: accepts tunnels on 127.0.0.1, sends each to a local
// port chosen from the requested "host:port", relays bytes both ways and records what was asked.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectProxy {
  public:
    // Chooses the 127.0.0.1 port for a requested "host:port"; nullopt refuses the tunnel (403).
    using Route = std::function<std::optional<int>(const std::string& hostPort)>;

    // Starts listening on 127.0.0.1 on a port the OS picks; every tunnel goes to targetPort.
    explicit ConnectProxy(int targetPort);
    explicit ConnectProxy(Route route);
    // Closes every tunnel, stops accepting and joins all threads; never waits on a peer.
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    // Returns "http://127.0.0.1:PORT", the value for HTTPS_PROXY.
    std::string url() const;
    // Returns the "host:port" of every CONNECT request seen, in arrival order (refused ones
    // included).
    std::vector<std::string> connectTargets() const;
    // Returns how many requests were not CONNECT (answered 405).
    int otherRequests() const;

  private:
    void acceptLoop();
    void serve(int client);

    Route route_;
    int listenFd_ = -1;
    int wakeRead_ = -1;  // readable once the proxy stops: wakes every poll
    int wakeWrite_ = -1;
    int port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::string> targets_;
    int otherRequests_ = 0;
    std::atomic<int> open_{0};
};

}  // namespace testsupport
