// Reading the package index, and the file-name rules of its lines.
#include "repo/listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The index lines kept for examination, trimmed, in file order, stored end to end.
class KeptLines {
  public:
    void add(std::string_view line) {
        spans_.emplace_back(text_.size(), line.size());
        text_.append(line);
    }
    std::size_t size() const { return spans_.size(); }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(text_).substr(spans_[i].first, spans_[i].second);
    }

  private:
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// Reads the index at path: every line that is not empty, trimmed; echoes the lines as read
// when debugging.
Result<KeptLines> readIndex(const std::string& path, Console* trace) {
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0) return fail("Error opening " + path);

    if (trace != nullptr) trace->out("\nlatest.txt contents: \n");
    KeptLines kept;
    LineReader reader(fd);
    while (auto line = reader.next()) {
        if (line->empty()) continue;
        if (trace != nullptr) {
            trace->out(escapeControls(*line));
            trace->out("\n");
        }
        std::string_view trimmed = trimSpace(*line);
        if (!trimmed.empty()) kept.add(trimmed);
    }
    const int readError = reader.error();
    ::close(fd);
    // A failed read would silently drop the packages behind it.
    if (readError != 0) return fail(sysError("read", path, readError));
    return kept;
}

// What the catalog says about one platform directory. These answers depend only on the
// directory, so they are asked once per directory.
struct PlatformVerdict {
    bool wanted = false;  // a supported, selected platform
    std::string archStr;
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

Result<PackageTable> listPackages(const RepoContext& repo) {
    const Selection& selection = repo.selection;
    Console& console = repo.fetcher.console();
    Console* trace = repo.level.debug ? &console : nullptr;
    const std::string localPath = joinPath(repo.tempDir, "latest.txt");
    if (auto fetched = repo.fetcher.downloadFile(localPath, selection.repoUrl + "/latest.txt");
        !fetched)
        return passOn(fetched);

    auto read = readIndex(localPath, trace);
    if (!read) return passOn(read);
    const KeptLines& lines = *read;

    PackageTable packageTable;
    const bool arm = selection.archFamily == kArchArm;
    const bool x86 = selection.archFamily == kArchX86;
    std::unordered_map<std::string, PlatformVerdict> verdicts;

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!contains(line, ".deb") && !contains(line, ".rpm")) continue;

        const std::string platform(line.substr(0, line.find('/')));
        const std::string_view fileName = line.substr(line.rfind('/') + 1);
        const std::string path(line);

        Result<bool> skipped = false;
        auto verdict = verdicts.find(platform);
        if (verdict == verdicts.end()) {
            const bool verified =
                verifyPlatform(repo.releaseInfo, selection.productName, platform).has_value();
            skipped = skipArch(repo.releaseInfo, selection.productName, path, trace);
            if (!skipped) return passOn(skipped);
            auto ok = platOk(repo.releaseInfo, selection, platform);
            if (!ok) return passOn(ok);
            verdict = verdicts
                          .emplace(platform,
                                   PlatformVerdict{verified && *ok,
                                                   setArchString(selection.archFamily, platform)})
                          .first;
        } else {
            skipped = skipArch(repo.releaseInfo, selection.productName, path, trace);
            if (!skipped) return passOn(skipped);
        }
        if (!verdict->second.wanted) continue;

        const bool archMatches = (arm && (contains(line, "arm64") || contains(line, "aarch64"))) ||
                                 (x86 && (contains(line, "amd64") || contains(line, "x86_64")));
        if (!(archMatches && !*skipped) && !contains(line, "pool/main/qorvn-scripts")) continue;

        PackageFileName parts = splitPackageFileName(fileName);
        auto pkg = std::make_shared<Package>();
        pkg->name = parts.name;
        pkg->version = std::move(parts.version);
        pkg->filename = std::string(fileName);
        pkg->url_path = path;
        pkg->archStr = verdict->second.archStr;
        packageTable[platform][parts.name] = std::move(pkg);
    }

    if (auto noticed = printUnsupportedPlats(repo.releaseInfo, selection, console); !noticed)
        return passOn(noticed);

    for (auto it = packageTable.begin(); it != packageTable.end();) {
        if (it->second.size() < 2)
            it = packageTable.erase(it);
        else
            ++it;
    }
    console.flush();
    return packageTable;
}
