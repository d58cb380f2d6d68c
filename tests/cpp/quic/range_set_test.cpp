// RangeSet: merging, splitting and the fixed capacity.
#include "quic/range_set.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

namespace {

// Checks how a set of inclusive ranges merges, splits, trims and refuses changes when full. show
// turns the slots in use into text such as "1-2 10-12", in slot order, so one string comparison
// covers bounds, order and count. After the table of adds, the steps within a test depend on the
// state left by the earlier ones.
std::string show(const RangeSet& s) {
    std::string out;
    for (size_t i = 0; i < s.count; i++) {
        if (i) out += " ";
        out += std::to_string(s.ranges[i].low) + "-" + std::to_string(s.ranges[i].high);
    }
    return out;
}

} // namespace

TEST(RangeSet, AddMergesOverlappingAndTouchingRanges) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<uint64_t, uint64_t>> adds;
        const char* want;
    } cases[] = {
        {"disjoint, kept in order", {{10, 12}, {1, 2}, {20, 20}}, "1-2 10-12 20-20"},
        {"touching below and above", {{5, 5}, {4, 4}, {6, 6}}, "4-6"},
        {"bridging two ranges", {{1, 2}, {6, 7}, {3, 5}}, "1-7"},
        {"swallowing several", {{2, 2}, {4, 4}, {6, 6}, {0, 9}}, "0-9"},
        {"inside an existing range", {{0, 9}, {3, 4}}, "0-9"},
        {"overlapping the end", {{0, 5}, {3, 8}}, "0-8"},
        {"extremes",
         {{0, 0}, {~uint64_t(0), ~uint64_t(0)}},
         "0-0 18446744073709551615-18446744073709551615"},
    };
    for (const auto& c : cases) {
        RangeSet s;
        // Add order matters: after 1-2 and 6-7, adding 3-5 touches both and leaves 1-7. In the
        // extremes case, computing high + 1 for the top value would wrap to 0 and could wrongly
        // join it to 0-0.
        for (auto [lo, hi] : c.adds)
            EXPECT_TRUE(range_set_add(s, lo, hi)) << c.name;
        EXPECT_EQ(show(s), c.want) << c.name;
    }
}

TEST(RangeSet, ContainsAndRemove) {
    RangeSet s;
    range_set_add(s, 10, 20);
    range_set_add(s, 30, 40);
    EXPECT_TRUE(range_set_contains(s, 10));
    EXPECT_TRUE(range_set_contains(s, 40));
    EXPECT_FALSE(range_set_contains(s, 25));
    EXPECT_FALSE(range_set_contains(s, 41));
    EXPECT_TRUE(range_set_remove(s, 15, 16)); // split
    EXPECT_EQ(show(s), "10-14 17-20 30-40");
    EXPECT_TRUE(range_set_remove(s, 0, 12));  // trims the front
    EXPECT_TRUE(range_set_remove(s, 20, 35)); // trims one, cuts into another
    EXPECT_EQ(show(s), "13-14 17-19 36-40");
    EXPECT_TRUE(range_set_remove(s, 0, ~uint64_t(0)));
    EXPECT_TRUE(range_set_empty(s));
}

TEST(RangeSet, FullSetRefusesWhatNeedsANewSlot) {
    RangeSet s;
    for (uint64_t i = 0; i < kRangeSetCapacity; i++)
        ASSERT_TRUE(range_set_add(s, i * 10, i * 10));
    const std::string before = show(s);
    EXPECT_FALSE(range_set_add(s, 5, 5)); // a 33rd range
    EXPECT_EQ(show(s), before);
    EXPECT_TRUE(range_set_remove(s, 0, 0)); // removal without a split needs no slot
    EXPECT_EQ(s.count, kRangeSetCapacity - 1);
    ASSERT_TRUE(range_set_add(s, 0, 0));
    EXPECT_EQ(show(s), before);
    // 10-10, 11-19 and 20-20 become 10-20, so the count drops from 32 to 31 and the add of 1000
    // below fills the set again.
    EXPECT_TRUE(range_set_add(s, 11, 19)); // merges: no new slot needed
    EXPECT_EQ(s.count, kRangeSetCapacity - 1);
    ASSERT_TRUE(range_set_add(s, 1000, 1000));
    // Extends 50-50 without reaching 60-60, so the count stays 32. Cutting out 52-53 would leave
    // 50-51 and 54-58, one range too many.
    ASSERT_TRUE(range_set_add(s, 50, 58));
    EXPECT_FALSE(range_set_remove(s, 52, 53)); // would split a range of a full set
    EXPECT_TRUE(range_set_contains(s, 52));
    range_set_remove_lowest(s);
    EXPECT_FALSE(range_set_contains(s, 0));
}
