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
    std::string okNote{};  // follows "ok" when it holds, such as " (key <fingerprint>, <user id>)"
};

// Returns the checks of a map in file order: the payload scan, each payload's gzip members,
// each tar payload's entries and its md5sum.txt, and the damage that ended the scan.
std::vector<CheckLine> checkMap(const InstallerMap& map);

// Returns the check of the installer at path against the MD5SUMS file beside it, when there is
// one: the last line for the installer's name counts, and a list without such a line fails
// with "not listed in MD5SUMS"; none without a list. Reads the whole installer for its digest
// only when it is listed.
std::optional<CheckLine> checkMd5Sums(const std::string& path);

// Whether a checksum list beside the installer must name it.
enum class SumsPresence {
    Optional,           // checked when it has a line for the installer
    NamesTheInstaller,  // checked when present; a list without the installer's line is a failure
    Required,           // its absence, or the absence of the line, is a failure
};

// Returns the check of the installer at path against SHA256SUMS beside it, as checkMd5Sums
// does; with Required a missing file or line is a failed check.
std::optional<CheckLine> checkSha256Sums(const std::string& path, SumsPresence presence);

// Returns the check of SHA256SUMS.gpg beside the installer at path: a good signature over the
// SHA256SUMS beside it by a key of the keyring (also a subkey's), not expired or revoked. The
// line holds with the key's fingerprint and user id as its note; a failure says what failed
// (missing or bad signature, key not in the keyring, expired or revoked key, a keyring or
// signature that is none).
CheckLine checkSignature(const std::string& path, const std::string& keyring);

// How check shows its checks.
enum class CheckForm { Text, Json };

// Runs the check of the installer at path: prints "<check>: ok" or "<check>: FAILED: <cause>"
// for every check and then "<path>: ok" or "<path>: FAILED (<n> of <m> checks)"; with
// CheckForm::Json writes instead one document to documentFd: format_version, installer,
// checks[{name, ok, cause}] and ok. A SHA256SUMS beside it is checked as MD5SUMS is; with a
// keyring it must name the installer and be signed by a key of the keyring (checkSignature).
// Returns success when every check holds, else a silent error (the verdict told it). Writes
// nothing else.
[[nodiscard]] Status checkInstaller(const ExtractReport& report, const std::string& path,
                                    const std::string& keyring = "",
                                    CheckForm form = CheckForm::Text, int documentFd = -1);
