// Collection of the customer's management files and the manifest's product-version rewrite.
#include "repack/customer_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "installer/installer.hpp"
#include "repack/extract.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/file_ops.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

// findVersionLine matches this key byte by byte, and the replacement line is this key followed by
// the product version.
constexpr std::string_view kVersionKey = "product_version=";
// Used both for scanning the manifest and for each copy chunk.
constexpr std::size_t kBufferSize = 64 * 1024;

// Where the line to replace lies: [begin, end), end at its line feed or at the file's end.
struct LineSpan {
    // Offset of the line's first byte: 0, or the byte after the preceding line feed.
    std::int64_t begin = 0;
    // Offset of the line feed itself, so copying from here keeps the original line ending.
    std::int64_t end = 0;
};

// Scans the whole file for the first line that contains the version key. The key has no
// prefix that recurs inside it, so one counter of matched bytes is enough.
Result<std::optional<LineSpan>> findVersionLine(int fd, const std::string& path) {
    std::vector<char> buf(kBufferSize);
    std::int64_t offset = 0;
    std::int64_t lineBegin = 0;
    // Reset on a mismatch to 1 when the byte could start the key. For example, "pp" gives 1 and
    // then 1 again, so "ppro..." still matches.
    std::size_t matched = 0;
    std::optional<LineSpan> found;
    for (;;) {
        const ssize_t n = readSome(fd, buf.data(), buf.size());
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i, ++offset) {
            const char c = buf[static_cast<std::size_t>(i)];
            // Only the first line holding the key counts; after it, the scan only looks for the
            // line feed that ends that line.
            if (found) {
                if (c == '\n') {
                    found->end = offset;
                    return found;
                }
                continue;
            }
            // A line feed clears the partial match, so the key must lie within one line.
            if (c == '\n') {
                lineBegin = offset + 1;
                matched = 0;
            } else if (c == kVersionKey[matched]) {
                if (++matched == kVersionKey.size()) found = LineSpan{lineBegin, 0};
            } else {
                matched = c == kVersionKey[0] ? 1 : 0;
            }
        }
    }
    // A key on the last line with no line feed ends the span at the file's length. For
    // "a\nproduct_version=1\nb" the span is [2, 19), and the result is "a\n", the new line, then
    // "\nb".
    if (found) found->end = offset;
    return found;
}

// Copies bytes [from, to) of in (to < 0: up to its end) to out.
Status copyRange(int in, const std::string& src, std::int64_t from, std::int64_t to, int out,
                 const std::string& dst) {
    // findVersionLine left the read offset past the scanned bytes, so every copy seeks first,
    // including the first one from 0.
    if (::lseek(in, from, SEEK_SET) < 0) return fail(sysError("seek", src, errno));
    std::vector<char> buf(kBufferSize);
    // With no upper bound, the loop ends only at the end of the file.
    std::int64_t left = to < 0 ? INT64_MAX : to - from;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
        const ssize_t n = readSome(in, buf.data(), want);
        if (n < 0) return fail(sysError("read", src, errno));
        // An early end of file stops the copy without an error.
        if (n == 0) break;
        if (int err = writeAll(out, buf.data(), static_cast<std::size_t>(n)); err != 0)
            return fail(sysError("write", dst, err));
        left -= n;
    }
    return {};
}

// "VEQ" is removed only at the start, so "VEQ12.3" becomes "12.3"; any other name is used whole.
std::string productVersion(const std::string& productName) {
    return productName.rfind("VEQ", 0) == 0 ? productName.substr(3) : productName;
}

// Returns the directory's entry names in the order the file system gives them; none when it
// cannot be read.
std::vector<std::string> listDirectory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // An unreadable directory gives an empty list, which the caller reports as no credentials.
    if (d == nullptr) return names;
    while (const dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
}

}  // namespace

bool isManagementFileName(const std::string& name) {
    return std::find(manifestFileNames.begin(), manifestFileNames.end(), name) !=
           manifestFileNames.end();
}

// Counts other than 1 and 4 give an empty string.
std::string credentialKindOf(std::size_t count) {
    if (count == 1) return "ZUV";
    if (count == 4) return "ZAVI";
    return {};
}

Status copyAndUpdateManifestFiles(const std::string& productName, const std::string& src,
                                  const std::string& dst) {
    // Files not named manifest are copied unchanged.
    if (baseName(src) != "manifest") {
        auto copied = copyFile(src, dst);
        if (!copied) return fail(copied.error());
        return {};
    }

    UniqueFd in(openRetrying(src, O_RDONLY | O_NOFOLLOW));
    if (in.get() < 0) return fail(sysError("open", src, errno));
    auto span = findVersionLine(in.get(), src);
    if (!span) return fail(span.error());

    // The destination is created or truncated only after the scan has succeeded, so a read error
    // leaves it untouched.
    UniqueFd out(openRetrying(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (out.get() < 0) return fail(sysError("open", dst, errno));
    if (!*span) {
        if (auto st = copyRange(in.get(), src, 0, -1, out.get(), dst); !st) return st;
    } else {
        if (auto st = copyRange(in.get(), src, 0, (*span)->begin, out.get(), dst); !st) return st;
        // The new line has no line feed of its own; the copy from the span's end supplies the
        // original one.
        const std::string line = std::string(kVersionKey) + productVersion(productName);
        if (int err = writeAll(out.get(), line.data(), line.size()); err != 0)
            return fail(sysError("write", dst, err));
        if (auto st = copyRange(in.get(), src, (*span)->end, -1, out.get(), dst); !st) return st;
    }
    // A failed close is reported like a failed write.
    if (int err = out.close(CloseEintr::Ignored); err != 0)
        return fail(sysError("close", dst, err));
    return {};
}

Result<CustomerFiles> getCustomerFiles(const ExtractReport& report, const CustomerSource& source) {
    const std::string customerDir = joinPath(source.tempDir, "customer");
    // An existing directory is fine; any other failure shows up in extract.
    (void)::mkdir(customerDir.c_str(), 0755);
    // A damaged payload names the installer the user gave, not the copy read here.
    if (auto extracted = extract(report, source.installerPath, customerDir, CountLine::Hidden,
                                 source.reportedPath);
        !extracted)
        return passOn(extracted);

    CustomerFiles found;
    for (const std::string& name : listDirectory(customerDir)) {
        if (!isManagementFileName(name)) continue;
        const std::string src = joinPath(customerDir, name);
        struct stat st {};
        // lstat rather than stat, so that a link is seen as a link and refused.
        if (::lstat(src.c_str(), &st) != 0) return fail(sysError("lstat", src, errno));
        if (S_ISLNK(st.st_mode))
            return fail("management file " + src + " is a symbolic link; it is not followed");
        if (auto copied =
                copyAndUpdateManifestFiles(source.productName, src, joinPath(source.tempDir, name));
            !copied)
            return passOn(copied);
        found.names.push_back(name);
    }

    // Only 1 and 4 set a kind. Any other nonzero count is copied silently and keeps the struct's
    // "Unknown".
    switch (found.names.size()) {
        case 0:
            report.console.out("WARNING: No credentials detected in " +
                               std::string(source.installerPath.c_str()) + "\n");
            break;
        case 1:
            found.credentialKind = credentialKindOf(found.names.size());
            report.console.out("Copying Cloud credentials: " + bracketed(found.names) + "\n");
            break;
        case 4:
            found.credentialKind = credentialKindOf(found.names.size());
            report.console.out("Copying ZAVI credentials " + bracketed(found.names) + "\n");
            break;
        default:
            break;
    }
    return found;
}
