// A full disk for a piece of code: it runs in a child process of its own mount namespace, where
// a small tmpfs lies over a directory; the mount goes away with the child.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Returns whether mounts can be made here (root, and mount namespaces allowed).
bool canMountSmallDisks();

// Runs body in a forked child with a tmpfs of tmpfsBytes over dir and returns the text body
// returned (or a text telling that the child failed); nullopt when the tmpfs could not be
// mounted. The child shares nothing back but that text (files written below dir vanish with
// it).
std::optional<std::string> onSmallDisk(const std::filesystem::path& dir, std::size_t tmpfsBytes,
                                       const std::function<std::string()>& body);

}  // namespace testsupport
