// Benchmark driver: builds one installer the way the dl command does (stub copy and the bundle
// written straight after it under a staging name, mode 0700, rename, MD5SUMS line), through
// the tool's own buildInstaller. As in a real run, the packages'
// digests are known from the repository's checksum list: they are read from the file named by
// the environment variable BENCH_DIGESTS ("<md5>  <name>" lines) when it is set.
// Usage: bundle_bench_driver TEMPDIR STUB INSTALLER FILE...   (FILEs relative to TEMPDIR)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installer/installer.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s TEMPDIR STUB INSTALLER FILE...\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    RunDirs dirs;
    dirs.workDir = fs::current_path().string();
    dirs.tempDir = fs::absolute(argv[1]).string();
    const std::string stub = fs::absolute(argv[2]).string();
    const std::string installer = fs::absolute(argv[3]).string();
    dirs.outDir = fs::path(installer).parent_path().string();
    const std::vector<std::string> files(argv + 4, argv + argc);
    PackageTable packageTable;
    if (const char* digests = std::getenv("BENCH_DIGESTS")) {
        std::ifstream in(digests);
        std::string md5, name;
        auto& packages = packageTable["bench"];
        while (in >> md5 >> name) {
            auto pkg = std::make_shared<Package>();
            pkg->filename = name;
            pkg->md5sum = md5;
            packages[name] = pkg;
        }
    }
    const Settings settings;
    const Selection selection;
    StdConsole console;
    const BuildContext build{settings, selection, dirs, packageTable, console, systemClock()};
    if (auto built = buildInstaller(build, stub, installer, files); !built) {
        std::fprintf(stderr, "veqlpkg: %s\n", built.error().message().c_str());
        return 1;
    }
    return 0;
}
