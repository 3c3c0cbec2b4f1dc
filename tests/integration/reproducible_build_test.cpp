// Reproducible installers end to end: with SOURCE_DATE_EPOCH two builds of the same release,
// made at different times in different time zones, are the same bytes; SHA256SUMS on request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_bed.hpp"

namespace fs = std::filesystem;
using testsupport::md5sumOf;
using testsupport::readFile;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::splitLines;
using testsupport::ToolBed;

namespace {

// The value is a whole number of seconds within the accepted range, so builds with it succeed;
// both rounds pass this same value.
constexpr const char* kSourceDate = "1765000000";  // 2025-12-06 05:46:40 UTC
// Both rounds must produce installer names with this stamp, including the round run with TZ set to
// Asia/Tokyo. The tool therefore has to take the stamp from the source date in UTC (05:46 on
// 2025-12-06) and not from local time or the clock.
constexpr const char* kStamp = "202512060546";

// The output directory's files and their digests.
std::map<std::string, std::string> digests(const fs::path& dir) {
    // The map is keyed by file name, so comparing two results checks both the set of names and
    // each file's digest in one step.
    std::map<std::string, std::string> files;
    // Only the directory's top level is read; the installers and the sums files all sit there.
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = md5sumOf(e.path());
    return files;
}

// GNU tar's verbose listing of an installer's bundle, in UTC with numeric owners.
std::vector<std::string> bundleListing(const fs::path& installer, std::size_t stubSize) {
    // tail -c +N starts output at byte N, counting from 1. Passing stubSize + 1 therefore skips
    // exactly the stub and pipes the gzip bundle into tar. TZ=UTC and --full-time make every
    // member's time print to the second in UTC, which the later date check relies on.
    auto listed = testsupport::run(
        {"sh", "-c", "tail -c +$1 \"$0\" | TZ=UTC tar --full-time --numeric-owner -tvzf -",
         installer.string(), std::to_string(stubSize + 1)});
    // A failed listing is recorded here, but its lines are still returned so the caller's checks
    // can show what came out.
    EXPECT_EQ(listed.status, 0) << listed.err;
    return splitLines(listed.out);
}

}  // namespace

TEST(ReproducibleBuild, TwoBuildsSecondsApartInOtherTimeZonesAreTheSameBytes) {
    // Three x86-64 platforms give the per-platform case three installers and give the combined
    // bundle packages from both rpm families and from deb.
    SampleRepoOptions options;
    options.platforms = {"rhel8", "sles15", "ubuntu22"};
    options.arm = false;
    ToolBed bed{SampleRepo(options)};
    // Each installer begins with the repository's stub, so its length marks where the tar bundle
    // starts.
    const std::size_t stubSize =
        SampleRepo::contentOf(*bed.repo().find("misc/LinuxInstaller")).size();
    // The rp case needs a customer installer to take credentials from; it sits in the bed's
    // directory.
    const fs::path customer = testsupport::makeCustomerInstaller(bed.dir());

    // The installers field lists the names each case must build. The sums files are added to it
    // later, when the directory is compared.
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> installers;
    } cases[] = {
        {"dl",
         {"--sha256", "dl"},
         {std::string("LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.") + kStamp,
          std::string("LinuxInstaller_unmanaged.sles15.x86_64.veq14.3ru9.") + kStamp,
          std::string("LinuxInstaller_unmanaged.ubuntu22.amd64.veq14.3ru9.") + kStamp}},
        {"dl_uber",
         {"--uber", "dl"},
         {std::string("LinuxInstaller.COMBINED_unmanaged.veq14.3ru9.") + kStamp}},
        {"rp_uber",
         {"--uber", "--sha256", "rp", customer.string()},
         {std::string("LinuxInstaller.COMBINED_ZAVI.veq14.3ru9.") + kStamp}},
    };
    // Every case twice, the second round at least a second later in another time zone.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> rounds;
    // The zone is taken by value. The round suffix keeps each round's output directory separate,
    // so the second round cannot overwrite the first.
    for (const std::string zone : {"UTC", "Asia/Tokyo"}) {
        // UTC is the first round, and its directories (suffix -1) are the ones the later checks
        // read.
        const std::string round = zone == "UTC" ? "-1" : "-2";
        // All cases in a round run in parallel and are only awaited afterwards.
        std::vector<testsupport::Background> started;
        for (const auto& c : cases) {
            std::vector<std::string> args{"--product",       "ru9",      "--platform",
                                          "el8 sles15 ub22", "--outdir", c.name + round};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // Only SOURCE_DATE_EPOCH and TZ are set per run; everything else comes from the bed.
            started.push_back(bed.start(args, {{"SOURCE_DATE_EPOCH", kSourceDate}, {"TZ", zone}}));
        }
        // Every run ends before anything is checked: none may outlive the test's directories.
        std::vector<testsupport::ProcessResult> results;
        for (auto& run : started) results.push_back(run.wait());
        // The results are in the same order as the cases, because both were filled by walking the
        // cases in order.
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            ASSERT_EQ(results[i].status, 0)
                << cases[i].name << ": " << results[i].out << results[i].err;
            // Each case collects one digest map per round, so rounds[name] ends up holding exactly
            // two entries.
            rounds[cases[i].name].push_back(digests(bed.dir() / (cases[i].name + round)));
        }
        // Waiting a little over a second makes sure the wall clock has moved on by at least one
        // whole second, so any time from the clock that reached the output would make the rounds
        // differ.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& first = rounds[c.name][0];
        // The two rounds must match in file names and in every digest.
        EXPECT_EQ(first, rounds[c.name][1]) << "the two builds differ";
        const fs::path out = bed.dir() / (c.name + "-1");
        std::vector<std::string> expected = c.installers;
        expected.push_back("MD5SUMS");
        // --sha256 sits at the front for dl and second for rp_uber, so checking both places covers
        // every case.
        const bool sha256 = c.args.front() == "--sha256" || c.args[1] == "--sha256";
        if (sha256) expected.push_back("SHA256SUMS");
        std::vector<std::string> names;
        for (const auto& [name, digest] : first) names.push_back(name);
        // The names come from a std::map and are already sorted; sorting the expected list makes
        // the two comparable.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        for (const char* sums : {"MD5SUMS", "SHA256SUMS"}) {
            // A sums file that was not requested is simply absent, and is then skipped.
            if (!fs::exists(out / sums)) continue;
            // The sums tool is picked from the file name's first letter, and it checks each listed
            // file from inside the output directory.
            auto checked = testsupport::run(
                {"sh", "-c",
                 "cd \"$0\" && " + std::string(sums[0] == 'M' ? "md5sum" : "sha256sum") +
                     " -c --quiet " + sums,
                 out.string()});
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            // Each sums file has exactly one line per installer and no line for itself.
            EXPECT_EQ(splitLines(readFile(out / sums)).size(), c.installers.size());
        }
    }

    // Inside: packages sorted by platform and name, the management files in their fixed
    // order, every member with the source date and owner 0 without names.
    const auto listing = bundleListing(bed.dir() / "dl_uber-1" / cases[1].installers[0], stubSize);
    std::vector<std::string> members;
    for (const auto& line : listing) {
        // rfind with position 0 is a prefix test. Every member must have mode rw-r----- and
        // numeric owner and group 0.
        EXPECT_EQ(line.rfind("-rw-r----- 0/0 ", 0), 0u) << line;
        EXPECT_NE(line.find(" 2025-12-06 05:46:40 "), std::string::npos) << line;
        // The member name is the last field of the verbose line.
        members.push_back(line.substr(line.rfind(' ') + 1));
    }
    // qorvn-scripts appears once per rpm platform. The list therefore repeats names and is
    // compared as an ordered vector, not as a set.
    const std::vector<std::string> expected = {"agent-core-14.3.0.1234-1.el8.x86_64.rpm",
                                               "agent-fim-14.3.0.1234-1.el8.x86_64.rpm",
                                               "agent-tools-14.3.0.1234-1.el8.x86_64.rpm",
                                               "qorvn-scripts-1.0.0.1-1.noarch.rpm",
                                               "agent-core-14.3.0.1234-1.suse15.x86_64.rpm",
                                               "agent-fim-14.3.0.1234-1.suse15.x86_64.rpm",
                                               "agent-tools-14.3.0.1234-1.suse15.x86_64.rpm",
                                               "qorvn-scripts-1.0.0.1-1.noarch.rpm",
                                               "agent-core_14.3.0.1234_amd64.deb",
                                               "agent-fim_14.3.0.1234_amd64.deb",
                                               "agent-tools_14.3.0.1234_amd64.deb",
                                               "qorvn-scripts_1.0.0.1_all.deb",
                                               "manifest",
                                               "vantrel.xml",
                                               "veq.slf",
                                               "serdef.dat",
                                               "md5sum.txt"};
    EXPECT_EQ(members, expected);
}

// A bad SOURCE_DATE_EPOCH must fail a build but must not fail a listing.
TEST(ReproducibleBuild, AnUnusableSourceDateEndsABuildButNotAListing) {
    ToolBed bed;
    const struct {
        std::string value;
        std::string command;
        int status;
    } cases[] = {
        {"yesterday", "dl", 1},
        {"-1", "dl", 1},
        {"4294967296", "dl", 1},
        {"yesterday", "ls", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + " " + c.command);
        auto r = bed.run({"--product", "ru9", "--platform", "el8", c.command},
                         {{"SOURCE_DATE_EPOCH", c.value}});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            // The message starts with a carriage return and is the whole of stderr.
            EXPECT_EQ(r.err, "\rveqlpkg: Invalid SOURCE_DATE_EPOCH: \"" + c.value +
                                 "\" (a whole number of seconds since 1970, at most "
                                 "4294967295)\n");
            EXPECT_EQ(r.out, "") << "not even the run header";
        }
        // No run, whether failed or listing, may leave behind the directory where runs without
        // --outdir write.
        EXPECT_FALSE(fs::exists(bed.dir() / "REZURazeduv"));
    }
}
