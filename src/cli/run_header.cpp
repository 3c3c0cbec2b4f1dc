// The run header.
#include "cli/run_header.hpp"

#include "util/console.hpp"
#include "util/text.hpp"

void printRunHeader(Console& console, const CommandRow& command, const std::string& installerPath,
                    const RunDirs& dirs, const Selection& selection, const Verbosity& level) {
    // Each value ends at its first NUL, as it always has.
    const auto line = [&console](std::string_view label, const std::string& value) {
        // value.c_str() stops the copy at the first NUL, so a value with an embedded NUL is cut
        // short there.
        console.out(std::string(label) + " " + std::string(value.c_str()) + "\n");
    };
    line("Command :   ", std::string(command.commandName));
    if (!installerPath.empty())
        line(command.argument == Argument::Directory ? "Mirror Dir: " : "Installer : ",
             installerPath);
    if (command.showsOutputDir) line("Output Dir: ", dirs.outDir);
    if (level.verbose) line("Temp Dir:   ", dirs.tempDir);
    if (command.needsRepo) line("Repo URL:   ", selection.repoUrl);
    if (command.needsPlatform) {
        // The platforms are shown as one bracketed list, followed by the architecture family.
        line("Platform:   ", bracketed(selection.platforms));
        line("Arch    :   ", selection.archFamily);
    }
    if (command.needsProduct) line("Product:    ", selection.productName);
}
