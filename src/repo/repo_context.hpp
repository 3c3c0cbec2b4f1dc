// What every reader of the repository's release tree works with: the fetcher, the catalog, the
// selection, the directory where fetched files go, and how much to tell. The parts are
// borrowed from the run.
#pragma once

#include <string>

#include "state/release_info.hpp"
#include "state/selection.hpp"
#include "state/settings.hpp"

class Fetcher;

struct RepoContext {
    const Fetcher& fetcher;
    const Release_Info& releaseInfo;
    const Selection& selection;
    const std::string& tempDir;
    Verbosity level;
};
