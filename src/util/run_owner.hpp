// The marker a run leaves in a temporary directory it owns, naming its process so that a reused
// process number is not taken for it, and the removal of marked directories whose owner is gone
// (left behind by a run that was killed).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The marker's file name inside the directory it marks.
inline constexpr std::string_view kOwnerMarkerName = ".run-owner";

// A process as the marker names it: its number and start time (clock ticks after boot), the
// boot it belongs to and the machine.
struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long startTicks = 0;
    std::string bootId;
    std::string host;
};

// Returns the identity of process pid as /proc tells it; an error when it cannot be read (no
// such process, or no /proc).
[[nodiscard]] Result<ProcessIdentity> processIdentity(pid_t pid);

// Writes the marker of owner into the directory dir (mode 0600, never through a link).
[[nodiscard]] Status writeOwnerMarker(const std::string& dir, const ProcessIdentity& owner);

// What a marker says of its owner.
enum class OwnerState {
    Running,  // the process named still runs (or cannot be told apart from one that does)
    Gone,     // it ended: no such process, another start time, a zombie, or the machine rebooted
    Unknown,  // no valid marker: none, a link, another user's, malformed, or another machine's
};

// Reads the marker of the directory named name in the directory parentFd (a real directory of
// this user, not a link) and says whether its owner is gone.
[[nodiscard]] OwnerState ownerOfDir(int parentFd, const std::string& name);

// Removes each directory in parent whose name is prefix followed by decimal digits and whose
// marker names an owner that is gone, and returns the paths removed. Nothing else is removed:
// not a directory without a valid marker, nor one whose owner runs, nor a symbolic link (never
// followed), nor a file.
std::vector<std::string> removeAbandonedDirs(const std::string& parent, std::string_view prefix);
