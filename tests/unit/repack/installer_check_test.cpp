// Content-type detection and the installer file check.
#include "repack/installer_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"

using namespace std::string_literals;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

struct SniffCase {
    const char* label;
    std::string data;
    const char* type;
};

// One row per signature of the sniffing tables, plus the near misses that must not match.
const SniffCase kSniffCases[] = {
    {"doctype", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
    {"doctype lower case after white space", " \t\r\n\x0c<!doctype html>",
     "text/html; charset=utf-8"},
    {"html", "<html>", "text/html; charset=utf-8"},
    {"head", "<HEAD ", "text/html; charset=utf-8"},
    {"script", "<script>", "text/html; charset=utf-8"},
    {"iframe", "<iframe>", "text/html; charset=utf-8"},
    {"h1", "<h1>", "text/html; charset=utf-8"},
    {"div", "<div>", "text/html; charset=utf-8"},
    {"font", "<font>", "text/html; charset=utf-8"},
    {"table", "<table>", "text/html; charset=utf-8"},
    {"a", "<a>", "text/html; charset=utf-8"},
    {"style", "<style>", "text/html; charset=utf-8"},
    {"title", "<title>", "text/html; charset=utf-8"},
    {"b", "<b>", "text/html; charset=utf-8"},
    {"body", "<body>", "text/html; charset=utf-8"},
    {"br", "<br>", "text/html; charset=utf-8"},
    {"p", "<p>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"tag without terminating byte", "<html", "text/plain; charset=utf-8"},
    {"tag followed by a letter", "<bx>", "text/plain; charset=utf-8"},
    {"xml after white space", "  <?xml version", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML version", "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
    {"utf-16 bom needs four bytes", "\xFF\xFE\x01"s, "application/octet-stream"},
    {"ico", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
    {"cur", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
    {"bmp", "BM\x01\x02"s, "image/bmp"},
    {"gif87a", "GIF87a\x01"s, "image/gif"},
    {"gif89a", "GIF89a\x01"s, "image/gif"},
    {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
    {"aiff",
     "FORM\x01\x02\x03\x04"
     "AIFF"s,
     "audio/aiff"},
    {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"ogg needs the zero byte", "OggS\x01\x02"s, "application/octet-stream"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"avi",
     "RIFF\x01\x02\x03\x04"
     "AVI LIST"s,
     "video/avi"},
    {"wave", "RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
    {"mp4",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00"
     "mp41isom"s,
     "video/mp4"},
    {"mp4 brand only in the ignored version word",
     "\x00\x00\x00\x10"
     "ftypisommp4 "s,
     "application/octet-stream"},
    {"mp4 box larger than the data",
     "\x00\x00\x00\x40"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"eot", std::string(34, '\x01') + "LP\x00"s, "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
    {"otf", "OTTO\x00"s, "font/otf"},
    {"font collection", "ttcf\x00"s, "font/collection"},
    {"woff", "wOFF\x00"s, "font/woff"},
    {"woff2", "wOF2\x00"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14"s, "application/zip"},
    {"rar 1.5", "Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm"},
    {"elf",
     "\x7F"
     "ELF\x02\x01\x01\x00"s,
     "application/octet-stream"},
    {"plain text with carriage returns", "#!/bin/sh\r\necho hi\r\n", "text/plain; charset=utf-8"},
    {"escape byte is not binary", "a\x1b[0m", "text/plain; charset=utf-8"},
    {"each binary byte range", "x\x0B"s, "application/octet-stream"},
    {"binary 0E", "x\x0E"s, "application/octet-stream"},
    {"binary 1A", "x\x1A"s, "application/octet-stream"},
    {"binary 1C", "x\x1C"s, "application/octet-stream"},
    {"binary 1F", "x\x1F"s, "application/octet-stream"},
    {"binary 08", "x\x08"s, "application/octet-stream"},
    {"empty", "", "text/plain; charset=utf-8"},
};

}  // namespace

TEST(ContentSniffing, GivesTheTypeOfEverySignatureAndRejectsNearMisses) {
    for (const SniffCase& c : kSniffCases) {
        EXPECT_EQ(sniffContentType(c.data), c.type) << c.label;
    }
}

TEST(ContentSniffing, JudgesOnlyTheFirst512Bytes) {
    EXPECT_EQ(sniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
    EXPECT_EQ(sniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

TEST(TextRule, AcceptsUtf8TextAndRejectsControlsAndBadSequences) {
    struct Case {
        const char* label;
        std::string data;
        bool text;
    } cases[] = {
        {"ascii with tab, line feed, form feed",
         "a\tb\nc\x0c"
         "defg",
         true},
        {"multi-byte characters", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 ok", true},
        {"carriage return", "line\r\nnext line", false},
        {"escape", "a\x1b[0m and more", false},
        {"nul",
         "abc\x00"
         "defg"s,
         false},
        {"replacement character itself",
         "ab\xEF\xBF\xBD"
         "cdef",
         false},
        {"lone continuation byte",
         "ab\x80"
         "cdef",
         false},
        {"overlong encoding",
         "ab\xC0\xAF"
         "cdef",
         false},
        {"surrogate",
         "ab\xED\xA0\x80"
         "cdef",
         false},
        {"beyond U+10FFFF",
         "ab\xF4\x90\x80\x80"
         "cdef",
         false},
        {"one to three bytes are never judged", "\x00\x01\x02"s, true},
        {"last three bytes are not judged", "abcd\x01\x02\x03"s, true},
        {"a character cut short at the end", "abcd\xF0\x9F\x98", true},
        {"the fourth-last byte is judged", "abc\x01xyz"s, false},
        {"empty", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(looksLikeUtf8Text(c.data), c.text) << c.label;
}

class InstallerCheck : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string put(const std::string& name, const std::string& content) {
        writeFile(dir_ / name, content);
        return path(name);
    }
    ScratchDir dir_;
};

TEST_F(InstallerCheck, RejectsFilesThatAreNotBinaryWithTheirType) {
    const std::string script = "#!/bin/sh\necho installing\nexit 0\n";
    std::string crlf = "#!/bin/sh\r\necho installing\r\nexit 0\r\n";
    struct Case {
        const char* name;
        std::string content;
        std::string type;
    } cases[] = {
        {"one-byte", "\x01", "text"},
        {"three-bytes", "\x1F\x8B\x08", "text"},
        {"script", script, "text"},
        {"script-crlf", crlf, "text/plain; charset=utf-8"},
        {"gzip",
         "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"s,
         "application/x-gzip"},
        {"long-text-head", std::string(512, '#') + "\r\n" + "\x01\x02\x03\x04"s,
         "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const std::string p = put(c.name, c.content);
        Result<std::string> r = verifyLinuxInstaller(p);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, "Unknown file type " + p + ": " + c.type) << c.name;
    }
}

TEST_F(InstallerCheck, ReportsMissingEmptyAndUnreadableFiles) {
    Result<std::string> missing = verifyLinuxInstaller("");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open : no such file or directory");

    const std::string empty = put("empty", "");
    Result<std::string> r = verifyLinuxInstaller(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Empty file given " + empty);

    // A named pipe with no writer has nothing to give: refused at once instead of waiting.
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Result<std::string> fr = verifyLinuxInstaller(fifo);
    ASSERT_FALSE(fr);
    EXPECT_EQ(fr.error().text, "Empty file given " + fifo);

    // A directory reports a non-zero size on most file systems but cannot be read.
    struct stat st {};
    ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
    if (st.st_size != 0) {
        const std::string d = dir_.path().string();
        Result<std::string> dr = verifyLinuxInstaller(d);
        ASSERT_FALSE(dr);
        EXPECT_EQ(dr.error().text,
                  "Getting Content type of " + d + ": read " + d + ": is a directory");
    }
}

TEST_F(InstallerCheck, AcceptsBinariesAndReturnsTheirCleanAbsolutePath) {
    std::string elf =
        "\x7F"
        "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3E\x00"s;
    elf += std::string(4000, 'x');
    put("LinuxInstaller", elf);
    // A short script head followed by a gzip member counts as binary (the 1F byte).
    put("script-with-payload",
        "#!/bin/sh\ntail -n +3 \"$0\" | tar xz\nexit\n"
        "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s);
    std::filesystem::create_directory(dir_ / "a");

    const std::string root = dir_.path().string();
    EXPECT_EQ(verifyLinuxInstaller(root + "//a/../LinuxInstaller").value_or("error"),
              root + "/LinuxInstaller");
    EXPECT_EQ(verifyLinuxInstaller(root + "/script-with-payload").value_or("error"),
              root + "/script-with-payload");

    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    Result<std::string> relative = verifyLinuxInstaller("a/../LinuxInstaller");
    Result<std::string> dotted = verifyLinuxInstaller("./LinuxInstaller");
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    // The scratch directory may itself lie below a symbolic link; compare resolved forms.
    const std::string real = std::filesystem::canonical(dir_.path()).string();
    EXPECT_EQ(relative.value_or("error"), real + "/LinuxInstaller");
    EXPECT_EQ(dotted.value_or("error"), real + "/LinuxInstaller");
}

TEST_F(InstallerCheck, JudgesTheContentOfTheFileFromItsCurrentPosition) {
    const std::string p = put("bin",
                              "\x7F"
                              "ELF\x01\x02\x03\x04\x05"s);
    const int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(getFileContentType(fd, p).value_or("error"), "application/octet-stream");
    // At the end of the file nothing is left to read.
    Result<std::string> atEnd = getFileContentType(fd, p);
    close(fd);
    ASSERT_FALSE(atEnd);
    EXPECT_EQ(atEnd.error().text, "EOF");
}
