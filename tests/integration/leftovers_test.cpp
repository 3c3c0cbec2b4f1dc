// What killed runs leave, end to end: a later run removes the temporary directories whose
// marker names a process that is gone and the cache's stale partial files, names them only with
// --verbose, and a dry run removes nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tool_bed.hpp"
#include "util/run_owner.hpp"

namespace fs = std::filesystem;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ToolBed;
using testsupport::writeFile;

namespace {

// On failure a test failure with the error text is recorded and a default identity is returned, so
// the caller goes on.
ProcessIdentity identityOf(pid_t pid) {
    auto identity = processIdentity(pid);
    EXPECT_TRUE(identity) << identity.error().text;
    return identity ? *identity : ProcessIdentity{};
}

// Returns the identity of a process that has ended.
ProcessIdentity deadProcess() {
    // The child exits at once; its identity is read before waitpid reaps it, so the returned
    // identity names a process that no longer exists.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ProcessIdentity identity = identityOf(child);  // a zombie until reaped
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return identity;
}

// The marker is written only when an owner is given, so a null owner plants a directory with a
// file and no marker.
void plant(const fs::path& dir, const ProcessIdentity* owner) {
    fs::create_directories(dir);
    writeFile(dir / "customer.key", "secret");
    if (owner != nullptr) {
        // ASSERT in a void helper returns only from plant; the calling test goes on.
        ASSERT_TRUE(writeOwnerMarker(dir.string(), *owner));
    }
}

}  // namespace

TEST(Leftovers, ALaterRunRemovesWhatKilledRunsLeftAndNothingElse) {
    SampleRepoOptions options;
    options.platforms = {"rhel8"};
    options.arm = false;
    options.noise = false;
    options.scripts = false;
    options.packageCount = 1;
    options.packageSize = 2000;
    ToolBed bed{SampleRepo(options)};
    const fs::path out = bed.dir() / "out";
    const fs::path cache = bed.dir() / "cache";
    // Of what is planted, only tmp101 and tmp-relinfo102 carry the dead marker under a temporary
    // name; tmp103 is owned by this live test process, tmp104 has no marker, ext105 is an
    // extraction result, and tmp106 is a link to a directory with a dead marker.
    const ProcessIdentity dead = deadProcess();
    const ProcessIdentity alive = identityOf(::getpid());
    const fs::path deadTemp = out / "tmp101";
    const fs::path deadCatalog = bed.dir() / "tmp-relinfo102";
    const std::string stalePartial = "0123456789abcdef0123456789abcdef";
    const auto plantAll = [&] {
        plant(deadTemp, &dead);
        plant(deadCatalog, &dead);
        plant(out / "tmp103", &alive);
        plant(out / "tmp104", nullptr);
        plant(out / "ext105", &dead);  // an extraction's result: never a leftover
        plant(bed.dir() / "elsewhere", &dead);
        // Removal must not follow the link: kept checks that the target's customer.key survives.
        fs::create_directory_symlink(bed.dir() / "elsewhere", out / "tmp106");
        writeFile(cache / "partial" / stalePartial, "bytes");
        // The partial file is back-dated by 25 hours to make it old.
        fs::last_write_time(cache / "partial" / stalePartial,
                            fs::file_time_type::clock::now() - std::chrono::hours(25));
    };
    // symlink_status checks the link tmp106 itself rather than its target.
    const auto kept = [&] {
        for (const fs::path& p : {out / "tmp103", out / "tmp104", out / "ext105", out / "tmp106",
                                  bed.dir() / "elsewhere" / "customer.key"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    };
    const std::vector<std::string> dl = {"--product", "ru9",        "--platform",  "el8",
                                         "--outdir",  out.string(), "--cache-dir", cache.string()};
    plantAll();

    {
        SCOPED_TRACE("a dry run removes nothing");
        std::vector<std::string> args = dl;
        args.insert(args.end(), {"--dry-run", "--verbose", "dl"});
        const auto r = bed.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Even with --verbose, a dry run must report no removal.
        EXPECT_EQ(r.err.find("removed"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(deadTemp));
        EXPECT_TRUE(fs::exists(deadCatalog));
        EXPECT_TRUE(fs::exists(cache / "partial" / stalePartial));
        kept();
    }
    {
        SCOPED_TRACE("a run removes them without a word");
        std::vector<std::string> args = dl;
        args.emplace_back("dl");
        const auto r = bed.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Without --verbose the cleanup prints nothing at all on standard error.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(deadTemp));
        EXPECT_FALSE(fs::exists(deadCatalog));
        EXPECT_FALSE(fs::exists(cache / "partial" / stalePartial));
        kept();
    }
    // create_directory_symlink throws when the link already exists, so it goes before everything
    // is planted again.
    fs::remove(out / "tmp106");
    plantAll();
    {
        SCOPED_TRACE("with --verbose a run names what it removed");
        std::vector<std::string> args = dl;
        args.insert(args.end(), {"--verbose", "dl"});
        const auto r = bed.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Each removed path must be named on its own line with this ending.
        const std::string tail = " (left by a run that ended)\n";
        for (const fs::path& p : {deadTemp, deadCatalog, cache / "partial" / stalePartial}) {
            EXPECT_NE(r.err.find("veqlpkg: removed " + p.string() + tail), std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(p)) << p;
        }
        kept();
    }
}
