// The run driver: the order of a run and the one place where its endings are turned into
// output, clean-up and an exit status.
#include "cli/driver.hpp"

#include <cstdio>
#include <exception>

#include "installer/unmanaged.hpp"
#include "catalog/catalog.hpp"
#include "catalog/repo_address.hpp"
#include "catalog/resolve.hpp"
#include "cli/command.hpp"
#include "util/error.hpp"
#include "cli/help.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/run_header.hpp"
#include "state/run_state.hpp"
#include "cli/workdirs.hpp"
#include "repack/extract.hpp"
#include "repack/repackage.hpp"
#include "repo/listing.hpp"

namespace {

// Exit statuses decided by the driver itself.
constexpr int kStatusOk = 0;
constexpr int kStatusFatal = 1;
constexpr int kStatusUsage = 2;

// Runs the command that state.commandKind names.
void runCommand(RunState& state) {
    if (state.commandKind == 0) {
        list(state, true);
        return;
    }
    if (state.commandKind == 1) {
        unmanaged(state);
        return;
    }
    if (state.commandKind == 3) {
        // A failed extraction is an error of the run, not a finished command.
        if (auto extracted = extract(state, state.installerPath, state.tempDir); !extracted)
            printErrorAndExit(extracted.error());
        return;
    }
    repackage(state, state.installerPath);
}

// The run from the parsed command line to the command's return; ends by returning the exit
// status or by throwing one of the run's ending exceptions.
int run(RunState& state) {
    ParseResult parsed = parseOptions(state, state.args);
    if (parsed.outcome == ParseOutcome::Help) {
        usage(state);
        return kStatusOk;
    }
    if (parsed.outcome == ParseOutcome::Error) {
        std::fprintf(stderr, "%s\n", parsed.message.c_str());
        usage(state);
        return kStatusUsage;
    }
    const Options& opts = parsed.options;

    std::string family = archFamilyFor(opts.arch);
    if (family.empty()) {
        // A value of neither family is a command line the tool cannot run: usage status.
        std::printf("Invalid value for --arch : %s\n", opts.arch.c_str());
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

    if (auto loaded = loadReleaseInfo(state, opts.debug, opts.updateMkdocs, opts.inputDir); !loaded)
        printErrorAndExit(loaded.error());

    if (command.empty()) {
        usage(state);
        return kStatusOk;
    }

    auto [name, kind, commandError] = verifyCommand(state, command, argument);
    state.commandName = name;
    state.commandKind = kind;
    if (commandError) printErrorAndExit(*commandError);

    if (state.needsRepo) {
        auto repo = verifyRepo(state, opts.repoUrl);
        if (!repo) printErrorAndExit("Invalid Repo URL: " + opts.repoUrl);
        state.repoUrl = *repo;
    }

    if (state.needsProduct) {
        state.productName = verifyProduct(state, opts.product);
        if (state.productName == "UNKNOWN") printErrorAndExit("Unknown product: " + opts.product);
        state.repoUrl += getProductRepoPath(state, state.productName);
    }

    if (state.needsPlatform) {
        if (opts.platform.empty()) {
            usage(state);
            printErrorAndExit("Please provide a platform");
        }
        auto platforms = verifyPlatform(state, opts.platform);
        if (!platforms) printErrorAndExit(platforms.error());
        state.platforms = *platforms;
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

    startInterruptWatcher(state);

    if (!state.quiet) printRunHeader(state);

    runCommand(state);

    stopInterruptWatcher();
    cleanup(state);
    return kStatusOk;
}

// Unhooks the interrupt watcher from the run state before the state goes away.
struct WatcherDetach {
    ~WatcherDetach() { stopInterruptWatcher(); }
};

}  // namespace

int runMain(int argc, char** argv) {
    RunState state;
    state.archDirMap = makeArchDirMap();
    for (int i = 1; i < argc; ++i) state.args.emplace_back(argv[i]);
    WatcherDetach detach;
    int status;
    try {
        status = run(state);
    } catch (const FatalExit& fatal) {
        stopInterruptWatcher();
        std::fflush(stdout);
        std::fprintf(stderr, "\rveqlpkg: %s\n", fatal.text.c_str());
        cleanup(state);
        status = kStatusFatal;
    } catch (const LogFatalExit& log) {
        stopInterruptWatcher();
        std::fflush(stdout);
        std::fputs(formatLogLine(log.message).c_str(), stderr);
        status = kStatusFatal;
    } catch (const ExitRequest& request) {
        stopInterruptWatcher();
        status = request.status;
    } catch (const std::exception& unexpected) {
        stopInterruptWatcher();
        // A failure no module turned into an error value still takes the common fatal path.
        std::fflush(stdout);
        std::fprintf(stderr, "\rveqlpkg: %s\n", unexpected.what());
        cleanup(state);
        status = kStatusFatal;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
