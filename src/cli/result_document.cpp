// The JSON result of dl, rp and mirror.
#include "cli/result_document.hpp"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// An empty string becomes JSON null, which is how a dry run's missing digests show.
json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// One object for each record, in the order the records hold, each with its packages in bundle
// order.
json installersOf(const RunResult& result) {
    json installers = json::array();
    for (const InstallerRecord& record : result.installers) {
        json packages = json::array();
        for (const auto& pkg : record.packages)
            packages.push_back({{"name", pkg->name},
                                {"version", pkg->version},
                                {"architecture", pkg->archStr},
                                {"file_name", pkg->filename},
                                {"md5", textOrNull(pkg->md5sum)}});
        installers.push_back({{"path", record.path},
                              {"platforms", record.platforms},
                              {"size", record.size ? json(*record.size) : json(nullptr)},
                              {"md5", textOrNull(record.md5)},
                              {"sha256", textOrNull(record.sha256)},
                              {"packages", std::move(packages)}});
    }
    return installers;
}

std::string_view actionName(MirrorAction action) {
    switch (action) {
        case MirrorAction::Fetched:
            return "fetched";
        case MirrorAction::Kept:
            return "kept";
        case MirrorAction::Removed:
            return "removed";
    }
    return "";
}

std::string textOf(const json& document) {
    // Indents by two and keeps non-ASCII characters as UTF-8; the replace handler writes U+FFFD
    // for invalid bytes instead of throwing.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string resultDocument(const ResultHeading& heading, const RunResult& result) {
    // ordered_json keeps keys in insertion order, so the fields appear in the order they are set
    // here.
    json document = {{"format_version", kResultFormatVersion},
                     {"command", heading.command},
                     {"release", heading.release}};
    if (heading.kind == ResultKind::Mirror) {
        document["dir"] = heading.dir;
        document["dry_run"] = heading.dryRun;
        // A mirror run without a summary reports zeros and an empty file list.
        const MirrorSummary summary = result.mirror.value_or(MirrorSummary{});
        document["fetched"] = summary.fetched;
        document["kept"] = summary.kept;
        document["removed"] = summary.removed;
        // A negative byte count is written as null.
        document["bytes_fetched"] = summary.bytes < 0 ? json(nullptr) : json(summary.bytes);
        json files = json::array();
        for (const MirrorFile& file : summary.files)
            files.push_back({{"path", file.path}, {"action", actionName(file.action)}});
        document["files"] = std::move(files);
    } else {
        document["outdir"] = heading.dir;
        document["dry_run"] = heading.dryRun;
        document["installers"] = installersOf(result);
    }
    return textOf(document);
}

std::string failureDocument(ResultKind kind, std::string_view command, const RunResult& result,
                            const Error& err, int status) {
    json document = {{"format_version", kResultFormatVersion},
                     {"command", command},
                     {"error", err.message()},
                     {"status", status}};
    // Only installer runs list what was built before the failure; a mirror failure carries no
    // result.
    if (kind == ResultKind::Installers) document["installers"] = installersOf(result);
    return textOf(document);
}
