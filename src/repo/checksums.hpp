// The repository checksum list (md5.txt): loaded once per run as its lines (md5Lines), and the
// expected digest of every listed package looked up in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "repo/listing.hpp"
#include "repo/repo_context.hpp"
#include "state/package.hpp"
#include "util/error.hpp"
#include "util/external_sort.hpp"
#include "util/spill_file.hpp"

// Returns the lines (md5Lines) of repoUrl + "/md5.txt" (fetched into the temporary directory)
// and sets the md5sum of every package in packageTable from the line that names its very path
// (url_path), else from the line its lookup key finds, warning about each package the list does
// not name. Returns the fetch's error, "Error opening <path>", or a read error ("read <path>:
// <reason>").
[[nodiscard]] Result<std::vector<std::string>> getListMd5(const RepoContext& repo,
                                                          PackageTable& packageTable);

// The repository's two lists as a run read them: the selection's packages with their expected
// digests, and the checksum list's lines.
struct RepoLists {
    PackageTable packageTable;
    std::vector<std::string> md5Lines;
};

// Fills the packages' digests from the checksum list at repoUrl + "/md5.txt" (fetched into the
// temporary directory) as getListMd5 does, with the same lines printed in the same order, but
// reads the list one line at a time (twice when a package must be looked up by containment)
// instead of keeping it: its memory grows with the packages, not with the list's lines.
[[nodiscard]] Status fillDigests(const RepoContext& repo, PackageTable& packageTable);
// Fills the digests of the JSON listing's packages the same way, with the same lines.
[[nodiscard]] Status fillDigests(const RepoContext& repo, ListingTable& listingTable);

// The digest search of fillDigests for listings too many to hold: the packages and the checksum
// list's lines go to sorters (in the temporary directory, within the limits) and are matched
// group by group of the same last path element. Packages are added in the listing's order; the
// digests and fillDigests' lines come out in that order.
class SortedDigestSearch {
  public:
    SortedDigestSearch(const RepoContext& repo, SortLimits limits);
    ~SortedDigestSearch();
    SortedDigestSearch(const SortedDigestSearch&) = delete;
    SortedDigestSearch& operator=(const SortedDigestSearch&) = delete;

    // Adds the next package: its path and its lookup key (md5LookupKey). Returns a scratch
    // file's error.
    [[nodiscard]] Status add(std::string_view path, std::string_view key);
    // Fetches the checksum list at repoUrl + "/md5.txt" into the temporary directory, finds
    // every package's digest by fillDigests' rules and prints its lines. Returns the fetch's
    // error, "Error opening <path>", a read error, or a scratch file's error.
    [[nodiscard]] Status search();
    // Goes back to the first package's digest.
    void rewind();
    // Returns the next package's digest ("" when the list names none), valid until the next
    // call. Returns a scratch file's read error.
    [[nodiscard]] Result<std::string_view> next();

  private:
    struct Pending;
    Status join(ExternalSorter& wanted, ExternalSorter& lines, ExternalSorter& found);
    Status resolve(ExternalSorter& found);
    Status settle(std::vector<Pending>& chunk);

    const RepoContext& repo_;
    SortLimits limits_;
    std::string listPath_;
    std::uint64_t count_ = 0;
    std::unique_ptr<ExternalSorter> wanted_;  // (last path element, package, kind, text)
    std::unique_ptr<SpillFile> keys_;         // each package's lookup key, in order
    std::unique_ptr<SpillFile> digests_;      // each package's digest, in order
    std::unique_ptr<SpillReader> reader_;
};

// Returns the listing (listPackages) with the digests of the checksum list (getListMd5); fetches
// no package. Returns their errors.
[[nodiscard]] Result<RepoLists> readPackageLists(const RepoContext& repo);

// Returns the text a package is looked up by: "<archStr>/<filename>" for a qorvn-scripts
// rpm (the same file lies in every architecture's directory), else the file name.
std::string md5LookupKey(const Package& pkg);
// Returns the lookup key of a package file name found under an architecture word.
std::string md5LookupKey(std::string_view fileName, std::string_view archStr);

// Returns the digest part of a checksum line: the text before its first blank, the whole
// line when it has none (empty when the line starts with a blank).
std::string_view digestOfLine(std::string_view line);

// Finds the line that gives a lookup key its digest. A line ending in "/" followed by the key
// names that very file; the last such line wins. Only when no line ends that way does the last
// line that contains the key anywhere count. The lines must outlive the lookup.
class ChecksumLookup {
  public:
    explicit ChecksumLookup(const std::vector<std::string>& lines);

    // Returns the index of the deciding line, or nullopt when no line contains key.
    std::optional<std::size_t> find(std::string_view key) const;

    // Returns the index of the last line that ends in "/" followed by path (a package's path
    // below the release), or nullopt when none does.
    std::optional<std::size_t> findPath(std::string_view path) const;

  private:
    const std::vector<std::string>& lines_;
    // Last path element of a line -> the lines ending in it, in file order.
    std::unordered_map<std::string_view, std::vector<std::size_t>> byLastElement_;
};
