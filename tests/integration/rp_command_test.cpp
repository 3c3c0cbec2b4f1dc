// The rp and ex commands end to end: the built tool against a sample release tree served under
// the repository's host names, customer installers made by GNU tar, gzip and Python, managed
// installers taken apart again by GNU tar and Python's tarfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/repo_host_fixture.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::md5Hex;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::RepoHosts;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::splitLines;
using testsupport::writeFile;

using testsupport::gzipMember;

namespace {

// This product selection is appended to every scenario's own options.
const std::string kProductArgs[] = {"--product", "ru9"};
// This is the customer's manifest as a management server writes it, naming an older product
// version.
const std::string kManifest =
    "product_id=ZAVI\nproduct_version=14.1\nproxy_host=proxy.corp.example\nproxy_port=3128\n";
// The first two scenarios expect the bundle's manifest to be exactly this. Only the
// product_version line changes, to the selected release, and the proxy lines stay in place and in
// order.
const std::string kRewritten =
    "product_id=ZAVI\nproduct_version=14.3RU9\nproxy_host=proxy.corp.example\nproxy_port=3128\n";
// A customer stub that differs from the repository's: it must not reach the new installers.
const std::string kCustomerStub =
    "\x7F"
    "ELF\x02\x01\x01\x00 stub of a management server\n"s;

// Bed and packageFiles share these options, so the expected package names match the tree that is
// served.
SampleRepoOptions treeOptions() {
    SampleRepoOptions o;
    o.platforms = {"rhel8", "ubuntu22"};
    o.arm = false;
    o.noise = false;
    o.scripts = false;
    return o;
}

// The package file names of a platform in the sample tree (x86-64 family).
std::vector<std::string> packageFiles(const std::string& platform) {
    // With noise and scripts off, the tree holds only the named packages, and bundles carry no
    // other files.
    const SampleRepoOptions o = treeOptions();
    std::vector<std::string> names;
    for (const auto& name : testsupport::packageNames(o.packageCount)) {
        const std::string path = testsupport::packagePath(
            o, platform, name, testsupport::isRpmPlatform(platform) ? "x86_64" : "amd64");
        // Only the file name after the last slash is kept, which is how members are named inside a
        // bundle.
        names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
}

// A release tree served under the repository hosts, and a directory to run the tool in.
struct Bed {
    // The tree is written first and then served, so every request the tool makes finds its file.
    Bed() : repo(treeOptions()) {
        repo.writeTo(tree.path());
        hosts.server().serveDirectory(tree.path());
    }
    // This is the repository's stub. Every installer built from this tree must start with it,
    // instead of the customer's stub.
    std::string repoStub() { return SampleRepo::contentOf(*repo.find("misc/LinuxInstaller")); }
    // Runs without --outdir put their installers, MD5SUMS and the tmp and ext working directories
    // here.
    fs::path out() const { return cwd.path() / "REZURazeduv"; }
    testsupport::Background start(const std::vector<std::string>& args) {
        // The tool runs with cwd as its working directory, under the host settings that send
        // repository names to the local server.
        return testsupport::startTool(args, logs.path(), hosts.options(cwd.path()));
    }
    ProcessResult runTool(const std::vector<std::string>& args) {
        return testsupport::runTool(args, hosts.options(cwd.path()));
    }

    // Members are destroyed in reverse order, so hosts goes last, after the scratch directories.
    RepoHosts hosts;
    SampleRepo repo;
    ScratchDir tree;
    ScratchDir cwd;
    ScratchDir logs;
};

// This escapes every ECMAScript regex special character with a backslash, so paths can be matched
// literally. In the replacement, $& is the matched character, so "/a.b" becomes "/a\.b".
std::string quoteRegex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// ASSERT_EQ only returns from this helper. The test is marked failed, but the caller keeps going.
void mustRun(const std::vector<std::string>& argv) {
    auto r = testsupport::run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// Returns a .tar.gz of the files made by GNU tar and gzip, as a management server appends it.
std::string tarGz(const fs::path& work, const std::map<std::string, std::string>& files) {
    // Clearing the source folder first keeps files from an earlier call out of this archive.
    const fs::path src = work / "tar-src";
    fs::remove_all(src);
    // With -C and bare names, members are stored without any directory part.
    std::vector<std::string> argv{"tar", "-cf", (work / "payload.tar").string(), "-C",
                                  src.string()};
    for (const auto& [name, content] : files) {
        writeFile(src / name, content);
        argv.push_back(name);
    }
    mustRun(argv);
    // -n leaves the original name and time out of the gzip header, and -f lets gzip replace
    // payload.tar with payload.tar.gz.
    mustRun({"gzip", "-f", "-n", (work / "payload.tar").string()});
    const std::string bytes = readFile(work / "payload.tar.gz");
    // The archive is removed so the next call starts without it.
    fs::remove(work / "payload.tar.gz");
    return bytes;
}

// Returns a .tar.gz made by Python's tarfile from a script that gets the archive as `t`.
std::string pythonTarGz(const fs::path& work, const std::string& body) {
    const fs::path archive = work / "crafted.tar.gz";
    mustRun({"python3", "-c",
             "import io, sys, tarfile\n"
             "def reg(t, name, data):\n"
             "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o644\n"
             "    t.addfile(i, io.BytesIO(data))\n"
             "def sym(t, name, target):\n"
             "    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target\n"
             "    t.addfile(i)\n"
             "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n" +
                 body,
             archive.string()});
    const std::string bytes = readFile(archive);
    fs::remove(archive);
    return bytes;
}

// What a managed installer holds.
struct Contents {
    std::string stub;
    std::vector<std::string> names;            // tarfile's listing (last name element), sorted
    std::map<std::string, std::string> files;  // GNU tar's extraction
};

// Splits an installer at the stub's length and reads its bundle with both readers.
Contents takeApart(const fs::path& installer, std::size_t stubSize, const fs::path& work) {
    Contents c;
    const std::string bytes = readFile(installer);
    // If the file is shorter than stubSize, the stub is the whole file and the bundle is empty.
    // The min in both places prevents substr from going out of range.
    c.stub = bytes.substr(0, std::min(stubSize, bytes.size()));
    const fs::path bundle = work / "bundle.tgz";
    const fs::path dir = work / "bundle";
    // Clearing the folder keeps an earlier installer's files out of this one's map.
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeFile(bundle, bytes.substr(std::min(stubSize, bytes.size())));
    auto untar = testsupport::run({"tar", "-xzf", bundle.string(), "-C", dir.string()});
    EXPECT_EQ(untar.status, 0) << untar.err;
    for (const auto& e : fs::directory_iterator(dir))
        c.files[e.path().filename().string()] = readFile(e.path());

    // Python's tarfile takes the GNU header's access and change time fields for a ustar name
    // prefix, so it gives each member's last name element, with its size and digest.
    auto listed = testsupport::run({"python3", "-c",
                                    "import hashlib, sys, tarfile\n"
                                    "t = tarfile.open(sys.argv[1])\n"
                                    "for m in t.getmembers():\n"
                                    "    d = t.extractfile(m).read()\n"
                                    "    print(m.name.rsplit('/', 1)[-1], m.size, "
                                    "hashlib.md5(d).hexdigest(), m.isreg())\n",
                                    bundle.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    // Each printed line has four fields: name, size, MD5 and whether the member is a regular file.
    for (std::string name, size, digest, regular; lines >> name >> size >> digest >> regular;) {
        c.names.push_back(name);
        // Every member must be a regular file; a link or directory in a bundle fails here.
        EXPECT_EQ(regular, "True") << name;
        // Both readers must agree. A member tarfile lists but GNU tar did not extract is a
        // failure, as is any difference in size or digest.
        if (c.files.count(name)) {
            EXPECT_EQ(size, std::to_string(c.files.at(name).size())) << name;
            EXPECT_EQ(digest, md5Hex(c.files.at(name))) << name;
        } else {
            ADD_FAILURE() << "GNU tar did not extract " << name;
        }
    }
    // Sorting lets the name lists be compared whatever order the archive used.
    std::sort(c.names.begin(), c.names.end());
    return c;
}

// Checks the bundle's md5sum.txt against the files beside it: one line per other file.
void expectChecksumList(const Contents& c) {
    ASSERT_TRUE(c.files.count("md5sum.txt"));
    std::istringstream lines(c.files.at("md5sum.txt"));
    std::set<std::string> named;
    for (std::string line; std::getline(lines, line);) {
        // Each line is the digest, one space, then the file name.
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::string name = line.substr(blank + 1);
        ASSERT_TRUE(c.files.count(name)) << line;
        EXPECT_EQ(line.substr(0, blank), md5Hex(c.files.at(name))) << line;
        named.insert(name);
    }
    // md5sum.txt names every other file once but not itself. For example, five extracted files
    // need four distinct names.
    EXPECT_EQ(named.size() + 1, c.files.size());
}

// A missing directory yields an empty list, so checks after a failed run can still compare names.
std::vector<std::string> installersIn(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 is a prefix test.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Finds the announcement line of the pattern (with one capture for the path) in out.
std::vector<std::string> announced(const std::string& out, const std::string& pattern) {
    std::vector<std::string> paths;
    // Every match is kept in the order it appears, so callers can require exactly one
    // announcement.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it)
        paths.push_back((*it)[1].str());
    // Each entry is the match's first capture group, which is the path.
    return paths;
}

}  // namespace

// Runs of rp that build installers, side by side: each checks the announcements, the names,
// the stub, the bundle's files and checksum lists.
TEST(RepackageCommand, BuildsManagedInstallersThatCarryTheCustomersFiles) {
    struct Scenario {
        std::string label;
        std::vector<std::string> extra;  // options before the command word
        std::function<std::string(const fs::path& work)> payloads;
        std::string kind;
        std::string credentialLine;                // regex of the line; empty: none
        std::map<std::string, std::string> files;  // management files in every bundle
    };
    // Each scenario gets its own Bed, and all of them run at once.
    const std::vector<Scenario> scenarios = {
        {"a management server's four files in one tar payload, one installer per platform",
         {},
         [](const fs::path& work) {
             return tarGz(work, {{"manifest", kManifest},
                                 {"vantrel.xml", "<vantrel server=\"zavi.corp\"/>"},
                                 {"veq.slf", "license"},
                                 {"serdef.dat", "serdef"}});
         },
         "ZAVI",
         R"(Copying ZAVI credentials \[[a-z.]+ [a-z.]+ [a-z.]+ [a-z.]+\]\n)",
         {{"manifest", kRewritten},
          {"vantrel.xml", "<vantrel server=\"zavi.corp\"/>"},
          {"veq.slf", "license"},
          {"serdef.dat", "serdef"}}},
        {"the same as plain members, with --uber: one combined installer",
         {"--uber"},
         [](const fs::path&) {
             // These are concatenated gzip members, one per file, instead of a single tar archive.
             return gzipMember("<vantrel/>", "vantrel.xml") + gzipMember("license", "veq.slf") +
                    gzipMember("serdef", "serdef.dat") + gzipMember(kManifest);
         },
         "ZAVI",
         R"(Copying ZAVI credentials \[[a-z.]+ [a-z.]+ [a-z.]+ [a-z.]+\]\n)",
         {{"manifest", kRewritten},
          {"vantrel.xml", "<vantrel/>"},
          {"veq.slf", "license"},
          {"serdef.dat", "serdef"}}},
        {"the cloud console's one file, combined, verbose",
         {"--uber", "--verbose"},
         [](const fs::path&) { return gzipMember("<cloud/>", "vantrel.xml"); },
         "ZUV",
         R"(Copying Cloud credentials: \[vantrel\.xml\]\n)",
         {{"vantrel.xml", "<cloud/>"}}},
        {"no management file: a warning, packages only, kind Unknown, verbose",
         {"--verbose"},
         [](const fs::path&) { return gzipMember("read me", "notes.txt"); },
         "Unknown",
         R"(WARNING: No credentials detected in .*/LinuxInstaller_cust\n)",
         {}},
        {"no management file, combined: the name carries Unknown",
         {"--uber"},
         [](const fs::path&) { return gzipMember("read me", "notes.txt"); },
         "Unknown",
         R"(WARNING: No credentials detected in .*/LinuxInstaller_cust\n)",
         {}},
    };

    // Each Bed is held by pointer so it stays at one address while the vector grows and while its
    // run is going.
    std::vector<std::unique_ptr<Bed>> beds;
    std::vector<testsupport::Background> runs;
    for (const auto& s : scenarios) {
        beds.push_back(std::make_unique<Bed>());
        Bed& bed = *beds.back();
        // The installer is the customer's stub followed by the payload. The payload is built in
        // the logs folder so that scratch files never reach cwd.
        writeFile(bed.cwd / "LinuxInstaller", kCustomerStub + s.payloads(bed.logs.path()));
        std::vector<std::string> args = s.extra;
        args.insert(args.end(), std::begin(kProductArgs), std::end(kProductArgs));
        args.insert(args.end(), {"--platform", "rhel8 ub22", "rp", "./LinuxInstaller"});
        // Every run starts before any is awaited, so the scenarios run in parallel.
        runs.push_back(bed.start(args));
    }

    // The runs are awaited in the order they were started. The index matches scenarios, beds and
    // runs.
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& s = scenarios[i];
        Bed& bed = *beds[i];
        SCOPED_TRACE(s.label);
        const ProcessResult r = runs[i].wait();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A successful rp run writes nothing to stderr.
        EXPECT_EQ(r.err, "");
        const std::string cwd = bed.cwd.path().string();
        const std::string out = bed.out().string();
        // The customer installer is first copied under a numbered tmp folder in the output
        // directory.
        EXPECT_TRUE(
            std::regex_search(r.out, std::regex("\nCopying LinuxInstaller to " + quoteRegex(out) +
                                                "/tmp[0-9]+/LinuxInstaller_cust\n")))
            << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(s.credentialLine))) << r.out;
        EXPECT_NE(r.out.find("\nRepackaging all with " + cwd + "/LinuxInstaller...\n"),
                  std::string::npos)
            << r.out;

        // Announced paths, by platform ("" for the combined installer).
        std::map<std::string, std::string> paths;
        const bool uber = std::find(s.extra.begin(), s.extra.end(), "--uber") != s.extra.end();
        const bool verbose =
            std::find(s.extra.begin(), s.extra.end(), "--verbose") != s.extra.end();
        // Verbose runs name what goes into each installer.
        if (verbose && uber) {
            // The regex accepts six non-space tokens of any kind, then the management files'
            // names. Those names come from a std::map, so they are in sorted order and separated
            // by spaces; pop_back removes the trailing space.
            std::string names = R"((\S+ ){6})";
            for (const auto& [name, content] : s.files) names += quoteRegex(name) + " ";
            names.pop_back();
            EXPECT_TRUE(std::regex_search(
                r.out,
                std::regex("\nBuilding Combined Installer with files:\n \\[" + names + "\\]\n")))
                << r.out;
        } else if (verbose) {
            for (const auto& platform : {"rhel8", "ubuntu22"})
                EXPECT_NE(r.out.find("\nRepackaging "s + platform + " packages with files..\n"),
                          std::string::npos)
                    << r.out;
        } else {
            // Without --verbose, neither per-installer file list may appear.
            EXPECT_EQ(r.out.find("packages with files"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Building Combined"), std::string::npos) << r.out;
        }
        // After the release part, the name ends in a twelve-digit stamp.
        const std::string stamp = R"(\.veq14\.3ru9\.[0-9]{12})";
        if (uber) {
            // The combined announcement has two spaces after the colon; the per-platform one has
            // one.
            auto found =
                announced(r.out, "\nCOMBINED " + s.kind + " Installer:  (" + quoteRegex(out) +
                                     "/LinuxInstaller\\.COMBINED_" + s.kind + stamp + ")\n");
            ASSERT_EQ(found.size(), 1u) << r.out;
            paths[""] = found[0];
        } else {
            // Each platform is announced with its upper-case label and named with its own
            // architecture.
            for (const auto& [platform, upper, arch] :
                 {std::tuple{"rhel8"s, "RHEL8"s, "x86_64"s},
                  std::tuple{"ubuntu22"s, "UBUNTU22"s, "amd64"s}}) {
                auto found = announced(r.out, "\n" + upper + " " + s.kind + " Installer: (" +
                                                  quoteRegex(out) + "/LinuxInstaller\\." +
                                                  platform + "\\." + arch + stamp + ")\n");
                ASSERT_EQ(found.size(), 1u) << r.out;
                paths[platform] = found[0];
            }
        }

        // The output directory holds exactly these installers and MD5SUMS; the temporary
        // directory is gone.
        std::vector<std::string> expectedNames;
        // The map is keyed by platform, with "" for the combined installer, so a name list built
        // from it covers every installer announced.
        for (const auto& [platform, path] : paths)
            expectedNames.push_back(fs::path(path).filename().string());
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(installersIn(bed.out(), "LinuxInstaller"), expectedNames);
        // No tmp working folder may remain once the run has ended.
        EXPECT_EQ(installersIn(bed.out(), "tmp"), std::vector<std::string>{});

        for (const auto& [platform, path] : paths) {
            SCOPED_TRACE(path);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            // Only the permission bits are compared: owner read, write and execute, and nothing
            // for group or others.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            const Contents c = takeApart(path, bed.repoStub().size(), bed.logs.path());
            // The stub must be the repository's, not kCustomerStub.
            EXPECT_EQ(c.stub, bed.repoStub());

            std::vector<std::string> names = {"md5sum.txt"};
            // The empty key is the combined installer, which carries both platforms' packages.
            for (const auto& p : platform.empty() ? std::vector<std::string>{"rhel8", "ubuntu22"}
                                                  : std::vector<std::string>{platform})
                for (const auto& file : packageFiles(p)) names.push_back(file);
            for (const auto& [name, content] : s.files) names.push_back(name);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(c.names, names);
            // The contents are compared too, so a rewritten manifest must equal kRewritten byte
            // for byte.
            for (const auto& [name, content] : s.files) {
                ASSERT_TRUE(c.files.count(name)) << name;
                EXPECT_EQ(c.files.at(name), content) << name;
            }
            expectChecksumList(c);
        }
        // MD5SUMS gets one line per installer, in the order they were built.
        std::string printedOrder;
        // Installers are ordered by where their path first appears in stdout. This is the order of
        // the announcements, which MD5SUMS must follow.
        std::vector<std::pair<std::size_t, std::string>> byPosition;
        for (const auto& [platform, path] : paths) byPosition.emplace_back(r.out.find(path), path);
        std::sort(byPosition.begin(), byPosition.end());
        for (const auto& [pos, path] : byPosition)
            printedOrder +=
                md5Hex(readFile(path)) + " " + fs::path(path).filename().string() + "\n";
        EXPECT_EQ(readFile(bed.out() / "MD5SUMS"), printedOrder);
    }
}

// Hostile or broken customer installers: each run ends as described and nothing lands
// outside the run's own directories.
TEST(RepackageCommand, EndsOnBadInstallersWithoutWritingOutsideItsDirectories) {
    struct Scenario {
        std::string label;
        std::function<std::string(const fs::path& cwd, const fs::path& work)> payloads;
        int status;
        std::function<void(const ProcessResult&, Bed&)> check;
    };
    // This check requires that no LinuxInstaller file exists in the output directory.
    auto noInstallers = [](Bed& bed) {
        EXPECT_EQ(installersIn(bed.out(), "LinuxInstaller"), std::vector<std::string>{});
    };
    // A damaged payload ends the run before anything is fetched, naming the installer given.
    auto expectDamaged = [&](const ProcessResult& r, Bed& bed, std::size_t offset,
                             const std::string& cause) {
        // The whole of stderr must be this single line. The offset is the byte where the bad
        // member starts, and the path is cwd/LinuxInstaller even though the run was given a
        // relative path.
        EXPECT_EQ(r.err, "\rveqlpkg: Damaged payload at offset " + std::to_string(offset) + " in " +
                             (bed.cwd / "LinuxInstaller").string() + ": " + cause + "\n");
        // A request for any latest.txt counts as the download having started.
        for (const auto& path : bed.hosts.requestedPaths())
            EXPECT_EQ(path.find("latest.txt"), std::string::npos) << path;
        noInstallers(bed);
        EXPECT_FALSE(fs::exists(bed.out() / "MD5SUMS"));
    };
    auto builtAs = [](const std::string& kind) {
        // The kind is captured by value, so the returned check outlives the call to builtAs.
        return [kind](const ProcessResult& r, Bed& bed) {
            EXPECT_NE(r.out.find("RHEL8 " + kind + " Installer: "), std::string::npos) << r.out;
            EXPECT_EQ(installersIn(bed.out(), "LinuxInstaller").size(), 1u);
        };
    };
    const std::vector<Scenario> scenarios = {
        {"no payload at all: ends before any download",
         [](const fs::path&, const fs::path&) { return "just a stub, no member"s; }, 1,
         [&](const ProcessResult& r, Bed& bed) {
             EXPECT_EQ(r.err, "\rveqlpkg: No payloads found\n");
             EXPECT_NE(r.out.find("No payload found in "), std::string::npos) << r.out;
             for (const auto& path : bed.hosts.requestedPaths())
                 EXPECT_EQ(path.find("latest.txt"), std::string::npos) << path;
             noInstallers(bed);
         }},
        {"a member header cut short by the end of the file is no payload",
         [](const fs::path&, const fs::path&) { return "\x1F\x8B\x08\x00\x00\x00"s; }, 1,
         [&](const ProcessResult& r, Bed& bed) {
             EXPECT_EQ(r.err, "\rveqlpkg: No payloads found\n");
             noInstallers(bed);
         }},
        {"names that climb out: the tar is refused, a stored ../ name lands inside",
         [](const fs::path&, const fs::path& work) {
             // Tar members whose names climb upward make the whole tar refused. The plain gzip
             // members with ../ names are still stored, by their last element, and vantrel.xml is
             // recognised.
             return pythonTarGz(work,
                                "    reg(t, '../../../escape-tar', b'x')\n"
                                "    reg(t, 'ok/../../../../escape-tar2', b'x')\n") +
                    gzipMember("<cloud/>", "../../../vantrel.xml") +
                    gzipMember("y", "../../../escape-plain");
         },
         0,
         [&](const ProcessResult& r, Bed& bed) {
             EXPECT_NE(r.out.find("Copying Cloud credentials: [vantrel.xml]\n"), std::string::npos)
                 << r.out;
             builtAs("ZUV")(r, bed);
             // None of these names may appear in the working directory or in the output directory.
             for (const auto& dir : {bed.cwd.path(), bed.out()})
                 for (const auto& name :
                      {"escape-tar", "escape-tar2", "escape-plain", "vantrel.xml"})
                     EXPECT_FALSE(fs::exists(dir / name)) << (dir / name);
         }},
        {"a credential file that links outside ends the run unread",
         [](const fs::path& cwd, const fs::path& work) {
             // The link points at cwd/secret. The run must end with status 1 and never read the
             // file.
             return pythonTarGz(work,
                                "    sym(t, 'vantrel.xml', '" + (cwd / "secret").string() + "')\n");
         },
         1,
         [&](const ProcessResult& r, Bed& bed) {
             EXPECT_TRUE(std::regex_match(
                 r.err, std::regex("\rveqlpkg: management file " + quoteRegex(bed.out().string()) +
                                   "/tmp[0-9]+/customer/vantrel\\.xml is a symbolic link; it "
                                   "is not followed\n")))
                 << r.err;
             // The secret file is unchanged after the run.
             EXPECT_EQ(readFile(bed.cwd / "secret"), "proxy_host=secret\n");
             noInstallers(bed);
         }},
        {"a file written through a linked directory is refused",
         [](const fs::path& cwd, const fs::path& work) {
             // sub is a link to cwd, so writing sub/manifest would create cwd/manifest. The write
             // is refused and the run goes on as having no credentials.
             return pythonTarGz(work, "    sym(t, 'sub', '" + cwd.string() +
                                          "')\n"
                                          "    reg(t, 'sub/manifest', b'product_version=1\\n')\n");
         },
         0,
         [&](const ProcessResult& r, Bed& bed) {
             EXPECT_NE(r.out.find("WARNING: No credentials detected in "), std::string::npos)
                 << r.out;
             EXPECT_FALSE(fs::exists(bed.cwd / "manifest"));
             builtAs("Unknown")(r, bed);
         }},
        {"a payload cut short is damaged: the run ends before any download",
         [](const fs::path&, const fs::path& work) {
             const std::string bundle = tarGz(
                 work, {{"manifest", kManifest}, {"veq.slf", testsupport::randomBytes(250000, 3)}});
             return bundle.substr(0, bundle.size() - 100000);
         },
         1,
         [&](const ProcessResult& r, Bed& bed) {
             // The damaged member is the first one, so the offset is just the stub's length.
             expectDamaged(r, bed, kCustomerStub.size(), "unexpected EOF");
         }},
        {"a payload changed after its checksum is damaged",
         [](const fs::path&, const fs::path&) {
             std::string member = gzipMember("<vantrel key=\"0123456789\"/>", "vantrel.xml", 0);
             // Four bytes of the stored data change after the member was made, so the gzip
             // checksum no longer matches.
             member.replace(member.find("0123"), 4, "9999");
             return gzipMember(kManifest) + member;
         },
         1,
         [&](const ProcessResult& r, Bed& bed) {
             // The damaged member comes second, so the offset is the stub's length plus the
             // manifest member's length.
             expectDamaged(r, bed, kCustomerStub.size() + gzipMember(kManifest).size(),
                           "gzip: invalid checksum");
         }},
        {"a member header inside a member's data only splits a range: built as before",
         [](const fs::path&, const fs::path&) {
             // Bytes that look like a member header inside vantrel.xml's data must not start a new
             // member. The file comes through whole and is recognised as Cloud credentials.
             return gzipMember("<vantrel/>\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03<!-- -->"s,
                               "vantrel.xml", 0);
         },
         0,
         [&](const ProcessResult& r, Bed& bed) {
             EXPECT_NE(r.out.find("Copying Cloud credentials: [vantrel.xml]\n"), std::string::npos)
                 << r.out;
             builtAs("ZUV")(r, bed);
         }},
    };

    std::vector<std::unique_ptr<Bed>> beds;
    std::vector<testsupport::Background> runs;
    for (const auto& s : scenarios) {
        beds.push_back(std::make_unique<Bed>());
        Bed& bed = *beds.back();
        // Every Bed gets the secret file, so the link scenario has a real target.
        writeFile(bed.cwd / "secret", "proxy_host=secret\n");
        writeFile(bed.cwd / "LinuxInstaller",
                  kCustomerStub + s.payloads(bed.cwd.path(), bed.logs.path()));
        runs.push_back(
            bed.start({"--product", "ru9", "--platform", "rhel8", "repackage", "LinuxInstaller"}));
    }
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        SCOPED_TRACE(scenarios[i].label);
        const ProcessResult r = runs[i].wait();
        // The status is checked first; a mismatch skips the scenario's own checks.
        ASSERT_EQ(r.status, scenarios[i].status) << r.out << r.err;
        scenarios[i].check(r, *beds[i]);
        // The temporary directory goes on every ending.
        EXPECT_EQ(installersIn(beds[i]->out(), "tmp"), std::vector<std::string>{});
    }
}

// An installer that dl built goes through ex into its stub and bundle, and through rp into a
// managed installer with the four management files it carries.
TEST(RoundTrip, AnInstallerBuiltByDlExtractsToItsPartsAndRepackagesAsZavi) {
    Bed bed;
    // dl writes into the same output directory that ex and rp use later, along with their MD5SUMS.
    const ProcessResult dl = bed.runTool({"--product", "ru9", "--platform", "rhel8", "dl"});
    ASSERT_EQ(dl.status, 0) << dl.out << dl.err;
    // A dl installer is announced without a kind between the platform label and "Installer:".
    auto built = announced(dl.out, "RHEL8 Installer: (\\S+)\n");
    ASSERT_EQ(built.size(), 1u) << dl.out;
    const std::string installer = built[0];

    const ProcessResult ex = bed.runTool({"ex", installer});
    ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
    // ex extracts into a numbered ext folder in the output directory and reports how many payloads
    // it found.
    auto extracted = announced(
        ex.out, "\nExtracted 1 payloads to (" + quoteRegex(bed.out().string()) + "/ext[0-9]+)\n");
    ASSERT_EQ(extracted.size(), 1u) << ex.out;
    const fs::path dir = extracted[0];
    // The stub is saved as a file named LinuxInstaller next to the bundle's files.
    EXPECT_EQ(readFile(dir / "LinuxInstaller"), bed.repoStub());
    const Contents c = takeApart(installer, bed.repoStub().size(), bed.logs.path());
    std::set<std::string> names;
    // The extracted folder must hold exactly the stub plus every file GNU tar finds in the bundle.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    std::set<std::string> expected = {"LinuxInstaller"};
    for (const auto& [name, content] : c.files) {
        expected.insert(name);
        EXPECT_EQ(readFile(dir / name), content) << name;
    }
    EXPECT_EQ(names, expected);
    // dl's own bundle carries management files, which is what lets rp treat it as a ZAVI
    // installer.
    EXPECT_TRUE(expected.count("manifest") && expected.count("serdef.dat"));

    // rp takes the installer dl built as its customer installer.
    const ProcessResult rp =
        bed.runTool({"--product", "ru9", "--platform", "rhel8", "rp", installer});
    ASSERT_EQ(rp.status, 0) << rp.out << rp.err;
    EXPECT_NE(rp.out.find("Copying ZAVI credentials ["), std::string::npos) << rp.out;
    auto managed = announced(rp.out, "\nRHEL8 ZAVI Installer: (\\S+)\n");
    ASSERT_EQ(managed.size(), 1u) << rp.out;
    const Contents m = takeApart(managed[0], bed.repoStub().size(), bed.logs.path());
    // The managed installer holds the same members as the dl installer, and its four management
    // files are identical to those in dl's bundle.
    EXPECT_EQ(m.names, c.names);
    for (const auto& name : {"manifest", "vantrel.xml", "veq.slf", "serdef.dat"})
        EXPECT_EQ(m.files.at(name), c.files.at(name)) << name;
    // Two builds, two lines.
    EXPECT_EQ(splitLines(readFile(bed.out() / "MD5SUMS")),
              (std::vector<std::string>{
                  md5Hex(readFile(installer)) + " " + fs::path(installer).filename().string(),
                  md5Hex(readFile(managed[0])) + " " + fs::path(managed[0]).filename().string()}));
}

// ex on an installer whose last payload is cut short: what extracted stays for salvage, the
// final line counts it, and the run ends with the damage, status 1.
TEST(ExtractCommand, KeepsWhatADamagedInstallerHeldAndEndsWithTheDamage) {
    Bed bed;
    // Random content barely compresses, so cutting 5000 bytes off the member truncates its
    // compressed data.
    std::string cut = gzipMember(testsupport::randomBytes(20000, 4), "veq.slf");
    cut.resize(cut.size() - 5000);
    // The stub and one complete member come before the cut member, so the damage is reported at
    // head.size().
    const std::string head = kCustomerStub + gzipMember("<vantrel/>", "vantrel.xml");
    writeFile(bed.cwd / "LinuxInstaller", head + cut);
    const ProcessResult ex = bed.runTool({"ex", "LinuxInstaller"});
    ASSERT_EQ(ex.status, 1) << ex.out << ex.err;
    // The $ requires the Extracted line to be the last thing printed. It counts only the complete
    // member.
    auto extracted = announced(
        ex.out, "\nExtracted 1 payloads to (" + quoteRegex(bed.out().string()) + "/ext[0-9]+)\n$");
    ASSERT_EQ(extracted.size(), 1u) << ex.out;
    EXPECT_EQ(ex.err, "\rveqlpkg: Damaged payload at offset " + std::to_string(head.size()) +
                          " in " + (bed.cwd / "LinuxInstaller").string() + ": unexpected EOF\n");
    const fs::path dir = extracted[0];
    // Here the customer's stub is what gets kept, since ex does not replace it.
    EXPECT_EQ(readFile(dir / "LinuxInstaller"), kCustomerStub);
    EXPECT_EQ(readFile(dir / "vantrel.xml"), "<vantrel/>");
    // The cut member leaves no partial file behind.
    EXPECT_FALSE(fs::exists(dir / "veq.slf"));
}
