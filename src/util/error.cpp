// Error helpers shared by every module.
#include "util/error.hpp"

#include <cctype>
#include <cstring>
#include <ctime>

std::string errnoText(int errnum) {
    std::string text = std::strerror(errnum);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
    std::string text;
    text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
    return Error{std::move(text)};
}

std::string formatLogLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = stamp;
    line.append(" ").append(message).append("\n");
    return line;
}

void printErrorAndExit(const Error& err) { throw FatalExit{err.text}; }

void printErrorAndExit(std::string text) { throw FatalExit{std::move(text)}; }
