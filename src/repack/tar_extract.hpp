// Unpacking of a tar stream into a directory, confined to that directory by walking the real
// file system, and the recognition of a management manifest by its content.
#pragma once

#include <string>

#include "util/byte_source.hpp"
#include "util/error.hpp"

class Console;

// Where unpacking tells what it does: its lines go to console, the verbose ones only when
// verbose is set.
struct ExtractReport {
    Console& console;
    bool verbose = false;
};

// Unpacks the tar archive read from stream into the existing directory dir: regular files,
// directories and symbolic links. Returns no error once the archive's end is reached (an
// empty stream is an empty archive); otherwise the first error, with the entries before it
// left in place. An entry that would land outside dir (a ".." climb, a path through a
// symbolic link, a file target that is a symbolic link) stops the extraction with an error
// naming it, and so does any other entry type ("Unknown tar header type %c in %s"). A symbolic
// link that cannot be created is only a warning, printed when the report is verbose.
[[nodiscard]] Status extractTar(const ExtractReport& report, const std::string& dir,
                                ByteSource& stream);

// Returns true when a line of the file at path contains "proxy_host="; false otherwise, also
// when the file cannot be read. Reading stops at a line of 65536 bytes or more.
bool isManifestFile(const std::string& path);
