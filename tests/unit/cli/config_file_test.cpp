/*
 * Tests the reader of one TOML settings file, which checks it against a fixed key table, and the
 * loader that layers the system, user and VEQLPKG_CONFIG files. readConfigFile returns a present
 * flag and the values in file order, each with a "path:line" origin, or an error "path:line: key:
 * reason" or "path: reason". Optional ConfigFileChecks add owner and writability rules. loadConfig
 * reads the layers in order, keeps one value per key from the last file that sets it, and stops at
 * the first bad file. The tests build real files, links, a FIFO and permission modes in scratch
 * directories, and flatten results to strings for comparison.
 */
#include "cli/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;
using namespace std::string_literals;

namespace {

// This key table is used by every read. A name outside it is refused, and its type chooses which
// TOML values pass. TextOrList takes a string or an array of strings joined with spaces.
constexpr ConfigKey kKeys[] = {
    {"platform", ConfigType::TextOrList}, {"outdir", ConfigType::Text},
    {"cache-dir", ConfigType::Text},      {"jobs", ConfigType::Number},
    {"sha256", ConfigType::Bool},         {"repo_url", ConfigType::Text},
};

// Empty checks apply no owner or permission rules; only the owner tests pass OwnerOnly.
Result<ConfigFile> read(const fs::path& path, const ConfigFileChecks& checks = {}) {
    return readConfigFile(path.string(), kKeys, checks);
}

// Returns "key=value@origin" for each value, so a whole result compares in one assertion.
std::vector<std::string> describe(const std::vector<ConfigValue>& values) {
    std::vector<std::string> out;
    for (const ConfigValue& v : values) {
        std::string text = v.key + "=";
        // Exactly one branch matches each value. Strings are quoted so an empty one still shows as
        // "".
        if (const bool* b = std::get_if<bool>(&v.value)) text += *b ? "true" : "false";
        if (const auto* s = std::get_if<std::string>(&v.value)) text += "\"" + *s + "\"";
        if (const auto* n = std::get_if<std::int64_t>(&v.value)) text += std::to_string(*n);
        out.push_back(text + "@" + v.origin);
    }
    return out;
}

}  // namespace

TEST(ConfigFile, ReadsEachTypeWithTheLineOfItsKeyAndJoinsAPlatformList) {
    ScratchDir dir;
    const fs::path f = dir / "config.toml";
    writeFile(f,
              "# settings\n"
              "\n"
              "platform = [\n"
              "  \"rhel8\",  # the build hosts\n"
              "  \"ub22\",\n"
              "]\n"
              "jobs = 4\n"
              "sha256 = false\n"
              "'cache-dir' = \"/var/cache/x\"\n"
              "repo_url = \"https://example.test/\"\r\n"
              "outdir = \"\"\n");
    auto file = read(f);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_TRUE(file->present);
    const std::string p = f.string();
    // Values keep file order and each origin is the line of its key, so the array reports :3. Its
    // entries are joined by one space, and an empty outdir is kept as a value.
    EXPECT_EQ(describe(file->values),
              (std::vector<std::string>{
                  "platform=\"rhel8 ub22\"@" + p + ":3", "jobs=4@" + p + ":7",
                  "sha256=false@" + p + ":8", "cache-dir=\"/var/cache/x\"@" + p + ":9",
                  "repo_url=\"https://example.test/\"@" + p + ":10", "outdir=\"\"@" + p + ":11"}));

    // The same text as a single string reads back identically, so after reading nothing tells the
    // two forms apart.
    writeFile(f, "platform = \"rhel8 ub22\"\n");
    file = read(f);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(describe(file->values),
              std::vector<std::string>{"platform=\"rhel8 ub22\"@" + p + ":1"});
}

TEST(ConfigFile, AMissingFileIsNotPresentAndAnEmptyOneIsPresentWithNothingSet) {
    ScratchDir dir;
    // Neither a missing file nor a missing parent directory is an error; both read as not present.
    for (const fs::path& missing : {dir / "none.toml", dir / "none" / "config.toml"}) {
        auto file = read(missing);
        ASSERT_TRUE(file) << file.error().text;
        EXPECT_FALSE(file->present) << missing;
        EXPECT_TRUE(file->values.empty());
    }
    // A link to nothing is no file either.
    fs::create_symlink(dir / "gone.toml", dir / "dangling.toml");
    auto dangling = read(dir / "dangling.toml");
    ASSERT_TRUE(dangling) << dangling.error().text;
    EXPECT_FALSE(dangling->present);

    // An empty file and a file holding only a comment and blank lines are both present with no
    // values.
    for (const char* content : {"", "# nothing yet\n\n"}) {
        writeFile(dir / "empty.toml", content);
        auto file = read(dir / "empty.toml");
        ASSERT_TRUE(file) << file.error().text;
        EXPECT_TRUE(file->present);
        EXPECT_TRUE(file->values.empty());
    }
}

TEST(ConfigFile, RefusesABadSettingNamingTheFileTheLineAndTheKey) {
    const struct {
        std::string content;
        std::string error;  // after "<file>:"
    } cases[] = {
        {"jobs = 2\ncolour = true\n", "2: colour: unknown key"},
        {"cache_dir = \"/c\"\n", "1: cache_dir: unknown key (did you mean cache-dir?)"},
        {"repo-url = \"x\"\n", "1: repo-url: unknown key (did you mean repo_url?)"},
        {"\"bad key\" = 1\n", "1: \"bad key\": unknown key"},
        {"mirror.url = \"x\"\n", "1: mirror: unknown key"},
        {"\n\nplatform = 3\n",
         "3: platform: must be a string or an array of strings, not an integer"},
        {"platform = [\"rhel8\", 8]\n",
         "1: platform: must be a string or an array of strings, not an array"},
        {"[platform]\nrhel8 = true\n",
         "1: platform: must be a string or an array of strings, not a table"},
        {"outdir = [\"a\"]\n", "1: outdir: must be a string, not an array"},
        {"jobs = \"4\"\n", "1: jobs: must be a whole number, not a string"},
        {"jobs = 4.0\n", "1: jobs: must be a whole number, not a floating-point number"},
        {"sha256 = \"yes\"\n", "1: sha256: must be true or false, not a string"},
        {"sha256 = 1\n", "1: sha256: must be true or false, not an integer"},
    };
    ScratchDir dir;
    const fs::path f = dir / "config.toml";
    for (const auto& c : cases) {
        writeFile(f, c.content);
        auto file = read(f);
        ASSERT_FALSE(file) << c.content;
        EXPECT_EQ(file.error().text, f.string() + ":" + c.error);
    }
}

// Parser errors keep the parser's wording but must start with path:line, mention the given
// fragment and stay on one line.
TEST(ConfigFile, RefusesAFileThatDoesNotParseWithTheParsersMessageAndLine) {
    const struct {
        std::string content;
        std::string line;
        std::string mentions;
    } cases[] = {
        {"jobs = 1\njobs = 2\n", "2", "'jobs'"},             // a key twice
        {"jobs = 1\n[jobs]\n", "2", "'jobs'"},               // again, as a table
        {"outdir = \"a\"\n# caf\xc3\n", "2", "utf-8"},       // cut short in a comment
        {"outdir = \"\xff\"\n", "1", "utf-8"},               // a byte UTF-8 never has
        {"# ok\njobs = = 1\n", "2", "could not determine"},  // no value
        {"platform = \"rhel8\n", "1", ""},                   // unterminated string
        {"jobs = 99999999999999999999\n", "1", "64 bits"},   // beyond an int64
        {"jobs = 1\n\0"s, "2", ""},                          // a NUL byte
    };
    ScratchDir dir;
    const fs::path f = dir / "config.toml";
    for (const auto& c : cases) {
        // The NUL case uses the s suffix so the std::string keeps the zero byte, where a
        // char-pointer string would end at it.
        writeFile(f, c.content);
        auto file = read(f);
        ASSERT_FALSE(file) << c.content;
        const std::string& text = file.error().text;
        // rfind from position 0 returning 0 means the text starts with the prefix. An empty
        // mentions string is always found, so those cases check only the prefix.
        EXPECT_EQ(text.rfind(f.string() + ":" + c.line + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST(ConfigFile, RefusesWhatIsNotARegularReadableFileOfAtMostOneMiB) {
    ScratchDir dir;
    fs::create_directory(dir / "dir.toml");
    // The two links name each other, so neither can resolve.
    fs::create_symlink(dir / "loop-b.toml", dir / "loop-a.toml");
    fs::create_symlink(dir / "loop-a.toml", dir / "loop-b.toml");
    ASSERT_EQ(mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    // Exactly the limit is read; one byte more is not.
    const std::string atLimit = "jobs = 1\n#" + std::string(kMaxConfigFileSize - 11, 'x') + "\n";
    writeFile(dir / "limit.toml", atLimit);
    writeFile(dir / "large.toml", atLimit + " ");

    const struct {
        std::string name;
        std::string error;
    } cases[] = {
        {"dir.toml", "is a directory"},
        {"loop-a.toml", "too many levels of symbolic links"},
        {"fifo.toml", "is not a regular file"},
        {"large.toml", "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        auto file = read(dir / c.name);
        ASSERT_FALSE(file) << c.name;
        // These refusals carry no line number: only the path, a colon and the reason.
        EXPECT_EQ(file.error().text, (dir / c.name).string() + ": " + c.error);
    }
    auto limit = read(dir / "limit.toml");
    ASSERT_TRUE(limit) << limit.error().text;
    EXPECT_EQ(limit->values.size(), 1u);
}

TEST(ConfigFile, RefusesAFileItCannotRead) {
    // Root passes permission bits, so the unreadable file would be read anyway.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ScratchDir dir;
    const fs::path f = dir / "config.toml";
    writeFile(f, "jobs = 1\n");
    fs::permissions(f, fs::perms::none);
    auto unreadable = read(f);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text, f.string() + ": permission denied");
}

// The expected owner is the test's own uid, so the OwnerOnly checks run without root. The file
// must belong to that uid, and neither the file nor its directory may be writable by group or
// others unless the directory is sticky.
TEST(ConfigFile, AsRootRefusesAFileOrDirectoryThatSomeoneElseCanChange) {
    using fs::perms;
    const uid_t me = ::geteuid();
    const ConfigFileChecks asRoot{ConfigFileChecks::Trust::OwnerOnly, me};
    const struct {
        perms dir;
        perms file;
        uid_t owner;
        std::string error;  // after "<file>: ", empty when the file is read
    } cases[] = {
        {perms(0755), perms(0644), me, ""},
        {perms(0700), perms(0600), me, ""},
        {perms(0755), perms(0664), me, "writable by group or others"},
        {perms(0755), perms(0646), me, "writable by group or others"},
        {perms(0755), perms(0644), me + 1, "not owned by user " + std::to_string(me + 1)},
        {perms(0755), perms(0644), me == 0 ? 1u : 0u,
         me == 0 ? "not owned by user 1" : "not owned by root"},
        {perms(0775), perms(0644), me, "its directory <dir> is writable by group or others"},
        {perms(01777), perms(0644), me, ""},  // sticky, as /tmp
    };
    for (const auto& c : cases) {
        // A fresh scratch directory per case keeps one case's modes from reaching the next. The
        // directory's mode is set last, after the file is written into it.
        ScratchDir scratch;
        const fs::path dir = scratch / "etc";
        const fs::path f = dir / "config.toml";
        writeFile(f, "jobs = 3\n");
        fs::permissions(f, c.file);
        fs::permissions(dir, c.dir);
        // A wrong owner is named by the uid expected, such as me + 1, or as root when 0 is
        // expected. When the test runs as root it expects uid 1, so the owners still differ.
        auto file = read(f, ConfigFileChecks{ConfigFileChecks::Trust::OwnerOnly, c.owner});
        std::string want = c.error;
        // 5 is the length of "<dir>", which is replaced by the directory path the message names.
        if (auto at = want.find("<dir>"); at != std::string::npos)
            want.replace(at, 5, dir.string());
        if (want.empty()) {
            EXPECT_TRUE(file) << file.error().text;
        } else {
            ASSERT_FALSE(file) << want;
            EXPECT_EQ(file.error().text, f.string() + ": " + want);
        }
        // Without the checks the same file is read.
        EXPECT_TRUE(read(f)) << want;
    }

    // A link in a safe directory is judged by the directory of the file it names.
    ScratchDir scratch;
    writeFile(scratch / "open" / "config.toml", "jobs = 3\n");
    fs::permissions(scratch / "open", perms(0777));
    fs::create_directory(scratch / "safe");
    fs::create_symlink(scratch / "open" / "config.toml", scratch / "safe" / "config.toml");
    // The error names the link's own path but the directory of its target: safe keeps its created
    // modes while open is 0777.
    auto linked = read(scratch / "safe" / "config.toml", asRoot);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text, (scratch / "safe" / "config.toml").string() +
                                       ": its directory " + (scratch / "open").string() +
                                       " is writable by group or others");
}

// Each case writes only the files marked present. Values come out in key-table order, one per key,
// with the origin of the last file that set it. With all three files, jobs comes from the user
// file and outdir from the named one.
TEST(ConfigLayers, ReadsSystemThenUserThenVeqlpkgConfigAndTheLastSettingOfAKeyWins) {
    ScratchDir dir;
    const fs::path system = dir / "etc" / "config.toml";
    const fs::path user = dir / "home" / ".config" / "veqlpkg" / "config.toml";
    const fs::path named = dir / "named.toml";
    const std::string content[] = {
        "platform = \"rhel8\"\njobs = 2\n",  // system
        "jobs = 3\n\noutdir = \"/u\"\n",     // user
        "outdir = \"/n\"\nsha256 = true\n",  // VEQLPKG_CONFIG
    };
    const fs::path paths[] = {system, user, named};
    const struct {
        bool present[3];
        std::vector<std::string> values;
    } cases[] = {
        {{false, false, false}, {}},
        {{true, false, false}, {"platform=\"rhel8\"@S:1", "jobs=2@S:2"}},
        {{false, true, false}, {"outdir=\"/u\"@U:3", "jobs=3@U:1"}},
        {{true, true, false}, {"platform=\"rhel8\"@S:1", "outdir=\"/u\"@U:3", "jobs=3@U:1"}},
        {{true, false, true},
         {"platform=\"rhel8\"@S:1", "outdir=\"/n\"@N:1", "jobs=2@S:2", "sha256=true@N:2"}},
        {{true, true, true},
         {"platform=\"rhel8\"@S:1", "outdir=\"/n\"@N:1", "jobs=3@U:1", "sha256=true@N:2"}},
    };
    for (const auto& c : cases) {
        // These sources name the system file and a home directory, so the user file is looked for
        // under home/.config/veqlpkg.
        ConfigSources sources{system.string(), "", (dir / "home").string(), "", kKeys, {}};
        std::vector<std::string> filesRead;
        for (int i = 0; i < 3; ++i) {
            // Files left by the previous case are removed first, so filesRead lists exactly the
            // present files, in layer order.
            fs::remove(paths[i]);
            if (!c.present[i]) continue;
            writeFile(paths[i], content[i]);
            filesRead.push_back(paths[i].string());
        }
        if (c.present[2]) sources.configEnv = named.string();
        auto layers = loadConfig(sources);
        ASSERT_TRUE(layers) << layers.error().text;
        std::vector<std::string> want = c.values;
        // The letter after @, S, U or N, is replaced by the full path of that file.
        for (std::string& w : want) {
            const std::size_t at = w.rfind('@') + 1;
            const char which = w[at];
            w.replace(at, 1, (which == 'S' ? system : which == 'U' ? user : named).string());
        }
        EXPECT_EQ(describe(layers->values), want);
        EXPECT_EQ(layers->filesRead, filesRead);
    }
}

TEST(ConfigLayers, FindsTheUserFileUnderAnAbsoluteXdgConfigHomeElseUnderHome) {
    const struct {
        std::string xdg, home, file;
    } cases[] = {
        {"/x", "/h", "/x/veqlpkg/config.toml"},
        {"", "/h", "/h/.config/veqlpkg/config.toml"},
        {"rel", "/h", "/h/.config/veqlpkg/config.toml"},
        {"", "", ""},
        {"", "rel", ""},
    };
    // An XDG directory counts only when it is absolute; a relative one falls back to HOME. An
    // empty or relative HOME gives an empty path, meaning no user file.
    for (const auto& c : cases) {
        ConfigSources sources;
        sources.xdgConfigHome = c.xdg;
        sources.home = c.home;
        EXPECT_EQ(userConfigFile(sources), c.file) << c.xdg << " " << c.home;
    }
}

TEST(ConfigLayers, AMissingVeqlpkgConfigFileAndTheFirstBadFileEndTheReading) {
    ScratchDir dir;
    ConfigSources sources{(dir / "etc.toml").string(), "", "", "", kKeys, {}};

    sources.configEnv = (dir / "named.toml").string();
    // A missing VEQLPKG_CONFIG file is an error, while missing system and user files are skipped.
    auto missing = loadConfig(sources);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              sources.configEnv + ": no such file or directory (named by VEQLPKG_CONFIG)");

    writeFile(dir / "named.toml", "jobs = 100\n");
    writeFile(dir / "etc.toml", "\njobs = \"many\"\n");
    // Reading stops at the bad system file even though the named file is valid.
    auto bad = loadConfig(sources);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text,
              sources.systemFile + ":2: jobs: must be a whole number, not a string");

    writeFile(dir / "etc.toml", "jobs = 2\n");
    auto layers = loadConfig(sources);
    ASSERT_TRUE(layers) << layers.error().text;
    EXPECT_EQ(layers->find("platform"), nullptr);
    const ConfigValue* jobs = layers->find("jobs");
    ASSERT_NE(jobs, nullptr);
    // configValueError builds an error for a check made after reading, from the value's origin and
    // key. Here jobs holds 100 from the named file, the last layer that sets it.
    EXPECT_EQ(configValueError(*jobs, "must be from 1 to 16").text,
              sources.configEnv + ":1: jobs: must be from 1 to 16");
}
