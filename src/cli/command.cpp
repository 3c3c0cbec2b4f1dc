// The command words.
#include "cli/command.hpp"

#include "repack/installer_check.hpp"

namespace {

// The leading newline puts the hint on its own line below the message it is appended to.
constexpr const char* kUsageHint = "\nRun -help to see usage";

// Only these two kinds reach the final argument test with an argument allowed, because Check and
// Inspect return before that test.
bool takesInstaller(CommandKind kind) {
    return kind == CommandKind::Repackage || kind == CommandKind::Extract;
}

}  // namespace

CommandCheck verifyCommand(RunState& state, const std::string& word, const std::string& argument) {
    CommandCheck check;
    if (word == "ls" || word == "list") {
        check.name = "list";
        check.kind = CommandKind::List;
    } else if (word == "dl" || word == "download" || word == "um" || word == "unmanaged") {
        check.name = "download";
        check.kind = CommandKind::Download;
    } else if (word == "rp" || word == "repackage" || word == "ex" || word == "extract") {
        // Only ex clears the needs flags and sets the prefix, and it does so before the installer
        // check, so they stay changed even when the installer is refused.
        const bool extract = word == "ex" || word == "extract";
        if (extract) {
            state.needsRepo = false;
            state.needsProduct = false;
            state.needsPlatform = false;
            state.tempDirPrefix = "ext";
        }
        auto path = verifyLinuxInstaller(state, argument);
        // A refused installer leaves installerPath empty rather than holding an earlier value.
        state.installerPath = path ? *path : std::string();
        if (!path) {
            check.error = path.error();
            return check;
        }
        check.name = extract ? "extract" : "repackage";
        check.kind = extract ? CommandKind::Extract : CommandKind::Repackage;
    } else if (isInstallerReadWord(word)) {
        const bool inspect = word == "inspect";
        check.name = inspect ? "inspect" : "check";
        check.kind = inspect ? CommandKind::Inspect : CommandKind::Check;
        state.needsRepo = false;
        state.needsProduct = false;
        state.needsPlatform = false;
        state.installerPath = argument;
        // Kind, name and flags are set before the empty-argument test, so a usage error still
        // carries Check or Inspect.
        if (argument.empty()) check.error = Error{"usage: veqlpkg " + word + " INSTALLER"};
        return check;
    } else {
        check.error = Error{"Invalid command: " + word + kUsageHint};
    }

    // An unknown word reaches here with the default kind List, so an argument after it replaces
    // the "Invalid command" error with this one.
    if (!takesInstaller(check.kind) && !argument.empty())
        check.error =
            Error{"Only one command allowed. Unknown command argument: " + argument + kUsageHint};
    return check;
}

bool isInstallerReadWord(const std::string& word) {
    return word == "check" || word == "verify" || word == "inspect";
}

std::optional<Error> checkCommandOptions(CommandKind kind, const Options& opts) {
    const bool builds = kind == CommandKind::Download || kind == CommandKind::Repackage;
    // Check is tested first so its refusal names both ls and inspect; the next test then lets List
    // and Inspect through.
    if (opts.json && kind == CommandKind::Check)
        return Error{"--json applies to the ls and inspect commands only"};
    if (opts.json && kind != CommandKind::List && kind != CommandKind::Inspect)
        return Error{"--json applies to the ls command only"};
    if (opts.dryRun && !builds) return Error{"--dry-run applies to the dl and rp commands only"};
    if (opts.sha256 && !builds) return Error{"--sha256 applies to the dl and rp commands only"};
    return std::nullopt;
}
