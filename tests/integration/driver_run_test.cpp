// The driver through the built program: --version and --arch before anything else, the
// parser's complaints and the help text, the command line checked against a loaded catalog,
// the working directories, and a signal that arrives before the interrupt watcher runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/repo_host_fixture.hpp"

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Runs in dir with every proxy variable pointing at a port that refuses connections: a run
// that reaches for the repository fails at once and nothing leaves the machine.
ProcessOptions offlineIn(const fs::path& dir) {
    ProcessOptions opts;
    opts.cwd = dir;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        opts.env[name] = "http://127.0.0.1:1";
    opts.env["no_proxy"] = std::nullopt;
    opts.env["NO_PROXY"] = std::nullopt;
    return opts;
}

// Puts a usable catalog at dir/catalog/releaseinfo.json, for runs with "--inputdir catalog".
void placeCatalog(const fs::path& dir) {
    // Copies the catalog file shipped in the source tree, found through VEQLPKG_SOURCE_DIR, so
    // every run sees the same entries as the built-in one while the tool is pointed at it only
    // through --inputdir.
    writeFile(
        dir / "catalog" / "releaseinfo.json",
        readFile(fs::path(VEQLPKG_SOURCE_DIR) / "src" / "catalog" / "builtin_releaseinfo.json"));
}

// The error_code overload keeps a missing directory from throwing: it yields an empty list, so a
// later size check fails as an expectation instead of aborting the test. Entry order is not
// specified, so callers only count or scan the names.
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One run of the tool with a test catalog: the arguments after "--inputdir catalog", what to
// put into its working directory first, and what to check afterwards.
struct Scenario {
    // Label shown through SCOPED_TRACE when any expectation of this scenario fails.
    std::string what;
    // Appended after "--inputdir catalog", so these are the only arguments the scenario controls.
    std::vector<std::string> args;
    // Expected exit status, compared before the check runs.
    int status;
    // The directory comes as a string so expected messages and regexes can be built by plain
    // concatenation.
    std::function<void(const ProcessResult&, const std::string& dir)> check;
    // Runs after the catalog is in place and before the tool starts; the default adds nothing.
    std::function<void(const fs::path& dir)> prepare = [](const fs::path&) {};
};

// Runs the scenarios side by side (each pauses on the test catalog) and checks each one.
void runScenarios(const std::vector<Scenario>& scenarios) {
    // One log directory is shared by all runs. Each ScratchDir sits behind a unique_ptr so that
    // the path reference taken below stays valid when the vector grows.
    ScratchDir logs;
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<testsupport::Background> runs;
    // Every process is started before any is awaited, so the catalog pauses overlap: eight
    // scenarios, each pausing two seconds, take about two seconds instead of sixteen.
    for (const auto& s : scenarios) {
        dirs.push_back(std::make_unique<ScratchDir>());
        const fs::path& dir = dirs.back()->path();
        placeCatalog(dir);
        // Runs after placeCatalog, so prepare can add files next to the catalog directory.
        s.prepare(dir);
        std::vector<std::string> args{"--inputdir", "catalog"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        // offlineIn makes dir the working directory, so relative arguments such as ./missing, inst
        // or missing/out resolve inside this scenario's own scratch directory.
        runs.push_back(testsupport::startTool(args, logs.path(), offlineIn(dir)));
    }
    // Results are collected in start order, so index i pairs each scenario with its own run and
    // directory.
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        SCOPED_TRACE(scenarios[i].what);
        ProcessResult r = runs[i].wait();
        // Both output streams are printed on a status mismatch, since the check below may not show
        // them.
        EXPECT_EQ(r.status, scenarios[i].status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
        scenarios[i].check(r, dirs[i]->path().string());
    }
}

}  // namespace

// The expected text is exact, including the two spaces after the colon and the final newline.
TEST(Binary, PrintsVersion) {
    auto r = testsupport::runTool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Version:  1.0.3.91\n");
}

// The expected results show that a run with --version ignores later junk and never reaches the
// catalog. An --arch value is checked first, in both the separate and the = form and with a single
// dash. my-x86-64-box passes while x86 and x86_64 do not. A rejection goes to stdout with status
// 2.
TEST(Binary, AnswersVersionAndRejectsUnknownArchitecturesBeforeAnythingElse) {
    ScratchDir scratch;
    const std::string version = "Version:  1.0.3.91\n";
    auto rejected = [](const std::string& value) {
        return "Invalid value for --arch :  " + value +
               "\nValid values for --arch option:  'arm64, aarch64, amd64, x86-64' case "
               "insensitive.\n";
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, version},
        {{"--version", "ls", "--bogus"}, 0, version},
        {{"--arch", "AMD64", "--version"}, 0, version},
        {{"--arch=Aarch64", "--version"}, 0, version},
        {{"--arch", "my-x86-64-box", "--version"}, 0, version},
        {{"--arch", "sparc", "--version"}, 2, rejected("sparc")},
        {{"--arch=x86"}, 2, rejected("x86")},
        {{"--arch", "x86_64", "ls"}, 2, rejected("x86_64")},
        {{"-arch", "arm"}, 2, rejected("arm")},
    };
    for (const auto& c : cases) {
        // 1 % size picks the second argument when there is one and falls back to the first for a
        // single-argument case: for {"--version"}, 1 % 1 is 0, giving the label "--version
        // --version" without indexing past the end.
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        ProcessResult r = runTool(c.args, offlineIn(scratch.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The same scratch directory serves as the working directory for every case, so it must still
    // be empty after all nine runs.
    EXPECT_TRUE(entriesOf(scratch.path()).empty()) << "nothing is created before the catalog loads";
}

// The parser's complaint comes first, then the help text. With the repository reachable the
// run ends with the parser's status (2; 0 for a help request); without it the help text cannot
// load its catalog, so the run ends with the catalog's fatal error (status 1) instead.
TEST(Binary, ReportsParserComplaintsBeforeTheHelpText) {
    ScratchDir scratch;
    testsupport::RepoHosts repository;
    struct Case {
        std::vector<std::string> args;
        std::string firstErrLine;  // empty: the help request prints no complaint
    };
    const std::vector<Case> cases = {
        {{"--outdir"}, "flag needs an argument: -outdir"},
        {{"--uber", "--nosuch", "ls"}, "flag provided but not defined: -nosuch"},
        {{"--debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
        {{"--download_retry_count", "ten"},
         "invalid value \"ten\" for flag -download_retry_count: parse error"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--help"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Each case runs twice, first with the repository reachable, then offline, in the same
        // directory.
        ProcessResult reached = runTool(c.args, repository.options(scratch.path()));
        // A help request ends with 0; every parser complaint ends with 2.
        EXPECT_EQ(reached.status, c.firstErrLine.empty() ? 0 : 2);
        EXPECT_TRUE(contains(reached.out, VEQLPKG_HELP_URL)) << reached.out;
        EXPECT_EQ(reached.err, c.firstErrLine.empty() ? "" : c.firstErrLine + "\n");

        ProcessResult r = runTool(c.args, offlineIn(scratch.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, VEQLPKG_HELP_URL)) << r.out;
        // Fatal messages start with a carriage return followed by the program name.
        const std::string fatal = "\rveqlpkg: ";
        // With no complaint, stderr opens with the fatal line. Otherwise the complaint is the
        // first line and the fatal error follows it.
        if (c.firstErrLine.empty())
            EXPECT_EQ(r.err.substr(0, fatal.size()), fatal) << r.err;
        else
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstErrLine);
        EXPECT_TRUE(contains(r.err, "Unable to download releaseinfo.json")) << r.err;
    }
    // Only the reachable runs can hit the server, so six cases must give exactly six requests; any
    // offline request would raise the count.
    EXPECT_EQ(repository.server().totalRequests(), static_cast<int>(cases.size()));
    EXPECT_TRUE(entriesOf(scratch.path()).empty());
}

TEST(Binary, ChecksTheCommandLineAgainstALoadedCatalog) {
    const std::string hint = "\nRun -help to see usage\n";
    // Builds a check that compares stderr exactly. expected is captured by value because the check
    // runs long after this call returns.
    auto fatalIs = [](std::string expected) {
        return [expected](const ProcessResult& r, const std::string&) {
            EXPECT_EQ(r.err, "\rveqlpkg: " + expected);
        };
    };
    const std::vector<Scenario> scenarios = {
        {"unknown command, shown as typed", {"f%so"}, 1, fatalIs("Invalid command: f%so" + hint)},
        {"second word after an unknown one",
         {"foo", "bar"},
         1,
         fatalIs("Only one command allowed. Unknown command argument: bar" + hint)},
        {"options after the command word",
         {"ls", "--platform", "rhel8"},
         1,
         fatalIs("Only one command allowed. Unknown command argument: --platform" + hint)},
        {"a flag takes no separate value",
         {"--quiet", "false", "ls"},
         1,
         fatalIs("Only one command allowed. Unknown command argument: ls" + hint)},
        {"no platform",
         {"ls"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             EXPECT_TRUE(contains(r.out, VEQLPKG_HELP_URL)) << r.out;
             EXPECT_EQ(r.err, "\rveqlpkg: Please provide a platform\n");
             // A missing platform ends the run before the REZURazeduv working directory is made.
             EXPECT_FALSE(fs::exists(fs::path(dir) / "REZURazeduv"));
         }},
        {"no command word left after --outdir",
         {"--outdir", "ls"},
         0,
         [](const ProcessResult& r, const std::string& dir) {
             // --outdir takes "ls" as its value, leaving no command word. The run therefore shows
             // the help text with status 0 and creates no directory named ls.
             EXPECT_TRUE(contains(r.out, VEQLPKG_HELP_URL)) << r.out;
             EXPECT_EQ(r.err, "");
             EXPECT_FALSE(fs::exists(fs::path(dir) / "ls"));
         }},
        {"unknown product",
         {"--platform", "rhel8", "--product", "nosuch", "ls"},
         1,
         fatalIs("Unknown product: nosuch\n")},
        {"missing installer for rp",
         {"--platform", "rhel8", "rp", "./missing"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             // The ten characters are the carriage return, the seven letters of the name, the
             // colon and the space.
             EXPECT_EQ(r.err.substr(0, 10), "\rveqlpkg: ");
             EXPECT_TRUE(contains(r.err, "missing")) << r.err;
             EXPECT_FALSE(fs::exists(fs::path(dir) / "REZURazeduv"));
         }},
    };
    runScenarios(scenarios);
}

TEST(Binary, MakesAndCleansTheWorkingDirectories) {
    const std::vector<Scenario> scenarios = {
        {"retry count above 10, verbose",
         {"--platform", "rhel8", "--verbose", "--download_retry_count", "11", "ls"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             // 11 is one above the limit of 10 and is rejected after the working directory exists.
             EXPECT_EQ(r.err,
                       "\rveqlpkg: Download retry count should be less than or equal to 10\n");
             // The $ anchor requires the clean-up notice to be the last thing on stdout; tmp is
             // followed by one to ten digits.
             EXPECT_TRUE(std::regex_search(r.out, std::regex("Cleaning up tempdir " + dir +
                                                             "/REZURazeduv/tmp[0-9]{1,10}\n$")))
                 << r.out;
             EXPECT_FALSE(fs::exists(fs::path(dir) / "REZURazeduv"));
             // Clean-up removes only the tool's own directory, not the input catalog.
             EXPECT_TRUE(fs::exists(fs::path(dir) / "catalog"));
         }},
        {"--debug keeps the temporary directory after a fatal error",
         {"--platform", "rhel8", "--debug", "--download_retry_count=0xB", "ls"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             EXPECT_EQ(r.err,
                       "\rveqlpkg: Download retry count should be less than or equal to 10\n");
             auto names = entriesOf(fs::path(dir) / "REZURazeduv");
             // With --debug, exactly one temporary directory survives the fatal error.
             ASSERT_EQ(names.size(), 1u);
             EXPECT_TRUE(std::regex_match(names[0], std::regex("tmp[0-9]{1,10}"))) << names[0];
         }},
        {"--outdir whose parent is missing",
         {"--platform", "rhel8", "--outdir", "missing/out", "ls"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             EXPECT_TRUE(std::regex_search(
                 r.out, std::regex("getTempDir: mkdir error: mkdir " + dir +
                                   "/missing/out/tmp[0-9]+: no such file or directory\n$")))
                 << r.out;
             EXPECT_EQ(r.err,
                       "\rveqlpkg: Failure creating temp dir under " + dir + "/missing/out\n");
             // The missing parent is reported, not created.
             EXPECT_FALSE(fs::exists(fs::path(dir) / "missing"));
         }},
        {"--outdir naming a regular file",
         {"--platform", "rhel8", "--outdir", "./file/", "ls"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             EXPECT_TRUE(contains(r.out, "/file/tmp")) << r.out;
             EXPECT_TRUE(contains(r.out, ": not a directory\n")) << r.out;
             // "./file/" appears in the message as dir + "/file": the ./ and the trailing slash
             // are gone.
             EXPECT_EQ(r.err, "\rveqlpkg: Failure creating temp dir under " + dir + "/file\n");
             // The regular file keeps its content, so the failed mkdir did not replace it.
             EXPECT_EQ(readFile(fs::path(dir) / "file"), "keep");
         },
         [](const fs::path& dir) { writeFile(dir / "file", "keep"); }},
        {"--outdir naming a named pipe: no wait for a writer",
         {"--platform", "rhel8", "--outdir", "pipe", "ls"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             EXPECT_TRUE(contains(r.out, "/pipe/tmp")) << r.out;
             EXPECT_TRUE(contains(r.out, ": not a directory\n")) << r.out;
             EXPECT_EQ(r.err, "\rveqlpkg: Failure creating temp dir under " + dir + "/pipe\n");
             // The pipe is still a fifo and the run ended, so it never blocked waiting to open the
             // pipe.
             EXPECT_TRUE(fs::is_fifo(fs::path(dir) / "pipe"));
         },
         [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0); }},
        {"extract without payloads: header, then the failure",
         {"ex", "./inst"},
         1,
         [](const ProcessResult& r, const std::string& dir) {
             // "ex" appears as "extract" and ./inst as an absolute path. The expected header has
             // no "Repo URL:" line.
             EXPECT_TRUE(contains(r.out, "Command :    extract\nInstaller :  " + dir +
                                             "/inst\nOutput Dir:  " + dir + "/REZURazeduv\n"))
                 << r.out;
             EXPECT_FALSE(contains(r.out, "Repo URL:")) << r.out;
             EXPECT_EQ(r.err, "\rveqlpkg: No payloads found\n");
             // The extract directory is kept: it is where extraction puts its result.
             auto names = entriesOf(fs::path(dir) / "REZURazeduv");
             ASSERT_EQ(names.size(), 1u);
             // Only a directory whose name starts with "ext" is left under REZURazeduv.
             EXPECT_EQ(names[0].substr(0, 3), "ext");
         },
         [](const fs::path& dir) {
             // The literal is split after "\x7f" because a hex escape absorbs every following hex
             // digit, so "\x7fE" would be one character. The explicit length of 15 (1 + 3 + 3 + 4
             // + 4) keeps the embedded zero bytes that would otherwise end the string.
             writeFile(dir / "inst", std::string("\x7f"
                                                 "ELF\x02\x01\x01\0\0\0\0stub",
                                                 15));
         }},
        {"--quiet drops the header but not the fatal line",
         {"--quiet", "extract", "inst"},
         1,
         [](const ProcessResult& r, const std::string&) {
             // --quiet hides the Command header, yet the fatal line on stderr is unchanged.
             EXPECT_FALSE(contains(r.out, "Command :")) << r.out;
             EXPECT_EQ(r.err, "\rveqlpkg: No payloads found\n");
         },
         [](const fs::path& dir) {
             writeFile(dir / "inst", std::string("\x7f"
                                                 "ELF\x02\x01\x01\0\0\0\0stub",
                                                 15));
         }},
    };
    runScenarios(scenarios);
}

TEST(Binary, EndsByTheSignalsDefaultActionBeforeTheWatcherRuns) {
    ScratchDir scratch, logs;
    placeCatalog(scratch.path());
    // Runs from a scratch directory that holds only the catalog, so anything left afterwards was
    // made by this run.
    auto run = testsupport::startTool({"--inputdir", "catalog", "--platform", "rhel8", "ls"},
                                      logs.path(), offlineIn(scratch.path()));
    // The test catalog's notice comes right before a two-second pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the output file every 5 ms, giving up after 30 seconds, so SIGTERM lands inside the
    // pause.
    while (!contains(readFile(run.outFile), "Using Test input json file") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(run.pid, SIGTERM);
    ProcessResult r = run.wait();
    // r.signal being SIGTERM means the process was ended by the signal itself, not by an exit call
    // after handling it.
    EXPECT_EQ(r.signal, SIGTERM);
    // Nothing reaches stderr, so no fatal message or handler output appeared before the process
    // ended.
    EXPECT_EQ(r.err, "");
    bool catalogDirLeft = false;
    for (const auto& name : entriesOf(scratch.path()))
        catalogDirLeft |= name.rfind("tmp-relinfo", 0) == 0;
    EXPECT_TRUE(catalogDirLeft) << "no clean-up runs before the watcher starts";
}
