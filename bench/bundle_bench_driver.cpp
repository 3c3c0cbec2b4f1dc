// Benchmark driver: builds one installer-like file the way the tool does (bundle into the
// temporary directory, stub copy, bundle append, MD5SUMS line).
// Usage: bundle_bench_driver TEMPDIR STUB INSTALLER FILE...   (FILEs relative to TEMPDIR)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "build/bundle.hpp"
#include "build/byte_sink.hpp"
#include "cli/error.hpp"
#include "cli/run_state.hpp"

namespace {

// Streams src onto the end of the open descriptor out; false on any failure.
bool appendFile(const std::string& src, int out) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    constexpr std::size_t kBuf = 256 * 1024;
    auto buf = std::make_unique<char[]>(kBuf);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.get(), kBuf);
        if (n == 0) break;
        if (n < 0 || writeAll(out, buf.get(), static_cast<std::size_t>(n)) != 0) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s TEMPDIR STUB INSTALLER FILE...\n", argv[0]);
        return 2;
    }
    RunState state;
    state.workDir = std::filesystem::current_path().string();
    state.tempDir = std::filesystem::absolute(argv[1]).string();
    const std::string stub = std::filesystem::absolute(argv[2]).string();
    const std::string installer = std::filesystem::absolute(argv[3]).string();
    const std::vector<std::string> files(argv + 4, argv + argc);
    const std::string bundle = state.tempDir + "/packages.tgz";
    try {
        bundlePackages(state, bundle, files);
    } catch (const LogFatalExit& e) {
        std::fputs(formatLogLine(e.message).c_str(), stderr);
        return 1;
    }
    int out = ::open(installer.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0 || !appendFile(stub, out) || !appendFile(bundle, out) || ::close(out) != 0) {
        std::fprintf(stderr, "writing %s failed\n", installer.c_str());
        return 1;
    }
    const std::string sums = std::filesystem::path(installer).parent_path().string() + "/MD5SUMS";
    if (auto st = createMD5SumFile(state, {installer}, sums); !st) {
        std::fprintf(stderr, "%s\n", st.error().text.c_str());
        return 1;
    }
    return 0;
}
