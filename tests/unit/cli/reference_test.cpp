/*
 * Checks that the generated help reference stays in step with the command table, the option table
 * and the environment options it is built from. The full reference must name every row's words and
 * summary and every option's usage line and description, and the per-command reference must show
 * only the options that apply to that command. Each example line of each row is expanded against
 * the built-in catalog, split into words, and parsed back; it must select its own row and name a
 * product and platform the catalog knows. The last test holds each option's appliesTo list against
 * the acceptance bits the option check uses.
 */
#include "cli/reference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/resolve.hpp"
#include "cli/commands.hpp"
#include "cli/layered_options.hpp"
#include "cli/options.hpp"
#include "support/catalog_fixture.hpp"

using testsupport::builtinCatalog;

namespace {

// Splits a shell command line into words: blanks separate, double and single quotes group;
// stops at a pipe.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // inWord marks that a word has begun, so an empty quoted argument such as '' still yields an
    // empty word, while blanks alone yield none.
    bool inWord = false;
    // Holds the open quote character, or '\0' outside quotes; only the same character closes it,
    // so a single quote inside double quotes is kept as text.
    char quote = '\0';
    for (char c : line) {
        if (quote != '\0') {
            if (c == quote)
                quote = '\0';
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '|') {
            // Everything from the pipe on is dropped, e.g. a 'b c'|d gives the two words a and b
            // c.
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    // Flushes the last word, since no trailing blank ended it.
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace

// The reference is generated from the tables: a row added to either shows up in it.
TEST(Reference, NamesEveryRowOfTheCommandAndOptionTables) {
    const std::string text = reference(builtinCatalog());
    for (const CommandRow& row : commandTable()) {
        for (std::string_view word : row.words)
            EXPECT_NE(text.find(std::string(word)), std::string::npos) << word;
        EXPECT_NE(text.find(std::string(row.summary)), std::string::npos) << row.commandName;
        // The per-command reference is looked up by the row's last word, so that word must resolve
        // to a reference as well.
        auto one = commandReference(row.words.back(), builtinCatalog());
        ASSERT_TRUE(one) << row.commandName;
        EXPECT_NE(one->find(std::string(row.summary)), std::string::npos);
    }
    for (const auto& entry : kOptionTable) {
        // Builds the exact usage block, e.g. a valued option x with value name V must appear as
        // the line "  --x V" followed by its description indented six spaces; a flag has no value
        // part.
        std::string usage = "\n  --" + std::string(entry.name);
        if (entry.kind != OptionKind::Flag) usage += " " + std::string(entry.valueName);
        EXPECT_NE(text.find(usage + "\n      " + std::string(entry.description) + "\n"),
                  std::string::npos)
            << entry.name;
    }
    for (const auto& [variable, option] : kEnvironmentOptions)
        EXPECT_NE(text.find(std::string(variable)), std::string::npos) << variable;
    for (std::string_view part :
         {"/etc/veqlpkg/config.toml", "VEQLPKG_CONFIG", "Exit statuses", "128+N", "VEQ14.4"})
        EXPECT_NE(text.find(std::string(part)), std::string::npos) << part;
}

TEST(Reference, OneCommandShowsTheOptionsThatApplyToIt) {
    auto dl = commandReference("download", builtinCatalog());
    ASSERT_TRUE(dl);
    EXPECT_NE(dl->find("\n  --sha256\n"), std::string::npos);
    EXPECT_NE(dl->find("\n  --verbose\n"), std::string::npos);  // every command's
    auto ex = commandReference("ex", builtinCatalog());
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->find("\n  --sha256\n"), std::string::npos);
    // An unknown word gives an error with this text instead of a reference.
    EXPECT_EQ(commandReference("nosuch", builtinCatalog()).error().text, "help: no command nosuch");
}

// The examples must run: they parse, name their own command, and their releases and platforms
// are the built-in catalog's.
TEST(Reference, ExamplesParseAndUseNamesOfTheBuiltInCatalog) {
    const Release_Info catalog = builtinCatalog();
    int examples = 0;
    for (const CommandRow& row : commandTable()) {
        for (std::string_view example : row.examples) {
            const std::string line = exampleLine(example, catalog);
            SCOPED_TRACE(line);
            // No '@' may survive the expansion by exampleLine.
            EXPECT_EQ(line.find('@'), std::string::npos);
            std::vector<std::string> words = shellWords(line);
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(words.front(), "veqlpkg");
            // Drops the program name so parseOptions sees only the arguments that follow it.
            words.erase(words.begin());
            const ParseResult parsed = parseOptions(words);
            ASSERT_EQ(parsed.outcome, ParseOutcome::Ok) << parsed.message;
            ASSERT_FALSE(parsed.options.positional.empty());
            // Pointer identity: the first positional word must find this very row, not some other
            // row.
            EXPECT_EQ(findCommand(parsed.options.positional.front()), &row);
            // A falsy result from checkCommandOptions means the row accepts every option the
            // example sets.
            EXPECT_FALSE(checkCommandOptions(row, parsed.options));
            const std::string product = verifyProduct(catalog, parsed.options.product);
            EXPECT_NE(product, kUnknownProduct);
            // Platforms are checked only when the example names one.
            if (!parsed.options.platform.empty()) {
                EXPECT_TRUE(verifyPlatform(catalog, product, parsed.options.platform));
            }
            ++examples;
        }
    }
    // Guards against an empty set of examples passing without checking anything.
    EXPECT_GT(examples, 0);
}

// The commands an option applies to are commands of the table, and for the options that the
// option check refuses elsewhere they are exactly the commands that accept them.
TEST(OptionTable, AppliesToNamesCommandsAndAgreesWithTheOptionCheck) {
    // Options that the option check refuses on commands lacking the matching accepts bit.
    const struct {
        std::string_view name;
        unsigned bit;
    } checked[] = {{"json", kAcceptsJson}, {"dry-run", kAcceptsDryRun}, {"sha256", kAcceptsSha256}};
    for (const auto& entry : kOptionTable) {
        SCOPED_TRACE(std::string(entry.name));
        // Collects the first words of accepting rows in table order, space separated, e.g. rows
        // with first words a and b give "a b"; it stays empty for options outside checked.
        std::string expected;
        for (const auto& [name, bit] : checked)
            if (name == entry.name)
                for (const CommandRow& row : commandTable())
                    if (row.accepts & bit)
                        expected += (expected.empty() ? "" : " ") + std::string(row.words.front());
        std::string_view rest = entry.appliesTo;
        while (!rest.empty()) {
            // The last word has no blank after it, so find returns npos and min clamps it to the
            // size; remove_prefix then takes end+1 bounded by the size, e.g. "p q" consumes "p "
            // and then "q", leaving rest empty.
            const std::size_t end = std::min(rest.find(' '), rest.size());
            const CommandRow* row = findCommand(rest.substr(0, end));
            ASSERT_NE(row, nullptr) << rest.substr(0, end);
            // Each listed name must be the row's first word, not another word that findCommand
            // also resolves.
            EXPECT_EQ(row->words.front(), rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        if (!expected.empty()) {
            EXPECT_EQ(entry.appliesTo, expected);
        }
        // Flags carry no value name, and every valued option has one.
        EXPECT_EQ(entry.kind == OptionKind::Flag, entry.valueName.empty());
    }
}
