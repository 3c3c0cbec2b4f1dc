// Error values shared by every module, and the helper that turns errno into an error that
// keeps the operation and the path.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

// How a fatal error ends the run: through the common fatal path ("\rveqlpkg: <text>" on
// standard error, clean-up, status 1), with a dated log line and status 1 (the few places of a
// failed bundle or management file; the temporary directory is still removed, without the
// clean-up's own lines), or silently with status 1 (a command whose report already gave its
// verdict, such as check).
enum class Ending { FatalLine, LogLine, Silent };

// An error as the user sees it. `text` is its first line and `detail` the lines shown below it
// (an empty line counts), so no text carries a line break. `trace` is what the failing step
// shows on standard output before the run ends with the error (such as "extract: open error
// ..."): the driver prints it once, right before the fatal line.
struct Error {
    std::string text;
    std::vector<std::string> detail = {};
    Ending ending = Ending::FatalLine;
    std::string trace = {};

    // Returns the lines of the error joined by line feeds, as the fatal line shows them.
    std::string message() const;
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
    return tl::unexpected(Error{std::move(text), {}, Ending::LogLine});
}

// Returns the error of a Result or Status as an unexpected value, to pass it on unchanged:
// `if (!x) return passOn(x);`.
template <class E>
tl::unexpected<Error> passOn(const E& failed) {
    return tl::unexpected(failed.error());
}

// Returns the operating system's reason for errnum in lower case ("no such file or directory").
std::string errnoText(int errnum);

// Returns the error "op path: reason" for errnum, the form every system error keeps.
Error sysError(std::string_view op, std::string_view path, int errnum);
