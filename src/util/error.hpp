// Error values shared by every module, and the helper that turns errno into an error that
// keeps the operation and the path.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

// How a fatal error ends the run: through the common fatal path ("\rveqlpkg: <text>" on
// standard error, clean-up, status 1), or with a dated log line and status 1 but no clean-up
// (the few places where a failed bundle or management file must leave the directory behind).
enum class Ending { FatalLine, LogLine };

// An error as the user sees it: its text is printed as it stands.
struct Error {
    std::string text;
    Ending ending = Ending::FatalLine;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Returns an unexpected value carrying the given text, for `return fail("...")`.
inline tl::unexpected<Error> fail(std::string text) {
    return tl::unexpected(Error{std::move(text)});
}
inline tl::unexpected<Error> fail(Error err) { return tl::unexpected(std::move(err)); }

// Returns an error that ends the run with a dated log line instead of the fatal line.
inline tl::unexpected<Error> failWithLogLine(std::string text) {
    return tl::unexpected(Error{std::move(text), Ending::LogLine});
}

// Returns the operating system's reason for errnum in lower case ("no such file or directory").
std::string errnoText(int errnum);

// Returns the error "op path: reason" for errnum, the form every system error keeps.
Error sysError(std::string_view op, std::string_view path, int errnum);
