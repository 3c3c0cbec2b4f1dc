// The command table and the functions its rows run.
#include "cli/commands.hpp"

#include <algorithm>

#include "installer/unmanaged.hpp"
#include "net/fetcher.hpp"
#include "repack/check.hpp"
#include "repack/extract.hpp"
#include "repack/inspect.hpp"
#include "repack/inspect_sbom.hpp"
#include "repack/installer_check.hpp"
#include "repack/repackage.hpp"
#include "repo/list.hpp"
#include "util/console.hpp"

namespace {

constexpr const char* kUsageHint = "Run -help to see usage";

RepoContext repoContext(const CommandRun& run) {
    return RepoContext{*run.fetcher, run.releaseInfo, run.selection, run.dirs.tempDir,
                       run.settings.level};
}

BuildRun buildRun(const CommandRun& run) {
    return BuildRun{run.settings, run.releaseInfo, run.selection, run.dirs,
                    *run.fetcher, run.clock,       run.signer};
}

ExtractReport extractReport(const CommandRun& run) {
    return ExtractReport{run.console, run.settings.level.verbose};
}

Status runList(const CommandRun& run) {
    return list(repoContext(run), run.settings.json ? ListingForm::Json : ListingForm::Tables,
                run.documentFd);
}

Status runDownload(const CommandRun& run) { return unmanaged(buildRun(run)); }

Status runRepackage(const CommandRun& run) { return repackage(buildRun(run), run.installerPath); }

Status runExtract(const CommandRun& run) {
    auto extracted =
        extract(extractReport(run), run.installerPath, run.dirs.tempDir, CountLine::Shown);
    if (!extracted) return passOn(extracted);
    return {};
}

Status runCheck(const CommandRun& run) {
    return checkInstaller(extractReport(run), run.installerPath, run.settings.keyring);
}

Status runInspect(const CommandRun& run) {
    if (run.settings.sbom)
        return inspectSbom(extractReport(run), run.installerPath, run.settings.sourceDate,
                           run.clock);
    return inspectInstaller(extractReport(run), run.installerPath,
                            run.settings.json ? InspectForm::Json : InspectForm::Text,
                            run.documentFd);
}

const std::vector<CommandRow>& rows() {
    static const std::vector<CommandRow> table = {
        {.words = {"ls", "list"},
         .commandName = "list",
         .commandKind = CommandKind::List,
         .phase = Phase::AfterCatalog,
         .accepts = kAcceptsJson,
         .showsOutputDir = false,
         .summary = "List the latest packages of each platform",
         .run = runList},
        {.words = {"dl", "download", "um", "unmanaged"},
         .commandName = "download",
         .commandKind = CommandKind::Download,
         .phase = Phase::AfterCatalog,
         .accepts = kAcceptsDryRun | kAcceptsSha256 | kAcceptsSign | kAcceptsSbom,
         .buildsInstallers = true,
         .summary = "Build unmanaged installers, one per platform (or one with --uber)",
         .run = runDownload},
        {.words = {"rp", "repackage"},
         .commandName = "repackage",
         .commandKind = CommandKind::Repackage,
         .phase = Phase::AfterCatalog,
         .argument = Argument::Installer,
         .accepts = kAcceptsDryRun | kAcceptsSha256 | kAcceptsSign | kAcceptsSbom,
         .buildsInstallers = true,
         .summary = "Build managed installers with the management files of INSTALLER",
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
         .run = runExtract},
        {.words = {"check", "verify"},
         .commandName = "check",
         .commandKind = CommandKind::Check,
         .phase = Phase::BeforeCatalog,
         .needsRepo = false,
         .needsProduct = false,
         .needsPlatform = false,
         .argument = Argument::File,
         .accepts = kAcceptsKeyring,
         .summary = "Check INSTALLER's payloads, entries and MD5SUMS line",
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
         .run = runInspect},
    };
    return table;
}

// Returns the first words of the rows that take an option, as "a", "a and b" or "a, b and c".
std::string wordsOf(const std::vector<const CommandRow*>& takers) {
    std::string words;
    for (std::size_t i = 0; i < takers.size(); ++i) {
        if (i > 0) words += i + 1 == takers.size() ? " and " : ", ";
        words += takers[i]->words.front();
    }
    return words;
}

// Returns the refusal of an option (bit) that row does not take.
Error refusal(const CommandRow& row, unsigned bit, std::string_view option) {
    std::vector<const CommandRow*> all;
    std::vector<const CommandRow*> samePhase;
    for (const CommandRow& taker : rows()) {
        if ((taker.accepts & bit) == 0) continue;
        all.push_back(&taker);
        if (taker.phase == Phase::AfterCatalog) samePhase.push_back(&taker);
    }
    const auto& named = row.phase == Phase::AfterCatalog && !samePhase.empty() ? samePhase : all;
    std::string text(option);
    text += " applies to the " + wordsOf(named) + (named.size() == 1 ? " command" : " commands") +
            " only";
    return Error{text};
}

}  // namespace

std::span<const CommandRow> commandTable() { return rows(); }

const CommandRow* findCommand(std::string_view word) {
    for (const CommandRow& row : rows())
        if (std::find(row.words.begin(), row.words.end(), word) != row.words.end()) return &row;
    return nullptr;
}

CommandCheck verifyCommand(const std::string& word, const std::string& argument) {
    CommandCheck check;
    check.row = findCommand(word);
    if (check.row == nullptr) {
        check.error = Error{"Invalid command: " + word, {kUsageHint}};
    } else if (check.row->argument == Argument::Installer) {
        auto path = verifyLinuxInstaller(argument);
        if (!path) {
            check.error = path.error();
            return check;
        }
        check.installerPath = *path;
    } else if (check.row->argument == Argument::File) {
        check.installerPath = argument;
        if (argument.empty()) check.error = Error{"usage: veqlpkg " + word + " INSTALLER"};
        return check;
    }
    const bool takesArgument = check.row != nullptr && check.row->argument != Argument::None;
    if (!takesArgument && !argument.empty())
        check.error =
            Error{"Only one command allowed. Unknown command argument: " + argument, {kUsageHint}};
    return check;
}

std::optional<Error> checkCommandOptions(const CommandRow& row, const Options& opts) {
    if (opts.json && (row.accepts & kAcceptsJson) == 0) return refusal(row, kAcceptsJson, "--json");
    if (opts.dryRun && (row.accepts & kAcceptsDryRun) == 0)
        return refusal(row, kAcceptsDryRun, "--dry-run");
    if (opts.sha256 && (row.accepts & kAcceptsSha256) == 0)
        return refusal(row, kAcceptsSha256, "--sha256");
    if (!opts.sign.empty() && (row.accepts & kAcceptsSign) == 0)
        return refusal(row, kAcceptsSign, "--sign");
    if (!opts.signPassphraseFile.empty() && (row.accepts & kAcceptsSign) == 0)
        return refusal(row, kAcceptsSign, "--sign-passphrase-file");
    if (!opts.signPassphraseFile.empty() && opts.sign.empty())
        return Error{"--sign-passphrase-file applies to a run with --sign only"};
    if (!opts.keyring.empty() && (row.accepts & kAcceptsKeyring) == 0)
        return refusal(row, kAcceptsKeyring, "--keyring");
    if (opts.sbom && (row.accepts & kAcceptsSbom) == 0) return refusal(row, kAcceptsSbom, "--sbom");
    if (opts.sbom && opts.json) return Error{"--sbom and --json cannot be used together"};
    return std::nullopt;
}
