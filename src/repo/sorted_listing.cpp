// The sorted listings: the JSON document and the tables.
#include "repo/sorted_listing.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/resolve.hpp"
#include "repo/checksums.hpp"
#include "repo/listing_document.hpp"
#include "util/record_fields.hpp"
#include "util/spill_file.hpp"

namespace {

// The platform is a record's first field, so the returned view points into record and is valid
// only while record is.
std::string_view platformOf(std::string_view record) { return FieldReader(record).field(); }

// Returns whether two records are of the same platform and package name.
bool samePackage(std::string_view a, std::string_view b) {
    // Two readers step through both records in turn, so each comparison below matches the first
    // fields (platform) and then, only when those agree, the second fields (package name).
    FieldReader ra(a);
    FieldReader rb(b);
    return ra.field() == rb.field() && ra.field() == rb.field();
}

// Gives keep, in order, the last record of each platform and package name of sorted, leaving
// out the platforms with fewer than two packages.
Status keepListed(ExternalSorter& sorted, const std::function<Status(std::string_view)>& keep) {
    std::string platform;              // the platform of the packages taken last
    std::size_t count = 0;             // its packages so far
    std::optional<std::string> first;  // its first package, held until a second comes
    // Gets the deduplicated records in sorted order, so each platform's records arrive together;
    // it holds a platform's first record back and releases it only when a second arrives, so a
    // platform with one package is never passed on.
    const auto take = [&](const std::string& record) -> Status {
        if (count == 0 || platformOf(record) != platform) {
            platform = platformOf(record);
            // A held first record of the previous platform that never got a second is dropped here
            // by being overwritten. For example, A/x then B/y then B/z keeps nothing of A and
            // passes B/y and then B/z.
            first = record;
            count = 1;
            return {};
        }
        // Only on the second record of a platform is the held first one passed on, ahead of the
        // second, which keeps the sorted order.
        if (count++ == 1) {
            if (Status put = keep(*first); !put) return put;
            first.reset();
        }
        return keep(record);
    };
    std::optional<std::string> last;  // the latest record of its platform and name
    // Records of the same platform and name lie next to each other in the sorted input, so a run
    // of them ends when a different one arrives. For example, A/x v1, A/x v2, A/y v1 takes A/x v2
    // when A/y arrives.
    for (;;) {
        auto record = sorted.next();
        if (!record) return passOn(record);
        if (!*record) break;
        if (last && !samePackage(*last, **record))
            if (Status taken = take(*last); !taken) return taken;
        // The record is stored as its own string because it is taken only after the next record
        // has been read.
        last = std::string(**record);
    }
    // The last run has no following record to end it. Empty input leaves last unset and passes
    // nothing.
    if (last) return take(*last);
    return {};
}

// The kept packages in the document's order, with their digests.
class SortedListingStream final : public ListingStream {
  public:
    SortedListingStream(const SpillFile& packages, const std::string& archFamily,
                        SortedDigestSearch& digests)
        : packages_(packages), archFamily_(archFamily), digests_(digests) {}

    Status rewind() override {
        // The reader spans the whole scratch file, and the digests restart with it. Their order is
        // the order in which records and paths were added, so the nth record pairs with the nth
        // digest.
        reader_.emplace(packages_, 0, packages_.size());
        digests_.rewind();
        return {};
    }

    Result<std::optional<ListingEntry>> next() override {
        auto record = reader_->next();
        if (!record) return passOn(record);
        if (!*record) return std::optional<ListingEntry>();
        auto digest = digests_.next();
        if (!digest) return passOn(digest);
        FieldReader reader(**record);
        ListingEntry entry;
        entry.platform = reader.field();
        entry.name = reader.field();
        entry.url_path = reader.field();
        entry.filename = fileNameOfPath(entry.url_path);
        version_ = splitPackageFileName(entry.filename).version;
        entry.version = version_;
        // Records come grouped by platform, so the architecture string is worked out once per
        // platform rather than once per record.
        if (!platform_ || entry.platform != *platform_) {
            platform_ = std::string(entry.platform);
            archStr_ = setArchString(archFamily_, *platform_);
        }
        entry.archStr = archStr_;
        entry.md5 = *digest;
        return std::optional<ListingEntry>(entry);
    }

  private:
    const SpillFile& packages_;
    const std::string& archFamily_;
    SortedDigestSearch& digests_;
    std::optional<SpillReader> reader_;
    std::string version_;
    std::optional<std::string> platform_;  // the last package's platform, and its word
    std::string archStr_;
};

}  // namespace

Status writeSortedListing(const RepoContext& repo, PathListing& listing, SortLimits limits,
                          int fd) {
    auto made = SpillFile::create(repo.tempDir);
    if (!made) return passOn(made);
    SpillFile packages = std::move(*made);
    SortedDigestSearch digests(repo, limits);
    // Each kept record holds platform, name and path fields. It is appended to the scratch file,
    // and its path is registered with its lookup key in that same order, which is the pairing the
    // stream relies on.
    const Status kept = keepListed(*listing.sorted, [&](std::string_view record) -> Status {
        FieldReader reader(record);
        const std::string_view platform = reader.field();
        (void)reader.field();
        const std::string_view path = reader.field();
        if (Status put = packages.appendRecord(record); !put) return put;
        return digests.add(
            path, md5LookupKey(fileNameOfPath(path),
                               setArchString(repo.selection.archFamily, std::string(platform))));
    });
    if (!kept) return kept;
    // The sorter is released once all its records have been taken, and is not usable afterwards.
    listing.sorted.reset();
    if (Status flushed = packages.flush(); !flushed) return flushed;
    // The search runs only after every path has been added, and before the document is started, so
    // its errors come before any byte reaches fd.
    if (Status searched = digests.search(); !searched) return searched;
    SortedListingStream stream(packages, repo.selection.archFamily, digests);
    return writeListingDocument(repo.selection, stream, fd);
}

Status walkSortedVersions(
    const RepoContext& repo, VersionListing& listing,
    const std::function<void(const std::string& platform, const PlatformVersions& packages)>& begin,
    const std::function<void(std::string_view name, std::string_view version)>& row) {
    auto made = SpillFile::create(repo.tempDir);
    if (!made) return passOn(made);
    SpillFile rows = std::move(*made);
    // Each kept platform's rows: where they lie in the scratch file.
    struct Span {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };
    // std::less<> lets find take the record's string_view platform without building a string.
    std::map<std::string, Span, std::less<>> spans;
    const Status kept = keepListed(*listing.sorted, [&](std::string_view record) -> Status {
        FieldReader reader(record);
        const std::string_view platform = reader.field();
        auto span = spans.find(platform);
        // A platform's records arrive together, so its rows stay contiguous and one begin/end pair
        // covers them. For example, two rows of A written from offset 0 give A the span {0, size
        // after the second}.
        if (span == spans.end())
            span = spans.emplace(std::string(platform), Span{rows.size(), rows.size()}).first;
        // Only the name and version fields are stored, since the span already records the
        // platform.
        if (Status put = rows.appendRecord(reader.rest()); !put) return put;
        span->second.end = rows.size();
        return {};
    });
    if (!kept) return kept;
    listing.sorted.reset();
    if (Status flushed = rows.flush(); !flushed) return flushed;
    for (auto it = listing.table.begin(); it != listing.table.end();) {
        if (spans.count(it->first) == 0)
            it = listing.table.erase(it);
        else
            ++it;
    }
    for (const auto& [platform, packages] : listing.table) {
        begin(platform, packages);
        const Span& span = spans.find(platform)->second;
        SpillReader reader(rows, span.begin, span.end);
        for (;;) {
            auto record = reader.next();
            if (!record) return passOn(record);
            if (!*record) break;
            FieldReader fields(**record);
            const std::string_view name = fields.field();
            row(name, fields.field());
        }
    }
    return {};
}
