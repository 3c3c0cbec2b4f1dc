// Fields and numbers of records.
#include "util/record_fields.hpp"

void appendNumber(std::string& record, std::uint64_t n) {
    // Seven bits a byte, lowest first, with the high bit set on every byte but the last. For
    // example, 300 becomes 0xAC then 0x02.
    while (n >= 0x80) {
        record.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    record.push_back(static_cast<char>(n));
}

void appendField(std::string& record, std::string_view field) {
    appendNumber(record, field.size());
    record.append(field);
}

std::uint64_t FieldReader::number() {
    std::uint64_t n = 0;
    // At most ten bytes are taken (shifts 0 to 63). A record ending mid-number, or a number still
    // continuing after ten bytes, sets ok_ false and empties rest_, so every later read gives
    // zero.
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (rest_.empty()) break;
        const auto byte = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return n;
    }
    ok_ = false;
    rest_ = {};
    return 0;
}

std::string_view FieldReader::field() {
    const std::uint64_t size = number();
    // A length running past the record's end fails the same way, so no later read returns data
    // from the rest.
    if (!ok_ || size > rest_.size()) {
        ok_ = false;
        rest_ = {};
        return {};
    }
    const std::string_view value = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return value;
}
