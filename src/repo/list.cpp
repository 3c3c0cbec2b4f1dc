// The list command.
#include "repo/list.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "net/fetcher.hpp"
#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "repo/listing_document.hpp"
#include "repo/sorted_listing.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/text.hpp"

namespace {

// Appends text left-aligned in a field of width blanks (never cut), as "%-Ns" does; the text
// ends at its first NUL as it always has.
void appendField(std::string& line, const std::string& text, std::size_t width) {
    // Padding is measured on the shown text, so text longer than width gets no blanks and pushes
    // the later columns right; a 20-character name in a 16-wide field adds none.
    const std::string shown = displayText(text.c_str());
    line.append(shown);
    if (shown.size() < width) line.append(width - shown.size(), ' ');
}

void printTableHead(Console& console, const std::string& platform) {
    // Going through c_str() cuts a platform name at its first NUL, as the row fields are cut.
    console.out("\nPlatform: " + std::string(platform.c_str()) + "\n\n");
    console.out("\tPackage Name      Version       Architecture     \n");
    console.out("\t----------------  ------------  -------------\n");
}

void printTableRow(Console& console, const std::string& name, const std::string& version,
                   const std::string& archStr) {
    std::string line = "\t";
    // Widths 16, 12 and 17 with two-blank gaps line the row up under the dashes of printTableHead.
    appendField(line, name, 16);
    line += "  ";
    appendField(line, version, 12);
    line += "  ";
    appendField(line, archStr, 17);
    line += "\n";
    console.out(line);
}

void printPlatformTable(Console& console, const std::string& platform,
                        const PlatformVersions& packages) {
    printTableHead(console, platform);
    for (const auto& [name, version] : packages.versions)
        printTableRow(console, name, version, packages.archStr);
}

}  // namespace

Status list(const RepoContext& repo, ListingForm form, int documentFd, SortLimits limits) {
    Console& console = repo.fetcher.console();
    if (form == ListingForm::Tables) {
        auto listed = listPackageVersions(repo, limits);
        if (!listed) return passOn(listed);
        if (listed->sorted) {
            // Set by each platform's head callback; the row callback dereferences it, so every row
            // must follow the head of its platform.
            const std::string* archStr = nullptr;
            const Status walked = walkSortedVersions(
                repo, *listed,
                [&](const std::string& platform, const PlatformVersions& packages) {
                    printTableHead(console, platform);
                    archStr = &packages.archStr;
                },
                [&](std::string_view name, std::string_view version) {
                    printTableRow(console, std::string(name), std::string(version), *archStr);
                });
            if (!walked) return walked;
        } else {
            for (const auto& [platform, packages] : listed->table)
                printPlatformTable(console, platform, packages);
        }
        // In the sorted case moveToSorter keeps the platforms but empties their versions, so this
        // still tests whether any platform is left.
        if (!listed->table.empty()) console.out("\n");
        console.flush();
        return {};
    }
    auto listed = listPackagePaths(repo, limits);
    if (!listed) return passOn(listed);
    // The sorted listing's digests are searched and written by writeSortedListing itself.
    if (listed->sorted) return writeSortedListing(repo, *listed, limits, documentFd);
    // listPackagePaths leaves every md5 empty, so the digests must be filled before the document
    // is written from the table.
    if (Status filled = fillDigests(repo, listed->table); !filled) return filled;
    return writeListingDocument(repo.selection, listed->table, documentFd);
}
