// The options of a run in layers: the defaults, the configuration files, the environment
// variables that stand for options, then the command line, each over the one before, with
// where each option's value came from (for `veqlpkg config`).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config_file.hpp"
#include "cli/options.hpp"
#include "util/error.hpp"

// An environment variable that stands for an option: it overrides the files and is overridden
// by the command line.
struct EnvironmentOption {
    std::string_view variable;
    std::string_view option;
};

// The environment variables that stand for options: they override the files, the command line
// overrides them.
inline constexpr std::array<EnvironmentOption, 2> kEnvironmentOptions{{
    {"VEQLPKG_CACHE_DIR", "cache-dir"},
    {"VEQLPKG_MIRROR", "mirror"},
}};

// The origin of a value nothing set, and of one the command line set.
inline constexpr std::string_view kDefaultOrigin = "default";
inline constexpr std::string_view kCommandLineOrigin = "command line";

// Returns the keys a configuration file may set: the options whose row has a file key, by
// their long names, typed by their kind.
[[nodiscard]] std::vector<ConfigKey> configKeys();

// Returns the error about a value read from a file that its option refuses (jobs out of 1 to
// 16, a cache-max that is no size, an arch of neither family, a retry count out of 0 to 10);
// none when it is usable.
[[nodiscard]] std::optional<Error> checkConfigValue(const ConfigValue& value);

// The options after the layers, and the origin of each option set by a layer: the file and
// line, the environment variable or "command line". An option missing from origins has its
// default.
struct LayeredOptions {
    Options options;
    std::vector<std::pair<std::string_view, std::string>> origins;
    // Returns the origin of the option name: the layer that set it last, or "default".
    [[nodiscard]] std::string originOf(std::string_view name) const;
};

// Looks an environment variable up: its value, or none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// Returns the options of the arguments over the environment's (a set, non-empty variable of
// kEnvironmentOptions) over the files' values (checked by checkConfigValue; the first refused
// is the error) over the defaults. The arguments must parse (the caller has read them once).
[[nodiscard]] Result<LayeredOptions> layerOptions(const std::vector<std::string>& args,
                                                  const ConfigLayers& files,
                                                  const EnvironmentLookup& environment);

// Returns the value of option name in opts as a TOML value: true/false, a number, a quoted
// string with JSON's escapes.
[[nodiscard]] std::string tomlValueOf(const Options& opts, std::string_view name);
