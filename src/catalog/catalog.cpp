// Loading the release catalog at start-up, and reading the catalog document.
#include "catalog/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "util/file_ops.hpp"
#include "catalog/repo_address.hpp"
#include "util/fd_io.hpp"
#include "cli/help.hpp"
#include "cli/mkdocs.hpp"
#include "cli/workdirs.hpp"
#include "util/path.hpp"
#include "net/download.hpp"

namespace embedded {
extern const unsigned char kBuiltinReleaseInfo[];
extern const std::size_t kBuiltinReleaseInfoSize;
}  // namespace embedded

namespace {

// The catalog's file name: used under QAB in the repository, for the copy inside the work
// directory and as the default local source.
constexpr const char* kCatalogFile = "releaseinfo.json";
// A relative path, so it resolves against the current directory of the run.
constexpr const char* kMkdocsSource = "../src/veqlpkg/releaseinfo.json";
// A catalog is a few kilobytes; anything far larger is refused instead of filling memory.
constexpr std::size_t kMaxCatalogSize = 64u << 20;

// ---- The document as parsed, with every key of an object kept in document order. ----

struct Node {
    // Only strings keep their content in text; booleans and numbers keep just their kind, since no
    // catalog field reads them. items is filled for arrays, members for objects.
    enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
    // A key and its value. Declared here and defined below: std::pair may not hold the
    // still incomplete Node (clang rejects it), a vector of a declared member type may.
    struct Member;
    std::string text;
    std::vector<Node> items;
    std::vector<Member> members;
};

struct Node::Member {
    std::string first;
    Node second;
};

// Gives the names used in type errors, e.g. typeError yields "invalid release information:
// releases is a string, expected a list of objects".
const char* kindName(Node::Kind kind) {
    switch (kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Boolean:
            return "a boolean";
        case Node::Kind::Number:
            return "a number";
        case Node::Kind::String:
            return "a string";
        case Node::Kind::Array:
            return "an array";
        case Node::Kind::Object:
            return "an object";
    }
    return "value";
}

// Builds a Node tree from parser events; duplicate keys stay, in order.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    // The top-level value lands here; a document that is only null leaves it of kind Null.
    Node root;
    // Set only by parse_error, and read by readReleaseInfo when the parse fails.
    std::string error;

    bool null() override { return add(Node{}); }
    bool boolean(bool) override { return add(Node{Node::Kind::Boolean, {}, {}, {}}); }
    bool number_integer(number_integer_t) override {
        return add(Node{Node::Kind::Number, {}, {}, {}});
    }
    bool number_unsigned(number_unsigned_t) override {
        return add(Node{Node::Kind::Number, {}, {}, {}});
    }
    bool number_float(number_float_t, const string_t&) override {
        return add(Node{Node::Kind::Number, {}, {}, {}});
    }
    bool string(string_t& val) override {
        return add(Node{Node::Kind::String, std::move(val), {}, {}});
    }
    // JSON text has no binary values; should one arrive, it is stored as null.
    bool binary(binary_t&) override { return add(Node{}); }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& val) override {
        // The key is appended with a null value at once; the very next value event fills that
        // member through slot().
        stack_.back()->members.push_back(Node::Member{std::move(val), Node{}});
        return true;
    }
    bool end_object() override {
        // Popping the finished container makes its parent the target of the following values
        // again.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!error.empty() && error[0] == '[') {
            auto close = error.find("] ");
            if (close != std::string::npos) error.erase(0, close + 2);
        }
        // Returning false stops parsing, so sax_parse reports failure and readReleaseInfo uses the
        // cleaned message.
        return false;
    }

  private:
    // Open containers, innermost last. The pointers stay valid because a parent's vectors gain no
    // elements while one of its children is open.
    std::vector<Node*> stack_;

    // Picks where the next value goes: the root when nothing is open, a new element at the end of
    // an open array, or the member that an open object's last key just added.
    Node* slot() {
        if (stack_.empty()) {
            return &root;
        }
        Node* parent = stack_.back();
        if (parent->kind == Node::Kind::Array) {
            parent->items.emplace_back();
            return &parent->items.back();
        }
        return &parent->members.back().second;
    }
    bool add(Node node) {
        *slot() = std::move(node);
        return true;
    }
    // Marks the slot as a container and pushes it, so every value until its end event goes inside
    // it.
    bool open(Node::Kind kind) {
        Node* node = slot();
        node->kind = kind;
        stack_.push_back(node);
        return true;
    }
};

// ---- Mapping the tree onto the catalog records. ----

bool keyMatches(const std::string& key, std::string_view field) {
    // Keys of different length never match; otherwise each byte is compared after tolower, so
    // "Repo_Path" matches "repo_path".
    if (key.size() != field.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(key[i])) !=
            std::tolower(static_cast<unsigned char>(field[i])))
            return false;
    return true;
}

Error typeError(const Node& node, const std::string& where, const char* expected) {
    return Error{"invalid release information: " + where + " is " + kindName(node.kind) +
                 ", expected " + expected};
}

Status readText(const Node& node, const std::string& where, std::string& out) {
    // Null counts as absent and leaves out unchanged, keeping any value an earlier duplicate key
    // stored.
    if (node.kind == Node::Kind::Null) return {};
    if (node.kind != Node::Kind::String) return fail(typeError(node, where, "a string"));
    out = node.text;
    return {};
}

Status readTextList(const Node& node, const std::string& where, std::vector<std::string>& out) {
    if (node.kind == Node::Kind::Null) return {};
    if (node.kind != Node::Kind::Array) return fail(typeError(node, where, "a list of strings"));
    // Elements are gathered aside and out is replaced only when all are strings; an error names
    // the element, e.g. releases[0].aliases[2].
    std::vector<std::string> list;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        std::string value;
        if (auto ok = readText(node.items[i], where + "[" + std::to_string(i) + "]", value); !ok)
            return ok;
        list.push_back(std::move(value));
    }
    out = std::move(list);
    return {};
}

// One field of a record: its JSON key and how to read a value into it.
template <class Record>
struct Field {
    std::string_view key;
    // The captureless lambdas in the tables below convert to this pointer; each writes one member
    // of the record.
    Status (*read)(const Node&, const std::string&, Record&);
};

// Reads an object into rec: each key, in document order, goes to the field spelled exactly
// like it, else to the field spelled the same ignoring letter case; later keys overwrite.
template <class Record, std::size_t N>
Status readObject(const Node& node, const std::string& where, Record& rec,
                  const Field<Record> (&fields)[N]) {
    if (node.kind == Node::Kind::Null) return {};
    if (node.kind != Node::Kind::Object) return fail(typeError(node, where, "an object"));
    for (const auto& [key, value] : node.members) {
        const Field<Record>* match = nullptr;
        for (const auto& field : fields)
            if (field.key == key) match = &field;
        if (match == nullptr)
            for (const auto& field : fields)
                if (keyMatches(key, field.key)) {
                    match = &field;
                    break;
                }
        // Keys that match no field are skipped without an error.
        if (match == nullptr) continue;
        // The path uses the field's spelling, not the document's: a key Repo_Path in the second
        // release is reported as releases[1].repo_path.
        const std::string inner =
            where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
        // The first failing field aborts the object; fields already read stay set in rec.
        if (auto ok = match->read(value, inner, rec); !ok) return ok;
    }
    return {};
}

template <class Record, std::size_t N>
Status readObjectList(const Node& node, const std::string& where, std::vector<Record>& out,
                      const Field<Record> (&fields)[N]) {
    if (node.kind == Node::Kind::Null) return {};
    if (node.kind != Node::Kind::Array) return fail(typeError(node, where, "a list of objects"));
    std::vector<Record> list;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        // Each element starts from a default Record, so nothing carries over from the previous
        // entry; a null element yields a default record.
        Record rec;
        if (auto ok = readObject(node.items[i], where + "[" + std::to_string(i) + "]", rec, fields);
            !ok)
            return ok;
        list.push_back(std::move(rec));
    }
    // out is replaced only after every element was read, so a failure leaves the previous list in
    // place.
    out = std::move(list);
    return {};
}

// Keys are written in lower case; document keys in other letter cases reach them through
// keyMatches.
const Field<ReleaseStruct> kReleaseFields[] = {
    {"name",
     [](const Node& n, const std::string& w, ReleaseStruct& r) { return readText(n, w, r.Name); }},
    {"repo_path", [](const Node& n, const std::string& w,
                     ReleaseStruct& r) { return readText(n, w, r.Repo_Path); }},
    {"supported_platforms", [](const Node& n, const std::string& w,
                               ReleaseStruct& r) { return readTextList(n, w, r.Supported_Plat); }},
    {"aliases", [](const Node& n, const std::string& w,
                   ReleaseStruct& r) { return readTextList(n, w, r.Aliases); }},
    {"skip_arch", [](const Node& n, const std::string& w,
                     ReleaseStruct& r) { return readTextList(n, w, r.Skip_Arch); }},
};

const Field<PlatformStruct> kPlatformFields[] = {
    {"name",
     [](const Node& n, const std::string& w, PlatformStruct& p) { return readText(n, w, p.Name); }},
    {"aliases", [](const Node& n, const std::string& w,
                   PlatformStruct& p) { return readTextList(n, w, p.Aliases); }},
};

const Field<Frozen_PlatformStruct> kFrozenFields[] = {
    {"name", [](const Node& n, const std::string& w,
                Frozen_PlatformStruct& f) { return readText(n, w, f.Name); }},
    {"support_releases",
     [](const Node& n, const std::string& w, Frozen_PlatformStruct& f) {
         return readText(n, w, f.Supported_Releases);
     }},
};

const Field<Release_Info> kCatalogFields[] = {
    {"releases", [](const Node& n, const std::string& w,
                    Release_Info& c) { return readObjectList(n, w, c.Releases, kReleaseFields); }},
    {"platforms",
     [](const Node& n, const std::string& w, Release_Info& c) {
         return readObjectList(n, w, c.Platforms, kPlatformFields);
     }},
    // The document's key is spelled so.
    {"frozen_plaforms",
     [](const Node& n, const std::string& w, Release_Info& c) {
         return readObjectList(n, w, c.Frozen_Platforms, kFrozenFields);
     }},
};

// ---- Loading. ----

// Reads the whole file behind fd; an error names the path.
Result<std::string> readAll(int fd, const std::string& path) {
    std::string content;
    char buf[8192];
    while (true) {
        ssize_t n = readSome(fd, buf, sizeof buf);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        // The check runs before appending, so content never exceeds kMaxCatalogSize: a file of
        // exactly 67108864 bytes (64 << 20) is accepted, one more byte is refused.
        if (content.size() + static_cast<std::size_t>(n) > kMaxCatalogSize)
            return fail("read " + path + ": catalog file larger than " +
                        std::to_string(kMaxCatalogSize) + " bytes");
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// Makes "tmp-relinfo<random>" (mode 0700) in dir and returns its path.
Result<std::string> makeCatalogDir(const std::string& dir) {
    // A generator seeded from random_device draws one 32-bit number for each candidate name.
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<std::uint32_t> number;
    int err = EEXIST;
    std::string candidate;
    // Up to 10000 names are tried while mkdir answers EEXIST; any other errno stops the loop at
    // once.
    for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
        candidate = cleanPath(dir + "/tmp-relinfo" + std::to_string(number(draw)));
        // mkdir both tests and claims the name in one step, so two runs cannot end up with the
        // same directory.
        err = ::mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
    }
    // After every attempt fails, or on another error, the message names the pattern
    // dir/tmp-relinfo* rather than the last candidate.
    if (err != 0) return fail(sysError("mkdir", cleanPath(dir + "/tmp-relinfo*"), err));
    return candidate;
}

// Shows what was printed so far, then waits.
void pause(RunState& state, std::chrono::milliseconds length) {
    // Flushing first makes the buffered standard output visible before the sleep.
    std::fflush(stdout);
    state.sleepFor(length);
}

// Called from loadReleaseInfo in debug runs; it blocks until one byte arrives on standard input.
void printCatalogAndWait(const Release_Info& info) {
    std::printf("releases count %d", static_cast<int>(info.Releases.size()));
    std::printf("Releases:\n");
    for (const auto& release : info.Releases) {
        std::printf("Name - %s\nRepo Path - %s\n", release.Name.c_str(), release.Repo_Path.c_str());
        for (const auto& alias : release.Aliases)
            std::printf("Aliases Names - %s\n", alias.c_str());
        std::printf("Supported Platfroms - ");
        for (const auto& plat : release.Supported_Plat) std::printf("%s, ", plat.c_str());
        std::printf("\n\n");
    }
    std::printf("Platforms:\n");
    for (const auto& platform : info.Platforms) {
        std::printf("Name - %s\n", platform.Name.c_str());
        std::printf("Aliases - ");
        for (const auto& alias : platform.Aliases) std::printf("%s, ", alias.c_str());
        std::printf("\n\n");
    }
    std::printf("Frozen Platforms:\n");
    for (const auto& frozen : info.Frozen_Platforms) {
        std::printf("Name - %s\n", frozen.Name.c_str());
        std::printf("Supported Releases - %s\n", frozen.Supported_Releases.c_str());
        std::printf("\n");
    }
    std::printf("Press the Enter key to continue...\n");
    std::fflush(stdout);
    // Any single byte or end of input ends the wait; the read result is ignored.
    char byte;
    (void)readSome(STDIN_FILENO, &byte, 1);
}

}  // namespace

std::string_view builtinReleaseInfo() {
    // The view points at the embedded bytes in place, with the length from its own constant, so no
    // terminating zero is needed.
    return {reinterpret_cast<const char*>(embedded::kBuiltinReleaseInfo),
            embedded::kBuiltinReleaseInfoSize};
}

Result<Release_Info> readReleaseInfo(std::string_view json) {
    TreeBuilder builder;
    bool parsed = false;
    try {
        // Exceptions the library throws while parsing become the same invalid JSON error instead
        // of escaping.
        parsed = nlohmann::json::sax_parse(json, &builder);
    } catch (const nlohmann::json::exception& ex) {
        return fail(std::string("invalid JSON: ") + ex.what());
    }
    if (!parsed) return fail("invalid JSON: " + builder.error);
    Release_Info info;
    // A null root is accepted and yields an empty catalog; any other non-object root fails with a
    // type error.
    if (builder.root.kind != Node::Kind::Object && builder.root.kind != Node::Kind::Null)
        return fail(typeError(builder.root, "the document", "an object"));
    if (auto ok = readObject(builder.root, "", info, kCatalogFields); !ok) return fail(ok.error());
    return info;
}

Status loadReleaseInfo(RunState& state, bool debug, const std::string& mkdocsFile,
                       const std::string& inputDir) {
    auto wd = currentDir(std::getenv("PWD"));
    if (!wd) printErrorAndExit(wd.error());
    // tempDir must still be empty: this function takes it for its own work directory and clears it
    // before returning.
    if (!state.tempDir.empty())
        printErrorAndExit(
            "tempDir paramameter is already in use, code flow altered!!! loadReleaseInfo() must be "
            "call early in "
            "main()");

    // The work directory is made under the current working directory.
    auto dir = makeCatalogDir(*wd);
    if (!dir) {
        std::printf("%s", dir.error().text.c_str());
        std::fflush(stdout);
        printErrorAndExit("Failure creating temp dir under " + *wd);
    }
    // From here until it is cleared after removal, state.tempDir names the work directory.
    state.tempDir = *dir;
    const std::string catalogDir = *dir;
    const std::string tempCopy = catalogDir + "/" + kCatalogFile;

    // inputDir wins over mkdocsFile; with neither, source stays the bare file name, which only the
    // stat check below reads.
    std::string source = kCatalogFile;
    if (!inputDir.empty())
        source = cleanPath(inputDir + "/" + kCatalogFile);
    else if (!mkdocsFile.empty())
        source = kMkdocsSource;

    struct stat st {};
    // A missing source is fatal only when inputDir or mkdocsFile asked for it; other stat errors
    // fall through to the copy, whose failure is fatal.
    if (::stat(source.c_str(), &st) != 0 && errno == ENOENT) {
        if (!mkdocsFile.empty())
            printErrorAndExit("Mkdocs update requested but releaseinfo.json does not exist at " +
                              source);
        if (!inputDir.empty())
            printErrorAndExit(
                "--inputdir parameter is given but releaseinfo.json does not exist at " + source);
    }

    std::optional<Error> downloadError;
    // With neither local source the catalog comes from the repository; both local sources go to
    // the copy branch.
    if (mkdocsFile.empty() && inputDir.empty()) {
        // The option parser may not have read these yet (or ever, after the command word).
        for (const auto& arg : state.args) {
            // The scan stops at the first of the two flags it meets, so with both given only the
            // earlier one is set here.
            if (arg == "--devrepo") {
                state.useDevRepo = true;
                break;
            }
            if (arg == "--verifyrepo") {
                state.useVerifyRepo = true;
                break;
            }
        }
        // verifyRepo gives the repository base, or an empty string when it has none, and
        // /QAB/releaseinfo.json is appended.
        const std::string url = verifyRepo(state, "").value_or("") + "/QAB/" + kCatalogFile;
        auto digest = downloadFile(state, tempCopy, url);
        // On a failed download the built-in document is written into the copy so the catalog still
        // loads; the error is kept to end the run after cleanup.
        if (!digest) {
            downloadError = digest.error();
            // O_TRUNC drops whatever the failed download left in the file before the built-in
            // bytes are written.
            UniqueFd out(::open(tempCopy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (out.get() < 0) printErrorAndExit("Unable to create temporay json file.");
            const auto builtin = builtinReleaseInfo();
            if (writeAll(out.get(), builtin.data(), builtin.size()) != 0)
                printErrorAndExit("Unable to write to temporay json file.");
        } else if (debug) {
            std::printf("\n\nSuccessfully downloaded %s to %s. \n\n\n", url.c_str(),
                        tempCopy.c_str());
        }
    } else {
        if (auto copied = copyFile(source, tempCopy); !copied)
            printErrorAndExit("Copy failed.. " + copied.error().text + "\nUnable to copy " +
                              source + " to " + tempCopy + ".");
        // The notice and two-second pause appear only for test input, not for a documentation
        // update.
        if (!inputDir.empty() && mkdocsFile.empty()) {
            std::printf("\n\nUsing Test input json file !!!!!\n%s\n\n\n", tempCopy.c_str());
            pause(state, std::chrono::seconds(2));
        }
    }

    // Every branch leaves the catalog in tempCopy, so parsing always reads that one file.
    UniqueFd in(::open(tempCopy.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) printErrorAndExit(sysError("open", tempCopy, errno));
    auto content = readAll(in.get(), tempCopy);
    if (!content) printErrorAndExit(content.error());
    // A parse error is fatal here, for the built-in fallback as well.
    auto info = readReleaseInfo(*content);
    if (!info) printErrorAndExit(info.error());
    state.releaseInfo = std::move(*info);

    // Clearing first drops entries from any earlier load; the map is then rebuilt by name, a later
    // duplicate name winning.
    state.releaseInfo.ReleasesMap.clear();
    for (const auto& release : state.releaseInfo.Releases)
        state.releaseInfo.ReleasesMap[release.Name] = release;

    // In debug runs the catalog is printed and the run waits for Enter before cleanup.
    if (debug) printCatalogAndWait(state.releaseInfo);

    // The descriptor is closed before remove_all deletes the directory that holds the file.
    in.reset();
    std::optional<Error> removeError;
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing; a failure is printed here and
    // returned only on the success path below.
    std::filesystem::remove_all(catalogDir, ec);
    if (ec) {
        removeError = Error{"remove " + catalogDir + ": " + errnoText(ec.value())};
        std::printf("Error removing directory %s: %s\n", catalogDir.c_str(),
                    removeError->text.c_str());
    }
    // tempDir is cleared whether or not the removal worked.
    state.tempDir.clear();

    // A download failure ends the run only now, after the built-in catalog was parsed and the work
    // directory removed, printing help before the error.
    if (downloadError) {
        usage(state);
        printErrorAndExit(std::string("\n\nUnable to download ") + kCatalogFile +
                          " from Linux Repository.\nError: " + downloadError->text);
    }

    const auto& catalog = state.releaseInfo;
    // All three lists must be non-empty: 3 releases, 2 platforms and 0 frozen platforms fail with
    // "Releases - 3, Platforms - 2, Frozen Platforms - 0".
    if (!catalog.Releases.empty() && !catalog.Platforms.empty() &&
        !catalog.Frozen_Platforms.empty()) {
        // A documentation update hands over to updateMkdocsFileAndExit, so a removal error counts
        // only when no update was asked for.
        if (!mkdocsFile.empty()) updateMkdocsFileAndExit(state, mkdocsFile);
        if (removeError) return fail(*removeError);
        return {};
    }
    return fail("Invalid release information in json file.. Releases - " +
                std::to_string(catalog.Releases.size()) + ", Platforms - " +
                std::to_string(catalog.Platforms.size()) + ", Frozen Platforms - " +
                std::to_string(catalog.Frozen_Platforms.size()));
}
