// The help page and the catalog summary in its text and HTML forms.
#include "cli/help.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace {

// The help page; "@SUMMARY@" marks where the catalog summary goes.
constexpr std::string_view kHelpText =
    "veqlpkg (Halvorn Sentinax Linux Packager)\n"
    "\n"
    "# veqlpkg [required_args] [optional_args] cmd \n"
    "\n"
    "    Required arguments:\n"
    "          --platform        Specify Linux platform/distro (see Product and \n"
    "                            Platforms section below). In addition, a list can \n"
    "                            be provided seperated by space with double quotes,\n"
    "                            or \"all\" to select all supported platforms.\n"
    "                            (Ex: --platform \"rhel7 rhel8\" or --platform all)\n"
    "\n"
    "    Optional arguments:\n"
    "          --arch            Specify desire architecture ARM64 or x86-64; case insensitive\n"
    "                            By default x86-64 is selected. Valid values (aarch64, arm64, "
    "x86-64, amd64)\n"
    "                            This option can be use with all commands (list, download & "
    "repackage)\n"
    "          --product         Specify VEQ Linux product (i.e. 14.3ru4, 14.3ru5, 14.3RU6, "
    "14.3RU8, 14.3RU9)\n"
    "                            By default the latest release is selected (14.3ru9) \n"
    "          --outdir          Specify an output directory. By default the output \n"
    "                            directory \"REZURazeduv\" is created in the \n"
    "                            current working directory.\n"
    "          --download_retry_count <count>\n"
    "                            Number of retry attempts for download (with incremental delay "
    "between attempts)\n"
    "          --verbose         Verbose messages\n"
    "          --version         Print version and exit\n"
    "          --help            Show the help\n"
    "\n"
    "    Commands:\n"
    "          ls|list           List latest available packages\n"
    "          dl|download       Generate an installer for an unmanaged ZAVI agent.\n"
    "          rp|repackage <LinuxInstaller>\n"
    "                            Requires Linux Installer stub downloaded\n"
    "                            from ZAVI or Cloud management server to current working "
    "directory. @SUMMARY@\n"
    "\n"
    "    Example:\n"
    "        veqlpkg --platform all --product 14.3ru8 ls              ## List all the package "
    "versions available for "
    "14.3RU8. \n"
    "        veqlpkg --platform \"rhel7 rhel8\" --product 14.3ru8 dl    ## Create an unmanaged "
    "14.3ru8 package for "
    "RHEL7 and RHEL8. \n"
    "        veqlpkg --platform \"rhel8 rhel9\" --product RU9 --arch ARM64 dl       ## "
    "Creates/Downloads unmanaged "
    "RU9 Installers for RHEL8 and RHEL9 'aarch64' architecture \n"
    "        veqlpkg --platform \"ub14 ub16 ub18 ub20\" --product RU8 rp ./LinuxInstaller   # "
    "Create/Repackage a "
    "fully installable package for Ubuntu 14, 16, 18 and 20\n"
    "\n"
    "    Online Help:  ";

// The marker kHelpText carries once; usage splices the text-form summary in at its place.
constexpr std::string_view kSummaryMark = "@SUMMARY@";

// Pads text with blanks on the right to width characters (UTF-8 code points); never cuts.
std::string padRight(const std::string& text, std::size_t width) {
    // Counts code points, not bytes: bytes of the form 10xxxxxx continue a UTF-8 sequence and are
    // skipped, so a two-byte character counts once and columns stay aligned.
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    std::string out = text;
    // Text already at or over width comes back unchanged, e.g. padRight("ab", 5) gives "ab   " and
    // padRight("abcdef", 5) gives "abcdef".
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// Returns the aliases after the first, each as " <q>alias<q>", joined by ",".
std::string aliasText(const std::vector<std::string>& aliases, bool html) {
    // The text form quotes each alias; the HTML cell shows them bare.
    const char* quote = html ? "" : "\"";
    std::string text;
    // Starts at index 1 because the first alias must equal the name (formatPlatStr enforces this
    // for platforms) and would only repeat it; for {"a","b","c"} the text form gives ` "b", "c"`,
    // and a single alias gives "".
    for (std::size_t i = 1; i < aliases.size(); ++i) {
        if (i > 1) text += ",";
        text.append(" ").append(quote).append(aliases[i]).append(quote);
    }
    return text;
}

// Builds one text-form row: the name padded to 16 columns, then "(aka" plus the aliases and ")"
// padded to 35, so an entry with no extra alias reads "(aka )".
std::string textRow(const std::string& name, const std::string& aliases) {
    return "\n        - " + padRight(name, 16) + "(aka " + padRight(aliases + ")", 35);
}

}  // namespace

// The first summary error is passed on unchanged and no page is built; the help URL comes from the
// VEQLPKG_HELP_URL macro and closes the page.
Result<std::string> usage(const Release_Info& releaseInfo) {
    auto summary = productsAndPlatformsString(releaseInfo, SummaryForm::Text);
    if (!summary) return summary;
    std::string page(kHelpText);
    page.replace(page.find(kSummaryMark), kSummaryMark.size(), *summary);
    page.append(VEQLPKG_HELP_URL).append("\n");
    return page;
}

// With no release the result is "" in both forms, so the help page then has nothing at the marker.
Result<std::string> productsAndPlatformsString(const Release_Info& releaseInfo, SummaryForm form) {
    if (releaseInfo.Releases.empty()) return std::string();
    // The sections run in a fixed order: releases, then the latest release's platforms, then
    // frozen platforms. The first alias error found ends the call.
    std::string releases = availableReleases(releaseInfo, form);
    auto platforms = availablePlatformsForLatestRelease(releaseInfo, form);
    if (!platforms) return platforms;
    auto older = olderPlatformSupport(releaseInfo, form);
    if (!older) return older;
    return "\n    ## Products and Platforms\n"
           "    > Note: The platform and product names are matched case insensitive.\n"
           "    ### Available VEQ Product Releases" +
           releases + "\n    ### Available Platforms" + *platforms +
           "\n    #### Older Platforms supported by prior releases" + *older;
}

std::string availableReleases(const Release_Info& releaseInfo, SummaryForm form) {
    const bool html = form == SummaryForm::Html;
    std::string rows;
    // Rows follow the catalog's release order; release aliases are not checked against the name
    // here, unlike platform aliases.
    for (const auto& release : releaseInfo.Releases) {
        const std::string aliases = aliasText(release.Aliases, html);
        if (html)
            rows += "<tr><td>" + release.Name + "</td><td>" + aliases + "</td></tr>";
        else
            rows += textRow(release.Name, aliases);
    }
    if (!html) return rows;
    return "\n<table><tr><th>Release</th><th>Aliases</th><tr>" + rows + "\n</table>";
}

// Finds the first catalog platform whose name matches exactly, case included; the case-insensitive
// matching the summary text mentions is not done here.
Result<std::string> formatPlatStr(const Release_Info& releaseInfo, const std::string& name,
                                  SummaryForm form) {
    const bool html = form == SummaryForm::Html;
    const PlatformStruct* entry = nullptr;
    for (const auto& platform : releaseInfo.Platforms) {
        if (platform.Name == name) {
            entry = &platform;
            break;
        }
    }
    // Both a name missing from Platforms and an entry with an empty name produce this error.
    if (entry == nullptr || entry->Name.empty())
        return fail("Invalid Release info. Platform Name " + name +
                    " in Release does not have alias");
    // aliasText drops the first alias, which is only correct when it repeats the name, so an entry
    // breaking that rule fails instead of printing a wrong alias list.
    if (entry->Aliases.empty() || entry->Aliases.front() != entry->Name)
        return fail(
            "Invalid json !!!. First Aliase name platforms[x].aliases[0] must be the same as "
            "platforms[x].name for "
            "Platform entry " +
            entry->Name);
    const std::string aliases = aliasText(entry->Aliases, html);
    // The HTML row stays open so each caller can add its own cells before closing it.
    if (html) return "<tr><td>" + name + "</td><td>" + aliases + "</td>";
    return textRow(name, aliases);
}

// The latest release is the last entry in Releases, so the catalog must list releases oldest first
// for this section to show the newest.
Result<std::string> availablePlatformsForLatestRelease(const Release_Info& releaseInfo,
                                                       SummaryForm form) {
    const bool html = form == SummaryForm::Html;
    std::string rows;
    const auto& releases = releaseInfo.Releases;
    if (!releases.empty()) {
        for (const auto& name : releases.back().Supported_Plat) {
            auto row = formatPlatStr(releaseInfo, name, form);
            if (!row) return row;
            rows += *row;
            // Closes the row formatPlatStr left open; this table has no further column.
            if (html) rows += "</tr>";
        }
    }
    if (!html) return rows;
    return "\n<table><tr><th>Platform</th><th>Aliases</th></tr>" + rows + "\n</table>";
}

Result<std::string> olderPlatformSupport(const Release_Info& releaseInfo, SummaryForm form) {
    const bool html = form == SummaryForm::Html;
    std::string rows;
    // Each frozen platform needs its own entry in Platforms, otherwise formatPlatStr fails and the
    // whole summary fails with it.
    for (const auto& frozen : releaseInfo.Frozen_Platforms) {
        auto row = formatPlatStr(releaseInfo, frozen.Name, form);
        if (!row) return row;
        rows += *row;
        // HTML gets a third Releases cell before the row closes; text appends the releases in
        // braces after the padded columns.
        if (html)
            rows += "<td>" + frozen.Supported_Releases + "</td></tr>";
        else
            rows += " {" + frozen.Supported_Releases + "}";
    }
    if (!html) return rows;
    return "\n<table><tr><th>Platform</th><th>Aliases</th><th>Releases</th></tr>" + rows +
           "\n</table>";
}
