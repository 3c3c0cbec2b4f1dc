// getListMd5 and the digest lookup.
#include "repo/checksums.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "net/fetcher.hpp"
#include "repo/listing.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/line_reader.hpp"
#include "util/path.hpp"
#include "util/record_fields.hpp"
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

// Prints what the search of one package's digest found: the digest when debugging, a warning
// when there is none.
void tellDigest(const RepoContext& repo, DigestSearch::Found found, std::string_view key,
                const std::string& digest) {
    Console& console = repo.fetcher.console();
    if (found != DigestSearch::Not && repo.level.debug)
        console.out("Found md5 for " + displayText(std::string(key).c_str()) + " : " +
                    displayText(digest.c_str()) + "\n");
    if (digest.empty()) console.out("Warning: Unable to find MD5 for " + displayText(key) + "\n");
}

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

    for (std::size_t i = 0; i < searches.size(); ++i)
        tellDigest(repo, searches[i].found, searches[i].key, store.get(i));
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

namespace {

// What a wanted record of SortedDigestSearch looks for: a line ending with its package's path,
// or one ending with its lookup key.
enum WantedKind : std::uint8_t { kWantedPath = 0, kWantedKey = 1 };

// Returns what follows the last "/" of text, or the whole text.
std::string_view lastOf(std::string_view text) { return text.substr(text.rfind('/') + 1); }

// Returns the text a wanted record (package, kind, text) looks for.
std::string_view wantedText(std::string_view record) {
    FieldReader reader(record);
    (void)reader.number();
    (void)reader.number();
    return reader.field();
}

// The order of the wanted records and of the checksum lines: by last path element, bytewise.
bool byWantedElement(std::string_view a, std::string_view b) {
    return lastOf(wantedText(a)) < lastOf(wantedText(b));
}
bool byLineElement(std::string_view a, std::string_view b) { return lastOf(a) < lastOf(b); }
// The order of the found records (package, kind, digest): by package.
bool byPackage(std::string_view a, std::string_view b) {
    return FieldReader(a).number() < FieldReader(b).number();
}

tl::unexpected<Error> cutShort(const SpillFile& file) {
    return fail("read " + file.path() + ": a record is cut short");
}

}  // namespace

// A package whose digest is settled, or not yet when found is Not.
struct SortedDigestSearch::Pending {
    std::string key;
    std::string digest;
    DigestSearch::Found found = DigestSearch::Not;
};

SortedDigestSearch::SortedDigestSearch(const RepoContext& repo, SortLimits limits)
    : repo_(repo),
      limits_(limits),
      listPath_(joinPath(repo.tempDir, "md5.txt")),
      wanted_(std::make_unique<ExternalSorter>(repo.tempDir, byWantedElement, limits)) {}

SortedDigestSearch::~SortedDigestSearch() = default;

Status SortedDigestSearch::add(std::string_view path, std::string_view key) {
    if (!keys_) {
        auto made = SpillFile::create(repo_.tempDir);
        if (!made) return passOn(made);
        keys_ = std::make_unique<SpillFile>(std::move(*made));
    }
    const std::uint64_t package = count_++;
    std::string record;
    for (const auto& [text, kind] : {std::pair{path, kWantedPath}, std::pair{key, kWantedKey}}) {
        if (kind == kWantedPath && text.empty()) continue;
        record.clear();
        appendNumber(record, package);
        appendNumber(record, kind);
        appendField(record, text);
        if (Status added = wanted_->add(record); !added) return added;
    }
    return keys_->appendRecord(key);
}

Status SortedDigestSearch::search() {
    if (auto fetched = repo_.fetcher.downloadFile(listPath_, repo_.selection.repoUrl + "/md5.txt");
        !fetched)
        return passOn(fetched);
    if (Status sorted = wanted_->finish(); !sorted) return sorted;
    // The lines that can end with a path or a key, by their last element and in file order
    // within it.
    ExternalSorter lines(repo_.tempDir, byLineElement, limits_);
    Status added;
    Status read = forEachListLine(listPath_, [&](std::string_view line) {
        if (added && lastElement(line)) added = lines.add(line);
    });
    if (!read) return read;
    if (!added) return added;
    if (Status sorted = lines.finish(); !sorted) return sorted;
    ExternalSorter found(repo_.tempDir, byPackage, limits_);
    if (Status joined = join(*wanted_, lines, found); !joined) return joined;
    wanted_.reset();
    if (Status sorted = found.finish(); !sorted) return sorted;
    return resolve(found);
}

Status SortedDigestSearch::join(ExternalSorter& wanted, ExternalSorter& lines,
                                ExternalSorter& found) {
    // The wanted records of one last element: one package's at most twice per platform.
    struct Entry {
        std::uint64_t package;
        std::uint64_t kind;
        std::string text;
        std::optional<std::string> digest;  // of the last line that ends with text
    };
    std::vector<Entry> group;
    std::string record;
    auto w = wanted.next();
    if (!w) return passOn(w);
    auto m = lines.next();
    if (!m) return passOn(m);
    while (*w) {
        const std::string last(lastOf(wantedText(**w)));
        group.clear();
        while (*w && lastOf(wantedText(**w)) == last) {
            FieldReader reader(**w);
            Entry entry;
            entry.package = reader.number();
            entry.kind = reader.number();
            entry.text = reader.field();
            group.push_back(std::move(entry));
            if (w = wanted.next(); !w) return passOn(w);
        }
        while (*m && lastOf(**m) < last)
            if (m = lines.next(); !m) return passOn(m);
        while (*m && lastOf(**m) == last) {
            for (Entry& entry : group)
                if (endsWithElement(**m, entry.text)) entry.digest = digestOfLine(**m);
            if (m = lines.next(); !m) return passOn(m);
        }
        for (const Entry& entry : group) {
            if (!entry.digest) continue;
            record.clear();
            appendNumber(record, entry.package);
            appendNumber(record, entry.kind);
            appendField(record, *entry.digest);
            if (Status put = found.add(record); !put) return put;
        }
    }
    return {};
}

Status SortedDigestSearch::resolve(ExternalSorter& found) {
    auto made = SpillFile::create(repo_.tempDir);
    if (!made) return passOn(made);
    digests_ = std::make_unique<SpillFile>(std::move(*made));
    std::optional<SpillReader> keys;
    if (keys_) {
        if (Status flushed = keys_->flush(); !flushed) return flushed;
        keys.emplace(*keys_, 0, keys_->size());
    }
    std::vector<Pending> chunk;
    std::size_t held = 0;
    auto f = found.next();
    if (!f) return passOn(f);
    for (std::uint64_t package = 0; package < count_; ++package) {
        auto key = keys->next();
        if (!key) return passOn(key);
        if (!*key) return cutShort(*keys_);
        Pending pending{std::string(**key), {}, DigestSearch::Not};
        std::optional<std::string> byPath;
        std::optional<std::string> byKey;
        while (*f && FieldReader(**f).number() == package) {
            FieldReader reader(**f);
            (void)reader.number();
            const std::uint64_t kind = reader.number();
            (kind == kWantedPath ? byPath : byKey) = std::string(reader.field());
            if (f = found.next(); !f) return passOn(f);
        }
        if (byPath) {
            pending.digest = std::move(*byPath);
            pending.found = DigestSearch::ByPath;
        } else if (byKey) {
            pending.digest = std::move(*byKey);
            pending.found = DigestSearch::ByKey;
        }
        held += sizeof(Pending) + pending.key.size() + pending.digest.size();
        chunk.push_back(std::move(pending));
        if (held > limits_.memoryBytes) {
            if (Status settled = settle(chunk); !settled) return settled;
            held = 0;
        }
    }
    if (Status settled = settle(chunk); !settled) return settled;
    repo_.fetcher.console().flush();
    return digests_->flush();
}

Status SortedDigestSearch::settle(std::vector<Pending>& chunk) {
    // The packages no line ends with: the last line that holds the key anywhere.
    std::vector<Pending*> unfound;
    for (Pending& pending : chunk)
        if (pending.found == DigestSearch::Not) unfound.push_back(&pending);
    if (!unfound.empty()) {
        Status read = forEachListLine(listPath_, [&](std::string_view line) {
            for (Pending* pending : unfound) {
                if (line.find(pending->key) != std::string_view::npos) {
                    pending->digest = digestOfLine(line);
                    pending->found = DigestSearch::ByContainment;
                }
            }
        });
        if (!read) return read;
    }
    for (const Pending& pending : chunk) {
        tellDigest(repo_, pending.found, pending.key, pending.digest);
        if (Status put = digests_->appendRecord(pending.digest); !put) return put;
    }
    chunk.clear();
    return {};
}

void SortedDigestSearch::rewind() {
    reader_ = digests_ ? std::make_unique<SpillReader>(*digests_, 0, digests_->size()) : nullptr;
}

Result<std::string_view> SortedDigestSearch::next() {
    if (!reader_) return fail("the digests were not searched");
    auto digest = reader_->next();
    if (!digest) return passOn(digest);
    if (!*digest) return cutShort(*digests_);
    return **digest;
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
