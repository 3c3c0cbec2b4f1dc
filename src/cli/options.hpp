// The command-line option parser: the option table (names, kinds, defaults, descriptions) and
// the reading of one- or two-dash options up to the first positional word. It prints nothing;
// the caller decides what a help request or a rejected command line shows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/resolve.hpp"
#include "state/settings.hpp"
#include "util/error.hpp"

// The values of every option after parsing, plus the positional words that follow them.
struct Options {
    bool uber = false;
    bool devrepo = false;
    bool verifyrepo = false;
    bool version = false;
    bool verbose = false;
    bool debug = false;
    bool quiet = false;
    std::string repoUrl;
    std::string product = kProductAbsent;
    std::string platform;
    std::string outdir;
    std::int64_t downloadRetryCount = kDefaultRetryCount;
    std::string updateMkdocs;
    std::string inputDir;
    std::string arch = "x86-64";
    bool json = false;
    bool dryRun = false;
    bool sha256 = false;
    std::string cacheDir;
    std::string cacheMax;
    std::int64_t jobs = kDefaultJobs;
    bool progress = false;
    bool noProgress = false;
    bool noConfig = false;
    std::string mirror;        // --mirror: one base address for every file the run reads
    bool deleteStale = false;  // --delete: mirror removes the files no list names
    std::string sign;
    std::string signPassphraseFile;
    std::string keyring;
    bool sbom = false;
    std::string mirrorKeyring;  // --mirror-keyring: the mirror's catalog and lists must be signed

    std::vector<std::string> positional;
    std::vector<std::string_view> given;  // the names the command line set, in its order
};

enum class OptionKind { Flag, Text, Number };

// Where a parsed value is stored: a field of Options, by kind.
using OptionTarget = std::variant<bool Options::*, std::string Options::*, std::int64_t Options::*>;

// Whether a configuration file may set an option (a key of its name): Key, List (a key whose
// value may also be an array of strings), or No for what only makes sense for one run.
enum class FileKey { No, Key, List };

// One registered option. appliesTo names the commands it applies to by their first words
// ("" for every command); valueName is what the reference shows after a value option.
struct OptionEntry {
    std::string_view name;
    OptionKind kind;
    std::string_view defaultText;
    std::string_view description;
    OptionTarget target;
    std::string_view appliesTo = "";
    std::string_view valueName = "";
    FileKey fileKey = FileKey::No;
};

// The options in order of registration.
inline const std::array<OptionEntry, 31> kOptionTable{{
    {"uber", OptionKind::Flag, "false", "Build Uber packages", &Options::uber, "dl rp", "",
     FileKey::Key},
    {"devrepo", OptionKind::Flag, "false", "Use Dev Repo", &Options::devrepo, "ls dl rp mirror", "",
     FileKey::Key},
    {"verifyrepo", OptionKind::Flag, "false", "Use Verify Repo", &Options::verifyrepo,
     "ls dl rp mirror", "", FileKey::Key},
    {"version", OptionKind::Flag, "false", "print version and exit", &Options::version},
    {"verbose", OptionKind::Flag, "false", "Enable verbose output", &Options::verbose, "", "",
     FileKey::Key},
    {"debug", OptionKind::Flag, "false", "Enable debugging output", &Options::debug},
    {"quiet", OptionKind::Flag, "false", "Suppress non-error messages", &Options::quiet, "", "",
     FileKey::Key},
    {"repo_url", OptionKind::Text, "", "Linux Repo URL", &Options::repoUrl, "ls dl rp mirror",
     "URL", FileKey::Key},
    {"product", OptionKind::Text, kProductAbsent, "Desired product", &Options::product,
     "ls dl rp mirror", "RELEASE", FileKey::Key},
    {"platform", OptionKind::Text, "", "Desired platform(s)", &Options::platform, "ls dl rp mirror",
     "PLATFORMS", FileKey::List},
    {"outdir", OptionKind::Text, "", "Where to put the packages", &Options::outdir, "dl rp ex",
     "DIR", FileKey::Key},
    {"download_retry_count", OptionKind::Number, "5", "Number of retry attempts for download",
     &Options::downloadRetryCount, "ls dl rp mirror", "COUNT", FileKey::Key},
    {"updatemkdocs", OptionKind::Text, "",
     "Update the mkdocs file given with content from releaseinfo.json", &Options::updateMkdocs, "",
     "FILE"},
    {"inputdir", OptionKind::Text, "", "Where to find test Json input file releaseInfo.json",
     &Options::inputDir, "ls dl rp ex", "DIR"},
    {"arch", OptionKind::Text, "x86-64", "Specify architecture either x86 or ARM, defaults to x86",
     &Options::arch, "ls dl rp mirror", "ARCH", FileKey::Key},
    {"json", OptionKind::Flag, "false",
     "ls, inspect, check, config, dl, rp, mirror: print one JSON document", &Options::json,
     "ls dl rp check inspect config mirror"},
    {"dry-run", OptionKind::Flag, "false",
     "dl, rp: print the plan and free space; fetch no package, write no installer",
     &Options::dryRun, "dl rp mirror"},
    {"sha256", OptionKind::Flag, "false", "dl, rp: also write SHA256SUMS beside MD5SUMS",
     &Options::sha256, "dl rp", "", FileKey::Key},
    {"cache-dir", OptionKind::Text, "",
     "Keep verified downloads in this directory (default: $VEQLPKG_CACHE_DIR)", &Options::cacheDir,
     "dl rp mirror", "DIR", FileKey::Key},
    {"cache-max", OptionKind::Text, "",
     "Trim the cache to this size at the end of a run, such as 20G", &Options::cacheMax,
     "dl rp mirror", "SIZE", FileKey::Key},
    {"jobs", OptionKind::Number, "1", "Number of files to download at once (1 to 16)",
     &Options::jobs, "dl rp mirror", "N", FileKey::Key},
    {"progress", OptionKind::Flag, "false", "Show a progress line when stderr is a terminal",
     &Options::progress, "ls dl rp mirror", "", FileKey::Key},
    {"no-progress", OptionKind::Flag, "false", "Never show the progress line", &Options::noProgress,
     "ls dl rp mirror"},
    {"no-config", OptionKind::Flag, "false", "Read no configuration file", &Options::noConfig},
    {"mirror", OptionKind::Text, "",
     "Read every file from this mirror: https:// address or directory (default: $VEQLPKG_MIRROR)",
     &Options::mirror, "ls dl rp mirror", "URL|DIR", FileKey::Key},
    {"delete", OptionKind::Flag, "false",
     "mirror: remove files of the release that no list names any more", &Options::deleteStale,
     "mirror"},
    // Signing and bills of materials.
    {"sign", OptionKind::Text, "",
     "dl, rp: sign SHA256SUMS with this GnuPG key into SHA256SUMS.gpg (implies --sha256); "
     "mirror: sign the catalog and the lists",
     &Options::sign, "dl rp mirror", "KEY", FileKey::Key},
    {"sign-passphrase-file", OptionKind::Text, "",
     "dl, rp, mirror: read the signing key's passphrase from this file's first line",
     &Options::signPassphraseFile, "dl rp mirror", "FILE", FileKey::Key},
    {"keyring", OptionKind::Text, "",
     "check: require SHA256SUMS.gpg beside the installer signed by a key of this keyring",
     &Options::keyring, "check", "FILE"},
    {"sbom", OptionKind::Flag, "false",
     "dl, rp: write a CycloneDX bill of materials beside each installer; inspect: print it",
     &Options::sbom, "dl rp inspect", "", FileKey::Key},
    // Signed mirrors.
    {"mirror-keyring", OptionKind::Text, "",
     "With --mirror: use its catalog and lists only when signed by a key of this keyring",
     &Options::mirrorKeyring, "ls dl rp mirror", "FILE", FileKey::Key},
}};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Ok;
    std::string message;  // the complaint line (no line break) when outcome is Error
    Options options;      // the values read so far, and the positional words when Ok
};

// Parses the arguments after the program name. Returns Help for -h/-help/--h/--help and
// Error with the complaint line for anything the parser rejects; options read before that
// point keep their values (the repository flags among them choose the catalog the help shows).
// The values start from start (the defaults, or what the configuration files and the
// environment set); the names the arguments set are listed in `given`.
[[nodiscard]] ParseResult parseOptions(const std::vector<std::string>& args,
                                       const Options& start = Options{});

// Returns the complaint line (in the parser's form) for a download option whose value is out of
// its range: --jobs outside 1 to 16, a --cache-max that is no size; empty when all are usable.
std::string checkDownloadOptions(const Options& options);

// Returns the value of a number option's text: an optional sign, then decimal digits, a
// 0x/0o/0b prefix, or a leading 0 for octal, with single underscores between digits.
// The error is "parse error" or "value out of range" (64-bit signed).
[[nodiscard]] Result<std::int64_t> parseNumber(std::string_view text);

// Returns the value of a flag option's joined text (1 t T TRUE true True, 0 f F FALSE false
// False); any other text is the error "parse error".
[[nodiscard]] Result<bool> parseFlagValue(std::string_view text);

// Returns the architecture family for an --arch value: "x86" when it contains "x86-64" or
// "amd64", else "arm" when it contains "arm64" or "aarch64" (letter case ignored); "" when
// it names neither family.
std::string archFamilyFor(std::string_view archValue);
