// The bill of materials of an existing installer.
#include "repack/inspect_sbom.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "installer/bundle.hpp"
#include "installer/installer.hpp"
#include "installer/installer_sbom.hpp"
#include "repo/listing.hpp"
#include "repo/stub_download.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/md5.hpp"
#include "util/path.hpp"

namespace {

// 256 KiB read buffer; it is allocated without being zeroed because each read overwrites it.
constexpr std::size_t kReadBuffer = 256 * 1024;
// The manifest key whose unmasked value gives the installer's release.
constexpr std::string_view kVersionKey = "product_version";

}  // namespace

// Reads the file once. Every chunk feeds the whole-file digests, and only the bytes before
// stubSize feed the stub digests. Example: with stubSize 300000 and 262144-byte reads, the first
// chunk is all stub and the second contributes 37856 bytes. If the file is shorter than stubSize,
// the stub digests cover the whole file.
Result<InstallerDigests> digestInstaller(const std::string& path, std::int64_t stubSize) {
    UniqueFd file(openRetrying(path, O_RDONLY));
    if (!file.ok()) return fail(sysError("open", path, errno));
    Md5 md5;
    Sha256 sha256;
    Md5 stubMd5;
    Sha256 stubSha256;
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    std::int64_t offset = 0;
    for (;;) {
        const ssize_t n = readSome(file.get(), buf.get(), kReadBuffer);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        const std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
        md5.update(chunk);
        sha256.update(chunk);
        if (offset < stubSize) {
            const auto inStub = static_cast<std::size_t>(
                std::min<std::int64_t>(stubSize - offset, static_cast<std::int64_t>(n)));
            stubMd5.update(chunk.substr(0, inStub));
            stubSha256.update(chunk.substr(0, inStub));
        }
        offset += n;
    }
    InstallerDigests digests{sha256.hex(), md5.hex(), stubSha256.hex(), stubMd5.hex()};
    // An empty hex string from any of the four digests is taken as a failed digest.
    if (digests.sha256.empty() || digests.md5.empty() || digests.stubSha256.empty() ||
        digests.stubMd5.empty())
        return fail("digest " + path + ": digest failed");
    return digests;
}

SbomInput sbomInputOf(const InstallerMap& map, const InstallerDigests& digests) {
    SbomInput input;
    std::string release;
    for (const ManifestKey& key : map.manifest)
        if (key.key == kVersionKey && !key.masked) release = releaseOfManifestVersion(key.value);
    input.installer = SbomFile{baseName(map.path), release, digests.sha256, digests.md5};
    input.toolVersion = VEQLPKG_VERSION;
    input.stub = SbomFile{kStubName, "", digests.stubSha256, digests.stubMd5};
    for (const MapPayload& payload : map.payloads) {
        // Plain payloads and damaged payloads add nothing.
        if (!payload.tar || payload.error) continue;
        for (const MapEntry& entry : payload.entries) {
            // Only regular files ('0' or '7') become packages or management files.
            if (entry.type != '0' && entry.type != '7') continue;
            std::string_view name = entry.name;
            while (name.substr(0, 2) == "./") name.remove_prefix(2);
            // A bare "./" or the checksum list is skipped.
            if (name.empty() || name == kMd5SumName) continue;
            const std::string fileName(name);
            if (std::find(manifestFileNames.begin(), manifestFileNames.end(), fileName) !=
                manifestFileNames.end()) {
                input.managementFiles.push_back(SbomFile{fileName, "", entry.sha256, ""});
                continue;
            }
            const PackageFileName parts = splitPackageFileName(fileName);
            SbomPackage pkg;
            // When no package name can be split off, the whole file name is used as the name.
            pkg.name = parts.name.empty() ? fileName : parts.name;
            pkg.version = parts.version;
            pkg.architecture = architectureOfFileName(fileName);
            pkg.fileName = fileName;
            pkg.type = packageTypeOf(fileName);
            pkg.md5 = entry.md5;
            pkg.sha256 = entry.sha256;
            input.packages.push_back(std::move(pkg));
        }
    }
    return input;
}

Status inspectSbom(const ExtractReport& report, const std::string& path,
                   const std::optional<std::int64_t>& sourceDate, const Clock& clock) {
    // The map's own report lines stay off standard output, which carries the document.
    BufferConsole quiet;
    // mapInstaller writes into the quiet console, and its contents are never shown.
    const InstallerMap map =
        mapInstaller(ExtractReport{quiet, false}, path, EntryDigests::WithSha256);
    if (map.failure) return fail("cannot describe " + path + ": " + map.failure->text);
    auto digests = digestInstaller(path, map.stubSize);
    if (!digests) return passOn(digests);
    SbomInput input = sbomInputOf(map, *digests);
    // The build time is always taken from the clock. The source date is passed alongside it, for
    // sbomDocument to use.
    input.buildTime = clock.now();
    input.sourceDate = sourceDate;
    auto document = sbomDocument(input);
    if (!document) return passOn(document);
    report.console.out(*document);
    // Flushes so that the document is fully out before success is returned.
    report.console.flush();
    return {};
}
