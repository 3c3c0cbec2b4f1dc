// Sample release trees for tests, benchmarks and demos: package files laid out as the vendor's
// repository lays them out, the package index (latest.txt), the checksum list (md5.txt) and
// the installer stubs below "misc/", written into a directory to be served over HTTP(S).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One file of a release tree.
struct RepoFile {
    std::string path;                    // below the release directory, no leading "/"
    std::optional<std::string> content;  // the bytes; when absent, `size` bytes made from `seed`
    std::uint64_t size = 0;
    std::uint32_t seed = 0;
    bool indexed = true;                      // has its line in latest.txt
    bool checksummed = true;                  // has its "<md5>  ./<path>" line in md5.txt
    std::optional<std::string> listedDigest;  // the digest md5.txt shows instead of the real one
};

struct SampleRepoOptions {
    std::string repoPath = "QAB/1.4";  // the release's Repo_Path below "/linuxrepo"
    // Canonical platform names; rhel, amazonlinux and sles platforms get rpm packages, the
    // others deb packages.
    std::vector<std::string> platforms = {"rhel7",           "rhel8",   "rhel9",    "amazonlinux2",
                                          "amazonlinux2023", "sles15",  "ubuntu20", "ubuntu22",
                                          "ubuntu24",        "debian11"};
    // Package names per platform and architecture; more than the defaults are made up.
    std::size_t packageCount = 3;
    std::string version = "14.3.0.1234";
    // Versions of every package in the index: the older ones (14.2.K.1000) come before the
    // current one, as a repository keeping its past builds lists them.
    std::size_t versionCount = 1;
    std::uint64_t packageSize = 4096;  // bytes of every package file
    std::uint32_t seed = 1;            // content differs between seeds
    bool arm = true;                   // aarch64/arm64 builds beside the x86-64 ones
    bool scripts = true;               // the qorvn-scripts package of every platform
    bool noise = true;  // index lines that are no packages, ppc64le builds, an older version
    bool stubs = true;  // misc/LinuxInstaller and misc/LinuxInstaller.ARM64
    bool crlf = false;  // latest.txt and md5.txt with "\r\n" line ends
};

// A release tree in the making: generated from options, then adjusted by the test.
class SampleRepo {
  public:
    explicit SampleRepo(SampleRepoOptions options = {});

    const SampleRepoOptions& options() const { return options_; }
    const std::vector<RepoFile>& files() const { return files_; }

    // Adds a file, replacing one with the same path.
    void add(RepoFile file);
    // Removes the file at path; false when there is none.
    bool remove(const std::string& path);
    // Returns the file at path, or nullptr.
    RepoFile* find(const std::string& path);

    // Raw lines written after the files' own lines (no terminator needed).
    void addIndexLine(std::string line) { extraIndex_.push_back(std::move(line)); }
    void addChecksumLine(std::string line) { extraChecksums_.push_back(std::move(line)); }
    // Replaces the whole of latest.txt or md5.txt with the given bytes.
    void setIndexText(std::string text) { indexText_ = std::move(text); }
    void setChecksumText(std::string text) { checksumText_ = std::move(text); }

    // Returns "/linuxrepo/" + repoPath: the release's address path below a server's base.
    std::string releaseUrlPath() const;

    // Writes the tree below root ("<root>/linuxrepo/<repoPath>/...") and returns the release
    // directory. Files are streamed, so large trees need little memory. With indexOnly only
    // latest.txt and md5.txt are written (their digests are still those of the contents).
    std::filesystem::path writeTo(const std::filesystem::path& root, bool indexOnly = false);

    // Returns the bytes of a file.
    static std::string contentOf(const RepoFile& file);
    // Returns the lower-case hex MD5 of a file's bytes.
    static std::string digestOf(const RepoFile& file);
    // Returns the text of latest.txt / md5.txt as writeTo writes it.
    std::string indexText() const;
    std::string checksumText() const;

  private:
    SampleRepoOptions options_;
    std::vector<RepoFile> files_;
    std::map<std::string, std::size_t> byPath_;
    std::vector<std::string> extraIndex_;
    std::vector<std::string> extraChecksums_;
    std::optional<std::string> indexText_;
    std::optional<std::string> checksumText_;
};

// Returns true for the platforms whose packages are rpm files (the rhel, amazonlinux and sles
// families); the others get deb files.
bool isRpmPlatform(std::string_view platform);

// Returns the path generation gives a package of a platform for an architecture word
// ("x86_64"/"aarch64" on rpm platforms, "amd64"/"arm64" on deb platforms), such as
// "rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm" or
// "ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb".
std::string packagePath(const SampleRepoOptions& options, const std::string& platform,
                        const std::string& name, const std::string& arch);

// Returns the package names generation uses, in order.
std::vector<std::string> packageNames(std::size_t count);

// Writes the built-in release catalog to dir/releaseinfo.json (for --inputdir).
void writeBuiltinCatalog(const std::filesystem::path& dir);

// Calls sink with n pseudo-random bytes made from seed, in chunks.
void generateBytes(std::uint64_t n, std::uint32_t seed,
                   const std::function<void(std::string_view)>& sink);

}  // namespace testsupport
