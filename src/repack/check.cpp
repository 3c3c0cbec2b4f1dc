// The check command over the installer map.
#include "repack/check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "installer/bundle.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/line_reader.hpp"
#include "util/md5.hpp"
#include "util/openpgp.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

std::string payloadLabel(const MapPayload& p) {
    return "payload at offset " + std::to_string(p.offset);
}

// The md5sum.txt check of a tar payload, as the map made it.
CheckLine md5sumListCheck(const MapPayload& p) {
    CheckLine line{payloadLabel(p) + ": md5sum.txt", p.md5sumCheck->failure};
    if (!line.failure) line.what += " (" + std::to_string(p.md5sumCheck->count) + " digests)";
    return line;
}

// One line for the payloads read beyond the listed ones: their checks together.
CheckLine unlistedCheck(const UnlistedPayloads& u) {
    CheckLine line{std::to_string(u.count) + " more payloads from offset " +
                       std::to_string(u.firstOffset) +
                       " (not listed): " + std::to_string(u.checks) + " checks",
                   std::nullopt};
    if (u.failed > 0)
        line.failure = std::to_string(u.failed) + " failed, the first: " + *u.firstFailure;
    return line;
}

}  // namespace

std::vector<CheckLine> checkMap(const InstallerMap& map) {
    std::vector<CheckLine> lines;
    const std::int64_t good = map.payloadCount;
    CheckLine scan{"payload scan", std::nullopt};
    if (map.payloads.empty() && map.unlisted.count == 0 && map.failure) {
        scan.failure = map.failure->text;
        lines.push_back(std::move(scan));
        return lines;
    }
    scan.what += " (stub of " + std::to_string(map.stubSize) + " bytes, " + map.stubKind + ", " +
                 std::to_string(good) + (good == 1 ? " payload)" : " payloads)");
    lines.push_back(std::move(scan));
    bool unlistedShown = map.unlisted.count == 0;
    for (const MapPayload& p : map.payloads) {
        if (p.error && !unlistedShown) {  // the damaged payload follows those not listed
            lines.push_back(unlistedCheck(map.unlisted));
            unlistedShown = true;
        }
        if (p.error) {
            lines.push_back({payloadLabel(p) + ": gzip members", p.error->text});
            continue;
        }
        lines.push_back({payloadLabel(p) + ": gzip members, CRC-32 and length (" +
                             std::to_string(p.inflatedSize) + " bytes)",
                         std::nullopt});
        if (!p.tar) continue;
        CheckLine entries{payloadLabel(p) + ": tar entries", std::nullopt};
        if (p.tarError)
            entries.failure = p.tarError->text;
        else
            entries.what += " (" + std::to_string(p.entryCount) + ")";
        lines.push_back(std::move(entries));
        if (p.md5sumCheck) lines.push_back(md5sumListCheck(p));
    }
    if (!unlistedShown) lines.push_back(unlistedCheck(map.unlisted));
    if (map.failure && !map.payloads.empty() && !map.payloads.back().error)
        lines.push_back({"payload scan end", map.failure->text});
    return lines;
}

namespace {

// A checksum list the check reads beside an installer.
struct SumsList {
    const char* name;
    std::size_t digestLength;
    Result<std::string> (*digestOf)(const std::string& path);
};

constexpr SumsList kMd5Sums{kMd5SumsName, 32, md5OfFile};
constexpr SumsList kSha256Sums{kSha256SumsName, 64, sha256OfFile};

// Returns the directory of path, "." for a bare name.
std::string dirOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// What a checksum list beside an installer says of it.
struct Listing {
    std::string beside;                 // the list's path
    int openError = 0;                  // the errno of its open, 0 when it opened
    int readError = 0;                  // the errno that ended its reading early
    std::optional<std::string> digest;  // the last digest listed for the installer, lower case
};

// Reads the list beside the installer at path.
Listing readListing(const std::string& path, const SumsList& list) {
    Listing listing;
    listing.beside = joinPath(dirOf(path), list.name);
    UniqueFd fd(::open(listing.beside.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        listing.openError = errno;
        return listing;
    }
    const std::string base = baseName(path);
    LineReader reader(fd.get());
    while (auto row = reader.next()) {
        std::string_view digest;
        std::string_view name;
        if (splitChecksumLine(*row, digest, name, list.digestLength) && name == base)
            listing.digest = toLower(std::string(digest));
    }
    listing.readError = reader.error();
    return listing;
}

// Whether the check of the installer at path reads the whole file for the list's digest.
bool needsDigest(const std::string& path, const SumsList& list) {
    const Listing listing = readListing(path, list);
    return listing.openError == 0 && listing.readError == 0 && listing.digest;
}

// Returns the check of the installer at path against the list beside it; none when the list
// or its line for the installer is absent and the presence is Optional, a failure saying which
// when it is Required. The file's digest is taken (the digest given when there is one, else by
// reading the file) only when the list names the installer.
std::optional<CheckLine> checkSumsBeside(const std::string& path, const SumsList& list,
                                         SumsPresence presence,
                                         const std::string& taken = std::string()) {
    const Listing listing = readListing(path, list);
    if (listing.openError != 0) {
        if (presence != SumsPresence::Required) return std::nullopt;
        return CheckLine{list.name, sysError("open", listing.beside, listing.openError).text};
    }
    // A list that cannot be read to its end may hold the installer's line further on.
    if (listing.readError != 0)
        return CheckLine{list.name, sysError("read", listing.beside, listing.readError).text};
    if (!listing.digest) {
        switch (presence) {
            case SumsPresence::Optional:
                return std::nullopt;
            case SumsPresence::NamesTheInstaller:
                // A run killed between an installer's rename and its line leaves it unlisted.
                return CheckLine{list.name, std::string("not listed in ") + list.name};
            case SumsPresence::Required:
                break;
        }
        return CheckLine{list.name, "no line for " + baseName(path) + " in " + listing.beside};
    }
    const std::string& listed = *listing.digest;
    CheckLine line{list.name, std::nullopt};
    Result<std::string> digest = taken.empty() ? list.digestOf(path) : taken;
    if (!digest)
        line.failure = digest.error().text;
    else if (*digest != listed)
        line.failure = "the file's digest " + *digest + " differs from the listed " + listed;
    return line;
}

}  // namespace

std::optional<CheckLine> checkMd5Sums(const std::string& path) {
    return checkSumsBeside(path, kMd5Sums, SumsPresence::NamesTheInstaller);
}

std::optional<CheckLine> checkSha256Sums(const std::string& path, SumsPresence presence) {
    return checkSumsBeside(path, kSha256Sums, presence);
}

CheckLine checkSignature(const std::string& path, const std::string& keyring) {
    const std::string dir = dirOf(path);
    auto verdict = verifyDetached(VerifyRequest{keyring, joinPath(dir, kSha256SumsName),
                                                joinPath(dir, kSha256SignatureName), ""});
    if (!verdict) return CheckLine{"signature", verdict.error().text};
    if (!verdict->ok()) return CheckLine{"signature", describeVerdict(*verdict)};
    // "ok (key <fingerprint>, <user id>)": the key follows the ok.
    CheckLine line{"signature", std::nullopt};
    line.okNote = describeVerdict(*verdict).substr(2);
    return line;
}

namespace {

// Writes the checks as one JSON document to fd; returns the write error (errno), 0 on success.
int writeCheckDocument(const std::string& path, const std::vector<CheckLine>& lines, int fd) {
    using json = nlohmann::ordered_json;
    json checks = json::array();
    bool ok = true;
    for (const CheckLine& line : lines) {
        ok = ok && !line.failure;
        checks.push_back({{"name", line.failure ? line.what : line.what + line.okNote},
                          {"ok", !line.failure},
                          {"cause", line.failure ? json(*line.failure) : json(nullptr)}});
    }
    // Raised only when a field changes its meaning or goes away; fields may be added.
    const json doc = {{"format_version", 1}, {"installer", path}, {"checks", checks}, {"ok", ok}};
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    return writeAll(fd, text.data(), text.size());
}

}  // namespace

Status checkInstaller(const ExtractReport& report, const std::string& path,
                      const std::string& keyring, CheckForm form, int documentFd) {
    Console& console = report.console;
    // The digests that the lists beside the installer ask for are taken in the map's read.
    const FileDigestKinds wholeFile{needsDigest(path, kMd5Sums), needsDigest(path, kSha256Sums)};
    const InstallerMap map =
        mapInstaller(report, path, EntryDigests::Taken, MapLimits{}, wholeFile);
    const FileDigests taken = map.fileDigests.value_or(FileDigests{});
    std::vector<CheckLine> lines = checkMap(map);
    if (!map.stubKind.empty()) {
        if (auto sums = checkSumsBeside(path, kMd5Sums, SumsPresence::NamesTheInstaller, taken.md5))
            lines.push_back(std::move(*sums));
        const SumsPresence presence =
            keyring.empty() ? SumsPresence::Optional : SumsPresence::Required;
        if (auto sums = checkSumsBeside(path, kSha256Sums, presence, taken.sha256))
            lines.push_back(std::move(*sums));
        if (!keyring.empty()) lines.push_back(checkSignature(path, keyring));
    }
    std::size_t failed = 0;
    for (const CheckLine& line : lines) {
        if (line.failure) ++failed;
        if (form == CheckForm::Json) continue;
        if (line.failure) {
            // Failures quote what the installer holds; the line as a whole is escaped too.
            console.out(escapeControls(line.what) + ": FAILED: " + escapeControls(*line.failure) +
                        "\n");
        } else {
            console.out(escapeControls(line.what) + ": ok" + escapeControls(line.okNote) + "\n");
        }
    }
    if (form == CheckForm::Json) {
        if (const int err = writeCheckDocument(path, lines, documentFd); err != 0)
            console.err("veqlpkg: " + sysError("write", "standard output", err).text + "\n");
    } else if (failed == 0) {
        console.outf("%s: ok\n", path.c_str());
    } else {
        console.outf("%s: FAILED (%zu of %zu checks)\n", path.c_str(), failed, lines.size());
    }
    if (failed == 0) return {};
    return fail(
        Error{"the installer failed " + std::to_string(failed) + " checks", {}, Ending::Silent});
}
