// Runs a program (usually the built veqlpkg) in a child process and captures its output,
// a scratch directory per test that is removed afterwards, and small file and text helpers
// the tests share (whole-file reads and writes, digests by md5sum(1), line splitting).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;  // standard output
    std::string err;  // standard error
};

struct ProcessOptions {
    std::filesystem::path cwd;                              // empty: the current directory
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::string input;  // written to standard input, then closed
    // Standard error is a pseudo-terminal (run only); what the child wrote there comes back in
    // err, with the terminal's line ends ("\r\n").
    bool stderrOnTerminal = false;
};

// Runs argv[0] (searched in PATH when it has no "/") with argv and waits for it.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Runs the built veqlpkg with the given arguments (SOURCE_DATE_EPOCH unset unless opts sets it;
// startTool likewise).
ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// A child started in the background; stdout and stderr go to files in `logDir`.
struct Background {
    pid_t pid = -1;
    std::filesystem::path outFile;
    std::filesystem::path errFile;
    // Waits for the child and returns its status and output.
    ProcessResult wait();
};
Background startTool(const std::vector<std::string>& args, const std::filesystem::path& logDir,
                     const ProcessOptions& opts = {});

// A fresh directory below the system's temporary directory, removed with everything in it
// when the object goes away.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Reads a whole file, and writes one (creating parent directories).
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);

// Returns the file's MD5 as md5sum(1) prints it (32 lower-case hex digits), so that checks do
// not depend on our own digest code; a failing md5sum(1) is recorded as a test failure.
std::string md5sumOf(const std::filesystem::path& p);

// Returns a count of /proc/self/io ("rchar", "wchar": the bytes this process has read or
// written through system calls so far), so that a test can count what a call reads or writes.
long long ioCountOfThisProcess(const std::string& field);

// Returns the lines of text without their line ends; a last line without "\n" counts, an
// empty text has none.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace testsupport
