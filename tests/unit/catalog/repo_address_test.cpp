/*
 * Tests the repository address checks. IsUrl accepts text only when it parses as a request target
 * whose host has a dot or is an address, and prints the parser's complaint when parsing fails.
 * verifyRepo either returns the build's default base for a RepoHost or checks a given address,
 * failing with "Invalid repo URL" and the quoted text. getProductRepoPath takes a release's
 * Repo_Path from the catalog, gives it one leading slash, and falls back to the last release. Each
 * check that may print or end the run goes through captureRun, which collects printed output and
 * any fatal message.
 */
#include "catalog/repo_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "util/text.hpp"

using testsupport::builtinCatalog;
using testsupport::captureRun;

// Rejections with an empty printed text parse without complaint and fail only on the host:
// "repohost" has no dot, with or without a port. A bracketed "[::1]" is refused while the bare
// "::1" passes.
TEST(IsUrl, AcceptsRequestTargetsWithAnAddressOrDottedHost) {
    struct Case {
        std::string text;
        bool ok;
        std::string printed;  // the parser's complaint, when there is one
    };
    const std::vector<Case> cases = {
        {"https://repo.example.com/linuxrepo", true, ""},
        {"https://repo.example.com", true, ""},
        {"http://10.1.2.3/x", true, ""},
        {"http://10.1.2.3:8443/x", true, ""},
        {"http://user:pw@10.1.2.3/x", true, ""},
        {"ftp://mirror.example/x?q=1", true, ""},
        {"http://::1/x", true, ""},
        {"http://repohost/x", false, ""},
        {"http://repohost:8080/x", false, ""},
        {"http://[::1]/x", false, ""},
        {"http://[::1]:8080/x", false, ""},
        {"/linuxrepo", false, ""},
        {"mailto:someone@example.com", false, ""},
        {"*", false, "parse \"*\": invalid URI for request\n"},
        // An IPv6 zone may hold escapes of host name characters and of a space.
        {"http://[fe80::1%25%65%6e%301-._~]/", true, ""},
        {"http://[fe80::1%25en%200]:8080/x", false, ""},
        {"http://[fe80::1%25en%2f0]/x", false,
         "parse \"http://[fe80::1%25en%2f0]/x\": invalid URL escape \"%2f\"\n"},
        {"http://r%65po.example/x", false,
         "parse \"http://r%65po.example/x\": invalid URL escape \"%65\"\n"},
        {"repo.example.com/linuxrepo", false,
         "parse \"repo.example.com/linuxrepo\": invalid URI for request\n"},
        {"", false, "parse \"\": empty url\n"},
        {":foo", false, "parse \":foo\": missing protocol scheme\n"},
        {"http://repo.example.com:80a/x", false,
         "parse \"http://repo.example.com:80a/x\": invalid port \":80a\" after host\n"},
        {"http://repo example.com/x", false,
         "parse \"http://repo example.com/x\": invalid character \" \" in host name\n"},
        {"http://repo.example.com/a\nb", false,
         "parse \"http://repo.example.com/a\\nb\": net/url: invalid control character in URL\n"},
        {"http://[::1/x", false, "parse \"http://[::1/x\": missing ']' in host\n"},
        {"http://repo.example.com/%zz", false,
         "parse \"http://repo.example.com/%zz\": invalid URL escape \"%zz\"\n"},
    };
    for (const auto& c : cases) {
        // The complaint is the error's trace, shown (as captureRun shows it) when the run ends
        // with the error.
        Status status;
        // The status is assigned inside the lambda so it survives captureRun, which returns only
        // what was printed.
        auto result = captureRun([&] { return status = IsUrl(c.text); });
        EXPECT_EQ(status.has_value(), c.ok) << c.text;
        EXPECT_EQ(result.out, c.printed) << c.text;
    }
}

// An empty given address picks the default for the host. Any non-empty address passes through
// unchanged, trailing slash included, whatever the host.
TEST(VerifyRepo, ChoosesTheBaseAddress) {
    struct Case {
        RepoHost host;
        std::string given;
        std::string expected;
    };
    // The expected bases are built from the same VEQLPKG_*_HOST build values the code uses, so the
    // test follows the build configuration. Each host has its own path segment.
    const std::string prod = std::string("https://") + VEQLPKG_PROD_HOST + "/linuxrepo";
    const std::string vfy = std::string("https://") + VEQLPKG_VERIFY_HOST + "/vfy_linuxrepo";
    const std::string dev = std::string("https://") + VEQLPKG_DEV_HOST + "/dev_linuxrepo";
    const std::vector<Case> cases = {
        {RepoHost::Production, "", prod},
        {RepoHost::Verification, "", vfy},
        {RepoHost::Development, "", dev},
        {RepoHost::Development, "https://mirror.example/repo/", "https://mirror.example/repo/"},
        {RepoHost::Production, "https://mirror.example/repo/", "https://mirror.example/repo/"},
    };
    for (const auto& c : cases) {
        auto base = verifyRepo(c.host, c.given);
        ASSERT_TRUE(base) << c.given;
        EXPECT_EQ(*base, c.expected);
    }
}

TEST(VerifyRepo, RejectsUnusableAddressesWithTheQuotedText) {
    for (const std::string text :
         {"/linuxrepo", "http://repohost/x", "mirror.example/x", "a\"b\tc"}) {
        Result<std::string> base;
        (void)captureRun([&] { base = verifyRepo(RepoHost::Production, text); });
        ASSERT_FALSE(base) << text;
        EXPECT_EQ(base.error().text, "Invalid repo URL: " + quoteText(text));
    }
    // The parser's complaint comes with the error, shown before its fatal line.
    auto result = captureRun([&] { return verifyRepo(RepoHost::Production, "a\"b\tc"); });
    EXPECT_EQ(result.out, "parse \"a\\\"b\\tc\": net/url: invalid control character in URL\n");
}

// Lookups use the exact release name, so "veq14.3ru9" is unknown and falls back to the last
// release's "/QAB/1.6". The catalog's paths are stored as "QAB/…" with no slash.
TEST(GetProductRepoPath, GivesALeadingSlashOnceAndFallsBackToTheLatestRelease) {
    Release_Info catalog = builtinCatalog();
    EXPECT_EQ(getProductRepoPath(catalog, "VEQ14.3RU9"), "/QAB/1.4");
    EXPECT_EQ(getProductRepoPath(catalog, "VEQ14.4"), "/QAB/1.6");
    EXPECT_EQ(getProductRepoPath(catalog, "no such release"), "/QAB/1.6");
    EXPECT_EQ(getProductRepoPath(catalog, "veq14.3ru9"), "/QAB/1.6");
    // A path that already starts with a slash comes back as it is, not as "//QAB/1.4".
    catalog.ReleasesMap["VEQ14.3RU9"].Repo_Path = "/QAB/1.4";
    EXPECT_EQ(getProductRepoPath(catalog, "VEQ14.3RU9"), "/QAB/1.4");
}

TEST(GetProductRepoPath, EmptyPathIsAnError) {
    Release_Info catalog = builtinCatalog();
    catalog.ReleasesMap["VEQ14.3RU5"].Repo_Path.clear();
    auto named = captureRun([&] { return getProductRepoPath(catalog, "VEQ14.3RU5"); });
    ASSERT_TRUE(named.fatal);
    EXPECT_EQ(*named.fatal, "Invalid repo path in input json file..");

    // Clearing the last entry of Releases, not of ReleasesMap, is what makes the fallback for an
    // unknown name fatal.
    catalog.Releases.back().Repo_Path.clear();
    auto latest = captureRun([&] { return getProductRepoPath(catalog, "unknown"); });
    ASSERT_TRUE(latest.fatal);

    // A catalog with no releases at all has nothing to fall back to, and that is fatal too.
    const Release_Info empty;
    auto none = captureRun([&] { return getProductRepoPath(empty, "x"); });
    ASSERT_TRUE(none.fatal);
}
