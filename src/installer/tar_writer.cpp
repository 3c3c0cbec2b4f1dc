// GNU-format tar headers and the member stream.
#include "installer/tar_writer.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Field offsets and widths of the GNU header.
struct Field {
    std::size_t offset;
    std::size_t size;
};
// Each numeric field ends in a zero byte, so a field of n bytes holds n-1 octal digits: kSize's 12
// bytes give 11 digits, at most 8589934591.
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChksum{148, 8};
constexpr std::size_t kTypeflag = 156;
constexpr Field kMagic{257, 8};  // magic "ustar " and version " \0"
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kDevmajor{329, 8};
constexpr Field kDevminor{337, 8};
// kAtime and kCtime sit where POSIX ustar keeps its name prefix; the GNU magic written with them
// tells readers to take these bytes as times.
constexpr Field kAtime{345, 12};
constexpr Field kCtime{357, 12};

// Names longer than this get a long-link member first; a name of exactly 100 bytes fills the field
// with no terminating zero.
constexpr std::size_t kMaxName = 100;
constexpr std::string_view kLongLinkName = "././@LongLink";

// Copies at most the field's width and adds no terminator; the rest of the field keeps what the
// block held, which is zero in buildGnuHeader because its block starts value-initialised.
void putString(TarBlock& b, Field f, std::string_view s) {
    std::memcpy(b.data() + f.offset, s.data(), std::min(s.size(), f.size));
}

// Writes value as size-1 octal digits and a zero byte, or in GNU base-256 (a marker byte
// 0x80, or 0xff for a negative value, then the two's complement big-endian) when it does not
// fit; false when it fits neither way.
bool putNumber(TarBlock& b, Field f, std::int64_t value) {
    char* p = b.data() + f.offset;
    const unsigned digits = static_cast<unsigned>(f.size - 1);
    // For an 8-byte field, digits is 7 and maxOctal is 2097151, so mode 0640 is written as
    // "0000640" and a zero byte.
    const std::uint64_t maxOctal = (std::uint64_t{1} << (3 * digits)) - 1;
    if (value >= 0 && static_cast<std::uint64_t>(value) <= maxOctal) {
        auto v = static_cast<std::uint64_t>(value);
        for (unsigned i = digits; i > 0; --i) {
            p[i - 1] = static_cast<char>('0' + (v & 7));
            v >>= 3;
        }
        p[digits] = '\0';
        return true;
    }
    // Base-256 uses the size-1 bytes after the marker: 56 bits for the 8-byte fields, and 88 bits
    // for the 12-byte ones, so every int64 fits those and no limit is checked for them.
    const unsigned bits = 8 * digits;
    if (bits < 64) {
        const std::int64_t limit = std::int64_t{1} << bits;
        if (value >= limit || value < -limit) return false;
    }
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = f.size - 1; i > 0; --i) {
        p[i] = static_cast<char>(v & 0xff);
        // A negative value shifts ones in from the top, so its high bytes come out 0xff: -1 in an
        // 8-byte field becomes eight 0xff bytes, marker included.
        v = (value < 0) ? ((v >> 8) | (std::uint64_t{0xff} << 56)) : (v >> 8);
    }
    p[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
    return true;
}

// sysconf returns -1 when the system sets no limit, and then 16384 is used as the starting size.
std::size_t lookupBufferSize(int which) {
    long n = sysconf(which);
    return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

std::string userName(uid_t uid) {
    std::vector<char> buf(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small; it doubles while under 1 MiB, and after that, or
        // on any other error or an unknown id, the name is empty.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return (rc == 0 && found != nullptr) ? std::string(found->pw_name) : std::string();
    }
}

std::string groupName(gid_t gid) {
    std::vector<char> buf(lookupBufferSize(_SC_GETGR_R_SIZE_MAX));
    for (;;) {
        group gr{};
        group* found = nullptr;
        int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return (rc == 0 && found != nullptr) ? std::string(found->gr_name) : std::string();
    }
}

}  // namespace

// Times keep only whole seconds, and the size is st_size as it stands, so the caller must then
// stream exactly that many bytes or finishMember fails.
TarHeader tarHeaderFromStat(const struct stat& st, std::string name) {
    TarHeader h;
    h.name = std::move(name);
    h.mode = 0640;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.uname = userName(st.st_uid);
    h.gname = groupName(st.st_gid);
    h.size = st.st_size;
    h.mtime = st.st_mtim.tv_sec;
    h.atime = st.st_atim.tv_sec;
    h.ctime = st.st_ctim.tv_sec;
    return h;
}

void applySourceDate(TarHeader& h, std::int64_t time) {
    h.mtime = h.atime = h.ctime = time;
    h.uid = h.gid = 0;
    h.uname.clear();
    h.gname.clear();
}

Result<TarBlock> buildGnuHeader(const TarHeader& h, char typeflag) {
    TarBlock b{};
    putString(b, kName, h.name);
    struct Number {
        Field field;
        std::int64_t value;
        const char* what;
    };
    // Device numbers are always zero for these regular-file members; the fields are written in
    // this order, so the error names the first one that does not fit.
    const Number numbers[] = {
        {kMode, h.mode, "mode"},    {kUid, h.uid, "uid"},       {kGid, h.gid, "gid"},
        {kSize, h.size, "size"},    {kMtime, h.mtime, "mtime"}, {kDevmajor, 0, "devmajor"},
        {kDevminor, 0, "devminor"}, {kAtime, h.atime, "atime"}, {kCtime, h.ctime, "ctime"},
    };
    for (const auto& n : numbers) {
        if (!putNumber(b, n.field, n.value)) {
            return fail("tar: " + std::string(n.what) + " " + std::to_string(n.value) + " of " +
                        h.name + " does not fit the header");
        }
    }
    b[kTypeflag] = typeflag;
    // The length is given explicitly because the literal holds an embedded zero byte, which a
    // plain string_view would stop at.
    putString(b, kMagic, std::string_view("ustar  \0", 8));
    putString(b, kUname, h.uname);
    putString(b, kGname, h.gname);

    // The checksum is taken with its own field as blanks and written as six octal digits,
    // a zero byte and a blank.
    std::memset(b.data() + kChksum.offset, ' ', kChksum.size);
    // The largest possible sum is 512 × 255 = 130560, octal 377000, so six digits always suffice.
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    std::memcpy(b.data() + kChksum.offset, digits, 6);
    b[kChksum.offset + 6] = '\0';
    b[kChksum.offset + 7] = ' ';
    return b;
}

Status TarWriter::writeBlock(const TarBlock& block) {
    return sink_.write(std::string_view(block.data(), block.size()));
}

Status TarWriter::writeHeader(const TarHeader& h) {
    if (inMember_) return fail("tar: header written before the previous member was finished");
    if (h.size < 0) return fail("tar: negative size for " + h.name);
    // Both headers are built before anything is written, so a number that does not fit leaves the
    // sink untouched.
    if (h.name.size() > kMaxName) {
        TarHeader link;
        link.name = std::string(kLongLinkName);
        link.mode = 0;
        // The content is the name plus its zero byte: a 150-byte name gives size 151, padded by
        // finishMember to one 512-byte block.
        link.size = static_cast<std::int64_t>(h.name.size()) + 1;
        auto linkHeader = buildGnuHeader(link, 'L');
        if (!linkHeader) return fail(linkHeader.error());
        auto header = buildGnuHeader(h);
        if (!header) return fail(header.error());
        if (auto st = writeBlock(*linkHeader); !st) return st;
        // The member state is set here so that writeData and finishMember, with their size checks
        // and padding, serve the long-name content too.
        inMember_ = true;
        remaining_ = link.size;
        written_ = 0;
        // The name with its terminating zero byte is the long-name member's content.
        if (auto st = writeData(std::string_view(h.name.c_str(), h.name.size() + 1)); !st)
            return st;
        if (auto st = finishMember(); !st) return st;
        // The real header follows, still carrying the name cut to 100 bytes.
        if (auto st = writeBlock(*header); !st) return st;
    } else {
        auto header = buildGnuHeader(h);
        if (!header) return fail(header.error());
        if (auto st = writeBlock(*header); !st) return st;
    }
    inMember_ = true;
    remaining_ = h.size;
    written_ = 0;
    return {};
}

Status TarWriter::writeData(std::string_view bytes) {
    if (!inMember_) return fail("tar: content written outside a member");
    // The length is checked before anything reaches the sink, so an overlong chunk writes nothing
    // and leaves the counters as they were.
    if (static_cast<std::int64_t>(bytes.size()) > remaining_) {
        return fail("tar: write too long: member content exceeds its size in the header");
    }
    if (auto st = sink_.write(bytes); !st) return st;
    remaining_ -= static_cast<std::int64_t>(bytes.size());
    written_ += static_cast<std::int64_t>(bytes.size());
    return {};
}

Status TarWriter::finishMember() {
    if (!inMember_) return fail("tar: no member to finish");
    if (remaining_ != 0) {
        return fail("tar: missed writing " + std::to_string(remaining_) + " bytes of the member");
    }
    inMember_ = false;
    // With remaining_ at zero, written_ equals the declared size: 1000 bytes leave a tail of 488
    // and get 24 zero bytes, while an empty member gets none.
    const std::size_t tail = static_cast<std::size_t>(written_ % kTarBlockSize);
    if (tail == 0) return {};
    static constexpr TarBlock kZeros{};
    return sink_.write(std::string_view(kZeros.data(), kTarBlockSize - tail));
}

Status TarWriter::close() {
    if (inMember_) return fail("tar: archive closed inside a member");
    static constexpr TarBlock kZeros{};
    // The archive ends with two zero blocks after the last padded member.
    if (auto st = writeBlock(kZeros); !st) return st;
    return writeBlock(kZeros);
}
