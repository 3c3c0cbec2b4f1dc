/*
 * Checks three parts of the command-line driver with table-driven cases. verifyCommand takes a
 * command word and at most one argument, and returns the command's name, numeric kind and error.
 * It also sets the installer path, the repo, product and platform needs, and the temp-directory
 * prefix on the RunState. printRunHeader is compared with exact stdout for list, download and
 * extract setups. The interrupt watcher runs in a forked death test that signals itself and must
 * exit with the signal status after removing the run's directories.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "cli/command.hpp"
#include "cli/interrupt.hpp"
#include "cli/run_header.hpp"
#include "cli/workdirs.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// A file the installer check takes for an installer: binary bytes, not text.
std::string makeInstaller(const ScratchDir& scratch) {
    const fs::path path = scratch / "LinuxInstaller";
    // The explicit length of 20 is needed because the literal holds NUL bytes that would otherwise
    // end the string early.
    writeFile(path, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0stub", 20));
    return path.string();
}

}  // namespace

TEST(VerifyCommand, MapsCommandWordsAndRejectsWhatDoesNotFit) {
    ScratchDir scratch;
    const std::string installer = makeInstaller(scratch);
    // Every rejection message ends with this hint, so the error rows append it.
    const std::string hint = "\nRun -help to see usage";
    struct Case {
        std::string word, argument;
        std::string name;
        std::int64_t kind;
        std::string error;  // empty: none; "*" any text
        std::string installerPath;
        bool needs;          // needsRepo, needsProduct and needsPlatform
        std::string prefix;
    };
    // Name and kind are checked on error rows too. A rejected extra argument keeps the recognised
    // command's name and kind. Unknown words and failed installer checks return an empty name and
    // kind 0. The foo/bar row shows that the extra-argument check wins over the unknown-word one.
    const std::vector<Case> cases = {
        {"ls", "", "list", 0, "", "", true, "tmp"},
        {"list", "", "list", 0, "", "", true, "tmp"},
        {"dl", "", "download", 1, "", "", true, "tmp"},
        {"download", "", "download", 1, "", "", true, "tmp"},
        {"um", "", "download", 1, "", "", true, "tmp"},
        {"unmanaged", "", "download", 1, "", "", true, "tmp"},
        {"rp", installer, "repackage", 2, "", installer, true, "tmp"},
        {"repackage", installer, "repackage", 2, "", installer, true, "tmp"},
        {"ex", installer, "extract", 3, "", installer, false, "ext"},
        {"extract", installer, "extract", 3, "", installer, false, "ext"},
        // A command that takes no argument.
        {"ls", "--platform", "list", 0, "Only one command allowed. Unknown command argument: --platform" + hint, "",
         true, "tmp"},
        {"dl", "extra", "download", 1, "Only one command allowed. Unknown command argument: extra" + hint, "", true,
         "tmp"},
        // Unknown words, matched exactly, shown as typed.
        {"foo", "", "", 0, "Invalid command: foo" + hint, "", true, "tmp"},
        {"LS", "", "", 0, "Invalid command: LS" + hint, "", true, "tmp"},
        {"%s%d%%", "", "", 0, "Invalid command: %s%d%%" + hint, "", true, "tmp"},
        {"", "", "", 0, "Invalid command: " + hint, "", true, "tmp"},
        {"foo", "bar", "", 0, "Only one command allowed. Unknown command argument: bar" + hint, "", true, "tmp"},
        // The installer check fails: its error comes back at once.
        {"rp", "", "", 0, "*", "", true, "tmp"},
        {"rp", (scratch / "missing").string(), "", 0, "*", "", true, "tmp"},
        {"ex", (scratch / "missing").string(), "", 0, "*", "", false, "ext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " " + c.argument);
        RunState state;
        // Preset so the check below can see that only the four installer words overwrite
        // installerPath; when the installer check fails, it ends up empty.
        state.installerPath = "stale";
        auto [name, kind, err] = verifyCommand(state, c.word, c.argument);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(kind, c.kind);
        // The streamed text is evaluated only when the expectation fails, which is the only time
        // err is set and can be dereferenced.
        if (c.error.empty()) EXPECT_FALSE(err) << err->text;
        else if (c.error == "*") EXPECT_TRUE(err && !err->text.empty());
        else EXPECT_EQ(err ? err->text : "(none)", c.error);
        EXPECT_EQ(state.installerPath, c.word == "rp" || c.word == "ex" || c.word == "repackage" ||
                                               c.word == "extract"
                                           ? c.installerPath
                                           : "stale");
        // The failing ex row still expects false needs and the ext prefix, so these are set before
        // the installer check returns its error.
        EXPECT_EQ(state.needsRepo, c.needs);
        EXPECT_EQ(state.needsProduct, c.needs);
        EXPECT_EQ(state.needsPlatform, c.needs);
        EXPECT_EQ(state.tempDirPrefix, c.prefix);
    }
}

TEST(RunHeader, PrintsTheLinesTheCommandNeeds) {
    struct Case {
        std::string what;
        std::function<void(RunState&)> setup;
        std::string expected;
    };
    auto selection = [](RunState& s) {
        s.repoUrl = "https://repo.example/linuxrepo/veq14.3RU9";
        s.platforms = {"rhel8", "ubuntu22"};
        s.productName = "VEQ14.3RU9";
        s.outDir = "/w/REZURazeduv";
        s.tempDir = "/w/REZURazeduv/tmp42";
    };
    // When no archFamily is set, the list case prints x86, and platforms are printed
    // space-separated in brackets. Extract clears all three needs flags, drops the repo, platform,
    // arch and product lines, and adds the installer line. Download sets kind 1 and verbose and
    // gains Output Dir and Temp Dir.
    const std::vector<Case> cases = {
        {"list",
         [&](RunState& s) {
             selection(s);
             s.commandName = "list";
         },
         "Command :    list\n"
         "Repo URL:    https://repo.example/linuxrepo/veq14.3RU9\n"
         "Platform:    [rhel8 ubuntu22]\n"
         "Arch    :    x86\n"
         "Product:     VEQ14.3RU9\n"},
        {"verbose download on arm",
         [&](RunState& s) {
             selection(s);
             s.commandName = "download";
             s.commandKind = 1;
             s.verbose = true;
             s.archFamily = "arm";
             s.platforms = {"all"};
         },
         "Command :    download\n"
         "Output Dir:  /w/REZURazeduv\n"
         "Temp Dir:    /w/REZURazeduv/tmp42\n"
         "Repo URL:    https://repo.example/linuxrepo/veq14.3RU9\n"
         "Platform:    [all]\n"
         "Arch    :    arm\n"
         "Product:     VEQ14.3RU9\n"},
        {"extract",
         [&](RunState& s) {
             selection(s);
             s.commandName = "extract";
             s.commandKind = 3;
             s.installerPath = "/w/LinuxInstaller";
             s.needsRepo = s.needsProduct = s.needsPlatform = false;
         },
         "Command :    extract\n"
         "Installer :  /w/LinuxInstaller\n"
         "Output Dir:  /w/REZURazeduv\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunState state;
        c.setup(state);
        testing::internal::CaptureStdout();
        printRunHeader(state);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST(InterruptWatcher, CleansUpAndEndsWithTheSignalStatus) {
    struct Case {
        int signo;
        bool detached;  // the run has already let go of its state
        int status;
        bool tempRemoved;
        std::string printed;
    };
    // Statuses are 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM. The detached
    // row still exits with 143 but prints nothing and leaves both directories.
    const std::vector<Case> cases = {
        {SIGINT, false, 130, true, "Cleaning up tempdir .*/tmp[0-9]+\n<end>"},
        {SIGTERM, false, 143, true, "Cleaning up tempdir .*/tmp[0-9]+\n<end>"},
        {SIGTERM, true, 143, false, "^<end>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signo << " detached " << c.detached);
        ScratchDir scratch;
        RunState state;
        state.verbose = true;
        // The tmp[0-9]+ pattern expects a numbered tmp directory under the output path. The
        // partial file makes it non-empty, so clean-up has to remove its contents.
        ASSERT_TRUE(getTempDir(state, (scratch / "out").string()));
        writeFile(fs::path(state.tempDir) / "partial.rpm", "half");
        // The block runs in a forked child. stdout is duplicated onto stderr because EXPECT_EXIT
        // matches the child's stderr. <end> becomes the $ anchor, so the detached row requires
        // empty output.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                startInterruptWatcher(state);
                if (c.detached) stopInterruptWatcher();
                kill(getpid(), c.signo);
                // Both signals are blocked here; only the watcher can end the process.
                for (;;) pause();
            },
            testing::ExitedWithCode(c.status), std::regex_replace(c.printed, std::regex("<end>"), "$"));
        // The child's removals act on the shared filesystem, so the parent sees them; the output
        // directory must go along with the temp directory.
        EXPECT_EQ(!fs::exists(state.tempDir), c.tempRemoved);
        EXPECT_EQ(!fs::exists(state.outDir), c.tempRemoved);
    }
}
