// Small text helpers the modules share: ASCII case folding and blank-separated name lists.
#include "util/text.hpp"

#include <cctype>

std::string toLower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string toUpper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string joinWords(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ' ';
        out += names[i];
    }
    return out;
}

std::string bracketed(const std::vector<std::string>& names) { return "[" + joinWords(names) + "]"; }
