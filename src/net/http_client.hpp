// The run's HTTP client: GET requests over libcurl easy handles kept in a small pool, so that
// connections stay open between downloads and several threads can fetch at once (one handle,
// and so one connection, each). Proxy and trust settings come from the environment, read once
// when the client is made. Redirects are followed here, leg by leg: each leg gets the proxy of
// its own scheme, and a leg from https down to plain http is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// What the client takes from the environment, and its time limits.
struct HttpSettings {
    std::string httpProxy;   // HTTP_PROXY, else http_proxy: proxy for http addresses
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy: proxy for https addresses
    std::string noProxy;     // NO_PROXY, else no_proxy: hosts reached directly
    std::string caFile;      // SSL_CERT_FILE: trusted roots instead of the system bundle
    std::string caDir;       // SSL_CERT_DIR: directory of trusted roots
    // A connection (TCP, proxy tunnel and TLS handshake) not made within this time fails.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    // A request that receives no byte for this long once connected fails.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);

    // Returns the settings found in the process environment (empty where a variable is unset)
    // with the default time limits.
    static HttpSettings fromEnvironment();
};

// The status line and the headers of the final response that tell about its body.
struct ResponseHead {
    int code = 0;
    std::int64_t contentLength = -1;  // -1 when the response does not state it
    std::string etag;                 // as sent, quotes and any "W/" included
    std::string lastModified;
    std::string contentRange;  // the Content-Range value, as sent
};

// The final response of a GET (after redirects).
struct HttpResponse {
    int code = 0;
    std::string statusText;          // code and reason phrase, "404 Not Found"
    std::optional<Error> bodyError;  // the body broke off, or the handler refused it
};

// The final response to a HEAD request (after redirects).
struct HeadResponse {
    int code = 0;
    std::string statusText;           // code and reason phrase, "404 Not Found"
    std::int64_t contentLength = -1;  // the size the answer announces, -1 when it names none
};

// Receives the final response: `start` once with its head before any body byte (also for an
// empty body), then `body` for every chunk. An error from either ends the transfer and comes
// back as HttpResponse::bodyError.
struct ResponseHandler {
    std::function<Status(const ResponseHead& head)> start;
    std::function<Status(std::string_view chunk)> body;
};

// What a caller may add to one request.
struct RequestOptions {
    std::vector<std::string> headers;  // extra header lines, such as "Range: bytes=10-"
    // Polled while the request runs; returning true stops it with the error "cancelled".
    std::function<bool()> cancelled;
};

class HttpClient {
  public:
    explicit HttpClient(HttpSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET for url, follows up to 10 redirects, and streams the final response into
    // handler. Returns the error `Get "<url>": <cause>` when no response arrives (name lookup,
    // connection or its time limit, TLS, proxy, more than 10 redirects, a redirect from https
    // to http, no byte for the stall time before the head, cancelled); a response of any
    // status is a value, and a stall inside its body is its bodyError, in the same form.
    // Safe to call from several threads at once.
    [[nodiscard]] Result<HttpResponse> get(const std::string& url, const ResponseHandler& handler,
                                           const RequestOptions& options = {});

    // Sends a HEAD request for url, following redirects as get does (safe from several threads
    // too), and returns the final status and announced size. Returns the error `Head "<url>":
    // <cause>` when no response arrives.
    [[nodiscard]] Result<HeadResponse> head(const std::string& url);

  private:
    enum class Verb { Get, Head };
    [[nodiscard]] Result<HttpResponse> request(Verb verb, const std::string& url,
                                               const ResponseHandler& handler,
                                               const RequestOptions& options);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Returns the standard reason phrase for an HTTP status code, empty for an unknown code.
std::string_view reasonPhrase(int code);
