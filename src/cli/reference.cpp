// The generated `help` reference.
#include "cli/reference.hpp"

#include <span>
#include <vector>

#include "cli/commands.hpp"
#include "cli/config_file.hpp"
#include "cli/layered_options.hpp"
#include "cli/options.hpp"

namespace {

// Six spaces: the indent of each command's summary, options line and examples, and of each
// option's description and default line under its usage line.
constexpr std::string_view kIndent = "      ";
// The widest a command's "Options:" line may grow; an option name that would push it past 79
// characters goes on a new line instead.
constexpr std::size_t kWidth = 79;

// The environment variables the program reads, beside those of kEnvironmentOptions.
constexpr struct {
    // May name several variables that share one meaning, comma-separated, as the shell and proxy
    // entries do.
    std::string_view name;
    std::string_view meaning;
} kEnvironment[] = {
    {"VEQLPKG_CONFIG", "a configuration file read after the system's and the user's"},
    {"XDG_CONFIG_HOME", "where the user's configuration file is (default: ~/.config)"},
    {"HTTPS_PROXY, https_proxy", "the proxy for https addresses (an HTTP CONNECT tunnel)"},
    {"HTTP_PROXY, http_proxy", "the proxy for plain http addresses"},
    {"NO_PROXY, no_proxy", "hosts and domains reached directly, comma-separated"},
    {"SSL_CERT_FILE, SSL_CERT_DIR", "trusted root certificates instead of the system's"},
    {"SOURCE_DATE_EPOCH", "dl, rp: seconds since 1970 that make the installers reproducible"},
    {"TMPDIR", "where a dry run makes its temporary directory"},
    {"TERM", "dumb: no progress line unless --progress asks for it"},
};

// Printed as it stands under "Exit statuses:", so its two-space margin and the six-space indent of
// its wrapped lines must match the rest of the page.
constexpr std::string_view kExitStatuses =
    "  0   the command finished; the help page; the version line\n"
    "  1   a fatal error: catalog, command word, product or platform unknown, a download,\n"
    "      checksum or write that failed, a check that found a fault\n"
    "  2   a command line the parser rejects, an --arch of neither family, a configuration\n"
    "      file that cannot be used (\"<file>:<line>: <problem>\"), a command word's usage\n"
    "  128+N  ended by signal N (Ctrl-C: 130) after cleaning up\n";

// Returns the words of an option's appliesTo as "ls, dl, rp", or "all commands".
std::string appliesText(std::string_view applies) {
    // An empty appliesTo marks an option for every command. Otherwise the words are split at
    // single spaces: "ls dl rp" gives "ls" (start 0, end 2), "dl" (start 3, end 5) and "rp" (start
    // 6, no space so end 8), joined as "ls, dl, rp".
    if (applies.empty()) return "all commands";
    std::string text;
    std::size_t start = 0;
    while (start < applies.size()) {
        std::size_t end = applies.find(' ', start);
        if (end == std::string_view::npos) end = applies.size();
        if (!text.empty()) text += ", ";
        text += applies.substr(start, end - start);
        start = end + 1;
    }
    return text;
}

// Returns whether an option applies to the command whose first word is word.
bool appliesTo(const OptionEntry& entry, std::string_view word) {
    // Options without an appliesTo belong to every command, so they match any word here.
    if (entry.appliesTo.empty()) return true;
    std::string_view rest = entry.appliesTo;
    while (!rest.empty()) {
        // end is the next space, or the rest's length after the last word; remove_prefix drops the
        // word and its space. For example, "dl rp" with word "rp" first tests "dl" and drops three
        // characters, then tests "rp" and matches.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (rest.substr(0, end) == word) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// Gives "--<name>" for a flag, or "--<name> <valueName>" for any other option, with VALUE when the
// entry names no value.
std::string optionUsage(const OptionEntry& entry) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely about "text" + std::string.
    std::string text = "--";
    text.append(entry.name);
    if (entry.kind != OptionKind::Flag)
        text.append(" ").append(entry.valueName.empty() ? "VALUE" : entry.valueName);
    return text;
}

// The placeholder that follows the command word in usage lines, with its leading space; Installer
// and File share " INSTALLER", and None gives nothing.
std::string argumentText(const CommandRow& row) {
    switch (row.argument) {
        case Argument::Installer:
        case Argument::File:
            return " INSTALLER";
        case Argument::Topic:
            return " [COMMAND]";
        case Argument::Directory:
            return " DIR";
        case Argument::None:
            break;
    }
    return "";
}

// The search resumes after the inserted text, so text in by that contains mark is not replaced
// again and the loop ends.
void replaceAll(std::string& text, std::string_view mark, const std::string& by) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
}

// Builds one command's block: its words joined by ", " and its argument, the summary, an
// "Options:" line naming only the options limited to this command, then each example with its
// placeholders filled from builtin.
std::string commandSection(const CommandRow& row, const Release_Info& builtin) {
    std::string text = "  ";
    for (std::size_t i = 0; i < row.words.size(); ++i)
        text.append(i ? ", " : "").append(row.words[i]);
    text += argumentText(row) + "\n";
    text.append(kIndent).append(row.summary).append("\n");
    std::string line = std::string(kIndent) + "Options:";
    bool any = false;
    for (const auto& entry : kOptionTable) {
        // Options for every command are left out of this line; they appear in the full option list
        // instead.
        if (entry.appliesTo.empty() || !appliesTo(entry, row.words.front())) continue;
        const std::string option = " --" + std::string(entry.name);
        // The continuation indent is kIndent plus eight spaces, the length of "Options:", so
        // wrapped names start 14 columns in, under the first name.
        if (line.size() + option.size() > kWidth) {
            text += line + "\n";
            line = std::string(kIndent) + "        ";
        }
        line += option;
        any = true;
    }
    // A command with no options of its own gets no "Options:" line at all.
    if (any) text += line + "\n";
    for (std::string_view example : row.examples)
        text.append(kIndent).append("$ ").append(exampleLine(example, builtin)).append("\n");
    return text;
}

// Builds one option's block: its usage line, its description, then a line with its default, the
// commands it applies to and its file key when it has one.
std::string optionSection(const OptionEntry& entry) {
    std::string text = "  ";
    text.append(optionUsage(entry)).append("\n");
    text.append(kIndent).append(entry.description).append("\n");
    text.append(kIndent).append("Default: ");
    // The kProductAbsent default is shown as "the latest release", an empty default as "none".
    if (entry.defaultText == kProductAbsent)
        text.append("the latest release");
    else
        text.append(entry.defaultText.empty() ? "none" : entry.defaultText);
    text.append("; applies to ").append(appliesText(entry.appliesTo));
    // An option's file key is its long name without dashes.
    if (entry.fileKey != FileKey::No) text.append("; file key: ").append(entry.name);
    text.append("\n");
    return text;
}

std::string catalogNote(const Release_Info& builtin) {
    std::string text =
        "Release and platform names in the examples come from the catalog built into\n"
        "veqlpkg";
    // The catalog's last release is the one taken as its latest here and in exampleLine.
    if (!builtin.Releases.empty()) text += " (latest release " + builtin.Releases.back().Name + ")";
    text += "; `veqlpkg --platform all ls` shows the repository's.\n";
    return text;
}

}  // namespace

std::string exampleLine(std::string_view example, const Release_Info& builtin) {
    std::string release = "RELEASE";
    std::string first = "PLATFORM";
    std::string two = "PLATFORM";
    // With an empty catalog the placeholders become the literal words RELEASE and PLATFORM.
    if (!builtin.Releases.empty()) {
        const auto& latest = builtin.Releases.back();
        release = latest.Name;
        if (!latest.Supported_Plat.empty()) {
            first = latest.Supported_Plat.front();
            two = first;
            // With one platform, @PLATFORMS@ gets that platform alone; with two or more it gets
            // the first two, separated by a space.
            if (latest.Supported_Plat.size() > 1) two += " " + latest.Supported_Plat[1];
        }
    }
    std::string line(example);
    replaceAll(line, "@RELEASE@", release);
    replaceAll(line, "@PLATFORMS@", two);
    replaceAll(line, "@PLATFORM@", first);
    return line;
}

std::string reference(const Release_Info& builtin) {
    // VEQLPKG_VERSION is joined into this literal at compile time, so it must be a string literal.
    std::string text = "veqlpkg " VEQLPKG_VERSION " reference\n\n";
    text +=
        "Usage: veqlpkg [OPTION]... COMMAND [ARGUMENT]\n"
        "Options come before the command word, with one or two dashes; a value follows\n"
        "in the next word or after \"=\". `veqlpkg help COMMAND` shows one command.\n\n";
    text += "Commands:\n";
    // Commands appear in the order commandTable gives them.
    for (const CommandRow& row : commandTable()) text += commandSection(row, builtin);
    text += "\nOptions:\n";
    for (const auto& entry : kOptionTable) text += optionSection(entry);
    text += "\nEnvironment:\n";
    // Each pair links an environment variable to the option it stands in for. It is shown as that
    // option, ranking below the command line and above the configuration files.
    for (const auto& [variable, option] : kEnvironmentOptions)
        text.append("  ").append(variable).append("\n").append(kIndent).append(
            "--" + std::string(option) +
            " when the command line does not give it; over the files\n");
    for (const auto& [name, meaning] : kEnvironment)
        text.append("  ").append(name).append("\n").append(kIndent).append(meaning).append("\n");
    text +=
        "\nConfiguration files (TOML), each over the one before, the environment and the\n"
        "command line over them all; --no-config reads none:\n";
    // The system file comes first because each file listed overrides the one before.
    text.append("  ").append(kSystemConfigFile).append("\n");
    text +=
        "  ${XDG_CONFIG_HOME:-~/.config}/veqlpkg/config.toml\n"
        "  the file VEQLPKG_CONFIG names (it must exist)\n";
    text += "  Keys are the long option names without dashes:";
    // Lists the name of every option that can be set in a file, in kOptionTable order.
    for (const auto& entry : kOptionTable)
        if (entry.fileKey != FileKey::No) text.append(" ").append(entry.name);
    text += ".\n  `veqlpkg config` shows the settings in effect and where each came from.\n";
    text += "\nExit statuses:\n";
    text += kExitStatuses;
    text.append("\n").append(catalogNote(builtin));
    return text;
}

// Any of a command's words finds it, but the usage line always shows its first word.
Result<std::string> commandReference(std::string_view word, const Release_Info& builtin) {
    const CommandRow* row = findCommand(word);
    if (row == nullptr) return fail("help: no command " + std::string(word));
    std::string text = "Usage: veqlpkg [OPTION]... " + std::string(row->words.front()) +
                       argumentText(*row) + "\n\n";
    text += commandSection(*row, builtin);
    text += "\nOptions:\n";
    for (const auto& entry : kOptionTable)
        if (appliesTo(entry, row->words.front())) text += optionSection(entry);
    // The catalog note explains example names, so it is added only when the command has examples.
    if (!row->examples.empty()) text.append("\n").append(catalogNote(builtin));
    return text;
}
