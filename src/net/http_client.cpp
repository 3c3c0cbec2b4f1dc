// One reused libcurl handle serving every GET of the run.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "state/run_state.hpp"
#include "util/text.hpp"

namespace {

constexpr long kMaxRedirects = 10;

std::string envAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

std::string envOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Returns the lower-case scheme of url ("" when it has none).
std::string schemeOf(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return {};
    return toLower(url.substr(0, colon));
}

// What one transfer learns from the header and write callbacks.
struct Transfer {
    const ResponseHandler* handler = nullptr;
    int code = 0;               // status of the latest response head
    std::string phrase;         // its reason phrase as sent
    bool headComplete = false;  // the latest response head ended with its empty line
    bool started = false;       // handler->start has been called
    std::optional<Error> handlerError;

    bool begin() {
        if (started) return true;
        started = true;
        if (handler->start) {
            if (auto st = handler->start(code); !st) {
                handlerError = st.error();
                return false;
            }
        }
        return true;
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404\r\n"
        t->code = 0;
        t->phrase.clear();
        t->headComplete = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t i = 0;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
                t->code = t->code * 10 + (rest[i] - '0');
                ++i;
            }
            if (i < rest.size() && rest[i] == ' ') {
                std::string_view phrase = rest.substr(i + 1);
                while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) {
                    phrase.remove_suffix(1);
                }
                t->phrase = std::string(phrase);
            }
        }
    } else if (line == "\r\n" || line == "\n") {
        t->headComplete = true;
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->begin()) return 0;
    if (t->handler->body && n > 0) {
        if (auto st = t->handler->body(std::string_view(data, n)); !st) {
            t->handlerError = st.error();
            return 0;
        }
    }
    return n;
}

std::string statusText(int code, const std::string& phrase) {
    std::string text = std::to_string(code);
    std::string_view reason = phrase.empty() ? reasonPhrase(code) : std::string_view(phrase);
    if (!reason.empty()) text.append(" ").append(reason);
    return text;
}

}  // namespace

HttpSettings HttpSettings::fromEnvironment() {
    HttpSettings s;
    s.httpProxy = envAny("HTTP_PROXY", "http_proxy");
    s.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
    s.noProxy = envAny("NO_PROXY", "no_proxy");
    s.caFile = envOne("SSL_CERT_FILE");
    s.caDir = envOne("SSL_CERT_DIR");
    return s;
}

struct HttpClient::Impl {
    HttpSettings settings;
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->settings = std::move(settings);
    impl_->curl = curl_easy_init();
    CURL* c = impl_->curl;
    if (c == nullptr) return;
    const HttpSettings& s = impl_->settings;
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    // The proxy is chosen per address from our settings; an empty no-proxy list still keeps
    // libcurl from consulting the environment on its own.
    curl_easy_setopt(c, CURLOPT_NOPROXY, s.noProxy.c_str());
    if (!s.caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, s.caFile.c_str());
    }
    if (!s.caDir.empty()) {
        curl_easy_setopt(c, CURLOPT_CAPATH, s.caDir.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, s.caDir.c_str());
    }
}

HttpClient::~HttpClient() {
    if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const ResponseHandler& handler) {
    auto transportError = [&url](std::string_view cause) {
        std::string text = "Get \"";
        text.append(url).append("\": ").append(cause);
        return fail(std::move(text));
    };
    CURL* c = impl_->curl;
    if (c == nullptr) return transportError("cannot create the HTTP client");
    std::string scheme = schemeOf(url);
    if (scheme != "http" && scheme != "https") {
        return transportError("unsupported protocol scheme \"" + scheme + "\"");
    }
    const HttpSettings& s = impl_->settings;
    const std::string& proxy = scheme == "https" ? s.httpsProxy : s.httpProxy;

    Transfer t;
    t.handler = &handler;
    impl_->errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(c);

    HttpResponse response;
    response.code = t.code;
    response.statusText = statusText(t.code, t.phrase);
    if (t.handlerError) {
        response.bodyError = std::move(t.handlerError);
        return response;
    }
    std::string cause = impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OK) {
        if (!t.begin()) response.bodyError = std::move(t.handlerError);
        return response;
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
        return transportError("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (!t.headComplete || t.code < 200) return transportError(cause);
    // The response arrived but its body broke off.
    if (!t.begin()) {
        response.bodyError = std::move(t.handlerError);
    } else {
        response.bodyError = Error{cause};
    }
    return response;
}

Result<HeadResponse> HttpClient::head(const std::string& url) {
    auto transportError = [&url](std::string_view cause) {
        std::string text = "Head \"";
        text.append(url).append("\": ").append(cause);
        return fail(std::move(text));
    };
    CURL* c = impl_->curl;
    if (c == nullptr) return transportError("cannot create the HTTP client");
    std::string scheme = schemeOf(url);
    if (scheme != "http" && scheme != "https") {
        return transportError("unsupported protocol scheme \"" + scheme + "\"");
    }
    const HttpSettings& s = impl_->settings;
    const std::string& proxy = scheme == "https" ? s.httpsProxy : s.httpProxy;

    const ResponseHandler none;
    Transfer t;
    t.handler = &none;
    impl_->errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(c);
    curl_off_t length = -1;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // the handle's next request is a GET again

    if (rc == CURLE_TOO_MANY_REDIRECTS) {
        return transportError("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (rc != CURLE_OK) {
        return transportError(impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(rc));
    }
    HeadResponse response;
    response.code = t.code;
    response.statusText = statusText(t.code, t.phrase);
    response.contentLength = length;
    return response;
}

HttpClient& httpClient(RunState& state) {
    if (!state.http) state.http = std::make_shared<HttpClient>(HttpSettings::fromEnvironment());
    return *state.http;
}

std::string_view reasonPhrase(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}
