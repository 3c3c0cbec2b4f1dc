// The terminal status line.
#include "util/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "util/fd_io.hpp"
#include "util/text.hpp"

namespace {

// An unforced draw that comes sooner than this after the last one is skipped.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// Samples older than this are dropped, with at least two always kept, so the rate covers about the
// last five seconds.
constexpr auto kRateWindow = std::chrono::seconds(5);
// Rate and time left show only once the oldest kept sample is at least this old.
constexpr auto kRateMinimum = std::chrono::seconds(1);

std::string clockText(std::int64_t seconds) {
    char text[32];
    // For example, 3725 seconds gives "1:02:05" and 125 gives "2:05".
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600,
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds % 60));
    }
    return text;
}

std::size_t terminalColumns(int fd) {
    winsize ws{};
    // Falls back to 80 columns when fd is not a terminal or reports one column or none.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
    return 80;
}

}  // namespace

ProgressLine::ProgressLine(int fd, std::function<Clock::time_point()> now)
    : fd_(fd), now_(std::move(now)) {}

void ProgressLine::begin(std::string phase, std::int64_t files) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = true;
    phase_ = std::move(phase);
    files_ = files;
    // Counts and rate samples start again at zero for each phase.
    filesDone_ = filesKnown_ = bytesKnown_ = bytesDone_ = 0;
    samples_.clear();
    // Forced, so the new phase shows at once regardless of the redraw interval.
    drawLocked(true);
}

void ProgressLine::expect(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not draw; the new total shows at the next add or fileDone.
    if (!active_) return;
    ++filesKnown_;
    bytesKnown_ += bytes;
}

void ProgressLine::add(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    bytesDone_ += bytes;
    drawLocked(false);
}

void ProgressLine::fileDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    ++filesDone_;
    drawLocked(false);
}

void ProgressLine::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Safe to call without an active phase, since clearLocked does nothing when nothing is shown.
    clearLocked();
    active_ = false;
}

void ProgressLine::write(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The line is not redrawn here. The next add or fileDone draws it again, subject to the redraw
    // interval.
    clearLocked();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string ProgressLine::renderLocked() {
    const Clock::time_point now = now_();
    samples_.emplace_back(now, bytesDone_);
    while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) samples_.pop_front();

    std::string line = phase_ + " " + std::to_string(filesDone_) + "/" + std::to_string(files_) +
                       " files, " + fmtBytes(bytesDone_, false);
    std::int64_t total = -1;
    bool estimated = false;
    if (filesKnown_ > 0) {
        total = bytesKnown_;
        if (filesKnown_ < files_) {
            // Files not yet sized are taken at the known average, using integer division. For
            // example, 3 of 10 files known with 30 MB gives 30 + 10 × 7 = 100 MB, shown with "~".
            total += bytesKnown_ / filesKnown_ * (files_ - filesKnown_);
            estimated = true;
        }
        // The total is never shown below the bytes already done.
        total = std::max(total, bytesDone_);
        line += " of " + std::string(estimated ? "~" : "") + fmtBytes(total, false);
    }
    const auto span = now - samples_.front().first;
    if (span >= kRateMinimum) {
        const double seconds = std::chrono::duration<double>(span).count();
        // The rate is the bytes done since the oldest kept sample, divided by the seconds since
        // it.
        const double rate = static_cast<double>(bytesDone_ - samples_.front().second) / seconds;
        line += ", " + fmtBytes(static_cast<std::int64_t>(rate), false) + "/s";
        if (total >= 0 && rate > 0)
            line += ", " +
                    clockText(
                        static_cast<std::int64_t>(static_cast<double>(total - bytesDone_) / rate)) +
                    " left";
    }
    return line;
}

void ProgressLine::drawLocked(bool force) {
    const Clock::time_point now = now_();
    if (!force && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    std::string line = renderLocked();
    // The line is cut to one column less than the terminal width. terminalColumns returns at least
    // 2, so this is at least 1.
    const std::size_t width = terminalColumns(fd_) - 1;
    if (line.size() > width) line.resize(width);
    std::string out = "\r" + line;
    // "\r" only moves the cursor back, so blanks cover whatever is left of a longer line drawn
    // before.
    if (line.size() < shown_) out.append(shown_ - line.size(), ' ');
    (void)writeAll(fd_, out.data(), out.size());
    shown_ = line.size();
}

void ProgressLine::clearLocked() {
    if (shown_ == 0) return;
    std::string out(1, '\r');
    // Writes "\r", blanks over the shown width, then "\r", leaving the cursor at the start of an
    // empty row for the next output.
    out.append(shown_, ' ').push_back('\r');
    (void)writeAll(fd_, out.data(), out.size());
    shown_ = 0;
}
