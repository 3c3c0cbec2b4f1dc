// Deflate probe: a cheap guess, from byte frequencies and long repeats within deflate's reach,
// of whether deflate would shrink a stretch of data, so that data that cannot shrink is stored
// without the match search.
#pragma once

#include <cstddef>
#include <string_view>

// Data shorter than this always counts as worth deflating: storing it would save little time.
inline constexpr std::size_t kMinProbedBytes = 4096;

// Returns true when deflate could save at least 1/512 of the data, bytes[from..]; false when
// storing it costs at most about that much. The bytes before it (deflate's reach of them) may
// be referenced. The guess errs towards deflating.
bool worthDeflating(std::string_view bytes, std::size_t from);
