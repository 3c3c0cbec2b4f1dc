// The release catalog in memory: releases, platforms and frozen platforms as the catalog
// document lists them, plus the map from release name to release.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ReleaseStruct {
    std::string Name;
    std::string Repo_Path;
    std::vector<std::string> Supported_Plat;
    std::vector<std::string> Aliases;
    std::vector<std::string> Skip_Arch;
};

struct PlatformStruct {
    std::string Name;
    std::vector<std::string> Aliases;
};

struct Frozen_PlatformStruct {
    std::string Name;
    std::string Supported_Releases;
};

struct Release_Info {
    std::map<std::string, ReleaseStruct> ReleasesMap;
    std::vector<ReleaseStruct> Releases;
    std::vector<PlatformStruct> Platforms;
    std::vector<Frozen_PlatformStruct> Frozen_Platforms;
};
