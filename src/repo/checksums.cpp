// getListMd5 and the digest lookup.
#include "repo/checksums.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/fetcher.hpp"
#include "repo/listing.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/line_reader.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Returns what follows the last "/" of text, or nullopt when it has none.
std::optional<std::string_view> lastElement(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return text.substr(slash + 1);
}

}  // namespace

std::string md5LookupKey(const Package& pkg) {
    auto scripts = pkg.filename.find("qorvn-scripts");
    if (scripts != std::string::npos &&
        pkg.filename.find("rpm", scripts + std::string_view("qorvn-scripts").size()) !=
            std::string::npos)
        return pkg.archStr + "/" + pkg.filename;
    return pkg.filename;
}

std::string_view digestOfLine(std::string_view line) { return line.substr(0, line.find(' ')); }

ChecksumLookup::ChecksumLookup(const std::vector<std::string>& lines) : lines_(lines) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (auto last = lastElement(lines_[i])) byLastElement_[*last].push_back(i);
    }
}

std::optional<std::size_t> ChecksumLookup::find(std::string_view key) const {
    // The key's own last element picks the candidates; the whole "/" + key must end the line.
    const std::string_view keyLast = lastElement(key).value_or(key);
    if (auto candidates = byLastElement_.find(keyLast); candidates != byLastElement_.end()) {
        std::string tail = "/";
        tail.append(key);
        for (auto it = candidates->second.rbegin(); it != candidates->second.rend(); ++it) {
            if (endsWith(lines_[*it], tail)) return *it;
        }
    }
    for (std::size_t i = lines_.size(); i-- > 0;) {
        if (lines_[i].find(key) != std::string::npos) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> ChecksumLookup::findPath(std::string_view path) const {
    if (path.empty()) return std::nullopt;
    const std::string_view last = lastElement(path).value_or(path);
    auto candidates = byLastElement_.find(last);
    if (candidates == byLastElement_.end()) return std::nullopt;
    std::string tail = "/";
    tail.append(path);
    for (auto it = candidates->second.rbegin(); it != candidates->second.rend(); ++it) {
        if (endsWith(lines_[*it], tail)) return *it;
    }
    return std::nullopt;
}

Result<std::vector<std::string>> getListMd5(const RepoContext& repo, PackageTable& packageTable) {
    Console& console = repo.fetcher.console();
    const std::string localPath = joinPath(repo.tempDir, "md5.txt");
    if (auto fetched = repo.fetcher.downloadFile(localPath, repo.selection.repoUrl + "/md5.txt");
        !fetched)
        return passOn(fetched);

    const int fd = openRetrying(localPath, O_RDONLY);
    if (fd < 0) return fail("Error opening " + localPath);
    std::vector<std::string> md5Lines;
    LineReader reader(fd);
    while (auto line = reader.next()) md5Lines.emplace_back(*line);
    const int readError = reader.error();
    ::close(fd);
    // A failed read would leave packages without their digests, as if the list lacked them.
    if (readError != 0) return fail(sysError("read", localPath, readError));

    const ChecksumLookup lookup(md5Lines);
    for (auto& [platform, packages] : packageTable) {
        for (auto& [name, pkg] : packages) {
            const std::string key = md5LookupKey(*pkg);
            auto found = lookup.findPath(pkg->url_path);
            if (!found) found = lookup.find(key);
            if (found) {
                pkg->md5sum = std::string(digestOfLine(md5Lines[*found]));
                if (repo.level.debug)
                    console.out("Found md5 for " + displayText(key.c_str()) + " : " +
                                displayText(pkg->md5sum.c_str()) + "\n");
            }
            if (pkg->md5sum.empty())
                console.out("Warning: Unable to find MD5 for " + displayText(key) + "\n");
        }
    }
    console.flush();
    return md5Lines;
}

Result<RepoLists> readPackageLists(const RepoContext& repo) {
    RepoLists lists;
    auto listed = listPackages(repo);
    if (!listed) return passOn(listed);
    lists.packageTable = std::move(*listed);
    auto md5Lines = getListMd5(repo, lists.packageTable);
    if (!md5Lines) return passOn(md5Lines);
    lists.md5Lines = std::move(*md5Lines);
    return lists;
}
