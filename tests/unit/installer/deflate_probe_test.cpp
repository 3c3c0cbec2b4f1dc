/*
 * Checks worthDeflating, which decides whether deflate could shrink the bytes from a given offset
 * to the end of a buffer, using the bytes before that offset as deflate's window. Each case pairs
 * a buffer with the expected verdict: random data, with or without a short zero run, stays stored;
 * text, zeros, patterns and data that repeat the window within deflate's reach are deflated. Two
 * edge cases are also pinned: a repeat just beyond reach, and a buffer too short to probe.
 */
#include "installer/deflate_probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/corpus_fixture.hpp"
#include "support/test_server.hpp"

namespace {

using testsupport::Corpus;
using testsupport::corpusBytes;
using testsupport::randomBytes;

// Deflate's largest match distance; bytes further back than this cannot be matched.
constexpr std::size_t kWindow = 32 * 1024;
constexpr std::size_t kData = 64 * 1024;

// The last kData bytes of `bytes` are the data, what comes before is deflate's window.
struct Case {
    std::string label;
    std::string bytes;
    bool deflate;
};

// Works on a copy: the same noise buffer feeds several cases unchanged.
std::string withZeros(std::string s, std::size_t at, std::size_t n) {
    s.replace(at, n, std::string(n, '\0'));
    return s;
}

}  // namespace

TEST(DeflateProbe, StoresOnlyWhatDeflateCouldNotShrink) {
    const std::string noise = randomBytes(kWindow + kData, 3);
    // One KiB longer than the window, so three back-to-back copies repeat each byte exactly 33,792
    // bytes later, just out of deflate's reach.
    const std::string piece = randomBytes(33 * 1024, 4);
    const Case cases[] = {
        {"random bytes", noise, false},
        {"random bytes with a tar header's worth of zeros", withZeros(noise, kWindow + 5000, 512),
         false},
        {"random bytes that repeat part of the window",
         noise.substr(0, kWindow) + noise.substr(8 * 1024, 24 * 1024) + randomBytes(40 * 1024, 6),
         true},
        {"a random piece repeated beyond deflate's reach", piece + piece + piece.substr(0, 30000),
         false},
        {"text", corpusBytes(Corpus::Text, kWindow + kData), true},
        {"zeros", corpusBytes(Corpus::Zeros, kWindow + kData), true},
        {"a 1 KiB random pattern", corpusBytes(Corpus::Pattern1K, kWindow + kData), true},
        {"a 16 KiB random pattern", corpusBytes(Corpus::Pattern16K, kWindow + kData), true},
        {"a 30 KiB random pattern", corpusBytes(Corpus::Pattern30K, kWindow + kData), true},
        {"a 30 KiB random pattern, no window", corpusBytes(Corpus::Pattern30K, kData), true},
        {"half random, half text",
         noise.substr(0, kWindow + kData / 2) + corpusBytes(Corpus::Text, kData / 2), true},
        {"short random data", randomBytes(kMinProbedBytes - 1, 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The last kData bytes are probed and the rest is window; a buffer no longer than kData
        // has no window, e.g. the short case of kMinProbedBytes - 1 bytes probes from 0.
        const std::size_t from = c.bytes.size() > kData ? c.bytes.size() - kData : 0;
        EXPECT_EQ(worthDeflating(c.bytes, from), c.deflate);
    }
}
