// The inspect command: the map of an installer as a text table with a proportion bar, or as one
// JSON document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "repack/installer_map.hpp"
#include "util/error.hpp"

class Console;

// Returns the JSON document of a map (its fields are listed in README.md).
nlohmann::ordered_json inspectDocument(const InstallerMap& map);

// Writes the JSON document of a map to fd as inspectDocument(map).dump(2) and a line feed read,
// making each entry's part only as it is written; returns the write error (errno), 0 on
// success.
[[nodiscard]] int writeInspectDocument(const InstallerMap& map, int fd);

// Writes the text report of a map to the console line by line: summary lines, the bar, a table
// per payload, the payloads not listed and the mark of a truncated listing, the management
// files and the manifest.
void printInspectText(const InstallerMap& map, Console& console);

// Returns the one-line bar of width cells (at least 8): '.' for the stub, the payloads by their
// number modulo 10, 'x' for the damaged rest; every region gets at least one cell.
std::string proportionBar(const InstallerMap& map, std::size_t width);

// How inspect shows the map.
enum class InspectForm { Text, Json };

// Maps the installer at path and prints its report: the JSON document to documentFd with
// InspectForm::Json, else the text on the report's console. Returns success when the whole
// file could be read, else a silent error (the report shows what stopped the map). Writes
// nothing else.
[[nodiscard]] Status inspectInstaller(const ExtractReport& report, const std::string& path,
                                      InspectForm form, int documentFd = -1);
