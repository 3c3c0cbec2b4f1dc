// The check of an installer file given on the command line: it must be a non-empty binary
// file. Also owns the content-type detection that the check relies on.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

// Returns the absolute, cleaned form of path when it names a non-empty file whose content
// type is "application/octet-stream"; otherwise an error naming the path as given (an empty
// file gives "Empty file given <path>", a text file "Unknown file type <path>: text").
[[nodiscard]] Result<std::string> verifyLinuxInstaller(const std::string& path);

// Returns the content type of the file open at fd, read once from its current position into a
// 1024-byte buffer: "text" when the bytes pass the UTF-8 text rule, else sniffContentType's
// answer. A read error, or end of file before any byte, is the error; path only names the file
// in that error.
[[nodiscard]] Result<std::string> getFileContentType(int fd, const std::string& path);

// Returns the content type that the MIME sniffing rules give for data (only its first 512 bytes
// are judged): a known signature's type, "text/plain; charset=utf-8" when no binary byte occurs,
// else "application/octet-stream".
std::string sniffContentType(std::string_view data);

// Returns true when data reads as text: valid UTF-8 without U+FFFD or control characters other
// than tab, line feed and form feed, with the last three bytes left unjudged.
bool looksLikeUtf8Text(std::string_view data);
