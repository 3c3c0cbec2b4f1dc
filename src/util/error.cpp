// Error helpers shared by every module.
#include "util/error.hpp"

#include <cctype>
#include <cstring>

std::string Error::message() const {
    std::string joined = text;
    // Each detail line follows a line feed: text "a" with detail {"b", ""} gives "a\nb\n".
    for (const auto& line : detail) joined.append("\n").append(line);
    return joined;
}

std::string errnoText(int errnum) {
    std::string text = std::strerror(errnum);
    // Lowers only the first letter, so "No such file or directory" becomes "no such file or
    // directory".
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
    std::string text;
    text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
    return Error{std::move(text)};
}
