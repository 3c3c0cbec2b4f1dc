// Hand-made tar archives for tests.
#include "support/tar_fixture.hpp"

#include <algorithm>

namespace testsupport::tar {
namespace {

// The unit of tar records: headers, padded contents and end-of-archive blocks are all multiples of
// it.
constexpr std::size_t kBlock = 512;

// Writes value as width-1 octal digits at `at`, leaving the field's last byte as it is.
void putOctal(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
    // Digits are filled from the right, so width 8 and mode 0644 give "0000644" followed by the
    // field's untouched last byte.
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value > 0; value >>= 3)
        digits[i] = static_cast<char>('0' + (value & 7));
    block.replace(at, width - 1, digits);
}

}  // namespace

std::string header(const std::string& name, char type, std::uint64_t size, const std::string& link,
                   std::optional<unsigned> mode, const std::optional<std::string>& sizeField) {
    std::string b(kBlock, '\0');
    const auto put = [&](std::size_t at, const std::string& s, std::size_t most) {
        b.replace(at, std::min(s.size(), most), s.substr(0, most));
    };
    put(0, name, 100);
    // An unset mode is chosen from the type: 0755 for a directory, 0777 for a symbolic link and
    // 0644 for any other type.
    if (!mode) mode = type == '5' ? 0755 : type == '2' ? 0777 : 0644;
    putOctal(b, 100, 8, *mode);
    putOctal(b, 108, 8, 0);
    putOctal(b, 116, 8, 0);
    if (sizeField) {
        put(124, *sizeField, 12);
    } else if (size < (1ULL << 33)) {
        putOctal(b, 124, 12, size);
    } else {
        b[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    putOctal(b, 136, 12, 0);
    b[156] = type;
    put(157, link, 100);
    b.replace(257, 6, std::string("ustar", 6));  // with its NUL
    b.replace(263, 2, "00");
    // The checksum counts its own field as spaces; it is stored as six digits, NUL and space.
    b.replace(148, 8, "        ");
    // The sum covers all 512 bytes with the checksum field as spaces; six digits then go to 148 to
    // 153, byte 154 becomes NUL and 155 keeps its space.
    unsigned sum = 0;
    for (const unsigned char c : b) sum += c;
    putOctal(b, 148, 7, sum);
    b[154] = '\0';
    return b;
}

std::string padded(const std::string& content) {
    // Pads to the next block only when needed: 0 bytes get no padding, 512 get none, 513 get 511
    // NULs.
    return content + std::string((kBlock - content.size() % kBlock) % kBlock, '\0');
}

std::string paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits, so it grows until it is stable: body " path=a\n" is 8
    // bytes and 9 fits, giving "9 path=a\n"; a 9-byte body tries 10 (2 + 9 = 11), then 11, which
    // fits.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

std::string paxPath(const std::string& path) {
    const std::string record = paxRecord("path", path);
    // The 'x' header's size is the record's length before padding, and its path applies to the
    // entry that follows it.
    return header("PaxHeaders/x", 'x', record.size()) + padded(record);
}

std::string entry(const std::string& name, char type, const std::string& content,
                  const std::string& link, std::optional<unsigned> mode) {
    // A name over 100 bytes still goes into the header, cut to 100 bytes, with the full name in
    // the pax entry placed before it.
    std::string out = name.size() > 100 ? paxPath(name) : "";
    out += header(name, type, content.size(), link, mode);
    return out + padded(content);
}

std::string member(const std::string& name, const std::string& content,
                   std::optional<unsigned> mode) {
    return entry(name, '0', content, "", mode);
}

std::string dir(const std::string& name) { return entry(name, '5'); }

std::string symlink(const std::string& name, const std::string& target) {
    return entry(name, '2', "", target);
}

std::string endOfArchive() { return std::string(2 * kBlock, '\0'); }

}  // namespace testsupport::tar
