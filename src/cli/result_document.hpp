// The JSON result of the commands that build installers or mirror a release (dl, rp and mirror
// under --json): what the run made, or the error that ended it and what it had made by then.
// The field names are stable; the README lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/build_context.hpp"
#include "repo/mirror.hpp"
#include "util/error.hpp"

// The document's layout version; it grows only when a field changes meaning or goes away.
inline constexpr int kResultFormatVersion = 1;

// Which result a command's document carries.
enum class ResultKind { Installers, Mirror };

// What a run with a result document has made so far.
struct RunResult {
    std::vector<InstallerRecord> installers;  // dl, rp: in the order they were announced
    std::optional<MirrorSummary> mirror;      // mirror: once it has ended well
};

// What the document says about the run besides its result.
struct ResultHeading {
    ResultKind kind;
    std::string_view command;  // the command's name: "download", "repackage", "mirror"
    std::string release;
    std::string dir;  // the output directory (dl, rp) or the mirror directory
    bool dryRun = false;
};

// Returns the JSON text (indented by two, ending in a line feed) of a run that ended well:
// "format_version", "command", "release", "outdir" (mirror: "dir"), "dry_run", then for dl and
// rp "installers" (each "path", "platforms", "size", "md5", "sha256" and "packages" with
// "name", "version", "architecture", "file_name" and "md5"; size and digests null in a dry
// run), for mirror "fetched", "kept", "removed", "bytes_fetched" and "files" (each "path" and
// "action"). A text that is not UTF-8 is written with U+FFFD in place of its bad bytes.
std::string resultDocument(const ResultHeading& heading, const RunResult& result);

// Returns the JSON text of a run that err ended with status: "format_version", "command",
// "error" (the fatal line's text, its lines joined by line feeds), "status" and, for dl and rp,
// the "installers" built before the failure.
std::string failureDocument(ResultKind kind, std::string_view command, const RunResult& result,
                            const Error& err, int status);
