#include "repo/listing_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

void add(PackageTable& table, const std::string& platform, const std::string& name,
         const std::string& version, const std::string& arch, const std::string& path,
         const std::string& md5) {
    auto pkg = std::make_shared<Package>();
    pkg->name = name;
    pkg->version = version;
    pkg->archStr = arch;
    pkg->url_path = path;
    pkg->filename = path.substr(path.rfind('/') + 1);
    pkg->md5sum = md5;
    table[platform][name] = pkg;
}

}  // namespace

TEST(ListingDocument, HoldsEveryPackageSortedWithNullForAMissingDigest) {
    Selection selection;
    selection.productName = "VEQ14.3RU9";
    selection.archFamily = "x86";
    PackageTable table;
    add(table, "ubuntu22", "agent-tools", "14.3.0.1234", "amd64",
        "ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb", "");
    add(table, "ubuntu22", "agent-core", "14.3.0.1234", "amd64",
        "ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb", "0123456789abcdef0123456789abcdef");
    add(table, "rhel8", "", "", "x86_64", "rhel8/x86_64/Odd.rpm",
        "fedcba9876543210fedcba9876543210");

    auto text = listingDocument(selection, table);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(text->back(), '\n');
    const json expected = json::parse(R"({
      "format_version": 1, "product": "VEQ14.3RU9", "arch_family": "x86",
      "platforms": [
        {"platform": "rhel8", "packages": [
          {"name": "", "version": "", "architecture": "x86_64", "file_name": "Odd.rpm",
           "repo_path": "rhel8/x86_64/Odd.rpm", "md5": "fedcba9876543210fedcba9876543210"}]},
        {"platform": "ubuntu22", "packages": [
          {"name": "agent-core", "version": "14.3.0.1234", "architecture": "amd64",
           "file_name": "agent-core_14.3.0.1234_amd64.deb",
           "repo_path": "ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb",
           "md5": "0123456789abcdef0123456789abcdef"},
          {"name": "agent-tools", "version": "14.3.0.1234", "architecture": "amd64",
           "file_name": "agent-tools_14.3.0.1234_amd64.deb",
           "repo_path": "ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb",
           "md5": null}]}]})");
    EXPECT_EQ(json::parse(*text), expected);

    table.clear();
    EXPECT_EQ(json::parse(*listingDocument(selection, table))["platforms"], json::array());
}

TEST(ListingDocument, RefusesTextThatIsNotUtf8InsteadOfAlteringIt) {
    const Selection selection;
    PackageTable table;
    add(table, "rhel8", "agent", "1.2.3.4", "x86_64", "rhel8/x86_64/agent-\xff.rpm", "");
    auto text = listingDocument(selection, table);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(),
              "Cannot write the listing as JSON: \"agent-\\xff.rpm\" is not valid UTF-8");
    // Valid multi-byte text passes as it is.
    table.clear();
    add(table, "rhel8", "agent", "1.2.3.4", "x86_64", "rhel8/x86_64/agent-\xc3\xa9.rpm", "");
    auto ok = listingDocument(selection, table);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(json::parse(*ok)["platforms"][0]["packages"][0]["file_name"], "agent-\xc3\xa9.rpm");
}
