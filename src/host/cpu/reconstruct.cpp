// The register and memory model of reconstruction and its checkpoints.
#include "host/cpu/reconstruct.h"

#include <cstring>
#include <vector>

#include "base/gen_mem.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"

// ---------------------------------------------------------------------------
// Registers

void TraceRegisterRecord::record(u64 new_value, u8 new_valid) {
    // Saves into the active checkpoint's slot for this register. The old value is captured only on
    // the first change within a checkpoint, the new one on every change. Setting 5 then 7 on a
    // register holding 3 saves old 3 and new 7, so undo gives 3 and redo gives 7.
    if (!recorder || !*recorder) return;
    TraceReconstructionCheckpoint* cp = *recorder;
    // Nothing is recorded without an active checkpoint, or for an index outside its saved
    // registers.
    if (index < 0 || index >= cp->saved_count) return;
    TraceSavedRegister& s = cp->saved[index];
    if (!s.saved) {
        s.saved = 1;
        s.old_value = value;
        s.old_valid = valid;
    }
    s.new_value = new_value;
    s.new_valid = new_valid;
}

void TraceRegisterRecord::setValue(u64 v, u64 st) {
    // record runs before the fields change, so it still sees the old value.
    record(v, 0xFF);
    value = v;
    valid = 0xFF;
    stamp = st;
}

void TraceRegisterRecord::setLow32(u64 v, u64 st) {
    // The high half and its validity bits are kept. Value 0x1122334455667788 with valid 0xF0,
    // given v 0xAABBCCDD, becomes 0x11223344AABBCCDD with valid 0xFF.
    const u64 nv = (value & 0xFFFFFFFF00000000ULL) | (v & 0xFFFFFFFFULL);
    const u8 nvalid = valid | 0x0F;
    record(nv, nvalid);
    value = nv;
    valid = nvalid;
    stamp = st;
}

void TraceRegisterRecord::forget(u64 st) {
    // A change from a later packet is kept; an equal stamp still forgets.
    if (stamp > st) return;
    record(0, 0);
    value = 0;
    valid = 0;
    stamp = st;
}

void TraceRegisterRecord::forgetLow32(u64 st) {
    if (stamp > st) return;
    const u64 nv = value & 0xFFFFFFFF00000000ULL;
    const u8 nvalid = valid & 0xF0;
    record(nv, nvalid);
    value = nv;
    valid = nvalid;
    stamp = st;
}

void TraceRegisterRecord::setIfNewer(u64 v, u64 st) {
    // Stamp 0, left by a reset or an undo, lets any real packet set the value.
    if (st == TRACE_NO_PACKET || stamp > st) return;
    setValue(v, st);
}

void TraceRegisterRecord::setIfNewerAndFull(u64 v, u8 mask, u64 st) {
    // A value with any unknown byte is dropped, not merged.
    if (mask == 0xFF) setIfNewer(v, st);
}

u8 TraceRegisterRecord::getValue(u64* out) const {
    *out = valid ? value : 0;
    return valid;
}

// ---------------------------------------------------------------------------
// Page lists

namespace {

void unlinkPage(TracePageList* list, TraceMemPage* p) {
    if (p->prev) {
        p->prev->next = p->next;
    } else {
        list->front = p->next;
    }
    if (p->next) {
        p->next->prev = p->prev;
    } else {
        list->back = p->prev;
    }
    p->next = p->prev = nullptr;
    list->count--;
}

void pushFront(TracePageList* list, TraceMemPage* p) {
    p->prev = nullptr;
    p->next = list->front;
    if (list->front) {
        list->front->prev = p;
    } else {
        list->back = p;
    }
    list->front = p;
    list->count++;
}

// off runs from 0 to 4095. The byte is off>>3 and the bit is off&7, so offset 13 is bit 5 of
// valid[1].
inline bool validBit(const TraceMemPage* p, u32 off) { return (p->valid[off >> 3] >> (off & 7)) & 1; }

inline void setValidBit(TraceMemPage* p, u32 off, bool on) {
    const u8 bit = (u8)(1u << (off & 7));
    if (on) {
        p->valid[off >> 3] |= bit;
    } else {
        p->valid[off >> 3] &= (u8)~bit;
    }
}

// a & ~kPageMask is the page base and a & kPageMask the offset: 0x1234 gives base 0x1000 and
// offset 0x234.
constexpr u64 kPageMask = TRACE_MEM_PAGE_SIZE - 1;

}  // namespace

void TracePageList::freeAll() {
    while (front) {
        TraceMemPage* next = front->next;
        gen_delete(front);
        front = next;
    }
    front = back = nullptr;
    count = 0;
}

void TracePageList::take(TracePageList* other) {
    freeAll();
    *this = *other;
    other->front = other->back = nullptr;
    other->count = 0;
}

// ---------------------------------------------------------------------------
// Memory image

TraceMemPage* TraceMemoryImage::findPage(u64 base) {
    // A hit moves one place towards the front, so busy pages gather there while newPage evicts
    // from the back. Finding C in A,B,C leaves A,C,B.
    for (TraceMemPage* p = pages.front; p; p = p->next) {
        if (p->base != base) continue;
        // One step towards the front: swap with the predecessor.
        TraceMemPage* q = p->prev;
        if (q) {
            TraceMemPage* before = q->prev;
            TraceMemPage* after = p->next;
            if (before) {
                before->next = p;
            } else {
                pages.front = p;
            }
            p->prev = before;
            p->next = q;
            q->prev = p;
            q->next = after;
            if (after) {
                after->prev = q;
            } else {
                pages.back = q;
            }
        }
        return p;
    }
    return nullptr;
}

TraceMemPage* TraceMemoryImage::newPage(u64 base) {
    // At the page limit the back page is evicted. Its bytes are dropped without a change record.
    if (pages.count >= TRACE_MEM_MAX_PAGES && pages.back) {
        TraceMemPage* old = pages.back;
        unlinkPage(&pages, old);
        gen_delete(old);
    }
    TraceMemPage* p = static_cast<TraceMemPage*>(gen_new(sizeof(TraceMemPage)));
    p->base = base;
    pushFront(&pages, p);
    return p;
}

// Fails unless every byte lies in a page with its valid bit set; out may already be partly written
// when it fails. Pages are looked up at the first byte and at each crossing, so 4 bytes at 0x1FFE
// read two from page 0x1000 and two from 0x2000.
bool TraceMemoryImage::readMemory(u64 address, u8* out, u32 size) {
    TraceMemPage* page = nullptr;
    for (u32 i = 0; i < size; i++) {
        const u64 a = address + i;
        if (i == 0 || (a & kPageMask) == 0) page = findPage(a & ~kPageMask);
        if (!page) return false;
        const u32 off = (u32)(a & kPageMask);
        if (!validBit(page, off)) return false;
        out[i] = page->data[off];
    }
    return true;
}

// Old bytes and validity bits (bit i for byte i) of size bytes at address;
// missing pages read as zero and invalid.
static void captureBytes(TraceMemoryImage* image, u64 address, u32 size, u8* bytes, u8* bits) {
    *bits = 0;
    // Bit i of *bits stands for byte i, so size is at most 8. Both callers pass pieces of at most
    // 8 bytes.
    TraceMemPage* page = nullptr;
    for (u32 i = 0; i < size; i++) {
        const u64 a = address + i;
        if (i == 0 || (a & kPageMask) == 0) page = image->findPage(a & ~kPageMask);
        const u32 off = (u32)(a & kPageMask);
        bytes[i] = page ? page->data[off] : 0;
        if (page && validBit(page, off)) *bits |= (u8)(1u << i);
    }
}

static void pushChange(TraceReconstructionCheckpoint* cp, u64 address, u32 size, const u8* old_bytes, u8 old_bits,
                       const u8* new_bytes, u8 new_bits) {
    // Prepended, so changes run newest first. Undo relies on that order and redo reverses it.
    TraceMemChange* c = static_cast<TraceMemChange*>(gen_new(sizeof(TraceMemChange)));
    c->address = address;
    c->size = (u8)size;
    memcpy(c->old_bytes, old_bytes, size);
    c->old_bits = old_bits;
    memcpy(c->new_bytes, new_bytes, size);
    c->new_bits = new_bits;
    c->next = cp->changes;
    cp->changes = c;
}

// With bits 0 a missing page is skipped. With any bit set, a missing page is created, which may
// evict the back page.
void TraceMemoryImage::applyBytes(u64 address, const u8* bytes, u32 size, u8 bits) {
    TraceMemPage* page = nullptr;
    for (u32 i = 0; i < size; i++) {
        const u64 a = address + i;
        const bool on = (bits >> i) & 1;
        if (i == 0 || (a & kPageMask) == 0) {
            page = findPage(a & ~kPageMask);
            // Nothing to make invalid in a page that does not exist.
            if (!page && bits != 0) page = newPage(a & ~kPageMask);
        }
        if (!page) continue;
        const u32 off = (u32)(a & kPageMask);
        // Bytes are written even when their bit is cleared, so a forget keeps the data but marks
        // it unknown.
        page->data[off] = bytes[i];
        setValidBit(page, off, on);
    }
}

void TraceMemoryImage::writeMemory(u64 address, const u8* bytes, u32 size) {
    // Pieces of at most eight bytes, the size of a change record.
    while (size > 0) {
        // 20 bytes go as 8, 8 and 4. Each piece captures its old state before applyBytes, so the
        // record holds what was overwritten.
        const u32 n = size > 8 ? 8 : size;
        if (recorder) {
            u8 old_bytes[8];
            u8 old_bits;
            captureBytes(this, address, n, old_bytes, &old_bits);
            pushChange(recorder, address, n, old_bytes, old_bits, bytes, 0xFF);
        }
        applyBytes(address, bytes, n, 0xFF);
        address += n;
        bytes += n;
        size -= n;
    }
}

void TraceMemoryImage::forgetMemory(u64 address, u32 size) {
    while (size > 0) {
        const u32 n = size > 8 ? 8 : size;
        // A piece spans at most two pages, so checking its first and last byte is enough. With
        // neither page present no byte can be valid, and the piece is skipped without a record.
        const bool any_page =
            findPage(address & ~kPageMask) != nullptr || findPage((address + n - 1) & ~kPageMask) != nullptr;
        if (any_page) {
            u8 old_bytes[8];
            u8 old_bits;
            captureBytes(this, address, n, old_bytes, &old_bits);
            if (recorder) pushChange(recorder, address, n, old_bytes, old_bits, old_bytes, 0);
            applyBytes(address, old_bytes, n, 0);
        }
        address += n;
        size -= n;
    }
}

void TraceMemoryImage::clearMemory() {
    // With a recorder, the pages move to the checkpoint instead of being freed, and the recorder
    // is detached. Later memory changes are not recorded in this checkpoint.
    if (recorder) {
        recorder->image_before.take(&pages);
        recorder->image_cleared = 1;
        recorder = nullptr;
    } else {
        pages.freeAll();
    }
}

// ---------------------------------------------------------------------------
// Checkpoints

TraceReconstructionCheckpoint* TraceReconstructionCheckpoint::create(TracePluginCpu* owner) {
    TraceReconstructionCheckpoint* cp =
        static_cast<TraceReconstructionCheckpoint*>(gen_new(sizeof(TraceReconstructionCheckpoint)));
    cp->owner = owner;
    // saved gets one slot per register description at creation, indexed like
    // TraceRegisterRecord::index.
    cp->saved_count = owner->register_count;
    if (cp->saved_count > 0) {
        cp->saved = static_cast<TraceSavedRegister*>(
            gen_calloc_checked((u64)cp->saved_count, sizeof(TraceSavedRegister)));
    }
    return cp;
}

void TraceReconstructionCheckpoint::release() {
    // Releases the nested chain first. This object is deleted last, so the pointer is dead
    // afterwards.
    if (inner) inner->release();
    inner = nullptr;
    gen_free(saved);
    while (changes) {
        TraceMemChange* next = changes->next;
        gen_delete(changes);
        changes = next;
    }
    image_before.freeAll();
    image_after.freeAll();
    gen_delete(this);
}

namespace {

// While a checkpoint is undone or redone nothing is recorded.
struct RecordingPause {
    // Nulls both the register slot and the memory recorder, so changes made while replaying go
    // into no checkpoint. The destructor restores them on every exit.
    TracePluginCpu* cpu;
    TraceReconstructionCheckpoint* current;
    TraceReconstructionCheckpoint* recorder;
    explicit RecordingPause(TracePluginCpu* c)
        : cpu(c), current(c->current_checkpoint), recorder(c->memory.recorder) {
        cpu->current_checkpoint = nullptr;
        cpu->memory.recorder = nullptr;
    }
    ~RecordingPause() {
        cpu->current_checkpoint = current;
        cpu->memory.recorder = recorder;
    }
};

void switchContext(TracePluginCpu* cpu, u64 aid) {
    // The plug-in is told first. A PID packet built here then goes through contextChanged, which
    // resets the bridge unless aid is already current.
    if (cpu->plugin) cpu->plugin->setCurrentAddressSpace(aid);
    TS_Packet pid;
    memset(&pid, 0, sizeof pid);
    pid.type = TS_PKT_PID;
    pid.u.pid.aid = aid;
    cpu->contextChanged(&pid);
}

}  // namespace

void TraceReconstructionCheckpoint::undo() {
    // The inner checkpoint, made later, is undone first, so changes are reversed newest first.
    // Restored registers get stamp 0 so any later packet can overwrite them.
    if (inner) inner->undo();
    RecordingPause pause(owner);

    for (i32 i = 0; i < saved_count; i++) {
        if (!saved[i].saved || i >= owner->register_count) continue;
        TraceRegisterRecord* r = owner->registerRecord((u32)owner->registers[i].num);
        if (!r) continue;
        r->value = saved[i].old_value;
        r->valid = saved[i].old_valid;
        r->stamp = 0;
    }

    TraceMemoryImage& image = owner->memory;
    // The current image, built after the clear and never recorded, is kept as image_after, and the
    // pre-clear image goes back. The recorded changes all came before the clear, so they apply to
    // that image.
    if (image_cleared) {
        image_after.take(&image.pages);
        image.pages = image_before;
        image_before.front = image_before.back = nullptr;
        image_before.count = 0;
    }
    // Applying old bytes newest first leaves the oldest. Writes 1 to 2 to 3 give changes [2 to 3,
    // 1 to 2], applied as 2 then 1.
    for (TraceMemChange* c = changes; c; c = c->next) image.applyBytes(c->address, c->old_bytes, c->size, c->old_bits);
    if (image_cleared) {
        // Redo after a clear swaps in image_after instead of replaying, so these records are no
        // longer needed.
        while (changes) {
            TraceMemChange* next = changes->next;
            gen_delete(changes);
            changes = next;
        }
    }

    // Recording is still paused, so this switch marks no checkpoint.
    if (context_changed) switchContext(owner, aid_before);
}

// The reverse of undo: this checkpoint first, its inner one after, outside the pause. Stamps are
// left as they are.
void TraceReconstructionCheckpoint::redo() {
    {
        RecordingPause pause(owner);
        for (i32 i = 0; i < saved_count; i++) {
            if (!saved[i].saved || i >= owner->register_count) continue;
            TraceRegisterRecord* r = owner->registerRecord((u32)owner->registers[i].num);
            if (!r) continue;
            r->value = saved[i].new_value;
            r->valid = saved[i].new_valid;
        }

        TraceMemoryImage& image = owner->memory;
        if (!image_cleared) {
            std::vector<TraceMemChange*> order;
            // The list is singly linked and newest first, so it is gathered and walked backwards.
            // Oldest first means the last write wins.
            for (TraceMemChange* c = changes; c; c = c->next) order.push_back(c);
            for (auto it = order.rbegin(); it != order.rend(); ++it)
                image.applyBytes((*it)->address, (*it)->new_bytes, (*it)->size, (*it)->new_bits);
        } else {
            // The pre-clear image that undo reinstalled goes back to image_before, and the
            // post-clear image returns.
            image_before.take(&image.pages);
            image.pages = image_after;
            image_after.front = image_after.back = nullptr;
            image_after.count = 0;
        }

        if (context_changed) switchContext(owner, aid_after);
    }
    if (inner) inner->redo();
}

// ---------------------------------------------------------------------------
// The bridge's model operations

void TracePluginCpu::releaseRegisterRecords() {
    gen_free(reg_records);
    reg_records = nullptr;
    reg_record_count = 0;
    pc_record = nullptr;
}

void TracePluginCpu::activateCheckpoint(TraceReconstructionCheckpoint* cp) {
    // Register records reach the checkpoint through the address of current_checkpoint, so setting
    // it is enough for registers.
    current_checkpoint = cp;
    // A checkpoint whose image was cleared records no further memory changes.
    memory.recorder = (cp && !cp->image_cleared) ? cp : nullptr;
}

// Records are indexed by register number, sized as the highest number plus one. index holds the
// position in registers, matching the checkpoint's saved slots. Numbers {0, 2, 31} give 32
// records, with record 31 at index 2.
void TracePluginCpu::resetReconstruction() {
    switchAddressSpace(0);
    current_aid = 0;
    syscall_seen = 0;
    releaseRegisterRecords();
    i32 highest = -1;
    for (i32 i = 0; i < register_count; i++) {
        if (registers[i].num > highest) highest = registers[i].num;
    }
    if (highest >= 0) {
        reg_record_count = highest + 1;
        reg_records = static_cast<TraceRegisterRecord*>(
            gen_calloc_checked((u64)reg_record_count, sizeof(TraceRegisterRecord)));
        for (i32 i = 0; i < register_count; i++) {
            if (registers[i].num < 0) continue;
            TraceRegisterRecord& r = reg_records[registers[i].num];
            r.recorder = &current_checkpoint;
            r.index = i;
        }
    }
    pc_record = pc_register >= 0 ? registerRecord((u32)pc_register) : nullptr;
    memory.clearMemory();
    reset();
}

void TracePluginCpu::forgetRegisters() {
    for (i32 i = 0; i < reg_record_count; i++) {
        reg_records[i].value = 0;
        reg_records[i].stamp = 0;
        reg_records[i].valid = 0;
    }
}

void TracePluginCpu::forgetAll() {
    forgetRegisters();
    memory.clearMemory();
}

void TracePluginCpu::contextChanged(const TS_Packet* pid) {
    const u64 aid = pid->u.pid.aid;
    // A PID for the current space does nothing. A change is noted in the active checkpoint so undo
    // and redo can switch back.
    if (aid == current_aid) return;
    if (current_checkpoint) {
        current_checkpoint->context_changed = 1;
        current_checkpoint->aid_before = current_aid;
        current_checkpoint->aid_after = aid;
    }
    current_aid = aid;
    reset();
}

// Little-endian bytes of the low size bytes of value, reversed for a
// big-endian target.
static void valueToBytes(u64 value, u32 size, bool big, u8* out) {
    // 0x11223344 with size 4 gives 44 33 22 11, or 11 22 33 44 when big.
    for (u32 i = 0; i < size; i++) out[i] = (u8)(value >> (8 * i));
    if (big) {
        for (u32 i = 0; i < size / 2; i++) {
            const u8 t = out[i];
            out[i] = out[size - 1 - i];
            out[size - 1 - i] = t;
        }
    }
}

static u64 bytesToValue(const u8* bytes, u32 size, bool big) {
    u64 v = 0;
    for (u32 i = 0; i < size; i++) {
        const u8 b = big ? bytes[size - 1 - i] : bytes[i];
        v |= (u64)b << (8 * i);
    }
    return v;
}

void TracePluginCpu::applyDataTransfer(i32 reg, const TS_Packet* data, u8 sign_extend, u8 register_involved,
                                       u8 low_half) {
    const u64 address = data->address;
    u64 value = data->u.data.value;
    u32 size = data->u.data.size;
    if (size > 8) size = 8;
    const u8 access = data->u.data.access;
    // Access bits: 2 marks a store, 8 an untraced value, 16 an untraced address. Aggressiveness
    // bit 4 clears the whole image on a store to an unknown address.
    const bool store = (access & 2) != 0;
    const bool value_traced = (access & 8) == 0;
    const bool address_traced = (access & 16) == 0;
    const bool clear_on_unknown_store = (aggressiveness & 4) != 0;
    const u64 stamp = current_packet_index;
    TraceRegisterRecord* r = (register_involved && reg >= 0) ? registerRecord((u32)reg) : nullptr;
    const bool with_register = register_involved && r != nullptr;

    auto forgetStored = [&]() {
        if (!store) return;
        if (address_traced) {
            memory.forgetMemory(address, size);
        } else if (clear_on_unknown_store) {
            memory.clearMemory();
        }
    };

    // Without a traced value, a load forgets the register. A store takes its value from the
    // register only when all stored bytes are known.
    if (!value_traced) {
        if (!with_register) {
            forgetStored();
            return;
        }
        if (!store) {
            if (low_half) {
                r->forgetLow32(stamp);
            } else {
                r->forget(stamp);
            }
            return;
        }
        // One bit per stored byte: size 4 needs 0x0F and size 8 needs 0xFF.
        const u8 need = (u8)((1u << size) - 1);
        if ((r->valid & need) != need) {
            forgetStored();
            return;
        }
        value = r->value;
    }

    // A 4-byte store sets the register at stamp - 1, so a change already stamped at this packet
    // wins. At packet 0, stamp - 1 is TRACE_NO_PACKET and nothing is set.
    if (with_register) {
        if (!store) {
            const u32 width = has_64bit_addrs ? 8 : 4;
            // Loads narrower than the address width are sign extended: size 1 value 0x80 becomes
            // 0xFFFFFFFFFFFFFF80. With 32-bit addresses a 4-byte load is not extended.
            if (sign_extend && size > 0 && size < width) {
                const u32 shift = 64 - 8 * size;
                value = (u64)(((i64)(value << shift)) >> shift);
            }
            if (low_half) {
                r->setLow32(value, stamp);
            } else {
                r->setValue(value, stamp);
            }
        } else if (size == 4) {
            // The register held the stored value before the instruction.
            r->setIfNewer(value, stamp - 1);
        }
    }

    if (!address_traced) {
        if (store && clear_on_unknown_store) memory.clearMemory();
        return;
    }
    if (size == 0) return;
    u64 target = address;
    if (has_address_spaces) {
        // The model is kept by physical address; a failed translation drops the write.
        if (!plugin || !plugin->virtualToPhysical(address, current_aid, &target)) return;
    }
    u8 bytes[8];
    valueToBytes(value, size, big_endian, bytes);
    memory.writeMemory(target, bytes, size);
}

bool TracePluginCpu::readDataValue(u64 address, u8 size, u64* out) {
    u32 n = size > 8 ? 8 : size;
    bool model = true;
    u64 target = address;
    if (has_address_spaces) {
        // Device ranges in address space 0, and addresses that fail to translate, skip the model.
        // The fallback reads the program file at the untranslated address.
        if (current_aid == 0 && plugin && plugin->device_ranges.contains(address)) {
            model = false;
        } else if (!plugin || !plugin->virtualToPhysical(address, current_aid, &target)) {
            model = false;
        }
    }
    u8 bytes[8];
    if (model) {
        *out = 0;
        if (memory.readMemory(target, bytes, n)) {
            *out = bytesToValue(bytes, n, big_endian);
            return true;
        }
    }
    // The program file holds the value the program was loaded with: that is
    // the value now only where the program cannot write.
    if (!plugin || !plugin->opcode_cache.readOnly(address, n)) return false;
    u32 available = n;
    const u8* code = plugin->opcode_cache.read(address, &available);
    if (!code || available < n) return false;
    *out = bytesToValue(code, n, big_endian);
    return true;
}

bool TracePluginCpu::readCodeMemory(u64 address, i32 size, u8* out) {
    // A zero or negative size succeeds. Without a plug-in, any positive size fails.
    if (size <= 0) return true;
    u32 done = 0;
    while (plugin && done < (u32)size) {
        u32 want = (u32)size - done;
        if (want > TraceOpcodeCache::kBlockBytes) want = TraceOpcodeCache::kBlockBytes;
        u32 available = want;
        const u8* bytes = plugin->opcode_cache.read(address + done, &available);
        // Each call reads at most one block. A short block ends the loop.
        if (!bytes || available == 0) break;
        const u32 n = available < want ? available : want;
        memcpy(out + done, bytes, n);
        done += n;
        if (n < want) break;
    }
    if (done < (u32)size) {
        // Any shortfall sets memory_read_failed and returns false, even when some bytes were
        // copied.
        memory_read_failed = 1;
        return false;
    }
    return true;
}
