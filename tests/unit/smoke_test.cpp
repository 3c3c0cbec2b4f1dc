/*
 * Checks that the built tool answers --version with exit status zero.
 */
#include <gtest/gtest.h>

#include "support/process.hpp"

TEST(Binary, PrintsVersion) {
    auto r = testsupport::runTool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Version:  1.0.3.91\n");
}
