// The store-or-deflate guess.
#include "installer/deflate_probe.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace {

constexpr std::size_t kGainShare = 512;                // worth deflating from 1/512 saved
constexpr std::size_t kMaxDistance = 32 * 1024 - 262;  // the farthest deflate looks back
constexpr std::size_t kMinRepeat = 8;
constexpr unsigned char kAnchor = 0xa5;  // repeats are looked for where this byte occurs
constexpr int kTableBits = 12;

// Returns the bytes that coding each byte by its frequency could save at most: the sample's
// entropy below 8 bits, less what a sample of uniformly random bytes falls short of 8 bits by
// chance ((distinct values - 1) / (2 ln 2) bits).
double entropyGain(const unsigned char* p, std::size_t n) {
    std::array<std::array<std::uint32_t, 256>, 4> counts{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][p[i]];
        ++counts[1][p[i + 1]];
        ++counts[2][p[i + 2]];
        ++counts[3][p[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][p[i]];
    double bits = 0;
    int distinct = 0;
    for (int b = 0; b < 256; ++b) {
        const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
        if (c == 0) continue;
        bits += c * std::log2(static_cast<double>(n) / c);
        ++distinct;
    }
    const double chance = (distinct - 1) / (2 * std::numbers::ln2);
    return (8.0 * static_cast<double>(n) - bits - chance) / 8;
}

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Returns how many bytes of data (which follows windowLen bytes at base) repeat bytes at most
// kMaxDistance before them, as far as the repeats that hold an anchor byte show.
std::size_t repeatedBytes(const unsigned char* base, std::size_t windowLen, std::size_t n) {
    std::array<std::uint32_t, std::size_t{1} << kTableBits> latest{};  // offset + 1; 0: none
    const unsigned char* const data = base + windowLen;
    const unsigned char* const end = data + n;
    const unsigned char* counted = data;  // data before this is counted already
    std::size_t covered = 0;
    const unsigned char* p = base;
    while (static_cast<std::size_t>(end - p) >= kMinRepeat) {
        p = static_cast<const unsigned char*>(
            std::memchr(p, kAnchor, static_cast<std::size_t>(end - p) - kMinRepeat + 1));
        if (p == nullptr) break;
        const auto key =
            static_cast<std::size_t>((load64(p) * 0x9e3779b97f4a7c15ull) >> (64 - kTableBits));
        const auto offset = static_cast<std::uint32_t>(p - base);
        const std::uint32_t seen = latest[key];
        latest[key] = offset + 1;
        if (p >= data && seen != 0 && offset - (seen - 1) <= kMaxDistance) {
            const unsigned char* q = base + (seen - 1);
            if (load64(q) == load64(p)) {
                std::size_t ahead = kMinRepeat;
                while (p + ahead + 8 <= end && load64(q + ahead) == load64(p + ahead)) ahead += 8;
                while (p + ahead < end && q[ahead] == p[ahead]) ++ahead;
                std::size_t behind = 0;
                while (p - behind > counted && q - behind > base &&
                       *(q - behind - 1) == *(p - behind - 1))
                    ++behind;
                covered += behind + ahead;
                p += ahead;
                counted = p;
                continue;
            }
        }
        ++p;
    }
    return covered;
}

}  // namespace

bool worthDeflating(std::string_view bytes, std::size_t from) {
    const std::size_t n = bytes.size() - from;
    if (n < kMinProbedBytes) return true;
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
    const double wanted = static_cast<double>(n) / kGainShare;
    const double gain = entropyGain(base + from, n);
    if (gain >= wanted) return true;
    const std::size_t reach = std::min(from, kMaxDistance);
    return gain + static_cast<double>(repeatedBytes(base + from - reach, reach, n)) >= wanted;
}
