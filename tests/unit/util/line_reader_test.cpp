/*
 * Tests LineReader, which returns lines from an open file descriptor: next() is called until it
 * gives an empty optional, and error() then tells whether reading ended at end of file or on a
 * failed read. readLines writes the content to a scratch file, drains the reader, and checks that
 * a stopped reader keeps returning nothing. The cases fix LF and CRLF splitting, the 65536-byte
 * line limit that ends all reading, lines that straddle the reader's buffer, and the errno kept
 * after a failure.
 */
#include "util/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/process.hpp"

using testsupport::ScratchDir;

namespace {

std::vector<std::string> readLines(const std::string& content) {
    ScratchDir dir;
    testsupport::writeFile(dir / "f", content);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    std::vector<std::string> lines;
    LineReader reader(fd);
    while (auto line = reader.next()) lines.emplace_back(*line);
    // Once next() has returned nothing, later calls must return nothing too, so callers can rely
    // on that stop.
    EXPECT_FALSE(reader.next().has_value()) << "reading must stay stopped";
    ::close(fd);
    return lines;
}

}  // namespace

TEST(LineReader, SplitsLinesByTheIndexFileRules) {
    // The 65536-byte limit includes the terminator: 65535 x plus LF, or 65534 x plus CRLF, makes
    // 65536 and is accepted, while one more byte stops the reading and loses "b" too. An
    // unterminated last line has no terminator to count, so it may hold 65536 x but not 65537.
    const std::string x65534(65534, 'x');
    const std::string x65535(65535, 'x');
    const std::string x65536(65536, 'x');
    struct Case {
        std::string what;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain lines", "a\nb\n", {"a", "b"}},
        {"last line without terminator", "a\nb", {"a", "b"}},
        {"empty lines are lines", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"empty file", "", {}},
        {"CRLF ends", "a\r\nb\r\n", {"a", "b"}},
        {"CR at the end of the file", "a\r\nb\r", {"a", "b"}},
        {"CR inside a line stays", "a\rb\n", {"a\rb"}},
        {"NUL and high bytes stay", std::string("a\0\xff", 3) + "\n", {std::string("a\0\xff", 3)}},
        {"65,536 bytes with LF are accepted", "a\n" + x65535 + "\nb\n", {"a", x65535, "b"}},
        {"65,536 bytes with CRLF are accepted", "a\n" + x65534 + "\r\nb", {"a", x65534, "b"}},
        {"65,537 bytes with LF stop the reading", "a\n" + x65536 + "\nb\n", {"a"}},
        {"65,537 bytes with CRLF stop the reading", "a\n" + x65535 + "\r\nb\n", {"a"}},
        {"an unterminated last line of 65,536 bytes is accepted", "a\n" + x65536, {"a", x65536}},
        {"an unterminated last line of 65,537 bytes is not", "a\n" + x65536 + "x", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readLines(c.input), c.lines);
    }
}

TEST(LineReader, ReadsLinesThatCrossTheBufferBoundary) {
    std::string input;
    std::vector<std::string> expected;
    // Line lengths i*7%301 run from 0 to 300 and every third line ends in CRLF. Twenty thousand
    // lines make roughly three million bytes, so lines and CRLF pairs land across buffer refills.
    for (int i = 0; i < 20000; ++i) {
        expected.push_back(std::string(static_cast<std::size_t>(i * 7 % 301), 'a' + i % 26));
        input += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    EXPECT_EQ(readLines(input), expected);
}

// error() is 0 after a clean end of file and holds the errno of the failed read otherwise. Reading
// a directory gives EISDIR.
TEST(LineReader, TellsAFailedReadFromTheEndOfTheFile) {
    ScratchDir dir;
    testsupport::writeFile(dir / "f", "a\nb\n");
    // A directory opens for reading, but every read of it fails.
    struct Case {
        const char* what;
        std::string path;
        int error;
    } cases[] = {
        {"end of the file", (dir / "f").string(), 0},
        {"a read that fails", dir.path().string(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::open(c.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        LineReader reader(fd);
        // The loop drains the reader; only the state it stops in is checked.
        while (reader.next()) {
        }
        EXPECT_EQ(reader.error(), c.error);
        ::close(fd);
    }
}
