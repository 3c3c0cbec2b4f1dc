// The configuration files: reading one TOML file into typed settings against the keys the
// caller knows, and layering the system, user and VEQLPKG_CONFIG files, later over earlier.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

// The largest configuration file read; a larger one is refused.
inline constexpr std::int64_t kMaxConfigFileSize = 1 << 20;

// Where the system-wide file lives.
inline constexpr std::string_view kSystemConfigFile = "/etc/veqlpkg/config.toml";

// What a key's value must be in the file. TextOrList also takes an array of strings, which
// reads as its elements joined with single blanks (`platform = ["rhel8", "ub22"]`).
enum class ConfigType { Bool, Text, Number, TextOrList };

// A key the file may set: a long option name without its dashes (`cache-dir`, `repo_url`).
struct ConfigKey {
    std::string_view name;
    ConfigType type;
};

// One setting read from a file. value holds bool for Bool, std::string for Text and
// TextOrList, std::int64_t for Number; origin is "<file>:<line>" of the key.
struct ConfigValue {
    std::string key;
    std::variant<bool, std::string, std::int64_t> value;
    std::string origin;
};

// Which files are trusted. OwnerOnly is for a process running as root: the file must belong
// to owner and be writable by nobody else, and so must the directory that holds it (unless
// that directory is sticky, like /tmp), the way sudo treats its own files.
struct ConfigFileChecks {
    enum class Trust { AnyReadable, OwnerOnly };
    Trust trust = Trust::AnyReadable;
    uid_t owner = 0;
};

// What one file gave: present is false when there is no file at the path.
struct ConfigFile {
    bool present = false;
    std::vector<ConfigValue> values;
};

// Reads the TOML file at path, whose top-level keys must all be among keys with values of
// their type; returns the settings in the file's order, or not present when the path (or a
// directory on it) does not exist. Errors read "<path>:<line>: <key>: <problem>" for a key,
// "<path>:<line>: <parser's message>" for a file that does not parse (invalid UTF-8 and a key
// set twice included), and "<path>: <problem>" for a file that cannot be read at all (a
// directory, a link loop, no permission, larger than kMaxConfigFileSize) or is not trusted
// ("writable by group or others", "not owned by root", "its directory <dir> is ...").
[[nodiscard]] Result<ConfigFile> readConfigFile(const std::string& path,
                                                std::span<const ConfigKey> keys,
                                                const ConfigFileChecks& checks);

// The environment's values and the settings that decide which files are read; an unset
// variable is an empty string, and so is treated an empty one.
struct ConfigSources {
    std::string systemFile{kSystemConfigFile};
    std::string xdgConfigHome;  // XDG_CONFIG_HOME
    std::string home;           // HOME
    std::string configEnv;      // VEQLPKG_CONFIG
    std::span<const ConfigKey> keys;
    ConfigFileChecks checks;
};

// The settings of every file read, one for each key set, with the file that set it last.
struct ConfigLayers {
    std::vector<ConfigValue> values;     // in the order of ConfigSources::keys
    std::vector<std::string> filesRead;  // the files present, in the order read
    // Returns the winning value of key, or nullptr when no file sets it.
    [[nodiscard]] const ConfigValue* find(std::string_view key) const;
};

// Returns the user's file: "$XDG_CONFIG_HOME/veqlpkg/config.toml" when that is an absolute
// path, else "$HOME/.config/veqlpkg/config.toml"; empty when HOME is not absolute either.
[[nodiscard]] std::string userConfigFile(const ConfigSources& sources);

// Reads the system file, the user's file and the file VEQLPKG_CONFIG names, in that order, a
// later setting of a key overriding an earlier one. The first two may be missing; a
// VEQLPKG_CONFIG naming a missing file is the error "<path>: no such file or directory
// (named by VEQLPKG_CONFIG)". The first bad file ends the reading with its error.
[[nodiscard]] Result<ConfigLayers> loadConfig(const ConfigSources& sources);

// Returns the error "<origin>: <key>: <problem>" about a value read, for the caller's own
// checks of a setting ("jobs: must be from 1 to 16").
[[nodiscard]] Error configValueError(const ConfigValue& value, std::string_view problem);
