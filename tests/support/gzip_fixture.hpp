// Gzip members made by zlib for tests that build installers and payloads by hand.
#pragma once

#include <string>

namespace testsupport {

// Returns one gzip member of content, with the stored name (any bytes) when given, the
// given level and, on request, the header-CRC flag.
std::string gzipMember(const std::string& content, const std::string& name = "", int level = 6,
                       bool headerCrc = false);

}  // namespace testsupport
