// Reading the configuration files with toml++ and layering them.
#include "cli/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "util/fd_io.hpp"
#include "util/text.hpp"

namespace {

// Builds "<path>: <problem>", the form used when the trouble is with a file as a whole rather than
// with one line of it.
std::string fileError(const std::string& path, std::string_view problem) {
    std::string text = path;
    text.append(": ").append(problem);
    return text;
}

// An empty key leaves out its part, which gives "<path>:<line>: <message>" for a parse error and
// "<path>:<line>: <key>: <problem>" for a setting.
std::string lineError(const std::string& origin, std::string_view key, std::string_view problem) {
    std::string text = origin;
    text.append(": ");
    if (!key.empty()) text.append(key).append(": ");
    text.append(problem);
    return text;
}

std::string originOf(const std::string& path, const toml::source_region& where) {
    return path + ":" + std::to_string(where.begin.line);
}

// Returns a key as written when it is a bare TOML key, else quoted with escapes.
std::string keyText(std::string_view key) {
    // Only letters, digits, '-' and '_' count as bare, so "cache-dir" stays as it is while "my
    // key" or an empty name goes through quoteText.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    return bare ? std::string(key) : quoteText(key);
}

// Returns whether the two names differ only in writing '-' for '_' or the other way.
bool sameButForSeparators(std::string_view a, std::string_view b) {
    // Both sides map '_' to '-' before comparing, so "cache_dir" matches "cache-dir". Names of
    // different lengths never match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] == '_' ? '-' : a[i];
        const char y = b[i] == '_' ? '-' : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string_view typeName(toml::node_type type) {
    switch (type) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a floating-point number";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::none:
            break;
    }
    // node_type::none falls through to here and reads "nothing".
    return "nothing";
}

std::string_view expected(ConfigType type) {
    switch (type) {
        case ConfigType::Bool:
            return "must be true or false";
        case ConfigType::Text:
            return "must be a string";
        case ConfigType::Number:
            return "must be a whole number";
        case ConfigType::TextOrList:
            return "must be a string or an array of strings";
    }
    // Only a value outside the enum reaches this empty text.
    return "";
}

// Returns the value of node as type asks, or nothing when node is of another type.
std::optional<std::variant<bool, std::string, std::int64_t>> typedValue(const toml::node& node,
                                                                        ConfigType type) {
    // value_exact does no conversion, so true = 1 is not a Bool and 2.0 is not a Number; the
    // caller then reports the type it found.
    switch (type) {
        case ConfigType::Bool:
            if (auto v = node.value_exact<bool>()) return *v;
            break;
        case ConfigType::Number:
            if (auto v = node.value_exact<std::int64_t>()) return *v;
            break;
        case ConfigType::Text:
            if (auto v = node.value_exact<std::string>()) return *v;
            break;
        case ConfigType::TextOrList:
            if (auto v = node.value_exact<std::string>()) return *v;
            // A single non-string element rejects the whole array, and the caller then reports it
            // as "an array".
            if (const toml::array* items = node.as_array()) {
                std::vector<std::string> words;
                for (const toml::node& item : *items) {
                    auto word = item.value_exact<std::string>();
                    if (!word) return std::nullopt;
                    words.push_back(*word);
                }
                return joinWords(words);
            }
            break;
    }
    return std::nullopt;
}

// Returns whether a file or directory with st is writable by anyone but owner; a sticky
// directory lets others add names but not replace the owner's.
bool othersCanReplace(const struct stat& st, uid_t owner) {
    // A file or directory owned by someone other than owner counts as replaceable whatever its
    // mode bits say.
    if (st.st_uid != owner) return true;
    // The sticky bit is checked before the write bits, so a directory owned by owner with mode
    // 1777 passes.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Returns why st is not safe: "not owned by root" (or "by user <uid>"), or "writable by group
// or others".
std::string whyUnsafe(const struct stat& st, uid_t owner) {
    // This is called only after othersCanReplace returned true, so when the owner matches, the
    // cause must be the write bits.
    if (st.st_uid == owner) return "writable by group or others";
    return owner == 0 ? "not owned by root" : "not owned by user " + std::to_string(owner);
}

// Refuses a file that someone other than the trusted owner could change.
Status checkTrust(const std::string& path, const struct stat& st, const ConfigFileChecks& checks) {
    // With AnyReadable, neither the file nor its directory is checked.
    if (checks.trust == ConfigFileChecks::Trust::AnyReadable) return {};
    if (othersCanReplace(st, checks.owner))
        return fail(fileError(path, whyUnsafe(st, checks.owner)));
    // realpath resolves links, so the directory judged is the one that really holds the file, not
    // the one holding a link to it. The buffer that realpath allocates is released with free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return fail(fileError(path, errnoText(errno)));
    std::string dir(real.get());
    // The resolved path is absolute, so rfind finds a '/'. The max keeps "/" for a file at the
    // root: "/config.toml" erases from position 1 and leaves "/", while "/etc/veqlpkg/config.toml"
    // leaves "/etc/veqlpkg". Only this one parent is checked.
    dir.erase(std::max<std::size_t>(dir.rfind('/'), 1));
    struct stat dirSt {};
    if (::stat(dir.c_str(), &dirSt) != 0) return fail(fileError(dir, errnoText(errno)));
    if (othersCanReplace(dirSt, checks.owner)) {
        return fail(
            fileError(path, "its directory " + dir + " is " + whyUnsafe(dirSt, checks.owner)));
    }
    return {};
}

// Reads the whole file, refusing what is not a regular file or is too large; nullopt when
// nothing exists at path.
Result<std::optional<std::string>> readWhole(const std::string& path,
                                             const ConfigFileChecks& checks) {
    // O_NONBLOCK keeps a FIFO from holding the open; the type check refuses it after.
    UniqueFd fd(openRetrying(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (!fd.ok()) {
        // A missing path, or a path component that is not a directory, means "no file". Any other
        // open error, such as no permission or a link loop, is a failure.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return fail(fileError(path, errnoText(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(fileError(path, errnoText(errno)));
    // A directory is tested apart from other file types so that it gets its own message.
    if (S_ISDIR(st.st_mode)) return fail(fileError(path, "is a directory"));
    if (!S_ISREG(st.st_mode)) return fail(fileError(path, "is not a regular file"));
    // Trust is judged from fstat on the open descriptor, so the file checked is the same file that
    // is then read.
    if (auto trusted = checkTrust(path, st, checks); !trusted) return fail(trusted.error());
    // With kMaxConfigFileSize = 1 << 20, the shift gives "larger than 1 MiB".
    const std::string tooLarge = "larger than " + std::to_string(kMaxConfigFileSize >> 20) + " MiB";
    if (st.st_size > kMaxConfigFileSize) return fail(fileError(path, tooLarge));

    // The buffer is one byte larger than the limit, so a file that grew after fstat fills it to
    // limit + 1. That is detected below without reading the rest of the file.
    std::string text(static_cast<std::size_t>(kMaxConfigFileSize) + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = readSome(fd.get(), text.data() + have, text.size() - have);
        if (n < 0) return fail(fileError(path, errnoText(errno)));
        // A read of zero bytes is end of file.
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // The file may have grown since fstat.
    if (have > static_cast<std::size_t>(kMaxConfigFileSize)) {
        return fail(fileError(path, tooLarge));
    }
    text.resize(have);
    return text;
}

}  // namespace

Result<ConfigFile> readConfigFile(const std::string& path, std::span<const ConfigKey> keys,
                                  const ConfigFileChecks& checks) {
    auto text = readWhole(path, checks);
    if (!text) return fail(text.error());
    ConfigFile file;
    // A missing file is no error: it returns present = false with no values.
    if (!*text) return file;
    file.present = true;

    toml::table table;
    try {
        // The path is passed as the source name. A parse_error is turned into one line at its
        // starting position.
        table = toml::parse(std::string_view(**text), std::string_view(path));
    } catch (const toml::parse_error& err) {
        return fail(lineError(originOf(path, err.source()), {}, err.description()));
    }

    // The table keeps its keys sorted: go through them in the file's order instead, so that
    // the values and the first error follow the lines.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // These pointers point into table, which lives until the function returns.
    for (const auto& [name, node] : table) entries.emplace_back(&name, &node);
    // Keys are ordered by line, then by column.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const toml::source_position& x = a.first->source().begin;
        const toml::source_position& y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    // The first unknown or mistyped key ends the reading, and the values collected before it are
    // dropped with the error.
    for (const auto& [namePtr, nodePtr] : entries) {
        const toml::key& name = *namePtr;
        const toml::node& node = *nodePtr;
        const std::string origin = originOf(path, name.source());
        const auto known = std::find_if(
            keys.begin(), keys.end(), [&](const ConfigKey& key) { return key.name == name.str(); });
        if (known == keys.end()) {
            std::string problem = "unknown key";
            for (const ConfigKey& key : keys) {
                // The first known key that differs only in separators becomes the hint, e.g.
                // "unknown key (did you mean cache-dir?)" for cache_dir.
                if (sameButForSeparators(key.name, name.str())) {
                    problem.append(" (did you mean ").append(key.name).append("?)");
                    break;
                }
            }
            // keyText shows an odd name the way TOML would write it, quoted with escapes.
            return fail(lineError(origin, keyText(name.str()), problem));
        }
        auto value = typedValue(node, known->type);
        if (!value) {
            std::string problem(expected(known->type));
            // For example: "must be a whole number, not a string".
            problem.append(", not ").append(typeName(node.type()));
            return fail(lineError(origin, known->name, problem));
        }
        file.values.push_back(ConfigValue{std::string(known->name), std::move(*value), origin});
    }
    return file;
}

// This is a linear search. loadConfig puts at most one value per key into values.
const ConfigValue* ConfigLayers::find(std::string_view key) const {
    const auto it = std::find_if(values.begin(), values.end(),
                                 [&](const ConfigValue& value) { return value.key == key; });
    return it == values.end() ? nullptr : &*it;
}

std::string userConfigFile(const ConfigSources& sources) {
    const std::string suffix = "/veqlpkg/config.toml";
    // An empty or relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME.
    if (sources.xdgConfigHome.starts_with('/')) return sources.xdgConfigHome + suffix;
    if (sources.home.starts_with('/')) return sources.home + "/.config" + suffix;
    return {};
}

Result<ConfigLayers> loadConfig(const ConfigSources& sources) {
    enum class IfMissing { Skip, Refuse };
    const struct {
        std::string path;
        IfMissing ifMissing;
    } files[] = {{sources.systemFile, IfMissing::Skip},
                 {userConfigFile(sources), IfMissing::Skip},
                 {sources.configEnv, IfMissing::Refuse}};
    ConfigLayers layers;
    std::vector<ConfigValue> read;
    for (const auto& [path, ifMissing] : files) {
        // An empty path is skipped, as for an unset VEQLPKG_CONFIG or a HOME that is not absolute.
        if (path.empty()) continue;
        auto file = readConfigFile(path, sources.keys, sources.checks);
        if (!file) return fail(file.error());
        if (!file->present) {
            if (ifMissing == IfMissing::Skip) continue;
            // Only the file named by VEQLPKG_CONFIG may not be missing.
            return fail(fileError(path, errnoText(ENOENT) + " (named by VEQLPKG_CONFIG)"));
        }
        layers.filesRead.push_back(path);
        // The values are appended file by file, so read holds system, then user, then
        // VEQLPKG_CONFIG settings.
        std::move(file->values.begin(), file->values.end(), std::back_inserter(read));
    }
    for (const ConfigKey& key : sources.keys) {
        // Searching backwards finds the latest file's setting. With jobs = 2 in the system file
        // and jobs = 4 in the user's file, 4 wins and keeps the user file's origin.
        const auto last = std::find_if(read.rbegin(), read.rend(), [&](const ConfigValue& value) {
            return value.key == key.name;
        });
        if (last != read.rend()) layers.values.push_back(std::move(*last));
    }
    return layers;
}

Error configValueError(const ConfigValue& value, std::string_view problem) {
    // The origin and key recorded when the value was read locate the caller's error at the same
    // file and line.
    return Error{lineError(value.origin, value.key, problem)};
}
