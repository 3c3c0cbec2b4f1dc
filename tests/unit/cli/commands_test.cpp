// The command table: which command a word and its argument name, what the command needs, the
// installer check for the commands that take an installer, and the options each command takes.
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// A file the installer check takes for an installer: binary bytes, not text.
std::string makeInstaller(const ScratchDir& scratch) {
    const fs::path path = scratch / "LinuxInstaller";
    // The explicit length 20 keeps the embedded zero bytes. The split literal stops the hex escape
    // from absorbing the next letter.
    writeFile(path, std::string("\x7f"
                                "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0stub",
                                20));
    return path.string();
}

}  // namespace

// verifyCommand returns a CommandCheck holding a pointer to the matching table row, any error and
// the installer path. The row itself carries the needs flags and the temp prefix.
TEST(VerifyCommand, MapsCommandWordsAndRejectsWhatDoesNotFit) {
    ScratchDir scratch;
    const std::string installer = makeInstaller(scratch);
    const std::string hint = "\nRun -help to see usage";
    struct Case {
        std::string word, argument;
        std::string name;
        int kind;
        std::string error;  // empty: none; "*" any text
        std::string installerPath;
        bool needs;  // needsRepo, needsProduct and needsPlatform
        std::string prefix;
    };
    // A failed installer check still returns the repackage or extract row, while unknown words
    // return no row at all.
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
        {"ls", "--platform", "list", 0,
         "Only one command allowed. Unknown command argument: --platform" + hint, "", true, "tmp"},
        {"dl", "extra", "download", 1,
         "Only one command allowed. Unknown command argument: extra" + hint, "", true, "tmp"},
        // Unknown words, matched exactly, shown as typed.
        {"foo", "", "", 0, "Invalid command: foo" + hint, "", true, "tmp"},
        {"LS", "", "", 0, "Invalid command: LS" + hint, "", true, "tmp"},
        {"%s%d%%", "", "", 0, "Invalid command: %s%d%%" + hint, "", true, "tmp"},
        {"", "", "", 0, "Invalid command: " + hint, "", true, "tmp"},
        {"foo", "bar", "", 0, "Only one command allowed. Unknown command argument: bar" + hint, "",
         true, "tmp"},
        // The installer check fails: its error comes back at once, with the command's row.
        {"rp", "", "repackage", 2, "*", "", true, "tmp"},
        {"rp", (scratch / "missing").string(), "repackage", 2, "*", "", true, "tmp"},
        {"ex", (scratch / "missing").string(), "extract", 3, "*", "", false, "ext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " " + c.argument);
        const CommandCheck check = verifyCommand(c.word, c.argument);
        const CommandRow* row = check.row;
        // A null row compares as an empty name, which is what unknown words expect.
        EXPECT_EQ(row ? std::string(row->commandName) : "", c.name);
        if (row) {
            EXPECT_EQ(static_cast<int>(row->commandKind), c.kind);
        }
        // Exact cases compare message(), and their expected text ends with the hint. The "*" cases
        // only need a non-empty text.
        if (c.error.empty())
            EXPECT_FALSE(check.error) << check.error->message();
        else if (c.error == "*")
            EXPECT_TRUE(check.error && !check.error->text.empty());
        else
            EXPECT_EQ(check.error ? check.error->message() : "(none)", c.error);
        // The path is set only when the installer check passes; every other word and every failed
        // check expects it empty.
        EXPECT_EQ(check.installerPath, c.installerPath);
        // Without a row there are no flags or prefix to check.
        if (!row) continue;
        EXPECT_EQ(row->needsRepo, c.needs);
        EXPECT_EQ(row->needsProduct, c.needs);
        EXPECT_EQ(row->needsPlatform, c.needs);
        EXPECT_EQ(row->tempDirPrefix, c.prefix);
    }
}

// check and inspect read the installer they are given as typed: what is wrong with it is their
// report, only a missing one is refused here.
TEST(VerifyCommand, CommandsThatReadAFileTakeItAsTyped) {
    // Each literal is copied into a std::string so it can be joined with + in the trace and in the
    // usage text.
    for (const std::string word : {"check", "verify", "inspect"}) {
        SCOPED_TRACE(word);
        // A path that does not exist is accepted as typed here, whereas rp and ex refuse one.
        const CommandCheck given = verifyCommand(word, "no/such/installer");
        ASSERT_NE(given.row, nullptr);
        // These rows carry Phase::BeforeCatalog and none of the repo, product or platform needs.
        EXPECT_EQ(given.row->phase, Phase::BeforeCatalog);
        EXPECT_FALSE(given.error) << given.error->message();
        EXPECT_EQ(given.installerPath, "no/such/installer");
        EXPECT_FALSE(given.row->needsRepo || given.row->needsProduct || given.row->needsPlatform);

        // Only an empty argument is refused, with a usage line naming the word as typed, for
        // example "usage: veqlpkg verify INSTALLER".
        const CommandCheck missing = verifyCommand(word, "");
        ASSERT_TRUE(missing.error);
        EXPECT_EQ(missing.error->message(), "usage: veqlpkg " + word + " INSTALLER");
    }
}

// Options are checked against the row found for each word. Here dl and rp also accept --json, ex
// refuses each of the three flags, and help's refusal lists the six commands that take --json.
TEST(CommandOptions, RefuseOptionsGivenToACommandTheyDoNotApplyTo) {
    const std::string json = "--json applies to the ls command only";
    const std::string dryRun = "--dry-run applies to the dl and rp commands only";
    const std::string sha256 = "--sha256 applies to the dl and rp commands only";
    const struct {
        std::string word;
        bool json, dryRun, sha256;
        std::string error;  // empty: accepted
    } cases[] = {
        {"ls", false, false, false, ""},
        {"ls", true, false, false, ""},
        {"dl", false, true, true, ""},
        {"rp", false, true, true, ""},
        {"dl", true, false, false, ""},
        {"rp", true, true, true, ""},
        {"ex", true, false, false, json},
        {"ls", false, true, false, dryRun},
        {"ex", false, true, false, dryRun},
        {"ls", false, false, true, sha256},
        {"ex", false, false, true, sha256},
        {"inspect", true, false, false, ""},
        {"check", true, false, false, ""},
        {"inspect", false, true, false, dryRun},
        {"config", true, false, false, ""},
        {"config", false, true, false, dryRun},
        {"help", true, false, false,
         "--json applies to the ls, dl, rp, check, inspect and config commands only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // ASSERT_NE returns from the whole test on a null row, so a word with no row also skips
        // the remaining cases.
        const CommandRow* row = findCommand(c.word);
        ASSERT_NE(row, nullptr);
        Options opts;
        opts.json = c.json;
        opts.dryRun = c.dryRun;
        opts.sha256 = c.sha256;
        // Each refused case sets only the flag it expects to be named, so the message names that
        // flag alone.
        const auto err = checkCommandOptions(*row, opts);
        EXPECT_EQ(err ? err->message() : "", c.error);
    }
}
