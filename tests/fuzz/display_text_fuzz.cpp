// Fuzzes the quoting of outside text for a terminal and the masking of manifest lines: no
// control byte or invalid UTF-8 survives, printable text stands as it is, no user-info of an
// address stays in a manifest value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "repack/installer_map.hpp"
#include "util/text.hpp"

namespace {

// Whether text would reach a terminal harmless: valid UTF-8 without a C0 or C1 control.
bool terminalSafe(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t rune = 0;
        const std::size_t len = decodeUtf8(text, i, rune);
        if (len == 0 || rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string shown = displayText(bytes);
    const std::string escaped = escapeControls(bytes);
    if (!terminalSafe(shown)) fuzz::violated("displayText left a control byte");
    if (!terminalSafe(escaped)) fuzz::violated("escapeControls left a control byte");
    if (shown != bytes && shown != quoteText(bytes))
        fuzz::violated("displayText neither kept the text nor quoted it");
    const bool plain = escaped == bytes;
    if (plain && shown != bytes && bytes.front() != '"')
        fuzz::violated("printable text was quoted");
    if (!plain && shown == bytes) fuzz::violated("text with a control byte was not quoted");

    for (const ManifestKey& key : manifestKeys(bytes)) {
        if (key.masked && key.value != kMask && key.value.find(kMask) == std::string::npos)
            fuzz::violated("a masked value without the mask");
        const std::size_t scheme = key.value.find("://");
        if (scheme == std::string::npos) continue;
        const std::size_t end = key.value.find_first_of("/?#", scheme + 3);
        const std::string authority = key.value.substr(scheme + 3, end - (scheme + 3));
        const std::size_t at = authority.rfind('@');
        if (at != std::string::npos && authority.substr(0, at) != kMask)
            fuzz::violated("user-info left in a manifest value");
    }
    return 0;
}
