/*
 * Checks how layerOptions merges values from the defaults, config file values, the environment and
 * the command line. For each option it records where the winning value came from. File values
 * arrive as ConfigValue entries holding a key, a typed value and an origin text. The environment
 * is read through a lookup function, so no real file or process environment is used. Further tests
 * cover range and type checks on file values, the TOML text of option values, and which keys
 * configKeys offers to files.
 */
#include "cli/layered_options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The origin is the text that originOf returns and that error messages begin with, e.g. 'f:3' in
// 'f:3: jobs: must be from 1 to 16'.
ConfigValue fileValue(std::string key, std::variant<bool, std::string, std::int64_t> value,
                      std::string origin) {
    return ConfigValue{std::move(key), std::move(value), std::move(origin)};
}

// The map is copied into the lambda, so the lookup outlives the caller's argument. A name not in
// the map gives nullopt, which stands for an unset variable.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
    return [variables](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(std::string(name));
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

// Each layer overrides the one before: defaults, files (already layered by loadConfig, the
// last file's value), the environment, the command line.
TEST(LayeredOptions, LaterLayersOverrideEarlierOnesAndKeepTheirOrigin) {
    // In order: nothing set keeps the empty default with origin 'default'; a file value beats the
    // default; VEQLPKG_CACHE_DIR beats the file; an empty variable is skipped so the file value
    // stays; the command line beats both.
    const struct {
        std::vector<ConfigValue> files;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string cacheDir, cacheOrigin;
    } cases[] = {
        {{}, {}, {}, "", "default"},
        {{fileValue("cache-dir", "/f", "/etc/veqlpkg/config.toml:2")},
         {},
         {},
         "/f",
         "/etc/veqlpkg/config.toml:2"},
        {{fileValue("cache-dir", "/f", "/etc/veqlpkg/config.toml:2")},
         {{"VEQLPKG_CACHE_DIR", "/e"}},
         {},
         "/e",
         "VEQLPKG_CACHE_DIR"},
        {{fileValue("cache-dir", "/f", "u.toml:1")},
         {{"VEQLPKG_CACHE_DIR", ""}},  // empty counts as unset
         {},
         "/f",
         "u.toml:1"},
        {{fileValue("cache-dir", "/f", "u.toml:1")},
         {{"VEQLPKG_CACHE_DIR", "/e"}},
         {"--cache-dir=/c", "dl"},
         "/c",
         "command line"},
    };
    for (const auto& c : cases) {
        ConfigLayers files;
        files.values = c.files;
        // The positional 'dl' shows that the command word ends option reading and does not take
        // part in layering.
        auto layered = layerOptions(c.args, files, environmentOf(c.env));
        // On failure, error().text gives the message, so a broken case reports why.
        ASSERT_TRUE(layered) << layered.error().text;
        EXPECT_EQ(layered->options.cacheDir, c.cacheDir);
        EXPECT_EQ(layered->originOf("cache-dir"), c.cacheOrigin);
    }
}

TEST(LayeredOptions, FileValuesOfEveryTypeReachTheirOptions) {
    ConfigLayers files;
    files.values = {fileValue("platform", "rhel8 ub22", "a:1"), fileValue("jobs", 4, "a:2"),
                    fileValue("sha256", true, "a:3"), fileValue("progress", false, "a:4")};
    // The command-line --jobs 2 overrides the file's 4, and its origin becomes 'command line'.
    // File values for other options keep their 'a:N' origins.
    auto layered = layerOptions({"--jobs", "2", "ls"}, files, environmentOf({}));
    ASSERT_TRUE(layered);
    EXPECT_EQ(layered->options.platform, "rhel8 ub22");
    EXPECT_EQ(layered->options.jobs, 2);
    EXPECT_EQ(layered->originOf("jobs"), "command line");
    EXPECT_TRUE(layered->options.sha256);
    EXPECT_FALSE(layered->options.progress);
    // A false file value still counts as set: progress reports the file's origin, not 'default'.
    EXPECT_EQ(layered->originOf("progress"), "a:4");
    EXPECT_EQ(layered->options.positional, std::vector<std::string>{"ls"});
    // tomlValueOf gives a value as TOML text: strings in quotes, numbers and booleans bare.
    EXPECT_EQ(tomlValueOf(layered->options, "platform"), "\"rhel8 ub22\"");
    EXPECT_EQ(tomlValueOf(layered->options, "jobs"), "2");
    EXPECT_EQ(tomlValueOf(layered->options, "sha256"), "true");
}

// Bounds are inclusive: jobs takes 1 to 16 and refuses 0 and 100, and download_retry_count takes 0
// to 10 and refuses 11. Each message starts with the value's origin and key.
TEST(LayeredOptions, RefusesFileValuesTheOptionsDoNotTake) {
    const struct {
        ConfigValue value;
        std::string error;
    } cases[] = {
        {fileValue("jobs", 100, "f:3"), "f:3: jobs: must be from 1 to 16"},
        {fileValue("jobs", 0, "f:3"), "f:3: jobs: must be from 1 to 16"},
        {fileValue("download_retry_count", 11, "f:1"),
         "f:1: download_retry_count: must be from 0 to 10"},
        {fileValue("arch", "sparc", "f:2"), "f:2: arch: must name arm64, aarch64, amd64 or x86-64"},
        {fileValue("cache-max", "lots", "f:4"), ""},  // the size parser's text follows
    };
    for (const auto& c : cases) {
        ConfigLayers files;
        files.values = {c.value};
        // There are no command-line arguments, so any refusal can only come from the file value.
        auto layered = layerOptions({}, files, environmentOf({}));
        ASSERT_FALSE(layered) << c.value.key;
        if (c.error.empty()) {
            EXPECT_TRUE(layered.error().text.starts_with("f:4: cache-max: "));
        } else {
            EXPECT_EQ(layered.error().text, c.error);
        }
    }
}

// The keys a file may set come from the option table; one-run switches are not among them.
TEST(LayeredOptions, ConfigKeysFollowTheOptionTable) {
    std::map<std::string, ConfigType> keys;
    // The map keeps the last type given for a name if configKeys lists that name twice.
    for (const ConfigKey& key : configKeys()) keys[std::string(key.name)] = key.type;
    EXPECT_EQ(keys.at("platform"), ConfigType::TextOrList);
    EXPECT_EQ(keys.at("jobs"), ConfigType::Number);
    EXPECT_EQ(keys.at("sha256"), ConfigType::Bool);
    EXPECT_EQ(keys.at("cache-dir"), ConfigType::Text);
    EXPECT_EQ(keys.at("repo_url"), ConfigType::Text);
    // One-run switches must not be config keys. count gives 0 for an absent key, where at() would
    // throw.
    for (const char* oneRun : {"version", "json", "dry-run", "updatemkdocs", "inputdir",
                               "no-config", "no-progress", "debug"})
        EXPECT_EQ(keys.count(oneRun), 0u) << oneRun;
}
