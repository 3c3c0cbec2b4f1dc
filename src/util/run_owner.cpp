// Owner markers of temporary directories and the removal of those whose owner is gone.
#include "util/run_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <vector>

#include "util/dirs.hpp"
#include "util/fd_io.hpp"
#include "util/path.hpp"

namespace {

// A file longer than this is refused with EFBIG.
constexpr std::size_t kMaxSmallFile = 4096;
// parseMarker requires this exact line, followed by a newline, at the start of a marker.
constexpr std::string_view kMarkerHead = "run-owner 1";
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

// Reads a small file whole, never through a link and never waiting on a pipe; the error
// number, or the text.
struct SmallFile {
    int err = 0;
    std::string text;
};

SmallFile readSmall(int dirFd, const char* name, bool ownFileOnly) {
    SmallFile file;
    // O_NOFOLLOW makes the open fail when name is a symbolic link. O_NONBLOCK keeps the open from
    // waiting when name is a FIFO.
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        file.err = errno;
        return file;
    }
    struct stat st {};
    // With ownFileOnly set, the file must be a regular file of the effective user; otherwise the
    // result is EPERM and the file is not read.
    if (ownFileOnly &&
        (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        file.err = EPERM;
        return file;
    }
    // One byte more than the limit is read, to tell a file of exactly 4096 bytes from a longer
    // one.
    std::string text(kMaxSmallFile + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = readSome(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            file.err = errno;
            return file;
        }
        // A read of 0 is the end of the file.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Any text already read is dropped; only the error is returned.
    if (got > kMaxSmallFile) {
        file.err = EFBIG;
        return file;
    }
    text.resize(got);
    file.text = std::move(text);
    return file;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string thisBootId() {
    // The boot id is read without the ownership check. Any failure gives an empty string, which
    // both callers treat as not known.
    SmallFile boot = readSmall(AT_FDCWD, kBootIdFile, false);
    return boot.err == 0 ? firstLine(boot.text) : std::string();
}

std::string thisHost() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its zeroed last byte as a terminator even if the
    // name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Returns the decimal number text holds whole, or none.
std::optional<unsigned long long> decimal(std::string_view text) {
    // Nineteen digits always fit in unsigned long long, so no digit string accepted here can
    // overflow. Leading zeros are allowed, so "007" gives 7.
    if (text.empty() || text.size() > 19) return std::nullopt;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// What /proc/<pid>/stat says: the error number, or the state letter and the start time.
struct ProcStat {
    int err = 0;
    // Stays '?' whenever err is set.
    char state = '?';
    unsigned long long startTicks = 0;
};

ProcStat readProcStat(pid_t pid) {
    ProcStat stat;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    SmallFile file = readSmall(AT_FDCWD, path.c_str(), false);
    if (file.err != 0) {
        stat.err = file.err;
        return stat;
    }
    // The command name in parentheses may hold blanks and parentheses: the fields that follow
    // start after the last ')'. The state is the first of them, the start time the twentieth.
    const std::size_t close = file.text.rfind(')');
    if (close == std::string::npos) {
        stat.err = EINVAL;
        return stat;
    }
    std::vector<std::string_view> fields;
    // Splitting starts after the last ")", so a command name holding blanks or ")" cannot shift
    // the fields.
    std::string_view rest = std::string_view(file.text).substr(close + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // fields[0] is the state and fields[19] the start time. A line with fewer than 20 fields, or a
    // start time that is not plain decimal, is EINVAL.
    const auto ticks = fields.size() >= 20 ? decimal(fields[19]) : std::nullopt;
    // The state must be exactly one character.
    if (!ticks || fields[0].size() != 1) {
        stat.err = EINVAL;
        return stat;
    }
    stat.state = fields[0][0];
    stat.startTicks = *ticks;
    return stat;
}

// Reads a marker's text; none when it is not one.
std::optional<ProcessIdentity> parseMarker(const std::string& text) {
    // rfind from position 0 matches only at the start, which makes this a prefix test.
    if (text.rfind(std::string(kMarkerHead) + "\n", 0) != 0) return std::nullopt;
    ProcessIdentity owner;
    bool pid = false;
    bool start = false;
    // Skips the head line and its newline; every later line must be a key, one blank, and a value.
    std::string_view rest = std::string_view(text).substr(kMarkerHead.size() + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, blank);
        const std::string_view value = line.substr(blank + 1);
        if (key == "pid") {
            const auto n = decimal(value);
            // A pid must be from 1 to INT_MAX, so it fits pid_t before the cast.
            if (!n || *n == 0 || *n > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
            owner.pid = static_cast<pid_t>(*n);
            pid = true;
        } else if (key == "start") {
            const auto n = decimal(value);
            if (!n) return std::nullopt;
            owner.startTicks = *n;
            start = true;
        } else if (key == "boot") {
            // An empty value is accepted here but rejected by the final check. Unknown keys are
            // skipped, and a repeated key takes its last value.
            owner.bootId = std::string(value);
        } else if (key == "host") {
            owner.host = std::string(value);
        }
    }
    // A marker missing any of the four is not a marker at all.
    if (!pid || !start || owner.bootId.empty() || owner.host.empty()) return std::nullopt;
    return owner;
}

// Returns true when name is prefix followed by one or more decimal digits.
bool hasNumberedName(std::string_view name, std::string_view prefix) {
    // The name must be longer than prefix. With prefix "run-", "run-12" passes, but "run-" and
    // "run-1a" do not.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return decimal(name.substr(prefix.size())).has_value();
}

}  // namespace

Result<ProcessIdentity> processIdentity(pid_t pid) {
    const ProcStat stat = readProcStat(pid);
    if (stat.err != 0) return fail(sysError("read", "/proc/" + std::to_string(pid), stat.err));
    // Combines /proc's start time with this machine's boot id and host, the same three things
    // ownerOfDir later compares.
    ProcessIdentity identity{pid, stat.startTicks, thisBootId(), thisHost()};
    if (identity.bootId.empty() || identity.host.empty())
        return fail("read " + std::string(kBootIdFile) + ": the boot or the host is not known");
    return identity;
}

Status writeOwnerMarker(const std::string& dir, const ProcessIdentity& owner) {
    const std::string path = joinPath(dir, std::string(kOwnerMarkerName));
    // Written in full under a temporary name first: a marker is whole or absent.
    const std::string temp = path + ".new";
    // O_EXCL makes a leftover ".new" file fail the open instead of being written through. The file
    // is created with mode 0600.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return fail(sysError("open", temp, errno));
    const std::string text = std::string(kMarkerHead) + "\npid " + std::to_string(owner.pid) +
                             "\nstart " + std::to_string(owner.startTicks) + "\nboot " +
                             owner.bootId + "\nhost " + owner.host + "\n";
    int err = writeAll(fd.get(), text.data(), text.size());
    // A close error counts as a failed write, so an incomplete marker is never renamed into place.
    if (err == 0) err = fd.close(CloseEintr::Reported);
    // rename replaces any older marker in one step.
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        (void)::unlink(temp.c_str());
        return fail(sysError("write", path, err));
    }
    return {};
}

OwnerState ownerOfDir(int parentFd, const std::string& name) {
    UniqueFd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Only a real directory, not a link, owned by the effective user is looked at; anything else
    // is Unknown.
    if (!dir.ok() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid())
        return OwnerState::Unknown;
    // The marker must be a regular file of this user, and no larger than 4096 bytes.
    const SmallFile marker = readSmall(dir.get(), std::string(kOwnerMarkerName).c_str(), true);
    if (marker.err != 0) return OwnerState::Unknown;
    const auto owner = parseMarker(marker.text);
    if (!owner) return OwnerState::Unknown;
    // Another machine's processes cannot be seen from here (a shared output directory).
    const std::string host = thisHost();
    if (host.empty() || owner->host != host) return OwnerState::Unknown;
    const std::string boot = thisBootId();
    if (boot.empty()) return OwnerState::Unknown;
    // A different boot means the machine restarted since the marker was written, so its process
    // ended.
    if (owner->bootId != boot) return OwnerState::Gone;
    const ProcStat now = readProcStat(owner->pid);
    // No /proc entry for the pid means the process has ended.
    if (now.err == ENOENT || now.err == ESRCH) return OwnerState::Gone;
    if (now.err != 0) return OwnerState::Running;  // cannot tell: kept
    // The same pid with another start time is a reused number. Z and X are states of a process
    // that has already ended.
    if (now.startTicks != owner->startTicks || now.state == 'Z' || now.state == 'X')
        return OwnerState::Gone;
    return OwnerState::Running;
}

std::vector<std::string> removeAbandonedDirs(const std::string& parent, std::string_view prefix) {
    std::vector<std::string> removed;
    // Entries are checked and opened relative to this one descriptor, not by re-walking parent.
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.ok()) return removed;
    std::vector<std::string> names;
    {
        // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
        // duplicate and parentFd stays open for the checks below.
        UniqueFd listing(::dup(parentFd.get()));
        DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
        if (d == nullptr) return removed;
        (void)listing.release();
        while (dirent* e = ::readdir(d)) {
            // Names are collected first; removal happens only after the listing is closed.
            if (hasNumberedName(e->d_name, prefix)) names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const std::string& name : names) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link to a directory look like a link, so it is skipped here.
        if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || ownerOfDir(parentFd.get(), name) != OwnerState::Gone)
            continue;
        const std::string path = joinPath(parent, name);
        // Only paths for which removeTree reports success are returned.
        if (removeTree(path)) removed.push_back(path);
    }
    return removed;
}
