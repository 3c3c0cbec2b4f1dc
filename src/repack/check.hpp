// The check command: the installer's payloads, their gzip checksums, their tar entries against
// md5sum.txt, and the file against the MD5SUMS beside it, one line per check and a verdict.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repack/installer_map.hpp"
#include "util/error.hpp"

// One check and its outcome: empty failure when it holds.
struct CheckLine {
    std::string what;
    std::optional<std::string> failure;
};

// Returns the checks of a map in file order: the payload scan, each payload's gzip members,
// each tar payload's entries and its md5sum.txt, and the damage that ended the scan.
std::vector<CheckLine> checkMap(const InstallerMap& map);

// Returns the check of the installer at path against the MD5SUMS file beside it, when there is
// one: the last line for the installer's name counts, and a list without such a line fails
// with "not listed in MD5SUMS"; none without a list. Reads the whole installer for its digest
// only when it is listed.
std::optional<CheckLine> checkMd5Sums(const std::string& path);

// Runs the check of the installer at path: prints "<check>: ok" or "<check>: FAILED: <cause>"
// for every check and then "<path>: ok" or "<path>: FAILED (<n> of <m> checks)". Returns
// success when every check holds, else a silent error (the verdict line told it). Writes
// nothing.
[[nodiscard]] Status checkInstaller(const ExtractReport& report, const std::string& path);
