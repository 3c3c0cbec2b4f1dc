// Loading the release catalog at start-up: fetched from the repository (the built-in document
// standing in when that fails), or copied from a local directory for tests and for the
// documentation page update.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/repo_address.hpp"
#include "state/release_info.hpp"
#include "util/error.hpp"

// The catalog is read through a directory of this name and digits in the working directory,
// made and removed by each load.
inline constexpr const char* kCatalogDirPrefix = "tmp-relinfo";

class Clock;
class Console;
class Fetcher;

// Where a catalog comes from and how the load tells about it.
struct CatalogRequest {
    bool debug = false;                    // print the catalog and wait for Enter
    std::string mkdocsFile;                // --updatemkdocs: the source tree's copy is read
    std::string inputDir;                  // --inputdir: inputDir/releaseinfo.json is read
    RepoHost host = RepoHost::Production;  // the repository the options chose
    // --mirror: the base address the catalog is read from instead of the host's; a catalog
    // that cannot be read from it ends the run (the built-in catalog never stands in).
    std::string mirror;
    // The raw command-line arguments: a "--devrepo" or "--verifyrepo" among them chooses the
    // repository too, wherever the option parser stopped.
    std::vector<std::string> args;
};

// What a load left for the caller to do.
struct CatalogLoad {
    enum class Outcome {
        Loaded,          // the catalog is in releaseInfo
        DownloadFailed,  // the built-in catalog is loaded: show help, then end with `failure`
        UpdateMkdocs,    // a usable catalog is loaded: update the documentation page and end
    };
    Outcome outcome = Outcome::Loaded;
    Release_Info releaseInfo;
    std::string document;  // the catalog's bytes as loaded
    // Loaded: the error the load reports although the catalog is in place (a list of the
    // catalog is empty, or its work directory could not be removed). DownloadFailed: the
    // error that ends the run after the help text.
    std::optional<Error> failure;
};

// Returns the repository that a "--devrepo" or "--verifyrepo" among the raw arguments chooses
// (the first of them: a "--verifyrepo" does not undo a --devrepo the options set), else the one
// the options chose. A catalog read from files (inputDir, mkdocsFile) scans nothing.
RepoHost repoHostAfterScan(const CatalogRequest& request);

// Loads the catalog in its own directory "tmp-relinfo<digits>" of the working directory, which
// is removed before the load returns, whatever it returns: from inputDir/releaseinfo.json when
// inputDir is given, from the source tree's copy when mkdocsFile is given, else from the chosen
// repository (or the mirror) through fetcher. Tells what it does on console (the test-input notice
// is followed by a two-second pause on clock). Returns the failures that end the run at once as its
// error; see CatalogLoad for the rest.
[[nodiscard]] Result<CatalogLoad> loadReleaseInfo(const CatalogRequest& request,
                                                  const Fetcher& fetcher, Console& console,
                                                  const Clock& clock);
