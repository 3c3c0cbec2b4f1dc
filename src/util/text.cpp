// Shared text helpers.
#include "util/text.hpp"

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace {

// Writes exactly `digits` hex digits, most significant first and zero-padded. The first shift is
// (digits - 1) * 4, so value 0x7 with digits 2 gives "07", and digits 8 starts at shift 28.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kHex[(value >> shift) & 0xF]);
}

// Non-ASCII characters that are shown escaped: controls, spaces other than the ASCII blank,
// invisible format characters, private use and non-characters.
bool isHiddenRune(char32_t r) {
    // This range holds the C1 controls 0x80 to 0x9F and the no-break space 0xA0.
    if (r >= 0x80 && r <= 0xA0) return true;
    if (r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E) return true;
    if (r >= 0x2000 && r <= 0x200F) return true;
    if (r >= 0x2028 && r <= 0x202F) return true;
    if (r >= 0x205F && r <= 0x206F) return true;
    if (r == 0x3000 || r == 0xFEFF) return true;
    if (r >= 0xE000 && r <= 0xF8FF) return true;
    if (r >= 0xFDD0 && r <= 0xFDEF) return true;
    // This test matches the last two code points of every plane. For example, 0x1FFFF & 0xFFFE
    // equals 0xFFFE, and so does 0xFFFE itself.
    if ((r & 0xFFFE) == 0xFFFE) return true;
    if (r >= 0xFFF9 && r <= 0xFFFB) return true;
    // This covers everything from plane 15 up. decodeUtf8 yields nothing above 0x10FFFF, so here
    // that means planes 15 and 16.
    if (r >= 0xF0000) return true;
    return false;
}

// The escape of an ASCII byte in quoted text, or nullptr when it stands as it is.
const char* asciiEscape(unsigned char c) {
    // Only these nine bytes have a named escape. appendEscaped writes every other C0 control, and
    // DEL, as "\x" followed by two hex digits.
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\v':
            return "\\v";
        default:
            return nullptr;
    }
}

}  // namespace

std::string toLower(std::string text) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, which it does not
    // accept. The same holds in toUpper.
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

// No names give "[]".
std::string bracketed(const std::vector<std::string>& names) {
    std::string out = "[";
    out += joinWords(names);
    out += ']';
    return out;
}

namespace {

// Appends text with every byte or character that quoteText escapes written as its escape; the
// double quote and the backslash only when quotes is QuoteMarks::Escaped.
enum class QuoteMarks { Escaped, AsTheyStand };
void appendEscaped(std::string& out, std::string_view text, QuoteMarks marks) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const char* escape = asciiEscape(c);
            // In AsTheyStand mode the double quote and the backslash lose their escape and are
            // copied as they are.
            if (escape != nullptr && marks == QuoteMarks::AsTheyStand && (c == '"' || c == '\\'))
                escape = nullptr;
            if (escape != nullptr) {
                out += escape;
            } else if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                appendHex(out, c, 2);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        char32_t rune = 0;
        const std::size_t len = decodeUtf8(text, i, rune);
        // An invalid lead byte is escaped alone and decoding resumes at the next byte. So a
        // cut-short "\xE2\x82" at the end of text comes out as "\xe2\x82": neither byte starts a
        // complete sequence.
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
}

// Returns true when every character of text stands as itself in quoted text, the double quote
// and the backslash aside.
bool showsAsItStands(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The double quote and the backslash are not checked here. That is why escapeControls
            // can return text holding them unchanged.
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        char32_t rune = 0;
        const std::size_t len = decodeUtf8(text, i, rune);
        if (len == 0 || isHiddenRune(rune)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    appendEscaped(out, text, QuoteMarks::Escaped);
    out += "\"";
    return out;
}

bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t ignored = 0;
        const std::size_t length = decodeUtf8(text, i, ignored);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string displayText(std::string_view text) {
    // A printable text that opens with a double quote is still quoted: `"a"` comes back as
    // `"\"a\""`. Empty text comes back empty.
    if (showsAsItStands(text) && (text.empty() || text.front() != '"')) return std::string(text);
    return quoteText(text);
}

std::string escapeControls(std::string_view text) {
    // Text that needs no escape is returned as a copy, without running appendEscaped.
    if (showsAsItStands(text)) return std::string(text);
    std::string out;
    appendEscaped(out, text, QuoteMarks::AsTheyStand);
    return out;
}

std::size_t decodeUtf8(std::string_view data, std::size_t i, char32_t& out) {
    // byte() does no bounds check, so i must be below data.size(). Every caller here keeps that.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    // lo and hi bound the second byte. They are narrowed for E0 and F0 to reject overlong forms,
    // for ED to reject surrogates, and for F4 to reject values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are absent because they would only encode overlong two-byte forms. Lead bytes F5
    // to FF, and stray continuation bytes, fall to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length is checked before any continuation byte is read. This is also how a sequence cut
    // off by the end of data returns 0.
    if (data.size() - i < len) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b1 < lo || b1 > hi) return 0;
    // The lead byte keeps 5, 4 or 3 payload bits. For "é" (C3 A9), cp starts at 0x03, and (0x03 <<
    // 6) | 0x29 gives 0xE9.
    char32_t cp = (len == 2) ? (b0 & 0x1F) : (len == 3) ? (b0 & 0x0F) : (b0 & 0x07);
    cp = (cp << 6) | (b1 & 0x3F);
    for (std::size_t k = 2; k < len; ++k) {
        const unsigned char b = byte(i + k);
        // The third and fourth bytes take the full continuation range, since only the second byte
        // had narrower bounds.
        if (b < 0x80 || b > 0xBF) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

std::vector<std::string_view> textLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // "a\nb\n" gives {"a", "b"}, "\n" gives one empty line, and empty text gives none. A carriage
    // return that is not right before a line feed stays in its line.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    // The reserve is a lower bound, because each byte of 0x80 or more grows to two.
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Every Latin-1 value equals its code point, so two bytes always suffice. For example,
            // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string fmtBytes(std::int64_t count, bool padded) {
    char buf[64];
    // Negative counts also take this branch and print in bytes.
    if (count < 1024) {
        std::snprintf(buf, sizeof buf, padded ? "%6" PRId64 " B" : "%" PRId64 " B", count);
        return buf;
    }
    std::int64_t divisor = 1024;
    int unit = 0;
    // divisor ends as 1024^(unit + 1). For 1536, m is 1, so the loop does not run and the output
    // is "1.50 KB". For 3145728, one pass gives divisor 1048576 and unit 1, so the output is "3.00
    // MB". The largest int64 reaches unit 5, 'E'.
    for (std::int64_t m = count / 1024; m >= 1024; m /= 1024) {
        divisor *= 1024;
        ++unit;
    }
    double value = static_cast<double>(count) / static_cast<double>(divisor);
    std::snprintf(buf, sizeof buf, padded ? "%6.2f %cB" : "%.2f %cB", value, "KMGTPE"[unit]);
    return buf;
}
