// The interrupt watcher thread.
#include "cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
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

[[noreturn]] void watch(sigset_t set) {
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    {
        std::lock_guard<std::mutex> lock(watcherLink().mutex);
        if (watcherLink().state != nullptr) cleanup(*watcherLink().state);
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
