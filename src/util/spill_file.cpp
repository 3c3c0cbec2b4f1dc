// Unlinked scratch files.
#include "util/spill_file.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "util/path.hpp"

Result<SpillFile> SpillFile::create(const std::string& dir) {
    const std::string pattern = joinPath(dir, "spill.XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.ok()) return fail(sysError("spill", dir, errno));
    std::string path(name.data());
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        return fail(sysError("spill", dir, err));
    }
    return SpillFile(std::move(fd), std::move(path));
}

Status SpillFile::append(std::string_view bytes) {
    size_ += bytes.size();
    if (err_ == 0) {
        buf_.append(bytes);
        if (buf_.size() >= kBufferBytes) return flush();
    }
    if (err_ != 0) return fail(sysError("write", path_, err_));
    return {};
}

Status SpillFile::flush() {
    if (err_ == 0 && !buf_.empty()) err_ = writeAll(fd_.get(), buf_.data(), buf_.size());
    buf_.clear();
    if (err_ != 0) return fail(sysError("write", path_, err_));
    return {};
}

Result<std::size_t> SpillFile::readAt(std::uint64_t offset, char* into, std::size_t size) const {
    const ssize_t n = readSomeAt(fd_.get(), into, size, static_cast<off_t>(offset));
    if (n < 0) return fail(sysError("read", path_, errno));
    return static_cast<std::size_t>(n);
}
