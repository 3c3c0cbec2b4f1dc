// Reading the catalog document into Release_Info, and the built-in copy of the document.
#include "catalog/document.hpp"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace embedded {
extern const unsigned char kBuiltinReleaseInfo[];
extern const std::size_t kBuiltinReleaseInfoSize;
}  // namespace embedded

namespace {

// ---- The document as parsed, with every key of an object kept in document order. ----

struct Node {
    // Only strings keep their content in text; booleans and numbers record just their kind, as no
    // catalog field reads them. items holds array elements, members an object's keys with their
    // values.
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

// Supplies the kind names for typeError, e.g. "platforms is an object, expected a list of
// objects".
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
    // The top-level value lands in root; error is set only by parse_error and read by
    // readReleaseInfo.
    Node root;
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
    // JSON text has no binary values; should one arrive, it is stored as null, which every reader
    // treats as absent.
    bool binary(binary_t&) override { return add(Node{}); }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& val) override {
        // A key adds a member with a null value; the value event that follows fills it through
        // slot().
        stack_.back()->members.push_back(Node::Member{std::move(val), Node{}});
        return true;
    }
    bool end_object() override {
        // Popping the closed container makes its parent receive the next values again.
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
        // Returning false stops the parse, so sax_parse returns false and readReleaseInfo reports
        // the cleaned message.
        return false;
    }

  private:
    // Open containers, innermost last; the pointers stay valid because a parent's vectors do not
    // grow while one of its children is open.
    std::vector<Node*> stack_;

    // The next value goes to the root when nothing is open, to a new last element of an open
    // array, or to the member the last key of an open object added.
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
    // Marks the slot as a container and pushes it, so the values up to its end event go inside it.
    bool open(Node::Kind kind) {
        Node* node = slot();
        node->kind = kind;
        stack_.push_back(node);
        return true;
    }
};

// ---- Mapping the tree onto the catalog records. ----

bool keyMatches(const std::string& key, std::string_view field) {
    // Lengths must agree, then bytes are compared after tolower, so "Skip_Arch" matches
    // "skip_arch" but "skiparch" matches nothing.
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
    // Null leaves out untouched, so a null duplicate key keeps whatever an earlier one stored.
    if (node.kind == Node::Kind::Null) return {};
    if (node.kind != Node::Kind::String) return fail(typeError(node, where, "a string"));
    out = node.text;
    return {};
}

Status readTextList(const Node& node, const std::string& where, std::vector<std::string>& out) {
    if (node.kind == Node::Kind::Null) return {};
    if (node.kind != Node::Kind::Array) return fail(typeError(node, where, "a list of strings"));
    // The list is built aside and assigned only when every element is a string; the error path
    // names the element, as in releases[0].aliases[2].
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
        // The exact pass keeps the last field spelled like the key; the case-insensitive pass
        // takes the first one.
        const Field<Record>* match = nullptr;
        for (const auto& field : fields)
            if (field.key == key) match = &field;
        if (match == nullptr)
            for (const auto& field : fields)
                if (keyMatches(key, field.key)) {
                    match = &field;
                    break;
                }
        // Keys that match no field are ignored without an error.
        if (match == nullptr) continue;
        // The path uses the field's spelling, so a key Repo_Path in the second release is reported
        // as releases[1].repo_path.
        const std::string inner =
            where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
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
        // Each element starts from a default Record, so missing fields never carry over from the
        // previous entry; a null element yields a default record.
        Record rec;
        if (auto ok = readObject(node.items[i], where + "[" + std::to_string(i) + "]", rec, fields);
            !ok)
            return ok;
        list.push_back(std::move(rec));
    }
    // out changes only after every element was read, so a failure leaves the earlier list in
    // place.
    out = std::move(list);
    return {};
}

// Keys are written in lower case; document keys in any letter case reach them through keyMatches.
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

}  // namespace

std::string_view builtinReleaseInfo() {
    return {reinterpret_cast<const char*>(embedded::kBuiltinReleaseInfo),
            embedded::kBuiltinReleaseInfoSize};
}

Result<Release_Info> readReleaseInfo(std::string_view json) {
    TreeBuilder builder;
    bool parsed = false;
    try {
        // Exceptions from the library are caught and turned into the same invalid JSON error
        // instead of propagating.
        parsed = nlohmann::json::sax_parse(json, &builder);
    } catch (const nlohmann::json::exception& ex) {
        return fail(std::string("invalid JSON: ") + ex.what());
    }
    if (!parsed) return fail("invalid JSON: " + builder.error);
    Release_Info info;
    // A document that is just null passes and yields an empty catalog; any other non-object root
    // fails.
    if (builder.root.kind != Node::Kind::Object && builder.root.kind != Node::Kind::Null)
        return fail(typeError(builder.root, "the document", "an object"));
    // The first field error stops reading and becomes the result's error; ReleasesMap is left
    // empty.
    if (auto ok = readObject(builder.root, "", info, kCatalogFields); !ok) return fail(ok.error());
    return info;
}
