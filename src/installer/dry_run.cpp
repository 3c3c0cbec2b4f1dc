// The dry-run plan.
#include "installer/dry_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/installer.hpp"
#include "net/remote_size.hpp"
#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "repo/stub_download.hpp"
#include "util/disk_space.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

constexpr std::size_t kNameWidth = 40;

// One line of an installer's plan; size is nullopt when the server names none.
struct PlannedFile {
    std::string label;
    std::optional<std::int64_t> size;
};

// A sum of sizes that remembers whether a size was missing.
struct Total {
    std::int64_t bytes = 0;
    bool partial = false;
    void add(std::optional<std::int64_t> size) {
        if (size)
            bytes += *size;
        else
            partial = true;
    }
};

std::optional<std::int64_t> knownSize(std::int64_t announced) {
    return announced >= 0 ? std::optional<std::int64_t>(announced) : std::nullopt;
}

std::string describeTotal(const Total& total) {
    return std::string(total.partial ? "at least " : "") + std::to_string(total.bytes) +
           " bytes (" + fmtBytes(total.bytes, false) + ")";
}

void printFile(const PlannedFile& file) {
    std::fputc('\t', stdout);
    std::fwrite(file.label.data(), 1, file.label.size(), stdout);
    for (std::size_t n = file.label.size(); n < kNameWidth; ++n) std::fputc(' ', stdout);
    const std::string size = file.size ? std::to_string(*file.size) : "unknown";
    std::printf(" %12s\n", size.c_str());
}

// Asks the server for each file's size once, however many installers carry the file.
class RemoteSizes {
  public:
    explicit RemoteSizes(RunState& state) : state_(state) {}

    Result<std::optional<std::int64_t>> of(const std::string& repoPath) {
        if (auto known = sizes_.find(repoPath); known != sizes_.end()) return known->second;
        auto size = remoteFileSize(state_, state_.repoUrl + "/" + repoPath);
        if (!size) return fail(size.error());
        return sizes_[repoPath] = knownSize(*size);
    }

  private:
    RunState& state_;
    std::map<std::string, std::optional<std::int64_t>> sizes_;
};

Result<std::vector<PlannedFile>> managementFilePlan(const RunState& state,
                                                    const std::vector<std::string>& names) {
    std::vector<PlannedFile> files;
    for (const auto& name : names) {
        const std::string path = joinPath(state.tempDir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
        files.push_back({name, st.st_size});
    }
    return files;
}

// Returns the free space where the installers would go; an output directory that is no
// directory is an error, as it is for a real run.
Result<FreeSpace> outputSpace(const RunState& state) {
    auto space = freeSpaceFor(state.outDir);
    if (!space) return fail(space.error());
    if (space->exists && !space->isDirectory)
        return fail("Output directory " + state.outDir + " is not a directory");
    return space;
}

void printFreeSpace(const RunState& state, const FreeSpace& space, const Total& all) {
    const auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
        space.bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::printf("Output directory: %s%s\n", state.outDir.c_str(),
                space.exists ? "" : " (does not exist yet)");
    std::printf("Free space: %" PRId64 " bytes (%s) in %s\n", bytes, fmtBytes(bytes, false).c_str(),
                space.measuredAt.c_str());
    std::printf("All installers: %s\n", describeTotal(all).c_str());
}

}  // namespace

Status readPackageLists(RunState& state) {
    if (auto listed = listPackages(state); !listed) return listed;
    return getListMd5(state);
}

Status printInstallerPlan(RunState& state, const InstallerSet& set) {
    auto space = outputSpace(state);
    if (!space) return fail(space.error());
    RemoteSizes sizes(state);
    const std::string stubPath = stubRepoPath(state).substr(1);  // below the release address
    auto stubSize = sizes.of(stubPath);
    if (!stubSize) return fail(stubSize.error());
    auto management = managementFilePlan(state, set.managementFiles);
    if (!management) return fail(management.error());

    std::printf("\nDry run: no package is downloaded and no installer is written.\n");
    Total all;
    const std::time_t when = installerTime(state);
    for (const InstallerContents& contents : groupInstallers(state, WalkOrder::Sorted)) {
        std::vector<PlannedFile> files{{stubPath, *stubSize}};
        for (const auto& pkg : contents.packages) {
            auto size = sizes.of(pkg->url_path);
            if (!size) return fail(size.error());
            files.push_back({pkg->filename, *size});
        }
        files.insert(files.end(), management->begin(), management->end());

        const std::string path =
            contents.combined ? set.combinedPath(when) : set.platformPath(contents.platform, when);
        std::printf("\nInstaller: %s\n", path.c_str());
        Total total;
        for (const auto& file : files) {
            printFile(file);
            total.add(file.size);
        }
        std::printf("\tTotal: %s\n", describeTotal(total).c_str());
        all.add(total.bytes);
        all.partial = all.partial || total.partial;
    }
    std::printf("\n");
    printFreeSpace(state, *space, all);
    std::fflush(stdout);
    return {};
}
