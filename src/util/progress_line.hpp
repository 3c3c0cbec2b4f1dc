// The one status line on a terminal: the phase, files done of all, bytes done of all, the rate
// and the time left, redrawn at most five times a second and cleared before any other output,
// so that what else is written never shares a line with it. Drawn with a carriage return and
// blanks only, so any terminal shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;

    // Draws on the terminal at fd; now is the clock (a test may step it).
    explicit ProgressLine(int fd, std::function<Clock::time_point()> now = Clock::now);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Starts a phase ("Downloading", "Bundling") of `files` files with no byte counted yet.
    void begin(std::string phase, std::int64_t files);
    // Adds the size of one file whose size became known to the phase's total.
    void expect(std::int64_t bytes);
    // Counts bytes done.
    void add(std::int64_t bytes);
    // Counts one file done.
    void fileDone();
    // Clears the line and ends the phase; counts that come later are ignored until begin.
    void end();

    // Writes text to stream (and flushes it) with the line cleared first; the line is drawn
    // again with the next count. Safe to call from any thread, also outside a phase.
    void write(std::FILE* stream, std::string_view text);

  private:
    void drawLocked(bool force);
    void clearLocked();
    // Returns the line for the counts so far: "Downloading 3/10 files, 45.20 MB of 120.00 MB,
    // 18.30 MB/s, 0:04 left"; the total is marked "~" while it is estimated from the sizes
    // known so far, and rate and time left appear once a second of data is in.
    std::string renderLocked();

    int fd_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    bool active_ = false;
    std::string phase_;
    std::int64_t files_ = 0;
    std::int64_t filesDone_ = 0;
    std::int64_t filesKnown_ = 0;
    std::int64_t bytesKnown_ = 0;
    std::int64_t bytesDone_ = 0;
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;  // recent (time, bytesDone)
    Clock::time_point lastDraw_{};
    std::size_t shown_ = 0;  // characters of the line now on the terminal
};
