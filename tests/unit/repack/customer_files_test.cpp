// The customer's management files: which extracted entries are picked and from where, the
// kind their count gives, the lines printed, the refusal of links, and the manifest's version
// rewrite.
#include "repack/customer_files.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "util/console.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

using testsupport::gzipMember;

namespace {

// Stub bytes without a member boundary in them.
const std::string kStub =
    "\x7F"
    "ELF\x02\x01\x01\x00 installer stub program\n"s;

// The proxy_host line is what lets a member without a name be taken as the manifest, and
// product_version=14.1 is the line the copy must rewrite to 14.3RU9.
const std::string kManifest =
    "product_id=ZAVI\nproduct_version=14.1\nproxy_host=proxy.corp.example\nproxy_port=8080\n";

// Returns the entry names of dir in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
    // Read with readdir, so the order is the file system's and unsorted; a directory that cannot
    // be opened gives an empty list.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// Each test gets a fresh scratch directory; SetUp makes its tmp folder, under which extraction is
// expected to create the customer folder.
class CustomerFiles : public ::testing::Test {
  public:
    void SetUp() override { fs::create_directory(temp()); }
    fs::path temp() const { return scratch / "tmp"; }
    fs::path customer() const { return temp() / "customer"; }

    // Returns a gzip member holding a GNU tar of the files (name -> content; a name ending in
    // "/" is a directory, content "->target" a symbolic link), made by GNU tar in that order.
    std::string tarMember(const std::vector<std::pair<std::string, std::string>>& entries) {
        // A new numbered source folder per call, so entries of an earlier archive never join this
        // one.
        const fs::path src = scratch / ("tarsrc" + std::to_string(++tars));
        fs::create_directories(src);
        // With --no-recursion only the listed names go in, in list order, so a folder entry such
        // as sub/ adds just itself and each file beneath it must be listed too.
        std::vector<std::string> argv = {
            "tar",        "-cf",          (src.string() + ".tar"), "-C",
            src.string(), "--format=gnu", "--no-recursion"};
        for (const auto& [name, content] : entries) {
            if (name.back() == '/')
                fs::create_directories(src / name);
            else if (content.rfind("->", 0) == 0)
                fs::create_symlink(content.substr(2), src / name);
            else
                writeFile(src / name, content);
            argv.push_back(name);
        }
        auto r = testsupport::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // The tar is wrapped in a gzip member without a name.
        return gzipMember(readFile(src.string() + ".tar"));
    }

    // Writes the stub followed by the payloads to a fixed path, so each call replaces the previous
    // installer.
    std::string installer(const std::string& payloads) {
        const fs::path p = temp() / "LinuxInstaller_cust";
        writeFile(p, kStub + payloads);
        return p.string();
    }

    // Runs getCustomerFiles and returns its result with what it printed, the trace of its error
    // last (as the run shows it).
    std::pair<Result<::CustomerFiles>, std::string> collect(const std::string& path) {
        BufferConsole console;
        // The product VEQ14.3RU9 is the one the manifest's version line is expected to become, as
        // product_version=14.3RU9.
        auto result = getCustomerFiles(ExtractReport{console, false},
                                       CustomerSource{path, "", temp().string(), "VEQ14.3RU9"});
        // The error's trace is appended only on failure, after everything printed.
        return {result, console.out() + (result ? "" : result.error().trace)};
    }

    ScratchDir scratch;
    int tars = 0;
};

TEST_F(CustomerFiles, PicksTopLevelManagementFilesAndNamesTheKindByTheirCount) {
    struct Case {
        std::string label;
        std::function<std::string(CustomerFiles&)> payloads;
        std::vector<std::string> picked;  // sorted
        std::string kind;
        std::string line;  // the last line printed; empty: nothing of its own
    };
    const std::vector<Case> cases = {
        {"four plain members, the manifest nameless and found by its proxy_host line",
         [](CustomerFiles&) {
             // The last member carries no name; the case expects it to be found as the manifest by
             // its proxy_host line.
             return gzipMember("<vantrel/>", "vantrel.xml") + gzipMember("slf", "veq.slf") +
                    gzipMember("serdef", "serdef.dat") + gzipMember(kManifest);
         },
         {"manifest", "serdef.dat", "vantrel.xml", "veq.slf"},
         "ZAVI",
         "Copying ZAVI credentials [*]"},
        {"one credential file of the cloud console",
         [](CustomerFiles&) { return gzipMember("<vantrel/>", "vantrel.xml"); },
         {"vantrel.xml"},
         "ZUV",
         "Copying Cloud credentials: [vantrel.xml]"},
        {"three files give no line and keep the kind",
         [](CustomerFiles&) {
             // Three of the files without the manifest: a count the case expects to give Unknown
             // and no line.
             return gzipMember("<vantrel/>", "vantrel.xml") + gzipMember("slf", "veq.slf") +
                    gzipMember("serdef", "serdef.dat");
         },
         {"serdef.dat", "vantrel.xml", "veq.slf"},
         "Unknown",
         ""},
        {"a bundle like the tool's own: packages, md5sum.txt, the four files in a tar",
         [](CustomerFiles& t) {
             // One tar member whose top level holds a package and md5sum.txt beside the four
             // files; only the four are picked.
             return t.tarMember({{"agent-core.rpm", "rpm"},
                                 {"manifest", kManifest},
                                 {"vantrel.xml", ""},
                                 {"veq.slf", ""},
                                 {"serdef.dat", ""},
                                 {"md5sum.txt", "x"}});
         },
         {"manifest", "serdef.dat", "vantrel.xml", "veq.slf"},
         "ZAVI",
         "Copying ZAVI credentials [*]"},
        {"files in a subdirectory, other names and case variants do not count",
         [](CustomerFiles& t) {
             // Only veq.slf at the top level counts: the files in sub, Veq.slf with its capital,
             // serdef.dat.bak and notes.txt are not picked, so one file gives the same ZUV kind as
             // the single-credential case.
             return t.tarMember({{"sub/", ""},
                                 {"sub/vantrel.xml", "deep"},
                                 {"sub/manifest", kManifest},
                                 {"Veq.slf", "case"},
                                 {"serdef.dat.bak", "other"},
                                 {"veq.slf", "top"}}) +
                    gzipMember("plain", "notes.txt");
         },
         {"veq.slf"},
         "ZUV",
         "Copying Cloud credentials: [veq.slf]"},
        {"no management file: a warning naming the installer",
         [](CustomerFiles&) { return gzipMember("plain", "notes.txt"); },
         {},
         "Unknown",
         "WARNING: No credentials detected in *"},
    };
    // temp is wiped and remade so a file copied by an earlier case cannot satisfy the absence
    // checks below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(temp());
        fs::create_directory(temp());
        // payloads takes the fixture because tarMember needs its scratch folder and counter.
        const std::string path = installer(c.payloads(*this));
        auto [result, out] = collect(path);
        ASSERT_TRUE(result.has_value()) << result.error().text;

        // The names come in the customer directory's listing order.
        std::vector<std::string> expectedOrder;
        // The expected order is the picked names as the customer folder lists them, so
        // result->names must follow the directory's order, not a sorted one.
        for (const auto& name : listing(customer()))
            if (std::find(c.picked.begin(), c.picked.end(), name) != c.picked.end())
                expectedOrder.push_back(name);
        EXPECT_EQ(result->names, expectedOrder);
        std::vector<std::string> sorted = result->names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.picked);
        EXPECT_EQ(result->credentialKind, c.kind);

        std::string line = c.line;
        // A star stands for the names joined by spaces when the line ends in a bracket, else for
        // the installer path; e.g. WARNING: No credentials detected in * gets the path of
        // LinuxInstaller_cust.
        if (const auto star = line.find('*'); star != std::string::npos) {
            std::string list;
            for (const auto& name : result->names) list += (list.empty() ? "" : " ") + name;
            line.replace(star, 1, line.back() == ']' ? list : path);
        }
        // The whole output: a blank line, the Extracting line and the case's line, with nothing
        // else printed.
        EXPECT_EQ(out, "\nExtracting " + path + " ...\n" + (line.empty() ? "" : line + "\n"));

        // Each picked file lies in the temporary directory with the customer's content (the
        // manifest's version aside); nothing else was copied there.
        for (const auto& name : c.picked) {
            // Picked files are found in temp with the customer folder's content; only the manifest
            // differs, by its version line.
            const std::string copied = readFile(temp() / name);
            if (name == "manifest") {
                EXPECT_NE(copied.find("product_version=14.3RU9\n"), std::string::npos) << copied;
            } else {
                EXPECT_EQ(copied, readFile(customer() / name)) << name;
            }
        }
        // Any management file not picked must be absent from temp.
        for (const auto& name : {"manifest", "vantrel.xml", "veq.slf", "serdef.dat"}) {
            if (std::find(c.picked.begin(), c.picked.end(), name) == c.picked.end()) {
                EXPECT_FALSE(fs::exists(temp() / name)) << name;
            }
        }
    }
}

TEST_F(CustomerFiles, EndsAtALinkOrADirectoryNamedLikeAManagementFileWithoutReadingThrough) {
    const fs::path outside = scratch / "secret";
    // The outside file looks like a manifest; were a link read through, its content would be
    // copied, and the last check shows it is never written.
    writeFile(outside, "product_version=secret\nproxy_host=\n");
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string name;   // the entry the error names
        std::string error;  // a part of the error text
    } const cases[] = {
        {"credential file linked to a file outside",
         {{"vantrel.xml", "->" + outside.string()}},
         "vantrel.xml",
         "symbolic link"},
        {"manifest linked to a file outside",
         {{"manifest", "->" + outside.string()}},
         "manifest",
         "symbolic link"},
        {"manifest that is a directory", {{"manifest/", ""}}, "manifest", "is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(temp());
        fs::create_directory(temp());
        // Each case's installer holds one tar whose only entry is the link or folder.
        auto [result, out] = collect(installer(tarMember(c.entries)));
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().text.find((customer() / c.name).string()), std::string::npos)
            << result.error().text;
        EXPECT_NE(result.error().text.find(c.error), std::string::npos) << result.error().text;
        // symlink_status, so that a dangling link left at the destination would also count as
        // existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp() / c.name))) << c.name;
        // The refusal comes before any Copying line is printed.
        EXPECT_EQ(out.find("Copying"), std::string::npos) << out;
    }
    EXPECT_EQ(readFile(outside), "product_version=secret\nproxy_host=\n");
}

TEST_F(CustomerFiles, PassesOnTheExtractionErrorOfAnInstallerWithoutPayload) {
    // No gzip member in the payload bytes.
    const std::string path = installer("no gzip member here");
    auto [result, out] = collect(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "No payloads found");
    // The printed line says No payload found with the path, while the error text is No payloads
    // found; both are pinned exactly.
    EXPECT_EQ(out, "\nExtracting " + path + " ...\nNo payload found in " + path + "\n");

    // A missing installer is an open error, and the customer directory is made regardless.
    auto [missing, printed] = collect((temp() / "nothing").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text.find("no such file or directory"), std::string::npos);
    // The customer folder exists although the installer could not be opened, so it is made before
    // the open.
    EXPECT_TRUE(fs::is_directory(customer()));
}

// The cases show the rule: the first line containing product_version anywhere is replaced whole by
// product_version= and the product less one leading VEQ, ended by a bare line feed even where it
// had a carriage return, and by none when it was a last line without one; every other byte is
// copied.
TEST(ManifestRewrite, ReplacesTheFirstVersionLineAndKeepsEveryOtherByte) {
    const std::string longLine(70000, 'x');
    struct Case {
        std::string label;
        std::string product;
        std::string input;
        std::string expected;
    } const cases[] = {
        {"three lines with a final line feed", "VEQ14.3RU9",
         "product_id=X\nproduct_version=14.1\nproxy_host=\n",
         "product_id=X\nproduct_version=14.3RU9\nproxy_host=\n"},
        {"only the first containing line, even inside another key", "VEQ14.3RU9",
         "old_product_version=1\nproduct_version=2\n",
         "product_version=14.3RU9\nproduct_version=2\n"},
        {"carriage returns stay except on the replaced line", "VEQ14.3RU9",
         "a=1\r\nproduct_version=1\r\nproxy_host=\r\n",
         "a=1\r\nproduct_version=14.3RU9\nproxy_host=\r\n"},
        {"no version line: copied unchanged", "VEQ14.3RU9", "a=1\r\nproxy_host=\n\n",
         "a=1\r\nproxy_host=\n\n"},
        {"last line without line feed", "VEQ14.3RU9", "a=1\nproduct_version=1",
         "a=1\nproduct_version=14.3RU9"},
        {"a partial key right before the real one", "VEQ14.3RU9",
         "x=pproduct_version_product_vproduct_version=0\ny\n", "product_version=14.3RU9\ny\n"},
        {"a product without the VEQ prefix is written whole", "14.4", "product_version=1\n",
         "product_version=14.4\n"},
        {"only one leading VEQ goes", "VEQVEQ1", "product_version=1\n", "product_version=VEQ1\n"},
        {"empty manifest", "VEQ14.3RU9", "", ""},
        {"a line far longer than any buffer holds the key at its end", "VEQ14.3RU9",
         "a\n" + longLine + "product_version=1\r\ntail=" + longLine + "\n",
         "a\nproduct_version=14.3RU9\ntail=" + longLine + "\n"},
        {"the key straddles a buffer edge", "VEQ14.3RU9",
         std::string(65536 - 8, 'y') + "\nproduct_version=1\nz\n",
         std::string(65536 - 8, 'y') + "\nproduct_version=14.3RU9\nz\n"},
    };
    // One folder for all cases; the input and output are rewritten each time.
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir / "manifest", c.input);
        // An older, longer destination is cut to the new content.
        writeFile(dir / "out", std::string(200000, '#'));
        // The 200000 filler bytes exceed every expected output, so any byte not cut away would
        // show in the comparison.
        auto st = copyAndUpdateManifestFiles(c.product, (dir / "manifest").string(),
                                             (dir / "out").string());
        ASSERT_TRUE(st.has_value()) << st.error().text;
        EXPECT_EQ(readFile(dir / "out"), c.expected);
    }
}

TEST(ManifestRewrite, CopiesOtherNamesUnchangedAndReportsWhatCannotBeRead) {
    ScratchDir dir;
    const std::string productName = "VEQ14.3RU9";
    // The rule goes by the last path element alone.
    writeFile(dir / "manifest.d" / "veq.slf", "product_version=1\n");
    auto st = copyAndUpdateManifestFiles(productName, (dir / "manifest.d" / "veq.slf").string(),
                                         (dir / "copy").string());
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_EQ(readFile(dir / "copy"), "product_version=1\n");

    const std::string missing = (dir / "gone" / "manifest").string();
    st = copyAndUpdateManifestFiles(productName, missing, (dir / "out").string());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "open " + missing + ": no such file or directory");
    // A failed source open leaves no destination file behind.
    EXPECT_FALSE(fs::exists(dir / "out"));

    writeFile(dir / "manifest", "product_version=1\n");
    const std::string badTarget = (dir / "no" / "dir").string();
    st = copyAndUpdateManifestFiles(productName, (dir / "manifest").string(), badTarget);
    ASSERT_FALSE(st.has_value());
    // A destination in a missing folder fails with the same open message form, naming the
    // destination.
    EXPECT_EQ(st.error().text, "open " + badTarget + ": no such file or directory");
}

}  // namespace
