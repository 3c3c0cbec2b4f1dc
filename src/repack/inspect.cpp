// The inspect command's text and JSON reports.
#include "repack/inspect.hpp"

#include <cstdio>
#include <ctime>

#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/text.hpp"

namespace {

constexpr std::size_t kBarWidth = 64;

using json = nlohmann::ordered_json;

std::string typeName(char type) {
    switch (type) {
        case '0':
        case '7':
            return "file";
        case '1':
            return "hardlink";
        case '2':
            return "symlink";
        case '3':
            return "char-device";
        case '4':
            return "block-device";
        case '5':
            return "directory";
        case '6':
            return "fifo";
        default:
            return "other";
    }
}

std::string octalMode(std::int64_t mode) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04llo", static_cast<unsigned long long>(mode) & 07777ULL);
    return buf;
}

std::string utcTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

json textOrNull(const std::optional<Error>& error) {
    return error ? json(error->text) : json(nullptr);
}

}  // namespace

std::string proportionBar(const InstallerMap& map, std::size_t width) {
    width = std::max<std::size_t>(width, 8);
    struct Region {
        std::int64_t size;
        char mark;
    };
    std::vector<Region> regions{{map.stubSize, '.'}};
    for (std::size_t i = 0; i < map.payloads.size(); ++i) {
        const MapPayload& p = map.payloads[i];
        regions.push_back(
            {p.compressedSize, p.error ? 'x' : static_cast<char>('0' + (i + 1) % 10)});
    }
    if (regions.size() > width) regions.resize(width);
    const std::int64_t total = std::max<std::int64_t>(map.fileSize, 1);
    // Every region one cell; the spare cells go by the regions' end offsets.
    const std::size_t spare = width - regions.size();
    std::string bar;
    std::int64_t end = 0;
    std::size_t boundary = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        end += std::max<std::int64_t>(regions[i].size, 0);
        std::size_t next = static_cast<std::size_t>(static_cast<long double>(spare) *
                                                    static_cast<long double>(std::min(end, total)) /
                                                    static_cast<long double>(total));
        if (i + 1 == regions.size()) next = spare;
        bar.append(1 + next - std::min(next, boundary), regions[i].mark);
        boundary = std::max(boundary, next);
    }
    return "[" + bar + "]";
}

json inspectDocument(const InstallerMap& map) {
    json doc;
    // Raised only when a field changes its meaning or goes away; fields may be added.
    doc["format_version"] = 1;
    doc["path"] = json(map.path);
    doc["size"] = map.fileSize;
    doc["stub"] = {{"size", map.stubSize}, {"kind", map.stubKind}};
    json payloads = json::array();
    for (const MapPayload& p : map.payloads) {
        json entries = json::array();
        for (const MapEntry& e : p.entries) {
            entries.push_back({{"name", json(e.name)},
                               {"type", typeName(e.type)},
                               {"size", e.size},
                               {"mode", octalMode(e.mode)},
                               {"mtime", e.mtime}});
        }
        payloads.push_back(
            {{"offset", p.offset},
             {"compressed_size", p.compressedSize},
             {"inflated_size", p.inflatedSize},
             {"stored_name", p.storedName.empty() ? json(nullptr) : json(p.storedName)},
             {"format", p.tar ? "tar" : "plain"},
             {"file_name", p.tar ? json(nullptr) : json(p.fileName)},
             {"entry_count", p.entryCount},
             {"entries", entries},
             {"tar_error", textOrNull(p.tarError)},
             {"error", textOrNull(p.error)}});
    }
    doc["payloads"] = payloads;
    doc["management_files"] = map.managementFiles;
    doc["credential_kind"] = map.credentialKind.empty() ? json(nullptr) : json(map.credentialKind);
    json manifest = json::array();
    for (const ManifestKey& k : map.manifest)
        manifest.push_back({{"key", json(k.key)}, {"value", json(k.value)}, {"masked", k.masked}});
    doc["manifest"] = manifest;
    doc["error"] = textOrNull(map.failure);
    return doc;
}

std::string inspectText(const InstallerMap& map) {
    std::string out;
    char line[512];
    out += "Installer: " + map.path + " (" + std::to_string(map.fileSize) + " bytes)\n";
    if (map.stubKind.empty()) {
        out += "Error: " + (map.failure ? escapeControls(map.failure->text) : std::string()) + "\n";
        return out;
    }
    out += "Stub:      " + std::to_string(map.stubSize) + " bytes, " + map.stubKind + "\n";
    out += proportionBar(map, kBarWidth) + "  . stub, 1-9 payloads, x damaged\n";
    for (std::size_t i = 0; i < map.payloads.size(); ++i) {
        const MapPayload& p = map.payloads[i];
        out += "\nPayload " + std::to_string(i + 1) + ": offset " + std::to_string(p.offset) +
               ", compressed " + std::to_string(p.compressedSize) + ", inflated " +
               std::to_string(p.inflatedSize) + ", stored name " +
               (p.storedName.empty() ? std::string("(none)") : quoteText(p.storedName)) + ", " +
               (p.tar ? "tar, " + std::to_string(p.entryCount) + " entries"
                      : "plain, unpacked as " + displayText(p.fileName)) +
               "\n";
        if (!p.entries.empty()) {
            std::snprintf(line, sizeof line, "  %-4s %-9s %12s  %-19s  %s\n", "MODE", "TYPE",
                          "SIZE", "MODIFIED (UTC)", "NAME");
            out += line;
            for (const MapEntry& e : p.entries) {
                std::snprintf(line, sizeof line, "  %-4s %-9s %12lld  %-19s  ",
                              octalMode(e.mode).c_str(), typeName(e.type).c_str(),
                              static_cast<long long>(e.size), utcTime(e.mtime).c_str());
                out += line + displayText(e.name) + "\n";
            }
            if (p.entryCount > static_cast<std::int64_t>(p.entries.size()))
                out += "  ... " +
                       std::to_string(p.entryCount - static_cast<std::int64_t>(p.entries.size())) +
                       " more entries\n";
        }
        if (p.tarError) out += "  tar error: " + escapeControls(p.tarError->text) + "\n";
        if (p.error) out += "  error: " + escapeControls(p.error->text) + "\n";
    }
    out += "\nManagement files: ";
    if (map.managementFiles.empty()) out += "none";
    for (std::size_t i = 0; i < map.managementFiles.size(); ++i)
        out += (i == 0 ? "" : " ") + map.managementFiles[i];
    out += "\nCredentials:      " +
           (map.credentialKind.empty() ? std::string("none") : map.credentialKind) + "\n";
    if (!map.manifest.empty()) {
        out += "Manifest:\n";
        for (const ManifestKey& k : map.manifest)
            out += "  " + displayText(k.key) + "=" + displayText(k.value) + "\n";
    }
    if (map.failure) out += "\nError: " + escapeControls(map.failure->text) + "\n";
    return out;
}

Status inspectInstaller(const ExtractReport& report, const std::string& path, InspectForm form,
                        int documentFd) {
    // inspect shows no digests
    const InstallerMap map = mapInstaller(report, path, EntryDigests::Skipped);
    if (form == InspectForm::Json) {
        const std::string doc =
            inspectDocument(map).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        if (const int err = writeAll(documentFd, doc.data(), doc.size()); err != 0)
            report.console.err("veqlpkg: " + sysError("write", "standard output", err).text + "\n");
    } else {
        report.console.out(inspectText(map));
    }
    if (map.failure) return fail(Error{map.failure->text, {}, Ending::Silent});
    return {};
}
