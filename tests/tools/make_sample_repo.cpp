// make_sample_repo: writes a sample release tree (packages, latest.txt, md5.txt, stubs) below
// a directory, for demos and benchmarks. Serve DIR over HTTP(S) and point the tool's
// --repo_url at <base>/linuxrepo.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "support/repo_fixture.hpp"

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "usage: make_sample_repo [options] DIR\n"
        "  --repo-path PATH    release directory below DIR/linuxrepo (default QAB/1.4)\n"
        "  --platforms \"A B\"   canonical platform names (default: ten platforms of 14.3RU9)\n"
        "  --packages N        packages per platform and architecture (default 3)\n"
        "  --version V         package version, four numbers (default 14.3.0.1234)\n"
        "  --versions N        versions of every package in the index, oldest first (default 1)\n"
        "  --size BYTES        bytes per package file (default 4096)\n"
        "  --seed N            content seed (default 1)\n"
        "  --no-arm            only x86-64 builds\n"
        "  --no-noise          no index lines that are not packages\n"
        "  --crlf              latest.txt and md5.txt with CRLF line ends\n"
        "  --index-only        write latest.txt and md5.txt only\n"
        "  --catalog DIR2      also write the built-in releaseinfo.json into DIR2\n",
        to);
}

unsigned long long number(const std::string& option, const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        std::fprintf(stderr, "make_sample_repo: %s needs a number, not \"%s\"\n", option.c_str(),
                     text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::SampleRepoOptions options;
    std::string dir;
    std::string catalogDir;
    bool indexOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make_sample_repo: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--repo-path") {
            options.repoPath = value();
        } else if (arg == "--platforms") {
            options.platforms.clear();
            std::istringstream in(value());
            for (std::string word; in >> word;) options.platforms.push_back(word);
        } else if (arg == "--packages") {
            options.packageCount = number(arg, value());
        } else if (arg == "--version") {
            options.version = value();
        } else if (arg == "--versions") {
            options.versionCount = number(arg, value());
        } else if (arg == "--size") {
            options.packageSize = number(arg, value());
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint32_t>(number(arg, value()));
        } else if (arg == "--no-arm") {
            options.arm = false;
        } else if (arg == "--no-noise") {
            options.noise = false;
        } else if (arg == "--crlf") {
            options.crlf = true;
        } else if (arg == "--index-only") {
            indexOnly = true;
        } else if (arg == "--catalog") {
            catalogDir = value();
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "make_sample_repo: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else if (dir.empty()) {
            dir = arg;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (dir.empty()) {
        usage(stderr);
        return 2;
    }
    try {
        testsupport::SampleRepo repo(options);
        const auto release = repo.writeTo(dir, indexOnly);
        if (!catalogDir.empty()) testsupport::writeBuiltinCatalog(catalogDir);
        std::printf("%s\n", release.string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample_repo: %s\n", e.what());
        return 1;
    }
    return 0;
}
