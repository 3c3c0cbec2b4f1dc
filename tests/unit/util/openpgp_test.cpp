// Detached signatures made and checked with throwaway keys of a GnuPG home made for the suite:
// good, subkey, expired, revoked, outsider and passphrase-protected keys, tampered and garbage
// files, keyrings that are not keyrings, and what gpgv makes of the signatures written.
#include "util/openpgp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "support/process.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// The protected key's passphrase. The wrong-passphrase case uses a prefix of it, and the signing
// tests check that no error message echoes any of it.
constexpr const char* kPassphrase = "correct horse battery";

// The keys and signatures every case shares, made once for the suite.
class Openpgp : public ::testing::Test {
  protected:
    // Suite-wide state built once in SetUpTestSuite and deleted in TearDownTestSuite. The key
    // strings hold primary fingerprints returned by makeKey, except signingSubkey, which holds the
    // subkey's.
    struct Keys {
        std::unique_ptr<ScratchDir> dir;
        fs::path home;     // the GnuPG home holding every secret key
        fs::path pubring;  // binary export of every key but the outsider
        fs::path pubasc;   // the same, ASCII-armored
        fs::path data;     // a file to sign
        std::string good, outsider, expired, revoked, protectedKey, withSubkey;
        std::string signingSubkey;  // the signing subkey of withSubkey
        fs::path expiredSig;        // made by expired while it was valid
        fs::path revokedSig;        // made by revoked before its revocation
    };
    // Null outside the suite. Every helper dereferences it, so they work only between set-up and
    // tear-down.
    static inline Keys* keys = nullptr;

    // Prepends the suite's home and non-interactive flags, so every call acts on that home without
    // prompting. --yes lets outputs overwrite existing files. The exit status is returned, not
    // checked.
    static ProcessResult gpg(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"gpg", "--homedir", keys->home.string(), "--batch", "--yes", "--quiet"});
        return testsupport::run(args);
    }

    // Runs gpg and stops the set-up when it fails.
    static void gpgOrThrow(const std::vector<std::string>& args) {
        ProcessResult r = gpg(args);
        if (r.status != 0) {
            std::string line;
            for (const auto& a : args) line += " " + a;
            // The message carries the full argument list and gpg's stderr, so a failed set-up step
            // can be told apart.
            throw std::runtime_error("gpg" + line + " failed: " + r.err);
        }
    }

    // Returns the fingerprints of the key the name picks, primary first, as gpg lists them.
    static std::vector<std::string> fingerprints(const std::string& name) {
        // Each "fpr" record ends with the fingerprint followed by a colon. Dropping the last
        // character and taking what follows the last remaining colon turns "fpr:::::::::X:" into
        // "X". Records come in listing order, primary key first, then subkeys.
        ProcessResult r = gpg({"--with-colons", "--with-subkey-fingerprints", "--list-keys", name});
        std::vector<std::string> fprs;
        for (const auto& line : testsupport::splitLines(r.out))
            if (line.rfind("fpr:", 0) == 0) {
                std::string f = line.substr(0, line.size() - 1);
                fprs.push_back(f.substr(f.rfind(':') + 1));
            }
        // An unknown name throws here instead of handing back an empty list that front() or at()
        // would misuse.
        if (fprs.empty()) throw std::runtime_error("no key " + name + ": " + r.err);
        return fprs;
    }

    // Returns the primary fingerprint of the first key matching uid. An empty passphrase makes an
    // unprotected key. fakedTime makes gpg act as if the clock read that time, so a key can be
    // created and expire in the past.
    static std::string makeKey(const std::string& uid, const std::string& usage,
                               const std::string& expiry, const std::string& passphrase = "",
                               const std::string& fakedTime = "") {
        // Loopback mode takes the passphrase from the command line. The pinentry program is
        // /bin/false, so a prompt could never be answered.
        std::vector<std::string> args{"--pinentry-mode", "loopback", "--passphrase", passphrase};
        if (!fakedTime.empty()) args.insert(args.end(), {"--faked-system-time", fakedTime});
        args.insert(args.end(), {"--quick-gen-key", uid, "ed25519", usage, expiry});
        gpgOrThrow(args);
        return fingerprints(uid).front();
    }

    static void SetUpTestSuite() {
        // keys must exist before any gpg call, since gpg() reads keys->home.
        keys = new Keys;
        keys->dir = std::make_unique<ScratchDir>();
        keys->home = *keys->dir / "home";
        fs::create_directory(keys->home);
        // Owner-only access keeps the home private, as GnuPG expects of a home directory.
        fs::permissions(keys->home, fs::perms::owner_all);
        // No cached passphrases, so every case gives its own; no pinentry to wait for; a cheap
        // passphrase hash, since the agent would otherwise spend seconds on each.
        writeFile(
            keys->home / "gpg-agent.conf",
            "default-cache-ttl 0\nmax-cache-ttl 0\npinentry-program /bin/false\ns2k-count 65536\n");
        keys->data = *keys->dir / "SHA256SUMS";
        // The data is one checksum-style line: 64 'a' characters, two spaces and a file name. The
        // tampered case later changes its first byte to 'b'.
        writeFile(keys->data, std::string(64, 'a') + "  veqlpkg-installer.bsx\n");

        keys->good = makeKey("Good Signer <good@example.org>", "sign", "never");
        keys->outsider = makeKey("Outsider <outsider@example.org>", "sign", "never");
        keys->protectedKey =
            makeKey("Protected <protected@example.org>", "sign", "never", kPassphrase);
        // The primary key gets only certify usage, so signatures come from the signing subkey
        // added next. at(1) picks that subkey because the listing puts the primary first.
        keys->withSubkey = makeKey("Sub Signer <sub@example.org>", "cert", "never");
        gpgOrThrow({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-add-key",
                    keys->withSubkey, "ed25519", "sign", "never"});
        keys->signingSubkey = fingerprints(keys->withSubkey).at(1);

        // Valid for one day in 2020, and a signature from that day.
        keys->expired =
            makeKey("Expired <expired@example.org>", "sign", "1d", "", "20200101T000000");
        keys->expiredSig = *keys->dir / "expired.gpg";
        gpgOrThrow({"--faked-system-time", "20200101T060000", "--local-user", keys->expired,
                    "--output", keys->expiredSig.string(), "--detach-sign", keys->data.string()});

        // A signature, then the revocation GnuPG wrote when it made the key.
        keys->revoked = makeKey("Revoked <revoked@example.org>", "sign", "never");
        keys->revokedSig = *keys->dir / "revoked.gpg";
        gpgOrThrow({"--local-user", keys->revoked, "--output", keys->revokedSig.string(),
                    "--detach-sign", keys->data.string()});
        std::string revocation =
            readFile(keys->home / "openpgp-revocs.d" / (keys->revoked + ".rev"));
        // The certificate GnuPG stores has a colon before its armor header so it cannot be
        // imported by accident. Removing that single colon makes it importable, and importing it
        // revokes the key after revokedSig was made.
        revocation.replace(revocation.find(":-----BEGIN"), 1, "");
        writeFile(*keys->dir / "revocation.asc", revocation);
        gpgOrThrow({"--import", (*keys->dir / "revocation.asc").string()});

        keys->pubring = *keys->dir / "pub.gpg";
        keys->pubasc = *keys->dir / "pub.asc";
        // Writes a binary and an ASCII-armored export of the same keys. The outsider is left out
        // so its signatures stay unknown to verification, and the revoked key's export carries its
        // revocation.
        for (const auto& [path, armor] : {std::pair{keys->pubring, false}, {keys->pubasc, true}}) {
            std::vector<std::string> args{"--output", path.string()};
            if (armor) args.push_back("--armor");
            args.insert(args.end(), {"--export", keys->good, keys->protectedKey, keys->withSubkey,
                                     keys->expired, keys->revoked});
            gpgOrThrow(args);
        }
    }

    static void TearDownTestSuite() {
        // Stops the agent of the suite's home before the scratch directory goes, so no process
        // outlives the suite. Deleting keys releases the ScratchDir.
        testsupport::run({"gpgconf", "--homedir", keys->home.string(), "--kill", "all"});
        delete keys;
        keys = nullptr;
    }

    // Every request signs keys->data using the suite's home. passphraseFile keeps its default
    // unless a case sets it.
    SignRequest signRequest(const std::string& key, const fs::path& sig) const {
        SignRequest request;
        request.key = key;
        request.dataPath = keys->data.string();
        request.signaturePath = sig.string();
        request.gnupgHome = keys->home.string();
        return request;
    }

    static VerifyRequest verifyRequest(const fs::path& sig, const fs::path& keyring,
                                       const fs::path& data, const fs::path& scratch) {
        // Aggregate order is keyring, data, signature, scratch, unlike the parameter order, which
        // puts the signature first.
        return VerifyRequest{keyring.string(), data.string(), sig.string(), scratch.string()};
    }

    // Returns the names in the directory.
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        // Sorted, so the result can be compared with fixed name lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Returns the command lines of the running processes that name the path.
    static std::vector<std::string> processesNaming(const fs::path& path) {
        std::vector<std::string> found;
        std::error_code ec;
        // The error_code form turns a failure to open /proc into an empty result instead of an
        // exception.
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::string cmdline;
            try {
                // Entries that are not processes, or processes that exit during the scan, have no
                // readable cmdline and are skipped.
                cmdline = readFile(e.path() / "cmdline");
            } catch (const std::exception&) {
                continue;
            }
            // Arguments in cmdline are NUL-separated; spaces make the line searchable and
            // printable.
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find(path.string()) != std::string::npos) found.push_back(cmdline);
        }
        return found;
    }

    // Each test gets its own scratch directory.
    ScratchDir scratch;
};

TEST_F(Openpgp, SignsOverAnOlderSignatureAndVerifiesWithBinaryAndArmoredKeyringsAndGpgv) {
    const fs::path sig = scratch / "SHA256SUMS.gpg";
    writeFile(sig, "an older signature");
    const fs::path work = scratch / "work";
    fs::create_directory(work);

    // The same key is named once by fingerprint and once by email, and each signing must overwrite
    // the older signature.
    for (const std::string& name : {keys->good, std::string("good@example.org")}) {
        SCOPED_TRACE(name);
        Status made = signDetached(signRequest(name, sig));
        ASSERT_TRUE(made) << made.error().text;
        // Only the signature and work remain, so signing leaves no temporary files beside the
        // output.
        EXPECT_EQ(entries(scratch.path()), (std::vector<std::string>{"SHA256SUMS.gpg", "work"}));
        const std::string bytes = readFile(sig);
        ASSERT_FALSE(bytes.empty());
        // A binary OpenPGP packet starts with a byte whose high bit is set, whereas armored text
        // starts with an ASCII byte.
        EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0x80, 0) << "not a binary packet";

        for (const fs::path& keyring : {keys->pubring, keys->pubasc}) {
            auto verdict = verifyDetached(verifyRequest(sig, keyring, keys->data, work));
            ASSERT_TRUE(verdict) << verdict.error().text;
            EXPECT_EQ(verdict->check, SignatureCheck::Ok) << describeVerdict(*verdict);
            EXPECT_EQ(verdict->fingerprint, keys->good);
            EXPECT_EQ(verdict->userId, "Good Signer <good@example.org>");
            EXPECT_EQ(describeVerdict(*verdict),
                      "ok (key " + keys->good + ", Good Signer <good@example.org>)");
            EXPECT_TRUE(entries(work).empty()) << "the private GnuPG home stayed";
            // The same signature must verify with both keyrings, leaving work empty and no process
            // naming it.
            EXPECT_EQ(processesNaming(work), std::vector<std::string>{});
        }
        ProcessResult gpgv =
            testsupport::run({"gpgv", "--homedir", (scratch / "gpgv").string(), "--keyring",
                              keys->pubring.string(), sig.string(), keys->data.string()});
        // gpgv exiting 0 shows the signature is accepted by a separate verifier too.
        EXPECT_EQ(gpgv.status, 0) << gpgv.err;
    }
}

TEST_F(Openpgp, ASignatureByASubkeyIsGoodAndNamesThePrimaryKey) {
    const fs::path sig = scratch / "SHA256SUMS.gpg";
    Status made = signDetached(signRequest(keys->withSubkey, sig));
    ASSERT_TRUE(made) << made.error().text;

    ProcessResult packets = gpg({"--list-packets", sig.string()});
    // A version 4 fingerprint has 40 hex digits and its key id is the last 16, so substr(24) is
    // the subkey's id, and the packet listing must show it as the issuer.
    EXPECT_NE(packets.out.find("keyid " + keys->signingSubkey.substr(24)), std::string::npos)
        << packets.out;
    auto verdict = verifyDetached(verifyRequest(sig, keys->pubring, keys->data, scratch.path()));
    ASSERT_TRUE(verdict) << verdict.error().text;
    EXPECT_EQ(verdict->check, SignatureCheck::Ok) << describeVerdict(*verdict);
    // Although the subkey made the signature, the verdict names the primary key and its user id.
    EXPECT_EQ(verdict->fingerprint, keys->withSubkey);
    EXPECT_EQ(verdict->userId, "Sub Signer <sub@example.org>");
}

TEST_F(Openpgp, NamesWhatIsWrongWithSignaturesThatMustNotPass) {
    const fs::path good = scratch / "good.gpg";
    ASSERT_TRUE(signDetached(signRequest(keys->good, good)));
    const fs::path outsider = scratch / "outsider.gpg";
    ASSERT_TRUE(signDetached(signRequest(keys->outsider, outsider)));
    const fs::path tampered = scratch / "tampered";
    std::string changed = readFile(keys->data);
    changed[0] = 'b';
    writeFile(tampered, changed);
    writeFile(scratch / "garbage.gpg", randomBytes(300, 7));
    writeFile(scratch / "empty.gpg", "");
    // A valid signature followed by kMaxSignatureBytes random bytes exceeds the limit whatever the
    // signature's own size, so the size check applies even to a file that starts well.
    writeFile(scratch / "huge.gpg", readFile(good) + randomBytes(kMaxSignatureBytes, 3));
    writeFile(scratch / "armored-text.gpg",
              "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n"
              "-----END PGP SIGNATURE-----\n");
    fs::create_directory(scratch / "dir.gpg");
    writeFile(scratch / "garbage-keyring", randomBytes(5000, 9));
    writeFile(scratch / "empty-keyring", "");

    struct Case {
        std::string name;
        fs::path sig;
        fs::path data;
        fs::path keyring;
        SignatureCheck check;
        std::string fingerprint;  // expected in the verdict, when not empty
        // Marks the cases gpgv accepts although verifyDetached refuses them. The expired key's
        // signature was made while the key was valid.
        bool gpgvCallsItGood;
    };
    const Case cases[] = {
        {"tampered data", good, tampered, keys->pubring, SignatureCheck::BadSignature, keys->good,
         false},
        {"key outside the keyring", outsider, keys->data, keys->pubring, SignatureCheck::UnknownKey,
         keys->outsider, false},
        {"expired key", keys->expiredSig, keys->data, keys->pubring, SignatureCheck::KeyExpired,
         keys->expired, true},
        {"expired key, armored keyring", keys->expiredSig, keys->data, keys->pubasc,
         SignatureCheck::KeyExpired, keys->expired, true},
        {"revoked key", keys->revokedSig, keys->data, keys->pubring, SignatureCheck::KeyRevoked,
         keys->revoked, false},
        {"missing signature", scratch / "none.gpg", keys->data, keys->pubring,
         SignatureCheck::MissingSignature, "", false},
        {"garbage signature", scratch / "garbage.gpg", keys->data, keys->pubring,
         SignatureCheck::NotASignature, "", false},
        {"empty signature", scratch / "empty.gpg", keys->data, keys->pubring,
         SignatureCheck::NotASignature, "", false},
        {"armor without a signature", scratch / "armored-text.gpg", keys->data, keys->pubring,
         SignatureCheck::NotASignature, "", false},
        {"directory as signature", scratch / "dir.gpg", keys->data, keys->pubring,
         SignatureCheck::NotASignature, "", false},
        {"huge signature", scratch / "huge.gpg", keys->data, keys->pubring,
         SignatureCheck::SignatureTooLarge, "", false},
        {"garbage keyring", good, keys->data, scratch / "garbage-keyring",
         SignatureCheck::NotAKeyring, "", false},
        {"empty keyring", good, keys->data, scratch / "empty-keyring", SignatureCheck::NotAKeyring,
         "", false},
        {"signature as keyring", good, keys->data, good, SignatureCheck::NotAKeyring, "", false},
        {"text as keyring", good, keys->data, keys->data, SignatureCheck::NotAKeyring, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = scratch / "work";
        fs::create_directory(work);
        auto verdict = verifyDetached(verifyRequest(c.sig, c.keyring, c.data, work));
        ASSERT_TRUE(verdict) << verdict.error().text;
        EXPECT_EQ(verdict->check, c.check) << describeVerdict(*verdict);
        EXPECT_FALSE(verdict->ok());
        if (!c.fingerprint.empty()) {
            // Comparing only the last 16 characters accepts a verdict carrying either a full
            // 40-digit fingerprint or just a 16-digit key id.
            EXPECT_EQ(verdict->fingerprint.substr(verdict->fingerprint.size() - 16),
                      c.fingerprint.substr(24));
            EXPECT_NE(describeVerdict(*verdict).find(verdict->fingerprint), std::string::npos);
        }
        EXPECT_TRUE(entries(work).empty()) << "the private GnuPG home stayed";
        // fs::remove throws on a non-empty directory, so work must be empty for the next case to
        // recreate it.
        fs::remove(work);
        if (c.gpgvCallsItGood) {
            ProcessResult gpgv =
                testsupport::run({"gpgv", "--homedir", (scratch / "gpgv").string(), "--keyring",
                                  keys->pubring.string(), c.sig.string(), c.data.string()});
            EXPECT_EQ(gpgv.status, 0) << "gpgv should accept what we refuse: " << gpgv.err;
        }
    }
}

// Signature files concatenated into one are checked together. An unknown outsider signature does
// not spoil a good one, but a bad signature (withSubkey's, over other data) turns the verdict into
// BadSignature naming withSubkey.
TEST_F(Openpgp, OneGoodSignatureAmongSeveralIsEnoughUnlessAnotherIsBad) {
    const fs::path good = scratch / "good.gpg";
    ASSERT_TRUE(signDetached(signRequest(keys->good, good)));
    const fs::path outsider = scratch / "outsider.gpg";
    ASSERT_TRUE(signDetached(signRequest(keys->outsider, outsider)));
    const fs::path other = scratch / "other";
    writeFile(other, "other data\n");
    SignRequest otherRequest = signRequest(keys->withSubkey, scratch / "other.gpg");
    otherRequest.dataPath = other.string();
    ASSERT_TRUE(signDetached(otherRequest));

    writeFile(scratch / "outsider-then-good.gpg", readFile(outsider) + readFile(good));
    auto verdict = verifyDetached(verifyRequest(scratch / "outsider-then-good.gpg", keys->pubring,
                                                keys->data, scratch.path()));
    ASSERT_TRUE(verdict) << verdict.error().text;
    EXPECT_EQ(verdict->check, SignatureCheck::Ok) << describeVerdict(*verdict);
    EXPECT_EQ(verdict->fingerprint, keys->good);

    writeFile(scratch / "good-then-bad.gpg", readFile(good) + readFile(scratch / "other.gpg"));
    verdict = verifyDetached(
        verifyRequest(scratch / "good-then-bad.gpg", keys->pubring, keys->data, scratch.path()));
    ASSERT_TRUE(verdict) << verdict.error().text;
    EXPECT_EQ(verdict->check, SignatureCheck::BadSignature) << describeVerdict(*verdict);
    EXPECT_EQ(verdict->fingerprint, keys->withSubkey);
}

TEST_F(Openpgp, ReadsTheKeysOfASecretKeyExportWithoutStartingAnAgent) {
    const fs::path secret = scratch / "secret.gpg";
    ProcessResult exported = gpg({"--output", secret.string(), "--export-secret-keys", keys->good});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const fs::path sig = scratch / "good.gpg";
    ASSERT_TRUE(signDetached(signRequest(keys->good, sig)));
    const fs::path work = scratch / "work";
    fs::create_directory(work);
    // A secret-key export works as a keyring. The check that no process names work shows no agent
    // was left running for the private home.
    auto verdict = verifyDetached(verifyRequest(sig, secret, keys->data, work));
    ASSERT_TRUE(verdict) << verdict.error().text;
    EXPECT_EQ(verdict->check, SignatureCheck::Ok) << describeVerdict(*verdict);
    EXPECT_TRUE(entries(work).empty());
    EXPECT_EQ(processesNaming(work), std::vector<std::string>{});
}

// A data file or keyring that cannot be opened yields an error rather than a verdict, in the same
// "open <path>: <message>" form, and leaves no files behind.
TEST_F(Openpgp, ReportsFilesThatCannotBeReadAsErrors) {
    const fs::path sig = scratch / "good.gpg";
    ASSERT_TRUE(signDetached(signRequest(keys->good, sig)));
    auto noData =
        verifyDetached(verifyRequest(sig, keys->pubring, scratch / "gone", scratch.path()));
    ASSERT_FALSE(noData);
    EXPECT_EQ(noData.error().text,
              "open " + (scratch / "gone").string() + ": no such file or directory");
    auto noKeyring =
        verifyDetached(verifyRequest(sig, scratch / "gone", keys->data, scratch.path()));
    ASSERT_FALSE(noKeyring);
    EXPECT_EQ(noKeyring.error().text,
              "open " + (scratch / "gone").string() + ": no such file or directory");
    EXPECT_EQ(entries(scratch.path()), (std::vector<std::string>{"good.gpg"}));
}

// Each case writes an older signature first. An empty scratch directory afterwards shows that a
// refused signing also deletes the old output. The reason must appear after the "signing <data>
// with key <key>: " prefix. "example.org" matches several user ids, and the empty name matches
// none.
TEST_F(Openpgp, RefusesToSignWithAKeyThatCannotSignAndRemovesTheOlderSignature) {
    struct Case {
        std::string key;
        std::string reason;
    };
    const Case cases[] = {
        {"nobody@example.org", "no such key in the GnuPG keyring of " + keys->home.string()},
        {keys->expired, "the key expired on 2020-01-02"},
        {keys->revoked, "the key is revoked"},
        {"example.org", "the name fits more than one key ("},
        {"", "no key named"},
    };
    const fs::path sig = scratch / "SHA256SUMS.gpg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        writeFile(sig, "an older signature");
        Status made = signDetached(signRequest(c.key, sig));
        ASSERT_FALSE(made);
        const std::string prefix = "signing " + keys->data.string() + " with key " + c.key + ": ";
        EXPECT_EQ(made.error().text.substr(0, prefix.size()), prefix) << made.error().text;
        EXPECT_NE(made.error().text.find(c.reason, prefix.size()), std::string::npos)
            << made.error().text;
        EXPECT_TRUE(entries(scratch.path()).empty());
    }
}

// Only the first line of the file is the passphrase, without its line break. A trailing blank
// stays part of it and makes it wrong. Without a file, the unprotected agent cache leaves no
// passphrase to use. A refusal must name the file, never print the passphrase, and leave no
// signature.
TEST_F(Openpgp, SignsWithAProtectedKeyOnlyWithTheRightPassphraseFromAFile) {
    const fs::path sig = scratch / "SHA256SUMS.gpg";
    const fs::path pw = scratch / "pw";
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt: no passphrase file
        std::string reason;                  // empty: the signature is made
    };
    const Case cases[] = {
        {"wrong passphrase", "correct horse\n", "wrong passphrase in " + pw.string()},
        {"right passphrase, more lines", std::string(kPassphrase) + "\nsecond line\n", ""},
        {"passphrase with a blank inside", std::string(kPassphrase) + " \n", "wrong passphrase"},
        {"right passphrase, no line break", std::string(kPassphrase), ""},
        {"no passphrase file", std::nullopt, "the key needs its passphrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sig);
        fs::remove(pw);
        SignRequest request = signRequest("protected@example.org", sig);
        if (c.content) {
            writeFile(pw, *c.content);
            // Owner read and write, the mode checkPassphraseFile accepts.
            fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write);
            request.passphraseFile = pw.string();
        }
        Status made = signDetached(request);
        if (c.reason.empty()) {
            ASSERT_TRUE(made) << made.error().text;
            auto verdict =
                verifyDetached(verifyRequest(sig, keys->pubring, keys->data, scratch.path()));
            ASSERT_TRUE(verdict) << verdict.error().text;
            EXPECT_EQ(describeVerdict(*verdict),
                      "ok (key " + keys->protectedKey + ", Protected <protected@example.org>)");
        } else {
            ASSERT_FALSE(made);
            EXPECT_NE(made.error().text.find("with key protected@example.org: " + c.reason),
                      std::string::npos)
                << made.error().text;
            EXPECT_EQ(made.error().text.find("horse"), std::string::npos) << made.error().text;
            EXPECT_FALSE(fs::exists(sig));
        }
        fs::remove(pw);
        // The passphrase file is removed, so at most the signature made by a successful case
        // remains.
        EXPECT_TRUE(entries(scratch.path()).empty() ||
                    entries(scratch.path()) == std::vector<std::string>{"SHA256SUMS.gpg"});
    }
}

TEST_F(Openpgp, RefusesPassphraseFilesThatOthersCanReadOrThatAreNotFiles) {
    const fs::path pw = scratch / "pw";
    writeFile(pw, std::string(kPassphrase) + "\n");
    struct Case {
        fs::perms mode;
        std::string error;  // empty: accepted
    };
    using P = fs::perms;
    // Only read bits for group or others cause a refusal, and the mode is shown in octal. Write
    // bits alone for group and others (0622) are accepted.
    const Case cases[] = {
        {P::owner_read | P::owner_write, ""},
        {P::owner_read, ""},
        {P::owner_read | P::owner_write | P::group_write | P::others_write, ""},
        {P::owner_read | P::owner_write | P::group_read | P::others_read, "(mode 0644)"},
        {P::owner_read | P::owner_write | P::group_read, "(mode 0640)"},
        {P::owner_read | P::others_read, "(mode 0404)"},
    };
    for (const Case& c : cases) {
        // Each case changes the mode of the same file in place.
        fs::permissions(pw, c.mode);
        SCOPED_TRACE(c.error);
        Status checked = checkPassphraseFile(pw.string());
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().text;
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text,
                  "passphrase file " + pw.string() + " is readable by group or others " + c.error);
        SignRequest request = signRequest("protected@example.org", scratch / "SHA256SUMS.gpg");
        request.passphraseFile = pw.string();
        Status made = signDetached(request);
        ASSERT_FALSE(made);
        // signDetached runs the same check and reports its exact text after the signing prefix.
        EXPECT_EQ(made.error().text,
                  "signing " + keys->data.string() +
                      " with key protected@example.org: " + checked.error().text);
    }

    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    // A directory and a FIFO are refused as not regular files, and a missing path fails at open.
    for (const fs::path& odd : {scratch.path(), scratch / "fifo"}) {
        Status checked = checkPassphraseFile(odd.string());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text,
                  "passphrase file " + odd.string() + " is not a regular file");
    }
    Status missing = checkPassphraseFile((scratch / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open passphrase file " + (scratch / "gone").string() +
                                        ": no such file or directory");
}

TEST_F(Openpgp, SaysWhenTheAgentCannotBeReached) {
    // A copy of the home whose agent is not running and may not be started.
    const fs::path home = scratch / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all);
    // The copy has the keys but no running agent, and no-autostart keeps gpg from starting one, so
    // signing has to fail and write no output.
    fs::copy_file(keys->home / "pubring.kbx", home / "pubring.kbx");
    fs::copy(keys->home / "private-keys-v1.d", home / "private-keys-v1.d");
    writeFile(home / "gpg.conf", "no-autostart\n");
    SignRequest request = signRequest(keys->good, scratch / "SHA256SUMS.gpg");
    request.gnupgHome = home.string();
    Status made = signDetached(request);
    ASSERT_FALSE(made);
    EXPECT_NE(
        made.error().text.find("with key " + keys->good + ": the gpg-agent cannot be reached"),
        std::string::npos)
        << made.error().text;
    EXPECT_FALSE(fs::exists(scratch / "SHA256SUMS.gpg"));
}

TEST_F(Openpgp, LeavesTheProgramsSigpipeHandlingAsItWas) {
    struct sigaction before {};
    // The process starts with default SIGPIPE handling. After a signing it must still have the
    // default handler, with SIGPIPE unblocked in the calling thread's mask.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_TRUE(signDetached(signRequest(keys->good, scratch / "sig")));
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(before.sa_handler, SIG_DFL);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

}  // namespace
