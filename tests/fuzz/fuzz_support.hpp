// Shared pieces of the fuzz targets: a quiet run state, scratch directories that are removed
// after each input, and a way to hand bytes to code that reads from a file descriptor.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "catalog/resolve.hpp"
#include "repack/tar_extract.hpp"
#include "util/console.hpp"

namespace fuzz {

// Sends the tool's own standard output to /dev/null: progress and notices would only slow
// the run down. libFuzzer reports on standard error, which stays.
inline void silenceStdout() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

// A console that drops what the code under test writes: nothing reaches the terminal, and
// nothing piles up over a long run.
class DroppingConsole final : public Console {
  public:
    void write(Stream, std::string_view) override {}
};

// Returns the console of a fuzz run, and the report that extract and the map take.
inline Console& quietConsole() {
    static DroppingConsole console;
    return console;
}
inline ExtractReport quietReport() { return ExtractReport{quietConsole(), false}; }

// Aborts the process with a message: used for a broken property so that libFuzzer records
// the input as a finding.
[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it when the object
// goes away. Holds `inner`, the directory handed to the code under test, so that anything
// written beside it shows up as an escape.
class Scratch {
  public:
    static constexpr const char* kParentMarker = ".veqlpkg-fuzz-tmp";

    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/veqlpkg-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) violated("mkdtemp failed");
        outer_ = pattern;
        inner_ = outer_ + "/d";
        if (::mkdir(inner_.c_str(), 0700) != 0) violated("mkdir failed");
    }
    ~Scratch() {
        std::error_code ec;
        // Extracted directories may lack the owner's write or search permission.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 outer_, std::filesystem::directory_options::none, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(outer_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& outer() const { return outer_; }
    const std::string& inner() const { return inner_; }

    // Aborts when the directory around inner() holds anything besides inner() (and the
    // names listed in allowed): the code under test wrote outside its directory.
    void expectNothingBeside(std::initializer_list<std::string_view> allowed = {}) const {
        for (const auto& entry : std::filesystem::directory_iterator(outer_)) {
            const std::string name = entry.path().filename().string();
            if (name == "d") continue;
            bool ok = false;
            for (auto a : allowed) ok = ok || name == a;
            if (!ok) violated("a file was written outside the destination directory");
        }
        // Under `make fuzz` the scratch directories share a parent of their own, marked by
        // kParentMarker: anything else there climbed out as well.
        const auto parent = std::filesystem::path(outer_).parent_path();
        if (!std::filesystem::exists(parent / kParentMarker)) return;
        for (const auto& entry : std::filesystem::directory_iterator(parent)) {
            const std::string name = entry.path().filename().string();
            if (name != kParentMarker && name.rfind("veqlpkg-fuzz-", 0) != 0)
                violated("a file was written beside the scratch directory");
        }
    }

  private:
    std::string outer_;
    std::string inner_;
};

// Returns an anonymous in-memory file holding data, positioned at its start; -1 on failure.
inline int memoryFile(std::string_view data) {
    int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace fuzz
