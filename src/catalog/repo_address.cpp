// Repository base addresses and the request-target check for user-given addresses.
#include "catalog/repo_address.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

#include "util/text.hpp"

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Valid only after isHex has accepted c; letters of either case map to 10 through 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Characters that may stand unescaped in a host name (sub-delims, unreserved and the
// characters of IPv6 literals and ports).
bool hostCharOk(unsigned char c) {
    constexpr std::string_view kOthers = "-._~!$&'()*+,;=:[]<>\"";
    // Every byte of 0x80 or above passes, so raw UTF-8 in a host name is accepted unchanged.
    return c >= 0x80 || std::isalnum(c) || kOthers.find(static_cast<char>(c)) != kOthers.npos;
}

// Characters that may stand in the user-information part before an "@".
bool userinfoCharOk(unsigned char c) {
    constexpr std::string_view kOthers = "-._:~!$&'()*+,;=%@";
    return std::isalnum(c) || kOthers.find(static_cast<char>(c)) != kOthers.npos;
}

// A port suffix is empty, or ":" followed by decimal digits only.
bool validOptionalPort(std::string_view port) {
    // A lone ":" passes, since it has no digits to reject; ":8080" passes and ":80a" fails.
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Checks the percent escapes of a path ("%" and two hex digits).
Status checkPathEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // An escape cut short by the end of the text fails too, for example "%2" at the end; the
        // message quotes up to three characters from the "%".
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            std::string bad(s.substr(i, 3));
            return fail("invalid URL escape " + quoteText(bad));
        }
        i += 2;
    }
    return {};
}

// Checks a host (with its port) and returns it as written.
Result<std::string> parseHost(std::string_view host) {
    // For a bracketed literal, the port is whatever follows the last "]"; otherwise it is
    // everything from the last ":". So "example.com:443" checks ":443", and "a:b" fails on ":b".
    if (!host.empty() && host[0] == '[') {
        auto close = host.rfind(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        auto port = host.substr(close + 1);
        if (!validOptionalPort(port))
            return fail("invalid port " + quoteText(port) + " after host");
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        auto port = host.substr(colon);
        if (!validOptionalPort(port))
            return fail("invalid port " + quoteText(port) + " after host");
    }
    // Inside brackets, the first "%25" starts an IPv6 zone, which runs to the "]".
    bool inZone = false;
    // Escapes are checked before each character, and i += 2 skips the two hex digits.
    for (std::size_t i = 0; i < host.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2]))
                return fail("invalid URL escape " + quoteText(host.substr(i, 3)));
            const std::string_view escape = host.substr(i, 3);
            const int value = hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]);
            // A zone's escapes may stand for any character of a host name, or a space;
            // elsewhere escapes of plain ASCII are refused, except the zone's own "%25".
            const bool ok = inZone ? escape == "%25" || value == ' ' ||
                                         hostCharOk(static_cast<unsigned char>(value))
                                   : value >= 0x80 || escape == "%25";
            if (!ok) return fail("invalid URL escape " + quoteText(escape));
            // The zone starts only at a "%25" inside a bracketed host that comes before its first
            // "]". In "[fe80::1%25eth0]", "eth0" is zone text, where escapes of host-name
            // characters are allowed.
            if (escape == "%25" && host[0] == '[' && host.find(']') > i) inZone = true;
            i += 2;
            continue;
        }
        // Outside a zone, an escape of plain ASCII such as "%41" fails, while "%C3" and "%25"
        // pass.
        if (c == ']') inZone = false;
        if (!hostCharOk(c))
            return fail("invalid character " + quoteText(std::string(1, host[i])) +
                        " in host name");
    }
    return std::string(host);
}

// Parses text the way a server reads a request target; returns the host part (empty when
// the target has no authority) or the parser's reason.
Result<std::string> parseRequestTarget(std::string_view text) {
    // Control characters are checked before emptiness, so any text holding one fails with this
    // reason.
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
    }
    if (text.empty()) return fail("empty url");

    std::string_view scheme;
    std::string_view rest = text;
    // The scheme is the run of letters, digits, "+", "-" and "." before the first ":". A digit or
    // sign in the first place means there is no scheme; a ":" in the first place is an error.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            scheme = text.substr(0, i);
            rest = text.substr(i + 1);
        }
        break;
    }
    // The query is dropped before the path check, so its escapes are never examined.
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

    if (rest.empty() || rest[0] != '/') {
        // For example, "mailto:x" yields an empty host. IsUrl then refuses it, because an empty
        // host has no "." and is no IP address.
        if (!scheme.empty()) return std::string();  // an opaque address: no host
        return fail("invalid URI for request");
    }

    std::string host;
    // The authority runs to the first "/" after "//"; the host part keeps its port, and IsUrl
    // checks the two together.
    if (!scheme.empty() && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        std::string_view path;
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
            path = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        std::string_view hostPart = authority;
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            for (char c : authority.substr(0, at))
                if (!userinfoCharOk(static_cast<unsigned char>(c)))
                    return fail("net/url: invalid userinfo");
            hostPart = authority.substr(at + 1);
        }
        auto parsed = parseHost(hostPart);
        if (!parsed) return fail(parsed.error());
        host = std::move(*parsed);
        rest = path;
    }
    if (auto ok = checkPathEscapes(rest); !ok) return fail(ok.error());
    return host;
}

bool isIpAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address; inet_pton returns 1 only when the whole text is one
    // address of that family.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string productionRepoBase() {
    return std::string("https://") + VEQLPKG_PROD_HOST + "/linuxrepo";
}
std::string verificationRepoBase() {
    return std::string("https://") + VEQLPKG_VERIFY_HOST + "/vfy_linuxrepo";
}
std::string developmentRepoBase() {
    return std::string("https://") + VEQLPKG_DEV_HOST + "/dev_linuxrepo";
}

Status IsUrl(const std::string& text) {
    auto host = parseRequestTarget(text);
    if (!host) {
        // The same line serves as the error text and as its trace, so it is shown whether or not
        // the caller prints traces.
        std::string line = "parse " + quoteText(text) + ": " + host.error().text;
        Error err{line};
        err.trace = line + "\n";
        return fail(std::move(err));
    }
    if (isIpAddress(*host) || host->find('.') != std::string::npos) return {};
    return fail("host " + quoteText(*host) + " is neither an IP address nor a dotted name");
}

Result<std::string> verifyRepo(RepoHost host, const std::string& text) {
    // A given text wins over the host. Its rejection keeps only IsUrl's trace, and that trace is
    // empty when it was the host part that failed.
    if (!text.empty()) {
        auto usable = IsUrl(text);
        if (usable) return text;
        Error err{"Invalid repo URL: " + quoteText(text)};
        err.trace = usable.error().trace;
        return fail(std::move(err));
    }
    // Production leaves the switch, and so does any value not listed, so both fall through to the
    // production base.
    switch (host) {
        case RepoHost::Development:
            return developmentRepoBase();
        case RepoHost::Verification:
            return verificationRepoBase();
        case RepoHost::Production:
            break;
    }
    return productionRepoBase();
}

Result<std::string> getProductRepoPath(const Release_Info& info, const std::string& name) {
    std::string path;
    // The last release's path is the fallback; a known name replaces it. A path "rel/5" comes back
    // as "/rel/5".
    if (!info.Releases.empty()) path = info.Releases.back().Repo_Path;
    if (auto it = info.ReleasesMap.find(name); it != info.ReleasesMap.end())
        path = it->second.Repo_Path;
    if (path.empty()) return fail("Invalid repo path in input json file..");
    if (path[0] == '/') return path;
    return "/" + path;
}
