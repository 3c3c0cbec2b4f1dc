// The run's directories: the working directory at start, the output directory and the
// temporary directory inside it (empty until they are made).
#pragma once

#include <string>

struct RunDirs {
    std::string workDir;
    std::string outDir;
    std::string tempDir;
};
