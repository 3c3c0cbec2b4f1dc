// Sorting more records than memory should hold: records (byte strings) are sorted in memory
// up to a budget, and past it in sorted runs written to a scratch file, merged as they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/spill_file.hpp"

// The order of the records: true when a comes before b.
using RecordLess = bool (*)(std::string_view a, std::string_view b);

// How much an ExternalSorter holds at once.
struct SortLimits {
    // The bytes of records held in memory before they go to a run; the runs' read buffers
    // take about as much again while merging.
    std::size_t memoryBytes = std::size_t{4} << 20;
    // The most runs merged at once; more are first merged into fewer, that many at a time.
    std::size_t fanIn = 64;
};

class ExternalSorter {
  public:
    // Sorts by less within limits; the scratch file goes to dir, made only once the records
    // outgrow memory.
    ExternalSorter(std::string dir, RecordLess less, SortLimits limits = {});
    ~ExternalSorter();
    ExternalSorter(const ExternalSorter&) = delete;
    ExternalSorter& operator=(const ExternalSorter&) = delete;

    // Adds a record. Returns the scratch file's error ("spill <dir>: ...", "write <path>:
    // ..."), and that first error again on every later call.
    [[nodiscard]] Status add(std::string_view record);
    // Ends the adding and readies the reading. Returns the scratch file's error.
    [[nodiscard]] Status finish();
    // Returns the next record in order, records that compare equal in the order they were
    // added, or nullopt after the last; the view holds until the next call. Returns a read
    // error of the scratch file, or "read <path>: a record is cut short".
    [[nodiscard]] Result<std::optional<std::string_view>> next();
    // Returns whether any record went to the scratch file.
    [[nodiscard]] bool spilled() const { return file_ != nullptr; }

  private:
    struct Slot {
        std::size_t offset;
        std::size_t size;
    };
    struct Run {
        std::uint64_t begin;
        std::uint64_t end;
    };
    class Merge;

    // Sorts the records held in memory, equal ones kept in the order they came.
    void sortSlots();
    // Writes the records held in memory as one more sorted run.
    Status spillMemory();
    // Merges the runs until at most fanIn are left, and starts the merge that next reads.
    Status mergeRuns();

    std::string dir_;
    RecordLess less_;
    SortLimits limits_;
    std::string arena_;
    std::vector<Slot> slots_;
    std::size_t nextSlot_ = 0;
    std::unique_ptr<SpillFile> file_;
    std::vector<Run> runs_;
    std::unique_ptr<Merge> merge_;
    std::optional<Error> error_;
    bool finished_ = false;
};
