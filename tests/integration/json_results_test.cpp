// dl, rp and mirror with --json end to end: the built tool against a sample tree over HTTPS;
// the one document on standard output is parsed and held against the installers as md5sum,
// sha256sum and GNU tar see them, against the mirror directory, and against the fatal line of a
// run that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tool_bed.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::RepoFile;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::splitLines;
using testsupport::ToolBed;

const std::string kFatal = "\rveqlpkg: ";
const std::set<std::string> kNotPackages = {"manifest", "vantrel.xml", "veq.slf", "serdef.dat",
                                            "md5sum.txt"};

SampleRepoOptions smallTree() {
    SampleRepoOptions o;
    o.platforms = {"rhel8", "ubuntu22"};
    o.arm = false;
    o.noise = false;
    return o;
}

// Returns the first word of what a digest tool (md5sum, sha256sum) prints for file.
std::string digestBy(const std::string& tool, const std::string& file) {
    const ProcessResult r = testsupport::run({tool, file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

// Returns the members of the installer's bundle as GNU tar lists them, and the digests its
// md5sum.txt gives them.
struct Bundle {
    std::vector<std::string> members;
    std::map<std::string, std::string> md5;
};
Bundle bundleOf(const std::string& installer, std::size_t stubSize) {
    const std::string tail = "tail -c +" + std::to_string(stubSize + 1) + " \"$0\" | ";
    Bundle bundle;
    const ProcessResult listed = testsupport::run({"sh", "-c", tail + "tar -tzf -", installer});
    EXPECT_EQ(listed.status, 0) << listed.err;
    bundle.members = splitLines(listed.out);
    const ProcessResult sums =
        testsupport::run({"sh", "-c", tail + "tar -xzOf - md5sum.txt", installer});
    EXPECT_EQ(sums.status, 0) << sums.err;
    for (const std::string& line : splitLines(sums.out)) {
        const std::size_t blank = line.find(' ');
        bundle.md5[line.substr(line.find_first_not_of(" *", blank))] = line.substr(0, blank);
    }
    return bundle;
}

// Returns the one document standard output holds; a test failure when it holds anything else.
json documentOf(const ProcessResult& r) {
    json document;
    EXPECT_NO_THROW(document = json::parse(r.out)) << r.out;
    return document;
}

// Checks every installer of the document against its file and its bundle, and that the run
// announced it on standard error.
void expectInstallersAsBuilt(const json& document, const ProcessResult& r,
                             const std::string& stub) {
    for (const json& installer : document.at("installers")) {
        const std::string path = installer.at("path");
        SCOPED_TRACE(path);
        ASSERT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(installer.at("size"), fs::file_size(path));
        EXPECT_EQ(installer.at("md5"), digestBy("md5sum", path));
        EXPECT_EQ(installer.at("sha256"), digestBy("sha256sum", path));
        EXPECT_NE(r.err.find("Installer: " + path + "\n"), std::string::npos) << r.err;

        const Bundle bundle = bundleOf(path, stub.size());
        std::set<std::string> packaged;
        for (const std::string& member : bundle.members)
            if (!kNotPackages.count(member)) packaged.insert(member);
        std::set<std::string> named;
        for (const json& pkg : installer.at("packages")) {
            const std::string file = pkg.at("file_name");
            named.insert(file);
            EXPECT_EQ(pkg.at("md5"), bundle.md5.count(file) ? bundle.md5.at(file) : "") << file;
            EXPECT_NE(file.find(pkg.at("version").get<std::string>()), std::string::npos);
            EXPECT_FALSE(pkg.at("name").get<std::string>().empty());
            EXPECT_TRUE(pkg.at("architecture") == "x86_64" || pkg.at("architecture") == "amd64" ||
                        pkg.at("architecture") == "noarch" || pkg.at("architecture") == "all")
                << pkg.at("architecture");
        }
        EXPECT_EQ(named, packaged);
        EXPECT_EQ(named.size(), installer.at("packages").size()) << "each package once";
    }
}

}  // namespace

TEST(JsonResults, DlAndRpDescribeTheirInstallersAsMd5sumSha256sumAndTarSeeThem) {
    ToolBed bed{SampleRepo(smallTree())};
    const std::string stub = SampleRepo::contentOf(*bed.repo().find("misc/LinuxInstaller"));
    const fs::path customer = testsupport::makeCustomerInstaller(bed.dir());
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string command;
        std::vector<std::vector<std::string>> platforms;  // of each installer, in order
    } cases[] = {
        {"dl", {"dl"}, "download", {{"rhel8"}, {"ubuntu22"}}},
        {"dl --uber", {"--uber", "dl"}, "download", {{"rhel8", "ubuntu22"}}},
        {"rp", {"rp", customer.string()}, "repackage", {{"rhel8"}, {"ubuntu22"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = bed.dir() / ("out-" + std::to_string(&c - cases));
        std::vector<std::string> args{"--json",     "--product", "ru9",       "--platform",
                                      "rhel8 ub22", "--outdir",  out.string()};
        // A source date sorts the platforms, so that the installers come in a known order.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = bed.run(args, {{"SOURCE_DATE_EPOCH", "1700000000"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const json document = documentOf(r);
        EXPECT_EQ(document.at("format_version"), 1);
        EXPECT_EQ(document.at("command"), c.command);
        EXPECT_EQ(document.at("release"), "VEQ14.3RU9");
        EXPECT_EQ(document.at("outdir"), out.string());
        EXPECT_EQ(document.at("dry_run"), false);
        ASSERT_EQ(document.at("installers").size(), c.platforms.size());
        for (std::size_t i = 0; i < c.platforms.size(); ++i)
            EXPECT_EQ(document.at("installers")[i].at("platforms"), c.platforms[i]);
        expectInstallersAsBuilt(document, r, stub);
        // The SHA-256 came with the MD5; SHA256SUMS is still written only with --sha256.
        EXPECT_FALSE(fs::exists(out / "SHA256SUMS"));
        EXPECT_EQ(r.err.find("Command :"), std::string::npos) << "no run header";
    }
}

TEST(JsonResults, ADryRunGivesThePlannedInstallersWithoutSizesOrDigests) {
    ToolBed bed{SampleRepo(smallTree())};
    const ProcessResult r = bed.run(
        {"--json", "--product", "ru9", "--platform", "rhel8 ub22", "--dry-run", "--uber", "dl"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json document = documentOf(r);
    EXPECT_EQ(document.at("dry_run"), true);
    ASSERT_EQ(document.at("installers").size(), 1u);
    const json& installer = document.at("installers")[0];
    EXPECT_EQ(installer.at("platforms"), json::array({"rhel8", "ubuntu22"}));
    EXPECT_TRUE(installer.at("size").is_null());
    EXPECT_TRUE(installer.at("md5").is_null());
    EXPECT_TRUE(installer.at("sha256").is_null());
    EXPECT_EQ(installer.at("packages").size(), 8u);
    EXPECT_FALSE(fs::exists(installer.at("path").get<std::string>()));
    EXPECT_NE(r.err.find("Dry run: no package is downloaded"), std::string::npos) << r.err;
}

// Whatever ends a run that has a result document, standard output holds the document of the
// failure and nothing else: the fatal line's text and the status, with the installers built
// before it.
TEST(JsonResults, AFailureStillGivesOneDocumentWithTheErrorAndTheStatus) {
    SampleRepo repo(smallTree());
    const std::string bad = "ubuntu22/pool/main/qorvn-scripts/qorvn-scripts_1.0.0.1_all.deb";
    ASSERT_NE(repo.find(bad), nullptr);
    repo.find(bad)->listedDigest = std::string(32, '0');
    ToolBed bed(std::move(repo));
    const ScratchDir gnupg;
    ::chmod(gnupg.path().c_str(), 0700);
    const fs::path notADir = bed.dir() / "a-file";
    testsupport::writeFile(notADir, "not a directory\n");
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string command;
        std::string error;           // a part of the fatal line, which the document holds
        std::size_t installers = 0;  // built before the failure
    } cases[] = {
        {"md5 mismatch",
         {"--platform", "rhel8 ub22", "dl"},
         "download",
         "MD5 mismatch for package: " + bad.substr(bad.rfind('/') + 1)},
        {"signing after the build",
         {"--platform", "rhel8", "--sign", "nobody@example.org", "dl"},
         "download",
         "with key nobody@example.org: ",
         1},
        {"no platform", {"dl"}, "download", "Please provide a platform"},
        {"unknown product",
         {"--product", "nope", "--platform", "rhel8", "dl"},
         "download",
         "Unknown product: nope"},
        {"--sbom",
         {"--platform", "rhel8", "--sbom", "dl"},
         "download",
         "--sbom and --json cannot be used together"},
        {"rp of no installer", {"--platform", "rhel8", "rp", notADir.string()}, "repackage", ""},
        {"mirror into a file", {"--platform", "rhel8", "mirror", notADir.string()}, "mirror", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--json", "--product", "ru9", "--jobs", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = bed.run(args, {{"GNUPGHOME", gnupg.path().string()}});
        EXPECT_EQ(r.status, 1) << r.err;
        const json document = documentOf(r);
        EXPECT_EQ(document.at("format_version"), 1);
        EXPECT_EQ(document.at("command"), c.command);
        EXPECT_EQ(document.at("status"), 1);
        const std::string error = document.at("error");
        ASSERT_FALSE(error.empty());
        EXPECT_NE(error.find(c.error), std::string::npos) << error << "\n" << r.err;
        // The fatal line still goes to standard error, as it does without --json.
        EXPECT_NE(r.err.find(kFatal + error + "\n"), std::string::npos) << r.err;
        if (c.command != "mirror") {
            EXPECT_EQ(document.at("installers").size(), c.installers);
            for (const json& installer : document.at("installers"))
                EXPECT_TRUE(fs::is_regular_file(installer.at("path").get<std::string>()));
        } else {
            EXPECT_FALSE(document.contains("installers"));
        }
    }
}

// A command line the tool cannot run ends with the usage status before any command starts:
// standard output stays empty, so a pipeline reads no help page as a document.
TEST(JsonResults, AUsageErrorLeavesStandardOutputEmpty) {
    ToolBed bed{SampleRepo(smallTree())};
    const std::vector<std::vector<std::string>> cases = {
        {"--json", "--jobs", "0", "--platform", "rhel8", "dl"},
        {"--json", "--arch", "sparc", "--platform", "rhel8", "dl"},
        {"--json", "--jobs", "0", "--platform", "rhel8", "ls"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[2]);
        const ProcessResult r = bed.run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(JsonResults, MirrorCountsAndNamesTheFilesItFetchedKeptAndRemoved) {
    ToolBed bed{SampleRepo(smallTree())};
    const fs::path dir = bed.dir() / "mirror";
    const std::vector<std::string> base{"--json", "--product", "ru9", "--platform", "rhel8"};
    auto mirror = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"mirror", dir.string()});
        return bed.run(args);
    };

    const ProcessResult planned = mirror({"--dry-run"});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const json plan = documentOf(planned);
    EXPECT_EQ(plan.at("dry_run"), true);
    EXPECT_FALSE(fs::exists(dir));

    const ProcessResult first = mirror({});
    ASSERT_EQ(first.status, 0) << first.err;
    const json fetched = documentOf(first);
    EXPECT_EQ(fetched.at("format_version"), 1);
    EXPECT_EQ(fetched.at("command"), "mirror");
    EXPECT_EQ(fetched.at("dir"), dir.string());
    EXPECT_EQ(fetched.at("release"), "VEQ14.3RU9");
    EXPECT_EQ(fetched.at("dry_run"), false);
    EXPECT_EQ(fetched.at("kept"), 0);
    EXPECT_EQ(fetched.at("removed"), 0);
    EXPECT_EQ(fetched.at("fetched"), fetched.at("files").size());
    EXPECT_EQ(plan.at("fetched"), fetched.at("fetched"));
    EXPECT_EQ(plan.at("files"), fetched.at("files"));
    std::uintmax_t bytes = 0;
    for (const json& file : fetched.at("files")) {
        EXPECT_EQ(file.at("action"), "fetched");
        const fs::path path = dir / file.at("path").get<std::string>();
        ASSERT_TRUE(fs::is_regular_file(path)) << path;
        bytes += fs::file_size(path);
    }
    EXPECT_EQ(fetched.at("bytes_fetched"), bytes);
    EXPECT_NE(first.err.find("Mirror " + dir.string() + ": "), std::string::npos) << first.err;

    // A file the lists no longer name goes with --delete.
    const fs::path stale = dir / "QAB/1.4/rhel8/pool/main/old-0.1.rpm";
    testsupport::writeFile(stale, "a package of an older release");
    const ProcessResult again = mirror({"--delete"});
    ASSERT_EQ(again.status, 0) << again.err;
    const json kept = documentOf(again);
    EXPECT_EQ(kept.at("fetched"), 0);
    EXPECT_EQ(kept.at("kept"), fetched.at("fetched"));
    EXPECT_EQ(kept.at("removed"), 1);
    EXPECT_EQ(kept.at("bytes_fetched"), 0);
    std::map<std::string, int> actions;
    for (const json& file : kept.at("files")) ++actions[file.at("action")];
    EXPECT_EQ(actions["kept"], fetched.at("fetched"));
    EXPECT_EQ(kept.at("files").back(),
              json({{"path", "QAB/1.4/rhel8/pool/main/old-0.1.rpm"}, {"action", "removed"}}));
    EXPECT_FALSE(fs::exists(stale));
}

// A document that cannot reach standard output (a full disk) is a failure of the run, told on
// standard error, whatever the installers.
TEST(JsonResults, ADocumentThatCannotBeWrittenEndsTheRunWithStatus1) {
    ToolBed bed{SampleRepo(smallTree())};
    testsupport::ProcessOptions options = bed.hosts().options(bed.dir());
    options.env["VEQLPKG_MIRROR"] = std::nullopt;
    const ProcessResult r =
        testsupport::run({"sh", "-c", "exec \"$0\" \"$@\" > /dev/full", VEQLPKG_BIN, "--no-config",
                          "--json", "--product", "ru9", "--platform", "rhel8", "dl"},
                         options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(kFatal + "write standard output: no space left on device\n"))
        << r.err;
    EXPECT_NE(r.err.find("RHEL8 Installer: "), std::string::npos) << r.err;
}
