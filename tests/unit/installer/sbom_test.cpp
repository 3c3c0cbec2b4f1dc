/*
 * Checks the CycloneDX bill of materials that sbomDocument writes for an installer. It covers
 * which components appear and with which fields, that a source date makes the output reproducible
 * byte for byte, and how the serial number is derived. It also covers how package URLs and
 * distribution addresses are percent-encoded, which inputs are refused, and how times are
 * formatted. Most tests start from sampleSbomInput, change one thing and parse the text with
 * ordered_json so key order can be checked. Reproducible cases pass noRandomness, so any draw from
 * the random source fails the test.
 */
#include "installer/sbom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/sbom_samples.hpp"
#include "util/text.hpp"

using json = nlohmann::ordered_json;
using testsupport::oddSbomInput;
using testsupport::sampleSbomInput;

namespace {

// A random source that must not be asked: reproducible documents take no randomness.
Status noRandomness(std::span<unsigned char>) {
    // ADD_FAILURE marks the current test failed but lets it carry on, while the returned error is
    // handed to sbomDocument like any refused draw.
    ADD_FAILURE() << "a reproducible document drew random bytes";
    return fail("no randomness here");
}

json documentOf(const SbomInput& input, const RandomBytes& random = noRandomness) {
    auto text = sbomDocument(input, random);
    EXPECT_TRUE(text) << text.error().text;
    // On an error the failure is recorded with its text and a null json is returned instead of
    // parsing.
    return text ? json::parse(*text) : json();
}

std::string hashOf(const json& component, const std::string& alg) {
    // A component without a "hashes" key is scanned as an empty array; the first entry with the
    // wanted algorithm wins, and "" means none was found.
    for (const json& hash : component.value("hashes", json::array()))
        if (hash["alg"] == alg) return hash["content"];
    return "";
}

std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were written, so comparing this list also checks
    // field order.
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

}  // namespace

TEST(Sbom, ListsTheInstallerAndEveryPackageWithItsHashesAndNothingElse) {
    const SbomInput input = sampleSbomInput();
    const json doc = documentOf(input);

    EXPECT_EQ(doc["bomFormat"], "CycloneDX");
    EXPECT_EQ(doc["specVersion"], "1.5");
    const json& meta = doc["metadata"];
    // The source date in the sample fixes the timestamp, which is part of what lets the same input
    // give the same bytes.
    EXPECT_EQ(meta["timestamp"], "2020-09-13T12:26:40Z");  // the source date, not the build time
    EXPECT_EQ(meta["tools"]["components"],
              json::parse(R"([{"type":"application","name":"veqlpkg","version":"2.4.0"}])"));
    const json& installer = meta["component"];
    EXPECT_EQ(installer["type"], "application");
    EXPECT_EQ(installer["name"], input.installer.name);
    EXPECT_EQ(installer["version"], "14.3RU9");
    EXPECT_EQ(hashOf(installer, "MD5"), input.installer.md5);
    EXPECT_EQ(hashOf(installer, "SHA-256"), input.installer.sha256);

    const json& components = doc["components"];
    // One stub, every package and every management file; the installer itself sits under metadata,
    // not among the components.
    ASSERT_EQ(components.size(), 1 + input.packages.size() + input.managementFiles.size());
    EXPECT_EQ(components[0]["name"], "unixinstall.sh");
    // The stub is expected at index 0, ahead of the packages and files.
    EXPECT_EQ(hashOf(components[0], "MD5"), input.stub->md5);
    EXPECT_EQ(hashOf(components[0], "SHA-256"), input.stub->sha256);

    // Every package once, found by its package URL, with its own digests and address.
    std::map<std::string, json> byPurl;
    // Only packages carry a purl, so this map holds the packages alone; its size matching the
    // input also proves no two packages share a purl.
    for (const json& c : components)
        if (c.contains("purl")) byPurl[c["purl"]] = c;
    ASSERT_EQ(byPurl.size(), input.packages.size());
    for (const SbomPackage& pkg : input.packages) {
        SCOPED_TRACE(pkg.fileName);
        ASSERT_EQ(byPurl.count(packageUrl(pkg)), 1u);
        const json& c = byPurl[packageUrl(pkg)];
        EXPECT_EQ(c["type"], "library");
        EXPECT_EQ(c["name"], pkg.name);
        EXPECT_EQ(c["version"], pkg.version);
        EXPECT_EQ(hashOf(c, "MD5"), pkg.md5);
        EXPECT_EQ(hashOf(c, "SHA-256"), pkg.sha256);
        EXPECT_EQ(c["externalReferences"],
                  json::array({{{"type", "distribution"}, {"url", pkg.url}}}));
        EXPECT_EQ(c["properties"],
                  json::array({
                      {{"name", "veqlpkg:architecture"}, {"value", pkg.architecture}},
                      {{"name", "veqlpkg:file_name"}, {"value", pkg.fileName}},
                      {{"name", "veqlpkg:platform"}, {"value", pkg.platform}},
                  }));
    }
    // Two concrete URLs from the sample pin the exact format: an rpm with arch and distro, and a
    // deb whose epoch colon stays while "+" becomes %2B.
    EXPECT_EQ(byPurl.count("pkg:rpm/veq-agent@14.3.9-1?arch=x86_64&distro=rhel8"), 1u);
    EXPECT_EQ(byPurl.count("pkg:deb/veq-ldap@1:2.0%2Bdfsg-3?arch=amd64&distro=ubuntu22"), 1u);

    // One dependency entry: the installer on every component, each bom-ref unique.
    std::set<std::string> refs;
    for (const json& c : components) refs.insert(c["bom-ref"].get<std::string>());
    // As many distinct bom-refs as components means every reference is unique.
    EXPECT_EQ(refs.size(), components.size());
    ASSERT_EQ(doc["dependencies"].size(), 1u);
    EXPECT_EQ(doc["dependencies"][0]["ref"], installer["bom-ref"]);
    const auto dependsOn = doc["dependencies"][0]["dependsOn"].get<std::set<std::string>>();
    // The single dependency entry says the installer depends on every component and on nothing
    // else.
    EXPECT_EQ(dependsOn, refs);
    // The installer's own reference is not reused by any component.
    EXPECT_EQ(refs.count(installer["bom-ref"]), 0u);
}

TEST(Sbom, NamesManagementFilesWithTheirSha256AndNothingMore) {
    const json doc = documentOf(sampleSbomInput());
    std::vector<std::string> names;
    for (const json& c : doc["components"]) {
        if (c["type"] != "file") continue;
        names.push_back(c["name"]);
        // A file component carries exactly these four fields in this order: no version, purl or
        // MD5.
        EXPECT_EQ(keysOf(c), (std::vector<std::string>{"type", "bom-ref", "name", "hashes"}));
        EXPECT_EQ(
            c["hashes"],
            json::parse(
                R"([{"alg":"SHA-256","content":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}])"));
    }
    // The names are expected in name order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"manifest", "serdef.dat", "vantrel.xml", "veq.slf"}));
}

TEST(Sbom, WritesTheSameBytesForTheSameInputWithASourceDate) {
    SbomInput input = sampleSbomInput();
    auto first = sbomDocument(input, noRandomness);
    ASSERT_TRUE(first) << first.error().text;
    // The order the caller lists packages and files in, and the clock, change nothing.
    std::reverse(input.packages.begin(), input.packages.end());
    std::reverse(input.managementFiles.begin(), input.managementFiles.end());
    input.buildTime += 3600;
    input.installer.sha256 = toUpper(input.installer.sha256);
    auto second = sbomDocument(input, noRandomness);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(*first, *second);
    // The text ends in a newline and opens with "$schema" at a two-space indent, which fixes the
    // serializer's layout.
    EXPECT_EQ(first->back(), '\n');
    const std::string head =
        "{\n  \"$schema\": \"http://cyclonedx.org/schema/bom-1.5.schema.json\",\n  \"bomFormat\"";
    EXPECT_EQ(first->substr(0, head.size()), head);
}

TEST(Sbom, SerialOfAReproducibleDocumentIsTheNameBasedUuidOfTheInstallerDigest) {
    // RFC 4122's DNS namespace and a name that other implementations agree on.
    EXPECT_EQ(nameBasedUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
              "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    // A namespace one hex digit short, or one with a non-hex digit, is refused.
    EXPECT_FALSE(nameBasedUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c", "x"));
    EXPECT_FALSE(nameBasedUuid("6ba7b810-9dad-11d1-80b4-00c04fd430cg", "x"));

    const json doc = documentOf(sampleSbomInput());
    EXPECT_EQ(doc["serialNumber"], "urn:uuid:98120a3a-2400-5569-88bf-5c89386790a0");
    SbomInput other = sampleSbomInput();
    // Changing one digit of the installer's SHA-256 changes the serial, so the serial is derived
    // from that digest.
    other.installer.sha256[0] = '0';
    EXPECT_NE(documentOf(other)["serialNumber"], doc["serialNumber"]);
}

TEST(Sbom, WithoutASourceDateTakesTheBuildTimeAndARandomVersion4Serial) {
    SbomInput input = sampleSbomInput();
    input.sourceDate.reset();
    int draws = 0;
    // The first draw fills bytes 0 to 15 with their own index and every later draw fills 0xff,
    // giving two known serials.
    const RandomBytes counting = [&](std::span<unsigned char> out) -> Status {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<unsigned char>(draws == 0 ? i : 0xff);
        ++draws;
        return {};
    };
    const json first = documentOf(input, counting);
    // Byte 6 (0x06) is forced to 0x46 for version 4 and byte 8 (0x08) to 0x88 for the variant
    // bits, as "4607-8809" shows.
    EXPECT_EQ(first["serialNumber"], "urn:uuid:00010203-0405-4607-8809-0a0b0c0d0e0f");
    // With no source date the timestamp comes from input.buildTime.
    EXPECT_EQ(first["metadata"]["timestamp"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(documentOf(input, counting)["serialNumber"],
              "urn:uuid:ffffffff-ffff-4fff-bfff-ffffffffffff");

    // A failing random source makes the whole document fail, and its message is kept in the error.
    auto refused = sbomDocument(input, [](std::span<unsigned char>) -> Status {
        return fail("Cannot draw random bytes: the random generator is not seeded");
    });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("not seeded"), std::string::npos);

    // The real generator gives version 4 serials that differ.
    auto a = randomUuid(systemRandomBytes), b = randomUuid(systemRandomBytes);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Index 14 of the text is the version digit and index 19 the variant digit, which must be 8,
    // 9, a or b.
    EXPECT_EQ(a->at(14), '4');
    EXPECT_NE(std::string("89ab").find(a->at(19)), std::string::npos);
}

TEST(Sbom, PackageUrlsPercentEncodeEveryPartAsThePurlRulesAsk) {
    struct Case {
        SbomPackage pkg;
        const char* purl;
    };
    const auto pkg = [](std::string name, std::string version, std::string arch,
                        std::string platform, PackageType type) {
        SbomPackage p;
        p.name = std::move(name);
        p.version = std::move(version);
        p.architecture = std::move(arch);
        p.platform = std::move(platform);
        p.type = type;
        return p;
    };
    // Qualifiers follow in the order arch then distro, each value encoded on its own; "~" stays as
    // it is while "^" becomes %5E and a blank becomes %20.
    const Case cases[] = {
        {pkg("veq-agent", "14.3.9-1.el8", "x86_64", "rhel8", PackageType::Rpm),
         "pkg:rpm/veq-agent@14.3.9-1.el8?arch=x86_64&distro=rhel8"},
        // Debian names in lower case; epoch colon kept, "+" encoded (it means a blank in queries).
        {pkg("Veq-LDAP", "1:2.0+dfsg-3", "amd64", "ubuntu22", PackageType::Deb),
         "pkg:deb/veq-ldap@1:2.0%2Bdfsg-3?arch=amd64&distro=ubuntu22"},
        // RPM names keep their case; every separator of a purl is encoded inside a part.
        {pkg("A b@c/d?e#f%g&h=i", "1.0~rc1^git", "x86 64", "suse/15&sp=4", PackageType::Rpm),
         "pkg:rpm/A%20b%40c%2Fd%3Fe%23f%25g%26h%3Di@1.0~rc1%5Egit?arch=x86%2064&distro=suse%2F15%"
         "26sp%3D4"},
        // UTF-8 bytes and control characters are encoded byte by byte.
        {pkg("é\t", "1", "", "", PackageType::Rpm), "pkg:rpm/%C3%A9%09@1"},
        // No version, no "@"; an empty qualifier is left out.
        {pkg("veq", "", "", "sles15", PackageType::Deb), "pkg:deb/veq?distro=sles15"},
        {pkg("veq", "", "noarch", "", PackageType::Rpm), "pkg:rpm/veq?arch=noarch"},
    };
    // The name is streamed with a failure so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(packageUrl(c.pkg), c.purl) << c.pkg.name;
}

TEST(Sbom, WritesDistributionAddressesAsUris) {
    const struct {
        const char* url;
        const char* written;
    } cases[] = {
        {"https://repo.example.test/a/b.rpm?x=1&y=2#f",
         "https://repo.example.test/a/b.rpm?x=1&y=2#f"},
        // A blank, quotes, a stray "%", a tab and non-ASCII are encoded; a "%" escape is kept.
        {"https://h/a b/\"q\"/%41%zz%4/é\t.rpm",
         "https://h/a%20b/%22q%22/%41%25zz%254/%C3%A9%09.rpm"},
        // Brackets belong to an address literal only.
        {"https://[::1]:8443/x/[1].rpm", "https://[::1]:8443/x/%5B1%5D.rpm"},
        // A name and password for the repository never reach the document.
        {"https://user:s3cr%40t@h:8443/a.rpm", "https://h:8443/a.rpm"},
        {"https://tok@en@h/a@b.rpm?x=@", "https://h/a@b.rpm?x=@"},
        // An address is any bytes: what is not UTF-8 is encoded like the rest.
        {"https://h/\xe9\xff.deb", "https://h/%E9%FF.deb"},
        {"https://h/<x>{y}|z\\^`", "https://h/%3Cx%3E%7By%7D%7Cz%5C%5E%60"},
    };
    // User info runs up to the last "@" before the host, so "tok@en@h" leaves host h, while an "@"
    // in the path or query stays. A valid escape such as %41 is kept, but a "%" that does not
    // start one, as in %zz or %4, becomes %25.
    for (const auto& c : cases) {
        SbomInput input = sampleSbomInput();
        // With one package, that package is components[1], right after the stub at index 0.
        input.packages.resize(1);
        input.packages[0].url = c.url;
        const json doc = documentOf(input);
        EXPECT_EQ(doc["components"][1]["externalReferences"][0]["url"], c.written) << c.url;
    }
}

TEST(Sbom, KeepsAnyUtf8TextAndUniqueReferencesForRepeatedPackages) {
    SbomInput input = oddSbomInput();
    // A source date of zero counts as set and gives the epoch timestamp rather than the build
    // time.
    input.sourceDate = 0;
    // Appending a copy of a package gives two components with the same name, and these must still
    // get distinct bom-refs.
    input.packages.push_back(input.packages[1]);
    const json doc = documentOf(input);
    EXPECT_EQ(doc["metadata"]["component"]["name"], "veq agent \"ü\".sh");
    EXPECT_EQ(doc["metadata"]["timestamp"], "1970-01-01T00:00:00Z");
    std::multiset<std::string> names;
    std::set<std::string> refs;
    for (const json& c : doc["components"]) {
        names.insert(c["name"].get<std::string>());
        refs.insert(c["bom-ref"].get<std::string>());
    }
    // Tabs, control bytes and purl separators stay unchanged in the name field; only the purl is
    // encoded.
    EXPECT_EQ(names.count("veq\tagent\x01"), 2u);
    EXPECT_EQ(names.count("Veq Agent@2/x?y#z%41&a=b+c"), 1u);
    EXPECT_EQ(refs.size(), doc["components"].size());
    // A package the index gives no version, digests or address has none in the document.
    for (const json& c : doc["components"])
        if (c["name"] == "VEQ-Lib") {
            // Absent fields are left out rather than written empty.
            EXPECT_EQ(keysOf(c),
                      (std::vector<std::string>{"type", "bom-ref", "name", "purl", "properties"}));
            // The deb name is lower-cased in the purl and, having no version, carries no "@".
            EXPECT_EQ(c["purl"], "pkg:deb/veq-lib");
        }
}

TEST(Sbom, RefusesTextsJsonCannotCarryAndMalformedDigests) {
    struct Case {
        const char* name;
        void (*change)(SbomInput&);
        const char* error;
    };
    // Bad bytes appear in the messages as \xNN escapes, and an overlong two-byte form is refused
    // as well. 253402300800 is one second past 9999-12-31T23:59:59Z, the last time
    // WritesTimesAsUtcIso8601 checks, and -1 is one second before 1970.
    const Case cases[] = {
        {"package name", [](SbomInput& in) { in.packages[1].name = "veq\xff"; },
         "the package name \"veq\\xff\" is not valid UTF-8"},
        {"package version", [](SbomInput& in) { in.packages[0].version = "1.\xc3("; },
         "version \"1.\\xc3(\" is not valid UTF-8"},
        {"overlong form", [](SbomInput& in) { in.packages[0].architecture = "\xc0\xaf"; },
         "architecture \"\\xc0\\xaf\" is not valid UTF-8"},
        {"management file", [](SbomInput& in) { in.managementFiles[3].name = "veq\x80"; },
         "the management file name \"veq\\x80\" is not valid UTF-8"},
        {"installer name", [](SbomInput& in) { in.installer.name = "\xfe.sh"; },
         "the installer name \"\\xfe.sh\" is not valid UTF-8"},
        {"short md5", [](SbomInput& in) { in.packages[0].md5 = "37b51d194a7513e45b56f6524f2d51f"; },
         "the MD5 \"37b51d194a7513e45b56f6524f2d51f\" of package \"veq-agent\" is not 32 hex "
         "digits"},
        {"sha256 not hex",
         [](SbomInput& in) { in.managementFiles[0].sha256 = std::string(63, 'a') + "g"; },
         "of the management file \"manifest\" is not 64 hex digits"},
        {"installer sha256 missing", [](SbomInput& in) { in.installer.sha256.clear(); },
         "the installer \"veq-agent-14.3RU9-el8-x86_64.sh\" has no SHA-256"},
        {"stub md5", [](SbomInput& in) { in.stub->md5 = "x"; },
         "the MD5 \"x\" of the stub \"unixinstall.sh\" is not 32 hex digits"},
        {"package without name", [](SbomInput& in) { in.packages[0].name.clear(); },
         "a package of \"veq-agent-14.3.9-1.el8.x86_64.rpm\" has no name"},
        {"time too late", [](SbomInput& in) { in.sourceDate = 253402300800; },
         "the time 253402300800 lies outside the years 1970 to 9999"},
        {"time before 1970", [](SbomInput& in) { in.sourceDate = -1; },
         "the time -1 lies outside the years 1970 to 9999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SbomInput input = sampleSbomInput();
        c.change(input);
        auto doc = sbomDocument(input, noRandomness);
        ASSERT_FALSE(doc);
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(doc.error().text.rfind("Cannot write the bill of materials: ", 0), 0u)
            << doc.error().text;
        // Both sides are lower-cased, so the letter case of the message is not checked.
        EXPECT_NE(toLower(doc.error().text).find(toLower(c.error)), std::string::npos)
            << doc.error().text;
    }
}

TEST(Sbom, WritesTimesAsUtcIso8601) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {0xFFFFFFFF, "2106-02-07T06:28:15Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    // 951782400 is the leap day of 2000, and 0xFFFFFFFF lies past the signed 32-bit range, so
    // these cases check that leap years are counted and that large times do not wrap.
    for (const auto& c : cases) EXPECT_EQ(isoUtcTime(c.seconds), c.text) << c.seconds;
}
