#include "repack/check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"

using testsupport::ScratchDir;
using testsupport::writeFile;

// The MD5SUMS comparison: a listed installer is digested, one that a list beside it does not
// name fails (a run killed between the installer's rename and its line leaves one), no list is
// no check, and a list that cannot be read fails the check instead of skipping it.
TEST(CheckMd5Sums, ComparesTheLastListedLineAndFailsOnAnUnreadableList) {
    ScratchDir dir;
    const std::string installer = (dir / "inst").string();
    writeFile(installer, "abc");  // MD5 900150983cd24fb0d6963f7d28e17f72
    const struct {
        std::string list;
        bool checked;
        std::string failure;  // empty: the check holds
    } cases[] = {
        {"", true, "not listed in MD5SUMS"},
        {"900150983cd24fb0d6963f7d28e17f72 other\n", true, "not listed in MD5SUMS"},
        {"00000000000000000000000000000000 inst\n900150983CD24FB0D6963F7D28E17F72  inst\n", true,
         ""},
        {"900150983cd24fb0d6963f7d28e17f72 inst\n00000000000000000000000000000000 *inst\n", true,
         "the file's digest 900150983cd24fb0d6963f7d28e17f72 differs from the listed "
         "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        writeFile(dir / "MD5SUMS", c.list);
        const auto line = checkMd5Sums(installer);
        ASSERT_EQ(line.has_value(), c.checked);
        if (line) {
            EXPECT_EQ(line->failure.value_or(""), c.failure);
        }
    }

    std::filesystem::remove(dir / "MD5SUMS");
    EXPECT_FALSE(checkMd5Sums(installer).has_value());
    std::filesystem::create_directory(dir / "MD5SUMS");
    const auto unreadable = checkMd5Sums(installer);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_EQ(unreadable->failure.value_or(""),
              "read " + (dir / "MD5SUMS").string() + ": is a directory");
}
