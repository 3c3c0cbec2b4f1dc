// SampleRepo: generation of release trees and writing them out.
#include "support/repo_fixture.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "catalog/document.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Version in the qorvn-scripts file names; it is fixed, so those files do not follow
// options.version.
constexpr const char* kScriptsVersion = "1.0.0.1";
// Version of the unindexed older build that noise adds; its 14.2.0 part can never equal the past
// versions 14.2.K.1000, whose K starts at 1.
constexpr const char* kOlderVersion = "14.2.0.900";
// Total stub length: the 64-byte header plus 8128 generated bytes.
constexpr std::uint64_t kStubSize = 8192;

// substr stops at the end of text, so a text shorter than prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The distribution tag of an rpm platform ("el8", "amzn2", "suse15").
std::string rpmTag(const std::string& platform) {
    // Keeps what follows the family name, so "amazonlinux2023" gives "amzn2023"; a platform of no
    // known family comes back unchanged.
    if (startsWith(platform, "rhel")) return "el" + platform.substr(4);
    if (startsWith(platform, "amazonlinux")) return "amzn" + platform.substr(11);
    if (startsWith(platform, "sles")) return "suse" + platform.substr(4);
    return platform;
}

// The short name of a deb platform in its architecture directories ("ub22", "deb11").
std::string debShort(const std::string& platform) {
    // Replaces only the family prefix, so "debian12" gives "deb12"; other names pass through
    // whole.
    if (startsWith(platform, "ubuntu")) return "ub" + platform.substr(6);
    if (startsWith(platform, "debian")) return "deb" + platform.substr(6);
    return platform;
}

// A stable seed per text, so that a tree is the same for the same options.
std::uint32_t seedOf(std::string_view text, std::uint32_t base) {
    // Starts from a fixed value xored with base, then xors in each byte and multiplies, so the
    // result depends on every byte, their order and options.seed.
    std::uint32_t h = 2166136261u ^ base;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// Writes n in base 26 with letters, most significant first: 0 gives "a", 6 gives "g", 27 gives
// "bb"; the do-loop makes 0 yield one letter, not an empty string.
std::string lettersFor(std::size_t n) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('a' + n % 26));
        n /= 26;
    } while (n > 0);
    return s;
}

// A small file that looks like the start of an ELF executable of the given machine.
std::string stubContent(std::uint16_t machine, std::uint32_t seed) {
    // Zeroed 64-byte header: only the identification bytes and the fields set below are non-zero,
    // and the rest up to kStubSize comes from generateBytes.
    std::string bytes(64, '\0');
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    for (std::size_t i = 0; i < sizeof ident; ++i) bytes[i] = static_cast<char>(ident[i]);
    bytes[16] = 2;  // executable
    // The machine number is stored low byte first, across offsets 18 and 19.
    bytes[18] = static_cast<char>(machine & 0xff);
    bytes[19] = static_cast<char>(machine >> 8);
    bytes[20] = 1;
    // kStubSize - 64 = 8128 generated bytes follow, so each stub is 8192 bytes long and its body
    // differs with seed.
    generateBytes(kStubSize - bytes.size(), seed,
                  [&bytes](std::string_view chunk) { bytes.append(chunk); });
    return bytes;
}

// Deleter that lets unique_ptr release the OpenSSL digest context with EVP_MD_CTX_free when the
// Md5 object goes away.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Md5 {
  public:
    // Throws when the context cannot be allocated or set up for MD5, so update and hex only run on
    // an initialised context.
    Md5() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
            throw std::runtime_error("md5: cannot initialise");
    }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    // Finalises the digest, so each Md5 object is meant to yield one digest; each byte becomes two
    // lower-case hex characters, high nibble first, 32 characters for MD5.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &len);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 0xf];
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Streams a file's bytes into sink.
void produce(const RepoFile& file, const std::function<void(std::string_view)>& sink) {
    // Fixed content takes precedence: size and seed are then ignored and the bytes reach sink in a
    // single call.
    if (file.content) {
        sink(*file.content);
    } else {
        generateBytes(file.size, file.seed, sink);
    }
}

}  // namespace

void generateBytes(std::uint64_t n, std::uint32_t seed,
                   const std::function<void(std::string_view)>& sink) {
    // The start state depends only on seed, so the same seed always gives the same byte sequence,
    // and a shorter file is a prefix of a longer one with that seed.
    std::uint64_t state = 0x9e3779b97f4a7c15ull * (static_cast<std::uint64_t>(seed) + 1);
    std::string chunk;
    chunk.reserve(64 * 1024);
    while (n > 0) {
        chunk.clear();
        // Fills chunks of at most 64 KiB before handing each to sink; n = 70000 gives a 65536-byte
        // chunk then a 4464-byte one, and n = 0 never calls sink.
        while (chunk.size() < 64 * 1024 && n > 0) {
            // splitmix64
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            z ^= z >> 31;
            // Takes each 64-bit word low byte first; when fewer than 8 bytes remain, the rest of
            // that word is dropped.
            for (int i = 0; i < 8 && n > 0; ++i, --n) chunk += static_cast<char>(z >> (8 * i));
        }
        sink(chunk);
    }
}

// Matches the family name anywhere in the text, whereas rpmTag only matches at the start, so
// "amazon2" counts as rpm yet keeps its name as its tag.
bool isRpmPlatform(std::string_view platform) {
    return platform.find("rhel") != std::string_view::npos ||
           platform.find("amazon") != std::string_view::npos ||
           platform.find("sles") != std::string_view::npos;
}

// The first six names are fixed; from index 6 on, names are built from letters of the index, so
// count 8 adds "agent-ext-g" and "agent-ext-h".
std::vector<std::string> packageNames(std::size_t count) {
    static const char* const kKnown[] = {"agent-core", "agent-tools", "agent-fim",
                                         "agent-av",   "agent-edr",   "agent-netmon"};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < std::size(kKnown)) {
            names.emplace_back(kKnown[i]);
        } else {
            names.push_back("agent-ext-" + lettersFor(i));  // package names hold no digits
        }
    }
    return names;
}

std::string packagePath(const SampleRepoOptions& options, const std::string& platform,
                        const std::string& name, const std::string& arch) {
    // rpm files sit directly in an architecture directory and carry release 1 and the distribution
    // tag; deb files sit in "<short>_<arch>", so "debian11" with "arm64" gives
    // "debian11/deb11_arm64/<name>_<version>_arm64.deb".
    if (isRpmPlatform(platform)) {
        return platform + "/" + arch + "/" + name + "-" + options.version + "-1." +
               rpmTag(platform) + "." + arch + ".rpm";
    }
    const std::string dir = debShort(platform) + "_" + arch;
    return platform + "/" + dir + "/" + name + "_" + options.version + "_" + arch + ".deb";
}

// Builds files platform by platform: packages per architecture and name (past versions, then
// current), then scripts, then noise; README and stubs come last. Because add keeps positions,
// this is the line order of latest.txt and md5.txt.
SampleRepo::SampleRepo(SampleRepoOptions options) : options_(std::move(options)) {
    const auto names = packageNames(options_.packageCount);
    auto addGenerated = [this](std::string path, std::uint64_t size, std::uint32_t seed,
                               bool indexed) {
        RepoFile file;
        file.path = std::move(path);
        file.size = size;
        file.seed = seed;
        file.indexed = indexed;
        add(std::move(file));
    };
    // Deb file names carry no distribution, so platforms list the same names; the repository
    // holds one build per name, and so do these trees: deb contents depend on the file name.
    auto addPackage = [&](const std::string& path) {
        // The name is the text after the last slash; the size > 4 test rules out a bare ".deb".
        // rpm files are seeded by their whole path, so their bytes differ between platforms and
        // directories.
        const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        const bool deb = name.size() > 4 && name.substr(name.size() - 4) == ".deb";
        addGenerated(path, options_.packageSize, seedOf(deb ? name : path, options_.seed), true);
    };

    for (const auto& platform : options_.platforms) {
        const bool rpm = isRpmPlatform(platform);
        // The x86 architecture comes first, then the ARM one when options.arm is set; the words
        // differ between rpm and deb platforms.
        std::vector<std::string> arches{rpm ? "x86_64" : "amd64"};
        if (options_.arm) arches.push_back(rpm ? "aarch64" : "arm64");
        for (const auto& arch : arches) {
            for (const auto& name : names) {
                // Counts k down from versionCount - 1 to 1, so versionCount 3 adds 14.2.2.1000 and
                // 14.2.1.1000 before the current version; 0 and 1 add no past versions.
                for (std::size_t k = options_.versionCount; k-- > 1;) {
                    SampleRepoOptions past = options_;
                    past.version = "14.2." + std::to_string(k) + ".1000";
                    addPackage(packagePath(past, platform, name, arch));
                }
                addPackage(packagePath(options_, platform, name, arch));
            }
        }
        if (options_.scripts) {
            // One noarch file, the same bytes wherever it lies.
            if (rpm) {
                const std::string file =
                    std::string("qorvn-scripts-") + kScriptsVersion + "-1.noarch.rpm";
                // The rpm file is written once per architecture directory, always seeded by its
                // file name, so every copy on every platform holds the same bytes.
                for (const auto& arch : arches) {
                    addGenerated(platform + "/pool/main/qorvn-scripts/" + arch + "/" + file,
                                 options_.packageSize, seedOf(file, options_.seed), true);
                }
            } else {
                const std::string file =
                    std::string("qorvn-scripts_") + kScriptsVersion + "_all.deb";
                addGenerated(platform + "/pool/main/qorvn-scripts/" + file, options_.packageSize,
                             seedOf(file, options_.seed), true);
            }
        }
        // Noise needs a package name, so with packageCount 0 only README is added.
        if (options_.noise && !names.empty()) {
            const std::string& first = names.front();
            if (rpm) {
                // Indexed lines that name no package file, with small fixed lengths.
                addGenerated(platform + "/x86_64/repodata/repomd.xml", 300,
                             seedOf(platform + "repomd", options_.seed), true);
                // A ppc64le build beside the generated architectures, indexed and seeded by path
                // like other rpm packages.
                addPackage(platform + "/ppc64le/" + first + "-" + options_.version + "-1." +
                           rpmTag(platform) + ".ppc64le.rpm");
                // An older build of the first package that is in the tree and in md5.txt but not
                // in latest.txt, since indexed is false while checksummed keeps its default.
                SampleRepoOptions older = options_;
                older.version = kOlderVersion;
                addGenerated(packagePath(older, platform, first, "x86_64"), options_.packageSize,
                             seedOf(platform + "older", options_.seed), false);
            } else {
                // Deb noise: a Packages.gz beside the amd64 packages and a Release file, both
                // indexed.
                addGenerated(platform + "/" + debShort(platform) + "_amd64/Packages.gz", 200,
                             seedOf(platform + "Packages", options_.seed), true);
                addGenerated(platform + "/dists/stable/Release", 120,
                             seedOf(platform + "Release", options_.seed), true);
                SampleRepoOptions older = options_;
                older.version = kOlderVersion;
                addGenerated(packagePath(older, platform, first, "amd64"), options_.packageSize,
                             seedOf(platform + "older", options_.seed), false);
            }
        }
    }
    // README sits at the release root, outside every platform directory.
    if (options_.noise) addGenerated("README.txt", 100, seedOf("README", options_.seed), true);
    // Stubs carry fixed content, so their size and seed stay unused; they are indexed and
    // checksummed by default.
    if (options_.stubs) {
        RepoFile x86;
        x86.path = "misc/LinuxInstaller";
        x86.content = stubContent(0x3e, seedOf("stub", options_.seed));
        RepoFile arm;
        arm.path = "misc/LinuxInstaller.ARM64";
        arm.content = stubContent(0xb7, seedOf("stub-arm", options_.seed));
        add(std::move(x86));
        add(std::move(arm));
    }
}

// Replacing keeps the old entry's position, so a replaced file keeps its place in both lists; a
// new path goes to the end.
void SampleRepo::add(RepoFile file) {
    if (auto it = byPath_.find(file.path); it != byPath_.end()) {
        files_[it->second] = std::move(file);
        return;
    }
    byPath_[file.path] = files_.size();
    files_.push_back(std::move(file));
}

bool SampleRepo::remove(const std::string& path) {
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return false;
    // Erasing shifts every later file down one place, so the whole path map is rebuilt from the
    // vector.
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(it->second));
    byPath_.clear();
    for (std::size_t i = 0; i < files_.size(); ++i) byPath_[files_[i].path] = i;
    return true;
}

// The pointer refers into files_ and holds only until the next add or remove, which may move
// elements or reallocate the vector.
RepoFile* SampleRepo::find(const std::string& path) {
    auto it = byPath_.find(path);
    return it == byPath_.end() ? nullptr : &files_[it->second];
}

std::string SampleRepo::releaseUrlPath() const { return "/linuxrepo/" + options_.repoPath; }

// Gathers the whole file in memory, unlike digestOf and writeTo, which stream it.
std::string SampleRepo::contentOf(const RepoFile& file) {
    std::string bytes;
    produce(file, [&bytes](std::string_view chunk) { bytes.append(chunk); });
    return bytes;
}

// Regenerates the bytes on each call, so a digest costs one pass over the file but needs no stored
// content.
std::string SampleRepo::digestOf(const RepoFile& file) {
    Md5 md5;
    produce(file, [&md5](std::string_view chunk) { md5.update(chunk); });
    return md5.hex();
}

std::string SampleRepo::indexText() const {
    // A text set with setIndexText is returned as it stands, ignoring files and extra lines.
    if (indexText_) return *indexText_;
    const char* eol = options_.crlf ? "\r\n" : "\n";
    std::string text;
    for (const auto& file : files_) {
        // Lines follow files_ order; unindexed files are left out.
        if (file.indexed) text += file.path + eol;
    }
    for (const auto& line : extraIndex_) text += line + eol;
    return text;
}

std::string SampleRepo::checksumText() const {
    if (checksumText_) return *checksumText_;
    const char* eol = options_.crlf ? "\r\n" : "\n";
    std::string text;
    for (const auto& file : files_) {
        // listedDigest replaces only the printed MD5, not the bytes, so a test can make md5.txt
        // disagree with the file.
        if (!file.checksummed) continue;
        text +=
            (file.listedDigest ? *file.listedDigest : digestOf(file)) + "  ./" + file.path + eol;
    }
    for (const auto& line : extraChecksums_) text += line + eol;
    return text;
}

// The release directory is created even with indexOnly, so the two lists always have a directory
// to go into.
fs::path SampleRepo::writeTo(const fs::path& root, bool indexOnly) {
    const fs::path release = root / "linuxrepo" / options_.repoPath;
    fs::create_directories(release);
    if (!indexOnly) {
        for (const auto& file : files_) {
            const fs::path target = release / file.path;
            // Paths may nest several levels, so each file's own parent directory is created.
            fs::create_directories(target.parent_path());
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            produce(file, [&out](std::string_view chunk) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            });
            // Closing before the check makes a failed flush on close show up in the stream state.
            out.close();
            if (!out) throw std::runtime_error("cannot write " + target.string());
        }
    }
    // Both lists are written after the tree and in binary, so "\r\n" line ends from crlf reach the
    // file unchanged.
    for (const auto& [name, text] : {std::pair<const char*, std::string>{"latest.txt", indexText()},
                                     {"md5.txt", checksumText()}}) {
        std::ofstream out(release / name, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + (release / name).string());
    }
    return release;
}

void writeBuiltinCatalog(const fs::path& dir) {
    fs::create_directories(dir);
    // The catalog is written in binary without changes, so the file matches builtinReleaseInfo
    // byte for byte.
    const std::string_view doc = builtinReleaseInfo();
    std::ofstream out(dir / "releaseinfo.json", std::ios::binary | std::ios::trunc);
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + (dir / "releaseinfo.json").string());
}

}  // namespace testsupport
