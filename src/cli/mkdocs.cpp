// Rewrites the catalog section of a documentation page: the new page is written beside the
// old one with its permissions and owner, and takes its place by a rename only when complete.
#include "cli/mkdocs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/help.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/line_reader.hpp"
#include "util/path.hpp"

namespace {

constexpr std::string_view kStartMarker = "## Products and Platforms";
constexpr std::string_view kEndMarker = "## Examples";
constexpr std::size_t kBufferSize = 4096;

// Reads the page's lines (line feeds removed, a carriage return before one dropped).
Result<std::vector<std::string>> readLines(int fd) {
    std::vector<std::string> lines;
    LineReader reader(fd);
    while (auto line = reader.next()) lines.emplace_back(*line);
    if (reader.error() != 0) return fail(errnoText(reader.error()));
    if (reader.lineTooLong())
        return fail("line longer than " + std::to_string(kMaxLineBytes - 1) + " bytes");
    return lines;
}

// Returns the index of the first line after the first that contains marker, or 0.
std::size_t findMarker(const std::vector<std::string>& lines, std::string_view marker) {
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].find(marker) != std::string::npos) return i;
    return 0;
}

// Returns the new section's lines: the HTML summary split at line feeds, indentation removed.
Result<std::vector<std::string>> sectionLines(const Release_Info& releaseInfo) {
    auto summary = productsAndPlatformsString(releaseInfo, SummaryForm::Html);
    if (!summary) return fail(summary.error());
    const std::string section = *summary + "\n\n";
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto end = section.find('\n', start);
        std::string piece =
            section.substr(start, end == std::string::npos ? std::string::npos : end - start);
        piece.erase(0, piece.find_first_not_of(" \t") == std::string::npos
                           ? piece.size()
                           : piece.find_first_not_of(" \t"));
        lines.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Returns err with the line that tells of it on standard output.
Error withTrace(Error err, const std::string& line) {
    err.trace = std::string(line.c_str()) + "\n";
    return err;
}

}  // namespace

Status updateMkdocsFileAndExit(const Release_Info& releaseInfo, const std::string& file,
                               Console& console) {
    console.out("Updating Mkdocs file" + std::string(file.c_str()) + " ..... \n");
    console.flush();

    // Opened for writing as well, so that a page the runner may not write is refused at once.
    UniqueFd page(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (page.get() < 0) return fail(sysError("open", file, errno));

    auto lines = readLines(page.get());
    if (!lines) return failWithLogLine("error reading file: " + lines.error().text);

    const std::size_t start = findMarker(*lines, kStartMarker);
    const std::size_t end = findMarker(*lines, kEndMarker);
    if (start == 0)
        return fail("Mkdocs file " + file + " has no \"" + std::string(kStartMarker) +
                    "\" line after its first line; the file is left unchanged.");
    if (end == 0)
        return fail("Mkdocs file " + file + " has no \"" + std::string(kEndMarker) +
                    "\" line after its first line; the file is left unchanged.");
    if (end <= start)
        return fail("Mkdocs file " + file + " has its \"" + std::string(kEndMarker) +
                    "\" line before its \"" + std::string(kStartMarker) +
                    "\" line; the file is left unchanged.");

    // The line just before the old heading gives way to the section's empty first line.
    std::vector<std::string> updated(lines->begin(),
                                     lines->begin() + static_cast<std::ptrdiff_t>(start - 1));
    auto section = sectionLines(releaseInfo);
    if (!section) return fail(section.error());
    for (auto& line : *section) updated.push_back(std::move(line));
    updated.insert(updated.end(), lines->begin() + static_cast<std::ptrdiff_t>(end), lines->end());

    // The new page is written beside the page's real file (a link stays a link), complete and
    // on disk before a rename puts it in place: a failure leaves the page untouched.
    struct stat pageStat {};
    if (::fstat(page.get(), &pageStat) != 0) return fail(sysError("stat", file, errno));
    char* resolved = ::realpath(file.c_str(), nullptr);
    if (resolved == nullptr) return fail(sysError("realpath", file, errno));
    const std::string target = resolved;
    std::free(resolved);
    const std::size_t slash = target.rfind('/');  // realpath gives an absolute path
    std::string stagedName(1, '.');
    stagedName.append(baseName(target)).append(".XXXXXX");
    std::string staged = joinPath(target.substr(0, slash == 0 ? 1 : slash), stagedName);
    UniqueFd out(::mkostemp(staged.data(), O_CLOEXEC));
    if (out.get() < 0) return fail(sysError("create", staged, errno));
    // Takes the staged file away on every failure below.
    struct Unstage {
        const std::string& path;
        bool keep = false;
        ~Unstage() {
            if (!keep) ::unlink(path.c_str());
        }
    } unstage{staged};
    if (::fchmod(out.get(), pageStat.st_mode & 07777) != 0)
        return fail(sysError("chmod", staged, errno));
    // Only a privileged run can give the page back to another owner; otherwise the page was
    // the runner's own, or the runner may write it and now owns it: a refusal changes nothing.
    if (::fchown(out.get(), pageStat.st_uid, pageStat.st_gid) != 0) {
    }

    std::string buffer;
    buffer.reserve(kBufferSize);
    // Returns the errno of a failing write, or 0.
    auto flush = [&]() {
        const int err = writeAll(out.get(), buffer.data(), buffer.size());
        buffer.clear();
        return err;
    };
    for (const auto& line : updated) {
        std::string_view rest = line;
        bool lineFeed = true;
        while (!rest.empty() || lineFeed) {
            if (int err = buffer.size() == kBufferSize ? flush() : 0; err != 0) {
                return fail(
                    withTrace(sysError("write", staged, err), "Unable to write to " + file));
            }
            if (!rest.empty()) {
                std::size_t take = std::min(rest.size(), kBufferSize - buffer.size());
                buffer.append(rest.substr(0, take));
                rest.remove_prefix(take);
            } else {
                buffer.push_back('\n');
                lineFeed = false;
            }
        }
    }
    int err = flush();
    if (err == 0 && ::fsync(out.get()) != 0) err = errno;
    if (err == 0) err = out.close(CloseEintr::Reported);
    if (err != 0) {
        return fail(
            withTrace(sysError("write", staged, err), "Unable to flush content to " + file));
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        err = errno;
        return fail(
            withTrace(sysError("rename", staged + " " + target, err), "Unable to replace " + file));
    }
    unstage.keep = true;
    return {};
}
