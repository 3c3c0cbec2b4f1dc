#include "installer/installer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "installer/bundle.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::md5sumOf;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::run;
using testsupport::writeFile;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// How a call that was meant to fail ended.
struct Outcome {
    enum Kind { Returned, Fatal, LogFatal } kind = Returned;
    std::string text;
};

Outcome outcomeOf(const std::function<Status()>& body) {
    Status st = body();
    if (st) return {Outcome::Returned, ""};
    return {st.error().ending == Ending::LogLine ? Outcome::LogFatal : Outcome::Fatal,
            st.error().text};
}

// Runs body in a forked child (so that resource limits set there stay there) and returns
// how it ended, passed back through a file in dir.
Outcome outcomeInChild(const fs::path& dir, const std::function<Status()>& body) {
    const fs::path report = dir / "child-ending";
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        Outcome e = outcomeOf(body);
        writeFile(report, std::to_string(e.kind) + "\n" + e.text);
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    const std::string text = readFile(report);
    const auto nl = text.find('\n');
    return {static_cast<Outcome::Kind>(std::stoi(text.substr(0, nl))), text.substr(nl + 1)};
}

class Installer : public ::testing::Test {
  protected:
    void SetUp() override {
        startDir_ = fs::current_path();
        dirs.workDir = (root / "work").string();
        dirs.outDir = (root / "out").string();
        dirs.tempDir = (root / "out" / "tmp42").string();
        selection.productName = "VEQ14.3RU9";
        fs::create_directories(dirs.workDir);
        fs::create_directories(dirs.tempDir);
        fs::current_path(dirs.workDir);
    }
    void TearDown() override { fs::current_path(startDir_); }

    fs::path temp(const std::string& name) const { return fs::path(dirs.tempDir) / name; }
    fs::path out(const std::string& name) const { return fs::path(dirs.outDir) / name; }

    // A stub, one package listed with its repository digest, and the management files.
    std::vector<std::string> prepareFiles(std::size_t stubSize, std::size_t packageSize) {
        writeFile(temp("LinuxInstaller"), randomBytes(stubSize, 7));
        writeFile(temp("a.rpm"), randomBytes(packageSize, 8));
        auto pkg = std::make_shared<Package>();
        pkg->name = "a";
        pkg->filename = "a.rpm";
        pkg->md5sum = md5sumOf(temp("a.rpm"));
        packageTable["rhel8"]["a"] = pkg;
        std::vector<std::string> files{"a.rpm"};
        auto management = createManifestFiles(dirs.tempDir, selection.productName);
        EXPECT_TRUE(management);
        if (management) files.insert(files.end(), management->begin(), management->end());
        return files;
    }

    // Returns the names in the temporary directory that buildInstaller has no business leaving.
    std::vector<std::string> strayTempEntries() const {
        std::vector<std::string> stray;
        for (const auto& e : fs::directory_iterator(dirs.tempDir)) {
            const std::string name = e.path().filename().string();
            if (name != "LinuxInstaller" && name != "a.rpm" &&
                std::find(manifestFileNames.begin(), manifestFileNames.end(), name) ==
                    manifestFileNames.end())
                stray.push_back(name);
        }
        return stray;
    }

    // Returns the build's parts as buildInstaller takes them.
    BuildContext build() {
        return BuildContext{settings, selection, dirs, packageTable, console, systemClock()};
    }

    testsupport::ScratchDir root;
    Settings settings;
    Selection selection;
    RunDirs dirs;
    PackageTable packageTable;
    BufferConsole console;

  private:
    fs::path startDir_;
};

}  // namespace

TEST(ManifestText, NamesTheProductVersionWithOneLeadingVeqRemoved) {
    const struct {
        std::string product;
        std::string version;
    } cases[] = {
        {"VEQ14.3RU9", "14.3RU9"}, {"14.3RU9", "14.3RU9"}, {"VEQ", ""},
        {"veq14.3", "veq14.3"},    {"VEQVEQ1", "VEQ1"},    {"XVEQ1", "XVEQ1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        const std::string text = manifestText(c.product);
        EXPECT_EQ(text, "product_id=ZAVI\nproduct_version=" + c.version +
                            "\nproxy_host=\nproxy_port=0\nproxy_httpsport=0\nproxy_user=\n"
                            "proxy_password=\nproxy_type=DISABLED\nrepo_url=\n");
        EXPECT_EQ(text.size(), 134u + c.version.size());
    }
}

TEST_F(Installer, ManagementFilesAreWrittenWithTheManifestRewrittenAndPlaceholdersKept) {
    writeFile(temp("manifest"), std::string(500, 'x'));
    writeFile(temp("veq.slf"), "customer licence");
    const auto names = createManifestFiles(dirs.tempDir, selection.productName);

    EXPECT_EQ(names,
              (std::vector<std::string>{"manifest", "vantrel.xml", "veq.slf", "serdef.dat"}));
    EXPECT_EQ(readFile(temp("manifest")), manifestText("VEQ14.3RU9"));
    EXPECT_EQ(readFile(temp("veq.slf")), "customer licence");
    const unsigned expectedMode = 0640 & ~currentUmask();
    for (const char* name : {"vantrel.xml", "serdef.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(temp(name)), 0u);
        EXPECT_EQ(modeOf(temp(name)), expectedMode);
    }
}

TEST_F(Installer, ManagementFileFailuresEndTheRunTheirOwnWay) {
    const std::string missing = (root / "gone" / "tmp1").string();
    // The placeholder path ends with a dated log line and no clean-up.
    Outcome empty = outcomeOf([&] { return createEmptyFile(missing + "/veq.slf"); });
    EXPECT_EQ(empty.kind, Outcome::LogFatal);
    EXPECT_EQ(empty.text, "open " + missing + "/veq.slf: no such file or directory");
    // The manifest takes the common fatal path.
    auto manifest = createManifestFiles(missing, selection.productName);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().ending, Ending::FatalLine);
    EXPECT_EQ(manifest.error().text, "open " + missing + "/manifest: no such file or directory");
}

TEST_F(Installer, AManifestThatCannotBeWrittenWholeEndsTheRun) {
    // A full disk, with the manifest's name leading to /dev/full.
    fs::create_symlink("/dev/full", temp("manifest"));
    auto manifest = createManifestFiles(dirs.tempDir, selection.productName);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().ending, Ending::FatalLine);
    EXPECT_EQ(manifest.error().text,
              "write " + temp("manifest").string() + ": no space left on device");
}

TEST_F(Installer, IsTheStubFollowedByTheBundleWithModeSevenHundredAndItsChecksumLine) {
    const auto files = prepareFiles(40 * 1024 + 3, 100 * 1024);
    writeFile(out("MD5SUMS"), "0123456789abcdef0123456789abcdef earlier\n");
    // An installer of the same name from an earlier run (same minute) is replaced.
    const fs::path first = out("LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.202612141530");
    writeFile(first, "left by an earlier run");
    fs::permissions(first, fs::perms::owner_read | fs::perms::group_read);
    const fs::path second = out("LinuxInstaller.COMBINED_unmanaged.veq14.3ru9.202612141531");

    // With a source date the bundle is the same whenever it is made: the bundle written into
    // the installer is byte for byte the one written into a file of its own.
    settings.sourceDate = 1700000000;
    const mode_t savedMask = ::umask(077);  // the final mode is set, not masked
    ASSERT_TRUE(buildInstaller(build(), temp("LinuxInstaller").string(), first.string(), files));
    ASSERT_TRUE(buildInstaller(build(), temp("LinuxInstaller").string(), second.string(),
                               {"manifest", "vantrel.xml"}));
    ::umask(savedMask);
    const std::string firstBundlePath = (root / "first.tgz").string();
    const std::string secondBundlePath = (root / "second.tgz").string();
    ASSERT_TRUE(bundlePackages(build(), firstBundlePath, files));
    ASSERT_TRUE(bundlePackages(build(), secondBundlePath, {"manifest", "vantrel.xml"}));
    const std::string firstBundle = readFile(firstBundlePath);

    const std::string stub = readFile(temp("LinuxInstaller"));
    const std::string installer = readFile(first);
    ASSERT_EQ(installer.size(), stub.size() + firstBundle.size());
    EXPECT_TRUE(installer.substr(0, stub.size()) == stub);
    EXPECT_TRUE(installer.substr(stub.size()) == firstBundle);
    EXPECT_TRUE(readFile(second) == stub + readFile(secondBundlePath));
    EXPECT_EQ(modeOf(first), 0700u);
    EXPECT_EQ(modeOf(second), 0700u);

    // The bundle behind the stub is the listed files and their checksum list.
    auto members = run({"sh", "-c", "tail -c +$1 \"$2\" | tar -tzf -", "sh",
                        std::to_string(stub.size() + 1), first.string()});
    EXPECT_EQ(members.out, "a.rpm\nmanifest\nvantrel.xml\nveq.slf\nserdef.dat\nmd5sum.txt\n")
        << members.err;

    EXPECT_EQ(readFile(out("MD5SUMS")), "0123456789abcdef0123456789abcdef earlier\n" +
                                            md5sumOf(first) + " " + first.filename().string() +
                                            "\n" + md5sumOf(second) + " " +
                                            second.filename().string() + "\n");
    EXPECT_EQ(strayTempEntries(), std::vector<std::string>{});
    EXPECT_EQ(fs::current_path(), fs::path(dirs.workDir));
}

// A write that fails half way (here: the file size limit, as a full disk would) leaves no
// file under the installer's name, an earlier installer of that name untouched, no checksum
// line and nothing half-built in the temporary directory.
TEST_F(Installer, FailedWriteLeavesNeitherAnInstallerNorAChecksumLine) {
    const std::size_t stubSize = 256 * 1024;
    const auto files = prepareFiles(stubSize, 64 * 1024);  // bundle about 65 KiB
    const std::string md5sums = "0123456789abcdef0123456789abcdef earlier\n";
    writeFile(out("MD5SUMS"), md5sums);
    const struct {
        const char* what;
        rlim_t limit;
        Outcome::Kind kind;
        std::string prefix;
    } cases[] = {
        {"copying the stub", 128 * 1024, Outcome::Fatal, "write "},
        {"writing the bundle", stubSize + 32 * 1024, Outcome::Fatal, "write "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path installer = out("LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.1");
        writeFile(installer, "an earlier, complete installer");
        Outcome e = outcomeInChild(root.path(), [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{c.limit, c.limit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::abort();
            return buildInstaller(build(), temp("LinuxInstaller").string(), installer.string(),
                                  files);
        });
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.text.rfind(c.prefix + dirs.tempDir + "/", 0), 0u) << e.text;
        EXPECT_TRUE(e.text.ends_with("/" + installer.filename().string() + ": file too large"))
            << e.text;
        EXPECT_EQ(readFile(installer), "an earlier, complete installer");
        EXPECT_EQ(readFile(out("MD5SUMS")), md5sums);
        EXPECT_EQ(strayTempEntries(), std::vector<std::string>{});
    }
}

TEST_F(Installer, EndsTheRunWhenTheStubOrTheChecksumFileCannotBeUsed) {
    const auto files = prepareFiles(1024, 1024);
    const fs::path installer = out("LinuxInstaller_x");

    Outcome noStub = outcomeOf([&] {
        return buildInstaller(build(), temp("nostub").string(), installer.string(), files);
    });
    EXPECT_EQ(noStub.kind, Outcome::Fatal);
    EXPECT_EQ(noStub.text, "stat " + temp("nostub").string() + ": no such file or directory");
    EXPECT_FALSE(fs::exists(installer));

    // A checksum list that cannot be opened keeps the installer from taking its name.
    fs::create_directory(out("MD5SUMS"));
    Outcome noSums = outcomeOf([&] {
        return buildInstaller(build(), temp("LinuxInstaller").string(), installer.string(), files);
    });
    EXPECT_EQ(noSums.kind, Outcome::Fatal);
    EXPECT_EQ(noSums.text.rfind("Error create md5 file " + out("MD5SUMS").string() + ": ", 0), 0u)
        << noSums.text;
    EXPECT_TRUE(noSums.text.ends_with(": is a directory")) << noSums.text;
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_EQ(strayTempEntries(), std::vector<std::string>{});
}

// A checksum list that cannot take the installer's line (here: the file size limit, as a full
// disk would) ends the run with the system's reason, and leaves no installer that no line
// lists: the one just renamed is removed, and neither list keeps a line for it.
TEST_F(Installer, AChecksumLineThatCannotBeWrittenTakesTheInstallerAway) {
    const auto files = prepareFiles(4096, 4096);
    const std::size_t limit = 1024 * 1024;
    std::string full;
    while (full.size() <= limit) full += "0123456789abcdef0123456789abcdef earlier\n";
    for (const std::string list : {"MD5SUMS", "SHA256SUMS"}) {
        SCOPED_TRACE(list);
        const std::string small = "0123456789abcdef0123456789abcdef other\n";
        writeFile(out("MD5SUMS"), list == "MD5SUMS" ? full : small);
        writeFile(out("SHA256SUMS"), list == "SHA256SUMS" ? full : small);
        settings.sha256 = true;
        const fs::path installer = out("LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.2");
        Outcome e = outcomeInChild(root.path(), [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::abort();
            return buildInstaller(build(), temp("LinuxInstaller").string(), installer.string(),
                                  files);
        });
        EXPECT_EQ(e.kind, Outcome::Fatal);
        EXPECT_EQ(e.text, "Writing to " + out(list).string() + ": file too large");
        EXPECT_FALSE(fs::exists(installer));
        EXPECT_EQ(readFile(out("MD5SUMS")), list == "MD5SUMS" ? full : small);
        EXPECT_EQ(readFile(out("SHA256SUMS")), list == "SHA256SUMS" ? full : small);
        EXPECT_EQ(strayTempEntries(), std::vector<std::string>{});
    }
}

// Runs building the same installer name at once (as runs in the same minute do) and again
// later: each list keeps one line per name, and md5sum -c and sha256sum -c pass.
TEST_F(Installer, RunsThatWriteOneNameLeaveOneLineForItInEachList) {
    settings.sha256 = true;
    writeFile(out("MD5SUMS"), "");
    const fs::path installer = out("LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.3");
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
        dirs.tempDir = (root / "out" / ("tmp" + std::to_string(100 + i))).string();
        fs::create_directories(dirs.tempDir);
        const auto files = prepareFiles(2048 + i, 8192 + 100 * i);  // a digest of its own
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            Status built =
                buildInstaller(build(), temp("LinuxInstaller").string(), installer.string(), files);
            ::_exit(built ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto files = prepareFiles(1000, 1000);
    ASSERT_TRUE(
        buildInstaller(build(), temp("LinuxInstaller").string(), installer.string(), files));
    const std::string name = installer.filename().string();
    EXPECT_EQ(readFile(out("MD5SUMS")), md5sumOf(installer) + " " + name + "\n");
    for (const char* tool : {"md5sum -c --quiet MD5SUMS", "sha256sum -c --quiet SHA256SUMS"}) {
        auto checked = run({"sh", "-c", std::string("cd \"$0\" && ") + tool, dirs.outDir});
        EXPECT_EQ(checked.status, 0) << tool << ": " << checked.out << checked.err;
    }
    const std::string sha = readFile(out("SHA256SUMS"));
    EXPECT_EQ(std::count(sha.begin(), sha.end(), '\n'), 1) << sha;
}

// The installer's SHA-256 is taken with its MD5 as it is written: both are the file's, and
// SHA256SUMS carries that digest; without sha256 or sbom there is no SHA-256 and no list.
TEST_F(Installer, ReturnsBothDigestsTakenWhileTheInstallerIsWritten) {
    const auto files = prepareFiles(3000, 5000);
    const fs::path installer = out("LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.1");
    auto plain = buildInstallerWithDigests(build(), temp("LinuxInstaller").string(),
                                           installer.string(), files);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->md5, md5sumOf(installer));
    EXPECT_EQ(plain->sha256, "");
    EXPECT_FALSE(fs::exists(out("SHA256SUMS")));

    settings.sha256 = true;
    auto both = buildInstallerWithDigests(build(), temp("LinuxInstaller").string(),
                                          installer.string(), files);
    ASSERT_TRUE(both);
    auto summed = run({"sha256sum", installer.string()});
    EXPECT_EQ(both->sha256, summed.out.substr(0, 64));
    EXPECT_EQ(both->md5, md5sumOf(installer));
    EXPECT_EQ(readFile(out("SHA256SUMS")),
              both->sha256 + " " + installer.filename().string() + "\n");
    EXPECT_TRUE(both->memberSha256.empty());

    // With sbom every bundled file's SHA-256 is taken as it is bundled.
    settings.sbom = true;
    auto members = buildInstallerWithDigests(build(), temp("LinuxInstaller").string(),
                                             installer.string(), files);
    ASSERT_TRUE(members);
    for (const auto& name : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(members->memberSha256[name],
                  run({"sha256sum", temp(name).string()}).out.substr(0, 64));
    }
}
