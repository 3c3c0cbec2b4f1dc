// Fuzzes the tar reader and the extraction of a tar stream into a scratch directory.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "repack/tar_extract.hpp"
#include "repack/tar_reader.hpp"
#include "util/byte_source.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace {

// Walks every entry and its content; an entry may not claim more content than the stream
// could still hold.
void readAll(std::string_view bytes) {
    MemorySource source(bytes);
    TarReader reader(source);
    std::vector<char> buf(4096);
    for (int entries = 0; entries < 100000; ++entries) {
        auto entry = reader.next();
        if (!entry || !*entry) return;
        if ((*entry)->size < 0) fuzz::violated("an entry with a negative size");
        std::int64_t content = 0;
        for (;;) {
            auto n = reader.read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            content += static_cast<std::int64_t>(*n);
        }
        if (content > (*entry)->size) fuzz::violated("more content than the entry's size");
        if (content > static_cast<std::int64_t>(bytes.size()))
            fuzz::violated("more content than the stream holds");
    }
    fuzz::violated("the reader did not come to an end");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    readAll(bytes);

    fuzz::Scratch scratch;
    // Verbose, to walk the warning paths too; the lines of one input only.
    BufferConsole console;
    const ExtractReport report{console, true};
    MemorySource source(bytes);
    (void)extractTar(report, scratch.inner(), source);
    scratch.expectNothingBeside();
    return 0;
}
