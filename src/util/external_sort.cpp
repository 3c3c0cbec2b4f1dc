// The external sort: runs written to one scratch file, merged through a heap.
#include "util/external_sort.hpp"

#include <algorithm>
#include <utility>

namespace {

// Each run's read buffer is memoryBytes divided by fanIn, kept between 64 bytes and 64 KiB.
constexpr std::size_t kMaxReadBuffer = 64 * 1024;
constexpr std::size_t kMinReadBuffer = 64;

}  // namespace

// Merges runs into one order; of equal records the one of the earlier run comes first.
class ExternalSorter::Merge {
  public:
    // One reader and one record view per run; each reader covers its run's byte range [begin, end)
    // in the shared file.
    Merge(const SpillFile& file, const std::vector<Run>& runs, std::size_t bufferBytes,
          RecordLess less)
        : less_(less) {
        readers_.reserve(runs.size());
        records_.resize(runs.size());
        for (const Run& run : runs) readers_.emplace_back(file, run.begin, run.end, bufferBytes);
    }

    // Reads the first record of every run.
    Status start() {
        for (std::size_t i = 0; i < readers_.size(); ++i)
            if (Status pushed = push(i); !pushed) return pushed;
        return {};
    }

    // Returns the next record, or nullopt after the last; it holds until the next call.
    Result<std::optional<std::string_view>> next() {
        // The run popped last time is advanced only now, at the next call, so the view returned
        // then stays valid until this call.
        if (popped_) {
            const std::size_t last = *std::exchange(popped_, std::nullopt);
            if (Status pushed = push(last); !pushed) return passOn(pushed);
        }
        if (heap_.empty()) return std::optional<std::string_view>();
        // After is a "comes after" order, so the heap is a min-heap, and pop_heap moves the least
        // record to the back.
        std::pop_heap(heap_.begin(), heap_.end(), After{this});
        popped_ = heap_.back();
        heap_.pop_back();
        return std::optional<std::string_view>(records_[*popped_]);
    }

  private:
    struct After {
        const Merge* merge;
        bool operator()(std::size_t a, std::size_t b) const { return merge->comesAfter(a, b); }
    };

    // The heap's order: whether run a's record comes after run b's.
    bool comesAfter(std::size_t a, std::size_t b) const {
        const std::string_view ra = records_[a];
        const std::string_view rb = records_[b];
        if (less_(rb, ra)) return true;
        if (less_(ra, rb)) return false;
        // Equal records go to the lower run index, which keeps the merge stable: the earlier run's
        // record comes first.
        return a > b;
    }

    // Moves reader i to its next record and puts it on the heap, unless the run has ended.
    Status push(std::size_t i) {
        auto record = readers_[i].next();
        if (!record) return passOn(record);
        if (*record) {
            records_[i] = **record;
            heap_.push_back(i);
            std::push_heap(heap_.begin(), heap_.end(), After{this});
        }
        return {};
    }

    RecordLess less_;
    std::vector<SpillReader> readers_;
    std::vector<std::string_view> records_;  // each run's current record
    std::vector<std::size_t> heap_;
    std::optional<std::size_t> popped_;
};

ExternalSorter::ExternalSorter(std::string dir, RecordLess less, SortLimits limits)
    : dir_(std::move(dir)), less_(less), limits_(limits) {
    // A fan-in below 2 could never reduce the number of runs, so it is raised to 2.
    limits_.fanIn = std::max<std::size_t>(limits_.fanIn, 2);
}

ExternalSorter::~ExternalSorter() = default;

Status ExternalSorter::add(std::string_view record) {
    if (error_) return fail(*error_);
    if (finished_) return fail("the records were already sorted");
    // Counts the arena, the slot table with one more slot, and the new record: an arena of 900
    // bytes, 9 slots and a record of 100 bytes give 900 + 10 × sizeof(Slot) + 100.
    const std::size_t held = arena_.size() + (slots_.size() + 1) * sizeof(Slot) + record.size();
    // A lone record larger than the limit is still kept when no slot is held, since spilling empty
    // memory would only write an empty run.
    if (held > limits_.memoryBytes && !slots_.empty()) {
        if (Status spilled = spillMemory(); !spilled) {
            // The error is kept so that every later add, finish or next fails with it.
            error_ = spilled.error();
            return spilled;
        }
    }
    slots_.push_back({arena_.size(), record.size()});
    arena_.append(record);
    return {};
}

void ExternalSorter::sortSlots() {
    const std::string_view arena = arena_;
    // stable_sort keeps equal records in the order they were added; with the merge's tie-break on
    // run index, the whole sort stays stable.
    std::stable_sort(slots_.begin(), slots_.end(), [&](const Slot& a, const Slot& b) {
        return less_(arena.substr(a.offset, a.size), arena.substr(b.offset, b.size));
    });
}

Status ExternalSorter::spillMemory() {
    if (!file_) {
        auto made = SpillFile::create(dir_);
        if (!made) return passOn(made);
        file_ = std::make_unique<SpillFile>(std::move(*made));
    }
    sortSlots();
    const std::string_view arena = arena_;
    // A run is the byte range its records take in the file, from the file's size before the run to
    // its size after.
    const std::uint64_t begin = file_->size();
    for (const Slot& slot : slots_)
        if (Status put = file_->appendRecord(arena.substr(slot.offset, slot.size)); !put)
            return put;
    runs_.push_back({begin, file_->size()});
    arena_.clear();
    slots_.clear();
    return {};
}

Status ExternalSorter::mergeRuns() {
    // With memoryBytes of 1 MiB and fanIn 8, each buffer would be 128 KiB, clamped to 64 KiB.
    const std::size_t bufferBytes =
        std::clamp(limits_.memoryBytes / limits_.fanIn, kMinReadBuffer, kMaxReadBuffer);
    // Each round merges groups of fanIn consecutive runs into a new file, until at most fanIn runs
    // are left for the final merge; with fanIn 8, 20 runs become 3.
    while (runs_.size() > limits_.fanIn) {
        auto made = SpillFile::create(dir_);
        if (!made) return passOn(made);
        auto merged = std::make_unique<SpillFile>(std::move(*made));
        std::vector<Run> mergedRuns;
        for (std::size_t first = 0; first < runs_.size(); first += limits_.fanIn) {
            const std::vector<Run> group(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                                         runs_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             first + limits_.fanIn, runs_.size())));
            // The group is read from the current file while its merged records are appended to the
            // new one.
            Merge merge(*file_, group, bufferBytes, less_);
            if (Status started = merge.start(); !started) return started;
            const std::uint64_t begin = merged->size();
            for (;;) {
                auto record = merge.next();
                if (!record) return passOn(record);
                if (!*record) break;
                if (Status put = merged->appendRecord(**record); !put) return put;
            }
            mergedRuns.push_back({begin, merged->size()});
        }
        if (Status flushed = merged->flush(); !flushed) return flushed;
        // The new file replaces the old one, whose unique_ptr releases it here.
        file_ = std::move(merged);
        runs_ = std::move(mergedRuns);
    }
    // The final merge is kept in merge_ and read through next; with fanIn or fewer runs, the
    // rounds above are skipped.
    merge_ = std::make_unique<Merge>(*file_, runs_, bufferBytes, less_);
    return merge_->start();
}

Status ExternalSorter::finish() {
    if (error_) return fail(*error_);
    finished_ = true;
    // Without a spill file every record fit in memory, so the slots are sorted and next reads them
    // straight from the arena.
    if (!file_) {
        sortSlots();
        return {};
    }
    Status done = slots_.empty() ? Status() : spillMemory();
    if (done) {
        // Swapping with empty objects frees their memory, not only their contents, before the
        // merge allocates its buffers.
        std::string().swap(arena_);
        std::vector<Slot>().swap(slots_);
        done = file_->flush();
    }
    if (done) done = mergeRuns();
    if (!done) error_ = done.error();
    return done;
}

Result<std::optional<std::string_view>> ExternalSorter::next() {
    if (error_) return fail(*error_);
    if (!finished_) return fail("the records are not sorted yet");
    if (merge_) {
        auto record = merge_->next();
        if (!record) error_ = record.error();
        return record;
    }
    // In the in-memory case the slots are served in sorted order; once nextSlot_ reaches the end,
    // the result is nullopt.
    if (nextSlot_ == slots_.size()) return std::optional<std::string_view>();
    const Slot& slot = slots_[nextSlot_++];
    return std::optional<std::string_view>(std::string_view(arena_).substr(slot.offset, slot.size));
}
