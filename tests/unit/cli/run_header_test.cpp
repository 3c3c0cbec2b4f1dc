#include "cli/run_header.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

TEST(RunHeader, PrintsTheLinesTheCommandNeeds) {
    struct Case {
        std::string what;
        std::function<void(RunState&)> setup;
        std::string expected;
    };
    auto selection = [](RunState& s) {
        s.repoUrl = "https://repo.example/linuxrepo/veq14.3RU9";
        s.platforms = {"rhel8", "ubuntu22"};
        s.productName = "VEQ14.3RU9";
        s.outDir = "/w/REZURazeduv";
        s.tempDir = "/w/REZURazeduv/tmp42";
    };
    const std::vector<Case> cases = {
        {"list",
         [&](RunState& s) {
             selection(s);
             s.commandName = "list";
         },
         "Command :    list\n"
         "Repo URL:    https://repo.example/linuxrepo/veq14.3RU9\n"
         "Platform:    [rhel8 ubuntu22]\n"
         "Arch    :    x86\n"
         "Product:     VEQ14.3RU9\n"},
        {"verbose download on arm",
         [&](RunState& s) {
             selection(s);
             s.commandName = "download";
             s.commandKind = CommandKind::Download;
             s.verbose = true;
             s.archFamily = "arm";
             s.platforms = {"all"};
         },
         "Command :    download\n"
         "Output Dir:  /w/REZURazeduv\n"
         "Temp Dir:    /w/REZURazeduv/tmp42\n"
         "Repo URL:    https://repo.example/linuxrepo/veq14.3RU9\n"
         "Platform:    [all]\n"
         "Arch    :    arm\n"
         "Product:     VEQ14.3RU9\n"},
        {"extract",
         [&](RunState& s) {
             selection(s);
             s.commandName = "extract";
             s.commandKind = CommandKind::Extract;
             s.installerPath = "/w/LinuxInstaller";
             s.needsRepo = s.needsProduct = s.needsPlatform = false;
         },
         "Command :    extract\n"
         "Installer :  /w/LinuxInstaller\n"
         "Output Dir:  /w/REZURazeduv\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunState state;
        c.setup(state);
        testing::internal::CaptureStdout();
        printRunHeader(state);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}
