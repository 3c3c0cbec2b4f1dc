// Records made of fields for files of our own making: each field is its length (an unsigned
// varint) and its bytes, a number is a varint alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends n to record as an unsigned varint (7 bits a byte, lowest first).
void appendNumber(std::string& record, std::uint64_t n);
// Appends field to record: its length, then its bytes.
void appendField(std::string& record, std::string_view field);

// Reads back, in the order they were appended, the fields and numbers of a record. A record
// that ends too soon gives empty fields and zeros from there on, and ok() turns false.
class FieldReader {
  public:
    explicit FieldReader(std::string_view record) : rest_(record) {}

    // Returns the next number.
    std::uint64_t number();
    // Returns the next field, a view into the record.
    std::string_view field();
    // Returns whether every read so far found what it read.
    [[nodiscard]] bool ok() const { return ok_; }
    // Returns what is left of the record.
    [[nodiscard]] std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
    bool ok_ = true;
};
