#include "repack/check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "support/tar_fixture.hpp"
#include "support/test_server.hpp"
#include "util/console.hpp"
#include "util/file_digest.hpp"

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

// SHA256SUMS beside an installer: without a keyring a missing list or line is no check, with
// one it is a failure; a line for a file of the same name in another folder, or with an MD5's
// length, is no line for the installer.
TEST(CheckSha256Sums, RequiresTheInstallersOwnLineOnlyWhenASignatureIsJudged) {
    ScratchDir dir;
    const std::string installer = (dir / "inst").string();
    writeFile(installer, "abc");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string noLine = "no line for inst in " + (dir / "SHA256SUMS").string();
    const struct {
        std::optional<std::string> list;  // none: no SHA256SUMS
        SumsPresence presence;
        bool checked;
        std::string failure;  // empty: the check holds
    } cases[] = {
        {std::nullopt, SumsPresence::Optional, false, ""},
        {std::nullopt, SumsPresence::Required, true,
         "open " + (dir / "SHA256SUMS").string() + ": no such file or directory"},
        {abc + "  sub/inst\n", SumsPresence::Optional, false, ""},
        {abc + "  sub/inst\n", SumsPresence::Required, true, noLine},
        {"900150983cd24fb0d6963f7d28e17f72 inst\n", SumsPresence::Required, true, noLine},
        {abc + " inst\n", SumsPresence::Required, true, ""},
        {std::string(64, '0') + " inst\n", SumsPresence::Optional, true,
         "the file's digest " + abc + " differs from the listed " + std::string(64, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.value_or("(none)"));
        std::filesystem::remove(dir / "SHA256SUMS");
        if (c.list) writeFile(dir / "SHA256SUMS", *c.list);
        const auto line = checkSha256Sums(installer, c.presence);
        ASSERT_EQ(line.has_value(), c.checked);
        if (line) {
            EXPECT_EQ(line->what, "SHA256SUMS");
            EXPECT_EQ(line->failure.value_or(""), c.failure);
        }
    }
}

// check takes the installer's MD5 and SHA-256 for the lists beside it from the read that maps
// it: the file is read once by the scan and once as its payloads are decompressed (and at most
// once more by the second walk that digests large entries beside the first), not again by a
// walk over its members or for each digest; a wrong line is still told with the file's true
// digest.
TEST(CheckInstaller, TakesTheListedDigestsInTheReadThatMapsTheInstaller) {
    namespace tar = testsupport::tar;
    ScratchDir dir;
    const std::string installer = (dir / "LinuxInstaller").string();
    const std::string package = testsupport::randomBytes(1200000, 11);
    writeFile(installer,
              "\x7f"
              "ELF stub\n" +
                  testsupport::gzipMember("proxy_host=\n", "manifest") +
                  testsupport::gzipMember(
                      tar::member("agent.rpm", package) +
                          tar::member("md5sum.txt", testsupport::md5Hex(package) + " agent.rpm\n") +
                          tar::endOfArchive(),
                      "bundle.tar", 1));
    const std::string md5 = *md5OfFile(installer);
    const std::string sha256 = *sha256OfFile(installer);
    const auto size = static_cast<long long>(std::filesystem::file_size(installer));
    const std::string zeros(32, '0');
    const struct {
        std::string md5Line;
        std::string md5Verdict;
    } cases[] = {
        {md5 + " LinuxInstaller\n", "MD5SUMS: ok\n"},
        {zeros + " LinuxInstaller\n",
         "MD5SUMS: FAILED: the file's digest " + md5 + " differs from the listed " + zeros + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.md5Line);
        writeFile(dir / "MD5SUMS", c.md5Line);
        writeFile(dir / "SHA256SUMS", sha256 + "  LinuxInstaller\n");
        BufferConsole console;
        const long long before = testsupport::ioCountOfThisProcess("rchar");
        const Status checked = checkInstaller(ExtractReport{console, false}, installer);
        const long long read = testsupport::ioCountOfThisProcess("rchar") - before;
        EXPECT_EQ(static_cast<bool>(checked), c.md5Verdict == "MD5SUMS: ok\n");
        const std::string out = console.out();
        EXPECT_NE(out.find(c.md5Verdict), std::string::npos) << out;
        EXPECT_NE(out.find("SHA256SUMS: ok\n"), std::string::npos) << out;
        EXPECT_NE(out.find("md5sum.txt (1 digests): ok\n"), std::string::npos) << out;
        EXPECT_LT(read, size * 7 / 2) << "bytes read for a file of " << size;
    }
}
