// The real clock.
#include "util/clock.hpp"

#include <thread>

void Clock::sleepFor(std::chrono::milliseconds length) const {
    std::this_thread::sleep_for(length);
}

const Clock& systemClock() {
    // A function-local static, built on the first call and shared by every caller after it.
    static const Clock clock;
    return clock;
}
