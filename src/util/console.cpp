// The real console and the buffering one.
#include "util/console.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "util/progress_line.hpp"

// Formats in two passes: the first vsnprintf, given no buffer, only measures the length, and the
// second writes into a buffer one byte longer to hold the terminating null. A format that yields
// nothing or fails writes nothing.
void Console::outf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // A va_list can be consumed only once, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        out(std::string_view(text.data(), static_cast<std::size_t>(length)));
    }
    va_end(again);
}

void StdConsole::write(Stream stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    if (stream == Stream::Err) std::fflush(stdout);
    if (progress_ != nullptr) {
        progress_->write(file, text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), file);
}

void StdConsole::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    std::fflush(stderr);
}

void BufferConsole::write(Stream stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    // Each write is kept as a separate entry tagged with its stream, so replayTo can interleave
    // both streams in the order they came.
    kept_.emplace_back(stream, std::string(text));
}

std::string BufferConsole::joined(Stream stream) const {
    std::lock_guard lock(mutex_);
    std::string text;
    // Concatenates the entries of one stream in arrival order: writes Out "a", Err "x", Out "b"
    // give out() "ab" and err() "x".
    for (const auto& [from, part] : kept_)
        if (from == stream) text += part;
    return text;
}

std::string BufferConsole::out() const { return joined(Stream::Out); }

std::string BufferConsole::err() const { return joined(Stream::Err); }

void BufferConsole::replayTo(Console& console) {
    std::vector<std::pair<Stream, std::string>> kept;
    {
        std::lock_guard lock(mutex_);
        // Takes the entries out under the lock and writes them only after releasing it, so this
        // lock is not held while the target console takes its own; writes arriving meanwhile start
        // a new list.
        kept.swap(kept_);
    }
    for (const auto& [stream, text] : kept) console.write(stream, text);
}
