/*
 * Checks that printRunHeader writes to standard output exactly the header lines that the command
 * row calls for, built from the installer path, the run directories, the selection and the
 * verbosity, and writes nothing to standard error.
 */
#include "cli/run_header.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/console.hpp"

namespace {

// What the run header is printed from.
struct HeaderParts {
    std::string word = "ls";  // the command word, which picks the row
    std::string installerPath;
    RunDirs dirs;
    Selection selection;
    // Left at its default except in the verbose download case.
    Verbosity level;
};

}  // namespace

TEST(RunHeader, PrintsTheLinesTheCommandNeeds) {
    struct Case {
        std::string what;
        std::function<void(HeaderParts&)> setup;
        std::string expected;
    };
    // Fills the fields that all cases share; each case then overrides what it tests.
    auto selection = [](HeaderParts& p) {
        p.selection.repoUrl = "https://repo.example/linuxrepo/veq14.3RU9";
        p.selection.platforms = {"rhel8", "ubuntu22"};
        p.selection.productName = "VEQ14.3RU9";
        p.dirs.outDir = "/w/REZURazeduv";
        p.dirs.tempDir = "/w/REZURazeduv/tmp42";
    };
    // List shows no directories, the verbose download adds the output and temporary directories,
    // and extract shows only the installer and the output directory; an unset arch family prints
    // as x86.
    const std::vector<Case> cases = {
        {"list",
         [&](HeaderParts& p) {
             selection(p);
             p.word = "ls";
         },
         "Command :    list\n"
         "Repo URL:    https://repo.example/linuxrepo/veq14.3RU9\n"
         "Platform:    [rhel8 ubuntu22]\n"
         "Arch    :    x86\n"
         "Product:     VEQ14.3RU9\n"},
        {"verbose download on arm",
         [&](HeaderParts& p) {
             selection(p);
             p.word = "dl";
             p.level.verbose = true;
             p.selection.archFamily = "arm";
             p.selection.platforms = {"all"};
         },
         "Command :    download\n"
         "Output Dir:  /w/REZURazeduv\n"
         "Temp Dir:    /w/REZURazeduv/tmp42\n"
         "Repo URL:    https://repo.example/linuxrepo/veq14.3RU9\n"
         "Platform:    [all]\n"
         "Arch    :    arm\n"
         "Product:     VEQ14.3RU9\n"},
        {"extract",
         [&](HeaderParts& p) {
             selection(p);
             p.word = "ex";
             p.installerPath = "/w/LinuxInstaller";
         },
         "Command :    extract\n"
         "Installer :  /w/LinuxInstaller\n"
         "Output Dir:  /w/REZURazeduv\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh HeaderParts for each case keeps one case's settings out of the next.
        HeaderParts parts;
        c.setup(parts);
        // The short word finds the row, whose full name, such as list for ls, heads the output.
        const CommandRow* row = findCommand(parts.word);
        ASSERT_NE(row, nullptr);
        BufferConsole console;
        printRunHeader(console, *row, parts.installerPath, parts.dirs, parts.selection,
                       parts.level);
        EXPECT_EQ(console.out(), c.expected);
        EXPECT_EQ(console.err(), "");
    }
}
