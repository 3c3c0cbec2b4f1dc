// ASCII case folding for names compared without regard to case.
#pragma once

#include <string>

std::string toLower(std::string text);
std::string toUpper(std::string text);
