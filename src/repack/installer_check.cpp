// The installer file check and the content-type detection behind it.
#include "repack/installer_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "util/fd_io.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

// Bytes that getFileContentType reads in its single read; the UTF-8 text check sees all of them,
// but sniffContentType judges only the first kSniffLen.
constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kSniffLen = 512;

// Tab, line feed, form feed, carriage return and space; vertical tab (0x0B) is not among them and
// isBinaryByte counts it as binary.
bool isWhitespace(unsigned char b) {
    return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Only a space or '>' ends a tag name, so "<br>" and "<p >" match their patterns while "<br/>",
// "<p\n" and "<bx" do not.
bool isTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Control bytes that mark data as binary; tab, line feed, form feed, carriage return and 0x1B are
// left out, so text using them still falls through to text/plain.
bool isBinaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML pattern: after leading white space, the letters match case-insensitively and a
// tag-terminating byte follows.
bool matchHtml(std::string_view data, std::string_view pattern) {
    // The pattern plus one byte must be present, because the byte after the pattern is checked as
    // the tag terminator.
    if (data.size() < pattern.size() + 1) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        unsigned char d = static_cast<unsigned char>(data[i]);
        const unsigned char p = static_cast<unsigned char>(pattern[i]);
        // Clearing bit 5 folds an ASCII lowercase letter to uppercase only where the pattern holds
        // a letter; for example 'h' (0x68) becomes 0x48 'H', while '<' and '!' compare exactly.
        if (p >= 'A' && p <= 'Z') d &= 0xDF;
        if (d != p) return false;
    }
    return isTagTerminator(static_cast<unsigned char>(data[pattern.size()]));
}

// A masked pattern: every data byte ANDed with the mask byte equals the pattern byte.
bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    }
    return true;
}

bool matchMp4(std::string_view data) {
    if (data.size() < 12) return false;
    auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
    };
    // The first four bytes are read as a big-endian box size; for example 00 00 00 18 gives 24, so
    // at least 24 bytes must be present and the size must be a multiple of 4.
    const std::uint32_t boxSize = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are checked at every 4-byte step inside the box; with a size of 24 the offsets tried
    // are 8, 16 and 20. Because st stays below boxSize, which is at most data.size(), substr never
    // starts past the end.
    for (std::uint32_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the major brand's version number
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

using namespace std::string_view_literals;

// The kind chooses the matcher: kExact compares a prefix of the untrimmed data, kHtml uses the
// trimmed data, and kMasked uses the trimmed data only when skipWhitespace is set.
struct Signature {
    enum Kind { kHtml, kExact, kMasked, kMp4 } kind;
    std::string_view pattern;
    std::string_view mask;  // kMasked only
    bool skipWhitespace;    // kMasked only; HTML always skips it
    std::string_view type;
};

// The signature tables, in the order in which they are tried.
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
// The first entry that matches decides the type, so the order matters. Masked entries with zero
// mask bytes ignore those positions, such as the four RIFF size bytes. They still need the full
// pattern length, so a 2-byte file holding only a byte-order mark matches none of the text/plain
// entries.
const Signature kSignatures[] = {
    {Signature::kHtml, "<!DOCTYPE HTML", {}, true, kHtmlType},
    {Signature::kHtml, "<HTML", {}, true, kHtmlType},
    {Signature::kHtml, "<HEAD", {}, true, kHtmlType},
    {Signature::kHtml, "<SCRIPT", {}, true, kHtmlType},
    {Signature::kHtml, "<IFRAME", {}, true, kHtmlType},
    {Signature::kHtml, "<H1", {}, true, kHtmlType},
    {Signature::kHtml, "<DIV", {}, true, kHtmlType},
    {Signature::kHtml, "<FONT", {}, true, kHtmlType},
    {Signature::kHtml, "<TABLE", {}, true, kHtmlType},
    {Signature::kHtml, "<A", {}, true, kHtmlType},
    {Signature::kHtml, "<STYLE", {}, true, kHtmlType},
    {Signature::kHtml, "<TITLE", {}, true, kHtmlType},
    {Signature::kHtml, "<B", {}, true, kHtmlType},
    {Signature::kHtml, "<BODY", {}, true, kHtmlType},
    {Signature::kHtml, "<BR", {}, true, kHtmlType},
    {Signature::kHtml, "<P", {}, true, kHtmlType},
    {Signature::kHtml, "<!--", {}, true, kHtmlType},
    {Signature::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Signature::kExact, "%PDF-", {}, false, "application/pdf"},
    {Signature::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Signature::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Signature::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Signature::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
     "text/plain; charset=utf-8"},
    {Signature::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Signature::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Signature::kExact, "BM", {}, false, "image/bmp"},
    {Signature::kExact, "GIF87a", {}, false, "image/gif"},
    {Signature::kExact, "GIF89a", {}, false, "image/gif"},
    {Signature::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Signature::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Signature::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Signature::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Signature::kMasked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Signature::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Signature::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "audio/midi"},
    {Signature::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Signature::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Signature::kMp4, {}, {}, false, "video/mp4"},
    {Signature::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    // 34 bytes of anything, then "LP".
    {Signature::kMasked,
     std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view(
         "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
     false, "application/vnd.ms-fontobject"},
    {Signature::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Signature::kExact, "OTTO", {}, false, "font/otf"},
    {Signature::kExact, "ttcf", {}, false, "font/collection"},
    {Signature::kExact, "wOFF", {}, false, "font/woff"},
    {Signature::kExact, "wOF2", {}, false, "font/woff2"},
    {Signature::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Signature::kExact, "PK\x03\x04", {}, false, "application/zip"},
    {Signature::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Signature::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Signature::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
};

}  // namespace

// Signed arithmetic keeps n - 4 valid when n is below 4; for n = 2 the bound is -2, and i = 0
// already exceeds it, so any input shorter than four bytes passes as text.
bool looksLikeUtf8Text(std::string_view data) {
    const std::int64_t n = static_cast<std::int64_t>(data.size());
    std::size_t i = 0;
    while (i < data.size()) {
        // The last three bytes may hold a character cut short by the read: they are not judged.
        if (static_cast<std::int64_t>(i) > n - 4) return true;
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(data, i, cp);
        // A decode length of zero, or a decoded U+FFFD, both count as not being text.
        if (len == 0 || cp == 0xFFFD) return false;
        // Carriage return is rejected here, although sniffContentType's whitespace set accepts it.
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\x0c') return false;
        i += len;
    }
    return true;
}

std::string sniffContentType(std::string_view data) {
    // Only the first kSniffLen bytes are judged; both the trimmed view and the binary-byte scan
    // come from this prefix.
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
    std::size_t firstNonWs = 0;
    while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs])))
        ++firstNonWs;
    // HTML and whitespace-skipping masked patterns match after the leading whitespace; exact
    // signatures such as "%PDF-" must start at byte 0.
    const std::string_view trimmed = data.substr(firstNonWs);

    for (const Signature& sig : kSignatures) {
        bool hit = false;
        switch (sig.kind) {
            case Signature::kHtml:
                hit = matchHtml(trimmed, sig.pattern);
                break;
            case Signature::kExact:
                // A prefix shorter than the pattern compares unequal, so data that is too short is
                // a miss rather than an error.
                hit = data.substr(0, sig.pattern.size()) == sig.pattern;
                break;
            case Signature::kMasked:
                hit = matchMasked(sig.skipWhitespace ? trimmed : data, sig.pattern, sig.mask);
                break;
            case Signature::kMp4:
                hit = matchMp4(data);
                break;
        }
        if (hit) return std::string(sig.type);
    }
    // When no signature matches, one binary byte anywhere in the trimmed prefix makes the data
    // octet-stream; otherwise it is treated as UTF-8 text.
    for (const char c : trimmed) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

Result<std::string> getFileContentType(int fd, const std::string& path) {
    std::array<char, kReadSize> buf{};
    // A single read from the fd's current position is all that is judged, even when it returns
    // fewer bytes than the file holds.
    const ssize_t got = readSome(fd, buf.data(), buf.size());
    if (got < 0) return fail(sysError("read", path, errno));
    // An empty read is an error rather than a content type, so sniffContentType is never given
    // empty data from here.
    if (got == 0) return fail("EOF");
    const std::string_view data(buf.data(), static_cast<std::size_t>(got));
    // The UTF-8 rule is tried before sniffing, so a file of valid text returns "text" even when it
    // would match a signature such as "%PDF-".
    if (looksLikeUtf8Text(data)) return std::string("text");
    return sniffContentType(data);
}

Result<std::string> verifyLinuxInstaller(const std::string& path) {
    // O_NONBLOCK: a named pipe given by mistake must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    UniqueFd closer(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
    // An empty file is rejected before any read, which keeps the "EOF" error of getFileContentType
    // for files that empty out after the stat.
    if (st.st_size == 0) return fail("Empty file given " + path);

    Result<std::string> type = getFileContentType(fd, path);
    if (!type) return fail("Getting Content type of " + path + ": " + type.error().text);
    // Any recognised type is refused; for example a zip archive gives "application/zip" and a PNG
    // gives "image/png", and both are reported as unknown.
    if (*type != "application/octet-stream")
        return fail("Unknown file type " + path + ": " + *type);

    // A path starting with '/' is already absolute and only needs cleaning; any other path is
    // joined to the working directory below.
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::vector<char> cwd(PATH_MAX);
    // getcwd fails with ERANGE when the buffer is too small, so the buffer is doubled from
    // PATH_MAX until the directory fits; any other errno ends the check.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE)
            return fail("Resolving file path to " + path + ": getwd: " + errnoText(errno));
        cwd.resize(cwd.size() * 2);
    }
    return joinPath(cwd.data(), path);
}
