// The command words: which command a word names, and the run settings each command needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "util/error.hpp"
#include "state/run_state.hpp"

// Returns the canonical command name, its kind (0 list, 1 download, 2 repackage, 3 extract)
// and an error. For rp/ex the argument must name a usable installer (installerPath is set to
// its absolute path, or cleared); ex also clears needsRepo/needsProduct/needsPlatform and sets
// tempDirPrefix to "ext". An unknown word gives "Invalid command: ..."; an argument after a
// command that takes none (also after an unknown word) gives "Only one command allowed. ...".
[[nodiscard]] std::tuple<std::string, std::int64_t, std::optional<Error>> verifyCommand(
    RunState& state, const std::string& word, const std::string& argument);
