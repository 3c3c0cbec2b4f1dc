// Faults from outside, against the built tool: a repository that misbehaves, a disk that fills
// up, signals at arbitrary moments, and hostile installers given to ex.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/repo_host_fixture.hpp"
#include "support/tar_fixture.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::RepoHosts;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::writeFile;
namespace tar = testsupport::tar;

using testsupport::gzipMember;

namespace {

const std::string kFatal = "\rveqlpkg: ";
const std::string kCustomerStub =
    "\x7F"
    "ELF\x02\x01\x01\x00 customer stub\n"s;

SampleRepoOptions smallTree() {
    SampleRepoOptions o;
    o.platforms = {"rhel8", "ubuntu22"};
    o.arm = false;
    o.noise = false;
    return o;
}

// A cloud console's installer: the customer's stub and its one management file.
std::string customerInstaller() { return kCustomerStub + gzipMember("<cloud/>", "vantrel.xml"); }

// The output directory's temporary directories: "tmp" (or "ext" for ex) and digits.
std::vector<std::string> tempDirsIn(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    static const std::regex temp("(tmp|ext)[0-9]+");
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::regex_match(name, temp)) names.push_back(name);
    }
    return names;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A release tree served under the repository's hosts, and a directory to run the tool in.
struct Bed {
    explicit Bed(SampleRepoOptions options = smallTree()) : repo(std::move(options)) {}

    void serve() {
        repo.writeTo(tree.path());
        hosts.server().serveDirectory(tree.path());
    }
    // The server path of a file of the release tree.
    std::string serverPath(const std::string& path) const {
        return testsupport::repoPrefix(testsupport::Repo::Production) + "/" +
               repo.options().repoPath + "/" + path;
    }
    std::string packagePath(const std::string& platform, const std::string& name) const {
        return testsupport::packagePath(repo.options(), platform, name,
                                        testsupport::isRpmPlatform(platform) ? "x86_64" : "amd64");
    }
    ProcessResult runTool(const std::vector<std::string>& args) {
        return testsupport::runTool(args, hosts.options(cwd.path()));
    }
    testsupport::Background start(const std::vector<std::string>& args) {
        return testsupport::startTool(args, logs.path(), hosts.options(cwd.path()));
    }
    // Runs the tool under a file-size limit (a full disk for every file it writes).
    ProcessResult runLimited(std::uint64_t limit, const std::vector<std::string>& args) {
        std::vector<std::string> argv{
            "sh", "-c",
            "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " \"$0\" \"$@\"",
            VEQLPKG_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, hosts.options(cwd.path()));
    }
    fs::path out() const { return cwd.path() / "REZURazeduv"; }

    RepoHosts hosts;
    SampleRepo repo;
    ScratchDir tree;
    ScratchDir cwd;
    ScratchDir logs;
};

std::vector<std::string> installersIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& name : namesIn(dir))
        if (name.rfind("LinuxInstaller_", 0) == 0) names.push_back(name);
    return names;
}

}  // namespace

// A misbehaving repository while dl fetches a package: the run either rides the fault out or
// ends through the fatal path, which leaves neither an installer nor a temporary directory.
TEST(RepositoryFaults, EndTheDownloadCleanlyOrRideThemOut) {
    struct Case {
        std::string label;
        std::function<void(testsupport::TestServer&, const std::string& path)> fault;
        bool succeeds;
        std::string errorPart;  // part of the fatal line when the run fails
    };
    const std::vector<Case> cases = {
        {"the connection drops in the middle of the body",
         [](auto& server, const std::string& path) { server.cutBodyAfter(path, 1500); }, false, ""},
        {"a server error first, then the file",
         [](auto& server, const std::string& path) { server.failWith(path, {503}); }, true, ""},
        {"redirects in a loop",
         [](auto& server, const std::string& path) { server.redirect(path, 40); }, false, ""},
        {"every answer a server error",
         [](auto& server, const std::string& path) { server.failAlways(path, 500); }, false,
         "Failed to download file after 1 attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bed bed;
        bed.serve();
        const std::string package = bed.packagePath("rhel8", "agent-core");
        c.fault(bed.hosts.server(), bed.serverPath(package));

        ProcessResult r = bed.runTool(
            {"--product", "ru9", "--platform", "rhel8", "--download_retry_count", "1", "dl"});
        EXPECT_EQ(r.signal, 0);
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(installersIn(bed.out()).size(), 1u);
            EXPECT_EQ(namesIn(bed.out()).size(), 2u) << "the installer and MD5SUMS";
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.err.rfind(kFatal, 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
            EXPECT_EQ(namesIn(bed.out()), std::vector<std::string>{}) << "nothing left behind";
        }
        EXPECT_GE(bed.hosts.server().requestCount(bed.serverPath(package)), 1);
    }
}

// A download that stalls forever is ended from outside: the watcher cleans up and the run
// ends with 128 + SIGTERM.
TEST(RepositoryFaults, StalledDownloadEndsBySigtermWithoutATemporaryDirectory) {
    Bed bed;
    bed.serve();
    const std::string package = bed.serverPath(bed.packagePath("rhel8", "agent-core"));
    bed.hosts.server().stallBodyAfter(package, 1000);
    auto run = bed.start({"--product", "ru9", "--platform", "rhel8", "dl"});
    ASSERT_TRUE(bed.hosts.server().waitForStall(std::chrono::seconds(60)));
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    ProcessResult r = run.wait();
    EXPECT_EQ(r.status, 143) << r.out << r.err;
    EXPECT_EQ(tempDirsIn(bed.out()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(bed.out()), std::vector<std::string>{});
    bed.hosts.server().releaseStalls();
}

// A full disk (the file-size limit) while the bundle or the installer is written: status 1,
// a clear error, no installer, no checksum line and no temporary directory (which for rp holds
// copies of the customer's files), also after the dated log line.
TEST(FullDisk, EndsTheRunWithoutAnInstallerOrAChecksumLine) {
    struct Case {
        std::string label;
        std::string command;
        std::regex error;
    };
    const std::vector<Case> cases = {
        // dl: every package fits below the limit, the platform's bundle does not. The bundle
        // is written straight into the installer's file, so the failed write is the
        // installer's, as for rp.
        {"dl, while the bundle is written", "dl",
         std::regex(
             "^\rveqlpkg: write .*/LinuxInstaller_unmanaged\\.rhel8\\..*: file too large\n$")},
        // rp: the bundle fits, the repository stub followed by the bundle does not.
        {"rp, while the installer is written", "rp",
         std::regex("^\rveqlpkg: write .*/LinuxInstaller\\.COMBINED_ZUV\\..*: file too large\n$")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SampleRepoOptions options = smallTree();
        options.scripts = false;
        options.packageSize = c.command == "dl" ? 96 * 1024 : 4096;
        Bed bed(options);
        std::uint64_t limit = 0;
        std::vector<std::string> args{"--product", "ru9", "--platform", "rhel8"};
        if (c.command == "dl") {
            // Three incompressible packages: a bundle of about 288 KiB.
            limit = 160 * 1024;
            args.push_back("dl");
        } else {
            testsupport::RepoFile stub = *bed.repo.find("misc/LinuxInstaller");
            stub.content = SampleRepo::contentOf(stub) + std::string(300 * 1024, 'S');
            limit = stub.content->size() + 8 * 1024;
            bed.repo.add(stub);
            writeFile(bed.cwd / "LinuxInstaller_cust", customerInstaller());
            args.insert(args.end(), {"--uber", "rp", "LinuxInstaller_cust"});
        }
        bed.serve();
        ProcessResult r = bed.runLimited(limit, args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(std::regex_search(r.err, c.error)) << r.err;
        EXPECT_EQ(installersIn(bed.out()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(bed.out() / "MD5SUMS"));
        EXPECT_EQ(tempDirsIn(bed.out()), std::vector<std::string>{});
    }
}

namespace {

// SIGINT and SIGTERM at seeded random moments of dl, ex and rp. A signal the watcher takes
// ends the run with 128 + the signal and, for dl and rp, without a temporary directory (ex
// keeps its result there by design). A signal before the watcher starts ends the process by
// its default action; a run that finished first ends with 0.
// The watcher cleans up while the main flow goes on, so these runs also show that the main
// flow never outlives the clean-up: no temporary directory and no fatal line of its own.
void signalsAtRandomMoments() {
    Bed bed;
    bed.serve();
    writeFile(bed.cwd / "LinuxInstaller_cust", customerInstaller());
    struct Command {
        std::string word;
        std::vector<std::string> args;
        bool keepsTemp;
    };
    const std::vector<Command> commands = {
        {"dl", {"--product", "ru9", "--platform", "rhel8 ub22", "dl"}, false},
        {"ex", {"ex", "LinuxInstaller_cust"}, true},
        {"rp",
         {"--product", "ru9", "--platform", "rhel8", "--uber", "rp", "LinuxInstaller_cust"},
         false},
    };
    std::mt19937 random(20240611);
    int byWatcher = 0, finished = 0, byDefault = 0;
    for (const auto& command : commands) {
        // An undisturbed run sets the time scale (slower under the sanitizers).
        const auto begin = std::chrono::steady_clock::now();
        ProcessResult clean = bed.runTool(command.args);
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_EQ(clean.status, 0) << command.word << clean.out << clean.err;
        fs::remove_all(bed.out());
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took * 1.2);

        for (int i = 0; i < 8; ++i) {
            const int signo = (random() & 1) ? SIGINT : SIGTERM;
            const auto delay = std::chrono::microseconds(
                std::uniform_int_distribution<std::int64_t>(0, span.count())(random));
            SCOPED_TRACE(command.word + " signal " + std::to_string(signo) + " after " +
                         std::to_string(delay.count()) + "us");
            auto run = bed.start(command.args);
            std::this_thread::sleep_for(delay);
            kill(run.pid, signo);
            ProcessResult r = run.wait();
            if (r.status == 128 + signo) {
                ++byWatcher;
                if (!command.keepsTemp) {
                    EXPECT_EQ(tempDirsIn(bed.out()), std::vector<std::string>{});
                }
            } else if (r.status == 0) {
                ++finished;
                if (!command.keepsTemp) {
                    EXPECT_EQ(tempDirsIn(bed.out()), std::vector<std::string>{});
                }
            } else {
                EXPECT_EQ(r.signal, signo) << "status " << r.status << "\n" << r.out << r.err;
                ++byDefault;
            }
            EXPECT_EQ(r.err.find("veqlpkg: "), std::string::npos) << r.err;
            // Only the output directory and the given installer stay in the working directory
            // (and a catalog directory when the signal came before the watcher).
            for (const auto& name : namesIn(bed.cwd.path())) {
                const bool expected = name == "REZURazeduv" || name == "LinuxInstaller_cust" ||
                                      (r.signal != 0 && name.rfind("tmp-relinfo", 0) == 0);
                EXPECT_TRUE(expected) << name;
                if (name.rfind("tmp-relinfo", 0) == 0) fs::remove_all(bed.cwd / name);
            }
            fs::remove_all(bed.out());
        }
    }
    std::printf("signals: %d taken by the watcher, %d after the end, %d before the watcher\n",
                byWatcher, finished, byDefault);
    EXPECT_GT(byWatcher, 0) << "no signal reached the watcher";
}

}  // namespace

// Exactly one of the watcher and the main flow ends each run: a signal the watcher takes
// leaves no temporary directory and no fatal line of the main flow.
TEST(Signals, TakenByTheWatcherLeaveNoTemporaryDirectoryAndNoFatalLine) {
    signalsAtRandomMoments();
}

// Hostile installers given to ex: each run ends by itself with status 0 or 1, writes nothing
// outside its output directory and nothing near the sizes the archive claims.
TEST(HostileInstallers, EndWithoutCrashingOrWritingOutsideTheOutputDirectory) {
    const std::string oneKiB(1024, 'x');
    // 400 nested directories whose path (4400 bytes) is longer than PATH_MAX.
    std::string deepTar;
    {
        std::string dir;
        for (int i = 0; i < 400; ++i) {
            dir += "dddddddddd/";
            deepTar += tar::dir(dir);
        }
        deepTar += tar::member(dir + "leaf", "deep");
    }
    std::string thousands;
    for (int i = 0; i < 5000; ++i) {
        const std::string number = std::to_string(i);
        thousands += tar::member("m" + number, "member");
    }

    struct Case {
        std::string label;
        std::string tar;
        std::function<void(const fs::path& result)> check;  // on the extract result
    };
    const std::vector<Case> cases = {
        {"a member that claims a terabyte and holds one KiB",
         tar::header("huge", '0', 1ULL << 40) + oneKiB,
         [](const fs::path& dir) {
             if (fs::exists(dir / "huge")) {
                 EXPECT_LE(fs::file_size(dir / "huge"), 1024u);
             }
         }},
        {"a member that claims more than a signed 64-bit size",
         tar::header("huger", '0', ~0ULL) + oneKiB + tar::endOfArchive(), nullptr},
        {"32 MiB of zeros compressed to a few KiB",
         tar::member("zeros", std::string(32 << 20, '\0')) + tar::endOfArchive(),
         [](const fs::path& dir) { EXPECT_EQ(fs::file_size(dir / "zeros"), 32u << 20); }},
        {"400 nested directories and a file at the bottom", deepTar + tar::endOfArchive(), nullptr},
        {"a name element longer than the system allows",
         tar::member(std::string(300, 'n'), "long") + tar::endOfArchive(), nullptr},
        {"a 70000-byte path", tar::member(std::string(70000, 'p'), "long") + tar::endOfArchive(),
         nullptr},
        {"symbolic links in a loop, then files through them",
         tar::symlink("a", "b") + tar::symlink("b", "a") + tar::symlink("self", "self") +
             tar::member("a/x", "through a") + tar::member("self/y", "through self") +
             tar::endOfArchive(),
         [](const fs::path& dir) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x")))
                 << "nothing lands at the loop's end";
         }},
        {"a hard link to itself and one to a missing member",
         tar::entry("h", '1', "", "h") + tar::entry("g", '1', "", "missing") + tar::endOfArchive(),
         nullptr},
        {"5000 members", thousands + tar::endOfArchive(),
         [](const fs::path& dir) {
             for (int i : {0, 2500, 4999}) {
                 const std::string number = std::to_string(i);
                 EXPECT_EQ(readFile(dir / ("m" + number)), "member") << i;
             }
         }},
    };
    RepoHosts hosts;  // the catalog comes from the repository before every command
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir cwd;
        fs::create_directories(cwd / "outside");
        writeFile(cwd / "installer", kCustomerStub + gzipMember(c.tar));
        const auto begin = std::chrono::steady_clock::now();
        ProcessResult r = testsupport::runTool({"ex", "installer"}, hosts.options(cwd.path()));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(120));
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        EXPECT_EQ(namesIn(cwd.path()),
                  (std::vector<std::string>{"REZURazeduv", "installer", "outside"}));
        EXPECT_EQ(namesIn(cwd / "outside"), std::vector<std::string>{});
        const auto temps = tempDirsIn(cwd / "REZURazeduv");
        ASSERT_EQ(temps.size(), 1u) << r.out << r.err;
        const fs::path result = cwd / "REZURazeduv" / temps[0];
        EXPECT_EQ(readFile(result / "LinuxInstaller"), kCustomerStub);
        if (c.check) c.check(result);
    }
}
