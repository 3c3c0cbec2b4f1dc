// The run driver: the order of a run and the one place where its endings are turned into
// output, clean-up and an exit status.
#include "cli/driver.hpp"

#include <cstdio>

#include "cli/error.hpp"
#include "cli/run_state.hpp"

int runMain(int argc, char** argv) {
    RunState state;
    for (int i = 1; i < argc; ++i) state.args.emplace_back(argv[i]);
    try {
        std::printf("Version:  %s\n", VEQLPKG_VERSION);
        return 0;
    } catch (const FatalExit& fatal) {
        std::fprintf(stderr, "\rveqlpkg: %s\n", fatal.text.c_str());
        return 1;
    } catch (const LogFatalExit& log) {
        std::fputs(formatLogLine(log.message).c_str(), stderr);
        return 1;
    } catch (const ExitRequest& req) {
        return req.status;
    }
}
