// ls --json end to end: the built tool against a sample tree over HTTPS; the document is
// parsed and held against the tables that plain ls prints for the same selection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/package_tables.hpp"
#include "support/tool_bed.hpp"

using nlohmann::json;
using testsupport::RepoFile;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ToolBed;

namespace {

// Each expected fatal message in the failure test starts with this prefix, and only the tail of
// standard error is compared with it, so anything written before the fatal line is not checked.
const std::string kFatal = "\rveqlpkg: ";

// The tables the document describes, in their printed form.
std::set<std::string> tablesOf(const json& document) {
    // A set makes the comparison ignore the order of platforms; the order is checked on its own
    // against each case's expected list.
    std::set<std::string> blocks;
    for (const auto& platform : document.at("platforms")) {
        std::vector<std::string> rows;
        for (const auto& p : platform.at("packages"))
            rows.push_back(testsupport::row(p.at("name"), p.at("version"), p.at("architecture")));
        blocks.insert(testsupport::block(platform.at("platform"), rows));
    }
    return blocks;
}

}  // namespace

// Each selection runs twice, once as plain ls and once with --json, so the document can be held
// against the printed tables of the very same command line.
TEST(JsonListing, IsTheTablesAsOneDocumentWithTheRepositoryDigestsAndNothingElse) {
    SampleRepoOptions options;
    options.scripts = false;  // each digest is then the one of the very file the line names
    SampleRepo repo(options);
    // This file sits under rhel8 x86_64 but is left out of the checksum list, so the x86 case
    // lists it with no MD5 to give; the arm case never lists it.
    const std::string unlisted = "rhel8/x86_64/agent-extra-14.3.0.1234-1.el8.x86_64.rpm";
    RepoFile extra;
    extra.path = unlisted;
    extra.content = "a package the checksum list does not name";
    extra.checksummed = false;
    repo.add(extra);
    ToolBed bed(std::move(repo));

    // arch is the expected arch_family, platforms the expected order; an empty notice matches any
    // standard error, because find of an empty string returns 0.
    const struct {
        std::vector<std::string> selection;
        std::string arch;
        std::vector<std::string> platforms;
        std::string notice;  // on standard error only
    } cases[] = {
        {{"--platform", "rhel8 ub22"}, "x86", {"rhel8", "ubuntu22"}, ""},
        {{"--arch", "arm64", "--platform", "rhel7 el8"},
         "arm",
         {"rhel8"},
         "Notice !!!!!!   Platform: rhel7, for requested architecture 'aarch64' is NOT "
         "available/supported in product release VEQ14.3RU9."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arch);
        // Global options come before the command word; ru9 must resolve to the release name
        // VEQ14.3RU9 that the document is checked for.
        std::vector<std::string> args{"--product", "ru9"};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        args.push_back("ls");
        // The plain run comes first; its tables are the expected content of the document.
        const auto tables = bed.run(args);
        ASSERT_EQ(tables.status, 0) << tables.err;
        // Prepending --json leaves the rest of the command line identical to the plain run.
        args.insert(args.begin(), "--json");
        const auto listed = bed.run(args);
        ASSERT_EQ(listed.status, 0) << listed.err;

        // The whole of standard output is one document: no header, notice or table.
        json document;
        // parse throws if standard output holds anything besides one JSON value, such as a header
        // or a table.
        ASSERT_NO_THROW(document = json::parse(listed.out)) << listed.out;
        EXPECT_EQ(document.at("format_version"), 1);
        EXPECT_EQ(document.at("product"), "VEQ14.3RU9");
        EXPECT_EQ(document.at("arch_family"), c.arch);
        EXPECT_EQ(tablesOf(document), testsupport::splitTables(tables.out).second);
        std::vector<std::string> platforms;
        for (const auto& p : document.at("platforms")) platforms.push_back(p.at("platform"));
        EXPECT_EQ(platforms, c.platforms) << "platforms come sorted";
        EXPECT_NE(listed.err.find(c.notice), std::string::npos) << listed.err;
        EXPECT_EQ(listed.err.find("Command :"), std::string::npos) << "no run header";

        for (const auto& platform : document.at("platforms")) {
            for (const auto& p : platform.at("packages")) {
                const std::string path = p.at("repo_path");
                SCOPED_TRACE(path);
                // A null result means the document named a path the sample tree does not hold.
                const RepoFile* file = bed.repo().find(path);
                ASSERT_NE(file, nullptr);
                // rfind gives the last slash; for agent-extra-14.3.0.1234-1.el8.x86_64.rpm under
                // rhel8/x86_64/ only the name after it remains, and with no slash npos plus one
                // gives 0, the whole path.
                EXPECT_EQ(p.at("file_name"), path.substr(path.rfind('/') + 1));
                if (path == unlisted) {
                    // The missing digest must be JSON null, not an empty string.
                    EXPECT_TRUE(p.at("md5").is_null());
                    EXPECT_NE(listed.err.find("Warning: Unable to find MD5 for "
                                              "agent-extra-14.3.0.1234-1.el8.x86_64.rpm\n"),
                              std::string::npos)
                        << listed.err;
                } else {
                    EXPECT_EQ(p.at("md5"), SampleRepo::digestOf(*file));
                }
            }
        }
    }
    // Both lists were read, and no package.
    for (const auto& request : bed.requests())
        EXPECT_TRUE(request.ends_with(".txt") || request.ends_with(".json")) << request;
}

// Each case must exit with status 1 and print nothing on standard output, its error being the last
// text on standard error.
TEST(JsonListing, FailuresAndMisusedOptionsLeaveStandardOutputEmpty) {
    ToolBed bed;
    // A 404 on this checksum list drives the first case, a listing that fails while fetching.
    bed.hosts().server().failAlways("/linuxrepo/QAB/1.4/md5.txt", 404);
    // The literal is split after \x7F because a hex escape would otherwise swallow the following
    // E; the explicit length of 8 keeps the embedded zero byte.
    testsupport::writeFile(bed.dir() / "installer", std::string("\x7F"
                                                                "ELF\x02\x01\x01\x00",
                                                                8));
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--json", "--product", "ru9", "--platform", "rhel8", "ls"},
         kFatal + "Response failed with status: 404 Not Found\n\n"},
        {{"--json", "--outdir", "x", "ex", "installer"},
         kFatal + "--json applies to the ls command only\n"},
        {{"--json", "--product", "ru9", "ls"}, kFatal + "Please provide a platform\n"},
    };
    for (const auto& c : cases) {
        // The last argument names the case in a failure trace.
        SCOPED_TRACE(c.args.back());
        const auto r = bed.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Guards the substr below, which would throw if standard error were shorter than the
        // expected message.
        ASSERT_GE(r.err.size(), c.error.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error);
    }
}
