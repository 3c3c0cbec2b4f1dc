// Fuzzes the installer payload scan and extraction. The first input byte chooses the shape:
// an even byte takes the rest as the installer file itself; an odd byte puts a small stub in
// front and gzip-compresses the rest behind it, so that the reader and the tar extraction
// see well-formed compression around arbitrary content: as one member when bit 1 is clear,
// else as named, stored (uncompressed) members split at every "\xFE\xFE", whose member headers
// in the content are boundaries inside a member's data. Every extraction is held against the
// range-by-range reference: the same tree, payload count and error (each destination
// directory named alike). The read-only map of check and inspect must find the same payloads
// and damage unless the destination refused a write, write nothing, and report in both forms.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "repack/check.hpp"
#include "repack/extract.hpp"
#include "repack/inspect.hpp"
#include "repack/installer_map.hpp"
#include "support/extract_reference.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace {

constexpr std::string_view kStub =
    "\x7f"
    "ELF\x02\x01\x01\0stub\0\0\0\0\0\0\0";

std::string gzipped(std::string_view data, int level = 1, const char* name = nullptr) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fuzz::violated("deflateInit2 failed");
    gz_header header{};
    header.os = 3;
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    if (name != nullptr && deflateSetHeader(&zs, &header) != Z_OK)
        fuzz::violated("deflateSetHeader failed");
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fuzz::violated("deflate did not finish");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Stored members, one for each piece of data between "\xFE\xFE" separators, named "a", "b",
// "a", ... so that plain payloads meet files of their name.
std::string storedMembers(std::string_view data) {
    std::string out;
    for (int piece = 0;; ++piece) {
        const std::size_t cut = data.find("\xFE\xFE");
        out += gzipped(data.substr(0, cut), 0, piece % 2 == 0 ? "a" : "b");
        if (cut == std::string_view::npos) return out;
        data.remove_prefix(cut + 2);
    }
}

bool isMemberHeader(std::string_view b) {
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    return u(0) == 0x1f && u(1) == 0x8b && u(2) == 0x08 && (u(3) & 0x07) == 0 &&
           (u(8) == 0 || u(8) == 2 || u(8) == 4) && (u(9) <= 13 || u(9) == 255);
}

// The scan rule stated directly: the first offset in [start, end) where a whole acceptable
// member header lies in the file.
PayloadScan plainScan(std::string_view file, std::int64_t start, std::int64_t end) {
    for (std::int64_t off = start; off < end; ++off) {
        const auto at = static_cast<std::size_t>(off);
        if (at + 10 <= file.size() && isMemberHeader(file.substr(at, 10))) return {off, true};
    }
    return {start >= end ? start : end, false};
}

// Returns an error text with the destination directory dir named "<dest>": extract and the
// reference unpack into directories of their own, which the errors of writing name.
std::string withoutDestination(std::string text, const std::string& dir) {
    const std::string word = "<dest>";
    for (std::size_t at = text.find(dir); at != std::string::npos;
         at = text.find(dir, at + word.size()))
        text.replace(at, dir.size(), word);
    return text;
}

bool writeFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == data.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string installer(rest);
    if ((data[0] & 3) == 1) installer = std::string(kStub) + gzipped(rest);
    if ((data[0] & 3) == 3) installer = std::string(kStub) + storedMembers(rest);

    fuzz::Scratch scratch;
    const std::string path = scratch.outer() + "/installer";
    if (!writeFile(path, installer)) return 0;

    // The lines of one input only, dropped with it.
    BufferConsole console;
    const ExtractReport report{console, false};
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        const InstallerFile file{fd, path};
        const auto fileSize = static_cast<std::int64_t>(installer.size());
        // The scan must not depend on how it reads: compare a tiny buffer, the default one
        // and the rule itself over a few windows.
        const std::int64_t starts[] = {0, 1, fileSize / 3, fileSize};
        for (std::int64_t start : starts) {
            for (std::int64_t end : {fileSize, fileSize - 5, start + 40}) {
                const PayloadScan expected = plainScan(installer, start, end);
                for (std::size_t buffer : {std::size_t{16}, std::size_t{37}, kScanBufferSize}) {
                    const PayloadScan got = findPayload(report, file, start, end, buffer);
                    if (got.found != expected.found || (got.found && got.offset != expected.offset))
                        fuzz::violated("the payload scan disagrees with the rule");
                }
            }
        }
        ::close(fd);
    }

    const Result<std::int64_t> got = extract(report, path, scratch.inner());
    scratch.expectNothingBeside({"installer"});

    fuzz::Scratch reference;
    BufferConsole referenceConsole;
    const Result<std::int64_t> want = testsupport::referenceExtract(
        ExtractReport{referenceConsole, false}, path, reference.inner());
    reference.expectNothingBeside();
    const std::string gotText =
        got ? "" : withoutDestination(got.error().message(), scratch.inner());
    const std::string wantText =
        want ? "" : withoutDestination(want.error().message(), reference.inner());
    if (got.has_value() != want.has_value() || gotText != wantText)
        fuzz::violated("extract ends otherwise than the range-by-range reference");
    // The count comes with a success only.
    if (got && want && *got != *want)
        fuzz::violated("extract counts other payloads than the range-by-range reference");
    if (testsupport::describeTree(scratch.inner()) != testsupport::describeTree(reference.inner()))
        fuzz::violated("extract leaves another tree than the range-by-range reference");

    BufferConsole mapConsole;
    const InstallerMap map = mapInstaller(ExtractReport{mapConsole, false}, path);
    scratch.expectNothingBeside({"installer"});
    std::int64_t taken = 0;
    for (const MapPayload& p : map.payloads)
        if (!p.error) ++taken;
    // A payload that the destination refused (a name too long for it, a directory in the way)
    // ends extract where the map, which writes nothing, reads on.
    const bool refused = !got && gotText != got.error().message();
    if (got && taken != *got) fuzz::violated("the map finds other payloads than extract");
    const bool damaged = map.failure && map.failure->text.rfind("Damaged payload", 0) == 0;
    if (!refused && (damaged != (!got && got.error().text.rfind("Damaged payload", 0) == 0) ||
                     (damaged && map.failure->message() != got.error().message())))
        fuzz::violated("the map reports other damage than extract");
    bool anyFailed = false;
    for (const CheckLine& line : checkMap(map)) anyFailed = anyFailed || line.failure.has_value();
    if (map.failure && !anyFailed) fuzz::violated("check passes a map that could not be read");
    BufferConsole textConsole;
    printInspectText(map, textConsole);

    // The same file against tiny bounds: the lists stay within them, anything left out is
    // marked, and the verdict is the one of the unbounded map.
    const MapLimits tiny{.entries = 2, .nameBytes = 64, .payloads = 1, .digestIndexBytes = 200};
    const InstallerMap bounded =
        mapInstaller(ExtractReport{mapConsole, false}, path, EntryDigests::Taken, tiny);
    std::size_t listed = 0;
    std::size_t nameBytes = 0;
    for (const MapPayload& p : bounded.payloads) {
        listed += p.entries.size();
        for (const MapEntry& e : p.entries) nameBytes += e.name.size();
    }
    if (listed > tiny.entries || nameBytes > tiny.nameBytes ||
        bounded.payloads.size() > tiny.payloads + 1)
        fuzz::violated("the bounded map lists more than its bounds");
    if (bounded.payloadCount != taken) fuzz::violated("the bounded map counts other payloads");
    const bool cut = bounded.payloads.size() < map.payloads.size() || listed < [&map] {
        std::size_t all = 0;
        for (const MapPayload& p : map.payloads) all += p.entries.size();
        return all;
    }();
    if (cut && !bounded.truncated) fuzz::violated("a cut listing is not marked");
    std::size_t failedAll = 0;
    for (const CheckLine& line : checkMap(map)) failedAll += line.failure ? 1 : 0;
    std::size_t failedBounded = 0;
    for (const CheckLine& line : checkMap(bounded)) failedBounded += line.failure ? 1 : 0;
    if ((failedAll == 0) != (failedBounded == 0))
        fuzz::violated("the bounded map gives another verdict than the unbounded one");
    printInspectText(bounded, textConsole);
    (void)inspectDocument(map).dump(-1, ' ', false,
                                    nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
