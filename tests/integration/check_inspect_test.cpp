// The check and inspect commands end to end: installers built by dl and customer installers,
// damaged a byte at a time, checked and mapped by the built tool, its JSON document held
// against GNU tar's listing; neither command may write anything.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/gzip_fixture.hpp"
#include "support/test_server.hpp"
#include "support/tool_bed.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::md5Hex;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::splitLines;
using testsupport::ToolBed;
using testsupport::writeFile;

namespace {

// One dl-built installer for rhel8 with its MD5SUMS, built once for the whole suite.
class CheckInspect : public ::testing::Test {
  protected:
    // Builds the sample repository with rhel8 as its only platform and no ARM stub, then runs dl
    // once into out. Every test reads that same installer. The installer is taken as the last
    // entry of out that is not MD5SUMS. The stub's length is kept because the gzip payload starts
    // right after it.
    static void SetUpTestSuite() {
        SampleRepoOptions options;
        options.platforms = {"rhel8"};
        options.arm = false;
        bed_ = new ToolBed(SampleRepo(options));
        auto r = bed_->run({"--product", "ru9", "--platform", "el8", "--outdir", "out", "dl"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& e : fs::directory_iterator(bed_->dir() / "out"))
            if (e.path().filename() != "MD5SUMS") installer_ = e.path();
        stubSize_ = SampleRepo::contentOf(*bed_->repo().find("misc/LinuxInstaller")).size();
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }

    // Shared by every test of the suite: the tool bed with its repository, the installer dl built,
    // and the byte length of its stub, which is also the payload's offset.
    static ToolBed* bed_;
    static fs::path installer_;
    static std::size_t stubSize_;
};

ToolBed* CheckInspect::bed_ = nullptr;
fs::path CheckInspect::installer_;
std::size_t CheckInspect::stubSize_ = 0;

// Every file below dir with its size and time, to show that a run wrote nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // Each value is the size and the modification ticks joined by @. Directories count as size 0,
    // so for them only a changed time shows. Equal maps mean no entry was added, removed, resized
    // or touched.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[e.path().string()] = std::to_string(e.is_regular_file() ? e.file_size() : 0) + "@" +
                                   std::to_string(e.last_write_time().time_since_epoch().count());
    return files;
}

// Inflates bytes by writing them to work/bundle.gz and piping that file through gzip -dc. A
// failing gzip is recorded as a test failure, but its output is still returned. The temporary file
// is removed again, so it does not stay in work.
std::string gunzip(const std::string& bytes, const fs::path& work) {
    writeFile(work / "bundle.gz", bytes);
    auto r = testsupport::run({"sh", "-c", "gzip -dc <\"$0\"", (work / "bundle.gz").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    fs::remove(work / "bundle.gz");
    return r.out;
}

// Octal permission bits of an "ls -l" mode text such as "-rw-r-----".
std::string octalOf(const std::string& text) {
    unsigned mode = 0;
    // Reads the nine permission characters from the high bit down, counting any character but '-'
    // as a set bit. For "-rw-r-----" that gives 110 100 000, which prints as 0640.
    for (std::size_t i = 1; i < 10; ++i) mode = mode * 2 + (text[i] != '-' ? 1 : 0);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

}  // namespace

// Both spellings run on the good installer and must give six lines, each ending in ': ok'. The 8
// digests are one per bundle member other than md5sum.txt itself. The MD5SUMS line must sit
// between newlines, so it is neither the first nor the last line. One snapshot spans both runs.
TEST_F(CheckInspect, GoodInstallerPassesEveryCheckAndWritesNothing) {
    const auto before = snapshot(bed_->dir());
    for (const std::string word : {"check", "verify"}) {
        auto r = runTool({word, installer_.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto lines = splitLines(r.out);
        ASSERT_EQ(lines.size(), 6u) << r.out;
        for (const auto& line : lines) EXPECT_NE(line.find(": ok"), std::string::npos) << line;
        EXPECT_NE(r.out.find("md5sum.txt (8 digests): ok"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nMD5SUMS: ok\n"), std::string::npos) << r.out;
        EXPECT_EQ(lines.back(), installer_.string() + ": ok");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(snapshot(bed_->dir()), before);
}

// check --json: the same checks as the text, as one document, before or after the installer;
// the status as without it.
TEST_F(CheckInspect, CheckJsonGivesTheChecksOfTheTextAsOneDocument) {
    // The damaged copy lacks the last three bytes, which cuts into the gzip trailer. This way the
    // JSON is held against both a passing and a failing text run.
    const fs::path work = bed_->dir() / "json";
    fs::create_directories(work);
    const std::string good = readFile(installer_);
    const fs::path damaged = work / "damaged";
    writeFile(damaged, good.substr(0, good.size() - 3));
    for (const fs::path& path : {installer_, damaged}) {
        const auto text = runTool({"check", path.string()});
        const auto lines = splitLines(text.out);
        for (const auto& args : {std::vector<std::string>{"--json", "check", path.string()},
                                 std::vector<std::string>{"check", path.string(), "--json"}}) {
            const auto r = runTool(args);
            EXPECT_EQ(r.status, text.status) << r.err;
            EXPECT_EQ(r.err, "");
            const json doc = json::parse(r.out);
            EXPECT_EQ(doc["format_version"], 1);
            EXPECT_EQ(doc["installer"], path.string());
            EXPECT_EQ(doc["ok"], text.status == 0);
            // The text has one line per check plus a closing line for the installer. Checks are
            // matched to lines by position, so their order must agree.
            ASSERT_EQ(doc["checks"].size() + 1, lines.size()) << r.out;
            for (std::size_t i = 0; i < doc["checks"].size(); ++i) {
                const json& check = doc["checks"][i];
                const std::string name = check["name"];
                // A passing check carries a null cause. A failing check's cause is exactly what
                // follows ': FAILED: ' in its text line.
                if (check["ok"] == true) {
                    EXPECT_TRUE(check["cause"].is_null());
                    EXPECT_EQ(lines[i], name + ": ok");
                } else {
                    EXPECT_EQ(lines[i], name + ": FAILED: " + check["cause"].get<std::string>());
                }
            }
        }
    }
}

TEST_F(CheckInspect, EveryDamagedRegionGivesAFailedLineAndStatusOne) {
    const std::string good = readFile(installer_);
    const std::string sums = readFile(installer_.parent_path() / "MD5SUMS");
    const std::size_t stub = stubSize_;
    const fs::path work = bed_->dir() / "work";
    fs::create_directories(work);

    // The bundle again with one digest of its md5sum.txt changed: still a sound gzip and tar.
    std::string tar = gunzip(good.substr(stub), work);
    // The first match is taken as the name field that opens md5sum.txt's 512-byte header. So 512
    // bytes further on is the first byte of its content: the first hex digit of its first digest.
    const std::size_t list = tar.find("md5sum.txt");
    ASSERT_NE(list, std::string::npos);
    char& digit = tar[list + 512];
    // Swapping between 0 and 1 keeps a hex digit, so the list still parses and only the digest is
    // wrong. The tar headers stay untouched, and gzipMember packs the stream anew behind the
    // unchanged stub.
    digit = digit == '0' ? '1' : '0';
    const std::string staleList = good.substr(0, stub) + testsupport::gzipMember(tar);

    // Returns a copy of the good installer with one byte XORed with 0x55, which changes any byte
    // value.
    auto flip = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        return bytes;
    };
    const std::string name = installer_.filename().string();
    const std::string damaged = "Damaged payload at offset " + std::to_string(stub) + " in ";
    // Each case gives the bytes to check, an optional MD5SUMS beside them, and the expected starts
    // of the FAILED lines, in order. Byte 2 of a gzip member is its compression method, so
    // changing it leaves no payload to find. size - 6 falls inside the CRC32 of the eight-byte
    // gzip trailer.
    const struct {
        std::string label;
        std::string bytes;
        std::string sums;                 // MD5SUMS beside, none when empty
        std::vector<std::string> failed;  // the FAILED lines' starts
    } cases[] = {
        {"stub", flip(stub / 2), sums, {"MD5SUMS: FAILED: the file's digest "}},
        {"gzip header", flip(stub + 2), "", {"payload scan: FAILED: No payloads found"}},
        {"deflate data",
         flip(stub + (good.size() - stub) / 2),
         "",
         {"payload at offset " + std::to_string(stub) + ": gzip members: FAILED: " + damaged}},
        {"trailer",
         flip(good.size() - 6),
         "",
         {"payload at offset " + std::to_string(stub) + ": gzip members: FAILED: " + damaged}},
        {"md5sum.txt",
         staleList,
         "",
         {"payload at offset " + std::to_string(stub) +
          ": md5sum.txt: FAILED: digest differs for "}},
        {"truncated",
         good.substr(0, good.size() - 100),
         "",
         {"payload at offset " + std::to_string(stub) + ": gzip members: FAILED: " + damaged}},
        {"stale MD5SUMS line",
         good,
         "0123456789abcdef0123456789abcdef " + name + "\n",
         {"MD5SUMS: FAILED: the file's digest " + md5Hex(good) +
          " differs from the listed 0123456789abcdef0123456789abcdef"}},
    };
    // Each case gets its own directory. The installer keeps its dl name, so an MD5SUMS beside it
    // can list it by that name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dir = work / c.label;
        fs::create_directories(dir);
        writeFile(dir / name, c.bytes);
        if (!c.sums.empty()) writeFile(dir / "MD5SUMS", c.sums);
        const auto before = snapshot(dir);
        auto r = runTool({"check", (dir / name).string()});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::vector<std::string> failed;
        for (const auto& line : splitLines(r.out))
            if (line.find(": FAILED: ") != std::string::npos) failed.push_back(line);
        // Only the FAILED lines are compared, each by its start, since the text after these starts
        // is not fixed here.
        ASSERT_EQ(failed.size(), c.failed.size()) << r.out;
        for (std::size_t i = 0; i < failed.size(); ++i)
            EXPECT_EQ(failed[i].rfind(c.failed[i], 0), 0u) << failed[i];
        EXPECT_EQ(splitLines(r.out).back().rfind((dir / name).string() + ": FAILED (", 0), 0u)
            << r.out;
        EXPECT_EQ(snapshot(dir), before);

        // inspect reports what it could read, with the same damage, and writes nothing.
        auto mapped = runTool({"inspect", (dir / name).string(), "--json"});
        // In these three cases the gzip stream still inflates and the tar reads whole, so inspect
        // gives status 0 and a null error. In the others it still prints a document, with the
        // error set and status 1; size is always the whole file's.
        const bool readable =
            c.label == "stub" || c.label == "md5sum.txt" || c.label == "stale MD5SUMS line";
        EXPECT_EQ(mapped.status, readable ? 0 : 1) << mapped.err;
        const json doc = json::parse(mapped.out);
        EXPECT_EQ(doc["size"], c.bytes.size());
        EXPECT_EQ(doc["error"].is_null(), readable);
        EXPECT_EQ(snapshot(dir), before);
    }
    // The damaged payload's cause is the one ex gives.
    const fs::path dir = work / "truncated";
    auto ex = runTool({"ex", (dir / name).string()}, bed_->hosts().options(work));
    const auto cause = ex.err.substr(ex.err.find("Damaged payload"));
    auto checked = runTool({"check", (dir / name).string()});
    // The cause from ex ends with a newline, which is dropped before it is looked for after
    // 'FAILED: ' in check's output.
    EXPECT_NE(checked.out.find("FAILED: " + cause.substr(0, cause.size() - 1)), std::string::npos)
        << checked.out << ex.err;
}

TEST_F(CheckInspect, InspectJsonOfADlInstallerMatchesGnuTar) {
    auto r = runTool({"--json", "inspect", installer_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    const std::string bytes = readFile(installer_);
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["path"], installer_.string());
    EXPECT_EQ(doc["size"], bytes.size());
    EXPECT_EQ(doc["stub"]["size"], stubSize_);
    // The magic is split into two literals because a hex escape runs on through every hex digit,
    // and E is one. The expected kind follows from the file's first bytes.
    EXPECT_EQ(doc["stub"]["kind"], bytes.rfind("\x7f"
                                               "ELF",
                                               0) == 0
                                       ? "ELF executable"
                                       : (bytes.rfind("#!", 0) == 0 ? "shell script" : "other"));
    ASSERT_EQ(doc["payloads"].size(), 1u);
    const json& p = doc["payloads"][0];
    EXPECT_EQ(p["offset"], stubSize_);
    // The one payload runs from the stub's end to the end of the file, so its compressed size is
    // everything after the stub.
    EXPECT_EQ(p["compressed_size"], bytes.size() - stubSize_);
    const fs::path work = bed_->dir() / "work-json";
    fs::create_directories(work);
    EXPECT_EQ(p["inflated_size"], gunzip(bytes.substr(stubSize_), work).size());
    EXPECT_EQ(p["stored_name"], "package.tar");
    EXPECT_EQ(p["format"], "tar");
    EXPECT_TRUE(p["tar_error"].is_null());
    EXPECT_TRUE(p["error"].is_null());

    writeFile(work / "bundle.tgz", bytes.substr(stubSize_));
    // TZ=UTC with --full-time prints each time as a UTC date and a time in seconds. awk keeps the
    // mode, size, date, time and name from GNU tar's verbose columns and drops owner/group.
    auto listed = testsupport::run({"sh", "-c",
                                    "TZ=UTC tar --full-time --numeric-owner -tvzf \"$0\" | "
                                    "awk '{print $1, $3, $4 \" \" $5, $6}'",
                                    (work / "bundle.tgz").string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto lines = splitLines(listed.out);
    ASSERT_EQ(p["entries"].size(), lines.size());
    EXPECT_EQ(p["entry_count"], lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const json& e = p["entries"][i];
        SCOPED_TRACE(lines[i]);
        std::istringstream fields(lines[i]);
        std::string mode, size, day, time, entryName;
        fields >> mode >> size >> day >> time >> entryName;
        EXPECT_EQ(e["name"], entryName);
        EXPECT_EQ(e["type"], "file");
        EXPECT_EQ(e["size"], std::stoll(size));
        EXPECT_EQ(e["mode"], octalOf(mode));
        // The UTC text is parsed into a zeroed tm, and timegm reads it as UTC, giving the epoch
        // seconds the JSON holds.
        std::tm tm{};
        ::strptime((day + " " + time).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_EQ(e["mtime"], ::timegm(&tm));
    }
    EXPECT_EQ(doc["management_files"],
              json::array({"manifest", "vantrel.xml", "veq.slf", "serdef.dat"}));
    EXPECT_EQ(doc["credential_kind"], "ZAVI");
    ASSERT_FALSE(doc["manifest"].empty());
    EXPECT_TRUE(doc["error"].is_null());
}

TEST_F(CheckInspect, InspectOfACustomerInstallerNamesItsFourFilesAndMasksSecrets) {
    const fs::path dir = bed_->dir() / "customer-case";
    const fs::path customer = testsupport::makeCustomerInstaller(dir);
    // The same installer with secrets in its manifest, built the way the helper builds it.
    const fs::path files = dir / "customer" / "files";
    writeFile(files / "manifest",
              readFile(files / "manifest") + "api_token=t0ps3cret\nProxy_Password=hunter2\n");
    // Keeps the first 2070 bytes of the customer installer as the stub. The four files are then
    // appended as one tar with owner and group 0, gzipped with -n so the header holds no name,
    // which is why stored_name comes back null.
    auto made = testsupport::run(
        {"sh", "-c",
         "{ head -c 2070 \"$0\"; tar -C \"$1\" --owner=0 --group=0 -cf - manifest vantrel.xml "
         "veq.slf serdef.dat | gzip -n -6; } > \"$2\"",
         customer.string(), files.string(), (dir / "secret").string()});
    ASSERT_EQ(made.status, 0) << made.err;

    const auto before = snapshot(dir);
    auto r = runTool({"inspect", (dir / "secret").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["stub"], json({{"size", 2070}, {"kind", "ELF executable"}}));
    ASSERT_EQ(doc["payloads"].size(), 1u);
    EXPECT_TRUE(doc["payloads"][0]["stored_name"].is_null());
    EXPECT_EQ(doc["payloads"][0]["entry_count"], 4);
    EXPECT_EQ(doc["management_files"],
              json::array({"manifest", "vantrel.xml", "veq.slf", "serdef.dat"}));
    EXPECT_EQ(doc["credential_kind"], "ZAVI");
    // Entries come in file order. The two appended keys come back as eight asterisks with masked
    // true; every other value comes back as written.
    const json manifest = json::parse(R"([
        {"key": "product_id", "value": "ZAVI", "masked": false},
        {"key": "product_version", "value": "14.1", "masked": false},
        {"key": "server_host", "value": "zavi.corp.example", "masked": false},
        {"key": "proxy_host", "value": "proxy.corp.example", "masked": false},
        {"key": "proxy_port", "value": "3128", "masked": false},
        {"key": "api_token", "value": "********", "masked": true},
        {"key": "Proxy_Password", "value": "********", "masked": true}])");
    EXPECT_EQ(doc["manifest"], manifest);
    // Searching the raw output too shows the secret appears in no other field either.
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);

    // The text form: the bar, the table and the masked manifest.
    auto text = runTool({"inspect", (dir / "secret").string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\n[......"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Credentials:      ZAVI\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  api_token=********\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("t0ps3cret"), std::string::npos);
    EXPECT_EQ(snapshot(dir), before);
}

// Usage errors print the command's usage line and give status 2. An option given to a command it
// does not apply to ends with status 1 and a message that starts with a carriage return. stderr
// must match exactly.
TEST_F(CheckInspect, UsageErrorsGiveStatusTwoAndMisappliedOptionsStatusOne) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"check"}, 2, "usage: veqlpkg check INSTALLER\n"},
        {{"inspect"}, 2, "usage: veqlpkg inspect INSTALLER [--json]\n"},
        {{"verify", "a", "b"}, 2, "usage: veqlpkg verify INSTALLER\n"},
        {{"inspect", "a", "--jsn"}, 2, "usage: veqlpkg inspect INSTALLER [--json]\n"},
        // check takes --json too; help (whose refusal is not a kept text) names it.
        {{"--json", "help"},
         1,
         "\rveqlpkg: --json applies to the ls, dl, rp, check, inspect and config commands only\n"},
        {{"check", "a", "--json", "b"}, 2, "usage: veqlpkg check INSTALLER\n"},
        {{"--dry-run", "inspect", "a"},
         1,
         "\rveqlpkg: --dry-run applies to the dl and rp commands only\n"},
    };
    for (const auto& c : cases) {
        auto r = runTool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    // A file that is no installer is a failed check, not a usage error.
    auto r = runTool({"check", "/nonexistent/installer"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(splitLines(r.out).front(),
              "payload scan: FAILED: open /nonexistent/installer: no such file or directory");
}
