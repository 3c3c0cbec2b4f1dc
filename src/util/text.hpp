// Text helpers the modules share: ASCII case folding, name lists, quoting for messages, line
// splitting, the one UTF-8 decoder and Latin-1 converter, and byte counts for tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string toLower(std::string text);
std::string toUpper(std::string text);

// Returns the names joined by single blanks; empty for no names.
std::string joinWords(const std::vector<std::string>& names);

// Returns the names joined by single blanks inside "[" and "]".
std::string bracketed(const std::vector<std::string>& names);

// Returns the text in double quotes with backslash escapes for the quote, the backslash and
// every non-printable character or invalid UTF-8 byte.
std::string quoteText(std::string_view text);

// Returns text from outside (an installer, a repository list, a server) fit for a terminal:
// as it stands when quoteText would escape nothing but double quotes and backslashes and it
// does not begin with a double quote, else quoteText's form.
std::string displayText(std::string_view text);

// Returns a line built with outside text with quoteText's escapes for every control byte,
// hidden character and invalid UTF-8 byte, but without quotes: double quotes and backslashes
// stand as they are. A line with none of those comes back unchanged.
std::string escapeControls(std::string_view text);

// Decodes the UTF-8 character at data[i] into out and returns its length; 0 when the bytes
// there are not the shortest encoding of a scalar value (overlong forms, surrogates, values
// above U+10FFFF and sequences cut short by the end of data included).
std::size_t decodeUtf8(std::string_view data, std::size_t i, char32_t& out);

// Returns true when the whole text decodes as UTF-8 (as decodeUtf8 judges each character).
bool isUtf8(std::string_view text);

// Returns the lines of text, each without its line feed and a carriage return before it; a
// line feed at the very end starts no further line. The views point into text.
std::vector<std::string_view> textLines(std::string_view text);

// Returns ISO 8859-1 text converted to UTF-8.
std::string latin1ToUtf8(std::string_view text);

// Returns count as "%d B" below 1024, else in the largest 1024-power unit ("1.50 KB");
// padded right-aligns the number in six characters for table columns.
std::string fmtBytes(std::int64_t count, bool padded);
