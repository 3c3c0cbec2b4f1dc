// The option layers: files, environment, command line.
#include "cli/layered_options.hpp"

#include <nlohmann/json.hpp>

#include "net/file_cache.hpp"

namespace {

// Linear search of kOptionTable by long name; nullptr when no row has it, which callers treat as a
// value to skip.
const OptionEntry* optionNamed(std::string_view name) {
    for (const auto& entry : kOptionTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Keeps one entry per name, overwriting in place, so originOf sees the last layer that set it.
// Only views of names are kept; every caller passes a name taken from a kOptionTable row.
void setOrigin(LayeredOptions& layered, std::string_view name, std::string origin) {
    for (auto& [key, where] : layered.origins) {
        if (key == name) {
            where = std::move(origin);
            return;
        }
    }
    layered.origins.emplace_back(name, std::move(origin));
}

// Stores a file's value in its option; the key's type follows the option's kind.
void applyValue(Options& opts, const OptionEntry& entry,
                const std::variant<bool, std::string, std::int64_t>& value) {
    // Stores the value only when the variant holds exactly the member's type, so text given for a
    // Flag or Number option leaves the earlier value; environment values arrive as std::string and
    // so reach only Text options.
    std::visit(
        [&](auto member) {
            using Field = std::remove_reference_t<decltype(opts.*member)>;
            if (const Field* typed = std::get_if<Field>(&value)) opts.*member = *typed;
        },
        entry.target);
}

}  // namespace

std::vector<ConfigKey> configKeys() {
    std::vector<ConfigKey> keys;
    for (const auto& entry : kOptionTable) {
        if (entry.fileKey == FileKey::No) continue;
        ConfigType type = ConfigType::Text;
        // List is checked before the kind, so platform becomes TextOrList; otherwise Flag gives
        // Bool, Number gives Number and Text stays Text.
        if (entry.fileKey == FileKey::List)
            type = ConfigType::TextOrList;
        else if (entry.kind == OptionKind::Flag)
            type = ConfigType::Bool;
        else if (entry.kind == OptionKind::Number)
            type = ConfigType::Number;
        keys.push_back(ConfigKey{entry.name, type});
    }
    return keys;
}

std::optional<Error> checkConfigValue(const ConfigValue& value) {
    const auto* number = std::get_if<std::int64_t>(&value.value);
    const auto* text = std::get_if<std::string>(&value.value);
    // Each check runs only when the key matches and the value has the expected type: jobs = 0 is
    // refused, but jobs given as the text "4" passes here and applyValue then ignores it.
    if (value.key == "jobs" && number && (*number < 1 || *number > kMaxJobs))
        return configValueError(value, "must be from 1 to " + std::to_string(kMaxJobs));
    if (value.key == "download_retry_count" && number && (*number < 0 || *number > kMaxRetryCount))
        return configValueError(value, "must be from 0 to " + std::to_string(kMaxRetryCount));
    if (value.key == "cache-max" && text) {
        if (auto size = parseByteSize(*text); !size)
            return configValueError(value, size.error().text);
    }
    // archFamilyFor matches substrings, so linux-amd64 passes while i386 is refused.
    if (value.key == "arch" && text && archFamilyFor(*text).empty())
        return configValueError(value, "must name arm64, aarch64, amd64 or x86-64");
    return std::nullopt;
}

std::string LayeredOptions::originOf(std::string_view name) const {
    for (const auto& [key, where] : origins)
        if (key == name) return where;
    return std::string(kDefaultOrigin);
}

Result<LayeredOptions> layerOptions(const std::vector<std::string>& args, const ConfigLayers& files,
                                    const EnvironmentLookup& environment) {
    LayeredOptions layered;
    Options start;
    // A later file's value for a key overwrites an earlier one and its origin; the first refused
    // value ends the layering before the environment is read.
    for (const ConfigValue& value : files.values) {
        if (auto refused = checkConfigValue(value)) return fail(std::move(*refused));
        const OptionEntry* entry = optionNamed(value.key);
        if (entry == nullptr) continue;
        applyValue(start, *entry, value.value);
        setOrigin(layered, entry->name, value.origin);
    }
    for (const auto& [variable, option] : kEnvironmentOptions) {
        const std::optional<std::string> value = environment(variable);
        const OptionEntry* entry = optionNamed(option);
        // An unset or empty variable leaves the file's value and origin in place.
        if (!value || value->empty() || entry == nullptr) continue;
        applyValue(start, *entry, *value);
        setOrigin(layered, entry->name, std::string(variable));
    }
    // parseOptions resets given, so only the names the arguments set take the command-line origin.
    ParseResult parsed = parseOptions(args, start);
    if (parsed.outcome != ParseOutcome::Ok) return fail(parsed.message);
    layered.options = std::move(parsed.options);
    for (std::string_view name : layered.options.given)
        setOrigin(layered, name, std::string(kCommandLineOrigin));
    return layered;
}

std::string tomlValueOf(const Options& opts, std::string_view name) {
    const OptionEntry* entry = optionNamed(name);
    // An unknown name gives an empty string. Strings are dumped as JSON with non-ASCII kept and
    // invalid UTF-8 replaced instead of throwing, so the text a"b becomes "a\"b".
    if (entry == nullptr) return {};
    return std::visit(
        [&](auto member) -> std::string {
            const auto& value = opts.*member;
            using Field = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Field, bool>)
                return value ? "true" : "false";
            else if constexpr (std::is_same_v<Field, std::int64_t>)
                return std::to_string(value);
            else
                return nlohmann::json(value).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
        },
        entry->target);
}
