// The read-only installer walk: extract's payload scan with a sink that reads each payload's
// gzip members and tar entries and keeps what it learns instead of writing files.
#include "repack/installer_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "installer/bundle.hpp"
#include "installer/installer.hpp"
#include "repack/customer_files.hpp"
#include "repack/extract.hpp"
#include "repack/gzip_reader.hpp"
#include "repack/second_digest_walk.hpp"
#include "repack/tar_reader.hpp"
#include "util/console.hpp"
#include "util/digest_pipe.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/md5.hpp"
#include "util/text.hpp"

namespace {

constexpr std::size_t kReadBuffer = 128 * 1024;
constexpr std::size_t kKeptText = 1 << 20;       // md5sum.txt and manifest texts kept
constexpr std::size_t kPlainHead = 64 * 1024;    // the start of a plain payload kept
constexpr std::int64_t kPipedEntry = 1 << 20;    // entries this large are digested on a thread
constexpr std::size_t kMaxPendingEntries = 256;  // entries read whose digests are not yet in

// Counts the bytes read through it and keeps the first kPlainHead of them.
class CountingSource : public ByteSource {
  public:
    explicit CountingSource(ByteSource& in) : in_(in) {}
    Result<std::size_t> read(char* buf, std::size_t size) override {
        Result<std::size_t> n = in_.read(buf, size);
        if (n && *n > 0) {
            count_ += static_cast<std::int64_t>(*n);
            if (head_.size() < kPlainHead)
                head_.append(buf, std::min(*n, kPlainHead - head_.size()));
        }
        return n;
    }
    std::int64_t count() const { return count_; }
    const std::string& head() const { return head_; }

  private:
    ByteSource& in_;
    std::int64_t count_ = 0;
    std::string head_;
};

// The entry's name as extract places it: without leading "./" and "/".
std::string_view placedName(std::string_view name) {
    for (;;) {
        if (name.substr(0, 2) == "./")
            name.remove_prefix(2);
        else if (name.substr(0, 1) == "/")
            name.remove_prefix(1);
        else
            return name;
    }
}

bool containsLine(std::string_view text, std::string_view needle) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.find(needle) != std::string_view::npos) return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

// What the walk of one payload leaves for the whole map: the management files it places, with
// the text of a manifest among them.
struct Placed {
    std::set<std::string> names;
    std::optional<std::string> manifest;
};

// Strips the leading "./" of a name as md5sum.txt lines and entries are compared.
std::string_view withoutDotSlash(std::string_view name) {
    while (name.substr(0, 2) == "./") name.remove_prefix(2);
    return name;
}

bool isManagementFile(std::string_view name) {
    return std::find(manifestFileNames.begin(), manifestFileNames.end(), name) !=
           manifestFileNames.end();
}

// A map node's bytes beside its name and digest, so that an index of short names is bounded
// too.
constexpr std::size_t kIndexNodeBytes = 128;

using DigestIndex = std::map<std::string, std::string, std::less<>>;

// What one tar payload's walk keeps to compare its md5sum.txt: the digests of its regular
// entries by name, up to a bound.
struct DigestListState {
    DigestIndex index;
    std::size_t indexBytes = 0;
    bool overflow = false;  // entries were left out of index
    std::optional<std::string> list;
    bool tooLong = false;
};

// Where the digests of an entry that was read come from.
enum class DigestSource { InPlace, Pipe, SecondWalk };

// An entry that was read, whose results (its MapEntry, its line in the digest index) wait for its
// digests; the results are completed in entry order.
struct PendingEntry {
    MapEntry entry;
    bool indexed = false;  // a regular entry whose digest goes into the index
    DigestSource source = DigestSource::InPlace;
    std::size_t pipe = 0;      // with DigestSource::Pipe
    std::int64_t ordinal = 0;  // with DigestSource::SecondWalk
};

// What the completed results of one tar payload's entries go into.
struct EntryResults {
    MapPayload& p;
    std::size_t& nameBytes;
    DigestListState& list;
};

// Whether the pending entries are completed only while their digests are in, or all of them.
enum class Settle { Ready, All };

// Reads each range as extract would unpack it, without writing: tar entries with their
// digests, or a plain file's name. Keeps the payloads whose range reads cleanly up to the
// limits, counts the rest, and keeps the last failed attempt for the damaged payload's report.
class MapSink : public PayloadSink {
  public:
    MapSink(const InstallerFile& file, EntryDigests digests, const MapLimits& limits)
        : file_(file),
          digests_(digests != EntryDigests::Skipped),
          sha256_(digests == EntryDigests::WithSha256),
          limits_(limits) {}

    Status payload(std::int64_t offset, std::int64_t size, Console& /*lines*/) override {
        MapPayload p;
        p.offset = offset;
        p.compressedSize = size;
        Placed placed;
        std::size_t nameBytes = 0;
        Status st = walk(offset, size, p, placed, nameBytes);
        if (!st) {
            p.error = st.error();
            failed_ = std::move(p);
            return st;
        }
        for (const std::string& name : placed.names) placedNames_.insert(name);
        if (placed.manifest) manifest_ = std::move(placed.manifest);
        ++taken_;
        failed_.reset();
        if (payloads_.size() < limits_.payloads) {
            listedEntries_ += p.entries.size();
            listedNameBytes_ += nameBytes;
            payloads_.push_back(std::move(p));
        } else {
            count(p);
        }
        return {};
    }

    // Reading writes nothing, and the range that ends the scan is always tried last.
    bool triesAhead() const override { return true; }

    // Starts the second walk of a tar payload that may start at offset, up to the end of the
    // file at size, so that it digests while the scan looks for the payload's end; a walk of
    // the payload at offset takes it over.
    void startSecondWalk(std::int64_t offset, std::int64_t size) {
        if (!digests_) return;
        second_.emplace(file_.path, file_.fd, offset, size - offset, kPipedEntry,
                        sha256_ ? StreamDigestKinds::Md5AndSha256 : StreamDigestKinds::Md5);
        second_->start();
        secondOffset_ = offset;
    }

    std::vector<MapPayload>& payloads() { return payloads_; }
    std::optional<MapPayload>& failed() { return failed_; }
    const std::set<std::string>& placedNames() const { return placedNames_; }
    const std::optional<std::string>& manifest() const { return manifest_; }
    std::int64_t taken() const { return taken_; }
    UnlistedPayloads& unlisted() { return unlisted_; }
    bool truncated() const { return truncated_ || unlisted_.count > 0; }

  private:
    Status walk(std::int64_t offset, std::int64_t size, MapPayload& p, Placed& placed,
                std::size_t& nameBytes);
    Status walkEntries(TarReader& tar, TarEntry first, std::int64_t offset, std::int64_t size,
                       Placed& placed, EntryResults& results);
    Status readEntries(TarReader& tar, TarEntry entry, Placed& placed, EntryResults& results);
    Status settle(Settle how, EntryResults& results, std::optional<std::size_t> neededPipe = {});
    Result<bool> settleFirst(bool wait, EntryResults& results);
    void discardPending();
    void complete(MapEntry e, bool indexed, EntryResults& results);
    void keepEntry(MapPayload& p, MapEntry e, std::size_t& nameBytes);
    Result<ListCheck> checkList(std::int64_t offset, std::int64_t size, DigestListState& list);
    void count(const MapPayload& p);

    const InstallerFile& file_;
    const bool digests_;
    const bool sha256_;
    const MapLimits limits_;
    std::vector<MapPayload> payloads_;
    std::optional<MapPayload> failed_;
    std::set<std::string> placedNames_;
    std::optional<std::string> manifest_;
    std::int64_t taken_ = 0;
    std::size_t listedEntries_ = 0;
    std::size_t listedNameBytes_ = 0;
    bool truncated_ = false;
    UnlistedPayloads unlisted_;
    std::vector<char> buf_ = std::vector<char>(kReadBuffer);
    // The large entries the first walk digests take the two pipes in turn, so that the next
    // one does not wait for the last one's digests; the second walk takes the others.
    std::array<DigestPipe, 2> pipes_;
    std::array<bool, 2> pipeHeld_{};  // a pending entry waits for the pipe's digests
    std::size_t nextPipe_ = 0;
    std::deque<PendingEntry> pending_;
    std::optional<SecondDigestWalk> second_;
    std::int64_t secondOffset_ = -1;  // where second_ started walking
};

// Folds a payload beyond the listed ones into the counts, with the checks it would have had.
void MapSink::count(const MapPayload& p) {
    UnlistedPayloads& u = unlisted_;
    if (u.count == 0) u.firstOffset = p.offset;
    ++u.count;
    u.inflatedSize += p.inflatedSize;
    u.entryCount += p.entryCount;
    ++u.checks;  // gzip members
    const std::string at = "payload at offset " + std::to_string(p.offset);
    auto failedCheck = [&u](std::string what) {
        ++u.failed;
        if (!u.firstFailure) u.firstFailure = std::move(what);
    };
    if (p.tar) {
        ++u.checks;
        if (p.tarError) failedCheck(at + ": tar entries: " + p.tarError->text);
    }
    if (p.md5sumCheck) {
        ++u.checks;
        if (p.md5sumCheck->failure) failedCheck(at + ": md5sum.txt: " + *p.md5sumCheck->failure);
    }
}

void MapSink::keepEntry(MapPayload& p, MapEntry e, std::size_t& nameBytes) {
    // Listed while the installer's bounds allow, counted in entryCount either way.
    const bool listed = payloads_.size() < limits_.payloads;
    if (!listed) return;
    if (listedEntries_ + p.entries.size() >= limits_.entries ||
        listedNameBytes_ + nameBytes + e.name.size() > limits_.nameBytes) {
        truncated_ = true;
        return;
    }
    nameBytes += e.name.size();
    p.entries.push_back(std::move(e));
}

Status MapSink::walk(std::int64_t offset, std::int64_t size, MapPayload& p, Placed& placed,
                     std::size_t& nameBytes) {
    GzipRangeReader gz(file_.path);
    if (Status st = gz.open(file_.fd, offset, size); !st) return st;
    p.storedName = gz.storedName();
    CountingSource counted(gz);
    TarReader tar(counted);
    DigestListState list;
    // As in extract, a stream whose first header does not read as tar is a plain file.
    Result<std::optional<TarEntry>> first = tar.next();
    if (first) {
        p.tar = true;
        if (*first) {
            EntryResults results{p, nameBytes, list};
            if (Status st = walkEntries(tar, std::move(**first), offset, size, placed, results);
                !st)
                p.tarError = st.error();
        }
    }
    second_.reset();  // a second walk started ahead for a payload without entries
    secondOffset_ = -1;
    Status rest = drain(counted);
    p.inflatedSize = counted.count();
    if (!rest) return rest;
    if (!p.tar) {
        // Named as extract names it: after the count of payloads taken before it.
        p.fileName = payloadFileName(p.storedName, taken_);
        if (containsLine(counted.head(), "proxy_host=")) p.fileName = "manifest";
        if (isManagementFile(p.fileName)) placed.names.insert(p.fileName);
        if (p.fileName == "manifest") placed.manifest = counted.head();
    }
    if (digests_ && (list.list || list.tooLong)) {
        Result<ListCheck> checked = checkList(offset, size, list);
        if (!checked) return fail(checked.error());
        p.md5sumCheck = std::move(*checked);
    }
    return {};
}

Status MapSink::walkEntries(TarReader& tar, TarEntry first, std::int64_t offset, std::int64_t size,
                            Placed& placed, EntryResults& results) {
    // A second walk started ahead for this offset digests these entries as well as one over
    // the payload's own range: both read the same bytes up to the end of its archive.
    if (digests_ && !(second_ && secondOffset_ == offset))
        second_.emplace(file_.path, file_.fd, offset, size, kPipedEntry,
                        sha256_ ? StreamDigestKinds::Md5AndSha256 : StreamDigestKinds::Md5);
    const Status read = readEntries(tar, std::move(first), placed, results);
    // The entries read before an error keep their results, as when the archive reads to its
    // end; a failure of the second walk concerns an earlier entry and is told first.
    const Status settled = settle(Settle::All, results);
    for (DigestPipe& pipe : pipes_) (void)pipe.end();  // drops an entry cut by an error
    second_.reset();
    if (!settled) return settled;
    return read;
}

Status MapSink::readEntries(TarReader& tar, TarEntry entry, Placed& placed, EntryResults& results) {
    for (;;) {
        if (entry.type != 'g') {
            const std::int64_t ordinal = ++results.p.entryCount;
            const bool regular = entry.type == '0' || entry.type == '7';
            const std::string_view name = placedName(entry.name);
            const bool keepText = regular && (name == kMd5SumName || name == "manifest");
            std::string text;
            Md5 md5;
            Sha256 sha256;
            PendingEntry pending;
            pending.indexed = regular && digests_;
            // A large entry is digested on a pipe's thread while the next bytes decompress, or
            // by the second walk when it got there first.
            if (regular && digests_ && entry.size >= kPipedEntry) {
                if (second_->arrive(ordinal) == EntryDigester::SecondWalk) {
                    pending.source = DigestSource::SecondWalk;
                    pending.ordinal = ordinal;
                } else {
                    pending.source = DigestSource::Pipe;
                    pending.pipe = nextPipe_;
                    nextPipe_ = 1 - nextPipe_;
                    if (Status st = settle(Settle::Ready, results, pending.pipe); !st) return st;
                    pipes_[pending.pipe].begin(sha256_ ? StreamDigestKinds::Md5AndSha256
                                                       : StreamDigestKinds::Md5);
                }
            }
            const bool piped = pending.source == DigestSource::Pipe;
            const bool inPlace = pending.source == DigestSource::InPlace;
            bool tooLong = false;
            for (;;) {
                Result<std::size_t> n = tar.read(buf_.data(), buf_.size());
                if (!n) return fail(n.error());
                if (*n == 0) break;
                const std::string_view chunk(buf_.data(), *n);
                if (piped) pipes_[pending.pipe].update(chunk);
                if (regular && digests_ && inPlace) md5.update(chunk);
                if (regular && sha256_ && inPlace) sha256.update(chunk);
                if (keepText) {
                    if (text.size() + chunk.size() > kKeptText)
                        tooLong = true;
                    else
                        text.append(chunk);
                }
            }
            MapEntry& e = pending.entry;
            e.name = entry.name.substr(0, kMapMaxName);
            e.type = entry.type;
            e.size = entry.size;
            e.mode = entry.mode;
            e.mtime = entry.mtime;
            if (inPlace && regular && digests_) e.md5 = md5.hex();
            if (inPlace && regular && sha256_) e.sha256 = sha256.hex();
            if (piped) pipeHeld_[pending.pipe] = true;
            pending_.push_back(std::move(pending));
            if (regular && name.find('/') == std::string_view::npos && isManagementFile(name))
                placed.names.insert(std::string(name));
            if (keepText && name == kMd5SumName) {
                results.list.tooLong = results.list.tooLong || tooLong;
                if (!tooLong) results.list.list = std::move(text);
            } else if (keepText && name == "manifest" && !tooLong) {
                placed.manifest = std::move(text);
            }
            if (Status st = settle(Settle::Ready, results); !st) return st;
        }
        Result<std::optional<TarEntry>> next = tar.next();
        if (!next) return fail(next.error());
        if (!*next) return {};
        entry = std::move(**next);
    }
}

// Completes the pending entries in order while their digests are in; waits for them when how
// is Settle::All, while neededPipe is held by a pending entry, and while more than
// kMaxPendingEntries wait. When the second walk cannot give an entry's digests, that entry and
// those behind it are dropped and its error returned.
Status MapSink::settle(Settle how, EntryResults& results, std::optional<std::size_t> neededPipe) {
    while (!pending_.empty()) {
        const bool wait = how == Settle::All || (neededPipe && pipeHeld_[*neededPipe]) ||
                          pending_.size() > kMaxPendingEntries;
        Result<bool> settled = settleFirst(wait, results);
        if (!settled) {
            discardPending();
            return fail(settled.error());
        }
        if (!*settled) break;
    }
    return {};
}

// Completes the first pending entry when its digests are in, or once they are when wait is
// set; returns whether it did, or the second walk's error.
Result<bool> MapSink::settleFirst(bool wait, EntryResults& results) {
    PendingEntry& first = pending_.front();
    MapEntry& e = first.entry;
    if (first.source == DigestSource::Pipe) {
        DigestPipe& pipe = pipes_[first.pipe];
        if (!wait && !pipe.drained()) return false;
        StreamDigests taken = pipe.end();
        pipeHeld_[first.pipe] = false;
        e.md5 = std::move(taken.md5);
        e.sha256 = std::move(taken.sha256);
    } else if (first.source == DigestSource::SecondWalk) {
        if (!wait && !second_->ready(first.ordinal)) return false;
        Result<StreamDigests> taken = second_->take(first.ordinal, e.name, e.size);
        if (!taken) return fail(taken.error());
        e.md5 = std::move(taken->md5);
        e.sha256 = std::move(taken->sha256);
    }
    complete(std::move(e), first.indexed, results);
    pending_.pop_front();
    return true;
}

// Drops the pending entries with the digests their pipes still take.
void MapSink::discardPending() {
    for (const PendingEntry& dropped : pending_)
        if (dropped.source == DigestSource::Pipe) (void)pipes_[dropped.pipe].end();
    pipeHeld_ = {};
    pending_.clear();
}

// Files an entry whose digests are in: its digest in the index, the entry in the payload's list.
void MapSink::complete(MapEntry e, bool indexed, EntryResults& results) {
    DigestListState& list = results.list;
    if (indexed && !list.overflow) {
        const std::string_view key = withoutDotSlash(e.name);
        const std::size_t cost = key.size() + e.md5.size() + kIndexNodeBytes;
        if (list.indexBytes + cost > limits_.digestIndexBytes) {
            list.overflow = true;
            list.index.clear();
        } else {
            list.indexBytes += cost;
            list.index[std::string(key)] = e.md5;
        }
    }
    keepEntry(results.p, std::move(e), results.nameBytes);
}

// Compares the payload's md5sum.txt with its entries; when the index of digests outgrew its
// bound, reads the payload once more for the entries the list names.
Result<ListCheck> MapSink::checkList(std::int64_t offset, std::int64_t size,
                                     DigestListState& list) {
    if (list.tooLong) return ListCheck{0, std::string("md5sum.txt is larger than 1 MiB")};
    if (!list.overflow) return compareDigestList(*list.list, list.index);
    std::set<std::string, std::less<>> wanted;
    for (const std::string_view row : textLines(*list.list)) {
        std::string_view digest;
        std::string_view name;
        if (splitChecksumLine(row, digest, name)) wanted.insert(std::string(withoutDotSlash(name)));
    }
    DigestIndex index;
    GzipRangeReader gz(file_.path);
    if (Status st = gz.open(file_.fd, offset, size); !st) return fail(st.error());
    TarReader tar(gz);
    for (;;) {
        Result<std::optional<TarEntry>> next = tar.next();
        if (!next || !*next) break;  // the first walk told of what stops the entries
        const TarEntry& entry = **next;
        const bool regular = entry.type == '0' || entry.type == '7';
        const std::string_view key =
            withoutDotSlash(std::string_view(entry.name).substr(0, kMapMaxName));
        if (entry.type == 'g' || !regular || wanted.count(key) == 0) continue;
        Md5 md5;
        for (;;) {
            Result<std::size_t> n = tar.read(buf_.data(), buf_.size());
            if (!n || *n == 0) break;
            md5.update(std::string_view(buf_.data(), *n));
        }
        index[std::string(key)] = md5.hex();
    }
    return compareDigestList(*list.list, index);
}

}  // namespace

bool splitChecksumLine(std::string_view line, std::string_view& digest, std::string_view& name,
                       std::size_t digestLength) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    digest = line.substr(0, blank);
    name = line.substr(blank + 1);
    if (!name.empty() && (name[0] == ' ' || name[0] == '*')) name.remove_prefix(1);
    if (digest.size() != digestLength || name.empty()) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

namespace {

// Appends a quoted item to a list of a failure's cause, up to kCauseListBytes; the items past
// it are counted in more.
constexpr std::size_t kCauseListBytes = 4096;

struct CauseList {
    std::string text;
    std::size_t more = 0;
    void add(std::string_view item) {
        if (text.size() >= kCauseListBytes) {
            ++more;
            return;
        }
        text.append(text.empty() ? "" : ", ").append(displayText(item));
    }
    std::string shown() const {
        return more == 0 ? text : text + " and " + std::to_string(more) + " more";
    }
};

}  // namespace

ListCheck compareDigestList(std::string_view list,
                            const std::map<std::string, std::string, std::less<>>& digests) {
    ListCheck check;
    CauseList differ;
    CauseList missing;
    CauseList malformed;
    for (const std::string_view row : textLines(list)) {
        if (row.empty()) continue;
        std::string_view digest;
        std::string_view name;
        if (!splitChecksumLine(row, digest, name)) {
            malformed.add(row.substr(0, 80));
            continue;
        }
        ++check.count;
        name = withoutDotSlash(name);
        const auto found = digests.find(name);
        if (found == digests.end())
            missing.add(name);
        else if (found->second != toLower(std::string(digest)))
            differ.add(name);
    }
    std::string cause;
    if (!differ.text.empty()) cause.append("digest differs for ").append(differ.shown());
    if (!missing.text.empty())
        cause.append(cause.empty() ? "" : "; ")
            .append("not in the archive: ")
            .append(missing.shown());
    if (!malformed.text.empty())
        cause.append(cause.empty() ? "" : "; ")
            .append("malformed lines: ")
            .append(malformed.shown());
    if (!cause.empty()) check.failure = std::move(cause);
    return check;
}

namespace {}  // namespace

std::string stubKindOf(std::string_view head) {
    if (head.substr(0, 4) ==
        "\x7f"
        "ELF")
        return "ELF executable";
    if (head.substr(0, 2) == "#!") return "shell script";
    return "other";
}

std::string maskUrlUserInfo(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", from)) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
        const std::size_t at = text.substr(start, end - start).rfind('@');
        out.append(text.substr(from, start - from));
        from = start;
        if (at == std::string_view::npos) continue;
        out.append(kMask);
        from = start + at;  // the '@' and the host stay
    }
    out.append(text.substr(from));
    return out;
}

std::vector<ManifestKey> manifestKeys(std::string_view text) {
    std::vector<ManifestKey> keys;
    for (const std::string_view line : textLines(text)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        ManifestKey k;
        k.key = std::string(line.substr(0, eq));
        const std::string lower = toLower(k.key);
        k.masked = false;
        for (const char* secret : {"pass", "secret", "token", "key", "pwd", "auth", "credential"})
            k.masked = k.masked || lower.find(secret) != std::string::npos;
        k.value = k.masked ? std::string(kMask) : std::string(line.substr(eq + 1));
        if (!k.masked) {
            std::string shown = maskUrlUserInfo(k.value);
            k.masked = shown != k.value;
            k.value = std::move(shown);
        }
        keys.push_back(std::move(k));
    }
    return keys;
}

InstallerMap mapInstaller(const ExtractReport& report, const std::string& path,
                          EntryDigests digests, const MapLimits& limits,
                          FileDigestKinds wholeFile) {
    InstallerMap map;
    map.path = path;
    map.limits = limits;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        map.failure = sysError("open", path, errno);
        return map;
    }
    UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        map.failure = sysError("stat", path, errno);
        return map;
    }
    if (!S_ISREG(st.st_mode)) {
        map.failure = Error{path + " is not a regular file"};
        return map;
    }
    map.fileSize = st.st_size;
    map.stubSize = map.fileSize;
    char head[4] = {};
    const ssize_t got = readSomeAt(fd, head, sizeof head, 0);
    if (got < 0) {
        map.failure = sysError("read", path, errno);
        return map;
    }
    map.stubKind = stubKindOf(std::string_view(head, static_cast<std::size_t>(got)));

    // The scan reads every byte once: the whole-file digests are taken from its reads.
    std::optional<FileDigestTap> tap;
    if (wholeFile.any()) tap.emplace(fd, wholeFile);
    const InstallerFile file{fd, path, tap ? &*tap : nullptr};
    const PayloadScan first = findPayload(report, file, 0, map.fileSize);
    if (first.offset < 0) {
        map.failure = Error{"Unexpected error in findPayload"};
        return map;
    }
    if (!first.found || first.offset == 0) {
        map.failure = Error{"No payloads found"};
        return map;
    }
    map.stubSize = first.offset;

    MapSink sink(file, digests, limits);
    sink.startSecondWalk(first.offset, map.fileSize);
    const PayloadRun run = scanPayloads(report, file, first.offset, map.fileSize, sink);
    map.payloads = std::move(sink.payloads());
    map.payloadCount = sink.taken();
    map.unlisted = std::move(sink.unlisted());
    map.truncated = sink.truncated();
    if (run.readError) {
        map.failure = run.readError;
    } else if (run.end != map.fileSize) {
        map.failure = damagedPayload(path, run.end, run.lastError);
        MapPayload damaged;
        if (sink.failed() && sink.failed()->offset == run.end) damaged = std::move(*sink.failed());
        damaged.offset = run.end;
        damaged.compressedSize = map.fileSize - run.end;
        damaged.error = *map.failure;
        map.payloads.push_back(std::move(damaged));
    }
    if (tap) {
        if (Result<FileDigests> taken = tap->finish(map.fileSize)) map.fileDigests = *taken;
    }
    for (const std::string& name : manifestFileNames)
        if (sink.placedNames().count(name) > 0) map.managementFiles.push_back(name);
    map.credentialKind = credentialKindOf(map.managementFiles.size());
    if (sink.manifest()) map.manifest = manifestKeys(*sink.manifest());
    return map;
}
