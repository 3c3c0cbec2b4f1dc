// One package of the repository index, and the table of packages per platform directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

struct Package {
    std::string name;
    std::string version;
    std::string filename;
    std::string url_path;
    std::string md5sum;
    std::int64_t size = 0;
    std::string archStr;
    // Where the file lies below the temporary directory when that is not its filename: the
    // platform's own copy of a file name that another platform lists with other content.
    std::string localName;
    // The cache entry that holds the file: it is bundled from there (and checked against
    // md5sum as it is), and no copy lies below the temporary directory. Empty when the file
    // lies there.
    std::string cacheEntry;
    // The SHA-256 of the file below the temporary directory, taken as it was fetched; empty
    // when it was not taken (then the bundle writer takes it as it bundles the file).
    std::string sha256;
};

// Returns the path below the temporary directory where the package's file lies.
inline const std::string& localNameOf(const Package& pkg) {
    return pkg.localName.empty() ? pkg.filename : pkg.localName;
}

// Platform directory name -> (package name -> package). Records are shared by reference
// between the listing, the checksum list, the download and the bundle writer.
using PackageTable =
    std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<Package>>>;
