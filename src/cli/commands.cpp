// The command table and the functions its rows run.
#include "cli/commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "catalog/document.hpp"
#include "catalog/repo_address.hpp"
#include "cli/reference.hpp"
#include "installer/unmanaged.hpp"
#include "net/fetcher.hpp"
#include "repack/check.hpp"
#include "repack/extract.hpp"
#include "repack/inspect.hpp"
#include "repack/inspect_sbom.hpp"
#include "repack/installer_check.hpp"
#include "repack/repackage.hpp"
#include "repo/list.hpp"
#include "repo/mirror.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"

namespace {

// The hint is passed to Error as a separate part rather than appended to the message, so it needs
// no leading newline.
constexpr const char* kUsageHint = "Run -help to see usage";

// The fetcher is dereferenced, so only rows that run after the catalog, whose runs carry a
// fetcher, may build this context.
RepoContext repoContext(const CommandRun& run) {
    return RepoContext{*run.fetcher, run.releaseInfo, run.selection, run.dirs.tempDir,
                       run.settings.level};
}

// The builders receive the result's installer list only when the run carries a result, that is
// --json on a row with a result document; otherwise they get null.
BuildRun buildRun(const CommandRun& run) {
    return BuildRun{run.settings,  run.releaseInfo,
                    run.selection, run.dirs,
                    *run.fetcher,  run.clock,
                    run.signer,    run.result != nullptr ? &run.result->installers : nullptr};
}

ExtractReport extractReport(const CommandRun& run) {
    return ExtractReport{run.console, run.settings.level.verbose};
}

// --json picks the JSON listing; documentFd is -1 unless --json gave standard output to the
// document.
Status runList(const CommandRun& run) {
    return list(repoContext(run), run.settings.json ? ListingForm::Json : ListingForm::Tables,
                run.documentFd);
}

Status runDownload(const CommandRun& run) { return unmanaged(buildRun(run)); }

Status runRepackage(const CommandRun& run) { return repackage(buildRun(run), run.installerPath); }

// The extracted value itself is dropped: only a failure matters, and the unpacked files stay in
// the temporary directory, which the extract row keeps.
Status runExtract(const CommandRun& run) {
    auto extracted =
        extract(extractReport(run), run.installerPath, run.dirs.tempDir, CountLine::Shown);
    if (!extracted) return passOn(extracted);
    return {};
}

Status runCheck(const CommandRun& run) {
    return checkInstaller(extractReport(run), run.installerPath, run.settings.keyring,
                          run.settings.json ? CheckForm::Json : CheckForm::Text, run.documentFd);
}

// --sbom is tested before the form; checkCommandOptions refuses --sbom together with --json, so
// the SBOM path never meets a JSON request.
Status runInspect(const CommandRun& run) {
    if (run.settings.sbom)
        return inspectSbom(extractReport(run), run.installerPath, run.settings.sourceDate,
                           run.clock);
    return inspectInstaller(extractReport(run), run.installerPath,
                            run.settings.json ? InspectForm::Json : InspectForm::Text,
                            run.documentFd);
}

// Returns the catalog built into the program (empty if it does not read, which its tests
// rule out).
Release_Info builtinCatalog() {
    auto info = readReleaseInfo(builtinReleaseInfo());
    // An unreadable built-in catalog gives an empty Release_Info, so help still prints rather than
    // failing.
    return info ? std::move(*info) : Release_Info{};
}

Status runHelp(const CommandRun& run) {
    const Release_Info builtin = builtinCatalog();
    // No topic prints the whole reference; verifyCommand has already refused an unknown topic, but
    // a failure of commandReference is still passed on.
    if (run.topic.empty()) {
        run.console.out(reference(builtin));
        return {};
    }
    auto text = commandReference(run.topic, builtin);
    if (!text) return passOn(text);
    run.console.out(*text);
    return {};
}

// Prints the settings a configuration file may hold, as in effect, with their origins: TOML
// lines "key = value  # origin", or with --json one document.
Status runConfig(const CommandRun& run) {
    // Without layered options there is nothing to show, and the command succeeds silently.
    if (run.layered == nullptr) return {};
    const LayeredOptions& layered = *run.layered;
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    std::string lines;
    // One pass fills both forms, so the TOML lines and the JSON object list the same keys in
    // configKeys order, which ordered_json keeps.
    for (const ConfigKey& key : configKeys()) {
        const std::string value = tomlValueOf(layered.options, key.name);
        const std::string origin = layered.originOf(key.name);
        lines.append(key.name).append(" = ").append(value).append("  # ").append(origin).append(
            "\n");
        // The value text from tomlValueOf is parsed as JSON, so it must read as JSON too; the
        // origin is kept as a plain string.
        settings[std::string(key.name)] = {{"value", nlohmann::ordered_json::parse(value)},
                                           {"origin", origin}};
    }
    if (!run.settings.json) {
        run.console.out(lines);
        return {};
    }
    nlohmann::ordered_json document = {{"format_version", 1}, {"settings", settings}};
    // Invalid UTF-8 in a string is replaced instead of throwing during the dump; the indent is two
    // spaces and the document ends with a newline.
    const std::string text =
        document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // A nonzero result of writeAll is reported as a write error on standard output, the place
    // --json gave the document.
    if (const int err = writeAll(run.documentFd, text.data(), text.size()); err != 0)
        return fail(sysError("write", "standard output", err));
    return {};
}

Status runMirror(const CommandRun& run) {
    // An unknown release stops the mirror here, before the request is built or anything is
    // fetched.
    auto releasePath = getProductRepoPath(run.releaseInfo, run.selection.productName);
    if (!releasePath) return passOn(releasePath);
    MirrorRequest request;
    // For mirror, installerPath carries the DIR argument as typed, since the row's argument is a
    // Directory.
    request.dir = run.installerPath;
    request.releasePath = *releasePath;
    // The catalog bytes are copied only when they were loaded; otherwise the request keeps its
    // default document.
    if (run.catalogDocument != nullptr) request.catalogDocument = *run.catalogDocument;
    request.jobs = run.settings.jobs;
    request.dryRun = run.settings.dryRun;
    request.stale = run.settings.deleteStale ? StaleFiles::Removed : StaleFiles::Kept;
    request.signer = run.signer;
    auto summary = mirror(repoContext(run), request);
    if (!summary) return passOn(summary);
    // The summary is kept for the driver's result document only when one was asked for, and the
    // line is printed unless the level is quiet.
    if (run.result != nullptr) run.result->mirror = *summary;
    if (!run.settings.level.quiet)
        run.console.out(mirrorSummaryLine(request.dir, *summary, request.dryRun));
    return {};
}

const std::vector<CommandRow>& rows() {
    // The function-local static builds the table once; findCommand and CommandCheck hand out
    // pointers into it, which stay valid for the run. The order counts: the first row with a word
    // wins, and refusals and the reference list commands in this order.
    static const std::vector<CommandRow> table = {
        {.words = {"ls", "list"},
         .commandName = "list",
         .commandKind = CommandKind::List,
         .phase = Phase::AfterCatalog,
         .accepts = kAcceptsJson,
         .showsOutputDir = false,
         .summary = "List the latest packages of each platform",
         .examples = {"veqlpkg --platform \"@PLATFORMS@\" --product @RELEASE@ ls",
                      "veqlpkg --platform all --json ls | jq -r '.platforms[].platform'"},
         .run = runList},
        {.words = {"dl", "download", "um", "unmanaged"},
         .commandName = "download",
         .commandKind = CommandKind::Download,
         .phase = Phase::AfterCatalog,
         .accepts = kAcceptsJson | kAcceptsDryRun | kAcceptsSha256 | kAcceptsSign | kAcceptsSbom,
         .unnamedAccepts = kAcceptsJson,
         .buildsInstallers = true,
         .resultDocument = ResultKind::Installers,
         .summary = "Build unmanaged installers, one per platform (or one with --uber)",
         .examples = {"veqlpkg --platform \"@PLATFORMS@\" --product @RELEASE@ --sha256 dl",
                      "veqlpkg --platform @PLATFORM@ --dry-run dl",
                      "veqlpkg --platform @PLATFORM@ --json dl | jq -r '.installers[].path'"},
         .run = runDownload},
        {.words = {"rp", "repackage"},
         .commandName = "repackage",
         .commandKind = CommandKind::Repackage,
         .phase = Phase::AfterCatalog,
         .argument = Argument::Installer,
         .accepts = kAcceptsJson | kAcceptsDryRun | kAcceptsSha256 | kAcceptsSign | kAcceptsSbom,
         .unnamedAccepts = kAcceptsJson,
         .buildsInstallers = true,
         .resultDocument = ResultKind::Installers,
         .summary = "Build managed installers with the management files of INSTALLER",
         .examples = {"veqlpkg --platform @PLATFORM@ --product @RELEASE@ rp ./LinuxInstaller"},
         .run = runRepackage},
        {.words = {"ex", "extract"},
         .commandName = "extract",
         .commandKind = CommandKind::Extract,
         .phase = Phase::AfterCatalog,
         .needsRepo = false,
         .needsProduct = false,
         .needsPlatform = false,
         .tempDirPrefix = "ext",
         .argument = Argument::Installer,
         .keepsTempDir = true,
         .summary = "Unpack INSTALLER's stub and payloads into a new directory",
         .examples = {"veqlpkg --outdir /tmp/unpacked ex ./LinuxInstaller"},
         .run = runExtract},
        {.words = {"check", "verify"},
         .commandName = "check",
         .commandKind = CommandKind::Check,
         .phase = Phase::BeforeCatalog,
         .needsRepo = false,
         .needsProduct = false,
         .needsPlatform = false,
         .argument = Argument::File,
         .accepts = kAcceptsKeyring | kAcceptsJson,
         .unnamedAccepts = kAcceptsJson,
         .jsonAfterArgument = true,
         .summary = "Check INSTALLER's payloads, entries and MD5SUMS line",
         .examples = {"veqlpkg check ./LinuxInstaller"},
         .run = runCheck},
        {.words = {"inspect"},
         .commandName = "inspect",
         .commandKind = CommandKind::Inspect,
         .phase = Phase::BeforeCatalog,
         .needsRepo = false,
         .needsProduct = false,
         .needsPlatform = false,
         .argument = Argument::File,
         .accepts = kAcceptsJson | kAcceptsSbom,
         .jsonAfterArgument = true,
         .summary = "Show INSTALLER's stub, payloads, entries and manifest",
         .examples = {"veqlpkg inspect ./LinuxInstaller --json"},
         .run = runInspect},
        {.words = {"help"},
         .commandName = "help",
         .commandKind = CommandKind::Help,
         .phase = Phase::BeforeCatalog,
         .needsRepo = false,
         .needsProduct = false,
         .needsPlatform = false,
         .argument = Argument::Topic,
         .showsOutputDir = false,
         .summary = "Show this reference, or with COMMAND the reference of one command",
         .examples = {"veqlpkg help dl"},
         .run = runHelp},
        {.words = {"config"},
         .commandName = "config",
         .commandKind = CommandKind::Config,
         .phase = Phase::BeforeCatalog,
         .needsRepo = false,
         .needsProduct = false,
         .needsPlatform = false,
         .accepts = kAcceptsJson,
         .unnamedAccepts = kAcceptsJson,
         .showsOutputDir = false,
         .summary = "Show the settings in effect and where each came from",
         .examples = {"veqlpkg config", "veqlpkg --no-config --json config"},
         .run = runConfig},
        {.words = {"mirror"},
         .commandName = "mirror",
         .commandKind = CommandKind::Mirror,
         .phase = Phase::AfterCatalog,
         .argument = Argument::Directory,
         .accepts = kAcceptsJson | kAcceptsDryRun | kAcceptsDelete | kAcceptsSign,
         .showsOutputDir = false,
         .usesCache = true,
         .namedInRefusals = false,
         .resultDocument = ResultKind::Mirror,
         .summary = "Copy the files the selection needs into DIR, verified, for offline builds",
         .examples = {"veqlpkg --platform \"@PLATFORMS@\" mirror /srv/veq-mirror",
                      "veqlpkg --platform \"@PLATFORMS@\" --sign 9CBB148452841838 mirror "
                      "/media/veq-mirror",
                      "veqlpkg --platform \"@PLATFORMS@\" --mirror /media/veq-mirror "
                      "--mirror-keyring /etc/veqlpkg/mirror-keyring.gpg mirror /srv/veq-mirror"},
         .run = runMirror},
    };
    return table;
}

// Returns the first words of the rows that take an option, as "a", "a and b" or "a, b and c".
std::string wordsOf(const std::vector<const CommandRow*>& takers) {
    std::string words;
    for (std::size_t i = 0; i < takers.size(); ++i) {
        // Separators go before every item but the first: with three takers i=1 adds ", " and i=2
        // adds " and ", giving "ls, dl and rp"; with two, i=1 adds " and "; no takers gives an
        // empty string.
        if (i > 0) words += i + 1 == takers.size() ? " and " : ", ";
        words += takers[i]->words.front();
    }
    return words;
}

// Returns the refusal of an option (bit) that row does not take.
Error refusal(const CommandRow& row, unsigned bit, std::string_view option) {
    // The refusals of the first six commands keep their texts: they leave unnamed the
    // commands that took the option later.
    const bool keptText = row.commandKind <= CommandKind::Inspect;
    std::vector<const CommandRow*> all;
    std::vector<const CommandRow*> samePhase;
    // Rows left out of other commands' refusals are named only when no other row takes it.
    const bool othersTakeIt = std::any_of(rows().begin(), rows().end(), [bit](const CommandRow& r) {
        return (r.accepts & bit) != 0 && r.namedInRefusals;
    });
    for (const CommandRow& taker : rows()) {
        if ((taker.accepts & bit) == 0) continue;
        // When extract (kind 3, kept text) refuses --json, dl, rp, check and config are skipped as
        // unnamed takers and mirror as left out, so all holds ls and inspect and samePhase holds
        // ls alone.
        if (keptText && (taker.unnamedAccepts & bit) != 0) continue;
        if (othersTakeIt && !taker.namedInRefusals) continue;
        all.push_back(&taker);
        if (taker.phase == Phase::AfterCatalog) samePhase.push_back(&taker);
    }
    // An AfterCatalog row names only the AfterCatalog takers when there are any, and a
    // BeforeCatalog row names all of them: extract refusing --json gives "the ls command only",
    // while help gives "the ls, dl, rp, check, inspect and config commands only".
    const auto& named = row.phase == Phase::AfterCatalog && !samePhase.empty() ? samePhase : all;
    std::string text(option);
    text += " applies to the " + wordsOf(named) + (named.size() == 1 ? " command" : " commands") +
            " only";
    return Error{text};
}

}  // namespace

// The span views the static vector, so it stays valid for the whole run.
std::span<const CommandRow> commandTable() { return rows(); }

const CommandRow* findCommand(std::string_view word) {
    // The search is linear in table order and exact, so a word listed in two rows would resolve to
    // the earlier one.
    for (const CommandRow& row : rows())
        if (std::find(row.words.begin(), row.words.end(), word) != row.words.end()) return &row;
    return nullptr;
}

CommandCheck verifyCommand(const std::string& word, const std::string& argument) {
    CommandCheck check;
    check.row = findCommand(word);
    // An unknown word does not return here: the trailing test may replace this error when an
    // argument follows.
    if (check.row == nullptr) {
        check.error = Error{"Invalid command: " + word, {kUsageHint}};
    } else if (check.row->argument == Argument::Installer) {
        // A refused installer returns at once with installerPath left empty.
        auto path = verifyLinuxInstaller(argument);
        if (!path) {
            check.error = path.error();
            return check;
        }
        check.installerPath = *path;
    } else if (check.row->argument == Argument::Topic) {
        // An empty topic is allowed; a non-empty one must itself be a command word, so runHelp
        // sees only known words.
        if (!argument.empty() && findCommand(argument) == nullptr)
            check.error = Error{"help: no command " + argument};
        return check;
    } else if (check.row->argument == Argument::Directory) {
        // Directory and File arguments are passed on unchecked except for emptiness; returning
        // here skips the trailing argument test.
        check.installerPath = argument;
        if (argument.empty()) check.error = Error{"usage: veqlpkg " + word + " DIR"};
        return check;
    } else if (check.row->argument == Argument::File) {
        check.installerPath = argument;
        if (argument.empty()) check.error = Error{"usage: veqlpkg " + word + " INSTALLER"};
        return check;
    }
    // This point is reached by unknown words, None rows and Installer rows; only a None row or an
    // unknown word with a following argument fails here.
    const bool takesArgument = check.row != nullptr && check.row->argument != Argument::None;
    if (!takesArgument && !argument.empty())
        check.error =
            Error{"Only one command allowed. Unknown command argument: " + argument, {kUsageHint}};
    return check;
}

std::optional<Error> checkCommandOptions(const CommandRow& row, const Options& opts) {
    // The options are tested in this fixed order, and only the first problem is reported.
    if (opts.json && (row.accepts & kAcceptsJson) == 0) return refusal(row, kAcceptsJson, "--json");
    if (opts.dryRun && (row.accepts & kAcceptsDryRun) == 0)
        return refusal(row, kAcceptsDryRun, "--dry-run");
    if (opts.sha256 && (row.accepts & kAcceptsSha256) == 0)
        return refusal(row, kAcceptsSha256, "--sha256");
    if (opts.deleteStale && (row.accepts & kAcceptsDelete) == 0)
        return refusal(row, kAcceptsDelete, "--delete");
    if (!opts.sign.empty() && (row.accepts & kAcceptsSign) == 0)
        return refusal(row, kAcceptsSign, "--sign");
    // The passphrase file shares the sign bit, so a row that lacks that bit gets the row refusal
    // first; the next test then requires --sign itself on a row that takes it.
    if (!opts.signPassphraseFile.empty() && (row.accepts & kAcceptsSign) == 0)
        return refusal(row, kAcceptsSign, "--sign-passphrase-file");
    if (!opts.signPassphraseFile.empty() && opts.sign.empty())
        return Error{"--sign-passphrase-file applies to a run with --sign only"};
    if (!opts.keyring.empty() && (row.accepts & kAcceptsKeyring) == 0)
        return refusal(row, kAcceptsKeyring, "--keyring");
    if (opts.sbom && (row.accepts & kAcceptsSbom) == 0) return refusal(row, kAcceptsSbom, "--sbom");
    // The row test comes first: inspect with --sbom and --json gets this pairing error, while ls
    // with --sbom gets a refusal.
    if (opts.sbom && opts.json) return Error{"--sbom and --json cannot be used together"};
    return std::nullopt;
}
