// The read-only installer map and the check and inspect reports built on it: hand-made
// installers with plain and tar payloads, a stale md5sum.txt, a damaged tail, and secrets in a
// manifest.
#include "repack/installer_map.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "repack/check.hpp"
#include "repack/inspect.hpp"
#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "support/tar_fixture.hpp"
#include "support/test_server.hpp"
#include "util/console.hpp"
#include "util/md5.hpp"

namespace tar = testsupport::tar;
using testsupport::gzipMember;
using testsupport::md5Hex;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

const std::string kStub = "#!/bin/sh\nexit 0\n" + std::string(100, '#') + "\n";

// Maps the installer of kStub and payloads, written into dir.
InstallerMap mapPayloads(const ScratchDir& dir, const std::string& payloads, EntryDigests digests,
                         const MapLimits& limits) {
    const std::string path = (dir.path() / "installer").string();
    writeFile(path, kStub + payloads);
    BufferConsole console;
    return mapInstaller(ExtractReport{console, false}, path, digests, limits);
}

std::vector<std::string> failures(const std::vector<CheckLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.failure) out.push_back(line.what + ": " + *line.failure);
    return out;
}

}  // namespace

TEST(InstallerMap, MapsPlainAndTarPayloadsAndChecksTheirDigestList) {
    const std::string manifest = "product_id=ZUV\nproxy_host=p\nSecretKey=abc\n";
    const std::string tarPayload =
        tar::member("a.rpm", "package a") + tar::member("b.rpm", "package b") +
        tar::member("md5sum.txt", md5Hex("package a") + " a.rpm\n" + md5Hex("other") + " b.rpm\n" +
                                      md5Hex("x") + " c.rpm\n") +
        tar::endOfArchive();
    ScratchDir dir;
    const std::string path = (dir.path() / "installer").string();
    const std::string plain = gzipMember(manifest, "conf/settings");
    const std::string second = gzipMember(tarPayload, "package.tar");
    writeFile(path, kStub + plain + second);

    BufferConsole console;
    const InstallerMap map = mapInstaller(ExtractReport{console, false}, path);
    EXPECT_FALSE(map.failure);
    EXPECT_EQ(map.stubSize, static_cast<std::int64_t>(kStub.size()));
    EXPECT_EQ(map.stubKind, "shell script");
    ASSERT_EQ(map.payloads.size(), 2u);
    EXPECT_FALSE(map.payloads[0].tar);
    EXPECT_EQ(map.payloads[0].storedName, "conf/settings");
    EXPECT_EQ(map.payloads[0].fileName, "manifest");  // named by its content, as ex does
    EXPECT_EQ(map.payloads[0].inflatedSize, static_cast<std::int64_t>(manifest.size()));
    EXPECT_EQ(map.payloads[1].offset, static_cast<std::int64_t>(kStub.size() + plain.size()));
    EXPECT_EQ(map.payloads[1].compressedSize, static_cast<std::int64_t>(second.size()));
    EXPECT_TRUE(map.payloads[1].tar);
    EXPECT_EQ(map.payloads[1].entryCount, 3);
    EXPECT_EQ(map.managementFiles, std::vector<std::string>{"manifest"});
    EXPECT_EQ(map.credentialKind, "ZUV");
    ASSERT_EQ(map.manifest.size(), 3u);
    EXPECT_EQ(map.manifest[2].value, kMask);

    const std::string at = "payload at offset " + std::to_string(map.payloads[1].offset);
    EXPECT_EQ(failures(checkMap(map)),
              std::vector<std::string>{at + ": md5sum.txt: digest differs for b.rpm; not in the "
                                            "archive: c.rpm"});
}

TEST(InstallerMap, ADamagedTailKeepsWhatCameBeforeIt) {
    const std::string good = gzipMember(tar::member("x", "content") + tar::endOfArchive());
    std::string bad = gzipMember(std::string(5000, 'z'));
    bad[bad.size() - 5] ^= 1;  // the length in the trailer
    ScratchDir dir;
    const std::string path = (dir.path() / "installer").string();
    writeFile(path,
              "\x7f"
              "ELF" +
                  std::string(60, '\0') + good + bad);

    BufferConsole console;
    const InstallerMap map = mapInstaller(ExtractReport{console, false}, path);
    ASSERT_TRUE(map.failure);
    EXPECT_EQ(map.stubKind, "ELF executable");
    ASSERT_EQ(map.payloads.size(), 2u);
    EXPECT_FALSE(map.payloads[0].error);
    ASSERT_TRUE(map.payloads[1].error);
    EXPECT_EQ(map.failure->text, "Damaged payload at offset " + std::to_string(64 + good.size()) +
                                     " in " + path + ": gzip: invalid checksum");
    const auto failed = failures(checkMap(map));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(map.failure->text), std::string::npos);

    const std::string bar = proportionBar(map, 20);
    EXPECT_EQ(bar.size(), 22u);
    EXPECT_EQ(bar.front(), '[');
    EXPECT_EQ(bar[1], '.');
    EXPECT_EQ(bar[bar.size() - 2], 'x');
    EXPECT_NE(bar.find('1'), std::string::npos);
    EXPECT_EQ(inspectDocument(map)["payloads"][1]["error"], map.failure->text);
}

TEST(InstallerMap, ManifestValuesOfSecretLookingKeysAreMasked) {
    const struct {
        std::string line;
        bool masked;
    } cases[] = {{"proxy_host=h", false},   {"Proxy_Password=p", true}, {"client_secret=s", true},
                 {"api_TOKEN=t", true},     {"licence_key=k", true},    {"keyring=", true},
                 {"product_id=ZAVI", false}};
    for (const auto& c : cases) {
        const auto keys = manifestKeys(c.line + "\n");
        ASSERT_EQ(keys.size(), 1u) << c.line;
        EXPECT_EQ(keys[0].masked, c.masked) << c.line;
        EXPECT_EQ(keys[0].value == kMask, c.masked) << c.line;
    }
    EXPECT_TRUE(manifestKeys("no equals sign\n=x\n").empty());
}

namespace {

// Returns the first byte of text that a terminal would obey (a control other than the line
// feed, or DEL), or -1.
int firstControlByte(const std::string& text) {
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return c;
    }
    return -1;
}

}  // namespace

// A hostile installer: names and manifest lines that would move the cursor, rewrite a line,
// set the window title or write the clipboard. check and inspect show them escaped, a NUL in a
// manifest key does not cut the report, and the secrets the manifest holds stay hidden.
TEST(InstallerMap, HostileNamesAndManifestLinesReachTheReportsEscaped) {
    const std::string fakeOk = "b.rpm\r\x1b[2Kpayload: ok";
    const std::string titled = "\x1b]0;owned\x07x.rpm";
    const std::string manifest = "proxy_host=p\x1b[8m\nbad" + std::string(1, '\0') + "name=v\n" +
                                 "repo_url=https://bob:S3cr3t@repo.example/a?u=x@y\n"
                                 "db_pwd=hunter2\nAuthorization=Basic Ym9i\n"
                                 "credential_file=/etc/c\nlast_line=seen\n";
    const std::string tarPayload = tar::member(titled, "package a") +
                                   tar::member("md5sum.txt", md5Hex("x") + " " + fakeOk + "\n") +
                                   tar::endOfArchive();
    ScratchDir dir;
    const std::string path = (dir.path() / "installer").string();
    writeFile(path, kStub + gzipMember(manifest, "set\x1b[31mtings") + gzipMember(tarPayload));

    BufferConsole console;
    const ExtractReport report{console, false};
    EXPECT_FALSE(checkInstaller(report, path));
    const std::string checked = console.out();
    EXPECT_EQ(firstControlByte(checked), -1) << checked;
    EXPECT_NE(checked.find("not in the archive: \"b.rpm\\r\\x1b[2Kpayload: ok\""),
              std::string::npos)
        << checked;

    const InstallerMap map = mapInstaller(report, path, EntryDigests::Skipped);
    BufferConsole textConsole;
    printInspectText(map, textConsole);
    const std::string text = textConsole.out();
    EXPECT_EQ(firstControlByte(text), -1) << text;
    for (const std::string shown :
         {"  \"\\x1b]0;owned\\ax.rpm\"\n", "stored name \"set\\x1b[31mtings\"",
          "  proxy_host=\"p\\x1b[8m\"\n", "  \"bad\\x00name\"=v\n",
          "  repo_url=https://********@repo.example/a?u=x@y\n", "  db_pwd=********\n",
          "  Authorization=********\n", "  credential_file=********\n", "  last_line=seen\n"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
    EXPECT_EQ(text.find("S3cr3t"), std::string::npos);

    BufferConsole shownConsole;
    EXPECT_TRUE(inspectInstaller(ExtractReport{shownConsole, false}, path, InspectForm::Text, -1));
    EXPECT_NE(shownConsole.out().find("last_line=seen"), std::string::npos);

    const std::string doc = inspectDocument(map).dump();
    for (const std::string secret : {"S3cr3t", "hunter2", "Ym9i", "/etc/c"})
        EXPECT_EQ(doc.find(secret), std::string::npos) << secret;
    EXPECT_NE(doc.find("https://********@repo.example/a?u=x@y"), std::string::npos) << doc;
}

namespace {

// A tar payload of three packages named after tag and its md5sum.txt, the digest of the last
// package listed as wrong when stale.
std::string packagePayload(const std::string& tag, bool stale) {
    std::string list;
    std::string archive;
    for (const std::string& name : {tag + "-a.rpm", tag + "-b.rpm", "./" + tag + "-c.rpm"}) {
        archive += tar::member(name, "content of " + name);
        const bool wrong = stale && name[0] == '.';  // the third package
        list += md5Hex(wrong ? "stale" : "content of " + name) + "  " + name + "\n";
    }
    return gzipMember(archive + tar::member("md5sum.txt", list) + tar::endOfArchive());
}

}  // namespace

// Three tar payloads of four entries against bounds of five entries and two payloads, and a
// digest index too small for one payload: the lists are cut and marked, the third payload is
// counted, and the verdict is that of the whole installer, a stale md5sum.txt line in any of
// them included.
TEST(InstallerMap, BoundsItsListsOverTheWholeInstallerAndKeepsTheVerdict) {
    const MapLimits limits{
        .entries = 5, .nameBytes = 1 << 20, .payloads = 2, .digestIndexBytes = 1};
    const struct {
        const char* label;
        int stalePayload;  // 0 for none
    } cases[] = {{"sound", 0}, {"stale in a listed payload", 1}, {"stale past the listed", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string path = (dir.path() / "installer").string();
        std::string bytes = kStub;
        std::vector<std::int64_t> offsets;
        for (int i = 1; i <= 3; ++i) {
            offsets.push_back(static_cast<std::int64_t>(bytes.size()));
            bytes += packagePayload("p" + std::to_string(i), i == c.stalePayload);
        }
        writeFile(path, bytes);

        BufferConsole console;
        const InstallerMap map =
            mapInstaller(ExtractReport{console, false}, path, EntryDigests::Taken, limits);
        EXPECT_FALSE(map.failure);
        EXPECT_TRUE(map.truncated);
        EXPECT_EQ(map.payloadCount, 3);
        ASSERT_EQ(map.payloads.size(), 2u);
        EXPECT_EQ(map.payloads[0].entries.size() + map.payloads[1].entries.size(), 5u);
        EXPECT_EQ(map.payloads[1].entryCount, 4);
        EXPECT_EQ(map.unlisted.count, 1);
        EXPECT_EQ(map.unlisted.firstOffset, offsets[2]);

        const std::string third =
            "1 more payloads from offset " + std::to_string(offsets[2]) + " (not listed): 3 checks";
        std::vector<std::string> want;
        if (c.stalePayload == 1)
            want = {"payload at offset " + std::to_string(offsets[0]) +
                    ": md5sum.txt: digest differs for p1-c.rpm"};
        if (c.stalePayload == 3)
            want = {third + ": 1 failed, the first: payload at offset " +
                    std::to_string(offsets[2]) + ": md5sum.txt: digest differs for p3-c.rpm"};
        const auto lines = checkMap(map);
        EXPECT_EQ(failures(lines), want);
        EXPECT_EQ(lines.front().what, "payload scan (stub of " + std::to_string(kStub.size()) +
                                          " bytes, shell script, 3 payloads)");
        EXPECT_EQ(lines.back().what, third);

        BufferConsole text;
        printInspectText(map, text);
        for (const std::string& shown :
             std::vector<std::string>{"\nPayload 2: offset " + std::to_string(offsets[1]) + ",",
                                      "  ... 3 more entries\n",
                                      "\n... 1 more payloads from offset " +
                                          std::to_string(offsets[2]) + " (not listed): inflated ",
                                      "\nListing truncated: at most 5 entries, 1048576 bytes of "
                                      "names and 2 payloads are "
                                      "listed\n"})
            EXPECT_NE(text.out().find(shown), std::string::npos) << shown << " in\n" << text.out();
        const auto doc = inspectDocument(map);
        EXPECT_EQ(doc["truncated"], true);
        EXPECT_EQ(doc["payload_count"], 3);
        EXPECT_EQ(doc["unlisted_payloads"]["count"], 1);
    }
}

// The streamed document reads byte for byte as the whole document dumped at once, for maps
// with and without entries, damage and a cut listing.
TEST(InstallerMap, TheStreamedDocumentIsTheDumpedDocument) {
    const std::string tarPayload = gzipMember(tar::member("a.rpm", "a") + tar::member("d/", "") +
                                              tar::member("b\xff.rpm", "b") + tar::endOfArchive());
    std::string damaged = gzipMember(std::string(5000, 'z'));
    damaged[damaged.size() - 5] ^= 1;
    const struct {
        const char* label;
        std::string payloads;
        MapLimits limits;
    } cases[] = {
        {"none", "", {}},
        {"plain and tar", gzipMember("proxy_host=x\nkey=v\n", "m") + tarPayload, {}},
        {"empty tar", gzipMember(tar::endOfArchive()), {}},
        {"damaged and cut", tarPayload + tarPayload + damaged, {.entries = 2, .payloads = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const InstallerMap map = mapPayloads(dir, c.payloads, EntryDigests::Skipped, c.limits);
        const std::string out = (dir.path() / "doc.json").string();
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(writeInspectDocument(map, fd), 0);
        ::close(fd);
        EXPECT_EQ(testsupport::readFile(out),
                  inspectDocument(map).dump(2, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace) +
                      "\n");
    }
}

// Entries around the size from which their digests are taken on other threads (by the pipes or
// by a second walk over the payload), mixed with small ones, a directory and a pax global
// header: each entry gets the digests of its own bytes, listed in archive order, with the
// md5sum.txt check, the list's bounds and a payload cut inside a large entry as when the
// digests were taken in place.
TEST(InstallerMap, TakesTheDigestsOfEntriesOfEverySizeInArchiveOrder) {
    constexpr std::size_t kMiB = 1 << 20;
    const std::size_t sizes[] = {kMiB - 1, kMiB,     kMiB + 1, 10,           3 * kMiB + 7,
                                 0,        kMiB + 1, 2 * kMiB, 2 * kMiB + 3, 100000};
    struct Expected {
        std::string name;
        std::string md5;
        std::string sha256;
    };
    std::vector<Expected> expected;
    std::string archive = tar::entry("pax_global_header", 'g', tar::paxRecord("comment", "x"));
    std::string list;
    std::uint32_t seed = 20;
    for (const std::size_t size : sizes) {
        if (expected.size() == 4) {
            archive += tar::dir("docs/");
            expected.push_back({"docs/", "", ""});
        }
        const std::string name = "agent-" + std::to_string(expected.size()) + ".rpm";
        const std::string content = testsupport::randomBytes(size, ++seed);
        archive += tar::member(name, content);
        Sha256 sha256;
        sha256.update(content);
        expected.push_back({name, md5Hex(content), sha256.hex()});
        list += md5Hex(content) + " " + name + "\n";
    }
    archive += tar::member("md5sum.txt", list);
    expected.push_back({"md5sum.txt", md5Hex(list), ""});
    {
        Sha256 sha256;
        sha256.update(list);
        expected.back().sha256 = sha256.hex();
    }
    const std::string payload = gzipMember(archive + tar::endOfArchive(), "", 1);
    const std::string manifest = gzipMember("proxy_host=p\n", "m");
    // Cut inside agent-8.rpm, the 2 MiB entry: the entries before it are listed.
    const std::size_t cutEntries = 8;
    const std::string cut = payload.substr(0, payload.size() * 3 / 4);

    const struct {
        const char* label;
        std::string payloads;
        EntryDigests digests;
        MapLimits limits;
        std::size_t listed;  // entries listed, from the first
        bool damaged;
    } cases[] = {
        {"md5", payload + manifest, EntryDigests::Taken, {}, expected.size(), false},
        {"md5 and sha256",
         payload + manifest,
         EntryDigests::WithSha256,
         {},
         expected.size(),
         false},
        {"bounded lists",
         payload,
         EntryDigests::Taken,
         {.entries = 6, .digestIndexBytes = 1},
         6,
         false},
        {"cut in a large entry", cut, EntryDigests::Taken, {}, cutEntries, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const InstallerMap map = mapPayloads(dir, c.payloads, c.digests, c.limits);
        EXPECT_EQ(static_cast<bool>(map.failure), c.damaged);
        ASSERT_FALSE(map.payloads.empty());
        const MapPayload& p = map.payloads[0];
        ASSERT_EQ(p.entries.size(), c.listed);
        for (std::size_t i = 0; i < c.listed; ++i) {
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(p.entries[i].name, expected[i].name);
            EXPECT_EQ(p.entries[i].md5, expected[i].md5);
            EXPECT_EQ(p.entries[i].sha256,
                      c.digests == EntryDigests::WithSha256 ? expected[i].sha256 : "");
        }
        if (c.damaged) continue;
        EXPECT_EQ(p.entryCount, static_cast<std::int64_t>(expected.size()));
        ASSERT_TRUE(p.md5sumCheck);
        EXPECT_EQ(p.md5sumCheck->count, std::size(sizes));
        EXPECT_FALSE(p.md5sumCheck->failure) << *p.md5sumCheck->failure;
    }
}
