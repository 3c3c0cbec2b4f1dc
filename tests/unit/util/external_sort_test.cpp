/*
 * Tests the field encoding for records and ExternalSorter. The sorter takes records through add,
 * then finish, then next until next yields no record. Limits are small enough to force spilled
 * runs and multi-round merges, and results are compared with std::stable_sort to prove stability.
 * sortAll checks that no spill file is ever visible in the sort directory: during adding, after
 * reading, and after the sorter is destroyed. A full disk and a missing directory must both
 * surface as errors that stay.
 */
#include "util/external_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "util/record_fields.hpp"

using testsupport::ScratchDir;

namespace {

// Records are "<key> <serial>"; only the key orders them, so equal keys show the stability.
bool byKey(std::string_view a, std::string_view b) {
    // The key is everything before the first space. Without a space, find gives npos and the whole
    // record is the key. So "ab 12" has key "ab" and " 2" has the empty key.
    return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
}

std::vector<std::string> randomRecords(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> records;
    for (std::size_t i = 0; i < count; ++i) {
        // Few distinct keys, of lengths from 0 to 300, some with bytes above 0x7f.
        std::string key(random() % 300 < 290 ? random() % 12 : 300, 'a');
        for (char& c : key) c = static_cast<char>("ab\x80z"[random() % 4]);
        // The serial is the record's original position, so equal keys show whether input order was
        // kept.
        records.push_back(key + " " + std::to_string(i));
    }
    return records;
}

std::size_t filesIn(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

// Sorts records with the limits, checking that no file ever shows in the directory; returns
// the records in the order the sorter gave them, or its error.
std::vector<std::string> sortAll(const std::vector<std::string>& records, SortLimits limits,
                                 bool& spilled) {
    ScratchDir dir;
    std::vector<std::string> sorted;
    {
        ExternalSorter sorter(dir.path().string(), byKey, limits);
        for (const std::string& record : records) EXPECT_TRUE(sorter.add(record));
        EXPECT_EQ(filesIn(dir.path()), 0u);
        EXPECT_TRUE(sorter.finish());
        spilled = sorter.spilled();
        for (;;) {
            auto record = sorter.next();
            if (!record) {
                // An error from next fails the test and ends the loop, rather than dereferencing a
                // failed result.
                ADD_FAILURE() << record.error().message();
                break;
            }
            if (!*record) break;
            sorted.emplace_back(**record);
        }
        EXPECT_EQ(filesIn(dir.path()), 0u);
    }
    // Checked again after the sorter's destructor has run.
    EXPECT_EQ(filesIn(dir.path()), 0u);
    return sorted;
}

}  // namespace

TEST(RecordFields, ReadBackWhatWasAppendedAndTellARecordCutShort) {
    std::string record;
    const std::string big(200, 'x');
    appendField(record, "");
    appendNumber(record, 0);
    appendNumber(record, 127);
    appendNumber(record, 128);
    appendNumber(record, ~std::uint64_t{0});
    appendField(record, big);
    FieldReader reader(record);
    EXPECT_EQ(reader.field(), "");
    EXPECT_EQ(reader.number(), 0u);
    EXPECT_EQ(reader.number(), 127u);
    EXPECT_EQ(reader.number(), 128u);
    EXPECT_EQ(reader.number(), ~std::uint64_t{0});
    EXPECT_EQ(reader.field(), big);
    EXPECT_TRUE(reader.ok());
    EXPECT_TRUE(reader.rest().empty());

    // Dropping the last byte cuts the 200-byte field. The five numbers still read back, but the
    // field comes back empty and ok() turns false.
    FieldReader cut(std::string_view(record).substr(0, record.size() - 1));
    for (int i = 0; i < 5; ++i) (void)cut.number();
    EXPECT_EQ(cut.field(), "");
    EXPECT_FALSE(cut.ok());
}

TEST(ExternalSort, GivesTheOrderOfAStableSortWhateverItHoldsInMemory) {
    const std::vector<std::string> records = randomRecords(3000, 7);
    std::vector<std::string> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::string& a, const std::string& b) { return byKey(a, b); });
    struct Case {
        const char* what;
        SortLimits limits;
        bool spills;
    } cases[] = {
        {"all in memory", {}, false},
        {"a few runs, merged at once", {16 * 1024, 64}, true},
        {"many runs, merged two at a time in several rounds", {1024, 2}, true},
        {"a budget below one record: a run per record", {1, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool spilled = false;
        EXPECT_EQ(sortAll(records, c.limits, spilled), expected);
        EXPECT_EQ(spilled, c.spills);
    }
}

TEST(ExternalSort, SortsNothingAndRecordsLargerThanItsBuffers) {
    bool spilled = false;
    EXPECT_TRUE(sortAll({}, {64, 2}, spilled).empty());
    // Both budgets are far smaller than the long records. The key order is empty (" 2"), then "a",
    // then 70000 a's, then 200000 b's, giving indices 2, 1, 3, 0.
    const std::vector<std::string> large = {std::string(200000, 'b') + " 0", "a 1", " 2",
                                            std::string(70000, 'a') + " 3"};
    EXPECT_EQ(sortAll(large, {4096, 2}, spilled),
              (std::vector<std::string>{large[2], large[1], large[3], large[0]}));
    EXPECT_TRUE(spilled);
}

TEST(ExternalSort, TellsADirectoryWhereNoRunCanBeWritten) {
    ScratchDir dir;
    const std::string missing = (dir.path() / "missing").string();
    ExternalSorter sorter(missing, byKey, {16, 2});
    // Three bytes fit the 16-byte budget, so nothing is written yet. The second add pushes past
    // the budget and the spill into the missing directory fails.
    EXPECT_TRUE(sorter.add("a 1"));
    Status added = sorter.add("b 2");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "spill " + missing + ": no such file or directory");
    // The first error sticks: later adds and finish report it again instead of retrying.
    EXPECT_EQ(sorter.add("c 3").error().message(), added.error().message());
    EXPECT_FALSE(sorter.finish());
}

TEST(ExternalSort, AFullDiskIsAWriteErrorAndNoRecordComesOut) {
    if (!testsupport::canMountSmallDisks())
        GTEST_SKIP() << "a full disk needs a small tmpfs, mounted as root in a mount namespace";
    ScratchDir dir;
    const std::vector<std::string> records = randomRecords(40000, 3);
    // A 64 KiB disk cannot hold the runs of 40000 records. The lambda returns a description of
    // whatever went wrong, or the sorter's error message.
    const auto told = testsupport::onSmallDisk(dir.path(), 64 * 1024, [&]() -> std::string {
        ExternalSorter sorter(dir.path().string(), byKey, {8192, 4});
        Status st;
        for (const std::string& record : records) {
            st = sorter.add(record);
            if (!st) break;
        }
        Status finished = sorter.finish();
        // The first failing add wins. finish's error is used only when every add succeeded.
        if (st && !finished) st = finished;
        if (st) return "sorted without an error";
        auto next = sorter.next();
        // Any successful next, even one reporting the end, counts as a fault once an error
        // happened.
        if (next) return "a record after the error";
        return st.error().message();
    });
    ASSERT_TRUE(told.has_value());
    const std::string prefix = "write " + (dir.path() / "spill.").string();
    EXPECT_EQ(told->substr(0, prefix.size()), prefix) << *told;
    EXPECT_NE(told->find(": no space left on device"), std::string::npos) << *told;
    // Runs that were cut short by the full disk must not be left behind.
    EXPECT_EQ(filesIn(dir.path()), 0u);
}
