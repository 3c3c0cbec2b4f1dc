// The configuration files, `veqlpkg config` and `veqlpkg help` run by the built tool: files
// layered under the environment and the command line, every bad file a status 2 naming file
// and line before anything is fetched or written, and a reference that needs no network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runTool;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// A run in its own directory with its own user configuration directory, no network (every
// proxy a closed port) and no VEQLPKG_CONFIG unless the test sets it.
class ConfigRun : public ::testing::Test {
  protected:
    // Builds the child's options. cwd is the scratch directory, and XDG_CONFIG_HOME points under
    // home so the user file is the one userFile names. The two veqlpkg variables map to nullopt,
    // so the child does not inherit them.
    ProcessOptions options() const {
        ProcessOptions o;
        o.cwd = cwd.path();
        o.env["XDG_CONFIG_HOME"] = (home.path() / "xdg").string();
        o.env["HOME"] = home.path().string();
        o.env["VEQLPKG_CONFIG"] = std::nullopt;
        o.env["VEQLPKG_CACHE_DIR"] = std::nullopt;
        for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
            o.env[proxy] = "http://127.0.0.1:9";
        return o;
    }
    fs::path userFile() const { return home.path() / "xdg/veqlpkg/config.toml"; }

    // Fresh for each test, so no run sees another test's configuration or output.
    ScratchDir home;
    ScratchDir cwd;
};

}  // namespace

// Four layers set values here: the user file, the file named by VEQLPKG_CONFIG, VEQLPKG_CACHE_DIR
// and the command line. jobs 4 in the user file loses to 8 in the extra file, and the extra file's
// cache-dir loses to the environment. --sha256=false beats the user file's true. File settings
// name their origin as path:line, so platform is user:2, after the comment line.
TEST_F(ConfigRun, ConfigShowsEachSettingWithTheLayerThatSetIt) {
    writeFile(userFile(), "# mine\nplatform = [\"rhel8\", \"ub22\"]\njobs = 4\nsha256 = true\n");
    const fs::path extra = home.path() / "extra.toml";
    writeFile(extra, "jobs = 8\ncache-dir = \"/from/file\"\n");
    ProcessOptions o = options();
    o.env["VEQLPKG_CONFIG"] = extra.string();
    o.env["VEQLPKG_CACHE_DIR"] = "/from/env";

    ProcessResult r = runTool({"--verbose", "--sha256=false", "config"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string user = userFile().string();
    for (const std::string& line : std::vector<std::string>{
             "platform = \"rhel8 ub22\"  # " + user + ":2", "jobs = 8  # " + extra.string() + ":1",
             "sha256 = false  # command line", "cache-dir = \"/from/env\"  # VEQLPKG_CACHE_DIR",
             "verbose = true  # command line", "outdir = \"\"  # default"})
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    // --verbose reports each file read on stderr, the user file before the VEQLPKG_CONFIG one.
    EXPECT_EQ(r.err, "veqlpkg: read configuration file " + user +
                         "\nveqlpkg: read configuration file " + extra.string() + "\n");

    // Without --sha256=false the user file's true shows. Values keep their JSON types: jobs is the
    // integer 8, and platform is the joined string.
    ProcessResult json = runTool({"--json", "config"}, o);
    ASSERT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["settings"]["jobs"]["value"], 8);
    EXPECT_EQ(doc["settings"]["jobs"]["origin"], extra.string() + ":1");
    EXPECT_EQ(doc["settings"]["platform"]["value"], "rhel8 ub22");
    EXPECT_EQ(doc["settings"]["sha256"]["value"], true);
    EXPECT_EQ(json.err, "");

    // --no-config drops both files, so jobs falls back to 1, but the environment still sets
    // cache-dir.
    ProcessResult none = runTool({"--no-config", "config"}, o);
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("jobs = 1  # default\n"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("cache-dir = \"/from/env\"  # VEQLPKG_CACHE_DIR\n"), std::string::npos);
}

// Each bad file must end a dl run with status 2, nothing on stdout, and one stderr line starting
// with the file and the message, before cwd gets any entry. Where the message is just ': ' or ':N:
// ', only the place is fixed here.
TEST_F(ConfigRun, ABadFileEndsTheRunWithStatus2NamingFileAndLineBeforeAnythingHappens) {
    const fs::path file = home.path() / "bad.toml";
    const std::string f = file.string();
    const struct {
        std::string what;
        std::function<void()> make;
        std::string message;  // what follows "veqlpkg: <file>"
    } cases[] = {
        {"unknown key", [&] { writeFile(file, "\nplatfrom = \"rhel8\"\n"); },
         ":2: platfrom: unknown key"},
        {"separator mixed up", [&] { writeFile(file, "cache_dir = \"/c\"\n"); },
         ":1: cache_dir: unknown key (did you mean cache-dir?)"},
        {"wrong type", [&] { writeFile(file, "platform = 3\n"); },
         ":1: platform: must be a string or an array of strings, not an integer"},
        {"out of range", [&] { writeFile(file, "jobs = 100\n"); },
         ":1: jobs: must be from 1 to 16"},
        {"one-run option", [&] { writeFile(file, "dry-run = true\n"); },
         ":1: dry-run: unknown key"},
        {"key twice", [&] { writeFile(file, "jobs = 1\njobs = 2\n"); }, ":2: "},
        {"invalid UTF-8", [&] { writeFile(file, "outdir = \"\xff\"\n"); }, ":1: "},
        {"does not parse", [&] { writeFile(file, "jobs = \n"); }, ":1: "},
        {"too large", [&] { writeFile(file, "# " + std::string(1 << 20, 'x') + "\n"); }, ": "},
        {"a directory", [&] { fs::create_directories(file); }, ": "},
        {"a link loop",
         [&] {
             // Each link points at the other, so resolving the configuration path never ends.
             fs::create_symlink(home.path() / "loop2", file);
             fs::create_symlink(file, home.path() / "loop2");
         },
         ": "},
        {"missing", [] {}, ": no such file or directory (named by VEQLPKG_CONFIG)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears a directory the previous case made. loop2 is removed separately, since
        // it lies beside the file.
        fs::remove_all(file);
        fs::remove(home.path() / "loop2");
        c.make();
        ProcessOptions o = options();
        o.env["VEQLPKG_CONFIG"] = f;
        // A dl run would fetch and write, so an empty cwd afterwards shows the error came first.
        ProcessResult r = runTool({"--platform", "rhel8", "--outdir", "out", "dl"}, o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("veqlpkg: " + f + c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(cwd.path())) << "nothing written";
        // --no-config reads none of it: the run goes on to the (unreachable) catalog.
        ProcessResult ignored = runTool({"--no-config", "config"}, o);
        EXPECT_EQ(ignored.status, 0) << ignored.err;
    }
}

// With no file present, reading configuration leaves the --version output unchanged. With an
// out-of-range user file, --help still prints the same page with the same status, so it does not
// read the file.
TEST_F(ConfigRun, NoFilePresentChangesNothingAndTheHelpPageStaysAsItWas) {
    ProcessResult plain = runTool({"--no-config", "--version"}, options());
    ProcessResult withHome = runTool({"--version"}, options());
    EXPECT_EQ(plain.out, withHome.out);
    writeFile(userFile(), "jobs = 100\n");
    ProcessResult help = runTool({"--no-config", "--help"}, options());
    ProcessResult helpWithFile = runTool({"--help"}, options());
    EXPECT_EQ(help.out, helpWithFile.out) << "-h reads no configuration file";
    EXPECT_EQ(help.status, helpWithFile.status);
}

// help runs with every proxy closed and must still print the full reference and write nothing.
// help COMMAND prints that command's usage only, and an unknown command gives status 2 with the
// help usage line.
TEST_F(ConfigRun, HelpIsTheWholeReferenceOfflineAndOneCommandOnRequest) {
    ProcessResult all = runTool({"help"}, options());
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    for (const char* part : {"Commands:\n", "Options:\n", "Environment:\n", "Exit statuses:\n",
                             "  help [COMMAND]\n", "  --no-config\n", "catalog built into"})
        EXPECT_NE(all.out.find(part), std::string::npos) << part;
    EXPECT_TRUE(fs::is_empty(cwd.path()));

    ProcessResult dl = runTool({"help", "dl"}, options());
    ASSERT_EQ(dl.status, 0) << dl.err;
    EXPECT_EQ(dl.out.rfind("Usage: veqlpkg [OPTION]... dl\n", 0), 0u) << dl.out;
    EXPECT_EQ(dl.out.find("  inspect INSTALLER"), std::string::npos);

    ProcessResult unknown = runTool({"help", "nosuch"}, options());
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "veqlpkg: help: no command nosuch\nusage: veqlpkg help [COMMAND]\n");
}
