// Streaming tar header parsing and content reading.
#include "repack/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

// Tar data moves in blocks of this size: each header fills one block, and each entry's content is
// padded with zeros up to a multiple of it.
constexpr std::size_t kBlock = 512;
// readSpecial refuses a pax or GNU long-name body larger than this before allocating it, because
// such bodies are held whole in memory.
constexpr std::int64_t kMaxSpecialSize = 1 << 20;  // pax headers and GNU long names

// Every malformed header and pax record fails with this same message.
const char* const kInvalidHeader = "tar: invalid header";

std::string_view field(const char* block, std::size_t off, std::size_t len) {
    return std::string_view(block + off, len);
}

// Returns the field's text up to its first NUL.
std::string cString(std::string_view f) {
    const std::size_t nul = f.find('\0');
    return std::string(f.substr(0, nul));
}

// Leading and trailing spaces and NULs are trimmed and the rest is cut at its first NUL, so
// "0000644\0" gives 420 and an empty field gives 0. Before each 3-bit shift the top three bits
// must be clear, and the final check keeps the value within int64.
bool parseOctal(std::string_view f, std::int64_t& out) {
    while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
    f = f.substr(0, f.find('\0'));
    std::uint64_t x = 0;
    for (const char c : f) {
        if (c < '0' || c > '7') return false;
        if (x >> 61) return false;  // would overflow 64 bits
        x = (x << 3) | static_cast<std::uint64_t>(c - '0');
    }
    if (x >> 63) return false;
    out = static_cast<std::int64_t>(x);
    return true;
}

// Octal, or the GNU base-256 form (first byte's top bit set, next bit the sign).
bool parseNumeric(std::string_view f, std::int64_t& out) {
    // Bit 0x40 of the first byte is the sign. For a negative value every byte is XORed with 0xFF,
    // so x holds the complement and ~x restores the value: twelve 0xFF bytes give x = 0 and out =
    // -1. The flag bit is masked off the first byte, and x's top byte must be empty before each
    // 8-bit shift.
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
        const unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) != 0 ? 0xFF : 0x00;
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < f.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
            if (i == 0) c &= 0x7F;
            if ((x >> 56) > 0) return false;
            x = (x << 8) | c;
        }
        if ((x >> 63) > 0) return false;
        out = inv == 0xFF ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
        return true;
    }
    return parseOctal(f, out);
}

// The stored sum is octal. It is compared with the sum of all 512 bytes, counting the eight
// checksum bytes (148 to 155) as spaces. The header passes if it equals either the unsigned-byte
// or the signed-byte sum.
bool checksumMatches(const char* block) {
    std::int64_t stored = 0;
    if (!parseOctal(field(block, 148, 8), stored)) return false;
    std::int64_t unsignedSum = 0, signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        char c = block[i];
        if (i >= 148 && i < 156) c = ' ';
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return stored == unsignedSum || stored == signedSum;
}

bool isZeroBlock(const char* block) {
    return std::all_of(block, block + kBlock, [](char c) { return c == '\0'; });
}

// Hard links, symbolic links, devices, directories and FIFOs carry no content, so next() forces
// their size to 0.
bool isHeaderOnlyType(char type) { return type >= '1' && type <= '6'; }

// Only the pax keys next() applies are kept. Any GNU.sparse.* key just sets sparse, so that next()
// can refuse the entry.
struct PaxRecords {
    std::optional<std::string> path;
    std::optional<std::string> linkPath;
    std::optional<std::int64_t> size;
    bool sparse = false;
};

// Parses "<length> <key>=<value>\n" records.
Result<PaxRecords> parsePax(std::string_view s) {
    PaxRecords pax;
    while (!s.empty()) {
        const std::size_t space = s.find(' ');
        // The decimal length before the space is limited to 19 digits.
        if (space == std::string_view::npos || space == 0 || space > 19)
            return fail(kInvalidHeader);
        std::int64_t length = 0;
        for (std::size_t i = 0; i < space; ++i) {
            if (s[i] < '0' || s[i] > '9') return fail(kInvalidHeader);
            length = length * 10 + (s[i] - '0');
            // A record never outruns the header holding it; stopping here also keeps a long
            // digit string from overflowing.
            if (length > static_cast<std::int64_t>(s.size())) return fail(kInvalidHeader);
        }
        // The length counts the whole record, digits and newline included, so "5 a=\n" is the
        // shortest possible record. Requiring length > space + 1 also keeps the substr count below
        // from going negative.
        if (length < 5 || length <= static_cast<std::int64_t>(space + 1))
            return fail(kInvalidHeader);
        // In "12 path=a/b\n", space = 2, so the record is 12 - 2 - 2 = 8 bytes, "path=a/b". The
        // digit loop already guaranteed length <= s.size(), so s[length - 1] is in range.
        const std::string_view record =
            s.substr(space + 1, static_cast<std::size_t>(length) - space - 2);
        if (s[static_cast<std::size_t>(length) - 1] != '\n') return fail(kInvalidHeader);
        s.remove_prefix(static_cast<std::size_t>(length));
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0) return fail(kInvalidHeader);
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        if (key.find('\0') != std::string_view::npos) return fail(kInvalidHeader);
        if (key == "path" || key == "linkpath") {
            // A NUL would silently shorten the name on its way to the file system.
            if (value.find('\0') != std::string_view::npos) return fail(kInvalidHeader);
            (key == "path" ? pax.path : pax.linkPath) = std::string(value);
        } else if (key == "size") {
            std::int64_t size = 0;
            // At most 18 digits always fits in int64, so the loop below cannot overflow. A
            // repeated key simply overwrites the earlier value.
            if (value.empty() || value.size() > 18) return fail(kInvalidHeader);
            for (const char c : value) {
                if (c < '0' || c > '9') return fail(kInvalidHeader);
                size = size * 10 + (c - '0');
            }
            pax.size = size;
        } else if (key.substr(0, 11) == "GNU.sparse.") {
            pax.sparse = true;
        }
    }
    return pax;
}

}  // namespace

// The source may return fewer bytes than asked, so this loops until it has size bytes or gets a 0
// read. A short got is left for the caller to judge.
Status TarReader::readFull(char* buf, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        Result<std::size_t> n = source_.read(buf + got, size - got);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return {};
}

// Content is skipped by reading it into a 16 KiB scratch buffer, since the source is a stream. If
// it ends early, the result is "unexpected EOF".
Status TarReader::skip(std::int64_t count) {
    std::array<char, 16 * 1024> scratch{};
    while (count > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(count, scratch.size()));
        std::size_t got = 0;
        if (Status st = readFull(scratch.data(), want, got); !st) return st;
        if (got < want) return fail("unexpected EOF");
        count -= static_cast<std::int64_t>(got);
    }
    return {};
}

Result<std::string> TarReader::readSpecial(std::int64_t size) {
    if (size < 0) return fail(kInvalidHeader);
    if (size > kMaxSpecialSize) return fail("tar: header field too long");
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    if (Status st = readFull(data.data(), data.size(), got); !st) return tl::unexpected(st.error());
    if (got < data.size()) return fail("unexpected EOF");
    // The body is followed by padding to the next block: size 700 leaves (512 - 188) % 512 = 324
    // bytes, and size 512 leaves 0.
    const std::int64_t pad = (static_cast<std::int64_t>(kBlock) - size % kBlock) % kBlock;
    if (Status st = skip(pad); !st) return tl::unexpected(st.error());
    return data;
}

Result<std::optional<TarEntry>> TarReader::next() {
    // Whatever the caller left unread of the previous entry, content and padding alike, is
    // discarded first. The caller may therefore read an entry partly or not at all.
    if (Status st = skip(remaining_ + padding_); !st) return tl::unexpected(st.error());
    remaining_ = 0;
    padding_ = 0;

    // Pax and GNU long-name records seen in this loop belong to the next real header and are
    // merged into it. A second 'x' replaces the first.
    std::optional<PaxRecords> pax;
    std::optional<std::string> longName, longLink;
    std::array<char, kBlock> block{};
    for (;;) {
        std::size_t got = 0;
        if (Status st = readFull(block.data(), kBlock, got); !st) return tl::unexpected(st.error());
        // A stream that ends cleanly on a block boundary counts as the archive's end, even without
        // the two zero blocks.
        if (got == 0) return std::optional<TarEntry>();
        if (got < kBlock) return fail("unexpected EOF");
        // One zero block must be followed by a second zero block or by the stream's end. A zero
        // block followed by a header is rejected.
        if (isZeroBlock(block.data())) {
            if (Status st = readFull(block.data(), kBlock, got); !st)
                return tl::unexpected(st.error());
            if (got == 0) return std::optional<TarEntry>();
            if (got < kBlock) return fail("unexpected EOF");
            if (isZeroBlock(block.data())) return std::optional<TarEntry>();
            return fail(kInvalidHeader);
        }
        const char* b = block.data();
        if (!checksumMatches(b)) return fail(kInvalidHeader);

        const std::string_view magic = field(b, 257, 6);
        // Only the POSIX magic carries a name prefix; GNU headers hold other fields there.
        const bool ustar = magic == std::string_view("ustar\0", 6);

        TarEntry entry;
        entry.type = b[156];
        entry.name = cString(field(b, 0, 100));
        entry.linkName = cString(field(b, 157, 100));
        if (!parseNumeric(field(b, 100, 8), entry.mode) ||
            !parseNumeric(field(b, 124, 12), entry.size))
            return fail(kInvalidHeader);
        // The base-256 form can encode a negative size, which would break the remaining and
        // padding arithmetic.
        if (entry.size < 0) return fail(kInvalidHeader);
        // The time is only reported: a field that does not parse leaves it 0.
        if (!parseNumeric(field(b, 136, 12), entry.mtime)) entry.mtime = 0;
        if (ustar) {
            // A trailing "tar\0" marks the variant whose prefix is 131 bytes long.
            const bool star = field(b, 508, 4) == std::string_view("tar\0", 4);
            const std::string prefix = cString(field(b, 345, star ? 131 : 155));
            if (!prefix.empty()) entry.name = prefix + "/" + entry.name;
        }

        switch (entry.type) {
            case 'x': {
                Result<std::string> data = readSpecial(entry.size);
                if (!data) return tl::unexpected(data.error());
                Result<PaxRecords> records = parsePax(*data);
                if (!records) return tl::unexpected(records.error());
                pax = std::move(*records);
                continue;
            }
            case 'L':
            case 'K': {
                Result<std::string> data = readSpecial(entry.size);
                if (!data) return tl::unexpected(data.error());
                (entry.type == 'L' ? longName : longLink) = cString(*data);
                continue;
            }
            case 'g': {
                // Its records are not applied: the caller refuses this entry.
                Result<std::string> data = readSpecial(entry.size);
                if (!data) return tl::unexpected(data.error());
                // readSpecial has already consumed the body and its padding, and remaining_ and
                // padding_ stay 0, so the next call skips nothing.
                entry.size = 0;
                return std::optional<TarEntry>(std::move(entry));
            }
            default:
                break;
        }

        // GNU long names are applied first so that pax path and linkpath override them.
        if (longName) entry.name = *longName;
        if (longLink) entry.linkName = *longLink;
        if (pax) {
            if (pax->path) entry.name = *pax->path;
            if (pax->linkPath) entry.linkName = *pax->linkPath;
            if (pax->size) entry.size = *pax->size;
            // The check comes after the pax path is applied, so the error names the full path.
            if (pax->sparse) return fail("tar: sparse file " + entry.name + " is not supported");
        }
        if (isHeaderOnlyType(entry.type)) entry.size = 0;
        // An old-style type NUL becomes a directory when the name ends in "/", and a regular file
        // otherwise.
        if (entry.type == '\0')
            entry.type = (!entry.name.empty() && entry.name.back() == '/') ? '5' : '0';

        remaining_ = entry.size;
        // For size 1000 this leaves 1000 for read() and 24 bytes for the next call of next() to
        // skip.
        padding_ = (static_cast<std::int64_t>(kBlock) - entry.size % kBlock) % kBlock;
        return std::optional<TarEntry>(std::move(entry));
    }
}

Result<std::size_t> TarReader::read(char* buf, std::size_t size) {
    // A single read never goes past the current entry's content. A 0 from the source while content
    // remains is an error, not an end.
    if (remaining_ == 0 || size == 0) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(size)));
    Result<std::size_t> n = source_.read(buf, want);
    if (!n) return n;
    if (*n == 0) return fail("unexpected EOF");
    remaining_ -= static_cast<std::int64_t>(*n);
    return n;
}
