// Private helpers shared by the ARM configuration-item sources.
#pragma once

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_types.h"

namespace arm_cfg {

// An owned text formed once (the per-core name "<name> (Core <n>)", a
// per-sink name, ...), released at the end of the scope.
class OwnedText {
public:
    explicit OwnedText(char* text) : text_(text) {}
    ~OwnedText() { gen_free(text_); }
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    const char* get() const { return text_; }
    operator const char*() const { return text_; }

private:
    char* text_;
};

inline char* core_name(const char* name, i32 core) { return gen_sprintf_alloc("%s (Core %d)", name, core); }

// The mask of the rows 0..count-1 of a table (count at most 64).
inline u64 all_rows(i32 count) { return count >= 64 ? ~u64(0) : ((u64(1) << count) - 1); }

// The row of a table of `rows` rows to use: the current one when it is in the
// mask, else the next row (cyclically) that is; a mask without any row of the
// table gives the current row folded into the table.
inline i32 next_row_in_mask(i32 current, u64 mask, i32 rows) {
    i32 row = current % rows;
    if (row < 0) row += rows;
    for (i32 i = 0; i < rows; ++i) {
        if ((mask >> row) & 1u) return row;
        row = (row + 1) % rows;
    }
    return row;
}

}  // namespace arm_cfg

class TraceConfigItems;

namespace arm_cfg {

// The cores of the multicore range ("Multicore First Core" to "Multicore
// Last Core", inclusive, signed). Core numbers are 8-bit quantities: the walk
// is limited to 0..255 so that a nonsense range cannot run away.
struct CoreRange {
    i32 first;
    i32 last;  // below first: no core
};
CoreRange core_range(const TraceConfigItems* items);

}  // namespace arm_cfg
