// remoteFileSize.
#include "net/remote_size.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "net/http_client.hpp"
#include "state/run_state.hpp"

Result<std::int64_t> remoteFileSize(RunState& state, const std::string& url) {
    // One first request plus downloadRetryCount retries, so a count of 2 makes three HEAD
    // requests.
    const std::int64_t attempts = state.downloadRetryCount + 1;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        if (state.debug)
            std::printf("\nAsking the size of %s .. (attempt %" PRId64 ")\n", url.c_str(), attempt);
        auto response = httpClient(state).head(url);
        // A request that fails outright, rather than answering with a status, is returned at once
        // and never retried.
        if (!response) return fail(response.error());
        if (response->code == 200) return response->contentLength;
        if (response->code >= 500 && response->code <= 599) {
            // Waits 1 s, 2 s, 3 s, ... as the attempts go on, including after the last attempt,
            // before the loop gives up with the no-size error.
            state.sleepFor(std::chrono::seconds(attempt));
            continue;
        }
        return fail("Response failed with status: " + response->statusText + " for " + url);
    }
    return fail("No size for " + url + " after " + std::to_string(state.downloadRetryCount) +
                " retries");
}
