// The run driver: the order of a run and the one place where its endings are turned into
// output, clean-up and an exit status.
#include "cli/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "catalog/loader.hpp"
#include "catalog/repo_address.hpp"
#include "catalog/resolve.hpp"
#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/interrupt.hpp"
#include "cli/mkdocs.hpp"
#include "cli/options.hpp"
#include "cli/run_header.hpp"
#include "cli/source_date.hpp"
#include "cli/workdirs.hpp"
#include "installer/unmanaged.hpp"
#include "net/file_cache.hpp"
#include "repack/check.hpp"
#include "repack/extract.hpp"
#include "repack/inspect.hpp"
#include "repack/repackage.hpp"
#include "repo/list.hpp"
#include "state/run_state.hpp"
#include "util/progress_line.hpp"
#include "util/run_end.hpp"

namespace {

// Exit statuses decided by the driver itself.
constexpr int kStatusOk = 0;
constexpr int kStatusFatal = 1;
constexpr int kStatusUsage = 2;

// Prints the help text; a catalog that cannot be shown ends the run.
void showUsage(RunState& state) {
    if (auto shown = usage(state); !shown) printErrorAndExit(shown.error());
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
// above), or -1.
int documentDescriptor(bool json) {
    if (!json) return -1;
    auto diverted = divertStandardOutput();
    if (!diverted) printErrorAndExit(diverted.error());
    return *diverted;
}

bool buildsInstallers(CommandKind kind) {
    return kind == CommandKind::Download || kind == CommandKind::Repackage;
}

// Runs the command that state.commandKind names; documentFd receives the JSON document.
void runCommand(RunState& state, int documentFd) {
    switch (state.commandKind) {
        case CommandKind::List:
            if (state.json)
                listJson(state, documentFd);
            else
                list(state, true);
            return;
        case CommandKind::Download:
            unmanaged(state);
            return;
        case CommandKind::Repackage:
            repackage(state, state.installerPath);
            return;
        case CommandKind::Extract:
            // A failed extraction is an error of the run, not a finished command.
            if (auto extracted = extract(state, state.installerPath, state.tempDir); !extracted)
                printErrorAndExit(extracted.error());
            return;
        case CommandKind::Check:
        case CommandKind::Inspect:
            return;  // run by runInstallerRead before the catalog
    }
}

// Runs check/verify or inspect: they read one installer and need neither the catalog nor a
// working directory, so nothing is loaded or created. A missing argument or a word after it
// (other than --json after inspect's installer) is a usage error; an option the command does
// not take ends the run as for the other commands.
int runInstallerRead(RunState& state, Options opts, const std::string& word) {
    const std::string argument = opts.positional.size() > 1 ? opts.positional[1] : std::string();
    std::size_t used = 2;
    if (word == "inspect" && opts.positional.size() > 2 && opts.positional[2] == "--json") {
        opts.json = true;
        used = 3;
    }
    CommandCheck check = verifyCommand(state, word, argument);
    state.commandName = check.name;
    state.commandKind = check.kind;
    if (check.error || opts.positional.size() > used) {
        std::fprintf(
            stderr, "%s\n",
            ("usage: veqlpkg " + word + " INSTALLER" + (word == "inspect" ? " [--json]" : ""))
                .c_str());
        return kStatusUsage;
    }
    if (auto misapplied = checkCommandOptions(state.commandKind, opts))
        printErrorAndExit(*misapplied);
    state.verbose = opts.verbose || opts.debug;
    state.quiet = opts.quiet;
    if (state.commandKind == CommandKind::Check) return checkInstaller(state, argument);
    const int documentFd = documentDescriptor(opts.json);
    const int status = inspectInstaller(state, argument, opts.json, documentFd);
    if (documentFd >= 0) ::close(documentFd);
    return status;
}

// Sets up what the download options ask for: the number of jobs, the progress line (only when
// switched on and standard error is a terminal) and, for the commands that download packages,
// the cache named by --cache-dir or VEQLPKG_CACHE_DIR. A cache that cannot be used is a
// warning; the run goes on without it.
void setUpDownloads(RunState& state, const Options& opts) {
    state.jobs = static_cast<int>(opts.jobs);
    if (opts.progress && !opts.noProgress && ::isatty(STDERR_FILENO) == 1)
        state.progress = std::make_shared<ProgressLine>(STDERR_FILENO);
    if (!buildsInstallers(state.commandKind)) return;
    std::string dir = opts.cacheDir;
    if (dir.empty()) {
        const char* fromEnvironment = std::getenv("VEQLPKG_CACHE_DIR");
        if (fromEnvironment != nullptr) dir = fromEnvironment;
    }
    if (dir.empty()) return;
    ProgressLine* progress = state.progress.get();
    auto warn = [progress](const std::string& text) {
        writeOutput(progress, stderr, "veqlpkg: warning: " + text + "\n");
    };
    auto cache = FileCache::open(dir, warn);
    if (!cache) {
        warn("cache directory " + dir + " cannot be used (" + cache.error().text +
             "); downloading without the cache");
        return;
    }
    state.cache = *cache;
    if (!opts.cacheMax.empty()) state.cacheMax = parseByteSize(opts.cacheMax).value_or(-1);
}

// Loads the catalog and carries out what the load asks for: the help text and the download
// error, or the documentation page update, which ends the run with status 0.
// Returns true when the run goes on.
bool loadCatalog(RunState& state, const Options& opts) {
    auto load = loadReleaseInfo(state, opts.debug, opts.updateMkdocs, opts.inputDir);
    if (!load) printErrorAndExit(load.error());
    switch (load->outcome) {
        case CatalogLoad::Outcome::DownloadFailed:
            showUsage(state);
            printErrorAndExit(*load->failure);
        case CatalogLoad::Outcome::UpdateMkdocs:
            if (auto updated = updateMkdocsFileAndExit(state, opts.updateMkdocs); !updated)
                printErrorAndExit(updated.error());
            return false;
        case CatalogLoad::Outcome::Loaded:
            if (load->failure) printErrorAndExit(*load->failure);
            return true;
    }
    return true;
}

// The run from the parsed command line to the command's return; ends by returning the exit
// status or by throwing the run's ending.
int run(RunState& state) {
    ParseResult parsed = parseOptions(state, state.args);
    if (parsed.outcome == ParseOutcome::Help) {
        showUsage(state);
        return kStatusOk;
    }
    if (parsed.outcome == ParseOutcome::Error) {
        std::fprintf(stderr, "%s\n", parsed.message.c_str());
        showUsage(state);
        return kStatusUsage;
    }
    const Options& opts = parsed.options;
    if (std::string complaint = checkDownloadOptions(opts); !complaint.empty()) {
        std::fprintf(stderr, "%s\n", complaint.c_str());
        showUsage(state);
        return kStatusUsage;
    }

    std::string family = archFamilyFor(opts.arch);
    if (family.empty()) {
        // A value of neither family is a command line the tool cannot run: usage status.
        std::printf("Invalid value for --arch :  %s\n", opts.arch.c_str());
        std::printf(
            "Valid values for --arch option:  'arm64, aarch64, amd64, x86-64' case insensitive.\n");
        return kStatusUsage;
    }
    state.archFamily = family;

    const std::string command = opts.positional.empty() ? std::string() : opts.positional[0];
    const std::string argument = opts.positional.size() > 1 ? opts.positional[1] : std::string();

    if (opts.version) {
        std::printf("Version:  %s\n", VEQLPKG_VERSION);
        return kStatusOk;
    }

    if (isInstallerReadWord(command)) return runInstallerRead(state, opts, command);

    const int documentFd = documentDescriptor(opts.json);

    if (!loadCatalog(state, opts)) return kStatusOk;

    if (command.empty()) {
        showUsage(state);
        return kStatusOk;
    }

    CommandCheck check = verifyCommand(state, command, argument);
    state.commandName = check.name;
    state.commandKind = check.kind;
    if (check.error) printErrorAndExit(*check.error);
    if (auto misapplied = checkCommandOptions(state.commandKind, opts))
        printErrorAndExit(*misapplied);
    state.json = opts.json;
    state.dryRun = opts.dryRun;
    state.sha256 = opts.sha256;

    if (state.needsRepo) {
        auto repo = verifyRepo(state, opts.repoUrl);
        if (!repo) printErrorAndExit("Invalid Repo URL: " + opts.repoUrl);
        state.repoUrl = *repo;
    }

    if (state.needsProduct) {
        state.productName = verifyProduct(state, opts.product);
        if (state.productName == kUnknownProduct)
            printErrorAndExit("Unknown product: " + opts.product);
        auto repoPath = getProductRepoPath(state, state.productName);
        if (!repoPath) printErrorAndExit(repoPath.error());
        state.repoUrl += *repoPath;
    }

    if (state.needsPlatform) {
        if (opts.platform.empty()) {
            showUsage(state);
            printErrorAndExit("Please provide a platform");
        }
        auto platforms = verifyPlatform(state, opts.platform);
        if (!platforms) printErrorAndExit(platforms.error());
        state.platforms = *platforms;
    }

    if (buildsInstallers(state.commandKind)) {
        auto date = parseSourceDateEpoch(std::getenv("SOURCE_DATE_EPOCH"));
        if (!date) printErrorAndExit(date.error());
        state.sourceDate = *date;
    }

    if (auto temp = getTempDir(state, opts.outdir); !temp) {
        std::fputs(temp.error().text.c_str(), stdout);
        printErrorAndExit("Failure creating temp dir under " + state.outDir);
    }

    state.debug = opts.debug;
    state.verbose = opts.verbose || opts.debug;
    state.quiet = opts.quiet;

    state.downloadRetryCount = opts.downloadRetryCount;
    if (state.downloadRetryCount > 10)
        printErrorAndExit("Download retry count should be less than or equal to 10");

    setUpDownloads(state, opts);

    startInterruptWatcher(state);

    // The JSON document carries the selection; the header would only be noise.
    if (!state.quiet && !state.json) printRunHeader(state);

    runCommand(state, documentFd);
    if (state.cache && state.cacheMax >= 0) state.cache->trim(state.cacheMax);

    stopInterruptWatcher();
    cleanup(state);
    return kStatusOk;
}

// Unhooks the interrupt watcher from the run state before the state goes away.
struct WatcherDetach {
    ~WatcherDetach() { stopInterruptWatcher(); }
};

// Prints the run's fatal error as its ending says and cleans up where it should.
void finishFatal(RunState& state, const Error& err) {
    stopInterruptWatcher();
    if (state.progress) state.progress->end();
    std::fflush(stdout);
    if (err.ending == Ending::LogLine) {
        std::fputs(formatLogLine(err.text).c_str(), stderr);
        return;
    }
    std::fprintf(stderr, "\rveqlpkg: %s\n", err.text.c_str());
    cleanup(state);
}

}  // namespace

int runMain(int argc, char** argv) {
    RunState state;
    state.archDirMap = makeArchDirMap();
    for (int i = 1; i < argc; ++i) state.args.emplace_back(argv[i]);
    WatcherDetach detach;
    int status;
    try {
        status = run(state);
    } catch (const RunEnd& end) {
        finishFatal(state, end.error);
        status = kStatusFatal;
    } catch (const std::exception& unexpected) {
        // A failure no module turned into an error value still takes the common fatal path.
        finishFatal(state, Error{unexpected.what()});
        status = kStatusFatal;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
