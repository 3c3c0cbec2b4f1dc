// The run's endings: the one exception type that carries a fatal error up to the driver,
// which alone prints it, cleans up and picks the exit status.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

// Thrown by printErrorAndExit and caught only by the driver. `error.ending` says whether the
// driver prints "\rveqlpkg: <text>" and cleans up, or prints a dated log line and leaves the
// directories as they are; both end with status 1.
struct RunEnd {
    Error error;
};

// Returns "YYYY/MM/DD HH:MM:SS message\n" in local time: the form of a log line.
std::string formatLogLine(std::string_view message);

// Ends the run with err as its fatal error (see RunEnd). Only the commands and the driver
// call it; everything below them returns its errors.
[[noreturn]] void printErrorAndExit(Error err);
[[noreturn]] void printErrorAndExit(std::string text);
