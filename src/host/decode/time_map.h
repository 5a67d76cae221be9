// TimeMap: a set of half-open ranges [start, end) of u64 values kept merged.
// Adding a range joins it with every stored range it overlaps or touches, so
// the set is always disjoint ranges with gaps between them.  Used for address
// ranges (device ranges the trace CPU must not read, helper-specific sets).
#pragma once

#include "base/gen_types.h"
#include "util/sorted_map.h"

class TimeMap {
public:
    // Check the set after every addition (an internal error when it fails).
    bool validate_on_add = false;

    // Adds [start, end); nothing happens when start >= end.
    void add(u64 start, u64 end);
    // The range with the lowest start; false (outputs untouched) when empty.
    bool firstRange(u64* start, u64* end);
    // Some range holds the value.
    bool contains(u64 value);
    // One stored range covers the whole of [start, end).
    bool containsRange(u64 start, u64 end);
    // Some stored range shares at least one value with [start, end).
    bool overlaps(u64 start, u64 end);
    // Checks the invariants (true when validation is off or the set empty);
    // a failure is warned about ("Time map values reversed!" or "Map not
    // properly merged!").
    bool validate();

    void clear() { m_ranges.clear(); }
    u32 count() const { return m_ranges.size(); }
    bool empty() const { return m_ranges.empty(); }

    // In-order walk of the stored ranges.
    template <class F>
    void forEach(F&& f) {
        for (auto it = m_ranges.begin(); it != m_ranges.end(); ++it) f(it->key, it->value);
    }

private:
    SortedMap<u64, u64> m_ranges;  // start -> end
};
