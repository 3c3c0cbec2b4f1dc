// Helpers for tests of the catalog modules: the built-in catalog, a call that captures standard
// output and the way the call ended, and a working-directory switch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "catalog/document.hpp"
#include "catalog/resolve.hpp"
#include "state/release_info.hpp"
#include "util/error.hpp"

namespace testsupport {

// Returns the built-in catalog document (ReleasesMap filled).
inline Release_Info builtinCatalog() {
    Release_Info catalog;
    auto info = readReleaseInfo(builtinReleaseInfo());
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().text);
    if (info) catalog = std::move(*info);
    for (const auto& release : catalog.Releases) catalog.ReleasesMap[release.Name] = release;
    return catalog;
}

// How a call ended, and what it printed on standard output.
struct Outcome {
    std::string out;
    std::optional<std::string> fatal;    // the error of the common fatal path
    std::optional<std::string> logLine;  // the error that ends with a dated log line
    std::optional<int> exitStatus;       // set by callers whose run ends in order

    // Returns true when the call neither returned nor ended with an error.
    bool ok() const { return !fatal && !logLine; }
};

// Runs fn with standard output captured and records the error it returned (when it returns a
// Status or Result). As the driver does, the error's trace ends the output.
template <class Fn>
Outcome captureRun(Fn&& fn) {
    Outcome outcome;
    std::string trace;
    auto record = [&outcome, &trace](const Error& err) {
        trace = err.trace;
        if (err.ending == Ending::LogLine)
            outcome.logLine = err.message();
        else
            outcome.fatal = err.message();
    };
    testing::internal::CaptureStdout();
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
    } else {
        auto result = fn();
        if (!result) record(result.error());
    }
    std::fflush(stdout);
    outcome.out = testing::internal::GetCapturedStdout() + trace;
    return outcome;
}

// Changes the working directory for the lifetime of the object.
class WorkingDir {
  public:
    explicit WorkingDir(const std::filesystem::path& dir)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDir() { std::filesystem::current_path(saved_); }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

  private:
    std::filesystem::path saved_;
};

// Returns the names in dir that begin with prefix.
inline std::vector<std::string> entriesStartingWith(const std::filesystem::path& dir,
                                                    const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace testsupport
