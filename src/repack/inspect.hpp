// The inspect command: the map of an installer as a text table with a proportion bar, or as one
// JSON document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "repack/installer_map.hpp"
#include "state/run_state.hpp"

// Returns the JSON document of a map (its fields are listed in README.md).
nlohmann::ordered_json inspectDocument(const InstallerMap& map);

// Returns the text report of a map: summary lines, the bar, a table per payload, the
// management files and the manifest.
std::string inspectText(const InstallerMap& map);

// Returns the one-line bar of width cells (at least 8): '.' for the stub, the payloads by their
// number modulo 10, 'x' for the damaged rest; every region gets at least one cell.
std::string proportionBar(const InstallerMap& map, std::size_t width);

// Maps the installer at path and prints its report: the JSON document to documentFd when json
// is set, else the text to standard output. Returns 0 when the whole file could be read, else
// 1. Writes nothing else.
int inspectInstaller(RunState& state, const std::string& path, bool json, int documentFd);
