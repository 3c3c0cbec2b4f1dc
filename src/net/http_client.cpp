// The pooled libcurl handles behind every GET of the run, and the redirect legs followed one by
// one.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "util/text.hpp"

namespace {

// The loop refuses a redirect when its counter already equals this value, so ten redirects are
// followed and an eleventh is refused.
constexpr int kMaxRedirects = 10;
using Clock = std::chrono::steady_clock;

// Tries the upper-case name first; a variable that is set but empty counts as unset, so an empty
// HTTP_PROXY falls through to http_proxy.
std::string envAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// Unset and empty both give "", which later means the setting is not applied.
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

// Returns whole seconds for messages ("60 s"), or milliseconds below one second ("500 ms").
std::string durationText(std::chrono::milliseconds d) {
    // 60000 ms gives "60 s", 1500 ms gives "1500 ms", and 0 gives "0 s".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Returns the value of a header line when its name is `name` (letter case ignored), without
// the blanks around it and the line end; nullopt for another header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    // The colon must follow the name directly, so "ETag : x" is not matched; a line no longer than
    // the name is never a match.
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return std::nullopt;
    }
    // For "ETag:  \"abc\"\r\n" the steps below leave "\"abc\"", quotes kept.
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// What one request leg learns from the header, write and progress callbacks.
struct Transfer {
    // Both pointers refer to request's arguments and are only used while curl_easy_perform runs
    // for this leg.
    const ResponseHandler* handler = nullptr;
    const RequestOptions* options = nullptr;
    std::chrono::milliseconds stallTimeout{0};
    ResponseHead head;          // of the latest response head
    std::string phrase;         // its reason phrase as sent
    bool location = false;      // it carries a Location header
    bool headComplete = false;  // it ended with its empty line
    bool started = false;       // handler->start has been called
    bool connected = false;
    bool stalled = false;
    bool cancelled = false;
    // Starts at construction, so a leg that never calls onConnected is never judged stalled.
    Clock::time_point lastByte = Clock::now();
    // Set by a failing start or body callback; request reports it in place of libcurl's own error.
    std::optional<Error> handlerError;

    // A 3xx head with a Location is a leg to follow; its body is not the caller's.
    bool redirecting() const { return headComplete && head.code / 100 == 3 && location; }

    // Calls start at most once per leg, lazily before the first body byte or after a successful
    // transfer; later calls return true without calling it again.
    bool begin() {
        if (started) return true;
        started = true;
        if (handler->start) {
            if (auto st = handler->start(head); !st) {
                handlerError = st.error();
                return false;
            }
        }
        return true;
    }
};

// libcurl calls this once per header line of every response head on the leg, including interim 1xx
// heads, so each status line resets the state and only the last head counts; returning anything
// but size*count would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->lastByte = Clock::now();
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404\r\n"
        t->head = ResponseHead{};
        t->phrase.clear();
        t->location = false;
        t->headComplete = false;
        // "HTTP/1.1 404 Not Found\r\n" gives code 404 and phrase "Not Found"; in "HTTP/2 404\r\n"
        // the digits end at '\r', so the phrase stays empty and statusText falls back to
        // reasonPhrase.
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t i = 0;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
                t->head.code = t->head.code * 10 + (rest[i] - '0');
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
        // The empty line ends a head; headComplete is how request tells a response that arrived
        // from one that did not.
        t->headComplete = true;
    } else if (auto v = headerValue(line, "content-length")) {
        std::int64_t n = 0;
        // At most 18 digits keeps n*10 within int64; an empty value or any non-digit, as in "12a",
        // gives -1.
        bool ok = !v->empty() && v->size() <= 18;
        for (char c : *v) {
            if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
            if (ok) n = n * 10 + (c - '0');
        }
        t->head.contentLength = ok ? n : -1;
    } else if (auto v = headerValue(line, "etag")) {
        t->head.etag = std::string(*v);
    } else if (auto v = headerValue(line, "last-modified")) {
        t->head.lastModified = std::string(*v);
    } else if (auto v = headerValue(line, "content-range")) {
        t->head.contentRange = std::string(*v);
    } else if (headerValue(line, "location")) {
        // Only the presence is kept; the target address comes from libcurl through
        // CURLINFO_REDIRECT_URL.
        t->location = true;
    }
    return size * count;
}

// Returning fewer bytes than offered, here 0, makes libcurl abort the transfer with a write error.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->lastByte = Clock::now();
    size_t n = size * count;
    // The body of a redirect leg is dropped without reaching the handler or calling start.
    if (t->redirecting()) return n;
    if (!t->begin()) return 0;
    // Zero-length chunks are not passed on.
    if (t->handler->body && n > 0) {
        if (auto st = t->handler->body(std::string_view(data, n)); !st) {
            t->handlerError = st.error();
            return 0;
        }
    }
    return n;
}

// Called once the connection is made, before the request goes out: the stall time counts
// from here.
int onConnected(void* user, char*, char*, int, int) {
    // Registered as the pre-request callback, so the stall clock restarts after connecting and the
    // connect phase is governed only by the connect timeout.
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->lastByte = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this periodically even while no bytes flow, which is what lets a stall or
// cancellation be noticed; a nonzero return aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->options->cancelled && t->options->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    // With a 60 s limit and the last byte at 10 s, the first poll at or after 70 s stops the leg.
    if (t->connected && Clock::now() - t->lastByte >= t->stallTimeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Code 404 with no phrase gives "404 Not Found", code 599 with no phrase gives "599", and a phrase
// the server sent is used with its control characters escaped.
std::string statusText(int code, const std::string& phrase) {
    std::string text = std::to_string(code);
    const std::string shownPhrase = escapeControls(phrase);  // the server's own words
    std::string_view reason = phrase.empty() ? reasonPhrase(code) : std::string_view(shownPhrase);
    if (!reason.empty()) text.append(" ").append(reason);
    return text;
}

// Frees the extra header list when request returns by any path.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

// For each proxy setting the upper-case variable wins when both are set and non-empty.
HttpSettings HttpSettings::fromEnvironment() {
    HttpSettings s;
    s.httpProxy = envAny("HTTP_PROXY", "http_proxy");
    s.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
    s.noProxy = envAny("NO_PROXY", "no_proxy");
    s.caFile = envOne("SSL_CERT_FILE");
    s.caDir = envOne("SSL_CERT_DIR");
    return s;
}

// Owns the settings, the shared lookup and session cache, and the pool of idle handles; one mutex
// per libcurl lock kind, indexed by curl_lock_data.
struct HttpClient::Impl {
    HttpSettings settings;
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    std::mutex poolMutex;
    std::vector<CURL*> idle;  // handles not in use, each with its open connection

    // The access kind is ignored, so shared and exclusive requests both take the same mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->shareLocks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->shareLocks[data].unlock();
    }

    // Returns an idle handle, or a new one set up with the run's settings (nullptr when libcurl
    // cannot make one).
    CURL* checkOut() {
        {
            // The pool lock is held only to pop; building a new handle happens outside it.
            std::lock_guard<std::mutex> lock(poolMutex);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                return c;
            }
        }
        // A handle is configured only once here; the per-request options are set in request and
        // reset by its Return guard.
        CURL* c = curl_easy_init();
        if (c == nullptr) return nullptr;
        const HttpSettings& s = settings;
        // libcurl uses no signals, which its timeouts otherwise rely on, so handles can run on
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are left to request's loop, which checks each leg's scheme and picks its
        // proxy.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy's CONNECT reply then never reaches onHeader, where it would look like the
        // response head.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
        if (share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, share);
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
        return c;
    }

    // Handles are never freed while the client lives, so the pool grows to the most requests that
    // ran at once.
    void checkIn(CURL* c) {
        std::lock_guard<std::mutex> lock(poolMutex);
        idle.push_back(c);
    }
};

// curl_global_init runs once per process whatever the number of clients; if curl_share_init fails,
// handles simply run without sharing.
HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->settings = std::move(settings);
    // Name lookups and TLS sessions are shared between the handles, so that a second
    // connection to a host skips what the first one learned.
    impl_->share = curl_share_init();
    if (impl_->share != nullptr) {
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        // impl_ is heap-owned, so this pointer stays valid for the client's life.
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

// Handles are cleaned before the share they refer to.
HttpClient::~HttpClient() {
    for (CURL* c : impl_->idle) curl_easy_cleanup(c);
    if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const ResponseHandler& handler,
                                     const RequestOptions& options) {
    return request(Verb::Get, url, handler, options);
}

// The start callback captures the announced length; request calls it after a successful transfer
// even though a HEAD has no body.
Result<HeadResponse> HttpClient::head(const std::string& url) {
    std::int64_t length = -1;
    const ResponseHandler handler{[&length](const ResponseHead& head) -> Status {
                                      length = head.contentLength;
                                      return {};
                                  },
                                  {}};
    auto response = request(Verb::Head, url, handler, {});
    if (!response) return fail(response.error());
    HeadResponse head;
    head.code = response->code;
    head.statusText = response->statusText;
    head.contentLength = length;
    return head;
}

Result<HttpResponse> HttpClient::request(Verb verb, const std::string& url,
                                         const ResponseHandler& handler,
                                         const RequestOptions& options) {
    // Used only in error messages.
    const char* method = verb == Verb::Head ? "Head" : "Get";
    auto transportError = [&url, method](std::string_view cause) {
        // The address comes from repository lists and redirects: quoted with escapes.
        std::string text = method;
        text.append(" ").append(quoteText(url)).append(": ").append(escapeControls(cause));
        return fail(std::move(text));
    };
    const HttpSettings& s = impl_->settings;
    std::string scheme = schemeOf(url);
    // Checked before a pooled handle is taken, so a bad scheme costs no handle.
    if (scheme != "http" && scheme != "https") {
        return transportError("unsupported protocol scheme " + quoteText(scheme));
    }
    CURL* c = impl_->checkOut();
    if (c == nullptr) return transportError("cannot create the HTTP client");
    // Runs on every return path and clears the per-request options, so the next user of the pooled
    // handle neither points at this call's stack buffer or header list nor inherits NOBODY.
    struct Return {
        Impl* impl;
        CURL* c;
        ~Return() {
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // a pooled handle starts as a GET
            impl->checkIn(c);
        }
    } giveBack{impl_.get(), c};

    HeaderList headers;
    for (const auto& line : options.headers)
        headers.list = curl_slist_append(headers.list, line.c_str());
    // libcurl writes its detailed message here; it is cleared before each leg so a message from an
    // earlier leg does not linger.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    if (verb == Verb::Head)
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);

    std::string current = url;
    // Each pass is one leg on the same handle, so a redirect to the same host can reuse the open
    // connection.
    for (int redirects = 0;; ++redirects) {
        // The proxy follows the scheme of the current leg, not of the first address.
        const std::string& proxy = scheme == "https" ? s.httpsProxy : s.httpProxy;
        // A fresh Transfer per leg keeps a redirect's head and flags out of the next leg.
        Transfer t;
        t.handler = &handler;
        t.options = &options;
        t.stallTimeout = s.stallTimeout;
        errbuf[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        CURLcode rc = curl_easy_perform(c);

        // A 3xx for which libcurl yields no redirect address falls through and is returned as the
        // final response.
        if (t.redirecting() && !t.handlerError) {
            char* next = nullptr;
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
                if (redirects == kMaxRedirects) {
                    return transportError("stopped after " + std::to_string(kMaxRedirects) +
                                          " redirects");
                }
                std::string nextScheme = schemeOf(next);
                // Only the downgrade is refused; http to https is followed.
                if (scheme == "https" && nextScheme == "http") {
                    return transportError("redirect from https to http refused");
                }
                if (nextScheme != "http" && nextScheme != "https") {
                    return transportError("redirect to unsupported protocol scheme " +
                                          quoteText(nextScheme));
                }
                // The next leg keeps the verb and the extra headers.
                current = next;
                scheme = nextScheme;
                continue;
            }
        }

        HttpResponse response;
        response.code = t.head.code;
        response.statusText = statusText(t.head.code, t.phrase);
        // The handler's error wins, since libcurl then reports only the write abort it caused.
        if (t.handlerError) {
            response.bodyError = std::move(t.handlerError);
            return response;
        }
        // Later assignments override earlier ones: a connect timeout beats a stall, a stall beats
        // cancellation, and both beat libcurl's own message.
        std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        if (t.cancelled) cause = "cancelled";
        if (t.stalled) cause = "no data received for " + durationText(s.stallTimeout);
        if (rc == CURLE_OPERATION_TIMEDOUT && !t.headComplete)
            cause = "no connection within " + durationText(s.connectTimeout);
        if (rc == CURLE_OK) {
            // Calls start for an empty body or a HEAD, which never reached onBody.
            if (!t.begin()) response.bodyError = std::move(t.handlerError);
            return response;
        }
        // No complete head, or only a 1xx one, means no response arrived, so the whole call fails.
        if (!t.headComplete || t.head.code < 200) return transportError(cause);
        // The response arrived but its body broke off.
        if (!t.begin()) {
            response.bodyError = std::move(t.handlerError);
        } else if (t.stalled || t.cancelled) {
            // Gives these causes the same method-and-address form as a transport error, since they
            // say nothing about the address on their own.
            response.bodyError = Error{std::string(method) + " \"" + url + "\": " + cause};
        } else {
            response.bodyError = Error{cause};
        }
        return response;
    }
}

// Returns string literals, so the view stays valid; an empty view for an unknown code makes
// statusText show the code alone.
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
