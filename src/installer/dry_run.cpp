// The dry-run plan.
#include "installer/dry_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/installer.hpp"
#include "net/fetcher.hpp"
#include "repo/stub_download.hpp"
#include "util/console.hpp"
#include "util/disk_space.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

// Labels shorter than this are padded to it; a longer label is printed whole and pushes its size
// column right.
constexpr std::size_t kNameWidth = 40;

// One line of an installer's plan; size is nullopt when the server names none.
struct PlannedFile {
    std::string label;
    std::optional<std::int64_t> size;
};

// A sum of sizes that remembers whether a size was missing.
struct Total {
    // Only sizes that are known are summed here; partial records that at least one was missing.
    std::int64_t bytes = 0;
    bool partial = false;
    void add(std::optional<std::int64_t> size) {
        if (size)
            bytes += *size;
        else
            partial = true;
    }
};

// A negative announced size means the server named none, so -1 gives nullopt while 0 stays a known
// 0.
std::optional<std::int64_t> knownSize(std::int64_t announced) {
    return announced >= 0 ? std::optional<std::int64_t>(announced) : std::nullopt;
}

// For example, 1000 bytes with a missing size read "at least 1000 bytes (…)", the bracket holding
// fmtBytes' short form.
std::string describeTotal(const Total& total) {
    return std::string(total.partial ? "at least " : "") + std::to_string(total.bytes) +
           " bytes (" + fmtBytes(total.bytes, false) + ")";
}

// Each line is a tab, the label padded to kNameWidth, a space, then the size right-aligned in 12
// columns: "a.pkg" gets 35 spaces after it, and size 1234 gets 8 spaces before it.
void printFile(Console& console, const PlannedFile& file) {
    std::string line = "\t" + file.label;
    if (file.label.size() < kNameWidth) line.append(kNameWidth - file.label.size(), ' ');
    const std::string size = file.size ? std::to_string(*file.size) : "unknown";
    line += " ";
    if (size.size() < 12) line.append(12 - size.size(), ' ');
    line += size + "\n";
    console.out(line);
}

// Asks the server for each file's size once, however many installers carry the file.
class RemoteSizes {
  public:
    // Both the fetcher and the address are held by reference, so they must outlive this object.
    RemoteSizes(const Fetcher& fetcher, const std::string& repoUrl)
        : fetcher_(fetcher), repoUrl_(repoUrl) {}

    // Answers from the cache when it can; an unknown size is cached as nullopt, but a failed
    // request is not cached and ends the plan at its caller.
    Result<std::optional<std::int64_t>> of(const std::string& repoPath) {
        if (auto known = sizes_.find(repoPath); known != sizes_.end()) return known->second;
        auto size = fetcher_.remoteFileSize(repoUrl_ + "/" + repoPath);
        if (!size) return passOn(size);
        return sizes_[repoPath] = knownSize(*size);
    }

  private:
    const Fetcher& fetcher_;
    const std::string& repoUrl_;
    std::map<std::string, std::optional<std::int64_t>> sizes_;
};

// Stats each management file in the temporary directory, so its sizes are always known; the first
// file that cannot be stat-ed ends the plan with that error.
Result<std::vector<PlannedFile>> managementFilePlan(const std::string& tempDir,
                                                    const std::vector<std::string>& names) {
    std::vector<PlannedFile> files;
    for (const auto& name : names) {
        const std::string path = joinPath(tempDir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
        files.push_back({name, st.st_size});
    }
    return files;
}

// Returns the free space where the installers would go; an output directory that is no
// directory is an error, as it is for a real run.
Result<FreeSpace> outputSpace(const std::string& outDir) {
    auto space = freeSpaceFor(outDir);
    if (!space) return passOn(space);
    if (space->exists && !space->isDirectory)
        return fail("Output directory " + outDir + " is not a directory");
    return space;
}

void printFreeSpace(Console& console, const std::string& outDir, const FreeSpace& space,
                    const Total& all) {
    // Free space is unsigned while the printed value is signed, so it is clamped to the largest
    // int64 before PRId64 formats it.
    const auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
        space.bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    console.outf("Output directory: %s%s\n", outDir.c_str(),
                 space.exists ? "" : " (does not exist yet)");
    console.outf("Free space: %" PRId64 " bytes (%s) in %s\n", bytes,
                 fmtBytes(bytes, false).c_str(), space.measuredAt.c_str());
    console.outf("All installers: %s\n", describeTotal(all).c_str());
}

}  // namespace

// The output directory, the stub's size and the management files are all checked before the plan's
// first line is printed, so a failure there prints no partial plan.
Status printInstallerPlan(const BuildContext& build, const Fetcher& fetcher,
                          const InstallerSet& set) {
    Console& console = build.console;
    auto space = outputSpace(build.dirs.outDir);
    if (!space) return passOn(space);
    RemoteSizes sizes(fetcher, build.selection.repoUrl);
    // below the release address
    const std::string stubPath = stubRepoPath(build.selection.archFamily).substr(1);
    auto stubSize = sizes.of(stubPath);
    if (!stubSize) return passOn(stubSize);
    auto management = managementFilePlan(build.dirs.tempDir, set.managementFiles);
    if (!management) return passOn(management);

    console.out("\nDry run: no package is downloaded and no installer is written.\n");
    Total all;
    // One time is taken for every installer path, so all planned paths share the same timestamp.
    const std::time_t when = installerTime(build.settings.sourceDate, build.clock);
    for (const InstallerContents& contents :
         groupInstallers(build.packageTable, groupingOf(build.settings), WalkOrder::Sorted)) {
        // Each installer starts with the same stub line; its size is asked of the server only
        // once.
        std::vector<PlannedFile> files{{stubPath, *stubSize}};
        for (const auto& pkg : contents.packages) {
            // Packages shared by several installers come from RemoteSizes' cache after the first
            // ask.
            auto size = sizes.of(pkg->url_path);
            if (!size) return passOn(size);
            files.push_back({pkg->filename, *size});
        }
        files.insert(files.end(), management->begin(), management->end());

        const std::string path =
            contents.combined ? set.combinedPath(when) : set.platformPath(contents.platform, when);
        console.out("\nInstaller: " + std::string(path.c_str()) + "\n");
        Total total;
        for (const auto& file : files) {
            printFile(console, file);
            total.add(file.size);
        }
        console.out("\tTotal: " + describeTotal(total) + "\n");
        if (build.records != nullptr)
            build.records->push_back(installerRecord(build.packageTable, contents, path));
        // Only the known bytes of an installer are added here, so its missing sizes are carried
        // over to all on the next line.
        all.add(total.bytes);
        all.partial = all.partial || total.partial;
    }
    console.out("\n");
    // The free space is printed after every installer's plan, together with the total of all of
    // them.
    printFreeSpace(console, build.dirs.outDir, *space, all);
    console.flush();
    return {};
}
