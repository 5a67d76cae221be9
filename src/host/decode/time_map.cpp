// TimeMap: merged half-open ranges.
#include "host/decode/time_map.h"

#include "base/gen_mem.h"
#include "base/gen_msg.h"

void TimeMap::add(u64 start, u64 end) {
    if (start >= end) return;
    // Start at the last range below start (it may reach into the new one),
    // else at the first range.
    auto it = m_ranges.lower_bound(start);
    // Step back one range, because a range starting below start may reach into the new one: with
    // [0,10) stored, adding [5,20) begins at [0,10), start becomes 0 and the result is [0,20).
    if (it != m_ranges.begin()) --it;
    // A range starting exactly at end touches the new one and is joined too: a stored [20,30)
    // merges with an added [5,20) into [5,30).
    while (it != m_ranges.end() && it->key <= end) {
        // The successor is taken before the erase so that the walk can go on past a removed node.
        auto following = it;
        ++following;
        const u64 rs = it->key;
        const u64 re = it->value;
        if (rs < start && re >= start) start = rs;
        if (re > end) end = re;
        // Only ranges lying wholly inside the grown [start, end) are removed; a range below that
        // ends before start stays untouched.
        if (start <= rs && re <= end) m_ranges.erase(it.node());
        it = following;
    }
    m_ranges.insert(start, end);
    if (validate_on_add) {
        GEN_ASSERT(validate(), "merge didn't validate!");
        GEN_ASSERT(overlaps(start, end), "merge didn't validate!");
        GEN_ASSERT(containsRange(start, end), "merge didn't validate!");
    }
}

bool TimeMap::firstRange(u64* start, u64* end) {
    auto* n = m_ranges.first();
    if (n == nullptr) return false;
    *start = n->key;
    *end = n->value;
    return true;
}

bool TimeMap::contains(u64 value) {
    // The last range starting at or below value holds it when its exclusive end lies above value.
    auto it = m_ranges.upper_bound(value);
    if (it == m_ranges.begin()) return false;
    --it;
    return it->value > value;
}

bool TimeMap::containsRange(u64 start, u64 end) {
    auto it = m_ranges.floor(start);
    if (it == m_ranges.end()) return false;
    return it->value >= end;
}

bool TimeMap::overlaps(u64 start, u64 end) {
    if (m_ranges.empty()) return false;
    auto it = m_ranges.upper_bound(start);
    // A range starting after start but before end overlaps.
    if (it != m_ranges.end() && it->key < end) return true;
    if (it == m_ranges.begin()) return false;
    --it;  // the last range when none is above
    return it->value > start;
}

bool TimeMap::validate() {
    if (!validate_on_add || m_ranges.empty()) return true;
    bool first = true;
    u64 prev_end = 0;
    for (auto it = m_ranges.begin(); it != m_ranges.end(); ++it) {
        if (it->key >= it->value) {
            gen_warning("Time map values reversed!");
            return false;
        }
        // Touching ranges, where a start equals the previous end, count as unmerged, since add
        // joins them.
        if (!first && it->key <= prev_end) {
            gen_warning("Map not properly merged!");
            return false;
        }
        first = false;
        prev_end = it->value;
    }
    return true;
}
