// The `help` reference: every command and option, the environment, the configuration files,
// the exit statuses and examples, generated from the command and option tables so that it
// follows them. Release and platform names come from the catalog built into the program.
#pragma once

#include <string>
#include <string_view>

#include "state/release_info.hpp"
#include "util/error.hpp"

// Returns the whole reference; builtin is the catalog built into the program, whose latest
// release and its first platforms fill the examples.
[[nodiscard]] std::string reference(const Release_Info& builtin);

// Returns the reference of the command word names (any of its words), or the error
// "help: no command <word>" for a word that names none.
[[nodiscard]] Result<std::string> commandReference(std::string_view word,
                                                   const Release_Info& builtin);

// Returns an example command line with @RELEASE@, @PLATFORM@ and @PLATFORMS@ replaced by the
// builtin catalog's latest release, its first platform and its first two platforms.
[[nodiscard]] std::string exampleLine(std::string_view example, const Release_Info& builtin);
