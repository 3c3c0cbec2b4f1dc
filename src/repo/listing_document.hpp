// The package listing as one JSON document for scripts: the selection, and per platform the
// packages with their repository paths and expected digests. The field names are stable; the
// README lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "repo/listing.hpp"
#include "state/package.hpp"
#include "state/selection.hpp"
#include "util/error.hpp"

// The document's layout version; it grows only when a field changes meaning or goes away.
inline constexpr int kListingFormatVersion = 1;

// Returns the JSON text (indented by two, ending in a line feed) of packageTable:
// "format_version", "product", "arch_family", and "platforms", sorted by name, each with its
// "packages" sorted by name ("name", "version", "architecture", "file_name", "repo_path",
// and "md5": the repository's digest, null when the checksum list names none). Returns an
// error naming a text that is not valid UTF-8, which JSON cannot carry.
[[nodiscard]] Result<std::string> listingDocument(const Selection& selection,
                                                  const PackageTable& packageTable);

// Writes the document listingDocument returns to fd, byte for byte, making each package's part
// only as it is written, so that the document is never held whole. Returns its error for a
// text that is not UTF-8 (before writing anything), or the write error.
[[nodiscard]] Status writeListingDocument(const Selection& selection,
                                          const PackageTable& packageTable, int fd);
// Writes the same document for the JSON listing's compact table, byte for byte as for the
// PackageTable it stands for.
[[nodiscard]] Status writeListingDocument(const Selection& selection,
                                          const ListingTable& listingTable, int fd);

// One package of the document, as a ListingStream gives it: views valid until its next call.
struct ListingEntry {
    std::string_view platform;
    std::string_view name;
    std::string_view version;
    std::string_view archStr;
    std::string_view filename;
    std::string_view url_path;
    std::string_view md5;  // "" for none
};

// The packages of a listing in the document's order (platforms sorted by name, each one's
// packages sorted by name), read from the first as often as asked.
class ListingStream {
  public:
    virtual ~ListingStream() = default;
    // Goes back to the first package.
    [[nodiscard]] virtual Status rewind() = 0;
    // Returns the next package, or nullopt after the last.
    [[nodiscard]] virtual Result<std::optional<ListingEntry>> next() = 0;
};

// Writes the same document for the packages of a stream, byte for byte as for the
// PackageTable it stands for (which has no platform without packages). Reads the stream
// twice: for the texts that are not UTF-8, then for the writing. Returns the stream's errors
// too.
[[nodiscard]] Status writeListingDocument(const Selection& selection, ListingStream& stream,
                                          int fd);
