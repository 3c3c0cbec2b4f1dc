/*
 * Checks updateMkdocsFileAndExit, which replaces the 'Products and Platforms' section of an mkdocs
 * page with the catalog's HTML summary. Each test writes a page into a scratch directory and runs
 * the update through captureRun, so its fatal message, log line and printed output can be
 * inspected, then reads the page back. The tests cover line-ending changes, markers inside longer
 * lines, refusal without change when the markers are unusable, a missing page, an over-long line,
 * alias-rule failures, a write that fails part-way, and a page reached through a symbolic link.
 */
#include "cli/mkdocs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "util/console.hpp"

using testsupport::builtinCatalog;
using testsupport::captureRun;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// The section the built-in catalog gives, as page lines with line feeds.
std::string builtinSection() {
    // Turns the stored summary.html into the lines the update writes: each line loses its leading
    // spaces and ends in a line feed, and two more line feeds close the section.
    std::string html = readFile(std::string(VEQLPKG_SOURCE_DIR) + "/tests/data/summary.html");
    std::string section;
    std::size_t start = 0;
    while (true) {
        auto end = html.find('\n', start);
        std::string line =
            html.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A line made only of spaces becomes empty.
        line.erase(0, line.find_first_not_of(' ') == std::string::npos
                          ? line.size()
                          : line.find_first_not_of(' '));
        section += line + "\n";
        // A last piece without a line feed still gets one. If the file ends in a line feed, the
        // empty piece after it adds one more: 'a\n' gives 'a\n\n'.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return section + "\n\n";
}

// The end marker and the lines after it, which the update keeps unchanged after the new section.
const std::string kTail = "## Examples\n\nveqlpkg --platform all ls\n";

}  // namespace

TEST(MkdocsUpdate, ReplacesTheSectionAndKeepsTheRestOfThePage) {
    ScratchDir dir;
    const std::string page = (dir / "index.md").string();
    writeFile(page,
              "# veqlpkg\r\n"
              "Intro line\r\n"
              "line before the heading\r\n"
              "## Products and Platforms\r\n"
              "old table\r\n"
              "### Available Platforms\r\n" +
                  kTail.substr(0, kTail.size() - 1));  // Windows line ends, no final line feed
    // A mode other than the usual default, so the test can see that the rewrite keeps the page's
    // permissions.
    ASSERT_EQ(chmod(page.c_str(), 0640), 0);
    const Release_Info catalog = builtinCatalog();
    StdConsole console;

    auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    ASSERT_FALSE(result.fatal) << *result.fatal;
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.out, "Updating Mkdocs file" + page + " ..... \n");

    // The replaced span begins at the line just before the start marker, so 'line before the
    // heading' goes too, and it ends before the end-marker line. CR LF endings become LF, and the
    // last line gains a line feed.
    const std::string expected = "# veqlpkg\nIntro line\n" + builtinSection() + kTail;
    EXPECT_EQ(readFile(page), expected);
    struct stat st {};
    ASSERT_EQ(stat(page.c_str(), &st), 0);
    // Only the permission bits are compared, masked with 07777, because st_mode also holds the
    // file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A second run over its own result changes nothing.
    auto again = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(readFile(page), expected);
}

// The markers are found anywhere within a line. A start marker on the second line is enough,
// because the line before it, the first, is the one replaced.
TEST(MkdocsUpdate, MarkersMatchInsideLongerLinesAndTheSecondLineIsEnough) {
    ScratchDir dir;
    const std::string page = (dir / "index.md").string();
    writeFile(page,
              "first line is replaced\n### Products and Platforms (tables)\nold\n#### Examples of "
              "use\nend\n");
    const Release_Info catalog = builtinCatalog();
    StdConsole console;
    auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    ASSERT_TRUE(result.ok()) << (result.fatal ? *result.fatal : "");
    EXPECT_EQ(readFile(page), builtinSection() + "#### Examples of use\nend\n");
}

// A start marker on the first line has no line before it to replace, and the end marker must come
// on a later line than the start marker. Every refusal names the page and says it was left
// unchanged, and the bytes must stay the same.
TEST(MkdocsUpdate, RefusesPagesWithoutUsableMarkersAndLeavesThemUnchanged) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no start marker", "a\nb\n## Examples\n"},
        {"start marker on the first line only", "## Products and Platforms\nb\n## Examples\n"},
        {"no end marker", "a\n## Products and Platforms\nb\n"},
        {"end marker on the first line only", "## Examples\n## Products and Platforms\nb\n"},
        {"end marker before start marker", "a\n## Examples\n## Products and Platforms\nb\n"},
        {"both markers on one line", "a\n## Products and Platforms ## Examples\nb\n"},
    };
    for (const auto& [what, content] : cases) {
        ScratchDir dir;
        const std::string page = (dir / "index.md").string();
        writeFile(page, content);
        const Release_Info catalog = builtinCatalog();
        StdConsole console;
        auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
        ASSERT_TRUE(result.fatal) << what;
        EXPECT_NE(result.fatal->find(page), std::string::npos) << *result.fatal;
        EXPECT_NE(result.fatal->find("left unchanged"), std::string::npos) << *result.fatal;
        EXPECT_EQ(readFile(page), content) << what;
    }
}

TEST(MkdocsUpdate, MissingPageIsFatalAndNotCreated) {
    ScratchDir dir;
    const std::string page = (dir / "missing.md").string();
    const Release_Info catalog = builtinCatalog();
    StdConsole console;
    auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    ASSERT_TRUE(result.fatal);
    // The message has the form 'open PATH: reason'; the page must not be created by the failed
    // attempt.
    EXPECT_EQ(*result.fatal, "open " + page + ": no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(page));
}

TEST(MkdocsUpdate, OverlongLineEndsWithALogLineAndNoChange) {
    ScratchDir dir;
    const std::string page = (dir / "index.md").string();
    // A single line of 65536 bytes, one more than the 65535-byte line accepted below.
    const std::string content =
        "a\n## Products and Platforms\n" + std::string(65536, 'x') + "\n## Examples\n";
    writeFile(page, content);
    const Release_Info catalog = builtinCatalog();
    StdConsole console;
    auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    ASSERT_TRUE(result.logLine);
    // rfind from position 0 returns 0 only when the text starts with the prefix, so this is a
    // prefix check. This refusal comes as a log line, not a fatal.
    EXPECT_EQ(result.logLine->rfind("error reading file: ", 0), 0u) << *result.logLine;
    EXPECT_EQ(readFile(page), content);

    // 65535 bytes is still a line.
    const std::string fits =
        "a\n## Products and Platforms\n" + std::string(65535, 'x') + "\n## Examples\n";
    writeFile(page, fits);
    auto ok = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    EXPECT_TRUE(ok.ok());
}

TEST(MkdocsUpdate, AliasRuleBreakIsFatalBeforeThePageIsTouched) {
    ScratchDir dir;
    const std::string page = (dir / "index.md").string();
    const std::string content = "a\nb\n## Products and Platforms\nold\n## Examples\n";
    writeFile(page, content);
    Release_Info catalog = builtinCatalog();
    StdConsole console;
    // Breaks the first-alias rule of the first platform entry. The expected message shows that
    // this entry is amazonlinux2023.
    catalog.Platforms[0].Aliases[0] = "amzn2023";
    auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    ASSERT_TRUE(result.fatal);
    EXPECT_EQ(*result.fatal,
              "Invalid json !!!. First Aliase name platforms[x].aliases[0] must be the same as "
              "platforms[x].name for "
              "Platform entry amazonlinux2023");
    // The page is unchanged, so the alias check runs before anything is written.
    EXPECT_EQ(readFile(page), content);
}

// A write that fails part-way (here: the file size limit) leaves the page as it was and no
// file beside it; a page reached through a symbolic link is updated in its real file.
TEST(MkdocsUpdate, FailedWriteLeavesThePageWholeAndLinksStayLinks) {
    ScratchDir dir;
    const std::string page = (dir / "index.md").string();
    const std::string content = "a\nb\n## Products and Platforms\nold\n## Examples\nend\n";
    writeFile(page, content);
    const Release_Info catalog = builtinCatalog();
    StdConsole console;

    // Lowers the file size limit to 200 bytes for this process. SIGXFSZ is ignored, so going past
    // the limit makes the write fail with EFBIG ('file too large') instead of killing the test
    // process.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = captureRun([&] { return updateMkdocsFileAndExit(catalog, page, console); });
    // The limit and the handler are restored right after the run, before any assertion can return
    // early and leave them lowered.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(result.fatal);
    EXPECT_NE(result.fatal->find("file too large"), std::string::npos) << *result.fatal;
    EXPECT_EQ(readFile(page), content);
    // Exactly one entry must remain, the page itself, so a failed update leaves no partial file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    const std::string link = (dir / "link.md").string();
    // The relative target resolves inside the same directory, so the link points at the page just
    // checked.
    ASSERT_EQ(symlink("index.md", link.c_str()), 0);
    auto viaLink = captureRun([&] { return updateMkdocsFileAndExit(catalog, link, console); });
    ASSERT_TRUE(viaLink.ok()) << (viaLink.fatal ? *viaLink.fatal : "");
    // The link must still be a link after the update, and the real file must hold the new section.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(page), "a\n" + builtinSection() + "## Examples\nend\n");
}
