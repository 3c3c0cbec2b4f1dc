// Lines of SHA256SUMS.
#include "installer/sha256_sums.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/fd_io.hpp"
#include "util/path.hpp"
#include "util/sha256.hpp"

Status appendSha256Line(const std::string& path, const std::string& checksumPath) {
    auto digest = sha256OfFile(path);
    if (!digest) return fail(digest.error());
    const std::string line = *digest + " " + baseName(path) + "\n";
    // As for MD5SUMS, a symbolic link planted under the file's name is not followed.
    UniqueFd file(openRetrying(checksumPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
    if (!file.ok()) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && ::lstat(checksumPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("Error create sha256 file " + checksumPath + ": " + checksumPath +
                        " is a symbolic link; it is not followed");
        return fail("Error create sha256 file " + checksumPath + ": " +
                    sysError("open", checksumPath, err).text);
    }
    if (writeAll(file.get(), line.data(), line.size()) != 0 ||
        file.close(CloseEintr::Reported) != 0)
        return fail("Writing to " + checksumPath);
    return {};
}
