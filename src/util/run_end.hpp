// The form of a run's dated log line, the ending of the few failures that leave their
// directory behind.
#pragma once

#include <string>
#include <string_view>

// Returns "YYYY/MM/DD HH:MM:SS message\n" in local time: the form of a log line.
std::string formatLogLine(std::string_view message);
