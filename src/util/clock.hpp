// The clock seam: the wall-clock time and the pause between attempts, real in the program and
// replaced in tests so that waits cost no test time.
#pragma once

#include <chrono>
#include <ctime>

class Clock {
  public:
    virtual ~Clock() = default;
    // Returns the current time.
    virtual std::time_t now() const { return std::time(nullptr); }
    // Waits for length.
    virtual void sleepFor(std::chrono::milliseconds length) const;
};

// Returns the process's one real clock.
const Clock& systemClock();
