// Lines of SHA256SUMS.
#include "installer/sha256_sums.hpp"

#include "installer/bundle.hpp"
#include "util/fd_io.hpp"
#include "util/path.hpp"
#include "util/sha256.hpp"

Status appendSha256Line(const std::string& path, const std::string& checksumPath) {
    auto digest = sha256OfFile(path);
    if (!digest) return fail(digest.error());
    const std::string line = *digest + " " + baseName(path) + "\n";
    auto file = openChecksumList(checksumPath, "sha256");
    if (!file) return fail(file.error());
    if (writeAll(file->get(), line.data(), line.size()) != 0 ||
        file->close(CloseEintr::Reported) != 0)
        return fail("Writing to " + checksumPath);
    return {};
}
