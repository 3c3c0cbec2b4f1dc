// Reading the package index, and the file-name rules of its lines.
#include "repo/listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/resolve.hpp"
#include "net/fetcher.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/line_reader.hpp"
#include "util/path.hpp"
#include "util/record_fields.hpp"
#include "util/text.hpp"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Returns the length of the version match that starts at pos, or 0: four runs of digits
// joined by single dots, each run as long as it goes.
std::size_t versionAt(std::string_view text, std::size_t pos) {
    const std::size_t begin = pos;
    for (int group = 0; group < 4; ++group) {
        const std::size_t digitsFrom = pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos;
        if (pos == digitsFrom) return 0;
        if (group < 3) {
            if (pos >= text.size() || text[pos] != '.') return 0;
            ++pos;
        }
    }
    return pos - begin;
}

// Calls each with every line of the index at path that is not empty, trimmed, in file order,
// one line at a time. When debugging, the lines are first echoed as read in a pass of their
// own, so that the echo comes whole before what the lines give. A read error is told before
// each's own error: a failed read would silently drop the packages behind it.
Status forEachIndexLine(const std::string& path, Console* trace,
                        const std::function<Status(std::string_view)>& each) {
    if (trace != nullptr) {
        const int fd = openRetrying(path, O_RDONLY);
        if (fd < 0) return fail("Error opening " + path);
        trace->out("\nlatest.txt contents: \n");
        LineReader reader(fd);
        while (auto line = reader.next()) {
            if (line->empty()) continue;
            trace->out(escapeControls(*line));
            trace->out("\n");
        }
        const int readError = reader.error();
        ::close(fd);
        if (readError != 0) return fail(sysError("read", path, readError));
    }
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0) return fail("Error opening " + path);
    LineReader reader(fd);
    Status status;
    while (auto line = reader.next()) {
        const std::string_view trimmed = trimSpace(*line);
        if (trimmed.empty()) continue;
        status = each(trimmed);
        if (!status) break;
    }
    while (reader.next()) {
    }
    const int readError = reader.error();
    ::close(fd);
    if (readError != 0) return fail(sysError("read", path, readError));
    return status;
}

// What the catalog says about one platform directory. These answers depend only on the
// directory, so they are asked once per directory.
struct PlatformVerdict {
    bool wanted = false;  // a supported, selected platform
    std::string archStr;
};

// The most platform directories whose verdict is remembered while reading an index.
constexpr std::size_t kMaxRememberedVerdicts = 1024;

// A package line of the index that the listing keeps, with what it says of its package.
struct ListedLine {
    const std::string& platform;
    PackageFileName parts;
    std::string_view fileName;
    std::string_view path;
    const std::string& archStr;
};

}  // namespace

PackageFileName splitPackageFileName(std::string_view fileName) {
    PackageFileName parts;
    std::size_t nameEnd = 0;
    while (nameEnd < fileName.size() && isNameChar(fileName[nameEnd])) ++nameEnd;
    while (nameEnd > 0 && (fileName[nameEnd - 1] == '-' || fileName[nameEnd - 1] == '_')) --nameEnd;
    parts.name = std::string(fileName.substr(0, nameEnd));

    // The leftmost match begins where a run of digits begins: a start inside a run meets the
    // same dots and digits after it as the run's own start.
    for (std::size_t pos = 0; pos < fileName.size(); ++pos) {
        if (!isDigit(fileName[pos]) || (pos > 0 && isDigit(fileName[pos - 1]))) continue;
        if (std::size_t length = versionAt(fileName, pos); length > 0) {
            parts.version = std::string(fileName.substr(pos, length));
            break;
        }
    }
    return parts;
}

namespace {

// Reads the index at repoUrl + "/latest.txt" (fetched into the temporary directory) and calls
// keep with each package line of the selection in file order, as listPackages keeps them; an
// error of keep ends the reading.
Status readListing(const RepoContext& repo, const std::function<Status(const ListedLine&)>& keep) {
    const Selection& selection = repo.selection;
    Console* trace = repo.level.debug ? &repo.fetcher.console() : nullptr;
    const std::string localPath = joinPath(repo.tempDir, "latest.txt");
    if (auto fetched = repo.fetcher.downloadFile(localPath, selection.repoUrl + "/latest.txt");
        !fetched)
        return passOn(fetched);

    const bool arm = selection.archFamily == kArchArm;
    const bool x86 = selection.archFamily == kArchX86;
    std::unordered_map<std::string, PlatformVerdict> verdicts;
    std::string platform;
    std::string path;

    return forEachIndexLine(localPath, trace, [&](std::string_view line) -> Status {
        if (!contains(line, ".deb") && !contains(line, ".rpm")) return {};

        platform.assign(line.substr(0, line.find('/')));
        const std::string_view fileName = fileNameOfPath(line);
        path.assign(line);

        Result<bool> skipped = false;
        PlatformVerdict fresh;
        const PlatformVerdict* verdict = nullptr;
        if (auto cached = verdicts.find(platform); cached != verdicts.end()) {
            skipped = skipArch(repo.releaseInfo, selection.productName, path, trace);
            if (!skipped) return passOn(skipped);
            verdict = &cached->second;
        } else {
            const bool verified =
                verifyPlatform(repo.releaseInfo, selection.productName, platform).has_value();
            skipped = skipArch(repo.releaseInfo, selection.productName, path, trace);
            if (!skipped) return passOn(skipped);
            auto ok = platOk(repo.releaseInfo, selection, platform);
            if (!ok) return passOn(ok);
            fresh = PlatformVerdict{verified && *ok, setArchString(selection.archFamily, platform)};
            // An index may name any number of directories: past a bound they are judged anew
            // on each line.
            verdict = verdicts.size() < kMaxRememberedVerdicts
                          ? &verdicts.emplace(platform, std::move(fresh)).first->second
                          : &fresh;
        }
        if (!verdict->wanted) return {};

        const bool archMatches = (arm && (contains(line, "arm64") || contains(line, "aarch64"))) ||
                                 (x86 && (contains(line, "amd64") || contains(line, "x86_64")));
        if (!(archMatches && !*skipped) && !contains(line, "pool/main/qorvn-scripts")) return {};

        return keep(
            ListedLine{platform, splitPackageFileName(fileName), fileName, line, verdict->archStr});
    });
}

// Drops the platforms left with fewer than two packages (count tells a platform's packages).
template <typename Table, typename Count>
void dropSparsePlatforms(Table& table, Count count) {
    for (auto it = table.begin(); it != table.end();) {
        if (count(it->second) < 2)
            it = table.erase(it);
        else
            ++it;
    }
}

}  // namespace

Result<PackageTable> listPackages(const RepoContext& repo) {
    PackageTable packageTable;
    const Status read = readListing(repo, [&](const ListedLine& listed) {
        auto pkg = std::make_shared<Package>();
        pkg->name = listed.parts.name;
        pkg->version = listed.parts.version;
        pkg->filename = std::string(listed.fileName);
        pkg->url_path = std::string(listed.path);
        pkg->archStr = listed.archStr;
        packageTable[listed.platform][listed.parts.name] = std::move(pkg);
        return Status();
    });
    if (!read) return passOn(read);
    const Selection& selection = repo.selection;
    Console& console = repo.fetcher.console();
    if (auto noticed = printUnsupportedPlats(repo.releaseInfo, selection, console); !noticed)
        return passOn(noticed);

    dropSparsePlatforms(packageTable,
                        [](const PackageTable::mapped_type& packages) { return packages.size(); });
    console.flush();
    return packageTable;
}

std::string sortedPackageRecord(std::string_view platform, std::string_view name,
                                std::string_view text) {
    std::string record;
    record.reserve(platform.size() + name.size() + text.size() + 8);
    appendField(record, platform);
    appendField(record, name);
    appendField(record, text);
    return record;
}

namespace {

// What the compact table is counted to hold for one package besides its name and path: its
// hash node with the key and the record, and its share of the buckets.
constexpr std::size_t kTableEntryBytes = 128;
// What a VersionTable is counted to hold for one package besides its name and version: its
// tree node with both strings.
constexpr std::size_t kVersionEntryBytes = 112;

// The order of PathListing::sorted: by platform, then by package name, bytewise.
bool byPlatformAndName(std::string_view a, std::string_view b) {
    FieldReader ra(a);
    FieldReader rb(b);
    const std::string_view platformA = ra.field();
    const std::string_view platformB = rb.field();
    if (platformA != platformB) return platformA < platformB;
    return ra.field() < rb.field();
}

// Moves the table's packages into listing's sorter and empties the table. Within one table no
// two packages share platform and name, so their order does not matter.
Status moveToSorter(PathListing& listing) {
    for (const auto& [platform, packages] : listing.table) {
        for (const auto& [name, pkg] : packages.packages)
            if (Status added =
                    listing.sorted->add(sortedPackageRecord(platform, name, pkg.url_path));
                !added)
                return added;
    }
    listing.table.clear();
    return {};
}

// Moves the versions of the table into listing's sorter; the platforms stay, with no versions.
Status moveToSorter(VersionListing& listing) {
    for (auto& [platform, packages] : listing.table) {
        for (const auto& [name, version] : packages.versions)
            if (Status added = listing.sorted->add(sortedPackageRecord(platform, name, version));
                !added)
                return added;
        packages.versions.clear();
    }
    return {};
}

// Reads the index into a listing: addLine puts a line into listing.table and counts what that
// adds to the table in held; whenever held passes the limits' memory the table moves into
// listing.sorted (made on first need). Then tells of unsupported platforms and finishes the
// sort, or drops the platforms of fewer than two packages (count gives a platform's packages).
template <typename Listing, typename AddLine, typename Count>
Result<Listing> readBoundedListing(const RepoContext& repo, SortLimits limits, AddLine addLine,
                                   Count count) {
    Listing listing;
    std::size_t held = 0;  // what the table is counted to hold
    const Status read = readListing(repo, [&](const ListedLine& listed) -> Status {
        addLine(listing, listed, held);
        if (held <= limits.memoryBytes) return {};
        if (!listing.sorted)
            listing.sorted =
                std::make_unique<ExternalSorter>(repo.tempDir, byPlatformAndName, limits);
        held = 0;
        return moveToSorter(listing);
    });
    if (!read) return passOn(read);
    Console& console = repo.fetcher.console();
    if (auto noticed = printUnsupportedPlats(repo.releaseInfo, repo.selection, console); !noticed)
        return passOn(noticed);
    if (listing.sorted) {
        if (Status moved = moveToSorter(listing); !moved) return passOn(moved);
        if (Status sorted = listing.sorted->finish(); !sorted) return passOn(sorted);
    } else {
        dropSparsePlatforms(listing.table, count);
    }
    console.flush();
    return listing;
}

}  // namespace

Result<VersionListing> listPackageVersions(const RepoContext& repo, SortLimits limits) {
    return readBoundedListing<VersionListing>(
        repo, limits,
        [](VersionListing& listing, const ListedLine& listed, std::size_t& held) {
            PlatformVersions& platform = listing.table[listed.platform];
            platform.archStr = listed.archStr;
            auto [version, added] = platform.versions.try_emplace(listed.parts.name);
            held += added ? kVersionEntryBytes + listed.parts.name.size() : 0;
            held -= version->second.size();
            version->second = listed.parts.version;
            held += version->second.size();
        },
        [](const PlatformVersions& platform) { return platform.versions.size(); });
}

Result<VersionTable> listPackageVersions(const RepoContext& repo) {
    auto listed = listPackageVersions(repo, {.memoryBytes = SIZE_MAX});
    if (!listed) return passOn(listed);
    return std::move(listed->table);
}

Result<PathListing> listPackagePaths(const RepoContext& repo, SortLimits limits) {
    return readBoundedListing<PathListing>(
        repo, limits,
        [](PathListing& listing, const ListedLine& listed, std::size_t& held) {
            auto [entry, newPlatform] = listing.table.try_emplace(listed.platform);
            held += newPlatform ? kTableEntryBytes + listed.platform.size() : 0;
            PlatformListing& platform = entry->second;
            platform.archStr = listed.archStr;
            auto [pkg, added] = platform.packages.try_emplace(listed.parts.name);
            held += added ? kTableEntryBytes + listed.parts.name.size() : 0;
            held -= pkg->second.url_path.size();
            pkg->second.url_path.assign(listed.path);
            pkg->second.md5.assign("");
            held += listed.path.size();
        },
        [](const PlatformListing& platform) { return platform.packages.size(); });
}

Result<ListingTable> listPackagePaths(const RepoContext& repo) {
    auto listed = listPackagePaths(repo, {.memoryBytes = SIZE_MAX});
    if (!listed) return passOn(listed);
    return std::move(listed->table);
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void PackedDigest::assign(std::string_view text) {
    packed_ = text.size() == 2 * bytes_.size() &&
              std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
    if (packed_) {
        for (std::size_t i = 0; i < bytes_.size(); ++i)
            bytes_[i] =
                static_cast<unsigned char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
        other_.reset();
    } else if (text.empty()) {
        other_.reset();
    } else {
        other_ = std::make_unique<std::string>(text);
    }
}

std::string PackedDigest::text() const {
    if (!packed_) return other_ ? *other_ : std::string();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes_.size());
    for (unsigned char b : bytes_) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}
