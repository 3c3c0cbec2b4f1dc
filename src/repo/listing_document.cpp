// The listing's JSON document.
#include "repo/listing_document.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/buffered_writer.hpp"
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

// Records only the first text that is not UTF-8 and returns every text as a JSON string, so that
// it can be used inline while the document is built and the check is made once at the end.
template <class Map>
std::vector<std::string> sortedKeys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

// nlohmann::json objects keep their keys sorted, so the document comes out as arch_family,
// format_version, platforms, product, and each package as architecture, file_name, md5, name,
// repo_path, version, whatever order they are written in here.
Result<std::string> listingDocument(const Selection& selection, const PackageTable& packageTable) {
    Texts text;
    json platforms = json::array();
    for (const std::string& platform : sortedKeys(packageTable)) {
        const auto& table = packageTable.at(platform);
        json packages = json::array();
        for (const std::string& name : sortedKeys(table)) {
            const Package& pkg = *table.at(name);
            // An empty digest becomes null and never goes through the UTF-8 check.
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
    // The whole document is built before the check, and only the first bad text in the order taken
    // is named.
    if (text.bad())
        return fail("Cannot write the listing as JSON: " + quoteText(*text.bad()) +
                    " is not valid UTF-8");
    return document.dump(2) + "\n";
}

namespace {

// The texts of one package in the document.
struct PackageFields {
    // version and md5 are owned strings because the compact table makes them fresh (from the file
    // name and from PackedDigest::text); the views point into the table, which must outlive the
    // fields.
    std::string_view name;
    std::string version;
    std::string_view archStr;
    std::string_view filename;
    std::string_view url_path;
    std::string md5;  // "" for none
};

// The two packagesOf overloads let the templates walk both tables alike: a PackageTable platform
// is itself its map of packages.
const PackageTable::mapped_type& packagesOf(const PackageTable::mapped_type& platform) {
    return platform;
}
const std::unordered_map<std::string, ListedPackage>& packagesOf(const PlatformListing& platform) {
    return platform.packages;
}

PackageFields fieldsOf(const PackageTable::mapped_type& /*platform*/, const std::string& /*name*/,
                       const std::shared_ptr<Package>& pkg) {
    return {pkg->name, pkg->version, pkg->archStr, pkg->filename, pkg->url_path, pkg->md5sum};
}
// Rebuilds what the compact table leaves out: the name from the key, the file name from the path's
// last element, the version from that file name, the architecture word from the platform.
PackageFields fieldsOf(const PlatformListing& platform, const std::string& name,
                       const ListedPackage& pkg) {
    const std::string_view fileName = fileNameOfPath(pkg.url_path);
    return {name,
            splitPackageFileName(fileName).version,
            platform.archStr,
            fileName,
            pkg.url_path,
            pkg.md5.text()};
}

// Returns the first text of the document, in the order listingDocument takes them, that is not
// UTF-8.
template <class Table>
std::optional<std::string> firstBadText(const Selection& selection, const Table& table) {
    Texts text;
    for (const std::string& platform : sortedKeys(table)) {
        const auto& entry = table.at(platform);
        const auto& packages = packagesOf(entry);
        for (const std::string& name : sortedKeys(packages)) {
            const PackageFields pkg = fieldsOf(entry, name, packages.at(name));
            // Each view is copied into a string because Texts takes a std::string; the texts go in
            // the order listingDocument's initializer takes them.
            for (const std::string_view field :
                 {pkg.name, std::string_view(pkg.version), pkg.archStr, pkg.filename, pkg.url_path})
                (void)text(std::string(field));
            if (!pkg.md5.empty()) (void)text(pkg.md5);
            // Stops at the first bad package, which gives the same answer since Texts keeps only
            // the first bad text.
            if (text.bad()) return text.bad();
        }
        (void)text(platform);
    }
    (void)text(selection.productName);
    (void)text(selection.archFamily);
    return text.bad();
}

// Writes a value dumped with an indent of 2 as it stands depth levels deep.
void putValue(BufferedWriter& out, const json& v, int depth) {
    // dump(2) indents nested lines from column 0, so each line feed gets depth*2 more spaces: at
    // depth 4, {"a":1} becomes "{\n" + 8 spaces + "  \"a\": 1\n" + 8 spaces + "}".
    const std::string dumped = v.dump(2);
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    std::size_t from = 0;
    for (std::size_t nl = dumped.find('\n'); nl != std::string::npos;
         nl = dumped.find('\n', from)) {
        out.put(std::string_view(dumped).substr(from, nl + 1 - from));
        out.put(indent);
        from = nl + 1;
    }
    out.put(std::string_view(dumped).substr(from));
}

json packageDocument(const PackageFields& pkg) {
    return {
        {"name", std::string(pkg.name)},
        {"version", pkg.version},
        {"architecture", std::string(pkg.archStr)},
        {"file_name", std::string(pkg.filename)},
        {"repo_path", std::string(pkg.url_path)},
        {"md5", pkg.md5.empty() ? json(nullptr) : json(pkg.md5)},
    };
}

// Writes the document piece by piece: the keys in the order the document object keeps them
// (sorted), each package's part made only as it is written.
class DocumentWriter {
  public:
    // Writes the sorted keys before "platforms" at once; "product" sorts last and waits for
    // finish. Calls go: constructor, then beginPlatform, package and endPlatform for each
    // platform, then finish once.
    DocumentWriter(const Selection& selection, int fd) : selection_(selection), out_(fd) {
        out_.put("{\n  \"arch_family\": ");
        putValue(out_, json(selection.archFamily), 1);
        out_.put(",\n  \"format_version\": " + std::to_string(kListingFormatVersion) +
                 ",\n  \"platforms\": ");
    }

    // The first platform opens the array and later ones are preceded by a comma; "packages" is
    // written before "platform" because it sorts first.
    void beginPlatform() {
        out_.put(platforms_++ == 0 ? "[\n    {\n      \"packages\": "
                                   : ",\n    {\n      \"packages\": ");
        packages_ = 0;
    }

    void package(const PackageFields& pkg) {
        out_.put(packages_++ == 0 ? "[\n        " : ",\n        ");
        putValue(out_, packageDocument(pkg), 4);
    }

    void endPlatform(std::string_view platform) {
        // An empty array prints as "[]", as nlohmann's dump gives it; otherwise the array closes
        // on its own line at six spaces.
        out_.put(packages_ == 0 ? "[]" : "\n      ]");
        out_.put(",\n      \"platform\": ");
        putValue(out_, json(std::string(platform)), 3);
        out_.put("\n    }");
    }

    // Ends the document; returns the first write error.
    Status finish() {
        out_.put(platforms_ == 0 ? "[]" : "\n  ]");
        out_.put(",\n  \"product\": ");
        putValue(out_, json(selection_.productName), 1);
        out_.put("\n}\n");
        out_.flush();
        // Write errors are looked at only here, after the flush.
        if (out_.error() != 0) return fail(sysError("write", "standard output", out_.error()));
        return {};
    }

  private:
    const Selection& selection_;
    BufferedWriter out_;
    std::size_t platforms_ = 0;
    std::size_t packages_ = 0;
};

// The same message listingDocument gives, so both ways of writing fail alike.
tl::unexpected<Error> badTextError(const std::string& bad) {
    return fail("Cannot write the listing as JSON: " + quoteText(bad) + " is not valid UTF-8");
}

template <class Table>
Status writeDocument(const Selection& selection, const Table& packageTable, int fd) {
    // Every text is checked before the writer exists, since its constructor already writes; a bad
    // text leaves fd untouched.
    if (auto bad = firstBadText(selection, packageTable)) return badTextError(*bad);
    DocumentWriter writer(selection, fd);
    for (const std::string& platform : sortedKeys(packageTable)) {
        const auto& entry = packageTable.at(platform);
        const auto& table = packagesOf(entry);
        writer.beginPlatform();
        for (const std::string& name : sortedKeys(table))
            writer.package(fieldsOf(entry, name, table.at(name)));
        writer.endPlatform(platform);
    }
    return writer.finish();
}

// version and md5 are copied because the entry's views last only until the stream's next call.
PackageFields fieldsOf(const ListingEntry& entry) {
    return {entry.name,     std::string(entry.version), entry.archStr, entry.filename,
            entry.url_path, std::string(entry.md5)};
}

// Returns the first text of the stream's document, in the order listingDocument takes them,
// that is not UTF-8, or the stream's error.
Result<std::optional<std::string>> firstBadText(const Selection& selection, ListingStream& stream) {
    // Checks the texts in listingDocument's order: a platform's name is checked when its run of
    // entries ends, after its packages. The name is copied because the entry's views do not
    // outlive next().
    if (Status rewound = stream.rewind(); !rewound) return passOn(rewound);
    std::string platform;
    bool first = true;
    for (;;) {
        auto entry = stream.next();
        if (!entry) return passOn(entry);
        // For p1/a, p1/b, p2/c, reaching p2/c checks "p1" before c's fields; the end of the stream
        // checks the last platform.
        if (!*entry || (!first && (*entry)->platform != platform)) {
            if (!first && !isUtf8(platform)) return platform;
            if (!*entry) break;
        }
        const ListingEntry& pkg = **entry;
        platform.assign(pkg.platform);
        first = false;
        for (const std::string_view text :
             {pkg.name, pkg.version, pkg.archStr, pkg.filename, pkg.url_path, pkg.md5})
            if (!isUtf8(text)) return std::string(text);
    }
    // The product, then the architecture family, as listingDocument takes them.
    for (const std::string* text : {&selection.productName, &selection.archFamily})
        if (!isUtf8(*text)) return *text;
    return std::optional<std::string>();
}

}  // namespace

Status writeListingDocument(const Selection& selection, const PackageTable& packageTable, int fd) {
    return writeDocument(selection, packageTable, fd);
}

Status writeListingDocument(const Selection& selection, const ListingTable& listingTable, int fd) {
    return writeDocument(selection, listingTable, fd);
}

Status writeListingDocument(const Selection& selection, ListingStream& stream, int fd) {
    // The outer result carries the stream's error and the inner optional the bad text.
    auto bad = firstBadText(selection, stream);
    if (!bad) return passOn(bad);
    if (*bad) return badTextError(**bad);
    // The second pass starts again from the first package.
    if (Status rewound = stream.rewind(); !rewound) return rewound;
    DocumentWriter writer(selection, fd);
    std::string platform;
    bool first = true;
    for (;;) {
        auto entry = stream.next();
        if (!entry) return passOn(entry);
        if (!*entry) break;
        // Entries of one platform are assumed to be consecutive, as the stream's order gives them;
        // a platform met twice would make two platform objects.
        if (first || (*entry)->platform != platform) {
            if (!first) writer.endPlatform(platform);
            platform.assign((*entry)->platform);
            writer.beginPlatform();
            first = false;
        }
        writer.package(fieldsOf(**entry));
    }
    // An empty stream opens no platform, so finish writes "platforms": [].
    if (!first) writer.endPlatform(platform);
    return writer.finish();
}
