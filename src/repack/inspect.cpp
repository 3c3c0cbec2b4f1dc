// The inspect command's text and JSON reports.
#include "repack/inspect.hpp"

#include <cstdio>
#include <ctime>

#include "util/buffered_writer.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace {

// The bar's cell count in the text report; the brackets around it come on top of these cells.
constexpr std::size_t kBarWidth = 64;

using json = nlohmann::ordered_json;

// Maps a tar type byte to the word shown in both reports. '0' and '7' are both reported as "file",
// and any byte not listed here gives "other".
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

// Keeps only the low twelve mode bits (permissions plus the setuid, setgid and sticky bits) and
// prints them as at least four octal digits. For example, 0100755 becomes "0755".
std::string octalMode(std::int64_t mode) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04llo", static_cast<unsigned long long>(mode) & 07777ULL);
    return buf;
}

// Gives "YYYY-MM-DD HH:MM:SS" in UTC, which is 19 characters and fits the table's %-19s column.
// When gmtime_r cannot convert the value, the plain decimal seconds are printed instead.
std::string utcTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Gives null rather than leaving the field out, so every payload and every document carries the
// same keys.
json textOrNull(const std::optional<Error>& error) {
    return error ? json(error->text) : json(nullptr);
}

// Writes the line of the payloads read beyond the listed ones.
void printUnlisted(const InstallerMap& map, Console& console) {
    const UnlistedPayloads& u = map.unlisted;
    // This line is printed either just before a damaged payload or after the last listed payload,
    // so the report keeps the order of the file offsets.
    console.out("\n... " + std::to_string(u.count) + " more payloads from offset " +
                std::to_string(u.firstOffset) + " (not listed): inflated " +
                std::to_string(u.inflatedSize) + ", " + std::to_string(u.entryCount) +
                " entries\n");
}

}  // namespace

// Lays out the stub and then each payload in file order. Each region first gets one cell, then the
// spare cells are shared out by cumulative end offset relative to the file size. Example: width 8,
// file 1000, stub 100, one payload 900 gives spare 6. The stub ends at floor(6*100/1000)=0, so it
// gets 1 cell. The payload is last, so next=6 and it gets 1+6-0=7 cells. The result is
// "[.1111111]".
std::string proportionBar(const InstallerMap& map, std::size_t width) {
    width = std::max<std::size_t>(width, 8);
    struct Region {
        std::int64_t size;
        char mark;
    };
    std::vector<Region> regions{{map.stubSize, '.'}};
    for (std::size_t i = 0; i < map.payloads.size(); ++i) {
        const MapPayload& p = map.payloads[i];
        // Payload 10 shows as '0', payload 11 as '1', and so on.
        regions.push_back(
            {p.compressedSize, p.error ? 'x' : static_cast<char>('0' + (i + 1) % 10)});
    }
    // With more regions than cells, the later payloads are dropped so that each kept region still
    // gets its one cell.
    if (regions.size() > width) regions.resize(width);
    // An empty file is treated as one byte long, so the division below never divides by zero.
    const std::int64_t total = std::max<std::int64_t>(map.fileSize, 1);
    // Every region one cell; the spare cells go by the regions' end offsets.
    const std::size_t spare = width - regions.size();
    std::string bar;
    std::int64_t end = 0;
    std::size_t boundary = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        // A negative size counts as zero, which keeps end and therefore next from going down.
        end += std::max<std::int64_t>(regions[i].size, 0);
        // long double keeps spare*end from overflowing a 64-bit integer on large files.
        std::size_t next = static_cast<std::size_t>(static_cast<long double>(spare) *
                                                    static_cast<long double>(std::min(end, total)) /
                                                    static_cast<long double>(total));
        // The last region takes every spare cell left, so the bar is always exactly width cells
        // long, even when the sizes do not add up to the file size.
        if (i + 1 == regions.size()) next = spare;
        // A region gets its own cell plus the spare cells between the previous boundary and its
        // own.
        bar.append(1 + next - std::min(next, boundary), regions[i].mark);
        boundary = std::max(boundary, next);
    }
    return "[" + bar + "]";
}

namespace {

// Whether a document holds the entries of the payloads or leaves their arrays empty.
enum class EntryLists { Included, Left };

// The key order set here is the order both JSON writers print.
json entryDocument(const MapEntry& e) {
    return {{"name", json(e.name)},
            {"type", typeName(e.type)},
            {"size", e.size},
            {"mode", octalMode(e.mode)},
            {"mtime", e.mtime}};
}

// Builds the whole document in key order. With EntryLists::Left, every "entries" array stays empty
// while "entry_count" still gives the count. writeInspectDocument relies on the "payloads" array
// having one object per map payload, in the same order.
json documentOf(const InstallerMap& map, EntryLists lists) {
    json doc;
    // Raised only when a field changes its meaning or goes away; fields may be added.
    doc["format_version"] = 1;
    doc["path"] = json(map.path);
    doc["size"] = map.fileSize;
    doc["stub"] = {{"size", map.stubSize}, {"kind", map.stubKind}};
    json payloads = json::array();
    for (const MapPayload& p : map.payloads) {
        json entries = json::array();
        if (lists == EntryLists::Included)
            for (const MapEntry& e : p.entries) entries.push_back(entryDocument(e));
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
    // A map that was not cut has none of these keys at all.
    if (map.truncated) {
        // Only on a map cut at its bounds, so that other documents stay as they were.
        doc["truncated"] = true;
        doc["payload_count"] = map.payloadCount;
        doc["unlisted_payloads"] = {{"count", map.unlisted.count},
                                    {"offset", map.unlisted.firstOffset},
                                    {"inflated_size", map.unlisted.inflatedSize},
                                    {"entry_count", map.unlisted.entryCount}};
    }
    doc["management_files"] = map.managementFiles;
    // An empty credential kind becomes null.
    doc["credential_kind"] = map.credentialKind.empty() ? json(nullptr) : json(map.credentialKind);
    json manifest = json::array();
    for (const ManifestKey& k : map.manifest)
        manifest.push_back({{"key", json(k.key)}, {"value", json(k.value)}, {"masked", k.masked}});
    doc["manifest"] = manifest;
    doc["error"] = textOrNull(map.failure);
    return doc;
}

// Writes a value as dump with an indent of 2 writes it at depth.
void writeValue(BufferedWriter& out, const json& v, int depth) {
    // Reproduces dump(2)'s layout at a given depth. Empty objects and arrays fall through to the
    // last branch, which prints them as "{}" or "[]" on one line, exactly as dump does. Invalid
    // UTF-8 is replaced rather than thrown on.
    if (v.is_object() && !v.empty()) {
        out.put("{\n");
        std::size_t i = 0;
        for (const auto& item : v.items()) {
            out.indent(depth + 1);
            // Keys go through the replacing dump as well, so a key with invalid UTF-8 does not
            // throw.
            out.put(json(item.key()).dump(-1, ' ', false, json::error_handler_t::replace));
            out.put(": ");
            writeValue(out, item.value(), depth + 1);
            out.put(++i == v.size() ? "\n" : ",\n");
        }
        out.indent(depth);
        out.put("}");
    } else if (v.is_array() && !v.empty()) {
        out.put("[\n");
        for (std::size_t i = 0; i < v.size(); ++i) {
            out.indent(depth + 1);
            writeValue(out, v[i], depth + 1);
            out.put(i + 1 == v.size() ? "\n" : ",\n");
        }
        out.indent(depth);
        out.put("]");
    } else {
        out.put(v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

}  // namespace

// Holds every entry in memory at once; writeInspectDocument gives the same text without doing
// that.
json inspectDocument(const InstallerMap& map) { return documentOf(map, EntryLists::Included); }

// Walks the small document key by key with the same indentation as writeValue. Only a non-empty
// "payloads" array is expanded by hand, so that each entry's object can be built from the map,
// written and dropped in turn.
int writeInspectDocument(const InstallerMap& map, int fd) {
    // The document without its entries is small; the entries are made and written one at a
    // time in their place.
    const json doc = documentOf(map, EntryLists::Left);
    BufferedWriter out(fd);
    out.put("{\n");
    std::size_t i = 0;
    for (const auto& item : doc.items()) {
        out.indent(1);
        out.put(json(item.key()).dump() + ": ");
        if (item.key() != "payloads" || item.value().empty()) {
            writeValue(out, item.value(), 1);
        } else {
            out.put("[\n");
            for (std::size_t n = 0; n < map.payloads.size(); ++n) {
                // The nth payload object matches map.payloads[n], because documentOf pushes them
                // in that same order.
                const json& payload = item.value()[n];
                out.indent(2);
                out.put("{\n");
                std::size_t m = 0;
                for (const auto& field : payload.items()) {
                    out.indent(3);
                    out.put(json(field.key()).dump() + ": ");
                    const std::vector<MapEntry>& entries = map.payloads[n].entries;
                    // Apart from a non-empty "entries" key, the payload's fields are written as
                    // they stand. A payload without entries prints "[]", as dump would.
                    if (field.key() != "entries" || entries.empty()) {
                        writeValue(out, field.value(), 3);
                    } else {
                        out.put("[\n");
                        for (std::size_t e = 0; e < entries.size(); ++e) {
                            out.indent(4);
                            writeValue(out, entryDocument(entries[e]), 4);
                            out.put(e + 1 == entries.size() ? "\n" : ",\n");
                        }
                        out.indent(3);
                        out.put("]");
                    }
                    out.put(++m == payload.size() ? "\n" : ",\n");
                }
                out.indent(2);
                out.put(n + 1 == map.payloads.size() ? "}\n" : "},\n");
            }
            out.indent(1);
            out.put("]");
        }
        out.put(++i == doc.size() ? "\n" : ",\n");
    }
    out.put("}\n");
    // Write failures are gathered by the writer and read only after the final flush.
    out.flush();
    return out.error();
}

// Writes the report in file order. The summary and bar come first, then each payload's line and
// table, the unlisted and truncation notes, then the management files, credentials, manifest and
// the map's failure.
void printInspectText(const InstallerMap& map, Console& console) {
    char line[512];
    console.out("Installer: " + map.path + " (" + std::to_string(map.fileSize) + " bytes)\n");
    // An empty stub kind means the map stopped before a stub was recognised, so only the path and
    // the error are shown.
    if (map.stubKind.empty()) {
        console.out("Error: " + (map.failure ? escapeControls(map.failure->text) : std::string()) +
                    "\n");
        return;
    }
    console.out("Stub:      " + std::to_string(map.stubSize) + " bytes, " + map.stubKind + "\n");
    console.out(proportionBar(map, kBarWidth) + "  . stub, 1-9 payloads, x damaged\n");
    for (std::size_t i = 0; i < map.payloads.size(); ++i) {
        const MapPayload& p = map.payloads[i];
        if (p.error && map.unlisted.count > 0) printUnlisted(map, console);
        // The damaged payload is numbered after those not listed.
        const std::int64_t number =
            static_cast<std::int64_t>(i) + 1 + (p.error ? map.unlisted.count : 0);
        console.out("\nPayload " + std::to_string(number) + ": offset " + std::to_string(p.offset) +
                    ", compressed " + std::to_string(p.compressedSize) + ", inflated " +
                    std::to_string(p.inflatedSize) + ", stored name " +
                    (p.storedName.empty() ? std::string("(none)") : quoteText(p.storedName)) +
                    ", " +
                    (p.tar ? "tar, " + std::to_string(p.entryCount) + " entries"
                           : "plain, unpacked as " + displayText(p.fileName)) +
                    "\n");
        if (!p.entries.empty()) {
            std::snprintf(line, sizeof line, "  %-4s %-9s %12s  %-19s  %s\n", "MODE", "TYPE",
                          "SIZE", "MODIFIED (UTC)", "NAME");
            console.out(line);
            for (const MapEntry& e : p.entries) {
                // The name is appended after the formatted part, so a long name is never cut by
                // the 512-byte buffer.
                std::snprintf(line, sizeof line, "  %-4s %-9s %12lld  %-19s  ",
                              octalMode(e.mode).c_str(), typeName(e.type).c_str(),
                              static_cast<long long>(e.size), utcTime(e.mtime).c_str());
                console.out(line + displayText(e.name) + "\n");
            }
        }
        // These are the entries that were counted but left out of the listing by its limits.
        if (p.entryCount > static_cast<std::int64_t>(p.entries.size()))
            console.out("  ... " +
                        std::to_string(p.entryCount - static_cast<std::int64_t>(p.entries.size())) +
                        " more entries\n");
        if (p.tarError) console.out("  tar error: " + escapeControls(p.tarError->text) + "\n");
        if (p.error) console.out("  error: " + escapeControls(p.error->text) + "\n");
    }
    // When the last payload is damaged, the unlisted line was already printed above it.
    if (map.unlisted.count > 0 && (map.payloads.empty() || !map.payloads.back().error))
        printUnlisted(map, console);
    if (map.truncated)
        console.out("\nListing truncated: at most " + std::to_string(map.limits.entries) +
                    " entries, " + std::to_string(map.limits.nameBytes) + " bytes of names and " +
                    std::to_string(map.limits.payloads) + " payloads are listed\n");
    std::string files = "\nManagement files: ";
    if (map.managementFiles.empty()) files += "none";
    for (std::size_t i = 0; i < map.managementFiles.size(); ++i)
        files += (i == 0 ? "" : " ") + map.managementFiles[i];
    console.out(files + "\nCredentials:      " +
                (map.credentialKind.empty() ? std::string("none") : map.credentialKind) + "\n");
    if (!map.manifest.empty()) {
        console.out("Manifest:\n");
        for (const ManifestKey& k : map.manifest)
            console.out("  " + displayText(k.key) + "=" + displayText(k.value) + "\n");
    }
    if (map.failure) console.out("\nError: " + escapeControls(map.failure->text) + "\n");
}

Status inspectInstaller(const ExtractReport& report, const std::string& path, InspectForm form,
                        int documentFd) {
    // inspect shows no digests
    const InstallerMap map = mapInstaller(report, path, EntryDigests::Skipped);
    if (form == InspectForm::Json) {
        // A write error is only reported here; the returned status depends on the map alone.
        if (const int err = writeInspectDocument(map, documentFd); err != 0)
            report.console.err("veqlpkg: " + sysError("write", "standard output", err).text + "\n");
    } else {
        printInspectText(map, report.console);
    }
    // The ending is silent because the report just written already shows the failure's text.
    if (map.failure) return fail(Error{map.failure->text, {}, Ending::Silent});
    return {};
}
