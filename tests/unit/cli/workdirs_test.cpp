/*
 * Exercises getTempDir and cleanup as a run uses them. getTempDir turns the output directory
 * argument, or a fixed default name in the working directory, into a clean absolute path. It makes
 * that directory with a prefixed, numbered temporary directory inside it, or for a dry run makes
 * the temporary directory under TMPDIR, and reports failures as an error with a message and a
 * trace. cleanup takes a CleanupPlan of those directories, the verbosity and the keep flags; it
 * removes the temporary directory, removes the output directory once it is empty, and reports on
 * standard error what stays. The helpers change process-wide state (working directory, PWD,
 * TMPDIR, umask, descriptor limit) and put each back when done.
 */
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

#include "cli/commands.hpp"
#include "support/process.hpp"
#include "util/console.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Runs the test body in `dir`, with PWD naming it, and goes back afterwards.
class InDirectory {
  public:
    // The old directory and PWD are saved before moving, so the destructor can return to them; PWD
    // is set to match, so both sources name dir.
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

// umask has no read-only form, so the mask is set to 0 and put straight back; e.g. a mask of 022
// is returned as 022.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Returns the clean-up plan of a run over dirs that made its output directory.
CleanupPlan planFor(const RunDirs& dirs, Verbosity level = {}) {
    // The other CleanupPlan fields keep their defaults; tests set keepTempDir or outDirMade
    // themselves.
    CleanupPlan plan;
    plan.dirs = dirs;
    plan.level = level;
    return plan;
}

// Makes the directories of a run whose output directory is outdir.
RunDirs madeDirs(const std::string& outdir) {
    // EXPECT rather than ASSERT because the helper returns a value; callers check that tempDir is
    // non-empty.
    TempDirs made = getTempDir(outdir, "tmp", TempDirPlace::InOutputDir);
    EXPECT_FALSE(made.error) << made.error->message();
    return made.dirs;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

}  // namespace

TEST(TempDir, MakesTheDefaultOutputDirectoryInTheWorkingDirectoryAndCleanupRemovesBoth) {
    ScratchDir scratch;
    InDirectory here(scratch.path());
    TempDirs made = getTempDir("", "tmp", TempDirPlace::InOutputDir);
    ASSERT_FALSE(made.error) << made.error->message();
    const RunDirs& dirs = made.dirs;

    const std::string outDir = (scratch / "REZURazeduv").string();
    EXPECT_EQ(dirs.workDir, scratch.path().string());
    EXPECT_EQ(dirs.outDir, outDir);
    // Dots in outDir are escaped so the path matches literally, followed by tmp and one to ten
    // digits.
    EXPECT_TRUE(std::regex_match(
        dirs.tempDir,
        std::regex(std::regex_replace(outDir, std::regex("[.]"), "\\.") + "/tmp[0-9]{1,10}")))
        << dirs.tempDir;
    // Requested modes are cut by the umask, e.g. under 022 they stay 0755 and 0700.
    EXPECT_EQ(modeOf(outDir), 0755 & ~currentUmask());
    EXPECT_EQ(modeOf(dirs.tempDir), 0700 & ~currentUmask());

    // A nested file shows that cleanup removes contents recursively, not just an empty directory.
    writeFile(fs::path(dirs.tempDir) / "sub" / "package.rpm", "data");
    BufferConsole console;
    cleanup(planFor(dirs), console);
    EXPECT_FALSE(fs::exists(outDir));
    EXPECT_TRUE(fs::exists(scratch.path()));
    // A second clean-up finds nothing left to do.
    cleanup(planFor(dirs), console);
    // Neither clean-up prints anything at default verbosity.
    EXPECT_EQ(console.out() + console.err(), "");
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
    // Relative paths are joined to the working directory; dot, dot-dot, doubled and trailing
    // slashes are folded, and an existing directory is reused.
    const std::vector<Case> cases = {
        {"out", base + "/out"},
        {"./a/../out2/", base + "/out2"},
        {"existing", base + "/existing"},
        {base + "//existing/./", base + "/existing"},
        {base + "/x/../out3", base + "/out3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outdir);
        TempDirs made = getTempDir(c.outdir, "ext", TempDirPlace::InOutputDir);
        ASSERT_FALSE(made.error) << made.error->message();
        const RunDirs& dirs = made.dirs;
        EXPECT_EQ(dirs.outDir, c.expected);
        EXPECT_EQ(fs::path(dirs.tempDir).parent_path().string(), c.expected);
        // The second argument of getTempDir is the temporary directory's name prefix.
        EXPECT_EQ(fs::path(dirs.tempDir).filename().string().substr(0, 3), "ext");
        EXPECT_TRUE(fs::is_directory(dirs.tempDir));
        BufferConsole console;
        cleanup(planFor(dirs), console);
        EXPECT_FALSE(fs::exists(c.expected)) << "an empty output directory is removed";
    }
    // Dot-dot is folded in the path, so the a of the second case is never made.
    EXPECT_FALSE(fs::exists(scratch / "a"));
}

TEST(TempDir, ReportsAnOutputDirectoryThatCannotHoldATemporaryDirectory) {
    ScratchDir scratch;
    writeFile(scratch / "plain-file", "x");
    struct Case {
        std::string outdir;
        std::string reason;
    };
    // A file in the way and a missing parent both fail at the mkdir of the temporary directory;
    // the missing parent is not created.
    const std::vector<Case> cases = {
        {(scratch / "plain-file").string(), "not a directory"},
        {(scratch / "missing" / "out").string(), "no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outdir);
        TempDirs made = getTempDir(c.outdir, "tmp", TempDirPlace::InOutputDir);
        ASSERT_TRUE(made.error);
        // The fatal line reads as it always has: the text, then an empty line.
        EXPECT_TRUE(std::regex_match(
            made.error->message(),
            std::regex("getTempDir: mkdir error: mkdir .*/tmp[0-9]+: " + c.reason + "\n")))
            << made.error->message();
        EXPECT_EQ(made.error->trace, "");
        // On failure, outDir keeps the argument as given and tempDir stays empty, so a later
        // clean-up has nothing to remove.
        EXPECT_EQ(made.dirs.outDir, c.outdir);
        EXPECT_TRUE(made.dirs.tempDir.empty());
    }
    EXPECT_FALSE(fs::exists(scratch / "missing"));
    EXPECT_EQ(testsupport::readFile(scratch / "plain-file"), "x");
}

TEST(TempDir, ReportsAWorkingDirectoryThatNoLongerExists) {
    ScratchDir scratch;
    const fs::path gone = scratch / "gone";
    // Runs in a child process because the working directory is removed from under it; dup2 sends
    // standard output to standard error, so the expected text checks the trace and then the
    // reported fields, in order. The empty outDir shows that no output directory was settled.
    EXPECT_EXIT(
        {
            fs::create_directory(gone);
            fs::current_path(gone);
            fs::remove(gone);
            dup2(2, 1);
            TempDirs made = getTempDir("", "tmp", TempDirPlace::InOutputDir);
            // The driver shows the error's trace on standard output before the fatal line.
            if (made.error) std::printf("%s", made.error->trace.c_str());
            std::fflush(stdout);
            std::fprintf(stderr, "|error=%s|outDir=%s|\n",
                         made.error ? made.error->message().c_str() : "none",
                         made.dirs.outDir.c_str());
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
        std::string word;  // the command, whose row says whether its result is the directory
        bool tempKept;
        std::string printed;
    };
    // Debug keeps the temporary directory for any command, and a row with keepsTempDir, such as
    // ex, keeps it too; the cleaning line is printed under verbose unless debug is set. When the
    // temporary directory stays, the output directory is not empty and stays with it.
    const std::vector<Case> cases = {
        {false, false, "ls", false, ""},
        {false, true, "dl", false, "Cleaning up tempdir TEMP\n"},
        {true, true, "ls", true, ""},
        {false, false, "ex", true, ""},
        {false, true, "ex", true, "Cleaning up tempdir TEMP\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "debug=" << c.debug << " verbose=" << c.verbose << " command=" << c.word);
        const CommandRow* row = findCommand(c.word);
        ASSERT_NE(row, nullptr);
        const RunDirs dirs = madeDirs((scratch / "out").string());
        ASSERT_FALSE(dirs.tempDir.empty());
        CleanupPlan plan = planFor(dirs, Verbosity{c.debug, c.verbose, false});
        plan.keepTempDir = row->keepsTempDir;
        writeFile(fs::path(dirs.tempDir) / "payload", "x");
        // StdConsole writes to the real standard output, so that output is captured here.
        testing::internal::CaptureStdout();
        StdConsole console;
        cleanup(plan, console);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, std::regex_replace(c.printed, std::regex("TEMP"), dirs.tempDir));
        EXPECT_EQ(fs::exists(dirs.tempDir), c.tempKept);
        EXPECT_EQ(fs::exists(dirs.outDir), c.tempKept)
            << "the output directory goes only when empty";
        // Resets the output directory before the next case.
        fs::remove_all(scratch / "out");
    }
}

TEST(Cleanup, LeavesAnOutputDirectoryThatHoldsProducts) {
    ScratchDir scratch;
    const RunDirs dirs = madeDirs((scratch / "out").string());
    // A file beside the temporary directory keeps the output directory from being removed.
    writeFile(scratch / "out" / "MD5SUMS", "sum\n");
    BufferConsole console;
    cleanup(planFor(dirs), console);
    EXPECT_FALSE(fs::exists(dirs.tempDir));
    EXPECT_TRUE(fs::exists(scratch / "out" / "MD5SUMS"));
}

TEST(Cleanup, RemovesOnlyTheCatalogDirectoryWhileNoOutputDirectoryIsKnown) {
    ScratchDir scratch;
    // outDir is left empty, as in a run that has not settled an output directory.
    RunDirs dirs;
    dirs.tempDir = (scratch / "tmp-relinfo123").string();
    writeFile(scratch / "tmp-relinfo123" / "releaseinfo.json", "{}");
    BufferConsole console;
    cleanup(planFor(dirs), console);
    EXPECT_FALSE(fs::exists(scratch / "tmp-relinfo123"));
    EXPECT_TRUE(fs::is_directory(scratch.path()))
        << "the working directory stays, even though it is empty";
}

TEST(TempDir, DryRunWorksInTheSystemsTemporaryDirectoryAndLeavesTheOutputDirectoryAlone) {
    ScratchDir scratch;
    InDirectory here(scratch.path());
    fs::create_directory(scratch / "system-tmp");
    fs::create_directory(scratch / "empty");
    // TMPDIR is process-wide, so it is saved here and put back after the loop.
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
        TempDirs made = getTempDir(c.outdir, "tmp", TempDirPlace::SystemTemp);
        ASSERT_FALSE(made.error) << made.error->message();
        const RunDirs& dirs = made.dirs;
        EXPECT_EQ(fs::path(dirs.tempDir).parent_path().string(), c.parent);
        EXPECT_EQ(fs::path(dirs.tempDir).filename().string().rfind("veqlpkg-dry-run", 0), 0u);
        EXPECT_EQ(fs::exists(dirs.outDir), c.outExists) << "the output directory is not made";
        CleanupPlan plan = planFor(dirs);
        // Marks the output directory as not made, so cleanup leaves even an empty existing one.
        plan.outDirMade = false;
        BufferConsole console;
        cleanup(plan, console);
        EXPECT_FALSE(fs::exists(dirs.tempDir));
        EXPECT_EQ(fs::exists(dirs.outDir), c.outExists) << "an empty one is not removed either";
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
    // Only the soft limit changes; the hard limit stays, so the destructor can raise the soft
    // limit again.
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
    // The tree is built with openat and mkdirat relative to the current level's descriptor,
    // holding at most two descriptors at a time.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        // Levels 0, 1000, 2000 and so on get a file f and a link out pointing outside the tree; a
        // depth of 25000 gives 25 of each.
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
    const RunDirs dirs = madeDirs((scratch / "out").string());
    ASSERT_FALSE(dirs.tempDir.empty());
    writeFile(scratch / "outside" / "secret", "stays");
    // Each link leads to outside, whose secret must survive, so cleanup must not follow links.
    makeDeepTree(dirs.tempDir, 25000, scratch / "outside");
    // 300 entries at the top level exceed the limit of 256 set below, so cleanup cannot keep a
    // descriptor per entry or per level.
    for (int i = 0; i < 300; ++i)
        writeFile(fs::path(dirs.tempDir) / ("wide" + std::to_string(i)), "");
    {
        // Scoped, so the limit is restored before the checks below.
        DescriptorLimit limit(256);
        testing::internal::CaptureStderr();
        StdConsole console;
        cleanup(planFor(dirs), console);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_FALSE(fs::exists(dirs.tempDir));
    EXPECT_FALSE(fs::exists(scratch / "out")) << "the output directory, empty now, goes too";
    EXPECT_EQ(testsupport::readFile(scratch / "outside" / "secret"), "stays");
}

TEST(Cleanup, TellsOnStandardErrorOfATemporaryDirectoryThatStays) {
    // A directory without write permission keeps its entries from an ordinary user; when the
    // tests run as root, the clean-up runs in a child process as nobody.
    ScratchDir scratch;
    const RunDirs dirs = madeDirs((scratch / "out").string());
    ASSERT_FALSE(dirs.tempDir.empty());
    const fs::path locked = fs::path(dirs.tempDir) / "customer" / "locked";
    writeFile(locked / "vantrel.xml", "<credentials/>");
    const fs::path report = scratch / "stderr.txt";
    // As root, permission bits would not stop removal; hence the ownership change and the drop to
    // uid and gid 65534 in the child.
    const bool root = geteuid() == 0;
    if (root) {
        // lchown changes the links themselves, not the targets outside the tree.
        for (const auto& e : fs::recursive_directory_iterator(scratch.path()))
            ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    }
    // Read and execute only, so a non-root owner cannot unlink the entries of locked.
    fs::permissions(locked, fs::perms(0555));
    // fork keeps the privilege drop and the standard error redirection out of the test process;
    // exit codes 2 and 3 tell which setup step failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        const int err = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(3);
        StdConsole console;
        cleanup(planFor(dirs), console);
        // _exit skips the stdio flush, so buffered error text is flushed first.
        console.flush();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Write permission is restored before the assertions, so a failed assertion still leaves a
    // tree that can be removed.
    fs::permissions(locked, fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // cleanup reports one line naming the temporary directory and the failing unlink with its
    // reason, and the file stays.
    EXPECT_EQ(testsupport::readFile(report),
              "veqlpkg: cannot remove the temporary directory " + dirs.tempDir + ": unlink " +
                  (locked / "vantrel.xml").string() + ": permission denied\n");
    EXPECT_TRUE(fs::exists(locked / "vantrel.xml"));
}
