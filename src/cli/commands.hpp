// The command table: one row per command with its words, what it needs from the run, which of
// the newer options it takes, and the function that runs it. The driver, the command check and
// the option check read the table; a new command is a row and a function.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/layered_options.hpp"
#include "cli/options.hpp"
#include "cli/result_document.hpp"
#include "state/release_info.hpp"
#include "state/run_dirs.hpp"
#include "state/selection.hpp"
#include "state/settings.hpp"
#include "util/error.hpp"

class Clock;
class Console;
class Fetcher;
class Signer;

// The command a run executes; the numbers are the ones the commands are known by.
enum class CommandKind {
    List = 0,
    Download = 1,
    Repackage = 2,
    Extract = 3,
    Check = 4,
    Inspect = 5,
    Help = 6,
    Config = 7,
    Mirror = 8
};

// When a command runs: after the catalog is loaded and the directories are made, or at once,
// reading one installer without the catalog and writing nothing.
enum class Phase { AfterCatalog, BeforeCatalog };

// What the word after the command word is.
enum class Argument {
    None,       // there must be none
    Installer,  // an installer, checked (verifyLinuxInstaller) and made absolute
    File,       // an installer to read, as given; the command reports what is wrong with it
    Topic,      // an optional command word
    Directory,  // a directory to write into, as given
};

// The newer options a command takes; any other of them is refused.
enum AcceptedOption : unsigned {
    kAcceptsJson = 1u << 0,
    kAcceptsDryRun = 1u << 1,
    kAcceptsSha256 = 1u << 2,
    kAcceptsDelete = 1u << 3,
    kAcceptsSign = 1u << 4,     // --sign and --sign-passphrase-file
    kAcceptsKeyring = 1u << 5,  // also right after the command word
    kAcceptsSbom = 1u << 6,     // also right after the command word
};

// What a command runs with. The parts are the run's; fetcher is null for the commands that run
// before the catalog, documentFd is -1 unless --json gave standard output to a document.
struct CommandRun {
    const Settings& settings;
    const Release_Info& releaseInfo;
    const Selection& selection;
    const RunDirs& dirs;
    const std::string& installerPath;
    const Fetcher* fetcher;
    Console& console;
    const Clock& clock;
    int documentFd = -1;
    std::string_view topic = {};                   // help: the command word asked about, if any
    const LayeredOptions* layered = nullptr;       // config: the options and their origins
    const std::string* catalogDocument = nullptr;  // the loaded catalog's bytes, when loaded
    // --sign: signs SHA256SUMS at the end of the build; mirror: the catalog and the lists
    const Signer* signer = nullptr;
    // --json on a row with a result document: what the command made, for the driver to write.
    RunResult* result = nullptr;
};

using CommandFunction = Status (*)(const CommandRun& run);

struct CommandRow {
    std::vector<std::string_view> words;  // the first is the usual short word
    std::string_view commandName;         // the canonical name the run header shows
    CommandKind commandKind;
    Phase phase;
    // What the run resolves before the command: repository address, release, platforms.
    bool needsRepo = true;
    bool needsProduct = true;
    bool needsPlatform = true;
    std::string_view tempDirPrefix = "tmp";
    Argument argument = Argument::None;
    unsigned accepts = 0;  // AcceptedOption bits
    // Accepted options the refusals of the other commands leave unnamed: their texts were
    // fixed before this command took the option ("--json applies to the ls command only").
    unsigned unnamedAccepts = 0;
    bool jsonAfterArgument = false;  // "--json" may follow the argument (inspect INSTALLER --json)
    bool buildsInstallers = false;   // takes the download options, the cache and SOURCE_DATE_EPOCH
    bool keepsTempDir = false;       // its result stays in the temporary directory
    bool showsOutputDir = true;      // the run header names the output directory
    bool usesCache = false;          // takes the cache without building installers
    bool namedInRefusals = true;     // named when another command refuses an option it takes
    // With --json the driver writes the document of its result at the end of the run, also
    // after a failure (see result_document.hpp); the other JSON commands write their own.
    std::optional<ResultKind> resultDocument = std::nullopt;
    std::string_view summary;  // one line for the reference
    // Command lines for the reference; @RELEASE@, @PLATFORM@ and @PLATFORMS@ stand for names of
    // the built-in catalog's latest release.
    std::vector<std::string_view> examples = {};
    CommandFunction run = nullptr;
};

// Returns the command table, in the order the reference lists the commands.
std::span<const CommandRow> commandTable();

// Returns the row a word names (letter case counts), or nullptr.
const CommandRow* findCommand(std::string_view word);

// What the command check found: the row (null for an unknown word), the installer's path and
// the error that ends the run, if any.
struct CommandCheck {
    const CommandRow* row = nullptr;
    std::string installerPath;
    std::optional<Error> error;
};

// Checks the command word and its argument. A row that takes an installer checks it
// (verifyLinuxInstaller) and gives its absolute path; one that takes a file gives it as typed.
// An unknown word gives "Invalid command: <word>" (with "Run -help to see usage" below); an
// argument after a command that takes none (also after an unknown word) gives "Only one
// command allowed. Unknown command argument: <argument>" (likewise).
[[nodiscard]] CommandCheck verifyCommand(const std::string& word, const std::string& argument);

// Returns the error for an option given to a command it does not apply to, none when every
// option fits. The error names the commands that take the option: those of the same phase
// where any of them does, else all of them ("--json applies to the ls command only").
[[nodiscard]] std::optional<Error> checkCommandOptions(const CommandRow& row, const Options& opts);
