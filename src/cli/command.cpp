// The command words.
#include "cli/command.hpp"

#include "repack/installer_check.hpp"

namespace {

constexpr const char* kUsageHint = "\nRun -help to see usage";

}  // namespace

std::tuple<std::string, std::int64_t, std::optional<Error>> verifyCommand(
    RunState& state, const std::string& word, const std::string& argument) {
    std::string name;
    std::int64_t kind = 0;
    std::optional<Error> err;

    if (word == "ls" || word == "list") {
        name = "list";
    } else if (word == "dl" || word == "download" || word == "um" || word == "unmanaged") {
        name = "download";
        kind = 1;
    } else if (word == "rp" || word == "repackage" || word == "ex" || word == "extract") {
        const bool extract = word == "ex" || word == "extract";
        if (extract) {
            state.needsRepo = false;
            state.needsProduct = false;
            state.needsPlatform = false;
            state.tempDirPrefix = "ext";
        }
        auto path = verifyLinuxInstaller(state, argument);
        state.installerPath = path ? *path : std::string();
        if (!path) return {name, kind, path.error()};
        name = extract ? "extract" : "repackage";
        kind = extract ? 3 : 2;
    } else {
        err = Error{"Invalid command: " + word + kUsageHint};
    }

    if (kind != 2 && kind != 3 && !argument.empty())
        err = Error{"Only one command allowed. Unknown command argument: " + argument + kUsageHint};
    return {name, kind, err};
}
