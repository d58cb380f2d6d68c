// StreamMap: lookups after inserts and erases (backward shift inside a probe
// run and across the end of the slot array), and growth.
#include "common/stream_map.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

using namespace velk;

namespace {

struct Record {
    uint64_t id = 0;
    int value = 0;
};

// Home slot = id / 16 (masked by the map), so a test picks each record's
// home slot; the low four bits tell records with the same home apart.
struct HomeHash {
    size_t operator()(uint64_t id) const { return size_t(id >> 4); }
};

using Map = StreamMap<Record, HomeHash>;

uint64_t id_at(uint64_t home, uint64_t tag) {
    return home * 16 + tag;
}

// Every record reachable and in a slot on its probe path: no empty slot
// between its home and where it sits.
void expect_reachable(const Map& m, const std::vector<uint64_t>& ids, const char* name) {
    EXPECT_EQ(m.count, ids.size()) << name;
    for (uint64_t id : ids) {
        const Record* r = stream_map_find(m, id);
        ASSERT_NE(r, nullptr) << name << ": id " << id;
        EXPECT_EQ(r->id, id) << name;
        EXPECT_EQ(r->value, int(id) + 1) << name;
    }
}

} // namespace

TEST(StreamMap, EraseShiftsTheProbeRunBack) {
    // The map starts with 16 slots; at most 8 records fit before it grows.
    struct Case {
        const char* name;
        std::initializer_list<uint64_t> homes; // inserted in order, tag = position
        size_t erase;                          // position of the record to erase
    } cases[] = {
        {"run inside the array, erase its head", {3, 3, 3, 4}, 0},
        {"run inside the array, erase its middle", {3, 3, 3, 4}, 1},
        {"erase the last of a run", {3, 3, 3}, 2},
        {"run wrapping the end, erase before the wrap", {14, 14, 15, 15, 0}, 0},
        {"run wrapping the end, erase after the wrap", {14, 14, 15, 15, 0}, 3},
        {"a record already at home after the wrap stays", {15, 15, 1}, 0},
        {"records homed after the wrap move back across it", {14, 14, 14, 0, 0}, 1},
        {"a full run of eight across the end", {12, 12, 12, 12, 12, 12, 12, 12}, 2},
    };
    for (const auto& c : cases) {
        Map m;
        std::vector<uint64_t> ids;
        uint64_t tag = 0;
        for (uint64_t home : c.homes) {
            const uint64_t id = id_at(home, tag++);
            Record* r = stream_map_insert(m, id);
            ASSERT_NE(r, nullptr) << c.name;
            r->value = int(id) + 1;
            ids.push_back(id);
        }
        ASSERT_EQ(m.cap, 16u) << c.name;
        const uint64_t gone = ids[c.erase];
        stream_map_erase(m, gone);
        ids.erase(ids.begin() + long(c.erase));
        EXPECT_EQ(stream_map_find(m, gone), nullptr) << c.name;
        expect_reachable(m, ids, c.name);
        // Erasing an absent id, with the same home or another, changes nothing.
        stream_map_erase(m, gone);
        stream_map_erase(m, id_at(7, 15));
        expect_reachable(m, ids, c.name);
        // Erasing the rest one by one, front first, leaves every later record reachable.
        while (!ids.empty()) {
            stream_map_erase(m, ids.front());
            ids.erase(ids.begin());
            expect_reachable(m, ids, c.name);
        }
        stream_map_free(m);
    }
}

TEST(StreamMap, GrowsKeepingEveryRecord) {
    Map m;
    EXPECT_EQ(stream_map_find(m, 0), nullptr); // no slots yet
    stream_map_erase(m, 0);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 1000; i++) {
        // Homes collide in pairs and step past each other as the mask widens.
        const uint64_t id = id_at(i / 2 * 3, i % 2);
        Record* r = stream_map_insert(m, id);
        ASSERT_NE(r, nullptr);
        r->value = int(id) + 1;
        ids.push_back(id);
        ASSERT_LE(m.count * 2, m.cap);
        ASSERT_EQ(m.cap & (m.cap - 1), 0u); // a power of two
    }
    EXPECT_EQ(m.cap, 2048u);
    expect_reachable(m, ids, "after growth");
    size_t seen = 0;
    stream_map_each(m, [&](Record* r) {
        EXPECT_EQ(r->value, int(r->id) + 1);
        seen++;
    });
    EXPECT_EQ(seen, ids.size());
    // Every other record erased: the rest stay reachable through the shifts.
    std::vector<uint64_t> kept;
    for (size_t i = 0; i < ids.size(); i++) {
        if (i % 2)
            stream_map_erase(m, ids[i]);
        else
            kept.push_back(ids[i]);
    }
    expect_reachable(m, kept, "after erasing half");
    stream_map_free(m);
    EXPECT_EQ(m.cap, 0u);
    EXPECT_EQ(stream_map_find(m, kept[0]), nullptr);
}
