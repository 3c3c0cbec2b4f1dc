// Generated data of the kinds a compressor meets.
#include "support/corpus_fixture.hpp"

#include <random>

#include "support/test_server.hpp"

namespace testsupport {

namespace {

// Emits lines of twelve seeded picks from the eight words until at least n bytes exist, then cuts
// to exactly n, possibly mid-word; a line is at most 96 bytes (12 × 7 letters, 11 spaces, a
// newline), so the reserve of n + 128 covers the overshoot.
std::string text(std::size_t n, unsigned seed) {
    static const char* const kWords[] = {"install", "agent",  "package", "config",
                                         "service", "update", "kernel",  "module"};
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n + 128);
    while (s.size() < n) {
        for (int i = 0; i < 12; ++i) {
            if (i > 0) s += ' ';
            s += kWords[gen() % 8];
        }
        s += '\n';
    }
    s.resize(n);
    return s;
}

// Appends whole copies of piece until at least n bytes exist, then truncates, so the result ends
// with a partial copy unless n is a multiple of piece.size().
std::string repeated(const std::string& piece, std::size_t n) {
    std::string s;
    s.reserve(n + piece.size());
    while (s.size() < n) s += piece;
    s.resize(n);
    return s;
}

}  // namespace

const std::vector<Corpus>& allCorpora() {
    // Built once on first call and shared by every caller.
    static const std::vector<Corpus> kinds = {
        Corpus::Random,     Corpus::Text,          Corpus::Pattern1K, Corpus::Pattern16K,
        Corpus::Pattern30K, Corpus::RandomAndText, Corpus::Zeros};
    return kinds;
}

const char* corpusName(Corpus kind) {
    switch (kind) {
        case Corpus::Random:
            return "random";
        case Corpus::Text:
            return "text";
        case Corpus::Pattern1K:
            return "1 KiB pattern";
        case Corpus::Pattern16K:
            return "16 KiB pattern";
        case Corpus::Pattern30K:
            return "30 KiB pattern";
        case Corpus::RandomAndText:
            return "random and text";
        case Corpus::Zeros:
            return "zeros";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string corpusBytes(Corpus kind, std::size_t n, unsigned seed) {
    switch (kind) {
        case Corpus::Random:
            return randomBytes(n, seed);
        case Corpus::Text:
            return text(n, seed);
        case Corpus::Pattern1K:
            // The pattern is one random block of the given size drawn from seed, so each pattern
            // kind repeats a different block, and equal seeds give equal blocks.
            return repeated(randomBytes(1024, seed), n);
        case Corpus::Pattern16K:
            return repeated(randomBytes(16 * 1024, seed), n);
        case Corpus::Pattern30K:
            return repeated(randomBytes(30 * 1024, seed), n);
        case Corpus::RandomAndText: {
            // One period is 320 KiB: 160 KiB of noise then 160 KiB of text, both from the same
            // seed; n below 160 KiB yields only noise.
            constexpr std::size_t kTurn = 160 * 1024;
            const std::string noise = randomBytes(kTurn, seed);
            return repeated(noise + text(kTurn, seed), n);
        }
        case Corpus::Zeros:
            return std::string(n, '\0');
    }
    // Reached only for a value outside the enumerators.
    return {};
}

}  // namespace testsupport
