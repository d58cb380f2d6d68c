// RangeList: merging, splitting, removal from below, the caller's range cap.
#include "quic/range_list.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

namespace {

// Prints ranges in stored order with inclusive bounds, so one string comparison checks order,
// bounds and the number of ranges. An empty list gives an empty string.
std::string show(const RangeList& s) {
    std::string out;
    for (size_t i = 0; i < s.count; i++) {
        if (i) out += " ";
        out += std::to_string(s.ranges[i].low) + "-" + std::to_string(s.ranges[i].high);
    }
    return out;
}

using Pairs = std::initializer_list<std::pair<uint64_t, uint64_t>>;

// SIZE_MAX switches the range cap off in practice, so an add is not refused for the number of
// ranges.
void add_all(RangeList& s, Pairs adds) {
    for (const auto& [lo, hi] : adds)
        ASSERT_EQ(range_list_add(s, lo, hi, SIZE_MAX), Error::Ok);
}

} // namespace

TEST(RangeList, AddMergesOverlappingAndTouchingRanges) {
    struct Case {
        const char* name;
        Pairs adds;
        const char* want;
    } cases[] = {
        {"disjoint, kept in order", {{10, 12}, {1, 2}, {20, 20}}, "1-2 10-12 20-20"},
        {"touching below and above", {{5, 5}, {4, 4}, {6, 6}}, "4-6"},
        {"bridging two ranges", {{1, 2}, {6, 7}, {3, 5}}, "1-7"},
        {"swallowing several", {{2, 2}, {4, 4}, {6, 6}, {0, 9}}, "0-9"},
        {"inside an existing range", {{0, 9}, {3, 4}}, "0-9"},
        {"overlapping the end", {{0, 5}, {3, 8}}, "0-8"},
        {"extremes",
         {{0, 0}, {~uint64_t(0), ~uint64_t(0)}, {~uint64_t(0) - 1, ~uint64_t(0) - 1}},
         "0-0 18446744073709551614-18446744073709551615"},
    };
    // Bounds are inclusive integers, so 4-4 and 5-5 touch and merge. In the extremes case,
    // computing high + 1 for the largest value would wrap to 0 and make it seem to touch 0-0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeList s;
        add_all(s, c.adds);
        EXPECT_EQ(show(s), c.want);
    }
}

TEST(RangeList, RemoveTrimsSplitsAndDrops) {
    struct Case {
        const char* name;
        Pairs adds;
        uint64_t low, high;
        const char* want;
    } cases[] = {
        {"split in two", {{0, 9}}, 3, 5, "0-2 6-9"},
        {"trim the front", {{0, 9}}, 0, 3, "4-9"},
        {"trim the back", {{0, 9}}, 7, 20, "0-6"},
        {"across ranges", {{0, 3}, {5, 6}, {8, 12}}, 2, 9, "0-1 10-12"},
        {"nothing there", {{0, 3}, {8, 9}}, 4, 7, "0-3 8-9"},
        {"everything", {{0, 3}, {8, 9}}, 0, 100, ""},
    };
    // Both removal bounds are inclusive: taking 2 to 9 from 0-3, 5-6 and 8-12 trims the first,
    // drops the second and leaves 10-12.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeList s;
        add_all(s, c.adds);
        // Removal can fail like an add because it may increase the count: 0-9 without 3 to 5
        // becomes two ranges.
        EXPECT_EQ(range_list_remove(s, c.low, c.high), Error::Ok);
        EXPECT_EQ(show(s), c.want);
    }
    RangeList s;
    add_all(s, {{0, 3}, {5, 9}, {20, 30}});
    // The bound itself is kept: below 7 removes 5 and 6, so 5-9 becomes 7-9.
    range_list_remove_below(s, 7);
    EXPECT_EQ(show(s), "7-9 20-30");
    range_list_remove_below(s, 25);
    EXPECT_EQ(show(s), "25-30");
    range_list_remove_below(s, 40);
    EXPECT_EQ(show(s), "");
}

TEST(RangeList, ManyRangesAndTheCap) {
    // Every other value of 0..9999 added from the top down, then the gaps
    // filled: one range.
    RangeList s;
    // The test v-- > 0 lets an unsigned counter run from 9999 down to 0 without wrapping inside
    // the body. Going downwards puts each new range in front of all the others.
    for (uint64_t v = 10000; v-- > 0;) {
        if (v % 2 == 0) {
            ASSERT_EQ(range_list_add(s, v, v, SIZE_MAX), Error::Ok);
        }
    }
    EXPECT_EQ(s.count, 5000u);
    for (uint64_t v = 0; v < 10000; v += 2) {
        EXPECT_TRUE(range_list_contains(s, v));
        EXPECT_FALSE(range_list_contains(s, v + 1));
    }
    // Each odd value up to 9997 joins the ranges on both sides and lowers the count by one, from
    // 5000 to 1. The last, 9999, only extends the end.
    for (uint64_t v = 1; v < 10000; v += 2)
        ASSERT_EQ(range_list_add(s, v, v, SIZE_MAX), Error::Ok);
    EXPECT_EQ(show(s), "0-9999");

    // At the cap a new range is refused, a merging one is not.
    RangeList capped;
    ASSERT_EQ(range_list_add(capped, 0, 0, 2), Error::Ok);
    ASSERT_EQ(range_list_add(capped, 10, 10, 2), Error::Ok);
    // 5 touches neither 0 nor 10 and would be a third range. 1-9 touches both, so the list shrinks
    // to one range and the cap does not matter.
    EXPECT_EQ(range_list_add(capped, 5, 5, 2), Error::TooLarge);
    EXPECT_EQ(range_list_add(capped, 1, 9, 2), Error::Ok);
    EXPECT_EQ(show(capped), "0-10");
}
