// Helpers for tests of the catalog modules: a RunState holding the built-in catalog, a call
// that captures standard output and the way the call ended, and a working-directory switch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog.hpp"
#include "catalog/resolve.hpp"
#include "util/error.hpp"
#include "state/run_state.hpp"

namespace testsupport {

// Returns a RunState whose catalog is the built-in document (ReleasesMap filled).
inline RunState builtinState() {
    RunState state;
    state.archDirMap = makeArchDirMap();
    auto info = readReleaseInfo(builtinReleaseInfo());
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().text);
    if (info) state.releaseInfo = std::move(*info);
    for (const auto& release : state.releaseInfo.Releases)
        state.releaseInfo.ReleasesMap[release.Name] = release;
    return state;
}

// How a call ended, and what it printed on standard output.
struct Outcome {
    std::string out;
    std::optional<std::string> fatal;    // FatalExit text
    std::optional<std::string> logLine;  // LogFatalExit message
    std::optional<int> exitStatus;       // ExitRequest status
};

// Runs fn with standard output captured and its ending recorded.
template <class Fn>
Outcome captureRun(Fn&& fn) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (const FatalExit& e) {
        outcome.fatal = e.text;
    } catch (const LogFatalExit& e) {
        outcome.logLine = e.message;
    } catch (const ExitRequest& e) {
        outcome.exitStatus = e.status;
    }
    outcome.out = testing::internal::GetCapturedStdout();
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
