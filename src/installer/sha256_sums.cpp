// Lines of SHA256SUMS.
#include "installer/sha256_sums.hpp"

#include "installer/bundle.hpp"
#include "util/file_digest.hpp"

Status appendSha256Line(const std::string& path, const std::string& checksumPath) {
    // The digest is taken first, so an unreadable file returns its error before checksumPath is
    // touched.
    auto digest = sha256OfFile(path);
    if (!digest) return fail(digest.error());
    return appendChecksumLine(*digest, path, checksumPath, "sha256");
}
