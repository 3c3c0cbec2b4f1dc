// The built program fetching its catalog from the fixed repository hosts, stood in for on
// loopback by an HTTPS server behind a CONNECT proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/document.hpp"
#include "support/process.hpp"
#include "support/repo_host_fixture.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::catalogPath;
using testsupport::connectTarget;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::Repo;
using testsupport::repoHost;
using testsupport::RepoHosts;
using testsupport::runTool;
using testsupport::ScratchDir;

namespace {

// Every fatal line the program writes to standard error starts with this prefix, carriage return
// included, so tests that compare the whole error text must put it in front.
const std::string kFatal = "\rveqlpkg: ";
// The fixed start of a failed catalog download; each test appends the error it expects, e.g. the
// 404 case appends "Response failed with status: 404 Not Found\n\n".
const std::string kDownloadFailed =
    "\rveqlpkg: \n\nUnable to download releaseinfo.json from Linux Repository.\nError: ";

// Returns the help text as printed with the built-in catalog.
std::string builtinHelp() {
    // The recorded help holds the default documentation address; it is swapped for
    // VEQLPKG_HELP_URL so the expectation follows the address the build was configured with. Only
    // the first occurrence is replaced, and a text without it is kept as read.
    std::string text = readFile(fs::path(VEQLPKG_SOURCE_DIR) / "tests" / "data" / "help.txt");
    const std::string defaultUrl = "https://linuxrepo.veq.example/linuxrepo/veqlpkg/index.html";
    if (auto at = text.find(defaultUrl); at != std::string::npos)
        text.replace(at, defaultUrl.size(), VEQLPKG_HELP_URL);
    return text;
}

// Returns the built-in catalog with every `from` replaced by `to`.
std::string builtinWith(const std::string& from, const std::string& to) {
    // The search resumes at at + to.size(), past the text just inserted, so a replacement that
    // contains `from` is not matched again.
    std::string text(builtinReleaseInfo());
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// True when any entry directly in dir has a name beginning with "tmp-relinfo" (rfind at position 0
// is a prefix test); the tests use it to check that no run leaves its temporary catalog directory
// behind.
bool catalogDirectoryLeft(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("tmp-relinfo", 0) == 0) return true;
    return false;
}

// Gives SCOPED_TRACE the command line of a case, so a failure names it; no arguments give just
// "veqlpkg".
std::string describe(const std::vector<std::string>& args) {
    std::string text = "veqlpkg";
    for (const auto& a : args) text += " " + a;
    return text;
}

// Each test gets its own scratch directory and RepoHosts; runHere runs the tool with the options
// RepoHosts builds for that directory.
class CatalogDownload : public ::testing::Test {
  protected:
    ScratchDir scratch;
    RepoHosts hosts;

    ProcessResult runHere(const std::vector<std::string>& args) {
        return runTool(args, hosts.options(scratch.path()));
    }
};

TEST_F(CatalogDownload, HelpRequestAndBareRunEndWithTheHelpAndStatusZero) {
    const std::string help = builtinHelp();
    // The last case passes "ls" as the value of --outdir, so it is no command and the run counts
    // as bare.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"-help"}, {}, {"--outdir", "ls"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(describe(args));
        ProcessResult r = runHere(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(catalogDirectoryLeft(scratch.path()));
    }
    EXPECT_FALSE(fs::exists(scratch / "ls")) << "no run got as far as making directories";
    // Every run fetched the production catalog once, through a tunnel to the production host.
    EXPECT_EQ(hosts.requestedPaths(),
              std::vector<std::string>(cases.size(), catalogPath(Repo::Production)));
    // One CONNECT per run, each to the production host.
    EXPECT_EQ(hosts.connectTargets(),
              std::vector<std::string>(cases.size(), connectTarget(Repo::Production)));
}

// The driver's tests hold the full table of parser complaints; these check the whole help text.
TEST_F(CatalogDownload, ParserComplaintEndsWithStatusTwoAfterTheHelp) {
    // The parser complaints name flags with one dash ("--outdir" is reported as "-outdir"), exit
    // with status 2 and still print the whole help on standard output.
    const std::string help = builtinHelp();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--outdir"}, "flag needs an argument: -outdir\n"},
        {{"--bogus"}, "flag provided but not defined: -bogus\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ProcessResult r = runHere(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, c.err);
    }
    // Each refused command line still fetched the catalog once, so the download comes before the
    // arguments are refused.
    EXPECT_EQ(hosts.server().requestCount(catalogPath(Repo::Production)),
              static_cast<int>(cases.size()));
    EXPECT_FALSE(catalogDirectoryLeft(scratch.path()));
}

TEST_F(CatalogDownload, HelpShowsTheDownloadedCatalogNotTheBuiltInOne) {
    // The downloaded catalog renames VEQ14.4 to VEQ15.0; the new name with its alias and the
    // absence of the old name show the help was built from the download.
    hosts.setCatalog(Repo::Production, builtinWith("VEQ14.4", "VEQ15.0"));
    ProcessResult r = runHere({"-h"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("        - VEQ15.0         (aka  \"14.4\")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("VEQ14.4"), std::string::npos);
}

TEST_F(CatalogDownload, RepositoryOptionsAndTheArgumentScanChooseTheCatalogHost) {
    struct Case {
        std::vector<std::string> args;
        Repo repo;
        int status;
        std::string err;
    };
    // A later repository option wins ("--verifyrepo --devrepo" gives development), and -h does not
    // stop the choice. In the last case the scan takes verification from the value of --outdir and
    // not development from the trailing --devrepo; an empty err leaves standard error unchecked.
    const std::string hint = "\nRun -help to see usage\n";
    const std::vector<Case> cases = {
        {{}, Repo::Production, 0, ""},
        {{"--verifyrepo"}, Repo::Verification, 0, ""},
        {{"-devrepo"}, Repo::Development, 0, ""},
        {{"--verifyrepo", "--devrepo"}, Repo::Development, 0, ""},
        {{"-h", "--verifyrepo"}, Repo::Verification, 0, ""},
        // Seen only by the scan: after the command word, and as another option's value.
        {{"ls", "--devrepo"},
         Repo::Development,
         1,
         kFatal + "Only one command allowed. Unknown command argument: --devrepo" + hint},
        {{"--outdir", "--verifyrepo", "ex", "x", "--devrepo"}, Repo::Verification, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        // A RepoHosts of its own per case, so the tunnel and request lists hold this run's alone.
        RepoHosts fresh;
        ProcessResult r = runTool(c.args, fresh.options(scratch.path()));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(fresh.connectTargets(), std::vector<std::string>{connectTarget(c.repo)});
        const auto requests = fresh.server().requests();
        // Exactly one request, whose path, tunnel target and Host header all name the chosen
        // repository.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, catalogPath(c.repo));
        auto host = requests[0].headers.find("Host");
        ASSERT_NE(host, requests[0].headers.end());
        EXPECT_EQ(host->second, repoHost(c.repo));
    }
}

TEST_F(CatalogDownload, FailedDownloadShowsTheBuiltInHelpThenEndsWithStatusOne) {
    hosts.setCatalog(Repo::Production, "{}");  // never served: the request fails first
    hosts.server().failAlways(catalogPath(Repo::Production), 404);
    // A 404 on every request: standard output gets the built-in help, standard error the download
    // failure, and the status is 1.
    ProcessResult r = runHere({"--platform", "rhel8", "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, builtinHelp());
    EXPECT_EQ(r.err, kDownloadFailed + "Response failed with status: 404 Not Found\n\n");
    EXPECT_EQ(hosts.server().requestCount(catalogPath(Repo::Production)), 1)
        << "a client error is not retried";
    EXPECT_FALSE(catalogDirectoryLeft(scratch.path()));
    EXPECT_FALSE(fs::exists(scratch / "REZURazeduv"));
}

// The stranger's certificate authority is the only one the program is given, so the test host's
// certificate cannot verify. The tunnel is opened, but no request may reach the server; only the
// start of the error, up to the quoted address, is compared.
TEST_F(CatalogDownload, UntrustedServerCertificateFailsTheDownload) {
    testsupport::TestServer stranger(testsupport::TestServer::Mode::Https);
    auto opts = hosts.options(scratch.path());
    opts.env["SSL_CERT_FILE"] = stranger.caFile();
    ProcessResult r = runTool({"-h"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, builtinHelp());
    const std::string expected = kDownloadFailed + "Get \"https://" + repoHost(Repo::Production) +
                                 catalogPath(Repo::Production) + "\": ";
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
    EXPECT_EQ(hosts.connectTargets(), std::vector<std::string>{connectTarget(Repo::Production)});
    EXPECT_EQ(hosts.server().totalRequests(), 0) << "no request may cross an unverified channel";
    EXPECT_FALSE(catalogDirectoryLeft(scratch.path()));
}

// Each document is first refused by readReleaseInfo itself, then the run must print exactly that
// reader error after the fatal prefix and nothing on standard output. The cases are HTML, cut-off
// JSON, a repo_path turned into a number and text after the document.
TEST_F(CatalogDownload, UnreadableCatalogEndsWithTheReaderErrorAlone) {
    const std::vector<std::string> documents = {
        "<html><body>Service moved</body></html>\n",
        "{\"releases\": [",
        builtinWith("\"QAB/1.4\"", "1.4"),
        "{\"releases\": {}} trailing",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.substr(0, 40));
        auto read = readReleaseInfo(document);
        ASSERT_FALSE(read.has_value());
        hosts.setCatalog(Repo::Production, document);
        ProcessResult r = runHere({"--platform", "rhel8", "ls"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kFatal + read.error().text + "\n");
        EXPECT_FALSE(catalogDirectoryLeft(scratch.path()));
    }
}

// failWith with one 503 fails only the first request; the retry gets the catalog, so the run
// succeeds with two requests in all.
TEST_F(CatalogDownload, ServerErrorIsRetriedAndTheSecondAnswerCounts) {
    hosts.server().failWith(catalogPath(Repo::Production), {503});
    ProcessResult r = runHere({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, builtinHelp());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hosts.server().requestCount(catalogPath(Repo::Production)), 2);
}

}  // namespace
