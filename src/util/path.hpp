// Lexical path handling shared by the modules: cleaning, joining and taking the last element
// of paths without touching the file system.
#pragma once

#include <string>
#include <string_view>

// Returns the shortest lexical equivalent of path: no "." elements, ".." elements resolved
// against what precedes them (dropped at the root), no repeated or trailing "/". An empty
// path gives ".".
std::string cleanPath(std::string_view path);

// Returns the last element of path, like a shell's basename: trailing "/" are ignored, "/"
// gives "/" and an empty path ".".
std::string baseName(std::string_view path);

// Returns true when one of path's "/"-separated elements is "..": a path that may climb out of
// the directory it is taken below.
bool hasParentElement(std::string_view path);

// Returns dir and name joined by "/" and cleaned; an empty part is left out.
std::string joinPath(std::string_view dir, std::string_view name);
