// Fuzzes the command-line option parser and its value readers. The input is the argument
// list, arguments separated by NUL bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace {

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// The quoted form must start and end with a double quote and hold no control byte, whatever
// the text was.
void checkQuoted(std::string_view text) {
    const std::string quoted = quoteText(text);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        fuzz::violated("quoteText lost its quotes");
    for (unsigned char c : quoted)
        if (c < 0x80 && !isPrintableAscii(c))
            fuzz::violated("quoteText let a control byte through");
}

// Plain decimal texts without underscores must read as strtoll would read them.
void checkPlainDecimal(std::string_view text) {
    if (text.empty() || text.size() > 40) return;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size() || text[i] == '0') return;  // a leading 0 means octal
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return;
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const long long expected = std::strtoll(copy.c_str(), &end, 10);
    const bool inRange = errno != ERANGE;
    auto got = parseNumber(text);
    if (inRange != got.has_value()) fuzz::violated("parseNumber disagrees on the range");
    if (got && *got != expected) fuzz::violated("parseNumber misread a decimal number");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    ParseResult result = parseOptions(args);
    if (result.outcome == ParseOutcome::Error && result.message.empty())
        fuzz::violated("a rejected command line came without a complaint");
    if (result.outcome == ParseOutcome::Ok && result.options.positional.size() > args.size())
        fuzz::violated("more positional words than arguments");

    for (const auto& arg : args) {
        checkQuoted(arg);
        checkPlainDecimal(arg);
        (void)parseFlagValue(arg);
        (void)archFamilyFor(arg);
    }
    return 0;
}
