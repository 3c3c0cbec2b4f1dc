// Small disks in child mount namespaces.
#include "support/small_disk.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/process.hpp"

namespace testsupport {

// Answers false at once for a non-root user; otherwise it tries a real 64 KiB tmpfs mount over a
// scratch directory inside a throwaway mount namespace, where sh receives the directory as "$0",
// and the mount vanishes when that namespace's only process exits.
bool canMountSmallDisks() {
    if (::geteuid() != 0) return false;
    ScratchDir dir;
    return run({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
                dir.path().string()})
               .status == 0;
}

std::optional<std::string> onSmallDisk(const std::filesystem::path& dir, std::size_t tmpfsBytes,
                                       const std::function<std::string()>& body) {
    // The pipe carries body's text from the child back to the parent; a failed pipe or fork
    // answers nullopt, the same as a mount that cannot be made.
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Private first, so that the tmpfs never shows in the parent's namespace.
        const std::string options = "size=" + std::to_string(tmpfsBytes);
        // Exit status 2 is kept for failed namespace or mount setup, which the parent turns into
        // nullopt; any other nonzero status becomes a failure text.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(2);
        const std::string text = body();
        const char* p = text.data();
        // Short writes and EINTR are retried until every byte is in the pipe (status 3 if writing
        // fails); _exit keeps the child from running the parent's atexit handlers and static
        // destructors.
        for (std::size_t left = text.size(); left > 0;) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(3);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent reads to end of file before waiting, so a child whose text exceeds the pipe
    // buffer is not left blocked in write while the parent waits for it to exit.
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child on the small disk failed (wait status " + std::to_string(status) + ")";
    return text;
}

}  // namespace testsupport
