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
    const std::string shown = displayText(text.c_str());
    line.append(shown);
    if (shown.size() < width) line.append(width - shown.size(), ' ');
}

void printPlatformTable(Console& console, const std::string& platform,
                        const PlatformVersions& packages) {
    console.out("\nPlatform: " + std::string(platform.c_str()) + "\n\n");
    console.out("\tPackage Name      Version       Architecture     \n");
    console.out("\t----------------  ------------  -------------\n");
    for (const auto& [name, version] : packages.versions) {
        std::string line = "\t";
        appendField(line, name, 16);
        line += "  ";
        appendField(line, version, 12);
        line += "  ";
        appendField(line, packages.archStr, 17);
        line += "\n";
        console.out(line);
    }
}

}  // namespace

Status list(const RepoContext& repo, ListingForm form, int documentFd, SortLimits limits) {
    Console& console = repo.fetcher.console();
    if (form == ListingForm::Tables) {
        auto listed = listPackageVersions(repo);
        if (!listed) return passOn(listed);
        for (const auto& [platform, packages] : *listed)
            printPlatformTable(console, platform, packages);
        if (!listed->empty()) console.out("\n");
        console.flush();
        return {};
    }
    auto listed = listPackagePaths(repo, limits);
    if (!listed) return passOn(listed);
    if (listed->sorted) return writeSortedListing(repo, *listed, limits, documentFd);
    if (Status filled = fillDigests(repo, listed->table); !filled) return filled;
    return writeListingDocument(repo.selection, listed->table, documentFd);
}
