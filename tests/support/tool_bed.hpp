// A sample release tree served under the repository hosts over HTTPS, and runs of the built
// tool against it from a directory of their own; and the customer installer that the demo and
// the nginx runs use, for repackaging.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/repo_host_fixture.hpp"

namespace testsupport {

using Environment = std::map<std::string, std::optional<std::string>>;

class ToolBed {
  public:
    // Serves repo, as the test has adjusted it.
    explicit ToolBed(SampleRepo repo = SampleRepo());

    // Runs the tool in the bed's directory with the hosts' environment plus env.
    ProcessResult run(const std::vector<std::string>& args, const Environment& env = {});
    // Starts the tool in the background the same way.
    Background start(const std::vector<std::string>& args, const Environment& env = {});

    // Returns the request log of the server as "METHOD path" lines, in order.
    std::vector<std::string> requests();

    const std::filesystem::path& dir() const { return cwd_.path(); }
    SampleRepo& repo() { return repo_; }
    RepoHosts& hosts() { return hosts_; }

  private:
    ProcessOptions options(const Environment& env) const;

    RepoHosts hosts_;
    SampleRepo repo_;
    ScratchDir tree_;
    ScratchDir cwd_;
    ScratchDir logs_;
};

// Writes an installer as a management server hands it out (scripts/demo-lib.sh's
// veq_make_customer_installer: a binary stub, then one gzip'd tar of the four management
// files) to dir/LinuxInstaller_cust, its files under dir/customer, and returns its path.
std::filesystem::path makeCustomerInstaller(const std::filesystem::path& dir);

}  // namespace testsupport
