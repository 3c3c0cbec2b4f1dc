/*
 * Tests appendSha256Line, which adds one checksum line for a file to a checksum list. The first
 * test appends lines for a random file and an empty file after a line that is already there. It
 * compares the result with sha256sum's own output rewritten to a single blank, then lets sha256sum
 * -c verify the appended lines. The second test runs three failing cases and checks that each
 * error names the path that could not be read or written. It also checks that no list is created
 * and that nothing is written through a symbolic link.
 */
#include "installer/sha256_sums.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/process.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::run;
using testsupport::ScratchDir;
using testsupport::writeFile;

TEST(Sha256Sums, AppendsLinesThatSha256sumChecks) {
    ScratchDir dir;
    // The file is 307207 bytes long; the second file is empty, so both a large input and a
    // zero-length input go through the same call.
    writeFile(dir / "installer-a", testsupport::randomBytes(300 * 1024 + 7, 3));
    writeFile(dir / "installer-b", "");
    // The list already holds a line, so the appends must go after it and leave it unchanged; the
    // expected text below starts with it.
    writeFile(dir / "SHA256SUMS",
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 old\n");
    for (const char* name : {"installer-a", "installer-b"})
        ASSERT_TRUE(appendSha256Line((dir / name).string(), (dir / "SHA256SUMS").string()));

    const std::string text = readFile(dir / "SHA256SUMS");
    // The directory is passed as $0 so its path needs no quoting inside the script, and running
    // there makes sha256sum print bare names, matching the bare names the appended lines carry.
    auto sums = run({"sh", "-c", "cd \"$0\" && sha256sum installer-a installer-b", dir.path()});
    ASSERT_EQ(sums.status, 0) << sums.err;
    // sha256sum writes two blanks; ours is the one-blank line of MD5SUMS.
    std::string expected = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 old\n";
    for (const auto& line : testsupport::splitLines(sums.out))
        expected += line.substr(0, 64) + " " + line.substr(66) + "\n";
    EXPECT_EQ(text, expected);
    // sed 1d drops the line that was there before, whose file does not exist, so -c checks only
    // the two appended lines, and it accepts their one-blank form.
    auto checked =
        run({"sh", "-c", "cd \"$0\" && sed 1d SHA256SUMS | sha256sum -c --quiet -", dir.path()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST(Sha256Sums, NamesWhatCouldNotBeReadOrWritten) {
    ScratchDir dir;
    writeFile(dir / "installer", "x");
    fs::create_directory(dir / "a-directory");
    writeFile(dir / "victim", "untouched\n");
    fs::create_symlink(dir / "victim", dir / "planted");
    // Three failures: the input is missing, the list path is a directory, and the list path is a
    // symbolic link to another file.
    const struct {
        std::string path, checksumPath, error;
    } cases[] = {
        {(dir / "missing").string(), (dir / "SHA256SUMS").string(),
         "open " + (dir / "missing").string() + ": no such file or directory"},
        {(dir / "installer").string(), (dir / "a-directory").string(),
         "Error create sha256 file " + (dir / "a-directory").string() + ": open " +
             (dir / "a-directory").string() + ": is a directory"},
        {(dir / "installer").string(), (dir / "planted").string(),
         "Error create sha256 file " + (dir / "planted").string() + ": " +
             (dir / "planted").string() + " is a symbolic link; it is not followed"},
    };
    for (const auto& c : cases) {
        auto st = appendSha256Line(c.path, c.checksumPath);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.error);
    }
    // No case may leave a list behind, not even the first, which fails on reading the input.
    EXPECT_FALSE(fs::exists(dir / "SHA256SUMS"));
    // The symbolic-link case must not have written through planted into the file it points at.
    EXPECT_EQ(readFile(dir / "victim"), "untouched\n");
}
