// Registration table of the event loop: an array of listener pointers with a
// few flag bytes per entry.
//
// A removed entry becomes null and stays in place while any walk of the table
// is under way (the nesting counter), so indices stay valid across callbacks
// that add or remove listeners, and a walk that reads the count at every step
// also visits entries appended meanwhile. When the outermost walk ends the
// table is compacted: each null slot takes the last entry with its flags, so
// the order of the survivors is not kept.
#pragma once

#include <vector>

#include "base/gen_types.h"

template <class T, int NFlags>
class LoopTable {
public:
    struct Slot {
        T* item = nullptr;
        u8 flags[NFlags] = {};
        // A descriptor that the wait found not open for this entry; the entry
        // is left out of later waits while it still gives that descriptor.
        int bad_fd = -1;
    };

    LoopTable() { slots_.reserve(16); }

    i32 count() const { return (i32)slots_.size(); }
    Slot& at(i32 i) { return slots_[(size_t)i]; }
    const Slot& at(i32 i) const { return slots_[(size_t)i]; }
    T* item(i32 i) const { return slots_[(size_t)i].item; }
    bool flag(i32 i, int f) const { return slots_[(size_t)i].flags[f] != 0; }
    void setFlag(i32 i, int f, bool on) { slots_[(size_t)i].flags[f] = on ? 1 : 0; }

    // Appends with every flag clear.
    void append(T* p) {
        Slot s;
        s.item = p;
        slots_.push_back(s);
    }

    // Nulls every entry equal to p; returns whether there was one.
    bool nullAll(T* p) {
        bool found = false;
        for (Slot& s : slots_) {
            if (s.item == p && p) {
                s.item = nullptr;
                found = true;
            }
        }
        return found;
    }

    // First index holding p, or -1.
    i32 find(const T* p) const {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].item == p) return (i32)i;
        }
        return -1;
    }

    // Number of non-null entries.
    i32 live() const {
        i32 n = 0;
        for (const Slot& s : slots_) n += s.item ? 1 : 0;
        return n;
    }

    void enter() { ++nesting_; }
    void leave() {
        if (--nesting_ <= 0) {
            nesting_ = 0;
            compact();
        }
    }
    i32 nesting() const { return nesting_; }

    // Fills each null slot with the last entry; the order is not kept.
    void compact() {
        size_t i = 0;
        while (i < slots_.size()) {
            while (i < slots_.size() && slots_[i].item == nullptr) {
                slots_[i] = slots_.back();
                slots_.pop_back();
            }
            ++i;
        }
    }

    void clear() { slots_.clear(); }

private:
    std::vector<Slot> slots_;
    i32 nesting_ = 0;
};
