// Fuzzes the request-target check and the repository address choice built on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/repo_address.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool accepted = IsUrl(text).has_value();
    if (accepted) {
        // An accepted address has a host part with a dot (a host name, an IPv4 address) or
        // an unbracketed IPv6 address (colons, as in "x://::1"), and no control byte anywhere.
        const auto authority = text.find("//");
        if (authority == std::string::npos ||
            text.find_first_of(".:", authority + 2) == std::string::npos)
            fuzz::violated("an address without a dotted or IPv6 host passed");
        for (unsigned char c : text)
            if (c < 0x20 || c == 0x7f) fuzz::violated("an address with a control byte passed");
    }

    auto chosen = verifyRepo(RepoHost::Production, text);
    if (!text.empty() && chosen && *chosen != text)
        fuzz::violated("verifyRepo changed an address it accepted");
    if (!text.empty() && chosen.has_value() != accepted)
        fuzz::violated("verifyRepo and IsUrl disagree");
    return 0;
}
