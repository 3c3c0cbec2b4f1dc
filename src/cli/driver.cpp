// The run driver: the order of a run and the one place where its endings are turned into
// output, clean-up and an exit status.
#include "cli/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "catalog/loader.hpp"
#include "catalog/repo_address.hpp"
#include "catalog/resolve.hpp"
#include "cli/commands.hpp"
#include "cli/config_file.hpp"
#include "cli/help.hpp"
#include "cli/interrupt.hpp"
#include "cli/layered_options.hpp"
#include "cli/mkdocs.hpp"
#include "cli/options.hpp"
#include "cli/result_document.hpp"
#include "cli/run_header.hpp"
#include "cli/source_date.hpp"
#include "cli/workdirs.hpp"
#include "net/fetcher.hpp"
#include "net/file_cache.hpp"
#include "net/http_client.hpp"
#include "net/local_tree.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/openpgp.hpp"
#include "util/progress_line.hpp"
#include "util/run_end.hpp"
#include "util/signer.hpp"
#include "util/text.hpp"

namespace {

// Exit statuses decided by the driver itself.
constexpr int kStatusOk = 0;
constexpr int kStatusFatal = 1;
constexpr int kStatusUsage = 2;

// The whole run as the driver holds it. Only the driver sees all of it; every module gets the
// parts it works with.
struct Run {
    std::vector<std::string> args;  // the command-line arguments after the program name
    Options opts;
    LayeredOptions layered;  // the options over the files and the environment, with origins
    Settings settings;
    Release_Info releaseInfo;
    Selection selection;
    RunDirs dirs;
    std::string installerPath;
    std::string topic;  // help: the command word asked about
    const CommandRow* command = nullptr;
    std::string catalogDocument;  // the loaded catalog's bytes
    // --mirror (or VEQLPKG_MIRROR): the base address of everything the run reads, and the
    // local tree behind it when it is a directory.
    std::string mirror;
    std::unique_ptr<LocalTree> localTree;

    const Clock& clock = systemClock();
    StdConsole plainConsole;
    // The seams of the downloads, made once the command is known.
    std::unique_ptr<HttpClient> http;
    std::shared_ptr<FileCache> cache;
    std::unique_ptr<ProgressLine> progress;
    std::unique_ptr<StdConsole> progressConsole;  // writes through the progress line
    std::unique_ptr<Fetcher> catalogFetcher;      // the catalog's: default retries, no trace lines
    std::unique_ptr<Fetcher> fetcher;             // the command's
    CleanupPlan cleanupPlan;                      // what the interrupt watcher removes
    std::unique_ptr<Signer> signer;               // --sign
    // --json gives standard output to a document: its descriptor, else -1.
    int documentFd = -1;
    // --json on a command with a result document (dl, rp, mirror): its row, until the document
    // is written, and what the command has made so far.
    const CommandRow* resultRow = nullptr;
    RunResult result;

    // Returns the console every line goes through: the progress line's once there is one.
    Console& console() { return progressConsole ? *progressConsole : plainConsole; }
};

// Returns what the clean-up removes at this point of the run.
CleanupPlan cleanupPlanOf(const Run& run) {
    CleanupPlan plan;
    plan.dirs = run.dirs;
    plan.level = run.settings.level;
    plan.keepTempDir = run.command != nullptr && run.command->keepsTempDir;
    plan.outDirMade = !run.settings.dryRun;
    return plan;
}

// Returns text with quoteText's escapes for every byte a terminal would obey, line by line:
// errors carry names from installers, repository lists and servers.
std::string terminalText(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("\n\t", start), text.size());
        out += escapeControls(text.substr(start, end - start));
        if (end == text.size()) break;
        out += text[end];
        start = end + 1;
    }
    return out;
}

// Writes text to the JSON document; a failure is told on standard error. Returns false then.
bool writeDocument(Run& run, const std::string& text) {
    if (const int err = writeAll(run.documentFd, text.data(), text.size()); err != 0) {
        std::string line = "\rveqlpkg: ";
        line.append(sysError("write", "standard output", err).text).append("\n");
        run.console().err(line);
        return false;
    }
    return true;
}

// With --json on a command with a result document: writes the document of the failure err
// that ends the run with status, once.
void writeFailureDocument(Run& run, const Error& err, int status) {
    if (run.resultRow == nullptr || run.documentFd < 0) return;
    const CommandRow& row = *std::exchange(run.resultRow, nullptr);
    Error told = err;
    while (!told.detail.empty() && told.detail.back().empty()) told.detail.pop_back();
    (void)writeDocument(
        run, failureDocument(*row.resultDocument, row.commandName, run.result, told, status));
}

// Ends the run with err: prints the error's trace, then its fatal line (or its dated log line,
// or nothing for a silent ending), cleans up (after the dated line without telling), with
// --json on dl, rp or mirror writes the failure document, and returns status 1. Unlike its name
// says, it does not end the process: the driver returns the status it gives.
int printErrorAndExit(Run& run, const Error& err) {
    stopInterruptWatcher();
    if (run.progress) run.progress->end();
    Console& console = run.console();
    if (!err.trace.empty()) console.out(terminalText(err.trace));
    console.flush();
    switch (err.ending) {
        case Ending::LogLine: {
            console.err(formatLogLine(terminalText(err.message())));
            // The dated line ends the run without the clean-up's own lines, but the temporary
            // directory (packages, for rp the customer's files) still goes.
            CleanupPlan quiet = cleanupPlanOf(run);
            quiet.level.verbose = false;
            cleanup(quiet, console);
            writeFailureDocument(run, err, kStatusFatal);
            return kStatusFatal;
        }
        case Ending::FatalLine:
            console.err("\rveqlpkg: " + terminalText(err.message()) + "\n");
            break;
        case Ending::Silent:
            break;
    }
    cleanup(cleanupPlanOf(run), console);
    writeFailureDocument(run, err, kStatusFatal);
    return kStatusFatal;
}

// Returns the repository host the parsed options chose.
RepoHost repoHostOf(const Options& opts) {
    if (opts.devrepo) return RepoHost::Development;
    if (opts.verifyrepo) return RepoHost::Verification;
    return RepoHost::Production;
}

// With --mirror-keyring, makes the fetcher take the mirror's catalog and lists only when
// signed by a key of that keyring; without a mirror there is nothing to judge.
void requireSignatures(const Run& run, Fetcher& fetcher) {
    if (!run.mirror.empty() && !run.opts.mirrorKeyring.empty())
        fetcher.requireMirrorSignatures(MirrorTrust{run.opts.mirrorKeyring, run.mirror});
}

// Returns the fetcher of the catalog: the run's HTTP client (made here, on the main thread,
// before anything fetches) with the default retries and no trace lines.
const Fetcher& catalogFetcher(Run& run) {
    if (!run.http) run.http = std::make_unique<HttpClient>(HttpSettings::fromEnvironment());
    if (!run.catalogFetcher) {
        run.catalogFetcher =
            std::make_unique<Fetcher>(*run.http, run.console(), run.clock, FetchPolicy{}, nullptr,
                                      nullptr, run.localTree.get());
        requireSignatures(run, *run.catalogFetcher);
    }
    return *run.catalogFetcher;
}

// Loads the catalog as the options ask.
Result<CatalogLoad> loadCatalogFor(Run& run, const CatalogRequest& request) {
    return loadReleaseInfo(request, catalogFetcher(run), run.console(), run.clock);
}

CatalogRequest catalogRequestOf(const Run& run) {
    return CatalogRequest{run.opts.debug,    run.opts.updateMkdocs,
                          run.opts.inputDir, repoHostOf(run.opts),
                          run.mirror,        run.args};
}

// Prints the help page. With no catalog loaded it loads one first and shows whatever that
// leaves: after a failed download the built-in catalog, and the download's error is then
// returned so that the run ends with it.
Status showUsage(Run& run) {
    std::optional<Error> downloadFailure;
    if (run.releaseInfo.Releases.empty()) {
        auto load = loadCatalogFor(
            run, CatalogRequest{false, "", "", repoHostOf(run.opts), run.mirror, run.args});
        if (!load) return passOn(load);
        run.releaseInfo = std::move(load->releaseInfo);
        if (load->outcome == CatalogLoad::Outcome::DownloadFailed) downloadFailure = load->failure;
    }
    auto page = usage(run.releaseInfo);
    if (!page) return passOn(page);
    run.console().out(*page);
    run.console().flush();
    if (downloadFailure) return fail(*downloadFailure);
    return {};
}

// Gives standard output to the JSON document alone: returns a copy of the original standard
// output for the document, and from then on everything else the run prints goes to standard
// error.
Result<int> divertStandardOutput() {
    std::fflush(stdout);
    const int document = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (document < 0) return fail(sysError("dup", "standard output", errno));
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(document);
        return fail(sysError("dup2", "standard error", errno));
    }
    return document;
}

// Returns the descriptor the JSON document goes to with --json (standard output, diverted as
// above, once per run), or -1.
Result<int> documentDescriptor(Run& run, bool json) {
    if (!json) return -1;
    if (run.documentFd < 0) {
        auto diverted = divertStandardOutput();
        if (!diverted) return passOn(diverted);
        run.documentFd = *diverted;
    }
    return run.documentFd;
}

// With --json, sends what a usage error prints (the help page, the list of --arch values) to
// standard error: standard output holds a JSON document or nothing. A failure to divert leaves
// standard output as it is.
void keepStandardOutputForDocument(Run& run) { (void)documentDescriptor(run, run.opts.json); }

// Returns whether the run shows a progress line on a terminal: when --progress (or the key
// progress = true) asks for it, and by default unless --quiet or TERM=dumb; never after
// --no-progress or a progress = false from the command line or a file.
bool progressWanted(const Run& run) {
    const Options& opts = run.opts;
    const bool setOff =
        !opts.progress && run.layered.originOf("progress") != std::string(kDefaultOrigin);
    if (opts.noProgress || setOff) return false;
    if (opts.progress) return true;
    const char* term = std::getenv("TERM");
    return !opts.quiet && !(term != nullptr && std::string_view(term) == "dumb");
}

// Sets up what the download options ask for: the number of jobs, the progress line (only when
// wanted and standard error is a terminal) and, for the commands that build installers or
// mirror, the cache named by --cache-dir, VEQLPKG_CACHE_DIR or a configuration file (not for a
// dry run). A cache that cannot be
// used is a warning; the run goes on without it. Then makes the command's fetcher.
void setUpDownloads(Run& run) {
    const Options& opts = run.opts;
    run.settings.jobs = static_cast<int>(opts.jobs);
    if (progressWanted(run) && ::isatty(STDERR_FILENO) == 1) {
        run.progress = std::make_unique<ProgressLine>(STDERR_FILENO);
        run.progressConsole = std::make_unique<StdConsole>(run.progress.get());
    }
    // A dry run fetches no package: it neither creates, trims nor writes the cache.
    if ((run.command->buildsInstallers || run.command->usesCache) && !run.settings.dryRun) {
        const std::string& dir = opts.cacheDir;
        if (!dir.empty()) {
            Console& console = run.console();
            auto warn = [&console](const std::string& text) {
                console.err("veqlpkg: warning: " + text + "\n");
            };
            auto cache = FileCache::open(dir, warn);
            if (!cache) {
                warn("cache directory " + dir + " cannot be used (" + cache.error().message() +
                     "); downloading without the cache");
            } else {
                run.cache = *cache;
                for (const std::string& path : run.cache->removeStalePartials()) {
                    if (run.settings.level.verbose)
                        console.err("veqlpkg: removed " + path + " (left by a run that ended)\n");
                }
                if (!opts.cacheMax.empty())
                    run.settings.cacheMax = parseByteSize(opts.cacheMax).value_or(-1);
            }
        }
    }
    if (!run.http) run.http = std::make_unique<HttpClient>(HttpSettings::fromEnvironment());
    run.fetcher =
        std::make_unique<Fetcher>(*run.http, run.console(), run.clock,
                                  FetchPolicy{run.settings.downloadRetryCount,
                                              run.settings.level.debug, run.settings.level.verbose},
                                  run.cache.get(), run.progress.get(), run.localTree.get());
    requireSignatures(run, *run.fetcher);
}

// Takes the mirror that --mirror, else VEQLPKG_MIRROR, names: an http(s) address checked as
// --repo_url is, or a local directory (an absolute path or a file:// address) opened as the
// tree every file is read from.
Status chooseMirror(Run& run) {
    const std::string& address = run.opts.mirror;  // VEQLPKG_MIRROR and files folded in
    if (address.empty()) return {};
    if (isLocalAddress(address)) {
        auto tree = LocalTree::open(address);
        if (!tree) return passOn(tree);
        run.localTree = std::make_unique<LocalTree>(std::move(*tree));
        run.mirror = run.localTree->address();
        return {};
    }
    const std::string trimmed = trimAddress(address);
    if (trimmed.rfind("https://", 0) != 0 && trimmed.rfind("http://", 0) != 0)
        return fail("Invalid mirror: " + address +
                    " (an https:// address, a file:// address or an absolute directory path)");
    if (auto usable = IsUrl(trimmed); !usable) {
        Error err{"Invalid mirror: " + address};
        err.trace = usable.error().trace;
        return fail(std::move(err));
    }
    run.mirror = trimmed;
    return {};
}

// Returns the options as the option check sees them: an option that a file set is kept only
// for the commands that take it (sha256 = true in a file is no refusal for ls).
Options checkedOptions(const Run& run, const CommandRow& row) {
    Options opts = run.opts;
    const auto fromFile = [&run, &row](unsigned bit, std::string_view name) {
        return (row.accepts & bit) == 0 &&
               run.layered.originOf(name) != std::string(kCommandLineOrigin);
    };
    if (fromFile(kAcceptsSha256, "sha256")) opts.sha256 = false;
    if (fromFile(kAcceptsSign, "sign")) opts.sign.clear();
    if (fromFile(kAcceptsSign, "sign-passphrase-file")) opts.signPassphraseFile.clear();
    if (fromFile(kAcceptsSbom, "sbom")) opts.sbom = false;
    return opts;
}

// Runs the command of the row with the run's parts.
Status runCommand(Run& run, int documentFd) {
    const CommandRun parts{run.settings,      run.releaseInfo,
                           run.selection,     run.dirs,
                           run.installerPath, run.fetcher.get(),
                           run.console(),     run.clock,
                           documentFd,        run.topic,
                           &run.layered,      &run.catalogDocument,
                           run.signer.get(),  run.resultRow != nullptr ? &run.result : nullptr};
    return run.command->run(parts);
}

// Runs a command that reads one installer before the catalog: nothing is loaded or created. A
// missing argument or a word after it (other than --json after it, for the commands that take
// one there) is a usage error; an option the command does not take ends the run as for the
// other commands.
int runBeforeCatalog(Run& run, const CommandRow& row, const std::string& word) {
    // The words after the command word without the options the row also takes there:
    // "--keyring FILE" and "--sbom", right after the word or after the argument.
    std::vector<std::string> positional{run.opts.positional.front()};
    bool keyringWithoutValue = false;
    for (std::size_t i = 1; i < run.opts.positional.size(); ++i) {
        const std::string& next = run.opts.positional[i];
        if ((row.accepts & kAcceptsKeyring) != 0 && next == "--keyring") {
            // Without its value the command line is a usage error, as a missing argument is.
            if (i + 1 == run.opts.positional.size())
                keyringWithoutValue = true;
            else
                run.opts.keyring = run.opts.positional[++i];
        } else if ((row.accepts & kAcceptsSbom) != 0 && next == "--sbom") {
            run.opts.sbom = true;
        } else {
            positional.push_back(next);
        }
    }
    const std::string argument = positional.size() > 1 ? positional[1] : std::string();
    std::size_t used = 2;
    if (row.jsonAfterArgument && positional.size() > 2 && positional[2] == "--json") {
        run.opts.json = true;
        used = 3;
    }
    CommandCheck check = verifyCommand(word, argument);
    run.command = &row;
    run.installerPath = check.installerPath;
    if (row.argument == Argument::Topic) {
        run.installerPath.clear();
        run.topic = argument;
    }
    if (check.error || positional.size() > used || keyringWithoutValue) {
        if (row.argument == Argument::Topic && check.error)
            run.console().err("veqlpkg: " + check.error->message() + "\n");
        const std::string_view argumentWord = row.argument == Argument::Topic  ? " [COMMAND]"
                                              : row.argument != Argument::None ? " INSTALLER"
                                                                               : "";
        run.console().err(
            "usage: veqlpkg " + word + std::string(argumentWord) +
            (row.jsonAfterArgument && (row.unnamedAccepts & kAcceptsJson) == 0 ? " [--json]" : "") +
            "\n");
        return kStatusUsage;
    }
    if (auto misapplied = checkCommandOptions(row, checkedOptions(run, row)))
        return printErrorAndExit(run, *misapplied);
    run.settings.level.verbose = run.opts.verbose || run.opts.debug;
    run.settings.level.quiet = run.opts.quiet;
    run.settings.json = run.opts.json;
    run.settings.sbom = run.opts.sbom;
    run.settings.keyring = run.opts.keyring;
    if (run.settings.sbom) {
        // The document of an installer is as reproducible as the build's.
        auto date = parseSourceDateEpoch(std::getenv("SOURCE_DATE_EPOCH"));
        if (!date) return printErrorAndExit(run, date.error());
        run.settings.sourceDate = *date;
    }
    auto documentFd = documentDescriptor(run, run.opts.json);
    if (!documentFd) return printErrorAndExit(run, documentFd.error());
    const Status done = runCommand(run, *documentFd);
    if (*documentFd >= 0) ::close(*documentFd);
    if (!done) return printErrorAndExit(run, done.error());
    return kStatusOk;
}

// Loads the catalog and carries out what the load asks for: the help text and the download
// error, or the documentation page update, which ends the run with status 0. Returns the
// status that ends the run, or nullopt when the run goes on.
std::optional<int> loadCatalog(Run& run) {
    auto load = loadCatalogFor(run, catalogRequestOf(run));
    if (!load) return printErrorAndExit(run, load.error());
    run.releaseInfo = std::move(load->releaseInfo);
    run.catalogDocument = std::move(load->document);
    switch (load->outcome) {
        case CatalogLoad::Outcome::DownloadFailed:
            if (auto shown = showUsage(run); !shown) return printErrorAndExit(run, shown.error());
            return printErrorAndExit(run, *load->failure);
        case CatalogLoad::Outcome::UpdateMkdocs:
            if (auto updated =
                    updateMkdocsFileAndExit(run.releaseInfo, run.opts.updateMkdocs, run.console());
                !updated)
                return printErrorAndExit(run, updated.error());
            return kStatusOk;
        case CatalogLoad::Outcome::Loaded:
            if (load->failure) return printErrorAndExit(run, *load->failure);
            return std::nullopt;
    }
    return std::nullopt;
}

// Resolves the repository address, the release and the platforms as far as the command needs
// them.
Status resolveSelection(Run& run) {
    const CommandRow& command = *run.command;
    const Options& opts = run.opts;
    if (command.needsRepo && !run.mirror.empty()) {
        run.selection.repoUrl = run.mirror;
    } else if (command.needsRepo) {
        // The packages come from the repository the catalog came from: a "--devrepo" among the
        // words after the command chooses it too.
        const CatalogRequest request = catalogRequestOf(run);
        const RepoHost host = request.inputDir.empty() && request.mkdocsFile.empty()
                                  ? repoHostAfterScan(request)
                                  : request.host;
        auto repo = verifyRepo(host, opts.repoUrl);
        if (!repo) {
            Error err{"Invalid Repo URL: " + opts.repoUrl};
            err.trace = repo.error().trace;
            return fail(std::move(err));
        }
        run.selection.repoUrl = *repo;
    }
    if (command.needsProduct) {
        run.selection.productName = verifyProduct(run.releaseInfo, opts.product);
        if (run.selection.productName == kUnknownProduct)
            return fail("Unknown product: " + opts.product);
        auto repoPath = getProductRepoPath(run.releaseInfo, run.selection.productName);
        if (!repoPath) return passOn(repoPath);
        run.selection.repoUrl += *repoPath;
    }
    if (command.needsPlatform) {
        if (opts.platform.empty()) {
            if (auto shown = showUsage(run); !shown) return shown;
            return fail("Please provide a platform");
        }
        auto platforms = verifyPlatform(run.releaseInfo, run.selection.productName, opts.platform);
        if (!platforms) return passOn(platforms);
        run.selection.platforms = *platforms;
    }
    return {};
}

// Runs the command word once the catalog is loaded: checks it and its options, resolves the
// selection, makes the directories, starts the watcher, prints the header, runs the command and
// cleans up. Returns the exit status.
int runWord(Run& run, const std::string& word, const std::string& argument, int documentFd) {
    const Options& opts = run.opts;
    CommandCheck check = verifyCommand(word, argument);
    run.installerPath = check.installerPath;
    if (check.error) return printErrorAndExit(run, *check.error);
    run.command = check.row;
    const CommandRow& command = *run.command;
    if (auto misapplied = checkCommandOptions(command, checkedOptions(run, command)))
        return printErrorAndExit(run, *misapplied);
    run.settings.json = opts.json;
    run.settings.dryRun = opts.dryRun;
    run.settings.sha256 = opts.sha256 && (command.accepts & kAcceptsSha256) != 0;
    run.settings.deleteStale = opts.deleteStale;
    run.settings.sbom = opts.sbom && (command.accepts & kAcceptsSbom) != 0;
    // A build's signature is made over SHA256SUMS, so --sign writes one; a mirror signs its
    // catalog and lists and holds no SHA256SUMS.
    if (!opts.sign.empty() && (command.accepts & kAcceptsSign) != 0) {
        run.settings.sha256 = (command.accepts & kAcceptsSha256) != 0;
        run.signer = std::make_unique<OpenpgpSigner>(
            opts.sign, opts.signPassphraseFile.empty()
                           ? std::nullopt
                           : std::optional<std::string>(opts.signPassphraseFile));
    }

    if (auto resolved = resolveSelection(run); !resolved)
        return printErrorAndExit(run, resolved.error());

    if (command.buildsInstallers) {
        auto date = parseSourceDateEpoch(std::getenv("SOURCE_DATE_EPOCH"));
        if (!date) return printErrorAndExit(run, date.error());
        run.settings.sourceDate = *date;
    }

    TempDirs made =
        getTempDir(opts.outdir, std::string(command.tempDirPrefix),
                   run.settings.dryRun ? TempDirPlace::SystemTemp : TempDirPlace::InOutputDir);
    run.dirs = made.dirs;
    if (made.error) {
        run.console().out(made.error->trace + made.error->message());
        return printErrorAndExit(run, Error{"Failure creating temp dir under " + run.dirs.outDir});
    }

    run.settings.level.debug = opts.debug;
    run.settings.level.verbose = opts.verbose || opts.debug;
    run.settings.level.quiet = opts.quiet;

    run.settings.downloadRetryCount = opts.downloadRetryCount;
    if (run.settings.downloadRetryCount > kMaxRetryCount)
        return printErrorAndExit(run,
                                 Error{"Download retry count should be less than or equal to " +
                                       std::to_string(kMaxRetryCount)});

    // Leftovers of killed runs go first; a dry run removes nothing. A temporary directory
    // that stays after the run (the result of ex, or kept with --debug) is never marked, so
    // that no later run takes it for a leftover.
    if (!run.settings.dryRun) {
        if (!command.keepsTempDir && !run.settings.level.debug) markTempDir(run.dirs);
        removeLeftovers(run.dirs,
                        {command.keepsTempDir ? std::string() : std::string(command.tempDirPrefix),
                         kCatalogDirPrefix},
                        run.console(), run.settings.level);
    }

    setUpDownloads(run);

    run.cleanupPlan = cleanupPlanOf(run);
    startInterruptWatcher(run.cleanupPlan, run.console());

    // The JSON document carries the selection; the header would only be noise.
    if (!run.settings.level.quiet && !run.settings.json)
        printRunHeader(run.console(), command, run.installerPath, run.dirs, run.selection,
                       run.settings.level);

    if (auto done = runCommand(run, documentFd); !done) return printErrorAndExit(run, done.error());
    if (run.cache && run.settings.cacheMax >= 0) run.cache->trim(run.settings.cacheMax);

    stopInterruptWatcher();
    cleanup(cleanupPlanOf(run), run.console());
    if (run.resultRow != nullptr) {
        const CommandRow& row = *std::exchange(run.resultRow, nullptr);
        const ResultKind kind = *row.resultDocument;
        const ResultHeading heading{
            kind, row.commandName, run.selection.productName,
            kind == ResultKind::Mirror ? run.installerPath : run.dirs.outDir, run.settings.dryRun};
        if (!writeDocument(run, resultDocument(heading, run.result))) return kStatusFatal;
    }
    return kStatusOk;
}

// Returns the value of an environment variable, none when it is unset.
std::optional<std::string> environmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Puts the configuration files (unless --no-config or --version) and the environment under
// the command line's options, and with --verbose names each file read on standard error.
// Returns the first file's error: a file that cannot be read, does not parse, or holds a key
// or value the options refuse.
Status layerConfiguration(Run& run) {
    ConfigLayers files;
    if (!run.opts.noConfig && !run.opts.version) {
        const std::vector<ConfigKey> keys = configKeys();
        ConfigSources sources;
        sources.xdgConfigHome = environmentValue("XDG_CONFIG_HOME").value_or("");
        sources.home = environmentValue("HOME").value_or("");
        sources.configEnv = environmentValue("VEQLPKG_CONFIG").value_or("");
        sources.keys = keys;
        if (::geteuid() == 0) sources.checks = {ConfigFileChecks::Trust::OwnerOnly, 0};
        auto loaded = loadConfig(sources);
        if (!loaded) return passOn(loaded);
        files = std::move(*loaded);
    }
    auto layered = layerOptions(run.args, files, environmentValue);
    if (!layered) return passOn(layered);
    run.layered = std::move(*layered);
    run.opts = run.layered.options;
    if (run.opts.verbose || run.opts.debug)
        for (const std::string& path : files.filesRead)
            run.console().err("veqlpkg: read configuration file " + path + "\n");
    return {};
}

// The run from the parsed command line to the command's return; returns the exit status.
int runSteps(Run& run) {
    ParseResult parsed = parseOptions(run.args);
    run.opts = parsed.options;
    const Options& opts = run.opts;
    if (parsed.outcome == ParseOutcome::Help) {
        if (auto shown = showUsage(run); !shown) return printErrorAndExit(run, shown.error());
        return kStatusOk;
    }
    std::string complaint =
        parsed.outcome == ParseOutcome::Error ? parsed.message : checkDownloadOptions(opts);
    if (!complaint.empty()) {
        keepStandardOutputForDocument(run);
        run.console().err(complaint + "\n");
        if (auto shown = showUsage(run); !shown) return printErrorAndExit(run, shown.error());
        return kStatusUsage;
    }

    if (auto layered = layerConfiguration(run); !layered) {
        run.console().err("veqlpkg: " + layered.error().message() + "\n");
        return kStatusUsage;
    }

    const std::string family = archFamilyFor(opts.arch);
    if (family.empty()) {
        // A value of neither family is a command line the tool cannot run: usage status.
        keepStandardOutputForDocument(run);
        run.console().out("Invalid value for --arch :  " + std::string(opts.arch.c_str()) + "\n");
        run.console().out(
            "Valid values for --arch option:  'arm64, aarch64, amd64, x86-64' case "
            "insensitive.\n");
        return kStatusUsage;
    }
    run.selection.archFamily = family;
    run.settings.uber = opts.uber;
    run.settings.useDevRepo = opts.devrepo;
    run.settings.useVerifyRepo = opts.verifyrepo;

    const std::string word = opts.positional.empty() ? std::string() : opts.positional[0];
    const std::string argument = opts.positional.size() > 1 ? opts.positional[1] : std::string();

    if (opts.version) {
        run.console().out(std::string("Version:  ") + VEQLPKG_VERSION + "\n");
        return kStatusOk;
    }

    if (const CommandRow* row = findCommand(word); row && row->phase == Phase::BeforeCatalog)
        return runBeforeCatalog(run, *row, word);

    // A keyring vouches for a mirror's files: without a mirror it has nothing to judge.
    if (!opts.mirrorKeyring.empty() && opts.mirror.empty()) {
        run.console().err("veqlpkg: --mirror-keyring applies to a run with --mirror only\n");
        return kStatusUsage;
    }
    if (auto chosen = chooseMirror(run); !chosen) return printErrorAndExit(run, chosen.error());
    // A passphrase file others can read is refused before anything is fetched (the catalog
    // first) or written.
    if (!opts.signPassphraseFile.empty()) {
        if (auto safe = checkPassphraseFile(opts.signPassphraseFile); !safe)
            return printErrorAndExit(run, safe.error());
    }

    auto documentFd = documentDescriptor(run, opts.json);
    if (!documentFd) return printErrorAndExit(run, documentFd.error());
    if (const CommandRow* row = findCommand(word); opts.json && row && row->resultDocument)
        run.resultRow = row;

    if (auto ended = loadCatalog(run)) return *ended;

    if (word.empty()) {
        if (auto shown = showUsage(run); !shown) return printErrorAndExit(run, shown.error());
        return kStatusOk;
    }

    return runWord(run, word, argument, *documentFd);
}

// Unhooks the interrupt watcher from the run before the run goes away.
struct WatcherDetach {
    ~WatcherDetach() { stopInterruptWatcher(); }
};

}  // namespace

int runMain(int argc, char** argv) {
    Run run;
    for (int i = 1; i < argc; ++i) run.args.emplace_back(argv[i]);
    WatcherDetach detach;
    int status;
    try {
        status = runSteps(run);
    } catch (const std::exception& unexpected) {
        // A failure no module turned into an error value still takes the common fatal path.
        status = printErrorAndExit(run, Error{unexpected.what()});
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
