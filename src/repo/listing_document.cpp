// The listing's JSON document.
#include "repo/listing_document.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace {

using nlohmann::json;

// Collects the texts of the document, refusing the first one that is not UTF-8.
class Texts {
  public:
    json operator()(const std::string& text) {
        if (!bad_ && !isUtf8(text)) bad_ = text;
        return text;
    }
    const std::optional<std::string>& bad() const { return bad_; }

  private:
    std::optional<std::string> bad_;
};

template <class Map>
std::vector<std::string> sortedKeys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

Result<std::string> listingDocument(const Selection& selection, const PackageTable& packageTable) {
    Texts text;
    json platforms = json::array();
    for (const std::string& platform : sortedKeys(packageTable)) {
        const auto& table = packageTable.at(platform);
        json packages = json::array();
        for (const std::string& name : sortedKeys(table)) {
            const Package& pkg = *table.at(name);
            packages.push_back({
                {"name", text(pkg.name)},
                {"version", text(pkg.version)},
                {"architecture", text(pkg.archStr)},
                {"file_name", text(pkg.filename)},
                {"repo_path", text(pkg.url_path)},
                {"md5", pkg.md5sum.empty() ? json(nullptr) : text(pkg.md5sum)},
            });
        }
        platforms.push_back({{"platform", text(platform)}, {"packages", std::move(packages)}});
    }
    json document = {
        {"format_version", kListingFormatVersion},
        {"product", text(selection.productName)},
        {"arch_family", text(selection.archFamily)},
        {"platforms", std::move(platforms)},
    };
    if (text.bad())
        return fail("Cannot write the listing as JSON: " + quoteText(*text.bad()) +
                    " is not valid UTF-8");
    return document.dump(2) + "\n";
}
