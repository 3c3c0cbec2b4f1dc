// The run's one HTTP client: a single libcurl handle reused by every GET so that connections
// stay open between downloads. Proxy and trust settings come from the environment, read once
// when the client is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct RunState;

// What the client takes from the environment.
struct HttpSettings {
    std::string httpProxy;   // HTTP_PROXY, else http_proxy: proxy for http addresses
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy: proxy for https addresses
    std::string noProxy;     // NO_PROXY, else no_proxy: hosts reached directly
    std::string caFile;      // SSL_CERT_FILE: trusted roots instead of the system bundle
    std::string caDir;       // SSL_CERT_DIR: directory of trusted roots

    // Returns the settings found in the process environment (empty where a variable is unset).
    static HttpSettings fromEnvironment();
};

// The final response of a GET (after redirects).
struct HttpResponse {
    int code = 0;
    std::string statusText;          // code and reason phrase, "404 Not Found"
    std::optional<Error> bodyError;  // the body broke off, or the handler refused it
};

// Receives the final response: `start` once with its status code before any body byte (also
// for an empty body), then `body` for every chunk. An error from either ends the transfer and
// comes back as HttpResponse::bodyError.
// The final response to a HEAD request (after redirects).
struct HeadResponse {
    int code = 0;
    std::string statusText;           // code and reason phrase, "404 Not Found"
    std::int64_t contentLength = -1;  // the size the answer announces, -1 when it names none
};

struct ResponseHandler {
    std::function<Status(int code)> start;
    std::function<Status(std::string_view chunk)> body;
};

class HttpClient {
  public:
    explicit HttpClient(HttpSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a plain GET for url, follows up to 10 redirects, and streams the final response
    // into handler. Returns the error `Get "<url>": <cause>` when no response arrives (name
    // lookup, connection, TLS, proxy, more than 10 redirects); a response of any status is a
    // value.
    [[nodiscard]] Result<HttpResponse> get(const std::string& url, const ResponseHandler& handler);

    // Sends a HEAD request for url, following redirects as get does, and returns the final
    // status and announced size. Returns the error `Head "<url>": <cause>` when no response
    // arrives.
    [[nodiscard]] Result<HeadResponse> head(const std::string& url);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Returns the run's HTTP client, made from the environment on first use and kept in state.http.
HttpClient& httpClient(RunState& state);

// Returns the standard reason phrase for an HTTP status code, empty for an unknown code.
std::string_view reasonPhrase(int code);
