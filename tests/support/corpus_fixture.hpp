// Kinds of data that a compressor must treat well, generated to any size: random bytes (as in
// compressed packages), text, a random pattern repeated (deflate shrinks it hugely, byte
// frequencies do not show it), random and text taking turns, zeros.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

enum class Corpus {
    Random,
    Text,
    Pattern1K,
    Pattern16K,
    Pattern30K,
    RandomAndText,  // 160 KiB of random bytes and 160 KiB of text in turn
    Zeros,
};

// Every kind, in declaration order.
const std::vector<Corpus>& allCorpora();

const char* corpusName(Corpus kind);

// Returns n bytes of the kind; the same seed gives the same bytes.
std::string corpusBytes(Corpus kind, std::size_t n, unsigned seed = 1);

}  // namespace testsupport
