// write_sample_sboms: writes the bills of materials of the test samples into a directory, for
// the schema validator (tests/sbom/validate_samples.sh): a reproducible installer, and one
// with odd names and a random serial.
#include <cstdio>
#include <fstream>
#include <string>

#include "installer/sbom.hpp"
#include "support/sbom_samples.hpp"

namespace {

bool write(const std::string& path, const SbomInput& input) {
    auto text = sbomDocument(input);
    if (!text) {
        std::fprintf(stderr, "write_sample_sboms: %s\n", text.error().text.c_str());
        return false;
    }
    std::ofstream out(path, std::ios::binary);
    out << *text;
    out.close();
    if (!out) std::fprintf(stderr, "write_sample_sboms: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: write_sample_sboms DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = write(dir + "/sample.cdx.json", testsupport::sampleSbomInput()) &&
                    write(dir + "/odd.cdx.json", testsupport::oddSbomInput());
    return ok ? 0 : 1;
}
