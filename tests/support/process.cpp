// Child processes and scratch directories for tests.
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// Everything the child needs, prepared before fork: a child forked from a process with
// threads (test servers) may only make async-signal-safe calls until it execs. setenv and
// malloc there can wait forever on a lock that another thread held at the fork.
struct ExecPlan {
    std::string cwd;
    std::string program;  // argv[0], searched in the child's PATH when it has no "/"
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argvPtrs;
    std::vector<char*> envPtrs;
};

ExecPlan planExec(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    ExecPlan plan;
    plan.cwd = opts.cwd.string();
    plan.args = argv;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (!opts.cwd.empty()) env["PWD"] = fs::absolute(opts.cwd).string();
    for (const auto& [k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    for (const auto& [k, v] : env) plan.env.push_back(k + "=" + v);

    plan.program = argv.at(0);
    if (plan.program.find('/') == std::string::npos) {
        const std::string path = env.count("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin";
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + argv[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                plan.program = candidate;
                break;
            }
        }
    }
    // The vectors of strings are final: their elements stay where they are from here on.
    for (auto& a : plan.args) plan.argvPtrs.push_back(a.data());
    plan.argvPtrs.push_back(nullptr);
    for (auto& e : plan.env) plan.envPtrs.push_back(e.data());
    plan.envPtrs.push_back(nullptr);
    return plan;
}

[[noreturn]] void childExec(const ExecPlan& plan) {
    if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0) _exit(127);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execve(plan.program.c_str(), plan.argvPtrs.data(), plan.envPtrs.data());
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
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    if (opts.stderrOnTerminal) {
        // errPipe[0] is the terminal's master side, errPipe[1] the child's terminal.
        if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(errPipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    const ExecPlan plan = planExec(argv, opts);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        childExec(plan);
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
                if (fds[i].fd == outPipe[0])
                    outOpen = false;
                else
                    errOpen = false;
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

namespace {

// The tool's options with SOURCE_DATE_EPOCH unset unless the test sets it: a value in the
// caller's environment would fix every installer's time stamp. Likewise the developer's own
// configuration file and mirror stay out of the tests unless a test names them.
ProcessOptions toolOptions(const ProcessOptions& opts) {
    ProcessOptions tool = opts;
    tool.env.try_emplace("SOURCE_DATE_EPOCH", std::nullopt);
    tool.env.try_emplace("XDG_CONFIG_HOME", "/nonexistent/veqlpkg-tests/config");
    tool.env.try_emplace("VEQLPKG_CONFIG", std::nullopt);
    tool.env.try_emplace("VEQLPKG_MIRROR", std::nullopt);
    return tool;
}

}  // namespace

ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& opts) {
    std::vector<std::string> argv{VEQLPKG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, toolOptions(opts));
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
    const ExecPlan plan = planExec(argv, toolOptions(opts));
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
        childExec(plan);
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

long long ioCountOfThisProcess(const std::string& field) {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == field + ":") return value;
    return 0;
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

std::string md5sumOf(const fs::path& p) {
    const ProcessResult r = run({"md5sum", p.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 32);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace testsupport
