// The bill of materials of a built installer.
#include "installer/installer_sbom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "installer/bundle.hpp"
#include "installer/installer.hpp"
#include "repo/stub_download.hpp"
#include "util/clock.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/path.hpp"

namespace {

// Applied with fchmod after mkostemp, which creates the file as 0600, so this mode is not narrowed
// by the umask.
constexpr mode_t kSbomFileMode = 0644;
constexpr std::string_view kReleasePrefix = "VEQ";

// The size check comes first so that substr is never asked to start past the end of text.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Returns the digests of the file at path as the document's form of a file.
Result<SbomFile> describedFile(const std::string& path, std::string name, std::string version) {
    // Reads the file twice, SHA-256 first and then MD5, and passes on the first failure without
    // trying the second.
    auto sha256 = sha256OfFile(path);
    if (!sha256) return passOn(sha256);
    auto md5 = md5OfFile(path);
    if (!md5) return passOn(md5);
    return SbomFile{std::move(name), std::move(version), *sha256, *md5};
}

}  // namespace

namespace {

// Returns the SHA-256 a file had as it was bundled, or, when the build did not take it, the
// SHA-256 of the file in the temporary directory.
Result<std::string> bundledSha256(const BuildContext& build, const BuiltInstaller& built,
                                  const std::string& name) {
    // An entry with an empty digest counts as not taken, so the file is digested again from the
    // temporary directory.
    const auto found = built.digests.memberSha256.find(name);
    if (found != built.digests.memberSha256.end() && !found->second.empty()) return found->second;
    return sha256OfFile(joinPath(build.dirs.tempDir, name));
}

}  // namespace

PackageType packageTypeOf(std::string_view fileName) {
    // Any name not ending in ".deb", including an empty one or an ".rpm" one, is typed Rpm.
    return endsWith(fileName, ".deb") ? PackageType::Deb : PackageType::Rpm;
}

std::string architectureOfFileName(std::string_view fileName) {
    if (endsWith(fileName, ".deb")) {
        // With ".deb" removed, "a_1.0_amd64.deb" leaves "a_1.0_amd64", whose last "_" gives
        // "amd64"; a name with no "_" gives an empty text.
        fileName.remove_suffix(4);
        const std::size_t underscore = fileName.rfind('_');
        return underscore == std::string_view::npos ? std::string()
                                                    : std::string(fileName.substr(underscore + 1));
    }
    const std::size_t last = fileName.rfind('.');
    // A dot at position 0 is refused here so that last - 1 below cannot wrap around.
    if (last == std::string_view::npos || last == 0) return {};
    // Searches left of the last dot; "pkg.rpm" has no second dot and gives an empty text.
    const std::size_t before = fileName.rfind('.', last - 1);
    if (before == std::string_view::npos) return {};
    return std::string(fileName.substr(before + 1, last - before - 1));
}

std::string releaseOfManifestVersion(std::string_view productVersion) {
    // An empty version stays empty rather than becoming the bare prefix.
    if (productVersion.empty()) return {};
    return std::string(kReleasePrefix) + std::string(productVersion);
}

Status writeSbomFile(const std::string& path, const std::string& text) {
    // mkostemp replaces the six X's in place, so afterwards temporary holds the real name of the
    // file it created.
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(sysError("create", temporary, errno));
    // Each failure after the file exists removes it first, so no temporary file is left beside
    // path.
    const auto failed = [&temporary](const char* op, int err) {
        ::unlink(temporary.c_str());
        return fail(sysError(op, temporary, err));
    };
    if (::fchmod(fd.get(), kSbomFileMode) != 0) return failed("chmod", errno);
    if (const int err = writeAll(fd.get(), text.data(), text.size()); err != 0)
        return failed("write", err);
    // The data is flushed to disk before the rename, so the name never points at a file whose
    // content is still unwritten.
    if (::fsync(fd.get()) != 0) return failed("fsync", errno);
    if (const int err = fd.close(CloseEintr::Reported); err != 0) return failed("close", err);
    // The temporary file is in path's directory, so the rename replaces an older file under the
    // same name in one step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("rename", errno);
    return {};
}

Status writeInstallerSbom(const BuildContext& build, const BuiltInstaller& built) {
    SbomInput input;
    // The installer's version is the product name chosen for the build, and its digests are the
    // ones taken as it was written.
    input.installer = SbomFile{baseName(built.path), build.selection.productName,
                               built.digests.sha256, built.digests.md5};
    input.toolVersion = VEQLPKG_VERSION;
    input.buildTime = build.clock.now();
    input.sourceDate = build.settings.sourceDate;
    // The stub is described with an empty version, and its digests are read from the stub file on
    // disk.
    auto stub = describedFile(built.stubPath, kStubName, "");
    if (!stub) return passOn(stub);
    input.stub = std::move(*stub);

    // The platform a package was listed under: the combined installer holds several.
    std::map<const Package*, std::string> platformOf;
    // Keys are package addresses; a package listed under more than one platform keeps the platform
    // walked last.
    for (const auto& [platform, packages] : build.packageTable)
        for (const auto& [name, pkg] : packages) platformOf[pkg.get()] = platform;
    for (const auto& pkg : built.contents.packages) {
        SbomPackage item;
        item.name = pkg->name;
        item.version = pkg->version;
        item.architecture = pkg->archStr;
        item.fileName = pkg->filename;
        item.type = packageTypeOf(pkg->filename);
        const auto found = platformOf.find(pkg.get());
        // A package whose address the table does not hold falls back to the installer's own
        // platform.
        item.platform = found != platformOf.end() ? found->second : built.contents.platform;
        // The MD5 comes from the repository index and is not recomputed here.
        item.md5 = pkg->md5sum;
        auto sha256 = bundledSha256(build, built, localNameOf(*pkg));
        if (!sha256) return passOn(sha256);
        item.sha256 = *sha256;
        item.url = build.selection.repoUrl + "/" + pkg->url_path;
        input.packages.push_back(std::move(item));
    }
    // Management files carry only a name and SHA-256: no version and no MD5.
    for (const std::string& name : built.managementFiles) {
        auto sha256 = bundledSha256(build, built, name);
        if (!sha256) return passOn(sha256);
        input.managementFiles.push_back(SbomFile{name, "", *sha256, ""});
    }
    auto document = sbomDocument(input);
    if (!document) return passOn(document);
    // The document goes beside the installer, at its path plus ".cdx.json".
    return writeSbomFile(built.path + std::string(kSbomSuffix), *document);
}
