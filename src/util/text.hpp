// Small text helpers the modules share: ASCII case folding and blank-separated name lists.
#pragma once

#include <string>
#include <vector>

std::string toLower(std::string text);
std::string toUpper(std::string text);

// Returns the names joined by single blanks; empty for no names.
std::string joinWords(const std::vector<std::string>& names);

// Returns the names joined by single blanks inside "[" and "]".
std::string bracketed(const std::vector<std::string>& names);
