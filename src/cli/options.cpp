// The command-line option parser.
#include "cli/options.hpp"

#include <limits>

#include "net/file_cache.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between two digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
    // saw holds the class of the last character, after any leading sign is skipped: 1_000 and
    // 0x_ff pass, while 1__0, _1 and 1_ fail.
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    std::size_t i = 0;
    bool hex = false;
    // A bare leading 0 without b, o or x is no prefix here, so in 0_7 the 0 counts as a digit and
    // the underscore is accepted.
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
    // The empty text is a syntax fault; any sign must already be removed by the caller.
    if (s.empty()) return NumberFault::Syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs three characters, so 0x alone reads as octal and fails on the x; a lone 0
        // reads as 0, and 08 fails because 8 is no octal digit.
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
    // At or above cutoff, n * base would pass the maximum; below it only adding d can wrap, which
    // the n1 < n test catches. Base 10: 1844674407370955161 * 10 leaves room for a last digit up
    // to 5.
    const std::uint64_t cutoff = maxVal / base + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        // Underscores are skipped wherever they stand and checked once at the end against the
        // whole text, prefix included, and only when one was seen.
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

// Exactly these six spellings each; yes, on and TrUe are errors.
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
    // 2^63 is allowed only when negative, and ~magnitude + 1 negates it in unsigned arithmetic, so
    // -9223372036854775808 reads without signed overflow; a lone sign fails in parseMagnitude.
    const std::uint64_t limit = std::uint64_t{1} << 63;
    if (!negative && magnitude >= limit) return fail(std::string(kRangeError));
    if (negative && magnitude > limit) return fail(std::string(kRangeError));
    if (negative) return static_cast<std::int64_t>(~magnitude + 1);
    return static_cast<std::int64_t>(magnitude);
}

std::string checkDownloadOptions(const Options& options) {
    // Checks jobs before cache-max and returns only the first problem; an empty cacheMax is not
    // parsed, and download_retry_count is not checked here.
    if (options.jobs < 1 || options.jobs > kMaxJobs) {
        return "invalid value " + quoteText(std::to_string(options.jobs)) +
               " for flag -jobs: must be from 1 to " + std::to_string(kMaxJobs);
    }
    if (!options.cacheMax.empty()) {
        if (auto size = parseByteSize(options.cacheMax); !size)
            return "invalid value " + quoteText(options.cacheMax) +
                   " for flag -cache-max: " + size.error().text;
    }
    return {};
}

Result<bool> parseFlagValue(std::string_view text) {
    if (isTrueText(text)) return true;
    if (isFalseText(text)) return false;
    return fail(std::string(kParseError));
}

std::string archFamilyFor(std::string_view archValue) {
    // Matches substrings of the lowered text and tries x86 first: X86-64 and linux-aarch64 both
    // match, a value containing both names gives x86, and plain x86 gives an empty string.
    const std::string lower = toLower(std::string(archValue));
    if (lower.find("x86-64") != std::string::npos || lower.find("amd64") != std::string::npos)
        return kArchX86;
    if (lower.find("arm64") != std::string::npos || lower.find("aarch64") != std::string::npos)
        return kArchArm;
    return "";
}

ParseResult parseOptions(const std::vector<std::string>& args, const Options& start) {
    ParseResult result;
    result.options = start;
    // positional and given are reset so they describe only these arguments, while every other
    // field keeps its start value until an argument sets it.
    result.options.positional.clear();
    result.options.given.clear();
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
        // Three dashes, or a name that starts with =, is bad syntax, as in ---x or -=x.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return reject(std::move(result), "bad flag syntax: " + arg);
        ++next;

        bool hasValue = false;
        std::string value;
        // The first = splits name from value, so -mirror=a=b gives a=b, and -outdir= gives an
        // empty value that still counts as given.
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            hasValue = true;
            name = name.substr(0, eq);
        }

        const OptionEntry* entry = findOption(name);
        if (entry == nullptr) {
            // Help is recognized only for names the table lacks, and returns with the options read
            // so far and no positional words.
            if (name == "help" || name == "h") {
                result.outcome = ParseOutcome::Help;
                return result;
            }
            return reject(std::move(result),
                          "flag provided but not defined: -" + std::string(name));
        }

        // A flag never takes the next argument: -json false sets json and leaves false as the
        // first positional word; only the joined form -json=false clears it.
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
            opts.given.push_back(entry->name);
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
        // A repeated option overwrites the value and is listed in given each time; the name is
        // listed before the number is parsed.
        opts.given.push_back(entry->name);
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
    // Everything from the first non-option word on is positional, dash words included: for dl
    // -json both words are positional and json stays unset.
    opts.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return result;
}
