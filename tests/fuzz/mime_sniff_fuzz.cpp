// Fuzzes the content-type detection behind the installer check: the sniffing rules, the
// UTF-8 text rule and their combination over an open file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "repack/installer_check.hpp"

namespace {

// C0 controls count as binary except tab, line feed, form feed, carriage return and escape.
bool isBinaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string type = sniffContentType(bytes);
    if (type.empty()) fuzz::violated("an empty content type");
    // Only the first 512 bytes may decide the sniffed type, so a longer input must sniff the same
    // as its head.
    if (sniffContentType(bytes.substr(0, 512)) != type)
        fuzz::violated("bytes beyond the first 512 changed the content type");
    if (type == "application/octet-stream") {
        bool binary = false;
        for (unsigned char b : bytes.substr(0, 512)) binary = binary || isBinaryByte(b);
        if (!binary) fuzz::violated("octet-stream without a binary byte in the first 512");
    }

    const bool text = looksLikeUtf8Text(bytes);
    // Any one to three bytes must pass as UTF-8 text, whatever their values.
    if (!bytes.empty() && bytes.size() <= 3 && !text)
        fuzz::violated("one to three bytes were not judged to be text");

    const int fd = fuzz::memoryFile(bytes);
    // When the memory file cannot be made, the input is skipped rather than reported.
    if (fd < 0) return 0;
    auto fileType = getFileContentType(fd, "input");
    ::close(fd);
    if (bytes.empty()) {
        if (fileType) fuzz::violated("an empty file got a content type");
        return 0;
    }
    if (!fileType) fuzz::violated("reading a memory file failed");
    // The file's answer must be "text" when its first 1024 bytes look like UTF-8 text, and
    // otherwise the sniffed type of those same bytes. A 2000-byte file is judged on its first 1024
    // only.
    const std::string_view head = bytes.substr(0, 1024);
    const std::string expected = looksLikeUtf8Text(head) ? "text" : sniffContentType(head);
    if (*fileType != expected) fuzz::violated("the file's type is not the rules' answer");
    return 0;
}
