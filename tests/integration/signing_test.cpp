// Signed checksum lists end to end: dl and rp with --sign write SHA256SUMS.gpg that gpgv,
// sha256sum and check --keyring accept; failed signatures, tampered lists and installers, keys
// outside the keyring or expired give FAILED lines or a fatal message naming the key. The keys
// are throwaway ones of a GnuPG home made for the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_server.hpp"
#include "support/tool_bed.hpp"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::splitLines;
using testsupport::ToolBed;
using testsupport::writeFile;

namespace {

// The protected key's passphrase. The tests also search every tool output for it, to show that it
// is never echoed.
constexpr const char* kPassphrase = "hunter2 but longer";

// SetUpTestSuite builds the keys and the tool bed once, and every test shares them through the
// static members. So each test must leave the key home and the bed usable for the tests after it.
class Signing : public ::testing::Test {
  protected:
    // The GnuPG home and the fingerprints of its four keys. Each string is the fingerprint that
    // makeKey returns.
    struct Keys {
        std::unique_ptr<testsupport::ScratchDir> dir;
        fs::path home;     // every secret key
        fs::path pubring;  // every public key but the outsider's
        std::string good, outsider, protectedKey, expired;
    };
    // SetUpTestSuite creates these and TearDownTestSuite deletes them; they are null outside the
    // suite's run.
    static inline Keys* keys_ = nullptr;
    static inline ToolBed* bed_ = nullptr;
    // The customer installer that the rp case takes as its argument.
    static inline fs::path customer_;

    // Prepends the suite's home and the batch flags, so gpg never asks a terminal and overwrites
    // output files without asking. args is taken by value because it is changed.
    static ProcessResult gpg(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"gpg", "--homedir", keys_->home.string(), "--batch", "--yes", "--quiet"});
        return testsupport::run(args);
    }

    // A gpg failure throws with gpg's standard error. This aborts the setup or the test case
    // instead of letting later steps run against a missing key.
    static void gpgOrThrow(const std::vector<std::string>& args) {
        if (ProcessResult r = gpg(args); r.status != 0)
            throw std::runtime_error("gpg failed: " + r.err);
    }

    static std::string fingerprint(const std::string& uid) {
        // Reads the colon listing, where the first line starting with "fpr:" is the primary key's
        // fingerprint record.
        ProcessResult r = gpg({"--with-colons", "--list-keys", uid});
        for (const auto& line : splitLines(r.out))
            if (line.rfind("fpr:", 0) == 0) {
                // The record ends with a colon, so dropping the last character leaves the
                // fingerprint as the text after the last remaining colon.
                const std::string f = line.substr(0, line.size() - 1);
                return f.substr(f.rfind(':') + 1);
            }
        throw std::runtime_error("no key " + uid + ": " + r.err);
    }

    // Makes an ed25519 signing key for uid that lasts for expiry, and returns its fingerprint. An
    // empty passphrase leaves the key unprotected.
    static std::string makeKey(const std::string& uid, const std::string& expiry,
                               const std::string& passphrase = "",
                               const std::string& fakedTime = "") {
        // Loopback pinentry lets --passphrase be used in batch mode instead of asking through the
        // agent's pinentry.
        std::vector<std::string> args{"--pinentry-mode", "loopback", "--passphrase", passphrase};
        // With a faked system time, the key is created at that moment rather than now.
        if (!fakedTime.empty()) args.insert(args.end(), {"--faked-system-time", fakedTime});
        args.insert(args.end(), {"--quick-gen-key", uid, "ed25519", "sign", expiry});
        gpgOrThrow(args);
        return fingerprint(uid);
    }

    static void SetUpTestSuite() {
        keys_ = new Keys;
        keys_->dir = std::make_unique<testsupport::ScratchDir>();
        keys_->home = *keys_->dir / "home";
        fs::create_directory(keys_->home);
        // Owner-only mode, since gpg warns about a home that others can read.
        fs::permissions(keys_->home, fs::perms::owner_all);
        // No cached passphrase and no pinentry: a protected key without its file fails at once.
        writeFile(keys_->home / "gpg-agent.conf",
                  "default-cache-ttl 0\nmax-cache-ttl 0\npinentry-program /bin/false\n");
        keys_->good = makeKey("Build Site <builds@example.org>", "never");
        keys_->outsider = makeKey("Outsider <outsider@example.org>", "never");
        keys_->protectedKey = makeKey("Protected <protected@example.org>", "never", kPassphrase);
        // Created at a faked time with one day of life, so it is expired by the real clock. It can
        // still sign when gpg is told a time within that day.
        keys_->expired = makeKey("Expired <expired@example.org>", "1d", "", "20200101T000000");
        keys_->pubring = *keys_->dir / "site-keyring.gpg";
        // The exported public ring leaves out the outsider, which is what makes its signatures
        // fail as a key not in the keyring.
        gpgOrThrow({"--output", keys_->pubring.string(), "--export", keys_->good,
                    keys_->protectedKey, keys_->expired});

        SampleRepoOptions options;
        // Two platforms without arm give exactly two installers, which the tests count.
        options.platforms = {"rhel8", "ubuntu22"};
        options.arm = false;
        bed_ = new ToolBed(SampleRepo(options));
        customer_ = testsupport::makeCustomerInstaller(bed_->dir());
    }

    static void TearDownTestSuite() {
        // Stops the gpg-agent that key generation started for this home, before the scratch
        // directory goes away.
        testsupport::run({"gpgconf", "--homedir", keys_->home.string(), "--kill", "all"});
        delete bed_;
        bed_ = nullptr;
        delete keys_;
        keys_ = nullptr;
    }

    // Runs the tool in the bed with the suite's GnuPG home.
    static ProcessResult tool(const std::vector<std::string>& args) {
        // With GNUPGHOME set, the tool's own gpg calls find the suite's secret keys.
        return bed_->run(args, {{"GNUPGHOME", keys_->home.string()}});
    }

    // Builds into outdir with the extra options before the command words.
    static ProcessResult build(const std::string& outdir, std::vector<std::string> extra,
                               const std::vector<std::string>& command = {"dl"}) {
        // The single argument "el8 ub22" asks for both platforms. Extra options go after these and
        // before the command words.
        std::vector<std::string> args{"--product", "ru9",      "--platform",
                                      "el8 ub22",  "--outdir", outdir};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), command.begin(), command.end());
        return tool(args);
    }

    // Returns the installers an output directory holds.
    static std::vector<fs::path> installers(const fs::path& out) {
        std::vector<fs::path> found;
        // Takes files whose names begin with LinuxInstaller but skips their .json companions.
        // Sorting makes front() and back() the same from run to run.
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().rfind("LinuxInstaller", 0) == 0 &&
                e.path().extension() != ".json")
                found.push_back(e.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Checks the detached signature with gpgv against the exported ring alone, independently of
    // the tool.
    static ProcessResult gpgv(const fs::path& out) {
        return testsupport::run({"gpgv", "--keyring", keys_->pubring.string(),
                                 (out / "SHA256SUMS.gpg").string(), (out / "SHA256SUMS").string()});
    }

    static ProcessResult sha256sumCheck(const fs::path& out) {
        // The directory travels as $0, so the shell never has to quote it. With --quiet, sha256sum
        // prints only failures and exits 0 when every listed file matches.
        return testsupport::run(
            {"sh", "-c", "cd \"$0\" && sha256sum -c --quiet SHA256SUMS", out.string()});
    }
};

}  // namespace

TEST_F(Signing, SignedBuildsPassGpgvSha256sumAndCheckWithTheKeyring) {
    fs::permissions(keys_->dir->path(), fs::perms::owner_all);
    const fs::path passphraseFile = *keys_->dir / "passphrase";
    // The passphrase sits on the first line with more text after it, so the case succeeds only if
    // that extra text does not reach the passphrase.
    writeFile(passphraseFile, std::string(kPassphrase) + "\nsecond line\n");
    // Owner-only mode; a later test shows that mode 0644 is refused.
    fs::permissions(passphraseFile, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        std::string name;
        std::vector<std::string> extra;
        std::vector<std::string> command;
        std::string uid;
    } cases[] = {
        {"dl", {"--sign", "builds@example.org"}, {"dl"}, "Build Site <builds@example.org>"},
        {"rp",
         {"--uber", "--sign", keys_->good},
         {"rp", customer_.string()},
         "Build Site <builds@example.org>"},
        {"passphrase",
         {"--sign", keys_->protectedKey, "--sign-passphrase-file", passphraseFile.string()},
         {"dl"},
         "Protected <protected@example.org>"},
    };
    // Each case builds into its own directory, so the cases leave separate signed outputs in the
    // bed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = bed_->dir() / ("signed-" + c.name);
        ProcessResult r = build(out.string(), c.extra, c.command);
        // ASSERT stops this case's checks when the build fails, since nothing signed exists to
        // verify.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The passphrase case must not print its passphrase on either stream.
        EXPECT_EQ(r.out.find(kPassphrase), std::string::npos);
        EXPECT_EQ(r.err.find(kPassphrase), std::string::npos);
        ProcessResult verified = gpgv(out);
        EXPECT_EQ(verified.status, 0) << verified.err;
        ProcessResult summed = sha256sumCheck(out);
        EXPECT_EQ(summed.status, 0) << summed.out << summed.err;
        const auto built = installers(out);
        ASSERT_FALSE(built.empty());
        // SHA256SUMS holds one line per installer.
        EXPECT_EQ(splitLines(readFile(out / "SHA256SUMS")).size(), built.size());
        // The check names the signer by fingerprint and uid, so the fingerprint is looked up from
        // the uid the case expects.
        const std::string fpr = fingerprint(c.uid);
        // --keyring after the word check, and before it.
        for (const auto& args :
             {std::vector<std::string>{"check", "--keyring", keys_->pubring.string(),
                                       built.front().string()},
              std::vector<std::string>{"--keyring", keys_->pubring.string(), "check",
                                       built.back().string()}}) {
            // Called through runTool, without the GNUPGHOME that tool() adds, so the verdict rests
            // on the ring given with --keyring.
            ProcessResult checked = runTool(args);
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            // The signature line must directly follow the SHA256SUMS line.
            EXPECT_NE(checked.out.find("\nSHA256SUMS: ok\nsignature: ok (key " + fpr + ", " +
                                       c.uid + ")\n"),
                      std::string::npos)
                << checked.out;
        }
    }
}

TEST_F(Signing, CheckWithoutAKeyringChecksSha256sumsButJudgesNoSignature) {
    const fs::path out = bed_->dir() / "unsigned";
    // --sha256 makes an unsigned output holding both MD5SUMS and SHA256SUMS.
    ASSERT_EQ(build(out.string(), {"--sha256"}).status, 0);
    const fs::path installer = installers(out).front();
    ProcessResult r = runTool({"check", installer.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Without --keyring, MD5SUMS, SHA256SUMS and then the installer itself are reported in that
    // order.
    EXPECT_NE(r.out.find("\nMD5SUMS: ok\nSHA256SUMS: ok\n" + installer.string() + ": ok\n"),
              std::string::npos)
        << r.out;
    // No signature line appears at all, neither ok nor FAILED.
    EXPECT_EQ(r.out.find("signature"), std::string::npos) << r.out;

    // The same with a SHA256SUMS line that no longer matches.
    std::string sums = readFile(out / "SHA256SUMS");
    // at is the character two places before the installer's name in its SHA256SUMS line. '0' and
    // '1' are swapped there, and any other character becomes '0'.
    const std::size_t at = sums.find(installer.filename().string()) - 2;
    sums[at] = sums[at] == '0' ? '1' : '0';
    writeFile(out / "SHA256SUMS", sums);
    r = runTool({"check", installer.string()});
    // Status 1 marks a failed check, kept apart from status 2, which is for usage errors.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nSHA256SUMS: FAILED: the file's digest "), std::string::npos) << r.out;

    // With a keyring the missing signature fails.
    writeFile(out / "SHA256SUMS", readFile(out / "SHA256SUMS").replace(at, 1, "x"));
    r = runTool({"check", "--keyring", keys_->pubring.string(), installer.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nsignature: FAILED: missing signature\n"), std::string::npos) << r.out;
}

TEST_F(Signing, EveryBadSignatureOrListGivesAFailedLineAndNeverOk) {
    const fs::path good = bed_->dir() / "tamper-source";
    // This one signed output is the source that every case below copies.
    ASSERT_EQ(build(good.string(), {"--sign", keys_->good}).status, 0);
    const std::string installerName = installers(good).front().filename().string();

    // Each case is a copy of the signed output changed one way.
    const auto otherSignature = [](const std::string& key, const std::string& fakedTime) {
        return [key, fakedTime](const fs::path& out) {
            std::vector<std::string> args;
            // The expired key can still sign under a faked time inside its one day of life.
            if (!fakedTime.empty()) args = {"--faked-system-time", fakedTime};
            args.insert(args.end(),
                        {"--local-user", key, "--output", (out / "SHA256SUMS.gpg").string(),
                         "--detach-sign", (out / "SHA256SUMS").string()});
            gpgOrThrow(args);
        };
    };
    const struct {
        std::string name;
        std::function<void(const fs::path& out)> change;
        std::string keyring;  // empty: the suite's
        std::vector<std::string> failed;
    } cases[] = {
        {"tampered SHA256SUMS",
         [](const fs::path& out) {
             // Appending a well-formed extra line keeps the list readable, but it is no longer the
             // signed text.
             writeFile(out / "SHA256SUMS",
                       readFile(out / "SHA256SUMS") + std::string(64, 'a') + "  extra\n");
         },
         "",
         {"signature: FAILED: bad signature (key " + keys_->good}},
        {"tampered installer",
         [&installerName](const fs::path& out) {
             std::string bytes = readFile(out / installerName);
             // Flips the lowest bit of byte 10, so both digests of the installer change while the
             // signed list is untouched.
             bytes[10] = static_cast<char>(bytes[10] ^ 1);
             writeFile(out / installerName, bytes);
         },
         "",
         {"MD5SUMS: FAILED: ", "SHA256SUMS: FAILED: the file's digest ",
          // The list is still the signed one: the installer's line is what fails.
          "signature: ok (key " + keys_->good}},
        {"outsider's signature",
         otherSignature(keys_->outsider, ""),
         "",
         {"signature: FAILED: key not in the keyring (key "}},
        {"expired key",
         otherSignature(keys_->expired, "20200101T060000"),
         "",
         {"signature: FAILED: key expired (key " + keys_->expired}},
        {"no signature",
         [](const fs::path& out) { fs::remove(out / "SHA256SUMS.gpg"); },
         "",
         {"signature: FAILED: missing signature"}},
        {"garbage signature",
         [](const fs::path& out) { writeFile(out / "SHA256SUMS.gpg", "not a signature\n"); },
         "",
         {"signature: FAILED: not an OpenPGP signature"}},
        {"huge signature",
         [](const fs::path& out) {
             // One MiB of a repeated byte, larger than the tool accepts for a signature file.
             writeFile(out / "SHA256SUMS.gpg", std::string(1 << 20, '\x88'));
         },
         "",
         {"signature: FAILED: signature file larger than "}},
        {"no SHA256SUMS line",
         [&installerName](const fs::path& out) {
             // The only line names the installer under other/, so no line is for the installer
             // itself.
             writeFile(out / "SHA256SUMS",
                       std::string(64, 'b') + "  other/" + installerName + "\n");
         },
         "",
         {"SHA256SUMS: FAILED: no line for " + installerName}},
        {"keyring that is none",
         [](const fs::path&) {},
         "text",
         {"signature: FAILED: the keyring holds no OpenPGP public key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a fresh copy, so one case's change never reaches the next.
        const fs::path out = bed_->dir() / "tampered";
        fs::remove_all(out);
        fs::copy(good, out);
        c.change(out);
        fs::path keyring = keys_->pubring;
        // A non-empty keyring field swaps the suite's ring for a plain text file. It is written
        // after the copy, so it exists in this case's directory.
        if (!c.keyring.empty()) {
            keyring = out / "not-a-keyring";
            writeFile(keyring, "just some text\n");
        }
        ProcessResult r = runTool({"check", "--keyring", keyring.string(), (out / installerName)});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const auto& line : c.failed)
            EXPECT_NE(r.out.find("\n" + line), std::string::npos) << line << "\n" << r.out;
        // Only the tampered installer case expects "signature: ok"; every other case must not
        // print it anywhere.
        if (c.failed.back().rfind("signature: ok", 0) != 0) {
            EXPECT_EQ(r.out.find("signature: ok"), std::string::npos) << r.out;
        }
    }
}

// The expired key gets no faked time here, so signing with it fails. The passphrase case fails at
// once because the agent caches nothing and its pinentry is /bin/false.
TEST_F(Signing, ASignatureThatCannotBeMadeEndsTheRunAfterTheSumsAndLeavesNoStaleSignature) {
    const struct {
        std::string name;
        std::string key;
        std::string expected;
    } cases[] = {
        {"unknown key", "nobody@example.org", "with key nobody@example.org: "},
        {"expired key", keys_->expired, "with key " + keys_->expired + ": "},
        {"passphrase not given", keys_->protectedKey, "with key " + keys_->protectedKey + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is named after the case's first word, for example "unsigned-expired".
        const fs::path out = bed_->dir() / ("unsigned-" + c.name.substr(0, c.name.find(' ')));
        // An older signature beside: it would no longer match.
        writeFile(out / "SHA256SUMS.gpg", "an older signature");
        ProcessResult r = build(out.string(), {"--sign", c.key});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The fatal message names the list being signed and the key as given on the command line.
        EXPECT_NE(
            r.err.find("veqlpkg: signing " + (out / "SHA256SUMS").string() + " " + c.expected),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(out / "SHA256SUMS.gpg"));
        // The run ends only after the sums are written: both installers and their two-line list
        // are complete and valid.
        EXPECT_EQ(sha256sumCheck(out).status, 0);
        EXPECT_EQ(splitLines(readFile(out / "SHA256SUMS")).size(), 2u);
        EXPECT_EQ(installers(out).size(), 2u);
    }
}

TEST_F(Signing, APassphraseFileOthersCanReadIsRefusedBeforeAnythingIsFetched) {
    const fs::path passphraseFile = bed_->dir() / "open-passphrase";
    writeFile(passphraseFile, std::string(kPassphrase) + "\n");
    fs::permissions(passphraseFile, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
    // The server's request count before the run. It must not grow, which shows the mode is checked
    // before any download.
    const std::size_t requestsBefore = bed_->requests().size();
    const fs::path out = bed_->dir() / "refused";
    ProcessResult r = build(out.string(), {"--sign", keys_->protectedKey, "--sign-passphrase-file",
                                           passphraseFile.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(passphraseFile.string()), std::string::npos) << r.err;
    // 0644 is the mode set above: owner read and write, group and others read.
    EXPECT_NE(r.err.find("(mode 0644)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kPassphrase), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kPassphrase), std::string::npos) << r.out;
    // The run is refused before the output directory is made.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(bed_->requests().size(), requestsBefore);
}

// Each case pairs a misplaced option with the message naming the commands it belongs to, and each
// exits with status 1.
TEST_F(Signing, TheNewOptionsAreRefusedByTheCommandsThatDoNotTakeThem) {
    const fs::path passphraseFile = bed_->dir() / "private-passphrase";
    writeFile(passphraseFile, "x\n");
    fs::permissions(passphraseFile, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--sign", "x", "--product", "ru9", "--platform", "el8", "ls"},
         "--sign applies to the dl and rp commands only"},
        {{"--sign-passphrase-file", passphraseFile.string(), "--product", "ru9", "--platform",
          "el8", "dl"},
         "--sign-passphrase-file applies to a run with --sign only"},
        {{"--keyring", "x", "inspect", "y"}, "--keyring applies to the check command only"},
        {{"--sbom", "check", "y"}, "--sbom applies to the dl, rp and inspect commands only"},
    };
    for (const auto& c : cases) {
        ProcessResult r = tool(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
    // "--keyring" after the word check without its value is a usage error.
    ProcessResult r = tool({"check", "--keyring"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "usage: veqlpkg check INSTALLER\n");
}
