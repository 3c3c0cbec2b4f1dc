/*
 * Tests listingDocument and writeListingDocument, which turn a Selection and a PackageTable into
 * the JSON listing. The add helper builds one Package record, keyed by platform and then by name.
 * Most checks parse the text with nlohmann::json, so they compare structure rather than spacing.
 * The streaming test instead compares the file written to a descriptor with the whole document
 * byte for byte, or with the whole document's error message when the text is refused.
 */
#include "repo/listing_document.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

using nlohmann::json;

namespace {

// Builds one package record and stores it under its platform and name; a second call with the same
// pair replaces the first. The filename is the part of the path after its last slash. For a path
// with no slash, rfind gives npos, npos plus one wraps to 0, and the whole path is kept.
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

// Packages and platforms go in out of order, yet the expected document has rhel8 before ubuntu22
// and agent-core before agent-tools. An empty name and version stay empty strings, while an empty
// md5sum is written as null.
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
    // Both sides are parsed before they are compared, so only this check pins the document's
    // trailing newline.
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

    // A table with no platforms still gives a platforms key, holding an empty array.
    table.clear();
    EXPECT_EQ(json::parse(*listingDocument(selection, table))["platforms"], json::array());
}

TEST(ListingDocument, RefusesTextThatIsNotUtf8InsteadOfAlteringIt) {
    const Selection selection;
    PackageTable table;
    add(table, "rhel8", "agent", "1.2.3.4", "x86_64", "rhel8/x86_64/agent-\xff.rpm", "");
    auto text = listingDocument(selection, table);
    ASSERT_FALSE(text);
    // The refusal quotes the file name with the bad byte escaped as \xff, and no document is
    // produced rather than one with the byte replaced.
    EXPECT_EQ(text.error().message(),
              "Cannot write the listing as JSON: \"agent-\\xff.rpm\" is not valid UTF-8");
    // Valid multi-byte text passes as it is.
    table.clear();
    add(table, "rhel8", "agent", "1.2.3.4", "x86_64", "rhel8/x86_64/agent-\xc3\xa9.rpm", "");
    auto ok = listingDocument(selection, table);
    ASSERT_TRUE(ok) << ok.error().text;
    // Parsing gives back the same bytes as the file name that went in.
    EXPECT_EQ(json::parse(*ok)["platforms"][0]["packages"][0]["file_name"], "agent-\xc3\xa9.rpm");
}

namespace {

// Returns what writeListingDocument writes to a file, or its error's message.
std::string streamed(const Selection& selection, const PackageTable& table) {
    testsupport::ScratchDir dir;
    const std::string path = (dir.path() / "doc.json").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const Status st = writeListingDocument(selection, table, fd);
    ::close(fd);
    // On refusal, the file must still be empty, so nothing may reach the descriptor before the
    // text is judged. The message is returned so the caller can compare it with listingDocument's
    // error.
    if (!st) {
        EXPECT_EQ(testsupport::readFile(path), "");  // nothing written before the refusal
        return st.error().message();
    }
    return testsupport::readFile(path);
}

}  // namespace

// The document written as it is made reads byte for byte as the one made whole: no platform,
// a platform without packages, several of each, a text that is not UTF-8.
TEST(ListingDocument, TheStreamedDocumentIsTheWholeDocument) {
    Selection selection;
    selection.productName = "VEQ14.3RU9";
    selection.archFamily = "x86";
    PackageTable empty;
    PackageTable noPackages;
    // operator[] creates the rhel8 entry with no packages in it, which gives a platform with an
    // empty package list.
    noPackages["rhel8"];
    PackageTable several;
    // The names carry a multi-byte sequence, a double quote, and a backslash followed by a control
    // byte, so JSON escaping is exercised. Names starting with a get an empty digest, so null and
    // string md5 values both appear.
    for (const std::string platform : {"ubuntu22", "rhel8", "sles15"})
        for (const std::string name : {"b\xc3\xa9", "a\"quote", "c\\slash\x01"})
            add(several, platform, name, "1.0", "x86_64", platform + "/x86_64/" + name + ".rpm",
                name[0] == 'a' ? "" : "0123456789abcdef0123456789abcdef");
    // A copy of several plus one file name that is not UTF-8, so the refusal happens in a table
    // that otherwise streams fine.
    PackageTable bad = several;
    add(bad, "sles15", "z", "1", "x86_64", "sles15/x86_64/z\xff.rpm", "");
    // For bad, the streamed result is the error message, and it must match listingDocument's
    // message.
    for (const PackageTable* table : {&empty, &noPackages, &several, &bad}) {
        auto whole = listingDocument(selection, *table);
        EXPECT_EQ(streamed(selection, *table), whole ? *whole : whole.error().message());
    }
}
