// Lexical path handling: cleaning, joining and the last element, on the shapes the callers meet.
#include "util/path.hpp"

#include <gtest/gtest.h>

#include <string>

// baseName is not taken from the cleaned path: "/../a/.." cleans to "/" yet its last element is
// "..". In "a/../../b" the second ".." has nothing to cancel and stays.
TEST(PathClean, CleansJoinsAndTakesTheLastElementLexically) {
    const struct {
        std::string path;
        std::string clean;
        std::string base;
    } cases[] = {
        {"", ".", "."},
        {"/", "/", "/"},
        {"a/b.rpm", "a/b.rpm", "b.rpm"},
        {"/out//tmp1/./x/", "/out/tmp1/x", "x"},
        {"a/../../b", "../b", "b"},
        {"/../a/..", "/", ".."},
        {"dir///", "dir", "dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
        EXPECT_EQ(baseName(c.path), c.base) << c.path;
    }
    // The joined path is cleaned, so ".." climbs out of tmp1. Two empty parts give "", not the "."
    // that cleanPath("") returns.
    EXPECT_EQ(joinPath("/out/tmp1", "../x/./y"), "/out/x/y");
    EXPECT_EQ(joinPath("", "a//b"), "a/b");
    EXPECT_EQ(joinPath("a/", ""), "a");
    EXPECT_EQ(joinPath("", ""), "");
}
