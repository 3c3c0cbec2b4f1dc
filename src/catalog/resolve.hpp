// Name resolution against the release catalog: products and platforms as users write them,
// the repository architecture directories and words, and the per-path offer decisions.
#pragma once

#include <string>
#include <vector>

#include "state/run_state.hpp"
#include "util/error.hpp"

// What verifyProduct answers for a product no release is known by.
inline constexpr const char* kUnknownProduct = "UNKNOWN";
// The --product value that stands for "not given": the latest release.
inline constexpr const char* kProductAbsent = "absent";

// Returns the fixed table: architecture family -> (platform -> repository directory).
ArchDirMap makeArchDirMap();

// Returns the canonical release name for a product text (kProductAbsent gives the latest
// release; aliases match ignoring letter case, first in catalog order), or kUnknownProduct.
std::string verifyProduct(const RunState& state, const std::string& text);

// Returns the canonical platform names for a blank-separated list ("all" anywhere gives just
// "all"). An item that matches no alias, or a platform the release does not support (or that
// is not selected), fails with the list built so far discarded.
[[nodiscard]] Result<std::vector<std::string>> verifyPlatform(const RunState& state,
                                                              const std::string& text);

// Returns true when the chosen release supports the platform and the selection includes it.
// An unknown chosen release is the error "Invalid Product Name. Release Map building error...".
[[nodiscard]] Result<bool> platOk(const RunState& state, const std::string& name);

// Returns true when a skip fragment of the chosen release occurs in path; prints the decision
// when debugging. An unknown chosen release is an error, as for platOk.
[[nodiscard]] Result<bool> skipArch(const RunState& state, const std::string& path);

// Returns the architecture word for a platform name: the RPM word for the rhel, amazon and
// sles families, the Debian word otherwise, by state.archFamily.
std::string setArchString(const RunState& state, const std::string& name);

// Prints a notice for each selected platform whose architecture directory the chosen release
// skips. An unknown chosen release is an error, as for platOk.
[[nodiscard]] Status printUnsupportedPlats(const RunState& state);
