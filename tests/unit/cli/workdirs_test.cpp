#include "cli/workdirs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Runs the test body in `dir`, with PWD naming it, and goes back afterwards.
class InDirectory {
  public:
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) {
        const char* pwd = std::getenv("PWD");
        if (pwd) oldPwd_ = pwd;
        fs::current_path(dir);
        setenv("PWD", dir.c_str(), 1);
    }
    ~InDirectory() {
        fs::current_path(old_);
        setenv("PWD", oldPwd_.c_str(), 1);
    }

  private:
    fs::path old_;
    std::string oldPwd_;
};

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(TempDir, MakesTheDefaultOutputDirectoryInTheWorkingDirectoryAndCleanupRemovesBoth) {
    ScratchDir scratch;
    InDirectory here(scratch.path());
    RunState state;
    auto temp = getTempDir(state, "");
    ASSERT_TRUE(temp) << temp.error().text;

    const std::string outDir = (scratch / "REZURazeduv").string();
    EXPECT_EQ(state.workDir, scratch.path().string());
    EXPECT_EQ(state.outDir, outDir);
    EXPECT_FALSE(state.outDirGiven);
    EXPECT_EQ(*temp, state.tempDir);
    EXPECT_TRUE(std::regex_match(
        state.tempDir,
        std::regex(std::regex_replace(outDir, std::regex("[.]"), "\\.") + "/tmp[0-9]{1,10}")))
        << state.tempDir;
    EXPECT_EQ(modeOf(outDir), 0755 & ~currentUmask());
    EXPECT_EQ(modeOf(state.tempDir), 0700 & ~currentUmask());

    writeFile(fs::path(state.tempDir) / "sub" / "package.rpm", "data");
    cleanup(state);
    EXPECT_FALSE(fs::exists(outDir));
    EXPECT_TRUE(fs::exists(scratch.path()));
    // A second clean-up finds nothing left to do.
    cleanup(state);
    EXPECT_TRUE(fs::exists(scratch.path()));
}

TEST(TempDir, TakesTheOutputDirectoryFromOutdirAbsoluteAndClean) {
    ScratchDir scratch;
    InDirectory here(scratch.path());
    fs::create_directory(scratch / "existing");
    const std::string base = scratch.path().string();
    struct Case {
        std::string outdir;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"out", base + "/out"},
        {"./a/../out2/", base + "/out2"},
        {"existing", base + "/existing"},
        {base + "//existing/./", base + "/existing"},
        {base + "/x/../out3", base + "/out3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outdir);
        RunState state;
        state.tempDirPrefix = "ext";
        auto temp = getTempDir(state, c.outdir);
        ASSERT_TRUE(temp) << temp.error().text;
        EXPECT_EQ(state.outDir, c.expected);
        EXPECT_TRUE(state.outDirGiven);
        EXPECT_EQ(fs::path(state.tempDir).parent_path().string(), c.expected);
        EXPECT_EQ(fs::path(state.tempDir).filename().string().substr(0, 3), "ext");
        EXPECT_TRUE(fs::is_directory(state.tempDir));
        cleanup(state);
        EXPECT_FALSE(fs::exists(c.expected)) << "an empty output directory is removed";
    }
    EXPECT_FALSE(fs::exists(scratch / "a"));
}

TEST(TempDir, ReportsAnOutputDirectoryThatCannotHoldATemporaryDirectory) {
    ScratchDir scratch;
    writeFile(scratch / "plain-file", "x");
    struct Case {
        std::string outdir;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {(scratch / "plain-file").string(), "not a directory"},
        {(scratch / "missing" / "out").string(), "no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outdir);
        RunState state;
        auto temp = getTempDir(state, c.outdir);
        ASSERT_FALSE(temp);
        EXPECT_TRUE(std::regex_match(
            temp.error().text,
            std::regex("getTempDir: mkdir error: mkdir .*/tmp[0-9]+: " + c.reason + "\n")))
            << temp.error().text;
        EXPECT_EQ(state.outDir, c.outdir);
        EXPECT_TRUE(state.tempDir.empty());
    }
    EXPECT_FALSE(fs::exists(scratch / "missing"));
    EXPECT_EQ(testsupport::readFile(scratch / "plain-file"), "x");
}

TEST(TempDir, ReportsAWorkingDirectoryThatNoLongerExists) {
    ScratchDir scratch;
    const fs::path gone = scratch / "gone";
    EXPECT_EXIT(
        {
            fs::create_directory(gone);
            fs::current_path(gone);
            fs::remove(gone);
            dup2(2, 1);
            RunState state;
            auto temp = getTempDir(state, "");
            std::fflush(stdout);
            std::fprintf(stderr, "|error=%s|outDir=%s|\n",
                         temp ? "none" : temp.error().text.c_str(), state.outDir.c_str());
            std::fflush(nullptr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "getwd: error getwd: no such file or directory\n\\|error=getwd: no such file or "
        "directory\\|outDir=\\|");
}

TEST(Cleanup, KeepsTheTemporaryDirectoryForDebugAndForExtract) {
    ScratchDir scratch;
    struct Case {
        bool debug;
        bool verbose;
        CommandKind kind;
        bool tempKept;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {false, false, CommandKind::List, false, ""},
        {false, true, CommandKind::Download, false, "Cleaning up tempdir TEMP\n"},
        {true, true, CommandKind::List, true, ""},
        {false, false, CommandKind::Extract, true, ""},
        {false, true, CommandKind::Extract, true, "Cleaning up tempdir TEMP\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "debug=" << c.debug << " verbose=" << c.verbose
                                        << " kind=" << static_cast<int>(c.kind));
        RunState state;
        state.debug = c.debug;
        state.verbose = c.verbose;
        state.commandKind = c.kind;
        ASSERT_TRUE(getTempDir(state, (scratch / "out").string()));
        writeFile(fs::path(state.tempDir) / "payload", "x");
        testing::internal::CaptureStdout();
        cleanup(state);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, std::regex_replace(c.printed, std::regex("TEMP"), state.tempDir));
        EXPECT_EQ(fs::exists(state.tempDir), c.tempKept);
        EXPECT_EQ(fs::exists(state.outDir), c.tempKept)
            << "the output directory goes only when empty";
        fs::remove_all(scratch / "out");
    }
}

TEST(Cleanup, LeavesAnOutputDirectoryThatHoldsProducts) {
    ScratchDir scratch;
    RunState state;
    ASSERT_TRUE(getTempDir(state, (scratch / "out").string()));
    writeFile(scratch / "out" / "MD5SUMS", "sum\n");
    cleanup(state);
    EXPECT_FALSE(fs::exists(state.tempDir));
    EXPECT_TRUE(fs::exists(scratch / "out" / "MD5SUMS"));
}

TEST(Cleanup, RemovesOnlyTheCatalogDirectoryWhileNoOutputDirectoryIsKnown) {
    ScratchDir scratch;
    RunState state;
    state.tempDir = (scratch / "tmp-relinfo123").string();
    state.debug = false;
    writeFile(scratch / "tmp-relinfo123" / "releaseinfo.json", "{}");
    cleanup(state);
    EXPECT_FALSE(fs::exists(scratch / "tmp-relinfo123"));
    EXPECT_TRUE(fs::is_directory(scratch.path()))
        << "the working directory stays, even though it is empty";
}

TEST(TempDir, DryRunWorksInTheSystemsTemporaryDirectoryAndLeavesTheOutputDirectoryAlone) {
    ScratchDir scratch;
    InDirectory here(scratch.path());
    fs::create_directory(scratch / "system-tmp");
    fs::create_directory(scratch / "empty");
    const char* oldTmp = std::getenv("TMPDIR");
    const std::optional<std::string> savedTmp =
        oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
    const struct {
        std::string tmpdir;  // the TMPDIR value
        std::string parent;  // where the temporary directory goes
        std::string outdir;
        bool outExists;
    } cases[] = {
        {(scratch / "system-tmp").string(), (scratch / "system-tmp").string(), "missing", false},
        {(scratch / "system-tmp").string() + "/", (scratch / "system-tmp").string(), "empty", true},
        {"relative-tmp", "/tmp", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir + " " + c.outdir);
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        RunState state;
        state.dryRun = true;
        auto temp = getTempDir(state, c.outdir);
        ASSERT_TRUE(temp) << temp.error().text;
        EXPECT_EQ(fs::path(state.tempDir).parent_path().string(), c.parent);
        EXPECT_EQ(fs::path(state.tempDir).filename().string().rfind("veqlpkg-dry-run", 0), 0u);
        EXPECT_EQ(fs::exists(state.outDir), c.outExists) << "the output directory is not made";
        cleanup(state);
        EXPECT_FALSE(fs::exists(state.tempDir));
        EXPECT_EQ(fs::exists(state.outDir), c.outExists) << "an empty one is not removed either";
    }
    if (savedTmp)
        setenv("TMPDIR", savedTmp->c_str(), 1);
    else
        unsetenv("TMPDIR");
}

namespace {

// Lowers the soft limit of open descriptors for as long as it lives.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

  private:
    rlimit old_{};
};

// Makes `depth` directories "d" inside each other below dir, a file and a link out of the tree
// every 1000 levels; returns nothing, the tree is made through descriptors (its path is far
// longer than PATH_MAX).
void makeDeepTree(const fs::path& dir, int depth, const fs::path& outside) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        if (level % 1000 == 0) {
            const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            close(file);
            ASSERT_EQ(symlinkat(outside.c_str(), fd, "out"), 0);
        }
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0) << level;
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << level;
        close(fd);
        fd = next;
    }
    close(fd);
}

}  // namespace

TEST(Cleanup, RemovesATemporaryDirectoryOfAnyDepthWithFewDescriptors) {
    ScratchDir scratch;
    RunState state;
    state.commandKind = CommandKind::Repackage;
    ASSERT_TRUE(getTempDir(state, (scratch / "out").string()));
    writeFile(scratch / "outside" / "secret", "stays");
    makeDeepTree(state.tempDir, 25000, scratch / "outside");
    for (int i = 0; i < 300; ++i)
        writeFile(fs::path(state.tempDir) / ("wide" + std::to_string(i)), "");
    {
        DescriptorLimit limit(256);
        testing::internal::CaptureStderr();
        cleanup(state);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_FALSE(fs::exists(state.tempDir));
    EXPECT_FALSE(fs::exists(scratch / "out")) << "the output directory, empty now, goes too";
    EXPECT_EQ(testsupport::readFile(scratch / "outside" / "secret"), "stays");
}

TEST(Cleanup, TellsOnStandardErrorOfATemporaryDirectoryThatStays) {
    // A directory without write permission keeps its entries from an ordinary user; when the
    // tests run as root, the clean-up runs in a child process as nobody.
    ScratchDir scratch;
    RunState state;
    state.commandKind = CommandKind::Download;
    ASSERT_TRUE(getTempDir(state, (scratch / "out").string()));
    const fs::path locked = fs::path(state.tempDir) / "customer" / "locked";
    writeFile(locked / "vantrel.xml", "<credentials/>");
    const fs::path report = scratch / "stderr.txt";
    const bool root = geteuid() == 0;
    if (root) {
        for (const auto& e : fs::recursive_directory_iterator(scratch.path()))
            ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    }
    fs::permissions(locked, fs::perms(0555));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        const int err = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(3);
        cleanup(state);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(locked, fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::readFile(report),
              "veqlpkg: cannot remove the temporary directory " + state.tempDir + ": unlink " +
                  (locked / "vantrel.xml").string() + ": permission denied\n");
    EXPECT_TRUE(fs::exists(locked / "vantrel.xml"));
}
