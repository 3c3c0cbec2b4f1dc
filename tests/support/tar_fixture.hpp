// Hand-made tar archives for tests: ustar header blocks with chosen (also damaged) fields,
// padded contents, pax records and the end-of-archive blocks, for what real writers never make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport::tar {

// Returns one ustar header block with a valid checksum; uid, gid and mtime are 0. An unset mode
// is 0755 for a directory ('5'), 0777 for a symbolic link ('2') and 0644 otherwise. Name and link
// are cut at 100 bytes. A size beyond 11 octal digits is stored in base-256; sizeField, when
// given, goes verbatim into the 12-byte size field instead (for damaged headers).
std::string header(const std::string& name, char type, std::uint64_t size = 0,
                   const std::string& link = "", std::optional<unsigned> mode = std::nullopt,
                   const std::optional<std::string>& sizeField = std::nullopt);

// Returns content followed by NULs up to the next 512-byte boundary.
std::string padded(const std::string& content);

// Returns one pax record "LEN key=value\n" whose length counts its own digits.
std::string paxRecord(const std::string& key, const std::string& value);

// Returns a pax extended header entry that gives the next entry its path (of any length).
std::string paxPath(const std::string& path);

// Returns one whole entry: header and padded content, with a pax path entry before it when the
// name does not fit the header's 100 bytes.
std::string entry(const std::string& name, char type, const std::string& content = "",
                  const std::string& link = "", std::optional<unsigned> mode = std::nullopt);

// Returns a regular file entry, a directory entry and a symbolic link entry.
std::string member(const std::string& name, const std::string& content,
                   std::optional<unsigned> mode = std::nullopt);
std::string dir(const std::string& name);
std::string symlink(const std::string& name, const std::string& target);

// Returns the two zero blocks that end an archive.
std::string endOfArchive();

}  // namespace testsupport::tar
