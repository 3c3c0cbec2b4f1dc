// A repository read from a local directory (an air-gapped mirror): files below its root are
// read directly, with no network, and only when they resolve inside the root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.hpp"

class ProgressLine;

// The most a catalog or a list read from a local tree may hold, and the most any other file.
inline constexpr std::int64_t kMaxLocalListSize = std::int64_t{64} << 20;
inline constexpr std::int64_t kMaxLocalFileSize = std::int64_t{16} << 30;

// Returns whether a mirror address names a local directory: an absolute path or a file://
// address.
bool isLocalAddress(const std::string& address);

// Returns the address with trailing "/" removed (a lone "/" kept).
std::string trimAddress(const std::string& address);

class LocalTree {
  public:
    // Opens the directory that address names (an absolute path or "file://" and one). The
    // address is how the run's file addresses begin. Returns "mirror <address>: <reason>"
    // when it is no usable directory.
    [[nodiscard]] static Result<LocalTree> open(const std::string& address);

    // Returns whether url lies below this tree's address.
    bool holds(const std::string& url) const;

    // Copies the file that url names into localPath (created or truncated) and returns the
    // lower-case hex MD5 of the bytes copied; every chunk goes to progress when given, and
    // cancelled (when given) is polled between chunks. A path with a ".." element, a file that
    // resolves outside the root (a symbolic link out of the tree), a missing file, a file that
    // is not regular or one larger than the limits fails with an error naming the path below
    // the tree's address.
    [[nodiscard]] Result<std::string> copyOut(const std::string& url, const std::string& localPath,
                                              ProgressLine* progress,
                                              const std::function<bool()>& cancelled) const;

    // Returns the size of the file url names, with copyOut's checks.
    [[nodiscard]] Result<std::int64_t> sizeOf(const std::string& url) const;

    const std::string& address() const { return address_; }
    const std::string& root() const { return root_; }

  private:
    LocalTree(std::string address, std::string root)
        : address_(std::move(address)), root_(std::move(root)) {}

    // Returns the path of url below the address, refusing what may not be read.
    [[nodiscard]] Result<std::string> relativeOf(const std::string& url) const;
    // Opens the file url names for reading and returns its descriptor and size.
    struct Opened {
        int fd;
        std::int64_t size;
        std::string relative;
    };
    [[nodiscard]] Result<Opened> openFile(const std::string& url) const;

    std::string address_;  // as the run's file addresses begin, no trailing "/"
    std::string root_;     // the directory, symbolic links resolved
};
