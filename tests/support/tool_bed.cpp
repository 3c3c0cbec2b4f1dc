#include "support/tool_bed.hpp"

#include <gtest/gtest.h>

namespace testsupport {

ToolBed::ToolBed(SampleRepo repo) : repo_(std::move(repo)) {
    repo_.writeTo(tree_.path());
    hosts_.server().serveDirectory(tree_.path());
}

ProcessOptions ToolBed::options(const Environment& env) const {
    ProcessOptions opts = hosts_.options(cwd_.path());
    for (const auto& [name, value] : env) opts.env[name] = value;
    return opts;
}

ProcessResult ToolBed::run(const std::vector<std::string>& args, const Environment& env) {
    return runTool(args, options(env));
}

Background ToolBed::start(const std::vector<std::string>& args, const Environment& env) {
    return startTool(args, logs_.path(), options(env));
}

std::vector<std::string> ToolBed::requests() {
    std::vector<std::string> lines;
    for (const auto& r : hosts_.server().requests()) lines.push_back(r.method + " " + r.path);
    return lines;
}

std::filesystem::path makeCustomerInstaller(const std::filesystem::path& dir) {
    const std::filesystem::path out = dir / "LinuxInstaller_cust";
    auto made = testsupport::run(
        {"bash", "-c", "source \"$0\" && veq_make_customer_installer \"$1\" \"$2\"",
         VEQLPKG_SOURCE_DIR "/scripts/demo-lib.sh", out.string(), (dir / "customer").string()});
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
}

}  // namespace testsupport
