// What a run works on: the repository address, the release, the platforms and the
// architecture family, as resolved against the catalog.
#pragma once

#include <string>
#include <vector>

// The two architecture families.
inline constexpr const char* kArchX86 = "x86";
inline constexpr const char* kArchArm = "arm";

struct Selection {
    std::string repoUrl;                 // the release tree's address (base address + release path)
    std::string productName;             // the canonical release name, such as "VEQ14.3RU9"
    std::vector<std::string> platforms;  // canonical platform names, or the single entry "all"
    std::string archFamily = kArchX86;
};
