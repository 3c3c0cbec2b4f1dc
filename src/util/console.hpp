// The console: the one way modules write lines for the user, to standard output or standard
// error. The real one writes to the process's streams (clearing the terminal's progress line
// first); tests and parallel work use one that keeps the text.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ProgressLine;

enum class Stream { Out, Err };

class Console {
  public:
    virtual ~Console() = default;
    // Writes text as it stands (no line break added) to the stream. Safe from several threads.
    virtual void write(Stream stream, std::string_view text) = 0;
    // Pushes what is written so far to its destination.
    virtual void flush() {}

    void out(std::string_view text) { write(Stream::Out, text); }
    void err(std::string_view text) { write(Stream::Err, text); }
    // Writes a printf-style formatted text to standard output.
    [[gnu::format(printf, 2, 3)]] void outf(const char* format, ...);
};

// Writes to the process's standard output and standard error, through the terminal's progress
// line when there is one (see ProgressLine::write). Standard output is flushed before anything
// goes to standard error, so that on a terminal the two keep their order.
class StdConsole final : public Console {
  public:
    explicit StdConsole(ProgressLine* progress = nullptr) : progress_(progress) {}
    void write(Stream stream, std::string_view text) override;
    void flush() override;

  private:
    ProgressLine* progress_;
    std::mutex mutex_;
};

// Keeps what is written, in order; for tests, and for work whose lines are shown later.
class BufferConsole final : public Console {
  public:
    void write(Stream stream, std::string_view text) override;
    // Returns everything written to one stream.
    std::string out() const;
    std::string err() const;
    // Writes everything kept to console in the order it came, and forgets it.
    void replayTo(Console& console);

  private:
    std::string joined(Stream stream) const;

    mutable std::mutex mutex_;
    std::vector<std::pair<Stream, std::string>> kept_;
};
