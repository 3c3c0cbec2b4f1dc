// Error values shared by every module, the helper that turns errno into an error that keeps
// the operation and the path, and the exceptions that carry the run's endings up to main.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

// An error as the user sees it: its text is printed as it stands.
struct Error {
    std::string text;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Returns an unexpected value carrying the given text, for `return fail("...")`.
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }
inline tl::unexpected<Error> fail(Error err) { return tl::unexpected(std::move(err)); }

// Returns the operating system's reason for errnum in lower case ("no such file or directory").
std::string errnoText(int errnum);

// Returns the error "op path: reason" for errnum, the form every system error keeps.
Error sysError(std::string_view op, std::string_view path, int errnum);

// Thrown by printErrorAndExit: main prints "\rveqlpkg: <text>", cleans up and exits with 1.
struct FatalExit {
    std::string text;
};

// Thrown where a run ends with a dated log line on standard error and status 1, without
// clean-up.
struct LogFatalExit {
    std::string message;
};

// Thrown where a run ends early but in order (help, --version, a finished page update).
struct ExitRequest {
    int status;
};

// Returns "YYYY/MM/DD HH:MM:SS message\n" in local time: the form of a log line.
std::string formatLogLine(std::string_view message);

// Ends the run through the common fatal path ("\rveqlpkg: <text>" on standard error,
// clean-up, status 1). It throws FatalExit, which only main catches; it never returns.
[[noreturn]] void printErrorAndExit(const Error& err);
[[noreturn]] void printErrorAndExit(std::string text);
