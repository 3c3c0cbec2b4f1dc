// The mirror at its limits: two runs into one directory at once, a directory that cannot be
// written, and a full disk. Each ends in either a complete mirror or a clear fatal line with
// the files already in place still valid: a build from the mirror afterwards succeeds, so no
// list names a file that is missing or does not match.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/repo_fixture.hpp"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;

namespace {

const std::vector<std::string> kSelection = {"--no-config", "--product", "ru9", "--platform",
                                             "el8 ub22"};

class MirrorLimits : public ::testing::Test {
  protected:
    // Two states of the same release as local mirrors: the first small, the second a release
    // published again with larger packages under the same names, so that a run from it
    // replaces files that the first one's lists name.
    static inline ScratchDir* sources_ = nullptr;
    static inline fs::path small_, large_;

    static fs::path writeSource(const std::string& name, std::uint64_t size, std::uint32_t seed) {
        SampleRepoOptions options;
        options.platforms = {"rhel8", "ubuntu22"};
        options.arm = false;
        options.packageSize = size;
        options.seed = seed;
        const fs::path root = sources_->path() / name;
        SampleRepo(options).writeTo(root);
        fs::copy_file(VEQLPKG_SOURCE_DIR "/src/catalog/builtin_releaseinfo.json",
                      root / "linuxrepo/QAB/releaseinfo.json");
        return root / "linuxrepo";
    }

    static void SetUpTestSuite() {
        sources_ = new ScratchDir;
        small_ = writeSource("small", 4096, 1);
        large_ = writeSource("large", 256 * 1024, 2);
    }

    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    ScratchDir scratch_;

    // Runs the tool in the test's directory with the selection and args.
    ProcessResult tool(const std::vector<std::string>& args,
                       const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(VEQLPKG_BIN);
        argv.insert(argv.end(), kSelection.begin(), kSelection.end());
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ProcessOptions options;
        options.cwd = scratch_.path();
        options.env = {{"VEQLPKG_MIRROR", std::nullopt}, {"SOURCE_DATE_EPOCH", std::nullopt}};
        return testsupport::run(argv, options);
    }

    // Mirrors source into dir.
    ProcessResult mirror(const fs::path& source, const fs::path& dir) {
        return tool({"--mirror", source.string(), "mirror", dir.string()});
    }

    // Builds from the mirror dir: succeeds only when each list names files that are there and
    // match.
    void expectUsable(const fs::path& dir) {
        static int builds = 0;
        const fs::path out = scratch_.path() / ("out" + std::to_string(++builds));
        ProcessResult r = tool({"--mirror", dir.string(), "--outdir", out.string(), "dl"});
        EXPECT_EQ(r.status, 0) << "a build from " << dir << " failed:\n" << r.out << r.err;
    }

    // Returns every file below dir with its content, to compare before and after.
    static std::map<std::string, std::string> treeOf(const fs::path& dir) {
        std::map<std::string, std::string> tree;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file())
                tree[fs::relative(entry.path(), dir).string()] = readFile(entry.path());
        return tree;
    }

    static void expectNoTemporaryFile(const fs::path& dir) {
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            EXPECT_EQ(entry.path().string().find(".veqlpkg-part"), std::string::npos)
                << entry.path();
    }

    // Returns whether the tool can be run in a mount namespace of its own (root, and unshare
    // allowed here); the mounts made there vanish with it.
    bool canMount() {
        if (::geteuid() != 0) return false;
        return testsupport::run({"unshare", "-m", "sh", "-c",
                                 "mount -t tmpfs -o size=64k tmpfs \"$0\"", scratch_.path()})
                   .status == 0;
    }
};

}  // namespace

TEST_F(MirrorLimits, TwoRunsIntoOneDirectoryAtOnceLeaveEveryFileWholeAndTheListsTrue) {
    const fs::path dir = scratch_.path() / "mirror";
    // Every file either source holds, by its path below the base address.
    std::map<std::string, std::set<std::string>> versions;
    for (const fs::path& source : {small_, large_})
        for (const auto& [path, content] : treeOf(source)) versions[path].insert(content);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        testsupport::ProcessOptions options;
        options.cwd = scratch_.path();
        options.env = {{"VEQLPKG_MIRROR", std::nullopt}};
        std::vector<testsupport::Background> runs;
        for (const fs::path& source : {large_, small_}) {
            std::vector<std::string> args = kSelection;
            args.insert(args.end(), {"--mirror", source.string(), "mirror", dir.string()});
            runs.push_back(testsupport::startTool(args, scratch_.path(), options));
        }
        for (auto& run : runs) {
            ProcessResult r = run.wait();
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        for (const auto& [path, content] : treeOf(dir)) {
            if (path == ".veqlpkg-mirror.lock") continue;
            ASSERT_TRUE(versions.count(path)) << path << " is in neither source";
            EXPECT_TRUE(versions[path].count(content)) << path << " is torn or mixed";
        }
        expectNoTemporaryFile(dir);
        expectUsable(dir);
    }
}

TEST_F(MirrorLimits, ADirectoryThatCannotBeWrittenIsAFatalErrorThatChangesNothing) {
    // A file where the mirror directory, or a folder in it, should be.
    const fs::path file = scratch_.path() / "not-a-dir";
    testsupport::writeFile(file, "a file\n");
    ProcessResult r = mirror(small_, file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("veqlpkg: mirror " + file.string() + ": not a directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(file), "a file\n");

    const fs::path blocked = scratch_.path() / "blocked";
    testsupport::writeFile(blocked / "QAB", "a file where a folder goes\n");
    r = mirror(small_, blocked);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("veqlpkg: " + (blocked / "QAB").string() + " is not a directory of the mirror"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(treeOf(blocked).size(), 1u + 1u);  // the file and the lock

    // A mirror in place that cannot be written: read-only for everyone (a read-only bind
    // mount when the tests run as root, whom permissions do not stop), or without write
    // permission otherwise.
    const fs::path dir = scratch_.path() / "read-only";
    ASSERT_EQ(mirror(small_, dir).status, 0);
    const auto before = treeOf(dir);
    std::vector<std::string> wrapper;
    std::string reason;
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
        reason = "permission denied";
    } else if (canMount()) {
        wrapper = {"unshare",   "-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                   dir.string()};
        reason = "read-only file system";
    } else {
        GTEST_SKIP() << "running as root without mount namespaces: no way to make " << dir
                     << " unwritable for root";
    }
    r = tool({"--mirror", large_.string(), "mirror", dir.string()}, wrapper);
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("veqlpkg: mirror " + dir.string() + ": " + reason), std::string::npos)
        << r.err;
    EXPECT_EQ(treeOf(dir), before);
    expectUsable(dir);
}

TEST_F(MirrorLimits, AFullDiskIsAFatalErrorThatLeavesThePublishedListsTrue) {
    if (!canMount())
        GTEST_SKIP() << "a full disk needs a small tmpfs, mounted as root in a mount namespace";
    // In a namespace of its own: a tmpfs with room for the small release only, a first run
    // from the small release, a second from the large one that fills the disk, and a copy of
    // what the tmpfs held at the end for the checks.
    const fs::path dir = scratch_.path() / "tmpfs";
    const fs::path copy = scratch_.path() / "after";
    fs::create_directories(dir);
    fs::create_directories(copy);
    const std::string script =
        "dir=$0 small=$1 large=$2 copy=$3; shift 3\n"
        "mount -t tmpfs -o size=512k tmpfs \"$dir\" || exit 90\n"
        "\"$@\" --mirror \"$small\" mirror \"$dir\" >/dev/null || exit 91\n"
        "\"$@\" --mirror \"$large\" mirror \"$dir\"; status=$?\n"
        "cp -a \"$dir/.\" \"$copy/\" || exit 92\n"
        "exit $status\n";
    std::vector<std::string> argv = {
        "unshare",       "-m",          "sh",       "-c", script, dir.string(), small_.string(),
        large_.string(), copy.string(), VEQLPKG_BIN};
    argv.insert(argv.end(), kSelection.begin(), kSelection.end());
    testsupport::ProcessOptions options;
    options.cwd = scratch_.path();
    options.env = {{"VEQLPKG_MIRROR", std::nullopt}};
    ProcessResult r = testsupport::run(argv, options);
    ASSERT_LT(r.status, 90) << r.out << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("veqlpkg: write " + dir.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": no space left on device\n"), std::string::npos) << r.err;
    // The small release's lists are still the published ones, and true.
    EXPECT_EQ(readFile(copy / "QAB/1.4/md5.txt"), readFile(small_ / "QAB/1.4/md5.txt"));
    EXPECT_EQ(readFile(copy / "QAB/1.4/latest.txt"), readFile(small_ / "QAB/1.4/latest.txt"));
    expectNoTemporaryFile(copy);
    expectUsable(copy);
}
