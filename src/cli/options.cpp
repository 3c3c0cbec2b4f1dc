// The command-line option parser.
#include "cli/options.hpp"

#include <limits>

#include "util/text.hpp"

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between two digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = lowerAscii(s[1]);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

enum class NumberFault { None, Syntax, Range };

// Reads an unsigned magnitude with the base taken from its prefix. A range fault is reported
// as soon as the value overflows, before later characters are looked at.
NumberFault parseMagnitude(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return NumberFault::Syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
        if (p == 'b')
            base = 2;
        else if (p == 'o')
            base = 8;
        else if (p == 'x')
            base = 16;
        if (p == 'b' || p == 'o' || p == 'x') {
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    const std::uint64_t maxVal = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cutoff = maxVal / base + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z')
            d = static_cast<unsigned>(lowerAscii(c) - 'a' + 10);
        else
            return NumberFault::Syntax;
        if (d >= base) return NumberFault::Syntax;
        if (n >= cutoff) return NumberFault::Range;
        n *= base;
        std::uint64_t n1 = n + d;
        if (n1 < n) return NumberFault::Range;
        n = n1;
    }
    if (underscores && !underscoresOk(whole)) return NumberFault::Syntax;
    out = n;
    return NumberFault::None;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kHex[(value >> shift) & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& rune) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i + k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        rune = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2)) {
            rune = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
            return 3;
        }
        return 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            rune = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                   (b(3) & 0x3Fu);
            return 4;
        }
    }
    return 0;
}

// Non-ASCII characters that are shown escaped: controls, spaces other than the ASCII blank,
// invisible format characters, private use and non-characters.
bool isHiddenRune(std::uint32_t r) {
    if (r >= 0x80 && r <= 0xA0) return true;
    if (r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E) return true;
    if (r >= 0x2000 && r <= 0x200F) return true;
    if (r >= 0x2028 && r <= 0x202F) return true;
    if (r >= 0x205F && r <= 0x206F) return true;
    if (r == 0x3000 || r == 0xFEFF) return true;
    if (r >= 0xE000 && r <= 0xF8FF) return true;
    if (r >= 0xFDD0 && r <= 0xFDEF) return true;
    if ((r & 0xFFFE) == 0xFFFE) return true;
    if (r >= 0xFFF9 && r <= 0xFFFB) return true;
    if (r >= 0xF0000) return true;
    return false;
}

bool isTrueText(std::string_view t) {
    return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

bool isFalseText(std::string_view t) {
    return t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False";
}

const OptionEntry* findOption(std::string_view name) {
    for (const auto& entry : kOptionTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

ParseResult reject(ParseResult result, std::string message) {
    result.outcome = ParseOutcome::Error;
    result.message = std::move(message);
    return result;
}

}  // namespace

Result<std::int64_t> parseNumber(std::string_view text) {
    if (text.empty()) return fail(std::string(kParseError));
    bool negative = false;
    std::string_view digits = text;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    NumberFault fault = parseMagnitude(digits, magnitude);
    if (fault == NumberFault::Syntax) return fail(std::string(kParseError));
    if (fault == NumberFault::Range) return fail(std::string(kRangeError));
    const std::uint64_t limit = std::uint64_t{1} << 63;
    if (!negative && magnitude >= limit) return fail(std::string(kRangeError));
    if (negative && magnitude > limit) return fail(std::string(kRangeError));
    if (negative) return static_cast<std::int64_t>(~magnitude + 1);
    return static_cast<std::int64_t>(magnitude);
}

Result<bool> parseFlagValue(std::string_view text) {
    if (isTrueText(text)) return true;
    if (isFalseText(text)) return false;
    return fail(std::string(kParseError));
}

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\x";
                        appendHex(out, c, 2);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t rune = 0;
        std::size_t len = decodeUtf8(text, i, rune);
        if (len == 0) {
            out += "\\x";
            appendHex(out, c, 2);
            ++i;
            continue;
        }
        if (!isHiddenRune(rune)) {
            out.append(text.substr(i, len));
        } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
        } else {
            out += "\\U";
            appendHex(out, rune, 8);
        }
        i += len;
    }
    out += "\"";
    return out;
}

std::string archFamilyFor(std::string_view archValue) {
    const std::string lower = toLower(std::string(archValue));
    if (lower.find("x86-64") != std::string::npos || lower.find("amd64") != std::string::npos)
        return "x86";
    if (lower.find("arm64") != std::string::npos || lower.find("aarch64") != std::string::npos)
        return "arm";
    return "";
}

ParseResult parseOptions(RunState& state, const std::vector<std::string>& args) {
    ParseResult result;
    Options& opts = result.options;
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string& arg = args[next];
        // A lone "-" and any word without a leading dash end the options.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options and is dropped
                ++next;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return reject(std::move(result), "bad flag syntax: " + arg);
        ++next;

        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            hasValue = true;
            name = name.substr(0, eq);
        }

        const OptionEntry* entry = findOption(name);
        if (entry == nullptr) {
            if (name == "help" || name == "h") {
                result.outcome = ParseOutcome::Help;
                return result;
            }
            return reject(std::move(result),
                          "flag provided but not defined: -" + std::string(name));
        }

        if (entry->kind == OptionKind::Flag) {
            bool on = true;
            if (hasValue) {
                auto parsed = parseFlagValue(value);
                if (!parsed)
                    return reject(std::move(result), "invalid boolean value " + quoteText(value) +
                                                         " for -" + std::string(name) + ": " +
                                                         parsed.error().text);
                on = *parsed;
            }
            opts.*std::get<bool Options::*>(entry->target) = on;
            if (entry->stateFlag != nullptr) state.*(entry->stateFlag) = on;
            continue;
        }

        // Text and number options take the joined value or else the next argument, whatever
        // it looks like.
        if (!hasValue && next < args.size()) {
            value = args[next++];
            hasValue = true;
        }
        if (!hasValue)
            return reject(std::move(result), "flag needs an argument: -" + std::string(name));
        if (entry->kind == OptionKind::Text) {
            opts.*std::get<std::string Options::*>(entry->target) = value;
            continue;
        }
        auto number = parseNumber(value);
        if (!number)
            return reject(std::move(result), "invalid value " + quoteText(value) + " for flag -" +
                                                 std::string(name) + ": " + number.error().text);
        opts.*std::get<std::int64_t Options::*>(entry->target) = *number;
    }
    opts.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return result;
}
