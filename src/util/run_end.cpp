// The run's endings.
#include "util/run_end.hpp"

#include <ctime>

std::string formatLogLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // localtime_r fills local in the local time zone; the 19-character stamp fits the 32-byte
    // buffer.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = stamp;
    line.append(" ").append(message).append("\n");
    return line;
}
