// Name resolution against the release catalog: products and platforms as users write them,
// the repository architecture directories and words, and the per-path offer decisions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "state/release_info.hpp"
#include "state/selection.hpp"
#include "util/error.hpp"

class Console;

// What verifyProduct answers for a product no release is known by.
inline constexpr const char* kUnknownProduct = "UNKNOWN";
// The --product value that stands for "not given": the latest release.
inline constexpr const char* kProductAbsent = "absent";

// Architecture family -> (platform name -> repository architecture directory).
using ArchDirMap = std::map<std::string, std::map<std::string, std::string>>;

// Returns the fixed table of repository architecture directories.
const ArchDirMap& archDirMap();

// Returns the canonical release name for a product text (kProductAbsent gives the latest
// release; aliases match ignoring letter case, first in catalog order), or kUnknownProduct.
std::string verifyProduct(const Release_Info& releaseInfo, const std::string& text);

// Returns the canonical platform names for a blank-separated list ("all" anywhere gives just
// "all"). An item that matches no alias, or a platform the chosen release (productName) does
// not support, fails with the list built so far discarded.
[[nodiscard]] Result<std::vector<std::string>> verifyPlatform(const Release_Info& releaseInfo,
                                                              const std::string& productName,
                                                              const std::string& text);

// Returns true when the chosen release supports the platform and the selection includes it (an
// empty platform list includes every platform). An unknown chosen release is the error "Invalid
// Product Name. Release Map building error...".
[[nodiscard]] Result<bool> platOk(const Release_Info& releaseInfo, const Selection& selection,
                                  const std::string& name);

// Returns true when a skip fragment of the chosen release occurs in path; writes the decision
// to trace when one is given (debugging). An unknown chosen release is an error, as for platOk.
[[nodiscard]] Result<bool> skipArch(const Release_Info& releaseInfo, const std::string& productName,
                                    const std::string& path, Console* trace = nullptr);

// Returns the architecture word for a platform name: the RPM word for the rhel, amazon and
// sles families, the Debian word otherwise, by the architecture family.
std::string setArchString(const std::string& archFamily, const std::string& name);

// Writes a notice to console for each selected platform whose architecture directory the
// chosen release skips. An unknown chosen release is an error, as for platOk.
[[nodiscard]] Status printUnsupportedPlats(const Release_Info& releaseInfo,
                                           const Selection& selection, Console& console);
