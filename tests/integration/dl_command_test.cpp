// The dl command end to end: the built tool against a sample release tree served under the
// repository's own host names over HTTPS, with and without the download options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>

#include "installer/installer.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/repo_host_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::md5sumOf;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::RepoFile;
using testsupport::RepoHosts;
using testsupport::run;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::splitLines;

const std::string kFatal = "\rveqlpkg: ";

std::string localMinute(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
    return buf;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// The repository paths of the packages the listing keeps for a platform: the generated
// packages of that architecture and the platform's scripts package.
std::vector<std::string> packagePaths(const SampleRepoOptions& options, const std::string& platform,
                                      const std::string& arch) {
    std::vector<std::string> paths;
    for (const auto& name : testsupport::packageNames(options.packageCount))
        paths.push_back(testsupport::packagePath(options, platform, name, arch));
    if (testsupport::isRpmPlatform(platform)) {
        paths.push_back(platform + "/pool/main/qorvn-scripts/" + arch +
                        "/qorvn-scripts-1.0.0.1-1.noarch.rpm");
    } else {
        paths.push_back(platform + "/pool/main/qorvn-scripts/qorvn-scripts_1.0.0.1_all.deb");
    }
    return paths;
}

// One installer's bundle, unpacked: members in archive order, and the directory they went to.
struct Unpacked {
    std::vector<std::string> members;
    fs::path dir;
};

class DlCommand : public ::testing::Test {
  protected:
    void serve(SampleRepo& repo) {
        repo.writeTo(tree.path());
        hosts.server().serveDirectory(tree.path());
    }

    ProcessResult dl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--product", "ru9"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("dl");
        return testsupport::runTool(all, hosts.options(cwd.path()));
    }

    fs::path outDir() const { return cwd.path() / "REZURazeduv"; }

    // A cache filled by a run for rhel8 (whose output is removed again), and the entry of the
    // platform's agent-core package in it.
    struct WarmCache {
        std::string stub;  // the stub's bytes; empty when the run that fills the cache failed
        fs::path cache;
        std::vector<std::string> args;  // the arguments of a run for rhel8 with that cache
        std::string path;               // the package's path in the repository
        std::string digest;
        fs::path entry;
    };
    WarmCache warmCache(SampleRepo& repo) {
        serve(repo);
        WarmCache warm;
        warm.cache = scratch.path() / "cache";
        warm.args = {"--platform", "rhel8", "--cache-dir", warm.cache.string()};
        const ProcessResult filled = dl(warm.args);
        EXPECT_EQ(filled.status, 0) << filled.err;
        if (filled.status != 0) return warm;
        fs::remove_all(outDir());
        warm.stub = SampleRepo::contentOf(*repo.find("misc/LinuxInstaller"));
        warm.path = testsupport::packagePath(repo.options(), "rhel8", "agent-core", "x86_64");
        warm.digest = SampleRepo::digestOf(*repo.find(warm.path));
        warm.entry = warm.cache / "md5" / warm.digest.substr(0, 2) / warm.digest;
        return warm;
    }

    // Returns the names in the output directory.
    std::vector<std::string> outEntries() const {
        std::vector<std::string> names;
        if (!fs::exists(outDir())) return names;
        for (const auto& e : fs::directory_iterator(outDir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Checks that the installer is the stub followed by a bundle that GNU tar, bsdtar and
    // Python's tarfile read alike, unpacks it and checks its md5sum.txt with md5sum -c.
    Unpacked unpack(const fs::path& installer, const std::string& stub) {
        Unpacked result;
        struct stat st {};
        EXPECT_EQ(::stat(installer.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << installer;
        const std::string bytes = readFile(installer);
        EXPECT_TRUE(bytes.compare(0, stub.size(), stub) == 0) << "does not start with the stub";
        const std::string offset = std::to_string(stub.size() + 1);

        result.dir = scratch.path() / installer.filename();
        fs::create_directories(result.dir);
        const std::string bundle = "tail -c +" + offset + " \"$0\" | ";
        auto extracted =
            run({"sh", "-c", bundle + "tar -xzf - -C \"$1\"", installer.string(), result.dir});
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        auto gnu = run({"sh", "-c", bundle + "tar -tzf -", installer.string()});
        EXPECT_EQ(gnu.status, 0) << gnu.err;
        result.members = splitLines(gnu.out);
        auto bsd = run({"sh", "-c", bundle + "bsdtar -tzf -", installer.string()});
        EXPECT_EQ(bsd.out, gnu.out) << bsd.err;

        // Python's tarfile reads GNU headers' time fields as a name prefix, so only the
        // contents are compared, member by member in archive order.
        auto py = run({"sh", "-c",
                       bundle + "python3 -c 'import hashlib,sys,tarfile\n"
                                "t=tarfile.open(fileobj=sys.stdin.buffer,mode=\"r|gz\")\n"
                                "for m in t:\n"
                                " print(hashlib.md5(t.extractfile(m).read()).hexdigest())'",
                       installer.string()});
        EXPECT_EQ(py.status, 0) << py.err;
        std::vector<std::string> digests;
        for (const auto& m : result.members) digests.push_back(md5sumOf(result.dir / m));
        // A name listed twice unpacks to one file; both members hold the same bytes.
        EXPECT_EQ(splitLines(py.out), digests);

        auto checked = run({"sh", "-c", "cd \"$0\" && md5sum -c --quiet md5sum.txt", result.dir});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(splitLines(readFile(result.dir / "md5sum.txt")).size(),
                  result.members.size() - 1);
        return result;
    }

    // Checks the members after the packages: the management files and the checksum list.
    void expectManagementFiles(const Unpacked& u) {
        ASSERT_GE(u.members.size(), 5u);
        const std::vector<std::string> tail(u.members.end() - 5, u.members.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"manifest", "vantrel.xml", "veq.slf",
                                                  "serdef.dat", "md5sum.txt"}));
        EXPECT_EQ(readFile(u.dir / "manifest"), manifestText("VEQ14.3RU9"));
        for (const char* name : {"vantrel.xml", "veq.slf", "serdef.dat"})
            EXPECT_EQ(fs::file_size(u.dir / name), 0u) << name;
    }

    // Checks that the listed packages are the repository's files, in any order.
    void expectPackages(const Unpacked& u, std::size_t from, SampleRepo& repo,
                        const std::vector<std::string>& paths) {
        std::vector<std::string> want;
        for (const auto& p : paths) want.push_back(baseName(p));
        ASSERT_GE(u.members.size(), from + want.size());
        std::vector<std::string> got(u.members.begin() + static_cast<long>(from),
                                     u.members.begin() + static_cast<long>(from + want.size()));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        for (const auto& p : paths) {
            const RepoFile* file = repo.find(p);
            ASSERT_NE(file, nullptr) << p;
            EXPECT_TRUE(readFile(u.dir / baseName(p)) == SampleRepo::contentOf(*file)) << p;
        }
    }

    // Checks that MD5SUMS holds one line per installer, with its true digest.
    void expectChecksumFile(const std::vector<fs::path>& installers) {
        std::vector<std::string> want;
        for (const auto& i : installers) want.push_back(md5sumOf(i) + " " + i.filename().string());
        auto got = splitLines(readFile(outDir() / "MD5SUMS"));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }

    RepoHosts hosts;
    ScratchDir tree;
    ScratchDir cwd;
    ScratchDir scratch;
};

}  // namespace

TEST_F(DlCommand, BuildsOneInstallerPerPlatformWithItsOwnPackages) {
    SampleRepo repo;
    serve(repo);
    const struct {
        std::vector<std::string> args;
        std::string stub;                           // repository path of the stub
        std::map<std::string, std::string> archOf;  // platform -> architecture word
    } cases[] = {
        {{"--platform", "rhel8 ub22"},
         "misc/LinuxInstaller",
         {{"rhel8", "x86_64"}, {"ubuntu22", "amd64"}}},
        {{"--arch", "arm64", "--platform", "el8 el9"},
         "misc/LinuxInstaller.ARM64",
         {{"rhel8", "aarch64"}, {"rhel9", "aarch64"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stub);
        fs::remove_all(outDir());
        const std::time_t before = std::time(nullptr);
        ProcessResult r = dl(c.args);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");

        const std::string stub = SampleRepo::contentOf(*repo.find(c.stub));
        std::vector<fs::path> installers;
        for (const auto& [platform, arch] : c.archOf) {
            SCOPED_TRACE(platform);
            std::string upper = platform;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
            const std::string label = upper + " Installer: ";
            const auto at = r.out.find(label);
            ASSERT_NE(at, std::string::npos) << r.out;
            const fs::path installer =
                r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
            EXPECT_TRUE(fs::equivalent(installer.parent_path(), outDir())) << installer;

            const std::string prefix =
                "LinuxInstaller_unmanaged." + platform + "." + arch + ".veq14.3ru9.";
            const std::string name = installer.filename().string();
            ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
            const std::string stamp = name.substr(prefix.size());
            EXPECT_EQ(stamp.size(), 12u) << name;
            EXPECT_GE(stamp, localMinute(before));
            EXPECT_LE(stamp, localMinute(after));

            const Unpacked u = unpack(installer, stub);
            EXPECT_EQ(u.members.size(), 4u + 5u);
            expectPackages(u, 0, repo, packagePaths(repo.options(), platform, arch));
            expectManagementFiles(u);
            installers.push_back(installer);
        }
        // The installers and their checksum list, nothing else: the temporary directory is gone.
        std::vector<std::string> want{"MD5SUMS"};
        for (const auto& i : installers) want.push_back(i.filename().string());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(outEntries(), want);
        expectChecksumFile(installers);
    }
}

// Both rhel platforms list the same scripts package file: fetched once, bundled twice.
TEST_F(DlCommand, UberBuildsOneCombinedInstallerHoldingEveryPlatformsPackages) {
    SampleRepo repo;
    serve(repo);
    ProcessResult r = dl({"--uber", "--verbose", "--platform", "rhel8 rhel9"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* label : {"RHEL8 Installer: ", "RHEL9 Installer: "})
        EXPECT_EQ(r.out.find(label), std::string::npos) << "no per-platform installer";
    EXPECT_NE(r.out.find("\nBuilding Combined Installer with files:\n ["), std::string::npos);

    const std::string label = "COMBINED Unmanaged Installer: ";
    const auto at = r.out.find(label);
    ASSERT_NE(at, std::string::npos) << r.out;
    const fs::path installer =
        r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
    EXPECT_EQ(
        installer.filename().string().rfind("LinuxInstaller.COMBINED_unmanaged.veq14.3ru9.", 0),
        0u);
    EXPECT_EQ(outEntries(), (std::vector<std::string>{installer.filename().string(), "MD5SUMS"}));
    expectChecksumFile({installer});

    const Unpacked u = unpack(installer, SampleRepo::contentOf(*repo.find("misc/LinuxInstaller")));
    ASSERT_EQ(u.members.size(), 4u + 4u + 5u);
    // Platform after platform, in whichever order the run walked them.
    auto rhel8 = packagePaths(repo.options(), "rhel8", "x86_64");
    auto rhel9 = packagePaths(repo.options(), "rhel9", "x86_64");
    const bool rhel8First = std::any_of(u.members.begin(), u.members.begin() + 4, [](auto& m) {
        return m.find(".el8.") != std::string::npos;
    });
    expectPackages(u, 0, repo, rhel8First ? rhel8 : rhel9);
    expectPackages(u, 4, repo, rhel8First ? rhel9 : rhel8);
    expectManagementFiles(u);
    const std::string shared = "qorvn-scripts-1.0.0.1-1.noarch.rpm";
    EXPECT_EQ(std::count(u.members.begin(), u.members.end(), shared), 2);
    // md5sum.txt names it twice too, among one line per other member.
    const auto sums = splitLines(readFile(u.dir / "md5sum.txt"));
    EXPECT_EQ(sums.size(), 12u);
    EXPECT_EQ(std::count_if(sums.begin(), sums.end(),
                            [&](const std::string& l) { return l.ends_with(" " + shared); }),
              2);
}

// Platforms with fewer than two packages drop out of the listing.
TEST_F(DlCommand, WithNoPlatformLeftOnlyTheCombinedBuildMakesAnInstaller) {
    SampleRepoOptions options;
    options.packageCount = 1;
    options.scripts = false;
    options.noise = false;
    SampleRepo repo(options);
    serve(repo);

    ProcessResult plain = dl({"--platform", "rhel8 ub22"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("Downloading Stub from Repo: "), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("Installer: "), std::string::npos) << plain.out;
    EXPECT_EQ(outEntries(), std::vector<std::string>{});

    // The installer's announcement is printed whatever --quiet says.
    ProcessResult uber = dl({"--uber", "--quiet", "--platform", "rhel8 ub22"});
    ASSERT_EQ(uber.status, 0) << uber.out << uber.err;
    const std::string label = "COMBINED Unmanaged Installer: ";
    const auto at = uber.out.find(label);
    ASSERT_NE(at, std::string::npos) << uber.out;
    const fs::path installer =
        uber.out.substr(at + label.size(), uber.out.find('\n', at) - at - label.size());
    const Unpacked u = unpack(installer, SampleRepo::contentOf(*repo.find("misc/LinuxInstaller")));
    EXPECT_EQ(u.members.size(), 5u);
    expectManagementFiles(u);
    expectChecksumFile({installer});
}

TEST_F(DlCommand, PackageWithTheWrongDigestEndsTheRunBeforeAnyInstaller) {
    SampleRepo repo;
    const std::string bad =
        testsupport::packagePath(repo.options(), "rhel8", "agent-core", "x86_64");
    repo.find(bad)->listedDigest = std::string(32, 'f');
    serve(repo);
    ProcessResult r = dl({"--platform", "rhel8 ub22"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kFatal + "MD5 mismatch for package: " + baseName(bad) + "\n");
    EXPECT_EQ(r.out.find("Installer: "), std::string::npos) << r.out;
    EXPECT_EQ(outEntries(), std::vector<std::string>{}) << "no installer, no temporary directory";
}

// A full disk (here: the file size limit) while the installer is written: the run ends with
// the write error, and no file appears under an installer's name.
TEST_F(DlCommand, FailedInstallerWriteLeavesNoInstallerAndNoChecksumLine) {
    SampleRepo repo;
    RepoFile stub = *repo.find("misc/LinuxInstaller");
    stub.content = SampleRepo::contentOf(stub) + std::string(300 * 1024, 'S');
    repo.add(stub);
    serve(repo);
    // Every download and the bundle fit below the limit; stub plus bundle does not.
    const std::string limit = std::to_string(stub.content->size() + 8 * 1024);
    std::vector<std::string> argv{
        "sh",         "-c",        "trap '' XFSZ; exec prlimit --fsize=" + limit + " \"$0\" \"$@\"",
        VEQLPKG_BIN,  "--product", "ru9",
        "--platform", "rhel8",     "dl"};
    ProcessResult r = run(argv, hosts.options(cwd.path()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.rfind(kFatal + "write ", 0), 0u) << r.err;
    // The failing write is the installer's own (its name), not one of the downloads.
    EXPECT_NE(r.err.find("/LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9."), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with(": file too large\n")) << r.err;
    EXPECT_EQ(r.out.find("Installer: "), std::string::npos) << r.out;
    EXPECT_EQ(outEntries(), std::vector<std::string>{});
}

namespace {

// Returns text with the installers' time stamps replaced, so that runs a minute apart compare.
std::string withoutStamps(const std::string& text) {
    static const std::regex stamp("\\.[0-9]{12}\\b");
    return std::regex_replace(text, stamp, ".@STAMP@");
}

const std::vector<std::string> kTwoPlatforms{"--platform", "rhel8 ub22"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace

TEST_F(DlCommand, PlatformsListingOneFileNameWithOtherContentEachBundleTheirOwn) {
    SampleRepo repo;
    const std::string otherPath =
        testsupport::packagePath(repo.options(), "debian11", "agent-core", "amd64");
    repo.find(otherPath)->seed += 7;
    serve(repo);
    const std::string stub = SampleRepo::contentOf(*repo.find("misc/LinuxInstaller"));

    ProcessResult r = dl({"--platform", "ubuntu22 debian11"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* platform : {"ubuntu22", "debian11"}) {
        SCOPED_TRACE(platform);
        fs::path installer;
        for (const auto& name : outEntries()) {
            if (name.rfind("LinuxInstaller_unmanaged." + std::string(platform) + ".", 0) == 0)
                installer = outDir() / name;
        }
        ASSERT_FALSE(installer.empty());
        const Unpacked u = unpack(installer, stub);  // md5sum.txt checked with md5sum -c
        expectPackages(u, 0, repo, packagePaths(repo.options(), platform, "amd64"));
    }

    fs::remove_all(outDir());
    ProcessResult uber = dl({"--uber", "--platform", "ubuntu22 debian11"});
    EXPECT_EQ(uber.status, 1);
    EXPECT_NE(uber.err.find(kFatal + "Package file " + baseName(otherPath) +
                            " differs between platforms "),
              std::string::npos)
        << uber.err;
    EXPECT_EQ(outEntries(), std::vector<std::string>{});
}

TEST_F(DlCommand, JobsAndTheCachePrintWhatAPlainRunPrintsAndAWarmCacheFetchesOnlyTheLists) {
    SampleRepo repo;
    serve(repo);
    const std::string cache = (scratch.path() / "cache").string();
    ProcessResult plain = dl(kTwoPlatforms);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;

    const std::vector<std::vector<std::string>> runs = {
        {"--jobs", "4"},
        {"-cache-dir", cache},                 // fills the cache
        {"--jobs=3", "--cache-dir=" + cache},  // takes every package and the stub from it
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        const std::size_t before = hosts.requestedPaths().size();
        ProcessResult r = dl(with(args, kTwoPlatforms));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(withoutStamps(r.out), withoutStamps(plain.out));
        EXPECT_EQ(r.err, "");
        if (&args == &runs.back()) {
            const auto paths = hosts.requestedPaths();
            std::vector<std::string> asked;
            for (std::size_t i = before; i < paths.size(); ++i) asked.push_back(baseName(paths[i]));
            std::sort(asked.begin(), asked.end());
            EXPECT_EQ(asked,
                      (std::vector<std::string>{"latest.txt", "md5.txt", "releaseinfo.json"}));
        }
    }
}

// Packages are bundled straight from a warm cache: a damaged entry never reaches an
// installer; the run warns, fetches the file, removes the entry and builds the installer whole.
TEST_F(DlCommand, AWarmCacheWithADamagedEntryStillBuildsWholeInstallers) {
    SampleRepo repo;
    const WarmCache warm = warmCache(repo);
    ASSERT_FALSE(warm.stub.empty());
    const auto& [stub, cache, args, path, digest, entry] = warm;
    std::string bytes = readFile(entry);
    bytes[bytes.size() / 2] ^= 1;
    testsupport::writeFile(entry, bytes);

    ProcessResult r = dl(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("veqlpkg: warning: " + baseName(path) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not match its digest; removed"), std::string::npos) << r.err;
    EXPECT_EQ(md5sumOf(entry), digest);
    fs::path installer;
    for (const auto& name : outEntries())
        if (name.rfind("LinuxInstaller_unmanaged.rhel8.", 0) == 0) installer = outDir() / name;
    ASSERT_FALSE(installer.empty());
    const Unpacked u = unpack(installer, stub);
    expectPackages(u, 0, repo, packagePaths(repo.options(), "rhel8", "x86_64"));
    expectChecksumFile({installer});
}

// An entry far larger than its file (planted, or grown by damage) on a small output disk: a
// failure of the entry, not of the run, which fetches the file, frees the space and builds the
// installer whole.
TEST_F(DlCommand, AnOversizedEntryThatFillsTheDiskIsFetchedInstead) {
    if (::geteuid() != 0 || run({"unshare", "-m", "sh", "-c",
                                 "mount -t tmpfs -o size=64k tmpfs \"$0\"", scratch.path()})
                                    .status != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    SampleRepo repo;
    const WarmCache warm = warmCache(repo);
    ASSERT_FALSE(warm.stub.empty());
    const auto& [stub, cache, args, path, digest, entry] = warm;
    fs::resize_file(entry, 256u << 20);  // sparse: no space taken in the cache

    fs::create_directories(outDir());
    // The run's output directory on a 4 MiB disk of its own, copied out for the checks.
    const fs::path copy = scratch.path() / "out";
    fs::create_directories(copy);
    ProcessResult r = run({"unshare", "-m", "sh", "-c",
                           "out=$0 copy=$1; shift\n"
                           "mount -t tmpfs -o size=4m tmpfs \"$out\" || exit 90\n"
                           "\"$@\"; status=$?\n"
                           "cp -a \"$out/.\" \"$copy\" || exit 91\n"
                           "exit $status",
                           outDir().string(), copy.string(), VEQLPKG_BIN, "--product", "ru9",
                           "--platform", "rhel8", "--cache-dir", cache.string(), "dl"},
                          hosts.options(cwd.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Its zeros pack small, so the bundle fails on its digest; the fetch that follows refuses
    // the entry when copying it fills the disk.
    EXPECT_NE(r.err.find("veqlpkg: warning: " + baseName(path) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fetching it again\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": no space left on device; cache entry "), std::string::npos) << r.err;
    EXPECT_EQ(md5sumOf(entry), digest) << "the fetch put the file in place of the entry";
    fs::path installer;
    for (const auto& e : fs::directory_iterator(copy)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.rfind("tmp", 0), std::string::npos) << "left behind: " << name;
        if (name.rfind("LinuxInstaller_unmanaged.rhel8.", 0) == 0) installer = e.path();
    }
    ASSERT_FALSE(installer.empty());
    const Unpacked u = unpack(installer, stub);
    expectPackages(u, 0, repo, packagePaths(repo.options(), "rhel8", "x86_64"));
}

TEST_F(DlCommand, RunsSharingOneCacheAtOnceBothBuildTheirInstallers) {
    SampleRepoOptions options;
    options.packageSize = 2 * 1024 * 1024;
    SampleRepo repo(options);
    serve(repo);
    const std::string cache = (scratch.path() / "cache").string();
    ScratchDir first;
    ScratchDir second;
    const std::vector<std::string> args = {"--product",  "ru9",        "--cache-dir", cache,
                                           "--platform", "rhel8 ub22", "dl"};
    auto a = testsupport::startTool(args, scratch.path(), hosts.options(first.path()));
    auto b = testsupport::startTool(args, scratch.path(), hosts.options(second.path()));
    ProcessResult ra = a.wait();
    ProcessResult rb = b.wait();
    ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
    auto relative = [](std::string text, const fs::path& dir) {
        for (auto at = text.find(dir.string()); at != std::string::npos;
             at = text.find(dir.string()))
            text.replace(at, dir.string().size(), "@CWD@");
        return withoutStamps(text);
    };
    EXPECT_EQ(relative(ra.out, first.path()), relative(rb.out, second.path()));

    // Every entry holds the bytes its name says; partial files are gone.
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(cache) / "md5")) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(md5sumOf(e.path()), e.path().filename().string());
        ++entries;
    }
    EXPECT_EQ(entries, 4u + 4u + 1u) << "the packages of both platforms and the stub";
    EXPECT_TRUE(fs::is_empty(fs::path(cache) / "partial"));
}

TEST_F(DlCommand, ProgressLineGoesOnlyToATerminalAndChangesNothingElse) {
    SampleRepo repo;
    serve(repo);
    ProcessResult plain = dl(kTwoPlatforms);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    testsupport::ProcessOptions terminal = hosts.options(cwd.path());
    terminal.stderrOnTerminal = true;
    const std::vector<std::string> args = {"--product", "ru9", "--platform", "rhel8 ub22"};

    ProcessResult shown = testsupport::runTool(with(with(args, {"--progress"}), {"dl"}), terminal);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_EQ(withoutStamps(shown.out), withoutStamps(plain.out));
    EXPECT_NE(shown.err.find("\rDownloading "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" files, "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("\rBundling "), std::string::npos) << shown.err;
    EXPECT_EQ(shown.err.find('\n'), std::string::npos) << "never a line of its own";

    // On a terminal the line is on by default; a file's progress = false, --no-progress,
    // --quiet and TERM=dumb turn the default off, and nothing reaches a pipe.
    const fs::path offFile = scratch.path() / "progress-off.toml";
    testsupport::writeFile(offFile, "progress = false\n");
    struct Case {
        std::string what;
        std::vector<std::string> options;
        std::map<std::string, std::optional<std::string>> env;
        bool onTerminal;
        bool shown;
    };
    const Case cases[] = {
        {"on by default on a terminal", {}, {{"TERM", "xterm"}}, true, true},
        {"switched off again", {"--progress", "--no-progress"}, {}, true, false},
        {"switched off by default", {"--no-progress"}, {}, true, false},
        {"switched off in a file", {}, {{"VEQLPKG_CONFIG", offFile.string()}}, true, false},
        {"asked for over a file",
         {"--progress"},
         {{"VEQLPKG_CONFIG", offFile.string()}},
         true,
         true},
        {"quiet", {"--quiet"}, {}, true, false},
        {"a dumb terminal", {}, {{"TERM", "dumb"}}, true, false},
        {"standard error is no terminal", {"--progress"}, {}, false, false},
        {"a pipe by default", {}, {{"TERM", "xterm"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ProcessOptions o = hosts.options(cwd.path());
        o.stderrOnTerminal = c.onTerminal;
        for (const auto& [name, value] : c.env) o.env[name] = value;
        ProcessResult r = testsupport::runTool(with(with(args, c.options), {"dl"}), o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (c.options != std::vector<std::string>{"--quiet"}) {
            EXPECT_EQ(withoutStamps(r.out), withoutStamps(plain.out));
        }
        EXPECT_EQ(r.err.find("\rDownloading ") != std::string::npos, c.shown) << r.err;
        if (!c.shown) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(DlCommand, DownloadOptionsOutOfRangeAreRejectedAndAnUnusableCacheIsOnlyAWarning) {
    SampleRepo repo;
    serve(repo);
    const struct {
        std::vector<std::string> args;
        std::string complaint;
    } rejected[] = {
        {{"--jobs", "0"}, "invalid value \"0\" for flag -jobs: must be from 1 to 16"},
        {{"--jobs=17"}, "invalid value \"17\" for flag -jobs: must be from 1 to 16"},
        {{"-cache-max", "12X"}, "invalid value \"12X\" for flag -cache-max: invalid size"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.complaint);
        ProcessResult r = dl(with(c.args, kTwoPlatforms));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.complaint + "\n");
        EXPECT_NE(r.out.find("Required arguments:"), std::string::npos) << "the help text follows";
        EXPECT_EQ(outEntries(), std::vector<std::string>{});
    }

    testsupport::writeFile(scratch.path() / "file", "not a directory");
    const std::string unusable = (scratch.path() / "file/cache").string();
    ProcessResult r = dl(with({"--cache-dir", unusable}, kTwoPlatforms));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("veqlpkg: warning: cache directory " + unusable + " cannot be used (", 0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}
