// Owner markers: a directory that a killed run left is removed only when its marker names a
// process that is gone; anything without a valid marker, of a live owner, or reached through a
// symbolic link stays.
#include "util/run_owner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Returns the identity of a child process that has already exited and been reaped.
ProcessIdentity deadProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Until it is reaped the child stays a zombie, still named in /proc.
    auto identity = processIdentity(child);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    EXPECT_TRUE(identity) << identity.error().text;
    return identity ? *identity : ProcessIdentity{};
}

ProcessIdentity thisProcess() {
    auto identity = processIdentity(::getpid());
    EXPECT_TRUE(identity) << identity.error().text;
    return identity ? *identity : ProcessIdentity{};
}

void markedDir(const fs::path& dir, const ProcessIdentity& owner) {
    fs::create_directories(dir / "inner");
    writeFile(dir / "inner" / "package.rpm", "bytes");
    ASSERT_TRUE(writeOwnerMarker(dir.string(), owner));
}

}  // namespace

TEST(RunOwner, ADirectoryIsRemovedOnlyWhenItsMarkerNamesAProcessThatIsGone) {
    ScratchDir scratch;
    const fs::path out = scratch.path() / "out";
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(out);
    const ProcessIdentity dead = deadProcess();
    const ProcessIdentity alive = thisProcess();
    ProcessIdentity reused = alive;  // this process's number, another start
    reused.startTicks += 1;
    ProcessIdentity rebooted = alive;
    rebooted.bootId = "00000000-0000-0000-0000-000000000000";
    ProcessIdentity otherHost = dead;
    otherHost.host = alive.host + "-other";

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        bool removed;
    };
    const Case cases[] = {
        {"tmp1", [&](const fs::path& p) { markedDir(p, dead); }, true},
        {"tmp2", [&](const fs::path& p) { markedDir(p, reused); }, true},
        {"tmp3", [&](const fs::path& p) { markedDir(p, rebooted); }, true},
        {"tmp4", [&](const fs::path& p) { markedDir(p, alive); }, false},
        {"tmp5", [&](const fs::path& p) { fs::create_directories(p / "inner"); }, false},
        {"tmp6",
         [&](const fs::path& p) {
             fs::create_directories(p);
             writeFile(p / kOwnerMarkerName, "run-owner 1\npid 12\n");
         },
         false},
        {"tmp7", [&](const fs::path& p) { markedDir(p, otherHost); }, false},
        // A link to a directory of a dead owner: neither the link nor what it names.
        {"tmp8",
         [&](const fs::path& p) {
             markedDir(elsewhere, dead);
             fs::create_directory_symlink(elsewhere, p);
         },
         false},
        // A marker that is a link to a valid marker elsewhere is no marker.
        {"tmp9",
         [&](const fs::path& p) {
             fs::create_directories(p);
             fs::create_symlink(elsewhere / kOwnerMarkerName, p / kOwnerMarkerName);
         },
         false},
        {"tmp10", [&](const fs::path& p) { writeFile(p, "a file of that name"); }, false},
        {"tmpx1", [&](const fs::path& p) { markedDir(p, dead); }, false},
        {"ext11", [&](const fs::path& p) { markedDir(p, dead); }, false},
        {"tmp", [&](const fs::path& p) { markedDir(p, dead); }, false},
    };
    for (const auto& c : cases) c.plant(out / c.name);

    const std::vector<std::string> removed = removeAbandonedDirs(out.string(), "tmp");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = out / c.name;
        const bool listed = std::count(removed.begin(), removed.end(), path.string()) == 1;
        EXPECT_EQ(listed, c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed);
    }
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_TRUE(fs::exists(elsewhere / "inner" / "package.rpm"));
}

TEST(RunOwner, AMarkerNamesThisProcessAsRunning) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "tmp1";
    markedDir(dir, thisProcess());
    const int parent = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(ownerOfDir(parent, "tmp1"), OwnerState::Running);
    EXPECT_EQ(ownerOfDir(parent, "absent"), OwnerState::Unknown);
    ::close(parent);
    // The marker is this user's alone.
    EXPECT_EQ(fs::status(dir / kOwnerMarkerName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
