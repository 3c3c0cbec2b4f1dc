// Lexical path handling shared by the repack modules: cleaning and joining paths without
// touching the file system.
#pragma once

#include <string>
#include <string_view>

// Returns the shortest lexical equivalent of path: no "." elements, ".." elements resolved
// against what precedes them (dropped at the root), no repeated or trailing "/". An empty
// path gives ".".
std::string cleanPath(std::string_view path);

// Returns dir and name joined by "/" and cleaned; an empty part is left out.
std::string joinPath(std::string_view dir, std::string_view name);
