// The command words: which command a word names, and the run settings each command needs.
#pragma once

#include <optional>
#include <string>

#include "cli/options.hpp"
#include "state/run_state.hpp"
#include "util/error.hpp"

// What the command check found: the canonical command name ("list", "download", "repackage",
// "extract"; empty for an unknown word), its kind, and the error that ends the run, if any.
struct CommandCheck {
    std::string name;
    CommandKind kind = CommandKind::List;
    std::optional<Error> error;
};

// Checks the command word and its argument. For rp/ex the argument must name a usable
// installer (installerPath is set to its absolute path, or cleared); ex also clears
// needsRepo/needsProduct/needsPlatform and sets tempDirPrefix to "ext". An unknown word gives
// "Invalid command: ..."; an argument after a command that takes none (also after an unknown
// word) gives "Only one command allowed. ...".
[[nodiscard]] CommandCheck verifyCommand(RunState& state, const std::string& word,
                                         const std::string& argument);

// Returns true for the words of the commands that only read an installer, without the catalog:
// check, verify and inspect. verifyCommand gives them the kinds Check and Inspect, clears
// needsRepo/needsProduct/needsPlatform, sets installerPath to the argument as given, and
// answers a missing argument with "usage: veqlpkg <word> INSTALLER".
bool isInstallerReadWord(const std::string& word);

// Returns the error for an option given to a command it does not apply to, none when every
// option fits: --json goes with ls and inspect only (the older commands keep the text that
// names ls alone), --dry-run and --sha256 with dl and rp only.
[[nodiscard]] std::optional<Error> checkCommandOptions(CommandKind kind, const Options& opts);
