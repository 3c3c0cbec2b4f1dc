// The result document of dl, rp and mirror: what a pipeline reads when a field holds bytes
// JSON cannot carry, when nothing is known yet, and after a failure.
#include "cli/result_document.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

std::shared_ptr<const Package> package(std::string name, std::string fileName) {
    auto pkg = std::make_shared<Package>();
    pkg->name = std::move(name);
    pkg->version = "14.3.0.1234";
    pkg->filename = std::move(fileName);
    pkg->archStr = "x86_64";
    return pkg;
}

}  // namespace

// A name that is not UTF-8 (a file name from latest.txt) still gives a document that parses,
// the bad byte as U+FFFD, and a digest the list did not give is null rather than "".
TEST(ResultDocument, IsValidJsonWhateverBytesTheNamesHold) {
    RunResult result;
    InstallerRecord record;
    record.path = "out/LinuxInstaller_unmanaged.rhel8";
    record.platforms = {"rhel8"};
    record.packages = {package("agent\xff", "agent\xff-14.3.0.1234.rpm")};
    record.size = 42;
    record.md5 = std::string(32, 'a');
    record.sha256 = std::string(64, 'b');
    result.installers.push_back(record);
    const std::string text = resultDocument(
        ResultHeading{ResultKind::Installers, "download", "VEQ14.3RU9", "out", false}, result);
    json document;
    ASSERT_NO_THROW(document = json::parse(text)) << text;
    EXPECT_TRUE(text.ends_with("}\n"));
    const json& pkg = document.at("installers")[0].at("packages")[0];
    EXPECT_EQ(pkg.at("name"), "agent\xef\xbf\xbd");
    EXPECT_TRUE(pkg.at("md5").is_null());
    EXPECT_EQ(document.at("installers")[0].at("size"), 42);
}

TEST(ResultDocument, AFailureCarriesTheErrorTheStatusAndOnlyTheFieldsOfItsCommand) {
    RunResult result;
    InstallerRecord built;
    built.path = "out/a";
    result.installers.push_back(built);
    const Error err{"Response failed with status: 404 Not Found", {"more"}};
    const struct {
        ResultKind kind;
        std::string command;
        json expected;
    } cases[] = {
        {ResultKind::Installers, "download",
         json::parse(R"({"format_version":1,"command":"download",
                         "error":"Response failed with status: 404 Not Found\nmore","status":1,
                         "installers":[{"path":"out/a","platforms":[],"size":null,"md5":null,
                                        "sha256":null,"packages":[]}]})")},
        {ResultKind::Mirror, "mirror", json::parse(R"({"format_version":1,"command":"mirror",
                         "error":"Response failed with status: 404 Not Found\nmore",
                         "status":1})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(json::parse(failureDocument(c.kind, c.command, result, err, 1)), c.expected);
    }
}

// A dry run of mirror whose server names no size gives null bytes, not -1.
TEST(ResultDocument, AMirrorSizeTheServerDidNotNameIsNull) {
    RunResult result;
    result.mirror = MirrorSummary{2, 1, 0, -1, {}};
    const json document = json::parse(resultDocument(
        ResultHeading{ResultKind::Mirror, "mirror", "VEQ14.3RU9", "/srv/m", true}, result));
    EXPECT_TRUE(document.at("bytes_fetched").is_null());
    EXPECT_EQ(document.at("fetched"), 2);
    EXPECT_EQ(document.at("dry_run"), true);
    EXPECT_FALSE(document.contains("installers"));
}
