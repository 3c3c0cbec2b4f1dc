// The CycloneDX document of an installer, its package URLs and serial numbers.
#include "installer/sbom.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "util/text.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Lower case, used both to write digests and to check them after toLower.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The latest second of the year 9999, the last a four-digit year can write.
constexpr std::int64_t kLastTime = 253402300799;

// Only ASCII ranges, so unlike isalnum the result does not depend on the locale.
bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for any byte that is not a hex digit, which callers test to reject input.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendPercent(std::string& out, unsigned char c) {
    // Escapes use upper-case hex: a space, byte 0x20, becomes "%20".
    static constexpr std::string_view kUpper = "0123456789ABCDEF";
    out += '%';
    out += kUpper[c >> 4];
    out += kUpper[c & 15];
}

// Two lower-case digits per byte, high nibble first: byte 0xAB gives "ab".
std::string hexOf(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

// Returns the UUID text of 16 bytes after stamping its version and the RFC 4122 variant.
std::string uuidText(std::array<unsigned char, 16> bytes, unsigned version) {
    // The version goes in the high nibble of byte 6 (version 4 gives 0x4_), and byte 8 gets its
    // top two bits set to 10.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | (version << 4));
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = hexOf(bytes);
    // Groups the 32 hex digits as 8-4-4-4-12.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// A purl part: ASCII letters, digits, ".-_~" and ":" stay, every other byte is encoded.
std::string purlEncode(std::string_view text) {
    std::string out;
    // Bytes are taken as unsigned, so each byte of a multi-byte UTF-8 character is escaped alone:
    // "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if (isAsciiAlnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == ':')
            out += static_cast<char>(c);
        else
            appendPercent(out, c);
    }
    return out;
}

// Returns the address as a URI without its user information (a name and password given for
// the repository stay out of the document): the characters RFC 3986 allows in it stay ("[" and
// "]" only in the authority, "%" only before two hex digits), every other byte is
// percent-encoded.
std::string uriText(std::string_view address) {
    // The unreserved and reserved characters that stay as they are anywhere in the address.
    static constexpr std::string_view kKept = "-._~:/?#@!$&'()*+,;=";
    std::string url(address);
    std::size_t authorityEnd = 0;
    // Without "://" authorityEnd stays 0, so no part counts as authority and "[" and "]" are
    // escaped everywhere.
    if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        // find_first_of gives npos when no "/", "?" or "#" follows, and min turns that into the
        // end of the text.
        authorityEnd = std::min(url.size(), url.find_first_of("/?#", start));
        const std::size_t at = url.rfind('@', authorityEnd - 1);
        if (at != std::string::npos && at >= start) {
            url.erase(start, at + 1 - start);
            // The authority shrinks by the number of characters erased, so the bracket test below
            // still lines up.
            authorityEnd -= at + 1 - start;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        // A "%" followed by two hex digits is kept as an escape; any other "%" is itself encoded,
        // so "%zz" becomes "%25zz".
        const bool escape = c == '%' && i + 2 < url.size() &&
                            hexValue(static_cast<unsigned char>(url[i + 1])) >= 0 &&
                            hexValue(static_cast<unsigned char>(url[i + 2])) >= 0;
        if (isAsciiAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos ||
            escape || ((c == '[' || c == ']') && i < authorityEnd))
            out += static_cast<char>(c);
        else
            appendPercent(out, c);
    }
    return out;
}

// Builds the document's texts, keeping the first problem with a text to report it.
class Checked {
  public:
    // Returns text as a JSON string; notes it when it is not UTF-8.
    Json text(std::string_view what, const std::string& value) {
        // Only the first problem is kept, and the value is returned anyway, so the document keeps
        // being built and the problem is reported at the end.
        if (!problem_ && !isUtf8(value))
            problem_ = std::string(what) + " " + quoteText(value) + " is not valid UTF-8";
        return value;
    }

    // Appends the digest in lower case to hashes under alg, nothing when it is empty; notes a
    // digest that is not hex of the given length.
    void addHash(Json& hashes, std::string_view alg, std::size_t length, std::string_view what,
                 const std::string& digest) {
        // An empty digest is left out of the document and is not a problem.
        if (digest.empty()) return;
        std::string lower = toLower(digest);
        // Checked after lowering, so upper-case input passes; MD5 needs 32 digits and SHA-256
        // needs 64.
        if (lower.size() != length || lower.find_first_not_of(kHexDigits) != std::string::npos) {
            if (!problem_)
                problem_ = "the " + std::string(alg) + " " + quoteText(digest) + " of " +
                           std::string(what) + " is not " + std::to_string(length) + " hex digits";
            return;
        }
        hashes.push_back({{"alg", alg}, {"content", std::move(lower)}});
    }

    void note(std::string text) {
        if (!problem_) problem_ = std::move(text);
    }
    const std::optional<std::string>& problem() const { return problem_; }

  private:
    std::optional<std::string> problem_;
};

// Hands out bom-refs, each unique in the document: a repeated one gets "#2", "#3" and so on.
class Refs {
  public:
    std::string take(const std::string& wanted) {
        std::string ref = wanted;
        // The first wanted "x" stays "x" and a repeated one becomes "x#2"; if "x#2" was itself
        // taken earlier, the loop goes on to "x#3".
        for (int n = 2; !used_.insert(ref).second; ++n) ref = wanted + "#" + std::to_string(n);
        return ref;
    }

  private:
    std::set<std::string> used_;
};

Json hashesOf(Checked& checked, std::string_view what, const std::string& md5,
              const std::string& sha256) {
    // MD5 is added before SHA-256, and an array with neither stays empty.
    Json hashes = Json::array();
    checked.addHash(hashes, "MD5", 32, what, md5);
    checked.addHash(hashes, "SHA-256", 64, what, sha256);
    return hashes;
}

Json packageComponent(Checked& checked, Refs& refs, const SbomPackage& pkg) {
    const std::string what = "package " + quoteText(pkg.name);
    // A nameless package is noted as a problem, but its component is still built, so the same pass
    // can find further problems.
    if (pkg.name.empty()) checked.note("a package of " + quoteText(pkg.fileName) + " has no name");
    // The purl also serves as the wanted bom-ref, so two packages with equal purls get "purl" and
    // "purl#2".
    const std::string purl = packageUrl(pkg);
    Json component = {
        {"type", "library"},
        {"bom-ref", refs.take(purl)},
        {"name", checked.text("the package name", pkg.name)},
    };
    if (!pkg.version.empty()) component["version"] = checked.text(what + " version", pkg.version);
    if (Json hashes = hashesOf(checked, what, pkg.md5, pkg.sha256); !hashes.empty())
        component["hashes"] = std::move(hashes);
    // Not passed through checked.text: purlEncode leaves only ASCII, so the purl is always valid
    // UTF-8.
    component["purl"] = purl;
    // Any bytes of the address survive: those a URI cannot carry are percent-encoded.
    if (!pkg.url.empty()) {
        component["externalReferences"] =
            Json::array({{{"type", "distribution"}, {"url", uriText(pkg.url)}}});
    }
    Json properties = Json::array();
    const auto property = [&](std::string_view name, std::string_view label,
                              const std::string& value) {
        // Empty values are left out, and an array left empty adds no "properties" key.
        if (!value.empty())
            properties.push_back(
                {{"name", name}, {"value", checked.text(what + " " + std::string(label), value)}});
    };
    property("veqlpkg:architecture", "architecture", pkg.architecture);
    property("veqlpkg:file_name", "file name", pkg.fileName);
    property("veqlpkg:platform", "platform", pkg.platform);
    if (!properties.empty()) component["properties"] = std::move(properties);
    return component;
}

}  // namespace

Status systemRandomBytes(std::span<unsigned char> out) {
    // RAND_bytes takes an int length, so larger requests are refused; any return other than 1
    // counts as failure.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return fail("Cannot draw random bytes: the random generator is not seeded");
    return {};
}

Result<std::string> nameBasedUuid(std::string_view nameSpace, std::string_view name) {
    std::string input;
    // All hyphens are dropped, then both the full length (36) and the number of hex digits left
    // (32) are checked.
    for (char c : nameSpace) {
        if (c == '-') continue;
        input += c;
    }
    if (nameSpace.size() != 36 || input.size() != 32 ||
        std::any_of(input.begin(), input.end(),
                    [](char c) { return hexValue(static_cast<unsigned char>(c)) < 0; }))
        return fail("Not a UUID: " + quoteText(nameSpace));
    std::string data;
    // Each pair of hex digits becomes one byte, giving the 16 namespace bytes that go before the
    // name.
    for (std::size_t i = 0; i < 32; i += 2)
        data += static_cast<char>(hexValue(static_cast<unsigned char>(input[i])) * 16 +
                                  hexValue(static_cast<unsigned char>(input[i + 1])));
    data.append(name);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The first 16 bytes of the SHA-1 of namespace bytes and name make the UUID, so a digest
    // shorter than that is refused.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length < 16)
        return fail("Cannot make a name-based UUID: SHA-1 is unavailable");
    std::array<unsigned char, 16> bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // Version 5 marks the result as name-based from SHA-1.
    return uuidText(bytes, 5);
}

Result<std::string> randomUuid(const RandomBytes& random) {
    std::array<unsigned char, 16> bytes{};
    if (Status drawn = random(bytes); !drawn) return fail(drawn.error());
    // A failure of the random source is passed on as it stands; version 4 marks the bytes as
    // random.
    return uuidText(bytes, 4);
}

std::string packageUrl(const SbomPackage& pkg) {
    const bool deb = pkg.type == PackageType::Deb;
    std::string purl = deb ? "pkg:deb/" : "pkg:rpm/";
    // Only Debian names are lower-cased; RPM names keep their case.
    purl += purlEncode(deb ? toLower(pkg.name) : pkg.name);
    if (!pkg.version.empty()) purl.append("@").append(purlEncode(pkg.version));
    char separator = '?';
    for (const auto& [key, value] :
         {std::pair{"arch", &pkg.architecture}, std::pair{"distro", &pkg.platform}}) {
        if (value->empty()) continue;
        purl.append(1, separator).append(key).append("=").append(purlEncode(*value));
        separator = '&';
    }
    return purl;
}

Result<std::string> isoUtcTime(std::int64_t seconds) {
    // Checked before any conversion so that the year always has four digits and the text fits the
    // buffer below.
    if (seconds < 0 || seconds > kLastTime)
        return fail("The time " + std::to_string(seconds) + " lies outside the years 1970 to 9999");
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (::gmtime_r(&time, &utc) == nullptr)
        return fail("The time " + std::to_string(seconds) + " cannot be converted");
    char text[32];
    // The format gives 20 characters, such as "2024-03-05T17:42:00Z", well within the 32-byte
    // buffer.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

Result<std::string> sbomDocument(const SbomInput& input, const RandomBytes& random) {
    const auto failed = [](const std::string& why) {
        return fail("Cannot write the bill of materials: " + why);
    };
    Checked checked;
    Refs refs;

    const SbomFile& installer = input.installer;
    const std::string installerWhat = "the installer " + quoteText(installer.name);
    // Only the installer must have a SHA-256; the stub, packages and files may leave out their
    // digests.
    if (installer.sha256.empty()) return failed(installerWhat + " has no SHA-256");
    Json installerHashes = hashesOf(checked, installerWhat, installer.md5, installer.sha256);
    // A bad installer digest is reported at once, before any time or serial number is worked out.
    if (checked.problem()) return failed(*checked.problem());

    // The source date, when present, wins over the build time.
    auto timestamp = isoUtcTime(input.sourceDate.value_or(input.buildTime));
    if (!timestamp) return failed(timestamp.error().text);
    // With a source date the serial comes from the lower-cased installer SHA-256, so the same
    // installer gets the same serial; otherwise it is random.
    auto serial = input.sourceDate ? nameBasedUuid(kSbomSerialNamespace, toLower(installer.sha256))
                                   : randomUuid(random);
    if (!serial) return failed(serial.error().text);

    // Taken first, and each kind of part has its own prefix ("installer:", "stub:", "file:"), so
    // the installer's ref keeps its wanted form.
    const std::string installerRef = refs.take("installer:" + installer.name);
    Json installerComponent = {
        {"type", "application"},
        {"bom-ref", installerRef},
        {"name", checked.text("the installer name", installer.name)},
    };
    if (!installer.version.empty())
        installerComponent["version"] = checked.text(installerWhat + " release", installer.version);
    installerComponent["hashes"] = std::move(installerHashes);

    Json components = Json::array();
    Json dependsOn = Json::array();
    // Each component added also becomes a dependency of the installer, in the order added: stub,
    // sorted packages, sorted files.
    const auto add = [&](Json component) {
        dependsOn.push_back(component["bom-ref"]);
        components.push_back(std::move(component));
    };

    if (input.stub) {
        const std::string what = "the stub " + quoteText(input.stub->name);
        Json stub = {
            {"type", "application"},
            {"bom-ref", refs.take("stub:" + input.stub->name)},
            {"name", checked.text("the stub name", input.stub->name)},
        };
        if (!input.stub->version.empty())
            stub["version"] = checked.text(what + " version", input.stub->version);
        stub["description"] = "Self-extracting installer stub";
        if (Json hashes = hashesOf(checked, what, input.stub->md5, input.stub->sha256);
            !hashes.empty())
            stub["hashes"] = std::move(hashes);
        add(std::move(stub));
    }

    std::vector<const SbomPackage*> packages;
    for (const SbomPackage& pkg : input.packages) packages.push_back(&pkg);
    // Sorting by these fields makes the order of the components independent of the order the
    // packages came in.
    std::sort(packages.begin(), packages.end(), [](const SbomPackage* a, const SbomPackage* b) {
        return std::tie(a->name, a->version, a->architecture, a->platform, a->fileName, a->url) <
               std::tie(b->name, b->version, b->architecture, b->platform, b->fileName, b->url);
    });
    for (const SbomPackage* pkg : packages) add(packageComponent(checked, refs, *pkg));

    std::vector<const SbomFile*> files;
    for (const SbomFile& file : input.managementFiles) files.push_back(&file);
    // Management files are sorted by name, so the document does not depend on the bundle order.
    std::sort(files.begin(), files.end(),
              [](const SbomFile* a, const SbomFile* b) { return a->name < b->name; });
    for (const SbomFile* file : files) {
        const std::string what = "the management file " + quoteText(file->name);
        Json component = {
            {"type", "file"},
            {"bom-ref", refs.take("file:" + file->name)},
            {"name", checked.text("the management file name", file->name)},
        };
        Json hashes = Json::array();
        // Management files carry only a SHA-256, so no MD5 is looked at.
        checked.addHash(hashes, "SHA-256", 64, what, file->sha256);
        if (!hashes.empty()) component["hashes"] = std::move(hashes);
        add(std::move(component));
    }

    // ordered_json keeps the keys in the order written here in the output.
    Json document = {
        {"$schema", "http://cyclonedx.org/schema/bom-1.5.schema.json"},
        {"bomFormat", "CycloneDX"},
        {"specVersion", "1.5"},
        {"serialNumber", "urn:uuid:" + *serial},
        {"version", 1},
        {"metadata",
         {
             {"timestamp", *timestamp},
             {"tools",
              {{"components", Json::array({{
                                  {"type", "application"},
                                  {"name", checked.text("the tool name", input.toolName)},
                                  {"version", checked.text("the tool version", input.toolVersion)},
                              }})}}},
             {"component", std::move(installerComponent)},
         }},
        {"components", std::move(components)},
        {"dependencies",
         Json::array({{{"ref", installerRef}, {"dependsOn", std::move(dependsOn)}}})},
    };
    // A text problem noted anywhere in the pass fails the whole document, and only the first such
    // problem is reported.
    if (checked.problem()) return failed(*checked.problem());
    // Indented by two spaces and ended by a newline.
    return document.dump(2) + "\n";
}
