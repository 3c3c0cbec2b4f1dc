// getListMd5 and the digest lookup.
#include "repo/checksums.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "net/download.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/line_reader.hpp"
#include "util/path.hpp"

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Returns what follows the last "/" of text, or nullopt when it has none.
std::optional<std::string_view> lastElement(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return text.substr(slash + 1);
}

}  // namespace

std::string md5LookupKey(const Package& pkg) {
    auto scripts = pkg.filename.find("qorvn-scripts");
    if (scripts != std::string::npos &&
        pkg.filename.find("rpm", scripts + std::string_view("qorvn-scripts").size()) !=
            std::string::npos)
        return pkg.archStr + "/" + pkg.filename;
    return pkg.filename;
}

std::string_view digestOfLine(std::string_view line) { return line.substr(0, line.find(' ')); }

ChecksumLookup::ChecksumLookup(const std::vector<std::string>& lines) : lines_(lines) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (auto last = lastElement(lines_[i])) byLastElement_[*last].push_back(i);
    }
}

std::optional<std::size_t> ChecksumLookup::find(std::string_view key) const {
    // The key's own last element picks the candidates; the whole "/" + key must end the line.
    const std::string_view keyLast = lastElement(key).value_or(key);
    if (auto candidates = byLastElement_.find(keyLast); candidates != byLastElement_.end()) {
        std::string tail = "/";
        tail.append(key);
        for (auto it = candidates->second.rbegin(); it != candidates->second.rend(); ++it) {
            if (endsWith(lines_[*it], tail)) return *it;
        }
    }
    for (std::size_t i = lines_.size(); i-- > 0;) {
        if (lines_[i].find(key) != std::string::npos) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> ChecksumLookup::findPath(std::string_view path) const {
    if (path.empty()) return std::nullopt;
    const std::string_view last = lastElement(path).value_or(path);
    auto candidates = byLastElement_.find(last);
    if (candidates == byLastElement_.end()) return std::nullopt;
    std::string tail = "/";
    tail.append(path);
    for (auto it = candidates->second.rbegin(); it != candidates->second.rend(); ++it) {
        if (endsWith(lines_[*it], tail)) return *it;
    }
    return std::nullopt;
}

Status getListMd5(RunState& state) {
    if (!state.md5Lines.empty()) return {};

    const std::string localPath = joinPath(state.tempDir, "md5.txt");
    if (auto fetched = downloadFile(state, localPath, state.repoUrl + "/md5.txt"); !fetched)
        return fail(fetched.error());

    const int fd = openRetrying(localPath, O_RDONLY);
    if (fd < 0) return fail("Error opening " + localPath);
    LineReader reader(fd);
    while (auto line = reader.next()) state.md5Lines.emplace_back(*line);
    const int readError = reader.error();
    ::close(fd);
    // A failed read would leave packages without their digests, as if the list lacked them.
    if (readError != 0) {
        state.md5Lines.clear();
        return fail(sysError("read", localPath, readError));
    }

    const ChecksumLookup lookup(state.md5Lines);
    for (auto& [platform, packages] : state.packageTable) {
        for (auto& [name, pkg] : packages) {
            const std::string key = md5LookupKey(*pkg);
            auto found = lookup.findPath(pkg->url_path);
            if (!found) found = lookup.find(key);
            if (found) {
                pkg->md5sum = std::string(digestOfLine(state.md5Lines[*found]));
                if (state.debug)
                    std::printf("Found md5 for %s : %s\n", key.c_str(), pkg->md5sum.c_str());
            }
            if (pkg->md5sum.empty()) {
                std::fputs("Warning: Unable to find MD5 for ", stdout);
                std::fwrite(key.data(), 1, key.size(), stdout);
                std::fputc('\n', stdout);
            }
        }
    }
    std::fflush(stdout);
    return {};
}
