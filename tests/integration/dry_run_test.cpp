// dl and rp --dry-run end to end: the plan over HTTPS from the two lists and the sizes the
// server announces, with the output directory exactly as it was and no package fetched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/tool_bed.hpp"

namespace fs = std::filesystem;
using testsupport::RepoFile;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::ToolBed;
using testsupport::writeFile;

namespace {

// Every entry below dir (dir itself included) with its type, size and modification time; empty
// when dir does not exist.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to dir's parent, so dir itself appears under its own name rather
    // than as "." and every key starts with that name. Values hold mode, size and mtime to the
    // nanosecond, so two snapshots differ whenever an entry is added, removed, rewritten or
    // changes type or mode.
    std::map<std::string, std::string> entries;
    if (!fs::exists(dir)) return entries;
    auto note = [&entries, &dir](const fs::path& p) {
        struct stat st {};
        // lstat records a symbolic link itself rather than its target. A failed call is reported
        // as a test failure, but the zeroed stat is still stored.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        entries[fs::relative(p, dir.parent_path()).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    // Recording dir itself catches a change of its own mtime, which happens even when an entry is
    // created and then removed again.
    note(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) note(e.path());
    return entries;
}

// Returns text as a regular expression that matches it literally.
std::string literal(const std::string& text) {
    // In the ECMAScript format string "$&" inserts the whole match, so each special character gets
    // a backslash before it: "/tmp/a.b" becomes "/tmp/a\.b".
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Builds a plan line the way the tool is expected to print it: a tab, the name padded to 40
// columns, a space, then the size right-aligned in 12 columns. For example, sizeLine("manifest",
// 141) gives a tab, "manifest", 32 spaces, a space, 9 spaces and "141". A name of 40 or more
// characters gets no padding.
std::string sizeLine(const std::string& name, std::uint64_t size) {
    std::string line = "\t" + name;
    if (name.size() < 40) line.append(40 - name.size(), ' ');
    const std::string number = std::to_string(size);
    return line + " " + std::string(12 - number.size(), ' ') + number + "\n";
}

}  // namespace

TEST(DryRun, PrintsThePlanWithoutFetchingAPackageOrTouchingTheOutputDirectory) {
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22"};
    options.arm = false;
    options.noise = false;
    options.scripts = false;
    options.packageCount = 2;
    options.packageSize = 5000;
    // With two packages of 5000 bytes per platform, each single-platform plan totals stub + 2 *
    // 5000 plus its management files. The combined plan holds three 5000-byte packages plus the
    // 12345-byte one.
    SampleRepo repo(options);
    // One package of another size, so that sizes are seen to come per file from the server.
    const std::string odd = testsupport::packagePath(options, "ubuntu22", "agent-core", "amd64");
    RepoFile* file = repo.find(odd);
    // Guards the dereference below, so a changed package path fails here instead of crashing.
    ASSERT_NE(file, nullptr);
    file->size = 12345;
    ToolBed bed(std::move(repo));
    // The repository stub appears in every plan as the "misc/LinuxInstaller" line and counts
    // towards each total.
    const std::uint64_t stub =
        SampleRepo::contentOf(*bed.repo().find("misc/LinuxInstaller")).size();
    const fs::path customer = testsupport::makeCustomerInstaller(bed.dir());
    const fs::path customerFiles = bed.dir() / "customer" / "files";
    const std::uint64_t customerSizes = fs::file_size(customerFiles / "vantrel.xml") +
                                        fs::file_size(customerFiles / "veq.slf") +
                                        fs::file_size(customerFiles / "serdef.dat");
    // The customer's manifest with "product_version=14.1" rewritten to "...=14.3RU9".
    const std::uint64_t manifest = fs::file_size(customerFiles / "manifest") + 3;

    // Output directories: missing, empty, and holding an earlier run's files.
    fs::create_directories(bed.dir() / "empty");
    // The "full" directory holds files from an earlier run, so the snapshot check proves the dry
    // run neither removes nor rewrites them.
    writeFile(bed.dir() / "full" / "MD5SUMS", "0123456789abcdef0123456789abcdef old\n");
    writeFile(bed.dir() / "full" / "old-installer", "x");
    // Passed as TMPDIR so that anything the tool leaves in the system temporary directory is seen
    // below.
    ScratchDir systemTmp;

    const struct {
        std::string outdir;
        std::vector<std::string> args;
        std::vector<std::string> installers;  // name patterns, in plan order
        std::uint64_t total;                  // of the first installer
        std::vector<std::string> management;  // size lines of the first installer
    } cases[] = {
        {"missing",
         {"dl"},
         {R"(LinuxInstaller_unmanaged\.rhel8\.x86_64\.veq14\.3ru9\.\d{12})",
          R"(LinuxInstaller_unmanaged\.ubuntu22\.amd64\.veq14\.3ru9\.\d{12})"},
         stub + 2 * 5000 + 141,
         {sizeLine("manifest", 141), sizeLine("vantrel.xml", 0)}},
        {"empty",
         {"--uber", "dl"},
         {R"(LinuxInstaller\.COMBINED_unmanaged\.veq14\.3ru9\.\d{12})"},
         stub + 3 * 5000 + 12345 + 141,
         {sizeLine("manifest", 141), sizeLine("serdef.dat", 0)}},
        {"full",
         {"rp", customer.string()},
         {R"(LinuxInstaller\.rhel8\.x86_64\.veq14\.3ru9\.\d{12})",
          R"(LinuxInstaller\.ubuntu22\.amd64\.veq14\.3ru9\.\d{12})"},
         stub + 2 * 5000 + manifest + customerSizes,
         {sizeLine("manifest", manifest)}},
        {"full",
         {"--uber", "--sha256", "rp", customer.string()},
         {R"(LinuxInstaller\.COMBINED_ZAVI\.veq14\.3ru9\.\d{12})"},
         stub + 3 * 5000 + 12345 + manifest + customerSizes,
         {sizeLine("veq.slf", fs::file_size(customerFiles / "veq.slf"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outdir + " " + c.args.front());
        const fs::path out = bed.dir() / c.outdir;
        const auto before = snapshot(out);
        // The request log accumulates across cases on the shared bed, so only requests made from
        // this point on are checked.
        const std::size_t requestsBefore = bed.requests().size();
        // "el8 ub22" is a single argument naming both platforms. The expected paths below are
        // bed.dir() joined with the relative outdir.
        std::vector<std::string> args{"--dry-run", "--product", "ru9",   "--platform",
                                      "el8 ub22",  "--outdir",  c.outdir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = bed.run(args, {{"TMPDIR", systemTmp.path().string()}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");

        // Because mtimes are compared to the nanosecond, even rewriting a file with identical
        // content fails this check.
        EXPECT_EQ(snapshot(out), before) << "the output directory changed";
        EXPECT_TRUE(fs::is_empty(systemTmp.path())) << "the temporary directory is left";
        const auto requests = bed.requests();
        // Only HEAD requests (for sizes) and GETs of the three list files are allowed, so any GET
        // of a package fails the test.
        for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
            const std::string& req = requests[i];
            const bool list = req.ends_with("/latest.txt") || req.ends_with("/md5.txt") ||
                              req.ends_with("/releaseinfo.json");
            EXPECT_TRUE(req.rfind("HEAD ", 0) == 0 || (req.rfind("GET ", 0) == 0 && list)) << req;
        }
        EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << r.out;

        // The plan: every installer in order, the first one's lines and total.
        std::string pattern;
        // The installer lines must appear in the listed order. The lazy [\s\S]*? spans newlines
        // between them, which "." would not match in ECMAScript.
        for (const auto& name : c.installers)
            pattern += "\nInstaller: " + literal(out.string()) + "/" + name + "\n[\\s\\S]*?";
        EXPECT_TRUE(std::regex_search(r.out, std::regex(pattern))) << r.out;
        // Restricts the remaining checks to the text from the first "Installer:" line onward.
        const std::string first = r.out.substr(r.out.find("\nInstaller: "));
        EXPECT_NE(first.find(sizeLine("misc/LinuxInstaller", stub)), std::string::npos);
        for (const auto& line : c.management)
            EXPECT_NE(first.find(line), std::string::npos) << line;
        // Only the exact byte count is checked. The text in parentheses after "bytes (" is left
        // free.
        EXPECT_NE(first.find("\tTotal: " + std::to_string(c.total) + " bytes ("), std::string::npos)
            << first;
        // The " (does not exist yet)" suffix is expected only for the "missing" case, where out is
        // absent before and after the run.
        EXPECT_TRUE(std::regex_search(
            r.out,
            std::regex("\nOutput directory: " + literal(out.string()) +
                       (fs::exists(out) ? "" : R"( \(does not exist yet\))") +
                       R"(\nFree space: \d+ bytes \([^)]*\) in /.*\nAll installers: \d+ bytes)")))
            << r.out;
    }
}

TEST(DryRun, ReportsWhatARealRunWouldFailOnAndRefusesCommandsThatWouldWrite) {
    SampleRepoOptions options;
    options.platforms = {"rhel8"};
    options.noise = false;
    ToolBed bed{SampleRepo(options)};
    // Makes the rhel8 agent-core package always answer 404. The dry run must still report the
    // failure a real run would hit, with status 1.
    bed.hosts().server().failAlways(
        "/linuxrepo/QAB/1.4/" + testsupport::packagePath(options, "rhel8", "agent-core", "x86_64"),
        404);
    writeFile(bed.dir() / "a-file", "x");
    // The literal is split so that "E" is not read as part of the \x7f hex escape. The explicit
    // length of 20 keeps the embedded NUL bytes: 4 magic bytes, 3 class bytes, 9 NULs and "stub".
    writeFile(bed.dir() / "installer", std::string("\x7f"
                                                   "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0stub",
                                                   20));
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--platform", "el8", "dl"}, "Response failed with status: 404 Not Found for https://"},
        {{"--platform", "el8", "--outdir", "a-file", "dl"},
         "Output directory " + (bed.dir() / "a-file").string() + " is not a directory"},
        {{"ex", "installer"}, "--dry-run applies to the dl and rp commands only"},
        {{"--platform", "el8", "ls"}, "--dry-run applies to the dl and rp commands only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args{"--dry-run", "--product", "ru9"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = bed.run(args);
        EXPECT_EQ(r.status, 1);
        // Fatal errors start with a carriage return and the tool's name, so the check looks for
        // that prefix.
        EXPECT_NE(r.err.find("\rveqlpkg: " + c.error), std::string::npos) << r.err;
        // No case, whether refused or failed, may create the REZURazeduv output directory in the
        // working directory.
        EXPECT_FALSE(fs::exists(bed.dir() / "REZURazeduv"));
    }
}

// A dry run leaves the cache alone: it neither creates a new cache directory nor trims (or
// writes) an existing one, whatever --cache-max says.
TEST(DryRun, NeitherCreatesNorTrimsNorWritesTheCache) {
    SampleRepoOptions options;
    options.platforms = {"rhel8"};
    options.noise = false;
    ToolBed bed{SampleRepo(options)};
    const fs::path cache = bed.dir() / "cache";
    // A pre-existing cache entry that "--cache-max 0" would trim in a real run.
    writeFile(cache / "md5" / "90" / "900150983cd24fb0d6963f7d28e17f72", "abc");
    const auto before = snapshot(cache);
    const fs::path fresh = bed.dir() / "new-cache";
    // The same dry run is made once against the existing cache and once against a directory that
    // does not exist yet.
    for (const fs::path& dir : {cache, fresh}) {
        SCOPED_TRACE(dir.string());
        const auto r = bed.run({"--dry-run", "--product", "ru9", "--platform", "el8", "--cache-dir",
                                dir.string(), "--cache-max", "0", "dl"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    // The existing cache is unchanged down to mtimes, and the new cache directory was never
    // created.
    EXPECT_EQ(snapshot(cache), before);
    EXPECT_FALSE(fs::exists(fresh));
}
