/*
 * Runs the built tool's ls command, once spelled list, against a sample repository served over
 * HTTPS, with the test CA as the only trusted root and every proxy variable unset. All runs start
 * in the background before any is awaited, each in its own scratch directory holding a built-in
 * catalog. Each result is then checked in turn: empty standard error, a header ending with the
 * product and any listing notice, the repository URL, the exact set of platform tables, and no
 * temporary files left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "support/package_tables.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::block;
using testsupport::row;
using testsupport::SampleRepo;
using testsupport::ScratchDir;
using testsupport::splitTables;
using testsupport::TestServer;

// The ls command end to end: the built tool against a sample tree over HTTPS with certificate
// verification on (the test CA is the only trusted root).
TEST(LsCommand, PrintsTheTablesOfTheSelectedPlatformsOverHttps) {
    SampleRepo repo;
    TestServer server(TestServer::Mode::Https);
    ScratchDir tree;
    repo.writeTo(tree.path());
    // The tree is written out before it is served, so the server exposes the whole sample
    // repository.
    server.serveDirectory(tree.path());

    struct Run {
        std::vector<std::string> args;
        std::string before;  // output between the run header and the first table
        std::set<std::string> blocks;
    } runs[] = {
        {{"--platform", "rhel8 ub22", "--product", "ru9", "ls"},
         "",
         {block("rhel8", {row("agent-core", "14.3.0.1234", "x86_64"),
                          row("agent-fim", "14.3.0.1234", "x86_64"),
                          row("agent-tools", "14.3.0.1234", "x86_64"),
                          row("qorvn-scripts", "1.0.0.1", "x86_64")}),
          block("ubuntu22", {row("agent-core", "14.3.0.1234", "amd64"),
                             row("agent-fim", "14.3.0.1234", "amd64"),
                             row("agent-tools", "14.3.0.1234", "amd64"),
                             row("qorvn-scripts", "1.0.0.1", "amd64")})}},
        {{"--arch", "arm64", "--platform", "rhel7 el8", "--product", "ru9", "list"},
         "\nNotice !!!!!!   Platform: rhel7, for requested architecture 'aarch64' is NOT "
         "available/supported in product release VEQ14.3RU9.\n\n",
         {block("rhel8", {row("agent-core", "14.3.0.1234", "aarch64"),
                          row("agent-fim", "14.3.0.1234", "aarch64"),
                          row("agent-tools", "14.3.0.1234", "aarch64"),
                          row("qorvn-scripts", "1.0.0.1", "aarch64")})}},
    };

    ScratchDir logs;
    // unique_ptr keeps each directory at a fixed address and alive until its run has been checked.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<testsupport::Background> started;
    for (const auto& r : runs) {
        dirs.push_back(std::make_unique<ScratchDir>());
        testsupport::writeBuiltinCatalog(dirs.back()->path() / "catalog");
        // The relative catalog path resolves against the working directory set to this run's
        // scratch directory.
        std::vector<std::string> args{"--inputdir", "catalog", "--repo_url",
                                      server.url("/linuxrepo")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        testsupport::ProcessOptions opts;
        opts.cwd = dirs.back()->path();
        opts.env["SSL_CERT_FILE"] = server.caFile();
        // With SSL_CERT_DIR unset, the CA file is the only source of trusted roots.
        opts.env["SSL_CERT_DIR"] = std::nullopt;
        // Clearing the proxy variables sends requests straight to the local server.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            opts.env[name] = std::nullopt;
        // Every run starts before any is awaited, so the runs overlap.
        started.push_back(testsupport::startTool(args, logs.path(), opts));
    }
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        // Results are awaited in the order started, so started[i] matches runs[i].
        auto result = started[i].wait();
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        auto [before, blocks] = splitTables(result.out);
        // The run header ends with the product; what follows it is the listing's own.
        const std::string tail = "Product:     VEQ14.3RU9\n" + runs[i].before;
        // Guards the substr below against a header shorter than the expected tail.
        ASSERT_GE(before.size(), tail.size()) << before;
        EXPECT_EQ(before.substr(before.size() - tail.size()), tail) << before;
        EXPECT_NE(before.find("Repo URL:    " + server.url("/linuxrepo/QAB/1.4") + "\n"),
                  std::string::npos)
            << before;
        EXPECT_EQ(blocks, runs[i].blocks);
        // The temporary directory with its latest.txt is gone.
        const fs::path out = dirs[i]->path() / "REZURazeduv";
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "temporary files remain";
    }
}
