// The output directory's checksum lists (MD5SUMS, SHA256SUMS) under an exclusive lock: one
// line per installer name, appended, or the list rewritten without the name's earlier line.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd_io.hpp"

class ChecksumList {
  public:
    // Opens the list at path (created with mode 0644 before the umask when absent, never
    // through a symbolic link) and waits for an exclusive flock on it, which lasts as long as
    // the returned object. kind names the list in the open error ("Error create <kind> file
    // <path>: <cause>", or "<path> is a symbolic link; it is not followed").
    [[nodiscard]] static Result<ChecksumList> lock(const std::string& path, std::string_view kind);

    // Makes "<digest> <name>" the one line of name: appended when no line names it, else the
    // list is rewritten (a temporary file beside it, renamed over it) without the earlier lines
    // of name and with this one at its end. A failed write leaves the list as it was and gives
    // "Writing to <path>: <reason>".
    [[nodiscard]] Status put(std::string_view digest, std::string_view name);

    // Rewrites the list without the lines of name; nothing when none names it. Errors as put.
    [[nodiscard]] Status drop(std::string_view name);

  private:
    ChecksumList(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    [[nodiscard]] Result<std::string> contents() const;
    [[nodiscard]] Status rewrite(const std::string& text);
    [[nodiscard]] Status append(std::string_view line);

    std::string path_;
    UniqueFd fd_;
};

// Returns the name a checksum line lists ("<digest> <name>", also md5sum's "<digest>  <name>"
// and "<digest> *<name>"), empty for a line without a blank.
std::string_view checksumLineName(std::string_view line);
