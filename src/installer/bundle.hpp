// The package bundle (a gzip-compressed GNU tar of listed files plus their md5sum.txt) and
// checksum files in the tool's line format ("<md5> <base name>\n"), such as MD5SUMS.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/build_context.hpp"
#include "installer/tar_writer.hpp"
#include "util/digest_pipe.hpp"
#include "util/error.hpp"
#include "util/md5.hpp"
#include "util/progress_line.hpp"

class Console;

// The file names the build writes: the output directory's checksum lists and the bundle's own.
inline constexpr const char* kMd5SumsName = "MD5SUMS";
inline constexpr const char* kSha256SumsName = "SHA256SUMS";
inline constexpr const char* kSha256SignatureName = "SHA256SUMS.gpg";  // --sign
inline constexpr const char* kMd5SumName = "md5sum.txt";

// The SHA-256 of each member's content, by the name it was listed under.
using MemberDigests = std::map<std::string, std::string>;

// Writes the bundle at bundlePath from names (relative to the temporary directory) followed by
// their md5sum.txt, replacing any earlier bundle, and returns (also after a failed archive)
// with the working directory back at the run's working directory and no md5sum.txt left. Every byte
// of the bundle file is also added to digest when one is given, and with memberSha256 the SHA-256
// of each listed file is taken as it is bundled. Its failures ("Error creating md5sum for bundle",
// "Error creating archive: <cause>") end the run with a dated log line and no clean-up.
[[nodiscard]] Status bundlePackages(const BuildContext& build, const std::string& bundlePath,
                                    const std::vector<std::string>& names, Md5* digest = nullptr,
                                    MemberDigests* memberSha256 = nullptr);

// Writes the same bundle as the form above, byte for byte, onto out (such as the rest of an
// installer's staging file after its stub), with the same lines, working directory and
// failures, except that a write error of out is passed on as out gave it (for an installer's
// file "write <path>: <reason>", ending the run like any failed write of the installer). With
// staleMember, a package bundled from its cache entry (see createArchive) that could not be
// read whole or did not match its digest puts its listed name there: out then holds a bundle
// that must not be used.
[[nodiscard]] Status bundlePackages(const BuildContext& build, ByteSink& out,
                                    const std::vector<std::string>& names,
                                    MemberDigests* memberSha256 = nullptr,
                                    std::string* staleMember = nullptr);

// Writes a gzip-compressed GNU tar of names (resolved against the current directory, each a
// member under its last path element, the name md5sum.txt gives it) to archivePath, created or
// truncated, adding every byte written to digest when one is given; returns the first error, the
// partial archive then stays. With a source date the gzip header and every member carry that
// time (applySourceDate). Counts on the run's progress line when there is one. With
// memberSha256 each name gets the SHA-256 of the content bundled for it.
[[nodiscard]] Status createArchive(const BuildContext& build, const std::vector<std::string>& names,
                                   const std::string& archivePath, Md5* digest = nullptr,
                                   MemberDigests* memberSha256 = nullptr);

// Writes the archive of the form above onto out; returns the first error, of a member or of
// out. A name that a package of the build's table with a cache entry (Package::cacheEntry)
// lies under is read from that entry, as the copy in the temporary directory it stands for
// (owned by this process, its times the time it is bundled), and its MD5 is checked as it is
// bundled; when the entry cannot be read whole or does not match, the error says so and, with
// staleMember, the name is put there.
[[nodiscard]] Status createArchive(const BuildContext& build, const std::vector<std::string>& names,
                                   ByteSink& out, MemberDigests* memberSha256 = nullptr,
                                   std::string* staleMember = nullptr);

// A listed file whose bytes are read from a cache entry, and the MD5 they must have.
struct CachedMember {
    std::string entry;
    std::string md5;
};

// Appends the file at name as one member named by its last path element (mode 0640, its ids,
// names, size and times, or with a sourceDate the fixed values of applySourceDate), counting
// its bytes on progress when set; returns the system's or the tar writer's error, such as for
// a file that changed size meanwhile. With contentSha256 the SHA-256 of the content written
// is put there. With cached the bytes come from its entry instead, with this process's ids
// and the current time, and a content that does not have its MD5 is an error once written.
// The digests are taken on the thread of digests while the next bytes are written.
[[nodiscard]] Status addToArchive(TarWriter& tar, const std::string& name, DigestPipe& digests,
                                  std::optional<std::int64_t> sourceDate = std::nullopt,
                                  ProgressLine* progress = nullptr,
                                  std::string* contentSha256 = nullptr,
                                  const CachedMember* cached = nullptr);

// Appends one "<md5> <base name>" line per path to checksumPath (created when absent), taking
// a package's digest from the build's packageTable for the package whose file lies at that path
// and digesting other files from disk; returns an error when the file cannot be opened, a digest
// fails or a write fails ("Writing to <path>: <reason>").
[[nodiscard]] Status createMD5SumFile(const BuildContext& build,
                                      const std::vector<std::string>& paths,
                                      const std::string& checksumPath);

// Makes "<digest> <base name of path>" the one line of that name in checksumPath (created when
// absent, never through a symbolic link) under an exclusive lock of the list: appended, or the
// list rewritten without the name's earlier line (see ChecksumList::put); kind names the list
// in the open error ("Error create <kind> file ..."), a failed write is "Writing to <path>:
// <reason>".
[[nodiscard]] Status appendChecksumLine(const std::string& digest, const std::string& path,
                                        const std::string& checksumPath,
                                        std::string_view kind = "md5");

// Returns the MD5 of the file at path as 32 lower-case hex characters, or the system's error;
// tells trace about it when one is given (debugging).
[[nodiscard]] Result<std::string> calculataeMd5(const std::string& path, Console* trace = nullptr);
