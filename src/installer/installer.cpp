// Installer assembly and the management files.
#include "installer/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "installer/bundle.hpp"
#include "installer/checksum_list.hpp"
#include "installer/sha256_sums.hpp"
#include "net/fetcher.hpp"
#include "util/byte_sink.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/digest_pipe.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/file_ops.hpp"
#include "util/md5.hpp"
#include "util/path.hpp"

namespace {

constexpr mode_t kManagementFileMode = 0640;
constexpr mode_t kInstallerMode = 0700;
constexpr std::string_view kProductPrefix = "VEQ";

// A private directory inside the temporary directory where one installer is put together
// before it moves to its final name. It sits on the output directory's file system (the
// temporary directory is made inside the output directory), so the move is one rename.
class Staging {
  public:
    // Makes the directory; returns the system's error when it cannot.
    static Result<std::unique_ptr<Staging>> make(const std::string& tempDir) {
        std::string pattern = tempDir + "/installer.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return fail(sysError("mkdir", pattern, errno));
        return std::unique_ptr<Staging>(new Staging(std::move(pattern)));
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    // Removes whatever is left: a half-built installer never outlives a failed build.
    ~Staging() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string pathFor(const std::string& name) const { return dir_ + "/" + name; }

  private:
    explicit Staging(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace

std::string manifestText(std::string_view productName) {
    std::string_view version = productName;
    if (version.substr(0, kProductPrefix.size()) == kProductPrefix)
        version.remove_prefix(kProductPrefix.size());
    std::string text = "product_id=ZAVI\nproduct_version=";
    text += version;
    text +=
        "\nproxy_host=\nproxy_port=0\nproxy_httpsport=0\nproxy_user=\nproxy_password=\n"
        "proxy_type=DISABLED\nrepo_url=\n";
    return text;
}

std::time_t installerTime(const std::optional<std::int64_t>& sourceDate, const Clock& clock) {
    return sourceDate ? static_cast<std::time_t>(*sourceDate) : clock.now();
}

std::string installerTimestamp(const std::optional<std::int64_t>& sourceDate, std::time_t when) {
    std::tm parts{};
    if (sourceDate)
        ::gmtime_r(&when, &parts);
    else
        ::localtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M", &parts);
    return text;
}

Status createEmptyFile(const std::string& path) {
    int fd = openRetrying(path, O_RDONLY | O_CREAT, kManagementFileMode);
    if (fd < 0) return failWithLogLine(sysError("open", path, errno).text);
    ::close(fd);
    return {};
}

Result<std::vector<std::string>> createManifestFiles(const std::string& tempDir,
                                                     const std::string& productName) {
    const std::string path = tempDir + "/" + manifestFileNames[0];
    UniqueFd file(openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC, kManagementFileMode));
    if (file.get() < 0) return fail(sysError("open", path, errno));
    // A manifest cut short by a full disk would be bundled and digested as good.
    const std::string text = manifestText(productName);
    if (const int err = writeAll(file.get(), text.data(), text.size()); err != 0)
        return fail(sysError("write", path, err));
    if (::fsync(file.get()) != 0) return fail(sysError("fsync", path, errno));
    if (const int err = file.close(CloseEintr::Reported); err != 0)
        return fail(sysError("close", path, err));
    for (std::size_t i = 1; i < manifestFileNames.size(); ++i)
        if (auto made = createEmptyFile(tempDir + "/" + manifestFileNames[i]); !made)
            return passOn(made);
    return manifestFileNames;
}

Status buildInstaller(const BuildContext& build, const std::string& stubPath,
                      const std::string& installerPath, const std::vector<std::string>& files) {
    auto built = buildInstallerWithDigests(build, stubPath, installerPath, files);
    if (!built) return passOn(built);
    return {};
}

namespace {

// An installer put together in its staging directory, with its digests.
struct StagedInstaller {
    std::unique_ptr<Staging> staging;
    std::string path;
    InstallerFileDigests digests;
};

// Puts the installer together under the final base name in a staging directory, which takes a
// partial file with it on any failure: the stub's bytes, then the bundle written straight after
// them, so that no bundle file is written and read back. The installer's digests are taken as
// its bytes are written, so the file is never read back either. A stub that cannot be copied is
// reported after the bundle's failure, as the bundle comes first: the bundle is then still
// made, onto a sink that drops it. staleMember as bundlePackages says.
Result<StagedInstaller> stageInstaller(const BuildContext& build, const std::string& stubPath,
                                       const std::string& installerPath,
                                       const std::vector<std::string>& files,
                                       std::string* staleMember) {
    const bool wantsSha256 =
        build.settings.sha256 || build.settings.sbom || build.records != nullptr;
    auto staging = Staging::make(build.dirs.tempDir);
    // The installer's digests are taken on a thread of their own while its bytes are written.
    DigestPipe pipe;
    pipe.begin(wantsSha256 ? StreamDigestKinds::Md5AndSha256 : StreamDigestKinds::Md5);
    DigestPipeFeed feed(pipe);
    const std::string staged = staging ? (*staging)->pathFor(baseName(installerPath)) : "";
    Result<std::int64_t> copied =
        staging ? copyFile(stubPath, staged, &feed) : Result<std::int64_t>(fail(staging.error()));
    UniqueFd file;
    if (copied) {
        file = UniqueFd(openRetrying(staged, O_WRONLY | O_APPEND));
        if (!file.ok()) copied = fail(sysError("open", staged, errno));
    }
    FdSink fileSink(file.get(), staged);
    DiscardSink dropped;
    std::optional<DigestingSink> digesting;
    if (copied) digesting.emplace(fileSink, feed);
    ByteSink& sink =
        digesting ? static_cast<ByteSink&>(*digesting) : static_cast<ByteSink&>(dropped);
    InstallerFileDigests digests;
    if (auto bundled = bundlePackages(
            build, sink, files, build.settings.sbom ? &digests.memberSha256 : nullptr, staleMember);
        !bundled)
        return passOn(bundled);
    if (!copied) return passOn(copied);
    if (const int err = file.close(CloseEintr::Ignored); err != 0)
        return fail(sysError("close", staged, err));
    // A failed mode change leaves the permission the file was created with.
    (void)::chmod(staged.c_str(), kInstallerMode);
    if (build.records != nullptr) {
        struct stat st {};
        if (::stat(staged.c_str(), &st) != 0) return fail(sysError("stat", staged, errno));
        digests.size = st.st_size;
    }

    StreamDigests taken = pipe.end();
    // A digest the library refused is taken from the file instead.
    if (!taken.md5.empty() && (!wantsSha256 || !taken.sha256.empty())) {
        digests.md5 = std::move(taken.md5);
        if (wantsSha256) digests.sha256 = std::move(taken.sha256);
    } else {
        auto md5 = md5OfFile(staged);
        if (!md5) return fail("Calculating md5 of " + installerPath);
        digests.md5 = std::move(*md5);
        if (wantsSha256) {
            auto sha256 = sha256OfFile(staged);
            if (!sha256) return passOn(sha256);
            digests.sha256 = std::move(*sha256);
        }
    }
    return StagedInstaller{std::move(*staging), staged, std::move(digests)};
}

// Fetches the file listed as name into the temporary directory after its cache entry failed
// while it was bundled, checks it against its digest, and has its packages name that file
// instead of the entry; returns the fetch's error or "MD5 mismatch for package: <file>".
Status fetchAgain(const BuildContext& build, const std::string& name) {
    std::vector<Package*> holders;
    for (const auto& [platform, packages] : build.packageTable) {
        for (const auto& [key, pkg] : packages) {
            if (pkg && !pkg->cacheEntry.empty() && localNameOf(*pkg) == name)
                holders.push_back(pkg.get());
        }
    }
    if (holders.empty()) return fail("no cache entry is bundled as " + name);
    const Package& pkg = *holders.front();
    FetchOptions options;
    options.expectedDigest = pkg.md5sum;
    auto fetched = build.fetcher->fetchFile(joinPath(build.dirs.tempDir, name),
                                            build.selection.repoUrl + "/" + pkg.url_path, options);
    if (!fetched) return passOn(fetched);
    if (fetched->digest != pkg.md5sum) return fail("MD5 mismatch for package: " + pkg.filename);
    for (Package* holder : holders) holder->cacheEntry.clear();
    return {};
}

}  // namespace

Result<InstallerFileDigests> buildInstallerWithDigests(const BuildContext& build,
                                                       const std::string& stubPath,
                                                       const std::string& installerPath,
                                                       const std::vector<std::string>& files) {
    // A package bundled from its cache entry is checked against its digest as it is bundled,
    // after its bytes went into the file: when it fails (a damaged entry, or one that went away
    // since the download found it), the file is dropped, the package fetched (the cache then
    // removes a damaged entry) and the installer made again from the start. Each round leaves
    // one entry fewer to read, so this ends.
    std::optional<StagedInstaller> staged;
    while (!staged) {
        std::string stale;
        auto made = stageInstaller(build, stubPath, installerPath, files,
                                   build.fetcher != nullptr ? &stale : nullptr);
        if (made) {
            staged.emplace(std::move(*made));
        } else if (stale.empty()) {
            return passOn(made);
        } else {
            build.console.err("veqlpkg: warning: " + stale + ": " + made.error().message() +
                              "; fetching it again\n");
            if (auto again = fetchAgain(build, stale); !again) return passOn(again);
        }
    }
    InstallerFileDigests& digests = staged->digests;
    const std::string& stagedPath = staged->path;

    // Both digests are known before the installer takes its name, and the lists stay locked
    // from its rename to its lines, so that runs writing the same name never leave two lines
    // for it. A line that cannot be written takes the installer away again: what the output
    // directory holds is listed with its true digest, or absent.
    auto md5List = ChecksumList::lock(build.dirs.outDir + "/" + kMd5SumsName, "md5");
    if (!md5List) return passOn(md5List);
    std::optional<ChecksumList> shaList;
    if (build.settings.sha256) {
        auto locked = ChecksumList::lock(build.dirs.outDir + "/" + kSha256SumsName, "sha256");
        if (!locked) return passOn(locked);
        shaList.emplace(std::move(*locked));
    }
    if (::rename(stagedPath.c_str(), installerPath.c_str()) != 0)
        return fail(sysError("rename", stagedPath + " " + installerPath, errno));
    const std::string name = baseName(installerPath);
    if (Status listed = md5List->put(digests.md5, name); !listed) {
        ::unlink(installerPath.c_str());
        return passOn(listed);
    }
    if (shaList) {
        if (Status listed = shaList->put(digests.sha256, name); !listed) {
            ::unlink(installerPath.c_str());
            (void)md5List->drop(name);
            return passOn(listed);
        }
    }
    return std::move(digests);
}
