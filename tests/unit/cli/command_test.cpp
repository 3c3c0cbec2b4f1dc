// The command word and its argument: which command they name, what the command needs, and
// the installer check for the commands that take an installer.
#include "cli/command.hpp"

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
    // The length 20 keeps the embedded zero bytes, where the char-pointer constructor would stop
    // at the first one. The literal is split after \x7f so that the hex escape does not run on
    // into the letter that follows.
    writeFile(path, std::string("\x7f"
                                "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0stub",
                                20));
    // The same path is the argument for the rp and ex cases and the installerPath those cases
    // expect.
    return path.string();
}

}  // namespace

// Each case runs verifyCommand on a fresh RunState and checks the returned name and kind, the
// error text, and the fields it leaves in the state. Unknown words expect an empty name and kind
// 0.
TEST(VerifyCommand, MapsCommandWordsAndRejectsWhatDoesNotFit) {
    ScratchDir scratch;
    const std::string installer = makeInstaller(scratch);
    // Every fixed error ends with this hint, so each expectation compares the whole text.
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
    // um and unmanaged map to download, like dl. Only the extract words expect needs false and the
    // ext prefix, and they expect this even when their installer check fails.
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
        // The installer check fails: its error comes back at once.
        {"rp", "", "", 0, "*", "", true, "tmp"},
        {"rp", (scratch / "missing").string(), "", 0, "*", "", true, "tmp"},
        {"ex", (scratch / "missing").string(), "", 0, "*", "", false, "ext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " " + c.argument);
        RunState state;
        // The field is preset so the test can tell whether verifyCommand wrote it. Only the
        // installer words may change it, and a failed check leaves it empty, as rp with an empty
        // argument expects.
        state.installerPath = "stale";
        auto [name, kind, err] = verifyCommand(state, c.word, c.argument);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(static_cast<int>(kind), c.kind);
        // The streamed err->text is evaluated only when the expectation fails, which is when err
        // is set.
        if (c.error.empty())
            EXPECT_FALSE(err) << err->text;
        else if (c.error == "*")
            EXPECT_TRUE(err && !err->text.empty());
        else
            EXPECT_EQ(err ? err->text : "(none)", c.error);
        // Every other word must leave the preset value, including unknown words and words refused
        // for an extra argument.
        EXPECT_EQ(state.installerPath,
                  c.word == "rp" || c.word == "ex" || c.word == "repackage" || c.word == "extract"
                      ? c.installerPath
                      : "stale");
        // True and tmp are expected for every word except the extract ones, unknown words
        // included.
        EXPECT_EQ(state.needsRepo, c.needs);
        EXPECT_EQ(state.needsProduct, c.needs);
        EXPECT_EQ(state.needsPlatform, c.needs);
        EXPECT_EQ(state.tempDirPrefix, c.prefix);
    }
}

// Each case sets the three flags on fresh Options and expects no error or that flag's message.
// --json is refused outside List; --dry-run and --sha256 are refused outside Download and
// Repackage.
TEST(CommandOptions, RefuseOptionsGivenToACommandTheyDoNotApplyTo) {
    using K = CommandKind;
    const std::string json = "--json applies to the ls command only";
    const std::string dryRun = "--dry-run applies to the dl and rp commands only";
    const std::string sha256 = "--sha256 applies to the dl and rp commands only";
    const struct {
        K kind;
        bool json, dryRun, sha256;
        std::string error;  // empty: accepted
    } cases[] = {
        {K::List, false, false, false, ""},      {K::List, true, false, false, ""},
        {K::Download, false, true, true, ""},    {K::Repackage, false, true, true, ""},
        {K::Download, true, false, false, json}, {K::Extract, true, false, false, json},
        {K::List, false, true, false, dryRun},   {K::Extract, false, true, false, dryRun},
        {K::List, false, false, true, sha256},   {K::Extract, false, false, true, sha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Options opts;
        opts.json = c.json;
        opts.dryRun = c.dryRun;
        opts.sha256 = c.sha256;
        // An accepted combination returns an empty result, which compares as an empty string.
        const auto err = checkCommandOptions(c.kind, opts);
        EXPECT_EQ(err ? err->text : "", c.error);
    }
}
