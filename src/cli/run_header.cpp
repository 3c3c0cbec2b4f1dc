// The run header.
#include "cli/run_header.hpp"

#include <cstdio>
#include <string>

#include "util/text.hpp"

namespace {

void printLine(const char* label, const std::string& value) {
    std::printf("%s %s\n", label, value.c_str());
}

}  // namespace

void printRunHeader(const RunState& state) {
    printLine("Command :   ", state.commandName);
    if (!state.installerPath.empty()) printLine("Installer : ", state.installerPath);
    if (state.commandKind != CommandKind::List) printLine("Output Dir: ", state.outDir);
    if (state.verbose) printLine("Temp Dir:   ", state.tempDir);
    if (state.needsRepo) printLine("Repo URL:   ", state.repoUrl);
    if (state.needsPlatform) {
        printLine("Platform:   ", bracketed(state.platforms));
        printLine("Arch    :   ", state.archFamily);
    }
    if (state.needsProduct) printLine("Product:    ", state.productName);
}
