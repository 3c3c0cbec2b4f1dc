// getListMd5 and the digest lookup.
#include "repo/checksums.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>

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

std::string md5LookupKey(std::string_view fileName, std::string_view archStr) {
    auto scripts = fileName.find("qorvn-scripts");
    if (scripts != std::string_view::npos &&
        fileName.find("rpm", scripts + std::string_view("qorvn-scripts").size()) !=
            std::string_view::npos)
        return std::string(archStr) + "/" + std::string(fileName);
    return std::string(fileName);
}

std::string md5LookupKey(const Package& pkg) { return md5LookupKey(pkg.filename, pkg.archStr); }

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

namespace {

// Calls each with every line of the checksum list at path as read; returns "Error opening
// <path>" or the read error.
Status forEachListLine(const std::string& path, const std::function<void(std::string_view)>& each) {
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0) return fail("Error opening " + path);
    LineReader reader(fd);
    while (auto line = reader.next()) each(*line);
    const int readError = reader.error();
    ::close(fd);
    // A failed read would leave packages without their digests, as if the list lacked them.
    if (readError != 0) return fail(sysError("read", path, readError));
    return {};
}

// Returns whether line ends with "/" followed by tail.
bool endsWithElement(std::string_view line, std::string_view tail) {
    return line.size() > tail.size() && endsWith(line, tail) &&
           line[line.size() - tail.size() - 1] == '/';
}

// The search of one package's digest in the checksum list, by ChecksumLookup's rules: the last
// line ending with its path, else the last ending with its key, else the last containing its
// key.
struct DigestSearch {
    enum Found : std::uint8_t { ByPath, ByKey, ByContainment, Not };
    std::string_view path;  // the package's path; may be empty
    std::string_view key;   // its file name or its own key
    Found found = Not;
};

// A name a line's last path element is matched against: a package's path or its key.
struct ElementWanted {
    std::string_view last;
    std::uint32_t search;
    bool byPath;
};

// Where the digests of the searches go, by search number.
struct DigestStore {
    std::function<void(std::size_t, std::string_view)> set;
    std::function<std::string(std::size_t)> get;
};

// Fills the digests of the searches (made in package table order) from the checksum list at
// repoUrl + "/md5.txt" as fillDigests tells.
Status searchDigests(const RepoContext& repo, std::vector<DigestSearch>& searches,
                     const DigestStore& store) {
    Console& console = repo.fetcher.console();
    const std::string localPath = joinPath(repo.tempDir, "md5.txt");
    if (auto fetched = repo.fetcher.downloadFile(localPath, repo.selection.repoUrl + "/md5.txt");
        !fetched)
        return passOn(fetched);

    std::vector<ElementWanted> wanted;
    wanted.reserve(2 * searches.size());
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const DigestSearch& s = searches[i];
        const auto index = static_cast<std::uint32_t>(i);
        if (!s.path.empty()) wanted.push_back({lastElement(s.path).value_or(s.path), index, true});
        wanted.push_back({lastElement(s.key).value_or(s.key), index, false});
    }
    const auto byLast = [](const ElementWanted& a, const ElementWanted& b) {
        return a.last < b.last;
    };
    std::stable_sort(wanted.begin(), wanted.end(), byLast);

    Status read = forEachListLine(localPath, [&](std::string_view line) {
        const auto last = lastElement(line);
        if (!last) return;
        auto [from, to] =
            std::equal_range(wanted.begin(), wanted.end(), ElementWanted{*last, 0, false}, byLast);
        for (auto it = from; it != to; ++it) {
            DigestSearch& s = searches[it->search];
            if (it->byPath && endsWithElement(line, s.path)) {
                store.set(it->search, digestOfLine(line));
                s.found = DigestSearch::ByPath;
            } else if (!it->byPath && s.found >= DigestSearch::ByKey &&
                       endsWithElement(line, s.key)) {
                store.set(it->search, digestOfLine(line));
                s.found = DigestSearch::ByKey;
            }
        }
    });
    if (!read) return read;
    wanted = {};
    std::vector<std::size_t> unfound;
    for (std::size_t i = 0; i < searches.size(); ++i)
        if (searches[i].found == DigestSearch::Not) unfound.push_back(i);
    if (!unfound.empty()) {
        read = forEachListLine(localPath, [&](std::string_view line) {
            for (std::size_t i : unfound) {
                if (line.find(searches[i].key) != std::string_view::npos) {
                    store.set(i, digestOfLine(line));
                    searches[i].found = DigestSearch::ByContainment;
                }
            }
        });
        if (!read) return read;
    }

    for (std::size_t i = 0; i < searches.size(); ++i) {
        const DigestSearch& s = searches[i];
        const std::string digest = store.get(i);
        if (s.found != DigestSearch::Not && repo.level.debug)
            console.out("Found md5 for " + displayText(std::string(s.key).c_str()) + " : " +
                        displayText(digest.c_str()) + "\n");
        if (digest.empty())
            console.out("Warning: Unable to find MD5 for " + displayText(s.key) + "\n");
    }
    console.flush();
    return {};
}

}  // namespace

Status fillDigests(const RepoContext& repo, PackageTable& packageTable) {
    std::vector<Package*> packages;
    std::deque<std::string> ownKeys;  // the keys that are not file names
    std::vector<DigestSearch> searches;
    for (auto& [platform, table] : packageTable) {
        for (auto& [name, pkg] : table) {
            packages.push_back(pkg.get());
            std::string key = md5LookupKey(*pkg);
            const std::string_view keyView =
                key == pkg->filename ? std::string_view(pkg->filename)
                                     : std::string_view(ownKeys.emplace_back(std::move(key)));
            searches.push_back({pkg->url_path, keyView, DigestSearch::Not});
        }
    }
    return searchDigests(
        repo, searches,
        {[&](std::size_t i, std::string_view digest) { packages[i]->md5sum.assign(digest); },
         [&](std::size_t i) { return packages[i]->md5sum; }});
}

Status fillDigests(const RepoContext& repo, ListingTable& listingTable) {
    std::vector<ListedPackage*> packages;
    std::deque<std::string> ownKeys;  // the keys that are not file names
    std::vector<DigestSearch> searches;
    for (auto& [platform, listing] : listingTable) {
        for (auto& [name, pkg] : listing.packages) {
            packages.push_back(&pkg);
            const std::string_view fileName = fileNameOfPath(pkg.url_path);
            std::string key = md5LookupKey(fileName, listing.archStr);
            const std::string_view keyView =
                key == fileName ? fileName : std::string_view(ownKeys.emplace_back(std::move(key)));
            searches.push_back({pkg.url_path, keyView, DigestSearch::Not});
        }
    }
    return searchDigests(
        repo, searches,
        {[&](std::size_t i, std::string_view digest) { packages[i]->md5.assign(digest); },
         [&](std::size_t i) { return packages[i]->md5.text(); }});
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
