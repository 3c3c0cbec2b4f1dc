// Lexical path cleaning, joining and last elements.
#include "util/path.hpp"

#include <vector>

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t leadingUp = 0;  // ".." elements kept at the start of a relative path
    std::size_t pos = 0;
    // The loop runs while pos equals path.size() too, so a last element with no "/" after it is
    // still taken; after that element pos is size()+1 and the loop ends.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes only an element that is not itself a kept ".."; for example
            // "../../a/.." gives "../..". At the root a ".." is dropped, so "/../a" gives "/a".
            if (parts.size() > leadingUp) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
                ++leadingUp;
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    if (rooted) out += '/';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out.append(parts[i]);
    }
    // Happens only for a relative path that cleans to nothing, such as "a/.." or "./". A rooted
    // path keeps its "/".
    if (out.empty()) return ".";
    return out;
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
    // An empty name with an empty dir gives "" rather than ".", which is what cleanPath would
    // give.
    if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
    if (name.empty()) return cleanPath(dir);
    std::string joined(dir);
    joined += '/';
    joined.append(name);
    return cleanPath(joined);
}

bool hasParentElement(std::string_view path) {
    std::size_t from = 0;
    // This walks the elements the same way cleanPath does, but without cleaning. "a/../b" counts,
    // while "a..b" and ".../x" do not.
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(from, slash - from) == "..") return true;
        from = slash + 1;
    }
    return false;
}
