// Signed mirrors end to end: mirror --sign writes a detached signature beside the catalog and
// each list that gpgv accepts, and a build with --mirror-keyring uses the mirror only while
// every one of them is good: the wrong keyring, a list changed after signing, a missing or
// garbled signature each refuse the run before anything is built. A signature that fails
// publishes nothing, and no signature is ever left that does not match its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/throwaway_keys.hpp"
#include "support/tool_bed.hpp"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ThrowawayKeys;
using testsupport::ToolBed;
using testsupport::writeFile;

namespace {

const std::vector<std::string> kSignedFiles = {"QAB/releaseinfo.json", "QAB/1.4/latest.txt",
                                               "QAB/1.4/md5.txt"};

class SignedMirror : public ::testing::Test {
  protected:
    static inline ThrowawayKeys* keys_ = nullptr;
    static inline ToolBed* bed_ = nullptr;
    static inline std::string site_;  // the mirroring site's key
    static inline fs::path siteRing_, outsiderRing_;
    static inline fs::path mirror_;  // signed by the site's key once for the suite

    static void SetUpTestSuite() {
        keys_ = new ThrowawayKeys;
        site_ = keys_->makeKey("Mirror Site <mirror@example.org>");
        const std::string outsider = keys_->makeKey("Outsider <outsider@example.org>");
        siteRing_ = keys_->exportKeyring("site.gpg", {site_});
        outsiderRing_ = keys_->exportKeyring("outsider.gpg", {outsider});
        SampleRepoOptions options;
        options.platforms = {"rhel8", "ubuntu22"};
        options.arm = false;
        bed_ = new ToolBed(SampleRepo(options));
        mirror_ = bed_->dir() / "signed";
        ProcessResult r = tool({"--sign", "mirror@example.org", "mirror", mirror_.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
        delete keys_;
        keys_ = nullptr;
    }

    // Runs the tool in the bed for the suite's selection, with the suite's GnuPG home.
    static ProcessResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--product", "ru9", "--platform", "el8 ub22"});
        return bed_->run(args, {{"GNUPGHOME", keys_->home().string()}});
    }

    // Returns a copy of the signed mirror to change.
    static fs::path copyOfMirror(const std::string& name) {
        const fs::path copy = bed_->dir() / name;
        fs::copy(mirror_, copy, fs::copy_options::recursive);
        return copy;
    }

    static ProcessResult gpgv(const fs::path& keyring, const fs::path& file) {
        return testsupport::run(
            {"gpgv", "--keyring", keyring.string(), file.string() + ".gpg", file.string()});
    }

    // Checks that every signature in dir is a good one over the file beside it.
    static void expectEverySignatureMatches(const fs::path& dir) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string path = entry.path().string();
            if (entry.path().extension() != ".gpg") continue;
            ProcessResult verified = gpgv(siteRing_, path.substr(0, path.size() - 4));
            EXPECT_EQ(verified.status, 0) << path << ": " << verified.err;
        }
    }

    // Returns the installers in out (none when it does not exist).
    static std::vector<fs::path> installers(const fs::path& out) {
        std::vector<fs::path> found;
        if (!fs::exists(out)) return found;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().rfind("LinuxInstaller", 0) == 0)
                found.push_back(e.path());
        return found;
    }

    // Returns the lists, the catalog and their signatures as they are in dir.
    static std::vector<std::string> signedState(const fs::path& dir) {
        std::vector<std::string> state;
        for (const auto& name : kSignedFiles)
            for (const auto& path : {dir / name, dir / (name + ".gpg")})
                state.push_back(fs::exists(path) ? readFile(path) : "(missing)");
        return state;
    }
};

}  // namespace

TEST_F(SignedMirror, SignsTheCatalogAndBothListsForGpgvAndWritesNoSha256sums) {
    for (const auto& name : kSignedFiles) {
        ProcessResult verified = gpgv(siteRing_, mirror_ / name);
        EXPECT_EQ(verified.status, 0) << name << ": " << verified.err;
        EXPECT_NE(gpgv(outsiderRing_, mirror_ / name).status, 0) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(mirror_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("SHA256SUMS"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find(".veqlpkg-part"), std::string::npos) << entry.path();
    }
}

TEST_F(SignedMirror, BuildsFromTheMirrorWithTheKeyringOfItsSigner) {
    const fs::path out = bed_->dir() / "trusted-out";
    ProcessResult r = tool({"--mirror", mirror_.string(), "--mirror-keyring", siteRing_.string(),
                            "--outdir", out.string(), "dl"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(installers(out).size(), 2u);
    // A mirror run from the signed mirror checks it too, and signs its own copy.
    const fs::path copy = bed_->dir() / "second-hop";
    r = tool({"--mirror", mirror_.string(), "--mirror-keyring", siteRing_.string(), "--sign", site_,
              "mirror", copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectEverySignatureMatches(copy);
}

TEST_F(SignedMirror, RefusesTheRunWhenTheCatalogOrAListIsNotSignedByTheKeyring) {
    const struct {
        std::string name;
        std::string change;  // a file of the copy: "append" text to it, or "remove" it
        std::string action;
        bool outsiderRing;
        std::string fatal;
    } cases[] = {
        {"wrong-keyring", "", "", true,
         "veqlpkg: Unable to read releaseinfo.json from the mirror @M@: Untrusted "
         "QAB/releaseinfo.json: key not in the keyring (key "},
        {"changed-list", "QAB/1.4/md5.txt", "append", false,
         "veqlpkg: Untrusted QAB/1.4/md5.txt: bad signature (key "},
        {"missing-signature", "QAB/1.4/latest.txt.gpg", "remove", false,
         "veqlpkg: Untrusted QAB/1.4/latest.txt: no signature QAB/1.4/latest.txt.gpg ("},
        {"garbled-signature", "QAB/1.4/md5.txt.gpg", "garble", false,
         "veqlpkg: Untrusted QAB/1.4/md5.txt: not an OpenPGP signature"},
        {"changed-catalog", "QAB/releaseinfo.json", "append", false,
         "veqlpkg: Unable to read releaseinfo.json from the mirror @M@: Untrusted "
         "QAB/releaseinfo.json: bad signature (key "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = copyOfMirror("refused-" + c.name);
        if (c.action == "append") writeFile(copy / c.change, readFile(copy / c.change) + "\n");
        if (c.action == "remove") fs::remove(copy / c.change);
        if (c.action == "garble") writeFile(copy / c.change, "not a signature\n");
        const fs::path out = bed_->dir() / ("refused-out-" + c.name);
        ProcessResult r = tool({"--mirror", copy.string(), "--mirror-keyring",
                                (c.outsiderRing ? outsiderRing_ : siteRing_).string(), "--outdir",
                                out.string(), "dl"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string fatal = c.fatal;
        if (const auto at = fatal.find("@M@"); at != std::string::npos)
            fatal.replace(at, 3, copy.string());
        EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
        EXPECT_TRUE(installers(out).empty());
    }
}

TEST_F(SignedMirror, AKeyringWithoutAMirrorIsAUsageError) {
    ProcessResult r = tool({"--mirror-keyring", siteRing_.string(), "ls"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "veqlpkg: --mirror-keyring applies to a run with --mirror only\n");
}

TEST_F(SignedMirror, AFailedSignaturePublishesNoListAndLeavesTheSignedOnesAsTheyWere) {
    const fs::path copy = copyOfMirror("failed-signature");
    // The copy's md5.txt differs from what the run publishes, so a list would change.
    writeFile(copy / "QAB/1.4/md5.txt", readFile(copy / "QAB/1.4/md5.txt") + "\n");
    const auto before = signedState(copy);
    ProcessResult r = tool({"--sign", "nobody@example.org", "mirror", copy.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("veqlpkg: signing " + copy.string() +
                         "/QAB/1.4/md5.txt with key nobody@example.org: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(signedState(copy), before);
    for (const auto& entry : fs::recursive_directory_iterator(copy))
        EXPECT_EQ(entry.path().string().find(".veqlpkg-part"), std::string::npos) << entry.path();
}

TEST_F(SignedMirror, AnUnsignedRunKeepsOnlySignaturesThatStillMatchTheirFiles) {
    const fs::path copy = copyOfMirror("unsigned-run");
    writeFile(copy / "QAB/1.4/latest.txt", readFile(copy / "QAB/1.4/latest.txt") + "\n");
    ProcessResult r = tool({"mirror", copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // latest.txt changed back under its signature: that one went; the others still match.
    EXPECT_FALSE(fs::exists(copy / "QAB/1.4/latest.txt.gpg"));
    EXPECT_TRUE(fs::exists(copy / "QAB/1.4/md5.txt.gpg"));
    EXPECT_TRUE(fs::exists(copy / "QAB/releaseinfo.json.gpg"));
    expectEverySignatureMatches(copy);
    // Signed again, every list has its signature back.
    r = tool({"--sign", site_, "--delete", "mirror", copy.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& name : kSignedFiles) EXPECT_TRUE(fs::exists(copy / (name + ".gpg"))) << name;
    expectEverySignatureMatches(copy);
}
