/*
 * Checks parseOptions, the command-line reader, against a table of argument lists, each with the
 * expected outcome (Ok, Error or Help), complaint text and option values. The expected Options of
 * a case start from the defaults and a lambda applies the changes. Both sides are rendered by dump
 * over kOptionTable, so every option in the table is compared. Further tests cover the repository
 * flags kept when the parser stops, the default texts in the option table, the manual page and
 * bash completion entries for every option, and archFamilyFor.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/process.hpp"
#include "util/text.hpp"

namespace {

// Every option value and the positional words, in one comparable text.
std::string dump(const Options& o) {
    // Each kOptionTable entry holds a pointer to an Options member in a variant. std::visit calls
    // the lambda with that pointer's own type, and o.*member reads the member. boolalpha prints
    // flags as true or false. Positional words are joined with '|', so {"a","b"} gives
    // 'positional=[a|b]'.
    std::ostringstream out;
    for (const auto& entry : kOptionTable) {
        out << entry.name << '=';
        std::visit([&](auto member) { out << std::boolalpha << o.*member; }, entry.target);
        out << ' ';
    }
    out << "positional=[";
    for (std::size_t i = 0; i < o.positional.size(); ++i) out << (i ? "|" : "") << o.positional[i];
    out << ']';
    return out.str();
}

struct ParseCase {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string message;                   // the complaint line for Error
    std::function<void(Options&)> expect;  // changes from the defaults
};

// For cases that expect every option to keep its default.
const auto kNone = [](Options&) {};

// Quotes each argument with quoteText, so a failure report shows the exact argument list, blanks
// and escapes included.
std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += quoteText(a) + " ";
    return s;
}

}  // namespace

TEST(OptionParser, ReadsCommandLinesAsTheOptionRulesSay) {
    using O = ParseOutcome;
    // Numbers take an optional sign, a 0x, 0o or 0b prefix in either case, or a leading 0 meaning
    // octal, so '017' is 15 and '08' fails. A single underscore may stand between digits or after
    // a prefix. The full int64 range is accepted: '-0x8000000000000000' gives INT64_MIN, and one
    // past either end is out of range.
    const std::vector<ParseCase> cases = {
        // Defaults and positional words.
        {{}, O::Ok, "", kNone},
        {{"ls"}, O::Ok, "", [](Options& o) { o.positional = {"ls"}; }},
        {{"rp", "./inst", "extra", "more"},
         O::Ok,
         "",
         [](Options& o) {
             // Every word after the first positional one stays positional, however many there are.
             o.positional = {"rp", "./inst", "extra", "more"};
         }},
        // One or two dashes, joined or separate values.
        {{"-platform", "rhel8", "ls"},
         O::Ok,
         "",
         [](Options& o) {
             // The value is the next argument. Option reading stops at 'ls', which becomes the
             // first positional word.
             o.platform = "rhel8";
             o.positional = {"ls"};
         }},
        {{"--platform=rhel8 ub22", "dl"},
         O::Ok,
         "",
         [](Options& o) {
             // A joined value is taken whole, blanks included. Only the first '=' splits, as
             // '--outdir=a=b' shows next.
             o.platform = "rhel8 ub22";
             o.positional = {"dl"};
         }},
        {{"--outdir=a=b"}, O::Ok, "", [](Options& o) { o.outdir = "a=b"; }},
        {{"--outdir="}, O::Ok, "", kNone},
        {{"--arch=Aarch64", "--product", "ru9"},
         O::Ok,
         "",
         [](Options& o) {
             // Values are stored as written: 'Aarch64' keeps its capitals, and the parser neither
             // checks nor folds it.
             o.arch = "Aarch64";
             o.product = "ru9";
         }},
        // The next argument is a value even when it looks like an option or the end mark.
        {{"--outdir", "--", "ls"},
         O::Ok,
         "",
         [](Options& o) {
             // An option that takes a value consumes the next argument even when it is '--', so
             // reading goes on and 'ls' becomes positional.
             o.outdir = "--";
             o.positional = {"ls"};
         }},
        {{"--outdir", "-h"}, O::Ok, "", [](Options& o) { o.outdir = "-h"; }},
        {{"--outdir", "ls"}, O::Ok, "", [](Options& o) { o.outdir = "ls"; }},
        {{"--download_retry_count", "-1"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = -1; }},
        // Where option reading stops.
        {{"--", "--platform", "x"},
         O::Ok,
         "",
         [](Options& o) {
             // '--' ends option reading and is dropped. Every word after it is positional, even
             // one that looks like an option, including a second '--'.
             o.positional = {"--platform", "x"};
         }},
        {{"--", "--"}, O::Ok, "", [](Options& o) { o.positional = {"--"}; }},
        {{"-", "--debug"},
         O::Ok,
         "",
         [](Options& o) {
             // A lone '-' is no option: it stops reading and is kept as the first positional word.
             o.positional = {"-", "--debug"};
         }},
        {{"ls", "--platform", "rhel8"},
         O::Ok,
         "",
         [](Options& o) {
             // Options after the first positional word are not read and stay positional.
             o.positional = {"ls", "--platform", "rhel8"};
         }},
        {{"--quiet", "false", "ls"},
         O::Ok,
         "",
         [](Options& o) {
             // A flag never takes a separate value: 'false' after --quiet starts the positional
             // words, and quiet is true.
             o.quiet = true;
             o.positional = {"false", "ls"};
         }},
        // Flags: bare name sets true; joined values only.
        {{"--uber", "--devrepo", "--verifyrepo", "--version", "--verbose", "--debug", "--quiet"},
         O::Ok,
         "",
         [](Options& o) {
             // A bare flag name sets true.
             o.uber = o.devrepo = o.verifyrepo = o.version = o.verbose = o.debug = o.quiet = true;
         }},
        {{"--debug=T", "-verbose=1", "--quiet=TRUE", "--uber=True", "--devrepo=t",
          "--verifyrepo=true"},
         O::Ok,
         "",
         [](Options& o) {
             // Accepted true spellings are 1, t, T, true, TRUE and True. Other casings such as
             // 'tRUE' are refused below, and the false spellings mirror these.
             o.debug = o.verbose = o.quiet = o.uber = o.devrepo = o.verifyrepo = true;
         }},
        {{"--debug", "--debug=false", "--uber=0", "--quiet=F", "--verbose=f", "--version=FALSE",
          "--devrepo=False"},
         O::Ok,
         "",
         kNone},
        // The options of JSON listings, dry runs and checksum files follow the same rules.
        {{"--json", "-dry-run", "--sha256", "ls"},
         O::Ok,
         "",
         [](Options& o) {
             // These flags keep the dash in their names: 'dry-run' maps to the member dryRun, so
             // '--dry_run' is an unknown flag.
             o.json = o.dryRun = o.sha256 = true;
             o.positional = {"ls"};
         }},
        {{"-json=1", "--dry-run=true", "--dry-run=f", "-sha256=T"},
         O::Ok,
         "",
         [](Options& o) { o.json = o.sha256 = true; }},
        {{"--dry-run", "false", "dl"},
         O::Ok,
         "",
         [](Options& o) {
             // As with --quiet, 'false' is not taken as the flag's value but starts the positional
             // words.
             o.dryRun = true;
             o.positional = {"false", "dl"};
         }},
        {{"--dry_run"}, O::Error, "flag provided but not defined: -dry_run", kNone},
        {{"--json=yes"}, O::Error, "invalid boolean value \"yes\" for -json: parse error", kNone},
        // Repeated options: the last one counts.
        {{"--outdir", "a", "--outdir=b", "-outdir", "c"},
         O::Ok,
         "",
         [](Options& o) { o.outdir = "c"; }},
        {{"--download_retry_count=3", "--download_retry_count", "7"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = 7; }},
        // Numbers: sign, bases, underscores, the 64-bit range.
        {{"--download_retry_count=0x1F"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 31; }},
        {{"--download_retry_count=0X1f"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 31; }},
        {{"--download_retry_count=0o17"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 15; }},
        {{"--download_retry_count=0b101"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 5; }},
        {{"--download_retry_count=017"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 15; }},
        {{"--download_retry_count=0_17"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 15; }},
        {{"--download_retry_count=0"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 0; }},
        {{"--download_retry_count=1_000"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = 1000; }},
        {{"--download_retry_count=0x_1F"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = 31; }},
        {{"--download_retry_count=-5"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = -5; }},
        {{"--download_retry_count=+11"}, O::Ok, "", [](Options& o) { o.downloadRetryCount = 11; }},
        {{"--download_retry_count=9223372036854775807"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = INT64_MAX; }},
        {{"--download_retry_count=-9223372036854775808"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = INT64_MIN; }},
        {{"--download_retry_count=-0x8000000000000000"},
         O::Ok,
         "",
         [](Options& o) { o.downloadRetryCount = INT64_MIN; }},
        {{"--download_retry_count=9223372036854775808"},
         O::Error,
         "invalid value \"9223372036854775808\" for flag -download_retry_count: value out of range",
         kNone},
        {{"--download_retry_count=-9223372036854775809"},
         O::Error,
         "invalid value \"-9223372036854775809\" for flag -download_retry_count: value out of "
         "range",
         kNone},
        {{"--download_retry_count=0x10000000000000000"},
         O::Error,
         "invalid value \"0x10000000000000000\" for flag -download_retry_count: value out of range",
         kNone},
        {{"--download_retry_count", "abc"},
         O::Error,
         "invalid value \"abc\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count="},
         O::Error,
         "invalid value \"\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=0x"},
         O::Error,
         "invalid value \"0x\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=08"},
         O::Error,
         "invalid value \"08\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=0b102"},
         O::Error,
         "invalid value \"0b102\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=1__0"},
         O::Error,
         "invalid value \"1__0\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=_1"},
         O::Error,
         "invalid value \"_1\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=1_"},
         O::Error,
         "invalid value \"1_\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=0x_"},
         O::Error,
         "invalid value \"0x_\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=-"},
         O::Error,
         "invalid value \"-\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=+-1"},
         O::Error,
         "invalid value \"+-1\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count= 5"},
         O::Error,
         "invalid value \" 5\" for flag -download_retry_count: parse error",
         kNone},
        {{"--download_retry_count=1e3"},
         O::Error,
         "invalid value \"1e3\" for flag -download_retry_count: parse error",
         kNone},
        // The value is quoted with escapes.
        {{"--download_retry_count", "a\"b\\\n\t\x01\x7f\xff\xc3\xa9\xc2\xa0"},
         O::Error,
         "invalid value \"a\\\"b\\\\\\n\\t\\x01\\x7f\\xff\xc3\xa9\\u00a0\" for flag "
         "-download_retry_count: "
         "parse error",
         kNone},
        // Flag values.
        {{"--debug="}, O::Error, "invalid boolean value \"\" for -debug: parse error", kNone},
        {{"--quiet=yes"}, O::Error, "invalid boolean value \"yes\" for -quiet: parse error", kNone},
        {{"--uber=tRUE"}, O::Error, "invalid boolean value \"tRUE\" for -uber: parse error", kNone},
        // Unknown options and bad syntax name the option with one dash.
        {{"--foo"}, O::Error, "flag provided but not defined: -foo", kNone},
        {{"-foo=bar", "ls"}, O::Error, "flag provided but not defined: -foo", kNone},
        {{"--Platform", "x"}, O::Error, "flag provided but not defined: -Platform", kNone},
        {{"---x"}, O::Error, "bad flag syntax: ---x", kNone},
        {{"-=x"}, O::Error, "bad flag syntax: -=x", kNone},
        {{"--=x"}, O::Error, "bad flag syntax: --=x", kNone},
        {{"-="}, O::Error, "bad flag syntax: -=", kNone},
        {{"--outdir"}, O::Error, "flag needs an argument: -outdir", kNone},
        {{"--platform", "x", "-download_retry_count"},
         O::Error,
         "flag needs an argument: -download_retry_count",
         [](Options& o) { o.platform = "x"; }},
        // Help requests, also with a joined value and after other options.
        {{"-h"}, O::Help, "", kNone},
        {{"-help"}, O::Help, "", kNone},
        {{"--h"}, O::Help, "", kNone},
        {{"--help"}, O::Help, "", kNone},
        {{"--help=no"}, O::Help, "", kNone},
        {{"--uber", "-h", "--foo"}, O::Help, "", [](Options& o) { o.uber = true; }},
        {{"--uber", "--foo", "-h"},
         O::Error,
         "flag provided but not defined: -foo",
         [](Options& o) { o.uber = true; }},
    };
    // For each case, the outcome, the message and all option values are compared. An Error or Help
    // case thus also checks the options set before the parser stopped, such as platform in the
    // 'needs an argument' case.
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ParseResult r = parseOptions(c.args);
        // A help request counts only if it is reached: in '--uber --foo -h' the unknown --foo
        // stops reading first, so the outcome is Error.
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.message, c.message);
        Options expected;
        c.expect(expected);
        // Comparing dumps instead of single fields covers every table option and prints both full
        // texts when they differ.
        EXPECT_EQ(dump(r.options), dump(expected));
    }
}

// The repository flags read before the parser stops choose the catalog the help text shows.
TEST(OptionParser, KeepsTheRepositoryAndUberFlagsReadBeforeItStops) {
    struct Case {
        std::vector<std::string> args;
        bool uber, dev, verify;
    };
    // Flags read before the parser stops stay set, and those after the stop are not applied. An
    // unknown flag, a missing argument or -h ends reading, and after the first positional word
    // '--uber' is only a word.
    const std::vector<Case> cases = {
        {{"--uber", "--devrepo", "--bogus", "--verifyrepo"}, true, true, false},
        {{"--verifyrepo", "--outdir"}, false, false, true},
        {{"--devrepo", "--devrepo=false", "-uber=1", "-h", "--verifyrepo"}, true, false, false},
        {{"ls", "--uber"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const ParseResult r = parseOptions(c.args);
        EXPECT_EQ(r.options.uber, c.uber);
        EXPECT_EQ(r.options.devrepo, c.dev);
        EXPECT_EQ(r.options.verifyrepo, c.verify);
    }
}

// Each entry's defaultText must equal how a default-constructed Options prints that member, so the
// recorded default matches the value a run starts with.
TEST(OptionParser, RegisteredDefaultsAreTheValuesARunStartsWith) {
    Options defaults;
    for (const auto& entry : kOptionTable) {
        std::ostringstream value;
        std::visit([&](auto member) { value << std::boolalpha << defaults.*member; }, entry.target);
        EXPECT_EQ(value.str(), entry.defaultText) << entry.name;
    }
}

// The manual page has an entry for every option, and the bash completion lists it among the
// options that take a value or among the flags (it needs to know which, to find the command
// word); an option added to the table without them fails here.
TEST(OptionTable, EveryOptionHasAManualPageEntryAndACompletion) {
    const std::string source = VEQLPKG_SOURCE_DIR;
    const std::string manPage = testsupport::readFile(source + "/doc/veqlpkg.1.in");
    const std::string completion = testsupport::readFile(source + "/completion/veqlpkg.bash.in");
    // The words of the completion's array `local NAME=(...)`, blank-separated.
    auto completionList = [&](const std::string& name) {
        const std::string opening = "local " + name + "=(";
        const std::size_t start = completion.find(opening);
        if (start == std::string::npos) return std::string();
        const std::size_t end = completion.find(')', start);
        std::string words = completion.substr(start + opening.size(), end - start - opening.size());
        for (char& c : words)
            if (c == '\n') c = ' ';
        return " " + words + " ";
    };
    const std::string valueOptions = completionList("value_options");
    const std::string flagOptions = completionList("flag_options");
    for (const auto& entry : kOptionTable) {
        const std::string option = "--" + std::string(entry.name);
        // mdoc: Fl writes one dash, the escaped \- the other; dashes inside the name are
        // escaped too, so that they print as the minus signs a shell needs.
        std::string escaped;
        // For example, 'dry-run' becomes 'dry\-run', so the line searched for is '.It Fl
        // \-dry\-run'.
        for (char c : entry.name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        const std::string item = "\n.It Fl \\-" + escaped;
        const std::size_t at = manPage.find(item);
        // The character after the match must be a blank or a line feed, so a longer option sharing
        // this prefix does not count as this option's entry. '\0' stands for no match.
        const char after = at == std::string::npos ? '\0' : manPage[at + item.size()];
        EXPECT_TRUE(after == ' ' || after == '\n')
            << option << ": no `" << item.substr(1) << "` entry in doc/veqlpkg.1.in";
        // Flags must appear in flag_options and options that take a value in value_options.
        const std::string& list = entry.kind == OptionKind::Flag ? flagOptions : valueOptions;
        EXPECT_NE(list.find(" " + option + " "), std::string::npos)
            << option << ": missing from "
            << (entry.kind == OptionKind::Flag ? "flag_options" : "value_options")
            << " in completion/veqlpkg.bash.in";
    }
}

// Family words are matched anywhere in the value, ignoring case: x86-64 or amd64 gives x86, and
// arm64 or aarch64 gives arm. 'x86', 'x86_64', 'arm' and the empty string give nothing. When both
// families occur, as in 'ARM64-amd64', x86 is returned.
TEST(ArchFamily, MatchesTheFamilyWordsAnywhereIgnoringCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x86-64", "x86"}, {"AMD64", "x86"},   {"my-x86-64-box", "x86"},
        {"arm64", "arm"},  {"Aarch64", "arm"}, {"ARM64-amd64", "x86"},
        {"x86", ""},       {"x86_64", ""},     {"arm", ""},
        {"", ""},          {"aarch-64", ""},
    };
    for (const auto& [value, family] : cases) EXPECT_EQ(archFamilyFor(value), family) << value;
}
