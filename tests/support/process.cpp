// Child processes and scratch directories for tests.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void childExec(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    if (!opts.cwd.empty()) setenv("PWD", fs::absolute(opts.cwd).c_str(), 1);
    for (const auto& [k, v] : opts.env) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
    }
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
}

ProcessResult decode(int wstatus) {
    ProcessResult r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        childExec(argv, opts);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // Feed standard input without blocking on a child that does not read it.
    std::string input = opts.input;
    size_t inOff = 0;
    if (input.empty()) {
        close(inPipe[1]);
        inPipe[1] = -1;
    } else {
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    }
    std::string out, err;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inPipe[1]) {
                ssize_t w = write(inPipe[1], input.data() + inOff, input.size() - inOff);
                if (w > 0) inOff += static_cast<size_t>(w);
                if (w < 0 || inOff == input.size()) {
                    close(inPipe[1]);
                    inPipe[1] = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& target = fds[i].fd == outPipe[0] ? out : err;
            if (r > 0) {
                target.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == outPipe[0]) outOpen = false;
                else errOpen = false;
            }
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ProcessResult res = decode(wstatus);
    res.out = std::move(out);
    res.err = std::move(err);
    return res;
}

ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& opts) {
    std::vector<std::string> argv{VEQLPKG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

Background startTool(const std::vector<std::string>& args, const fs::path& logDir,
                     const ProcessOptions& opts) {
    Background bg;
    static int counter = 0;
    std::string stem = "bg" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    bg.outFile = logDir / (stem + ".out");
    bg.errFile = logDir / (stem + ".err");
    std::vector<std::string> argv{VEQLPKG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        int o = open(bg.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(bg.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (devnull < 0 || o < 0 || e < 0) _exit(127);
        dup2(devnull, 0);
        dup2(o, 1);
        dup2(e, 2);
        childExec(argv, opts);
    }
    bg.pid = pid;
    return bg;
}

ProcessResult Background::wait() {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ProcessResult res = decode(wstatus);
    res.out = readFile(outFile);
    res.err = readFile(errFile);
    return res;
}

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "veqlpkg-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths printed by the tool compare equal to ours.
    path_ = fs::canonical(tmpl);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Make everything removable again, in case a test took permissions away.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testsupport
