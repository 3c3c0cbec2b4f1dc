// Loading the release catalog at start-up: fetched from the repository (the built-in document
// standing in when that fails), or copied from a local directory for tests and for the
// documentation page update.
#pragma once

#include <optional>
#include <string>

#include "state/run_state.hpp"
#include "util/error.hpp"

// What a load left for the caller to do.
struct CatalogLoad {
    enum class Outcome {
        Loaded,          // the catalog is in state.releaseInfo
        DownloadFailed,  // the built-in catalog is loaded: show help, then end with `failure`
        UpdateMkdocs,    // a usable catalog is loaded: update the documentation page and end
    };
    Outcome outcome = Outcome::Loaded;
    // Loaded: the error the load reports although the catalog is in place (a list of the
    // catalog is empty, or its work directory could not be removed). DownloadFailed: the
    // error that ends the run after the help text.
    std::optional<Error> failure;
};

// Loads the catalog into state.releaseInfo in its own directory "tmp-relinfo<digits>" of the
// working directory (state.tempDir names it meanwhile, so that a fatal ending removes it):
// from inputDir/releaseinfo.json when inputDir is given, from the source tree's copy when
// mkdocsFile is given, else from the repository that --devrepo/--verifyrepo choose. Returns
// the failures that end the run at once as its error; see CatalogLoad for the rest.
[[nodiscard]] Result<CatalogLoad> loadReleaseInfo(RunState& state, bool debug,
                                                  const std::string& mkdocsFile,
                                                  const std::string& inputDir);
