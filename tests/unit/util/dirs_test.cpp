#include "util/dirs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
    const std::vector<Case> cases = {
        {link.c_str(), link},  {unclean.c_str(), unclean},
        {other.c_str(), real}, {missing.c_str(), real},
        {"real", real},        {"", real},
        {nullptr, real},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pwd ? c.pwd : "(unset)");
        auto dir = currentDir(c.pwd);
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
    struct Case {
        std::string name;
        bool empty;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", true, ""},
        {"hidden", false, ""},
        {"nested", false, ""},
        {"file", false, "readdirent PATH: not a directory"},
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
            EXPECT_EQ(result.error().text, std::regex_replace(c.error, std::regex("PATH"), path));
        }
    }
}
