/*
 * Tests three directory helpers against real trees built in a scratch directory: currentDir
 * choosing between a given PWD value and the actual working directory, isDirEmpty telling empty
 * directories from non-empty ones and from things that are not directories, and removeTree
 * deleting whole trees without following links. Each test walks a table of cases under
 * SCOPED_TRACE, so a failure names the case that broke.
 */
#include "util/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

TEST(CurrentDir, TakesPwdOnlyWhenItIsAbsoluteAndNamesTheCurrentDirectory) {
    ScratchDir scratch;
    fs::create_directory(scratch / "real");
    fs::create_directory(scratch / "other");
    fs::create_directory_symlink(scratch / "real", scratch / "link");
    // Every PWD value that currentDir refuses falls back to the real working directory, so those
    // cases all expect the path of "real".
    testsupport::WorkingDir here(scratch / "real");
    const std::string real = (scratch / "real").string();
    struct Case {
        const char* pwd;
        std::string expected;
    };
    const std::string link = (scratch / "link").string();
    const std::string unclean = scratch.path().string() + "/./real";
    const std::string other = (scratch / "other").string();
    const std::string missing = (scratch / "missing").string();
    // The link and the path with "/./" are both absolute and reach the working directory, so they
    // come back exactly as given, not resolved or cleaned. "other" and "missing" do not reach it.
    // "real" is relative. The empty string and null are unset. All four of those kinds give the
    // real path instead.
    const std::vector<Case> cases = {
        {link.c_str(), link},  {unclean.c_str(), unclean},
        {other.c_str(), real}, {missing.c_str(), real},
        {"real", real},        {"", real},
        {nullptr, real},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pwd ? c.pwd : "(unset)");
        auto dir = currentDir(c.pwd);
        // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would
        // be invalid; the message carries the helper's error text.
        ASSERT_TRUE(dir) << dir.error().text;
        EXPECT_EQ(*dir, c.expected);
    }
}

TEST(IsDirEmpty, TellsEmptyDirectoriesFromEverythingElse) {
    ScratchDir scratch;
    fs::create_directory(scratch / "empty");
    writeFile(scratch / "hidden" / ".dot", "");
    fs::create_directory(scratch / "nested");
    fs::create_directory(scratch / "nested" / "sub");
    writeFile(scratch / "file", "x");
    // A named pipe without a writer: an open for reading would wait for one.
    ASSERT_EQ(mkfifo((scratch / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool empty;
        std::string error;
    };
    // A directory holding only a dotfile or only an empty subdirectory still counts as non-empty.
    // The pipe case finishing at all shows the check does not block waiting for a writer, and it
    // reports the pipe as not a directory.
    const std::vector<Case> cases = {
        {"empty", true, ""},
        {"hidden", false, ""},
        {"nested", false, ""},
        {"file", false, "open PATH: not a directory"},
        {"pipe", false, "open PATH: not a directory"},
        {"missing", false, "open PATH: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (scratch / c.name).string();
        auto result = isDirEmpty(path);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(*result, c.empty);
        } else {
            ASSERT_FALSE(result);
            // The expected text holds PATH as a placeholder for the full path, e.g. "open
            // <scratch>/missing: no such file or directory".
            EXPECT_EQ(result.error().text, std::regex_replace(c.error, std::regex("PATH"), path));
        }
    }
}

TEST(RemoveTree, RemovesLinksNotTheirTargetsAndDeepDirectoriesMovedToTheTop) {
    ScratchDir scratch;
    // "outside" holds exactly one file, "keep". Each case checks its content and the entry count
    // afterwards, to prove no link was followed into it.
    writeFile(scratch / "outside" / "keep", "stays");
    const fs::path outside = scratch / "outside";
    struct Case {
        std::string label;
        // Each maker builds its tree under the given directory and returns the path to remove.
        // That path need not exist.
        std::function<fs::path(const fs::path&)> make;  // makes the tree, returns the path given
    } cases[] = {
        {"an absent path", [](const fs::path& at) { return at / "absent"; }},
        {"a plain file",
         [](const fs::path& at) {
             writeFile(at / "file", "x");
             return at / "file";
         }},
        {"a link to a directory: only the link goes",
         [&](const fs::path& at) {
             fs::create_directory_symlink(outside, at / "link");
             return at / "link";
         }},
        {"links inside, to the outside and to themselves",
         [&](const fs::path& at) {
             fs::create_directories(at / "t" / "a");
             fs::create_directory_symlink(outside, at / "t" / "a" / "dirlink");
             fs::create_symlink(outside / "keep", at / "t" / "filelink");
             // The relative target "loop" names the link itself, so following it would never reach
             // a file.
             fs::create_symlink("loop", at / "t" / "loop");
             return at / "t";
         }},
        {"deeper than the descriptors, beside names the moves could take",
         [&](const fs::path& at) {
             fs::path deep = at / "t";
             // The chain of "d" directories is one level deeper than three times
             // kRemoveTreeDescriptors; with a value of 4 it would be 13 levels. Every level also
             // holds a ".removing.0" file, a ".removing.<n>" directory and a link out, which must
             // all go without touching "outside".
             for (std::size_t i = 0; i < 3 * kRemoveTreeDescriptors + 1; ++i) {
                 deep /= "d";
                 writeFile(deep / ".removing.0", "");
                 fs::create_directory(deep / (".removing." + std::to_string(i + 1)));
                 fs::create_directory_symlink(outside, deep / "out");
             }
             fs::create_directory(at / "t" / ".removing.1");
             return at / "t";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path at = scratch / "case";
        fs::create_directory(at);
        const fs::path target = c.make(at);
        const Status removed = removeTree(target.string());
        ASSERT_TRUE(removed) << removed.error().text;
        // symlink_status does not follow links, so a link left behind counts as existing even if
        // its target is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(testsupport::readFile(outside / "keep"), "stays");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        // Clears whatever a failing case left, so the next case starts from a fresh empty "case"
        // directory.
        fs::remove_all(at);
    }
}
