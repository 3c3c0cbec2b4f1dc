// The interrupt watcher thread.
#include "cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/workdirs.hpp"

namespace {

// The state the watcher cleans up. Signal delivery is process-wide, so the link between the
// watcher thread and the run that owns it is too.
struct WatcherLink {
    std::mutex mutex;
    RunState* state = nullptr;
};

WatcherLink& watcherLink() {
    static WatcherLink link;
    return link;
}

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs the clean-up until the temporary directory is gone. The main flow goes on while the
// watcher works and may create a file in the directory between the listing and the removal,
// which then fails; once the directory itself is gone nothing can be created in it any more.
void cleanupUntilGone(RunState& state) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Only the last attempt tells of a directory that stays.
        cleanup(state, attempt + 1 < kAttempts ? RemovalReport::Silent : RemovalReport::OnStderr);
        if (state.tempDir.empty() || state.debug || state.commandKind == CommandKind::Extract)
            return;
        struct stat st {};
        if (::lstat(state.tempDir.c_str(), &st) != 0) return;
    }
}

[[noreturn]] void watch(sigset_t set) {
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        std::lock_guard<std::mutex> lock(watcherLink().mutex);
        // Detached: the run is already ending by itself and cleans up on its own way out.
        if (watcherLink().state == nullptr) continue;
        cleanupUntilGone(*watcherLink().state);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(128 + signo);
    }
}

}  // namespace

void startInterruptWatcher(RunState& state) {
    sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
        std::lock_guard<std::mutex> lock(watcherLink().mutex);
        watcherLink().state = &state;
    }
    std::thread(watch, set).detach();
}

void stopInterruptWatcher() {
    std::lock_guard<std::mutex> lock(watcherLink().mutex);
    watcherLink().state = nullptr;
}
