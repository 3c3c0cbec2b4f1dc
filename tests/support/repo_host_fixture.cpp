// Loopback stand-ins for the fixed repository hosts.
#include "support/repo_host_fixture.hpp"

#include <algorithm>

#include "catalog/document.hpp"

namespace testsupport {

// Production, and any value outside the three cases, falls through to "/linuxrepo".
std::string repoPrefix(Repo repo) {
    switch (repo) {
        case Repo::Verification:
            return "/vfy_linuxrepo";
        case Repo::Development:
            return "/dev_linuxrepo";
        case Repo::Production:
            break;
    }
    return "/linuxrepo";
}

std::string catalogPath(Repo repo) { return repoPrefix(repo) + "/QAB/releaseinfo.json"; }

// Production is also the fallback here, matching repoPrefix.
std::string repoHost(Repo repo) {
    switch (repo) {
        case Repo::Verification:
            return VEQLPKG_VERIFY_HOST;
        case Repo::Development:
            return VEQLPKG_DEV_HOST;
        case Repo::Production:
            break;
    }
    return VEQLPKG_PROD_HOST;
}

std::string connectTarget(Repo repo) {
    std::string host = repoHost(repo);
    // A bracketed IPv6 address carries its port after "]:".
    bool hasPort = !host.empty() && host.front() == '[' ? host.find("]:") != std::string::npos
                                                        : host.find(':') != std::string::npos;
    // Without the bracket check, the colons inside "[::1]" would count as a port: "[::1]" becomes
    // "[::1]:443", "[::1]:8443" stays, and a plain "host" becomes "host:443".
    return hasPort ? host : host + ":443";
}

// The route copies the server's port, which works because server_ is declared first and so is
// constructed before proxy_; a target whose host is not a repository host gets an empty optional,
// each repository host gets that port.
RepoHosts::RepoHosts()
    : server_(TestServer::Mode::Https),
      proxy_(ConnectProxy::Route([port = server_.port()](const std::string& target) {
          const std::string host = hostWithoutPort(target);
          const auto names = repoHostNames();
          if (std::find(names.begin(), names.end(), host) == names.end())
              return std::optional<int>();
          return std::optional<int>(port);
      })) {
    // Every catalog path serves the built-in document until a test calls setCatalog.
    setCatalog(std::string(builtinReleaseInfo()));
}

void RepoHosts::setCatalog(Repo repo, std::string document) {
    server_.setFile(catalogPath(repo), std::move(document));
}

void RepoHosts::setCatalog(std::string document) {
    // Each repository gets its own copy of document.
    for (Repo repo : {Repo::Production, Repo::Verification, Repo::Development})
        setCatalog(repo, document);
}

std::map<std::string, std::optional<std::string>> RepoHosts::environment() const {
    const std::string proxy = proxy_.url();
    return {{"HTTPS_PROXY", proxy},
            {"https_proxy", proxy},
            {"HTTP_PROXY", proxy},
            {"http_proxy", proxy},
            {"NO_PROXY", std::nullopt},
            {"no_proxy", std::nullopt},
            {"SSL_CERT_FILE", server_.caFile()},
            {"SSL_CERT_DIR", std::nullopt}};
}

ProcessOptions RepoHosts::options(const std::filesystem::path& cwd) const {
    ProcessOptions opts;
    opts.cwd = cwd;
    opts.env = environment();
    return opts;
}

// Keeps only the path of each request the server recorded, in the server's order.
std::vector<std::string> RepoHosts::requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    return paths;
}

}  // namespace testsupport
