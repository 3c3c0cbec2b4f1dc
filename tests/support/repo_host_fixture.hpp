// The fixed repository hosts, stood in for on loopback: an HTTPS test server that answers under
// the repository host names, reached through a CONNECT proxy that the tool finds in its proxy
// environment, so runs of the built program download their catalog the real way.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace testsupport {

enum class Repo { Production, Verification, Development };

// Returns the repository's path below its host: "/linuxrepo", "/vfy_linuxrepo" or
// "/dev_linuxrepo".
std::string repoPrefix(Repo repo);
// Returns the request path of the repository's catalog, prefix + "/QAB/releaseinfo.json".
std::string catalogPath(Repo repo);
// Returns the repository's host as configured in this build (a ":port" kept).
std::string repoHost(Repo repo);
// Returns the CONNECT target the tool asks for: the host with ":443" when it names no port.
std::string connectTarget(Repo repo);

class RepoHosts {
  public:
    // Starts the server, serving the built-in catalog at all three catalog paths, and the proxy,
    // which tunnels to the server for the three repository hosts only (403 for any other).
    RepoHosts();
    RepoHosts(const RepoHosts&) = delete;
    RepoHosts& operator=(const RepoHosts&) = delete;

    TestServer& server() { return server_; }
    ConnectProxy& proxy() { return proxy_; }

    // Serves document as the catalog of one repository, or of all three.
    void setCatalog(Repo repo, std::string document);
    void setCatalog(std::string document);

    // Returns the environment that sends the tool here: HTTPS_PROXY and HTTP_PROXY (both
    // spellings) at the proxy, SSL_CERT_FILE at the server's CA; NO_PROXY, no_proxy and
    // SSL_CERT_DIR unset.
    std::map<std::string, std::optional<std::string>> environment() const;
    // Returns options for runTool/startTool: this environment, run in cwd.
    ProcessOptions options(const std::filesystem::path& cwd) const;

    // Returns the request paths the server saw, in order.
    std::vector<std::string> requestedPaths() const;
    // Returns the CONNECT targets the proxy saw, in order.
    std::vector<std::string> connectTargets() const { return proxy_.connectTargets(); }

  private:
    // Declared first so that it stops last, after the proxy has closed every tunnel.
    TestServer server_;
    ConnectProxy proxy_;
};

}  // namespace testsupport
