// Bills of materials end to end: dl and rp with --sbom write "<installer>.cdx.json" beside each
// installer, valid CycloneDX 1.5 (the CycloneDX library's validator, tests/sbom), naming exactly
// the bundled packages with their digests and never a credential; inspect --sbom describes an
// existing installer; with SOURCE_DATE_EPOCH both are the same bytes from run to run.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/test_server.hpp"
#include "support/tool_bed.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::splitLines;
using testsupport::ToolBed;
using testsupport::writeFile;

namespace {

// The SOURCE_DATE_EPOCH value, in seconds, given to the dated builds and inspections; the dated
// test expects the documents' timestamp and serial number to follow from it.
constexpr const char* kSourceDate = "1765000000";
// Marker text placed in the customer installer's proxy password and licence file; no generated
// document may contain it anywhere.
constexpr const char* kSecret = "Pr0xyS3cretValue";

// Validates documents with the CycloneDX library's schema validator; skipped (empty text)
// when node or the npm packages are not installed, else the validator's complaint or "ok".
std::string validate(const std::vector<fs::path>& files) {
    const std::string dir = VEQLPKG_SOURCE_DIR "/tests/sbom";
    // Only the installed library is checked for; returning empty text makes expectValid skip
    // validation instead of failing.
    if (!fs::exists(dir + "/node_modules/@cyclonedx/cyclonedx-library")) return "";
    std::vector<std::string> args{"node", dir + "/validate.mjs"};
    for (const auto& f : files) args.push_back(f.string());
    // All documents go to one node run, so a nonzero status returns the validator's stderr, which
    // then fails the comparison with "ok" and shows the complaint.
    ProcessResult r = testsupport::run(args);
    return r.status == 0 ? "ok" : r.err;
}

void expectValid(const std::vector<fs::path>& documents) {
    const std::string verdict = validate(documents);
    if (verdict.empty()) {
        std::cerr << "the validator is not installed: the documents are not validated\n";
        return;
    }
    EXPECT_EQ(verdict, "ok");
}

// Digests of every regular file of an installer's bundle, by name: {sha256, md5}.
std::map<std::string, std::pair<std::string, std::string>> bundleDigests(const fs::path& installer,
                                                                         std::size_t stubSize,
                                                                         const fs::path& work) {
    // The work directory is wiped first, so files left by an earlier installer cannot show up in
    // this bundle's digests.
    fs::remove_all(work);
    fs::create_directories(work);
    // tail -c +N starts at byte N counting from 1, so stubSize + 1 skips exactly the stub: a
    // 2000-byte stub gives tail -c +2001. The rest is read as a gzipped tar, and each top-level
    // entry is printed as "name sha256 md5". In sh -c, $0, $1 and $2 are the installer, the work
    // directory and the offset.
    ProcessResult r = testsupport::run(
        {"sh", "-c",
         "tail -c +$2 \"$0\" | tar -xzf - -C \"$1\" && cd \"$1\" && for f in *; do "
         "printf '%s %s %s\\n' \"$f\" $(sha256sum \"$f\" | cut -c1-64) "
         "$(md5sum \"$f\" | cut -c1-32); done",
         installer.string(), work.string(), std::to_string(stubSize + 1)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::pair<std::string, std::string>> digests;
    // Each line splits at its first two spaces into name, SHA-256 and MD5, so this assumes file
    // names without spaces.
    for (const auto& line : splitLines(r.out)) {
        const auto a = line.find(' ');
        const auto b = line.find(' ', a + 1);
        digests[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    }
    return digests;
}

// Returns the content of the first hash with that algorithm, or empty text when there is none or
// no "hashes" array, so a missing digest never equals a real one.
std::string hashOf(const json& component, const std::string& alg) {
    for (const auto& h : component.value("hashes", json::array()))
        if (h["alg"] == alg) return h["content"];
    return "";
}

// One ToolBed and one hand-made customer installer are built once for the suite and shared by
// every test.
class SbomBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SampleRepoOptions options;
        options.platforms = {"rhel8", "ubuntu22"};
        options.arm = false;
        bed_ = new ToolBed(SampleRepo(options));
        // The built installers are taken to start with the repository's LinuxInstaller stub, so
        // its size is where bundleDigests finds the archive.
        stubSize_ = SampleRepo::contentOf(*bed_->repo().find("misc/LinuxInstaller")).size();
        // A customer installer whose manifest carries a proxy password.
        const fs::path files = bed_->dir() / "secret-files";
        fs::create_directories(files);
        // The proxy user "builder" and the secret password are both checked to be absent from
        // every document.
        writeFile(files / "manifest",
                  std::string("product_id=ZAVI\nproduct_version=14.1\nproxy_host=proxy.example\n"
                              "proxy_user=builder\nproxy_password=") +
                      kSecret + "\n");
        writeFile(files / "vantrel.xml", "<vantrel server=\"zavi.corp.example\"/>\n");
        writeFile(files / "veq.slf", std::string("licence ") + kSecret + "\n");
        writeFile(files / "serdef.dat", "serdef v1\n");
        customer_ = bed_->dir() / "LinuxInstaller_secret";
        // Builds an installer by hand: a short ELF-like header, 2048 zero bytes, then a tar of the
        // four files with owner and group 0, compressed with gzip -n so no name or time is stored.
        // $0 is the files directory and $1 the output.
        ProcessResult made = testsupport::run(
            {"sh", "-c",
             "{ printf '\\177ELF\\002\\001\\001\\000stub\\n'; head -c 2048 /dev/zero; tar -C "
             "\"$0\" "
             "--owner=0 --group=0 -cf - manifest vantrel.xml veq.slf serdef.dat | gzip -n; } "
             ">\"$1\" && chmod 755 \"$1\"",
             files.string(), customer_.string()});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }

    // Builds into outdir and returns the installers it wrote.
    static std::vector<fs::path> build(const std::string& outdir,
                                       const std::vector<std::string>& command,
                                       const testsupport::Environment& env) {
        // Every build shares the product, both platforms and --sbom; the caller's command words
        // come after, choosing dl or rp.
        std::vector<std::string> args{"--product", "ru9",  "--platform", "el8 ub22",
                                      "--outdir",  outdir, "--sbom"};
        args.insert(args.end(), command.begin(), command.end());
        ProcessResult r = bed_->run(args, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<fs::path> installers;
        // Only names starting with LinuxInstaller count, and .json files are dropped so the
        // .cdx.json documents beside them are left out. The sort lets two builds be paired by
        // index.
        for (const auto& e : fs::directory_iterator(bed_->dir() / outdir))
            if (e.path().filename().string().rfind("LinuxInstaller", 0) == 0 &&
                e.path().extension() != ".json")
                installers.push_back(e.path());
        std::sort(installers.begin(), installers.end());
        return installers;
    }

    static inline ToolBed* bed_ = nullptr;
    static inline std::size_t stubSize_ = 0;
    static inline fs::path customer_;
};

}  // namespace

TEST_F(SbomBuild, EveryInstallerGetsAValidDocumentNamingExactlyItsContents) {
    std::vector<fs::path> documents;
    const struct {
        std::string name;
        std::vector<std::string> command;
        std::size_t installers;
        std::string release;
    } cases[] = {
        {"dl", {"dl"}, 2, "VEQ14.3RU9"},
        {"rp", {"--uber", "rp", customer_.string()}, 1, "VEQ14.3RU9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installers = build("sbom-" + c.name, c.command, {});
        ASSERT_EQ(installers.size(), c.installers);
        for (const auto& installer : installers) {
            const fs::path path = installer.string() + ".cdx.json";
            ASSERT_TRUE(fs::exists(path));
            documents.push_back(path);
            const std::string text = readFile(path);
            EXPECT_EQ(text.find(kSecret), std::string::npos);
            EXPECT_EQ(text.find("builder"), std::string::npos);
            const json doc = json::parse(text);
            EXPECT_EQ(doc["specVersion"], "1.5");
            const json& self = doc["metadata"]["component"];
            // The metadata component describes the installer itself: its file name, the release,
            // and the MD5 of the whole installer file.
            EXPECT_EQ(self["name"], installer.filename().string());
            EXPECT_EQ(self["version"], c.release);
            EXPECT_EQ(hashOf(self, "MD5"), testsupport::md5sumOf(installer));

            // Every bundled file is a component with the bundle's digests, and nothing else is.
            const auto bundled = bundleDigests(installer, stubSize_, bed_->dir() / "unpacked");
            std::set<std::string> named;
            std::size_t packages = 0;
            for (const json& component : doc["components"]) {
                const std::string name = component["name"];
                if (name == "LinuxInstaller") continue;
                std::string file = name;
                // Library components are packages. Their bundle file comes from the
                // veqlpkg:file_name property, because it can differ from the component name. The
                // purl type follows the extension: .deb gives pkg:deb/, anything else pkg:rpm/.
                if (component["type"] == "library") {
                    ++packages;
                    for (const auto& p : component["properties"])
                        if (p["name"] == "veqlpkg:file_name") file = p["value"];
                    EXPECT_EQ(hashOf(component, "MD5"), bundled.at(file).second) << file;
                    const std::string purl = component["purl"];
                    EXPECT_EQ(purl.rfind(file.ends_with(".deb") ? "pkg:deb/" : "pkg:rpm/", 0), 0u)
                        << purl;
                    EXPECT_NE(purl.find("distro="), std::string::npos) << purl;
                    ASSERT_TRUE(component.contains("externalReferences"));
                    EXPECT_EQ(component["externalReferences"][0]["url"].get<std::string>().rfind(
                                  "https://", 0),
                              0u);
                }
                // Every component except LinuxInstaller, package or not, must be a bundle file
                // with a matching SHA-256.
                ASSERT_TRUE(bundled.count(file)) << file;
                EXPECT_EQ(hashOf(component, "SHA-256"), bundled.at(file).first) << file;
                named.insert(file);
            }
            std::set<std::string> expected;
            for (const auto& [file, digests] : bundled)
                if (file != "md5sum.txt") expected.insert(file);
            EXPECT_EQ(named, expected);
            // Exactly four named files are not packages: ten expected files must give six library
            // components.
            EXPECT_EQ(packages, expected.size() - 4);
        }
    }
    // One validator run covers the documents from both cases.
    expectValid(documents);
}

TEST_F(SbomBuild, WithASourceDateTwoBuildsAndTwoInspectionsGiveTheSameBytes) {
    const testsupport::Environment dated{{"SOURCE_DATE_EPOCH", kSourceDate}};
    testsupport::ProcessOptions datedRun;
    datedRun.env = dated;
    const auto first = build("dated-1", {"dl"}, dated);
    const auto second = build("dated-2", {"dl"}, dated);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    std::vector<fs::path> documents;
    // Pairing by index relies on build returning sorted paths.
    for (std::size_t i = 0; i < first.size(); ++i) {
        const std::string a = readFile(first[i].string() + ".cdx.json");
        EXPECT_EQ(a, readFile(second[i].string() + ".cdx.json"));
        // Checks the exact timestamp text that follows from kSourceDate.
        EXPECT_NE(a.find("\"timestamp\": \"2025-12-06T05:46:40Z\""), std::string::npos);

        // inspect --sbom, also before the command word: the same document each time, naming
        // the same files with the same digests as the build's, from the names alone.
        ProcessResult one = runTool({"inspect", "--sbom", first[i].string()}, datedRun);
        ProcessResult two = runTool({"--sbom", "inspect", first[i].string()}, datedRun);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(one.out, two.out);
        EXPECT_EQ(one.err, "");
        // stdout is written to a file so the validator can check it along with the built document.
        const fs::path inspected = bed_->dir() / ("inspected-" + std::to_string(i) + ".cdx.json");
        writeFile(inspected, one.out);
        documents.push_back(inspected);
        documents.push_back(first[i].string() + ".cdx.json");
        const json built = json::parse(a);
        const json shown = json::parse(one.out);
        // The serial number and the self component must match the build's, so an inspection
        // reproduces the same identity.
        EXPECT_EQ(shown["serialNumber"], built["serialNumber"]);
        EXPECT_EQ(shown["metadata"]["component"], built["metadata"]["component"]);
        std::map<std::string, std::string> builtHashes;
        std::map<std::string, std::string> shownHashes;
        // Both documents are reduced to a map from "name@version" to SHA-256, with the version
        // empty when absent; two components with the same key would keep only the last.
        for (const auto& [doc, hashes] : {std::pair{&built, &builtHashes}, {&shown, &shownHashes}})
            for (const json& component : (*doc)["components"])
                (*hashes)[component["name"].get<std::string>() + "@" +
                          component.value("version", "")] = hashOf(component, "SHA-256");
        EXPECT_EQ(shownHashes, builtHashes);
    }
    expectValid(documents);

    // Without a source date the serial is random.
    ProcessResult a = runTool({"inspect", "--sbom", first[0].string()});
    ProcessResult b = runTool({"inspect", "--sbom", first[0].string()});
    EXPECT_NE(json::parse(a.out)["serialNumber"], json::parse(b.out)["serialNumber"]);
}

TEST_F(SbomBuild, InspectRefusesADamagedInstallerAndWritesNoDocument) {
    std::string bytes = readFile(customer_);
    // Dropping the last 20 bytes cuts off the end of the gzip stream.
    bytes.resize(bytes.size() - 20);
    const fs::path damaged = bed_->dir() / "damaged";
    writeFile(damaged, bytes);
    ProcessResult r = runTool({"inspect", "--sbom", damaged.string()});
    EXPECT_EQ(r.status, 1);
    // A failure prints nothing on stdout, so no partial document is written.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("veqlpkg: cannot describe " + damaged.string() + ": "), std::string::npos)
        << r.err;
    // --sbom together with --json is refused with its own message, checked on stderr.
    r = runTool({"inspect", "--sbom", damaged.string(), "--json"});
    EXPECT_NE(r.err.find("--sbom and --json cannot be used together"), std::string::npos) << r.err;
}
