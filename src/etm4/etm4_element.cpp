// Element ring queues of the ETMv4 decoder's two streams: allocation,
// iteration, element creators, freeing, resets and the synchronisation bytes.
#include "etm4/etm4_element.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "etm4/etm4_plugin.h"
#include "etm4/etm4_switches.h"

namespace {

// Timestamp source kind of the decoder: 1 CoreSight timestamps in the trace.
bool coresight_timestamps(const TracePluginETM4* o) { return o && o->ts_source_kind() == 1; }

}  // namespace

// ===========================================================================
// ETM4StreamState
// ===========================================================================

// The ring's slots come from a zeroed page block allocated when the first
// element is queued, and the system gives its pages memory only as the ring
// reaches them: a decoder whose data stream stays idle costs nothing for
// that ring, and one that queues a few elements costs a few pages, not its
// whole capacity. A ring that has run empty takes its next element at slot 0
// again, so that a stream whose elements are handed out as they come (most
// instruction trace holds a few dozen at a time) keeps to the front pages
// instead of walking through all of them. `touched` bounds the slots used
// since the last clear, so freeing and clearing never sweep the rest.
static_assert(std::is_trivially_copyable_v<ETM4Element> && std::is_trivially_default_constructible_v<ETM4Element>,
              "ring slots are zeroed blocks");

// Only the owner and the capacity are set here. A capacity of 0 makes alloc_element pick the
// default size for the stream's kind on first use.
ETM4StreamState::ETM4StreamState(TracePluginETM4* o, u32 cap) : owner(o) { capacity = cap; }

// Only slots below touched can hold live elements, so the sweep stops there instead of walking the
// whole capacity.
ETM4StreamState::~ETM4StreamState() {
    // Owned payloads go back with the ring.
    for (u32 i = 0; i < touched; ++i)
        if (elements[i].type != ETM4_EL_FREE) release_element_payload(&elements[i]);
    // The block is freed with the same capacity it was allocated with. set_queue_size frees it
    // before changing capacity to keep that pairing.
    gen_pages_free(elements, capacity, sizeof(ETM4Element));
}

// The message is formatted into an allocated string, then handed to the owner. Without an owner,
// nothing is formatted and the message is dropped.
void ETM4StreamState::report(int code, const char* fmt, ...) {
    if (!owner) return;
    va_list ap;
    va_start(ap, fmt);
    char* text = gen_vsprintf_alloc(fmt, ap);
    va_end(ap);
    // The text is passed as a "%s" argument, so any percent sign in the formatted message is not
    // read as a conversion a second time.
    owner->reportMessage(code, "%s", text);
    gen_free(text);
}

// Uses the same format, forward and free path as report, but sends the text to the owner's debug
// output.
void ETM4StreamState::debug(const char* fmt, ...) {
    if (!owner) return;
    va_list ap;
    va_start(ap, fmt);
    char* text = gen_vsprintf_alloc(fmt, ap);
    va_end(ap);
    owner->debugPrintf("%s", text);
    gen_free(text);
}

// A call with the current size changes nothing. Any other size empties the queue, frees the block
// and leaves the ring unallocated, so the next alloc_element allocates n slots.
void ETM4StreamState::set_queue_size(u32 n) {
    if (n == capacity) return;
    // Indices of the old ring mean nothing in the new one.
    if (count) clear_queue();
    // The old capacity must still be in place here, because it gives the size of the block being
    // freed.
    gen_pages_free(elements, capacity, sizeof(ETM4Element));
    elements = nullptr;
    capacity = n;
    touched = 0;
    element_start = first_unprocessed = element_end = 0;
    count = processed = unprocessed = 0;
}

// ----- allocation and iteration -------------------------------------------

void ETM4StreamState::handle_queue_full() {
    // This runs when every slot holds a live element. The owner resynchronises the instruction
    // stream, and also the data stream while data trace is on, which empties their queues.
    if (owner) {
        report(ETM4_MSG_PROTOCOL_ERROR, "Element queue full. Discarding instruction queue");
        owner->resyncInstructionStream();
        if (owner->data_trace_on) {
            report(ETM4_MSG_PROTOCOL_ERROR, "Element queue full. Discarding data queue");
            owner->resyncDataStream();
        }
        // The rest of the packet being parsed went with the queue: its parse
        // stops and the stream looks for the next A-sync, as after a
        // protocol error. Elements of the packet left to queue would be
        // speculative P0 elements that no Commit of a later Trace Info
        // reaches, holding up everything behind them.
        owner->extractor.set_stop();
    }
    // Whatever the resynchronisation did, this ring must have room now.
    if (elements != nullptr && elements[element_end].type != ETM4_EL_FREE) reset();
    // On the instruction stream, the element about to be allocated belongs to the dropped packet.
    // The derived push_element sees this flag and marks that one element discarded.
    if (is_instruction_stream()) drop_next_push = 1;
}

// The ring is a circular buffer. Live elements run from element_start up to, but not including,
// element_end. count holds their number, and unprocessed and processed split that number between
// them.
ETM4Element* ETM4StreamState::alloc_element() {
    if (capacity == 0)
        set_queue_size(is_instruction_stream() ? ETM4_INST_QUEUE_SIZE : ETM4_DATA_QUEUE_SIZE);
    // If the slot at element_end still holds a live type, the write index has caught up with the
    // oldest element, so all capacity slots are in use. The assertion checks that both indices
    // agree.
    if (elements != nullptr && elements[element_end].type != ETM4_EL_FREE) {
        GEN_ASSERT(element_start == element_end, "elements buffer is full, but element_start != element_end");
        handle_queue_full();
    }
    // The block is allocated lazily, the first time an element is needed after construction or
    // after set_queue_size.
    if (elements == nullptr) elements = static_cast<ETM4Element*>(gen_pages_calloc(capacity, sizeof(ETM4Element)));
    // Every slot is free: start again at the front (no element pointer is
    // held, as none may outlive its element).
    if (count == 0) element_start = first_unprocessed = element_end = 0;
    ETM4Element* e = &elements[element_end];
    // Each new element starts with every field zero, so each creator sets only the fields its type
    // uses.
    memset(static_cast<void*>(e), 0, sizeof(*e));
    // touched records the highest slot used. For example, if element_end is 5 while touched is 3,
    // touched becomes 6 and later clears sweep slots 0 to 5.
    if (element_end >= touched) touched = element_end + 1;
    // The write index wraps around. With a capacity of 8, an element_end of 7 becomes 0.
    element_end = element_end + 1 == capacity ? 0 : element_end + 1;
    ++count;
    // A new element is unprocessed until invalidate_head hands it out.
    ++unprocessed;
    // Serials rise by one per allocation and start again at 1 after reset. Serials are reported in
    // error messages and copied into cookie records.
    e->serial = serial++;
    return e;
}

// Returns the element freed next by invalidate_element, or nullptr when the ring is empty.
ETM4Element* ETM4StreamState::oldest_element() const { return count ? &elements[element_start] : nullptr; }

// Returns the next element that invalidate_head would hand out, or nullptr when every live element
// has been processed.
ETM4Element* ETM4StreamState::first_unprocessed_element() const {
    return unprocessed ? &elements[first_unprocessed] : nullptr;
}

ETM4Element* ETM4StreamState::newest_element() const {
    if (!count) return nullptr;
    // element_end is one past the newest element. With a capacity of 8 and an element_end of 0,
    // the newest element sits in slot 7.
    return &elements[element_end == 0 ? capacity - 1 : element_end - 1];
}

// Returns nullptr for a pointer outside the block and after the newest element. A walk from
// oldest_element therefore visits exactly count elements.
ETM4Element* ETM4StreamState::next_element(const ETM4Element* e) {
    if (!e || !in_ring(e)) return nullptr;
    // A free slot is only reported, and the walk still moves on from it.
    if (e->type == ETM4_EL_FREE) report(ETM4_MSG_PROTOCOL_ERROR, "next_element() called on invalid element");
    u32 i = index_of(e) + 1;
    if (i == capacity) i = 0;
    // Reaching element_end means e was the newest element.
    if (i == element_end) return nullptr;
    return &elements[i];
}

// Walks toward the oldest element and returns nullptr once it reaches element_start.
ETM4Element* ETM4StreamState::prev_element(const ETM4Element* e) {
    if (!e || !in_ring(e)) return nullptr;
    if (e->type == ETM4_EL_FREE) report(ETM4_MSG_PROTOCOL_ERROR, "prev_element() called on invalid element");
    // Compared as pointers: walks back over long queues call this per step,
    // and an index would cost a division by the element size.
    if (e == elements + element_start) return nullptr;
    // Stepping back from slot 0 wraps to the last slot of the block.
    return e == elements ? elements + capacity - 1 : const_cast<ETM4Element*>(e) - 1;
}

// Frees the data an element owns and nulls the pointer, so a second call on the same element does
// nothing. Atom and step data go back through the owner. Without an owner, the pointer is only
// cleared.
void ETM4StreamState::release_element_payload(ETM4Element* e) {
    switch (e->type) {
    case ETM4_EL_ATOM:
        if (e->atom.data) {
            if (owner) owner->free_etm4_data(e->atom.data);
            e->atom.data = nullptr;
        }
        break;
    case ETM4_EL_SIMULATED_STEP:
        if (e->step.data) {
            if (owner) owner->free_etm4_data(e->step.data);
            e->step.data = nullptr;
        }
        break;
    case ETM4_EL_P1:
        // Deleting a null pointer does nothing, so an element with no sync object passes through
        // safely.
        delete e->p1.sync;
        e->p1.sync = nullptr;
        break;
    default:
        break;
    }
}

// Payloads are released only for live elements. Then forget_ring_pointers drops pointers that
// other structures hold into the ring, before the slots are zeroed under them.
void ETM4StreamState::clear_queue() {
    if (count) {
        for (ETM4Element* e = oldest_element(); e; e = next_element(e)) release_element_payload(e);
        forget_ring_pointers();
    }
    // Only slots below touched are zeroed, so pages the ring never reached are not written and
    // keep costing nothing.
    if (elements) memset(static_cast<void*>(elements), 0, sizeof(ETM4Element) * touched);
    touched = 0;
    element_start = first_unprocessed = element_end = 0;
    count = processed = unprocessed = 0;
    pending_cs_timestamp_queue.clear();
    // These per-number pointers may aim at data-sync elements that were just cleared, so they are
    // nulled.
    for (auto& p : last_data_sync_of_number) p = nullptr;
}

// ----- handing out and freeing ---------------------------------------------

void ETM4StreamState::invalidate_head() {
    // Hands out the first unprocessed element by marking it as output and moving the boundary
    // forward. The slot stays live until invalidate_element frees it from the oldest end. The
    // processed part therefore always runs from element_start up to first_unprocessed.
    if (!unprocessed) return;
    ETM4Element* e = &elements[first_unprocessed];
    e->output = 1;
    first_unprocessed = first_unprocessed + 1 == capacity ? 0 : first_unprocessed + 1;
    --unprocessed;
    ++processed;
}

// Frees the oldest element. Every structure that may point at it is cleaned first, then its
// payload is released and its slot zeroed.
void ETM4StreamState::invalidate_element() {
    ETM4Element* e = count ? &elements[element_start] : nullptr;
    GEN_ASSERT(e && e->type != ETM4_EL_FREE, "invalidate_element(): element already invalid");
    // The same element may sit at the front more than once, so the loop pops every leading entry
    // equal to it.
    if (pending_cs_timestamp_queue_in_use)
        while (!pending_cs_timestamp_queue.empty() && pending_cs_timestamp_queue.front() == e)
            pending_cs_timestamp_queue.pop_front();
    if (e->type == ETM4_EL_DATA_SYNC)
        for (auto& p : last_data_sync_of_number)
            if (p == e) p = nullptr;
    release_element_payload(e);
    memset(static_cast<void*>(e), 0, sizeof(*e));
    element_start = element_start + 1 == capacity ? 0 : element_start + 1;
    --count;
    // Freeing happens at the oldest end. The freed element therefore counts against processed
    // first. It is unprocessed only when nothing has been handed out yet.
    if (processed)
        --processed;
    else
        --unprocessed;
    // Once no processed elements remain, the first unprocessed element is the oldest one. For
    // example, freeing an unprocessed head at slot 3 moves both indices to 4.
    if (processed == 0) first_unprocessed = element_start;
}

// ----- pushing --------------------------------------------------------------

ETM4Element* ETM4StreamState::push_element(ETM4Element* e) {
    // Pushing a type clears that type's bit in the waiting mask of both streams. When the ring is
    // nearly full, both masks are cleared entirely.
    const u32 bit = 1u << e->type;
    // Testing capacity against the margin first keeps capacity minus the margin from wrapping
    // around as an unsigned value. Any capacity below the margin counts as nearly full.
    const bool near_full = capacity < ETM4_QUEUE_WAIT_MASK_MARGIN || count >= capacity - ETM4_QUEUE_WAIT_MASK_MARGIN;
    // Without an owner, only this stream's mask is touched.
    ETM4StreamState* streams[2] = {owner ? static_cast<ETM4StreamState*>(owner->inst_state) : this,
                                   owner ? static_cast<ETM4StreamState*>(owner->data_state) : nullptr};
    for (ETM4StreamState* s : streams) {
        if (!s) continue;
        if (near_full)
            s->waiting_type_mask = 0;
        else
            s->waiting_type_mask &= ~bit;
    }
    return e;
}

// Sets the bit for type in this stream's waiting mask. When the owner separates the streams, no
// bit is set.
void ETM4StreamState::mark_waiting_type(u8 type) {
    if (owner && owner->separate_streams) return;
    waiting_type_mask |= 1u << type;
}

// ----- synchronisation bytes ----------------------------------------------

bool ETM4StreamState::update_read_tracestate(u8 set, u8 clear) {
    // The conflict is only reported. Because the clear is applied after the set, a flag in both
    // masks ends up cleared: with set 0x3 and clear 0x1, bit 1 ends set and bit 0 cleared.
    if (set & clear) report(ETM4_MSG_PROTOCOL_ERROR, "update_read_tracestate(): Can't set and clear the same flag");
    const u8 old = read_tracestate;
    read_tracestate = static_cast<u8>((old | set) & ~clear);
    if (unprocessed == 0)
        tracestate = static_cast<u8>((tracestate | set) & ~clear);
    else
        add_trace_state_element(set, clear);
    // Returns true only on the transition from not fully synced to fully synced, never when the
    // stream was already synced.
    return !etm4_fully_synced(old) && etm4_fully_synced(read_tracestate);
}

// Builds a new flag byte from the configuration alone, dropping every other flag of old_flags.
// Without an owner, TIMESTAMP, CONDITIONAL and ABSOLUTE_TIMESTAMP are set.
u8 ETM4StreamState::preset_flags(u8 old_flags, bool drop_absolute) const {
    u8 f = 0;
    if (!coresight_timestamps(owner)) f |= ETM4_SYNC_TIMESTAMP;
    if (!owner || !owner->cond_trace) f |= ETM4_SYNC_CONDITIONAL;
    if (owner && owner->init_data.os != 0) f |= ETM4_SYNC_OS_CONTEXT;
    if (!owner || !owner->separate_streams) f |= ETM4_SYNC_ABSOLUTE_TIMESTAMP;
    // ETM4_SYNC_ABSOLUTE_TIMESTAMP survives from old_flags only when drop_absolute is false. reset
    // passes true and close_data_sync passes false.
    if (!drop_absolute && (old_flags & ETM4_SYNC_ABSOLUTE_TIMESTAMP)) f |= ETM4_SYNC_ABSOLUTE_TIMESTAMP;
    return f;
}

void ETM4StreamState::preset_read_tracestate(bool drop_absolute) {
    read_tracestate = preset_flags(read_tracestate, drop_absolute);
}

void ETM4StreamState::preset_tracestate(bool drop_absolute) { tracestate = preset_flags(tracestate, drop_absolute); }

// Both flag bytes are rebuilt from their own previous values, so the absolute-timestamp flag is
// kept or dropped separately in each.
void ETM4StreamState::preset_sync_flags(bool drop_absolute) {
    preset_read_tracestate(drop_absolute);
    preset_tracestate(drop_absolute);
}

// ----- address history -----------------------------------------------------

void ETM4StreamState::clear_address_regs() {
    // Entries 0, 1 and 2 of address_regs are the ones the address history functions below read and
    // shift.
    for (auto& r : address_regs) r = ETM4AddressReg{};
}

u64 ETM4StreamState::decompress_address(u64 bits, u32 entry, u32 width) const {
    // A width of 64 or more returns the bits unchanged. This also avoids shifting a 64-bit value
    // by 64, which the language leaves undefined.
    if (width >= 64) return bits;
    // An entry number above 2 falls back to register 0.
    if (entry > 2) entry = 0;
    const u64 mask = (u64{1} << width) - 1;
    // The upper bits come from the chosen register and the low width bits from the packet. For
    // example, register 0x12345678 with bits 0xAB and a width of 8 gives 0x123456AB.
    return (address_regs[entry].address & ~mask) | (bits & mask);
}

// The code selects how the history shifts before register 0 takes the new address. Only the
// address of register 0 is written here, and its is field is kept.
void ETM4StreamState::update_address_regs(u64 address, u32 code) {
    switch (code) {
    case 0:
        // History shifts only when the new address lies in a different 64-byte block than register
        // 0. From 0x1000, the address 0x1020 causes no shift, while 0x1040 does.
        if ((address >> 6) != (address_regs[0].address >> 6)) {
            address_regs[2] = address_regs[1];
            address_regs[1] = address_regs[0];
        }
        break;
    case 1:
        // Register 1 takes register 0, and register 2 is left as it was.
        address_regs[1] = address_regs[0];
        break;
    case 2:
        address_regs[2] = address_regs[1];
        address_regs[1] = address_regs[0];
        break;
    default:
        // The unknown code is reported, but register 0 still takes the address below.
        report(ETM4_MSG_PROTOCOL_ERROR, "update_address_regs() reg is %d", static_cast<int>(code));
        break;
    }
    address_regs[0].address = address;
}

// Unlike update_address_regs, the history always shifts fully, and register 0 takes both address
// and is.
void ETM4StreamState::add_address(u64 address, u32 is, u32 flags, bool add_element) {
    address_regs[2] = address_regs[1];
    address_regs[1] = address_regs[0];
    address_regs[0] = ETM4AddressReg{address, is};
    if (!add_element) return;
    const bool reestablish = (read_tracestate & ETM4_SYNC_REESTABLISH_ADDRESS) != 0;
    // While the read state waits to re-establish an address, the queued address element carries
    // flag value 2.
    if (reestablish) flags |= 2;
    add_address_element(address, is, flags, owner ? owner->currentTimestamp() : 0);
    // The address element was just queued and counts as unprocessed. The flag change therefore
    // goes into the queue as a trace-state element placed after it.
    if (reestablish) update_read_tracestate(ETM4_SYNC_ADDRESS, 0);
}

// ----- resets ----------------------------------------------------------------

void ETM4StreamState::reset() {
    // The absolute-timestamp flag is dropped here, unlike in close_data_sync.
    preset_sync_flags(true);
    clear_address_regs();
    clear_queue();
    data_sync_number = data_sync_count = 0;
    have_timestamp = 0;
    raw_timestamp = converted_timestamp = 0;
    window_open = opens_window = 0;
    datasync_timestamp_before = datasync_timestamp_after = 0;
    cur_window_before = cur_window_after = 0;
    trace_info_seen = 0;
    waiting_type_mask = 0;
    // Serials start again at 1 after a reset.
    serial = 1;
    for (auto& p : last_data_sync_of_number) p = nullptr;
}

// ----- virtual operations the base does not provide -----------------------

void ETM4StreamState::cancel(ETM4Element*) {
    // The base version only reports. Streams that support this operation replace it.
    report(ETM4_MSG_PROTOCOL_ERROR, "cancel() called on invalid stream");
}
void ETM4StreamState::discard(ETM4Element*) {
    report(ETM4_MSG_PROTOCOL_ERROR, "discard() called on invalid stream");
}
void ETM4StreamState::commit(int n) { report(ETM4_MSG_PROTOCOL_ERROR, "commit(%d) called on invalid stream", n); }
void ETM4StreamState::commit(ETM4Element*) { report(ETM4_MSG_PROTOCOL_ERROR, "commit() called on invalid stream"); }
// Does nothing in the base stream. The data stream records the overflow instead.
void ETM4StreamState::reset_after_overflow() {}
void ETM4StreamState::close_data_sync(u8) {}

// Each creator below exists only for streams that implement it. Reaching the base version is an
// assertion failure, and callers get nullptr if the assertion returns.
#define ETM4_FATAL_STUB(name) GEN_ASSERT(false, name)
void ETM4StreamState::add_p0_element(ETM4Element*) { ETM4_FATAL_STUB("add_p0_element()"); }
ETM4Element* ETM4StreamState::add_placeholder_element() {
    ETM4_FATAL_STUB("add_placeholder_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_atom_element(u8, u64) {
    ETM4_FATAL_STUB("add_atom_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_walltime_element(u64, u64) {
    ETM4_FATAL_STUB("add_walltime_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_exception_element(u64, u32, u16, u64) {
    ETM4_FATAL_STUB("add_exception_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_exception_return_element() {
    ETM4_FATAL_STUB("add_exception_return_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_conditional_element(u32) {
    ETM4_FATAL_STUB("add_conditional_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_conditional_result_element(u32, u8) {
    ETM4_FATAL_STUB("add_conditional_result_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_conditional_flush_element(bool) {
    ETM4_FATAL_STUB("add_conditional_flush_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_simulated_step_element(u64, u64) {
    ETM4_FATAL_STUB("add_simulated_step_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_stat_changed_element(u32, u64) {
    ETM4_FATAL_STUB("add_stat_changed_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_p1_element(u64, u32, i32, u8) {
    ETM4_FATAL_STUB("add_p1_element()");
    return nullptr;
}
ETM4Element* ETM4StreamState::add_p2_element(u64, u32, u8) {
    ETM4_FATAL_STUB("add_p2_element()");
    return nullptr;
}

// ----- creators of every stream --------------------------------------------

ETM4Element* ETM4StreamState::add_discard_element() {
    // Every creator follows the same pattern. alloc_element may first empty a full queue, the type
    // and its fields are set on the zeroed element, and push_element updates the waiting masks.
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_DISCARD;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_trace_state_element(u8 set, u8 clear) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_TRACE_STATE;
    e->tstate.set_flags = set;
    e->tstate.clear_flags = clear;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_trace_on_element() {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_TRACE_ON;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_reserved_element() {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_RESERVED;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_marker_element(u64 value) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_MARKER;
    e->marker.value = value;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_context_element(u8 info_byte, u32 context_id, u32 vmid, u64 timestamp) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_CONTEXT;
    e->ctx.info_byte = info_byte;
    e->ctx.context_id = context_id;
    e->ctx.vmid = vmid;
    e->timestamp = timestamp;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_event_element(u8 event) {
    // With this switch on, an event equal to the newest element's event queues nothing, and the
    // existing element is returned.
    if (GSWITCH(ETM4FilterDuplicateEvents)) {
        ETM4Element* last = newest_element();
        if (last && last->type == ETM4_EL_EVENT && last->event.event == event) return last;
    }
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_EVENT;
    e->event.event = event;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_cancel_element() {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_CANCEL;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_overflow_element() {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_OVERFLOW;
    ETM4Element* r = push_element(e);
    // While the pending timestamp queue is in use, overflow elements join it. invalidate_element
    // removes them from its front when they are freed.
    if (pending_cs_timestamp_queue_in_use) pending_cs_timestamp_queue.push_back(e);
    return r;
}

ETM4Element* ETM4StreamState::add_cycle_count_element(u32 cycles) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_CYCLE_COUNT;
    e->cycles.cycle_count = cycles;
    return push_element(e);
}

ETM4Element* ETM4StreamState::add_injected_discontinuity_element(u32 event, u8 allow_duplicate) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_INJECTED_DISCONTINUITY;
    e->disc.tspe_event = event;
    e->disc.allow_duplicate = allow_duplicate;
    return push_element(e);
}

// ===========================================================================
// ETM4InstructionState
// ===========================================================================

ETM4InstructionState::ETM4InstructionState(TracePluginETM4* o, u32 cap) : ETM4StreamState(o, cap) { kind = 0; }

ETM4InstructionState::~ETM4InstructionState() = default;

// Speculation state and the queue are cleared even when n equals the current capacity. Every call
// therefore empties this stream.
void ETM4InstructionState::set_queue_size(u32 n) {
    reset_speculation(false);
    ETM4StreamState::set_queue_size(n);
}

ETM4Element* ETM4InstructionState::add_address_element(u64 address, u32 is, u32 flags, u64 timestamp) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_ADDRESS;
    e->addr.address = address;
    e->addr.is = is;
    e->addr.flags = flags;
    e->timestamp = timestamp;
    return push_element(e);
}

// Runs before the base push and adds the instruction stream's bookkeeping: P0 keys, start cookies,
// conditional cookies and the first data sync.
ETM4Element* ETM4InstructionState::push_element(ETM4Element* e) {
    TracePluginETM4* o = owner;
    if (drop_next_push) {
        // Allocated right after a full queue was emptied: its packet is
        // dropped, so the element takes no P0 key and no cookie record and
        // the processor frees it unseen.
        drop_next_push = 0;
        e->spec_state = ETM4_SPEC_DISCARDED;
        return ETM4StreamState::push_element(e);
    }
    // P0 elements get their key from add_p0_element before any cookie record copies inst_key.
    if (etm4_is_p0_type(e->type)) {
        add_p0_element(e);
        // Start-cookie records are made only before the read state is fully synced and before the
        // start cookie is saved. They also require parallel decoding and no shingle. Each record
        // copies the element's key and serial, and the element keeps a pointer to it.
        if (o && !etm4_fully_synced(read_tracestate) && !o->start_cookie_saved &&
            o->plugin_info.can_decode_in_parallel && !o->shingle) {
            auto* rec = new P0CookieRecord{e->inst_key, e->serial, 0, 0};
            o->p0_start_cookie_queue.push_back(rec);
            e->cookie_record = rec;
        }
    }
    // Conditional cookie records are kept only while the conditionals are still open.
    if (o && (e->type == ETM4_EL_COND_INST || e->type == ETM4_EL_COND_RESULT || e->type == ETM4_EL_COND_FLUSH) &&
        o->spec_depth_sync && !o->conditionals_closed && o->plugin_info.can_decode_in_parallel && !o->shingle) {
        auto* rec = new CondCookieRecord{e->type, 0, 0};
        if (e->type == ETM4_EL_COND_INST) {
            rec->key = e->cond.cond_c_key;
            rec->result = e->cond.result;
        } else if (e->type == ETM4_EL_COND_RESULT) {
            rec->key = e->cond_result.cond_r_key;
            rec->result = e->cond_result.result;
        } else if (etm4_fully_synced(tracestate)) {
            o->conditionals_closed = 1;
        }
        o->cond_start_cookie_queue.push_back(rec);
    }
    if (e->type == ETM4_EL_DATA_SYNC) {
        // first_data_sync keeps the earliest queued data sync. invalidate_element clears it when
        // that element is freed.
        if (!first_data_sync) first_data_sync = e;
        if (o && o->data_state) o->data_state->datasync_correlation_pending = 0;
    }
    return ETM4StreamState::push_element(e);
}

bool ETM4InstructionState::update_read_tracestate(u8 set, u8 clear) {
    const bool reached = ETM4StreamState::update_read_tracestate(set, clear);
    // The start cookie is saved once, on the first transition to fully synced.
    if (reached && owner && !owner->start_cookie_saved) owner->save_start_cookie();
    return reached;
}

// Runs from clear_queue before the slots are zeroed, so no structure keeps a pointer into freed
// slots.
void ETM4InstructionState::forget_ring_pointers() {
    // The conditional queue and the chains of waiting elements run through
    // this ring's elements.
    conditional_queue.clear();
    cond_chains.clear();
    cond_pending_elements = 0;
    // The data stream's value-key tables point at atoms of this ring.
    if (!owner || !owner->data_state) return;
    ETM4DataState* d = owner->data_state;
    for (u32 k = 0; k < ETM4_NUM_VAL_KEYS; ++k) {
        // Only entries pointing into this ring are touched. A lost key takes the owner's lost
        // sentinel and the no-index value rather than a null pointer.
        if (d->p0_from_val_key[k] && in_ring(d->p0_from_val_key[k])) {
            d->p0_from_val_key[k] = owner->lost_sentinel;
            d->index_from_val_key[k] = ETM4_NO_VAL_INDEX;
        }
        if (d->p0_elements_waiting_for_val_key_read[k] && in_ring(d->p0_elements_waiting_for_val_key_read[k]))
            d->p0_elements_waiting_for_val_key_read[k] = nullptr;
    }
}

// With output_markers, the marker values of unprocessed elements go to the reformatter before the
// queue is cleared, so they are not lost with it.
void ETM4InstructionState::reset_speculation(bool output_markers) {
    if (output_markers && owner)
        for (ETM4Element* e = first_unprocessed_element(); e; e = next_element(e))
            if (e->type == ETM4_EL_MARKER) owner->TracePluginReformatter::addMarker(e->marker.value);
    speculative_p0_count = committed_p0_count = atom_count = 0;
    first_speculative_p0 = last_committed_atom = first_data_sync = nullptr;
    data_overflow_guard = last_matched_element = nullptr;
    lme_valid = 0;
    conditional_queue.clear();
    correlation_queue.clear();
    pending_numbered_markers.clear();
    cond_chains.clear();
    cond_pending_elements = 0;
    // The speculation pointers above are already null when the queue is cleared, so none is left
    // aimed at a zeroed slot.
    clear_queue();
}

// The base reset empties the queue through clear_queue. The IT state and execution state are then
// reset, and reset_speculation clears the speculation bookkeeping.
void ETM4InstructionState::reset() {
    ETM4StreamState::reset();
    reset_it_state();
    execution_state = ETM4_EXEC_UNKNOWN;
    condition_state = condition_unknown = 0;
    data_overflow_state = 0;
    data_corr_flag1 = data_corr_flag2 = 0;
    last_matched_element = data_overflow_guard = nullptr;
    lme_valid = 0;
    cycle_count = 0;
    reset_speculation(false);
}

// When a P0 element is handed out, it leaves the committed or speculative count here. Handing out
// a speculative one is reported.
void ETM4InstructionState::invalidate_head() {
    ETM4Element* e = first_unprocessed_element();
    if (!e) return;
    if (etm4_is_p0_type(e->type)) {
        if (e->spec_state == ETM4_SPEC_COMMITTED) {
            if (committed_p0_count) --committed_p0_count;
        } else if (e->spec_state == ETM4_SPEC_SPECULATIVE) {
            report(ETM4_MSG_PROTOCOL_ERROR, "invalidate_element(): element is speculative iser=%d",
                   static_cast<int>(e->serial));
            if (speculative_p0_count) --speculative_p0_count;
        }
    }
    ETM4StreamState::invalidate_head();
}

// Returns how many conditional elements still wait under key, or 0 when no chain exists for it.
size_t ETM4InstructionState::cond_pending_count(u32 key) const {
    const auto it = cond_chains.find(key);
    return it == cond_chains.end() ? 0 : it->second.length;
}

// Each key's waiting conditional elements form a doubly linked chain through the elements
// themselves. This unlinks e, and does nothing when e is not waiting.
void ETM4InstructionState::cond_pending_remove(ETM4Element* e) {
    if (!e->cond.pending) return;
    const auto it = cond_chains.find(e->cond.cond_c_key);
    GEN_ASSERT(it != cond_chains.end(), "conditional element waits under a key with no chain");
    CondChain& chain = it->second;
    ETM4Element* older = e->cond.older_pending;
    ETM4Element* newer = e->cond.newer_pending;
    (older ? older->cond.newer_pending : chain.oldest) = newer;
    (newer ? newer->cond.older_pending : chain.newest) = older;
    // An empty chain is erased, so find misses it and cond_pending_count returns 0.
    if (--chain.length == 0) cond_chains.erase(it);
    e->cond.pending = 0;
    e->cond.older_pending = e->cond.newer_pending = nullptr;
    --cond_pending_elements;
}

// Every waiting conditional element of every key is marked discarded and unlinked without taking a
// result.
void ETM4InstructionState::cond_pending_discard_all() {
    for (auto& [key, chain] : cond_chains) {
        for (ETM4Element* c = chain.oldest; c != nullptr;) {
            ETM4Element* newer = c->cond.newer_pending;
            c->cond.discarded = 1;
            c->cond.pending = 0;
            c->cond.older_pending = c->cond.newer_pending = nullptr;
            c = newer;
        }
    }
    cond_chains.clear();
    cond_pending_elements = 0;
}

// Returns false when e is not in the conditional queue.
bool ETM4InstructionState::remove_from_conditional_queue(const ETM4Element* e) {
    // The element taken away is one of the newest: it is looked for from
    // the back, so that a long queue in front of it costs nothing.
    auto it = std::find(conditional_queue.rbegin(), conditional_queue.rend(), e);
    if (it == conditional_queue.rend()) return false;
    // The base of the next reverse iterator refers to the same element as it, so this erases
    // exactly the element that was found.
    conditional_queue.erase(std::next(it).base());
    return true;
}

// A conditional instruction leaving the front of the queue also leaves its key's waiting chain.
void ETM4InstructionState::pop_conditional_queue() {
    if (conditional_queue.empty()) return;
    ETM4Element* front = conditional_queue.front();
    if (front->type == ETM4_EL_COND_INST) cond_pending_remove(front);
    conditional_queue.pop_front();
}

// Cleans the instruction stream's pointers and counters that may refer to the oldest element, then
// lets the base free it.
void ETM4InstructionState::invalidate_element() {
    ETM4Element* e = oldest_element();
    GEN_ASSERT(e && e->type != ETM4_EL_FREE, "invalidate_element(): element already invalid");
    if (e == last_matched_element) {
        report(ETM4_MSG_PROTOCOL_ERROR, "invalidate_element(): invalidating last_matched_element iser=%I64d",
               e->serial);
        last_matched_element = nullptr;
        lme_valid = 0;
    }
    const bool was_first_spec = e == first_speculative_p0;
    if (was_first_spec)
        report(ETM4_MSG_PROTOCOL_ERROR, "invalidate_element(): invalidating first speculative p0 iser=%I64d",
               e->serial);
    if (e == data_overflow_guard) data_overflow_guard = nullptr;
    if (e->type == ETM4_EL_COND_INST && cond_pending(e)) {
        report(ETM4_MSG_ERROR, "Invalidating unresolved conditional element");
        cond_pending_remove(e);
    }
    // With processed at 0, the oldest element was never handed out, so invalidate_head never
    // adjusted its counts. They are adjusted here instead, exactly once.
    if (etm4_is_p0_type(e->type) && processed == 0) {
        if (e->spec_state == ETM4_SPEC_COMMITTED) {
            if (committed_p0_count) --committed_p0_count;
        } else if (e->spec_state == ETM4_SPEC_SPECULATIVE) {
            report(ETM4_MSG_PROTOCOL_ERROR, "invalidate_element(): element is speculative iser=%d",
                   static_cast<int>(e->serial));
            if (speculative_p0_count) --speculative_p0_count;
        }
    }
    if (was_first_spec) {
        // Never leave the pointer on a freed slot.
        first_speculative_p0 = find_next(e, [](const ETM4Element* x) {
            return etm4_is_p0_type(x->type) && x->spec_state == ETM4_SPEC_SPECULATIVE;
        });
    }
    // Atom data is released here, so the base payload release finds a null pointer and skips it.
    if (e->type == ETM4_EL_ATOM) {
        if (e->atom.data) release_atom_data(e);
        if (atom_count) --atom_count;
    }
    if (e == last_committed_atom) last_committed_atom = nullptr;
    if (e == first_data_sync) first_data_sync = nullptr;
    // These queues hold elements in ring order, so only their front can be the oldest element.
    if (!conditional_queue.empty() && conditional_queue.front() == e) pop_conditional_queue();
    if (!correlation_queue.empty() && correlation_queue.front() == e) correlation_queue.pop_front();
    if (!pending_numbered_markers.empty() && pending_numbered_markers.front() == e) pending_numbered_markers.pop_front();
    ETM4StreamState::invalidate_element();
}

// Frees processed elements from the oldest end. It stops when none remain or when can_release_head
// returns true for the head. Near the full mark, can_release_head is not consulted.
void ETM4InstructionState::release_processed_elements() {
    while (processed != 0) {
        ETM4Element* e = oldest_element();
        // The capacity test keeps capacity minus the margin from wrapping around as an unsigned
        // value.
        const bool forced = capacity <= ETM4_QUEUE_FORCE_RELEASE_MARGIN || count >= capacity - ETM4_QUEUE_FORCE_RELEASE_MARGIN;
        if (!forced && can_release_head()) break;
        // Freeing a data sync or overflow element with no overflow guard set clears the owner's
        // open_data.
        if ((e->type == ETM4_EL_DATA_SYNC || e->type == ETM4_EL_OVERFLOW) && !data_overflow_guard && owner)
            owner->open_data = 0;
        if (e == last_matched_element) {
            last_matched_element = nullptr;
            lme_valid = 0;
        }
        if (e == data_overflow_guard) data_overflow_guard = nullptr;
        if (!conditional_queue.empty() && conditional_queue.front() == e) {
            report(ETM4_MSG_PROTOCOL_ERROR, "Invalidating part of conditional_queue.");
            pop_conditional_queue();
        }
        if (!correlation_queue.empty() && correlation_queue.front() == e) correlation_queue.pop_front();
        if (e->type == ETM4_EL_DATA_SYNC)
            for (auto& p : last_data_sync_of_number)
                if (p == e) p = nullptr;
        invalidate_element();
    }
}

// Returns true, which stops release_processed_elements, when the head may still be needed by data
// correlation or the conditional queue. With data trace active, no matched element and no guard,
// the head is also kept while count is below half the capacity: 511 of 1024 keeps it, 512 does
// not.
bool ETM4InstructionState::can_release_head() const {
    const ETM4Element* e = oldest_element();
    if (!e || !owner) return false;
    const bool data = owner->data_trace_on && !owner->ignore_data;
    if (data && ((!last_matched_element && !data_overflow_guard && count < capacity / 2) ||
                 e == last_matched_element || e == data_overflow_guard))
        return true;
    if (owner->cond_trace && !conditional_queue.empty() && conditional_queue.front() == e) return true;
    if (data && !correlation_queue.empty() && correlation_queue.front() == e) return true;
    return false;
}

ETM4Element* ETM4InstructionState::add_discard_element() {
    ETM4Element* e = ETM4StreamState::add_discard_element();
    // Under conditional trace, discard elements join the conditional queue in order with the
    // conditional elements.
    if (owner && owner->cond_trace) conditional_queue.push_back(e);
    return e;
}

ETM4Element* ETM4InstructionState::add_placeholder_element() {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_PLACEHOLDER;
    return push_element(e);
}

ETM4Element* ETM4InstructionState::add_atom_element(u8 executed, u64 timestamp) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_ATOM;
    e->atom.executed = executed ? 1 : 0;
    e->timestamp = timestamp;
    ++atom_count;
    return push_element(e);
}

ETM4Element* ETM4InstructionState::add_walltime_element(u64 walltime, u64 timestamp) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_WALLTIME;
    e->walltime.walltime = walltime;
    e->timestamp = timestamp;
    return push_element(e);
}

ETM4Element* ETM4InstructionState::add_exception_element(u64 address, u32 is, u16 type, u64 timestamp) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_EXCEPTION;
    e->exc.address = address;
    e->exc.is = is;
    e->exc.exception_type = type;
    e->timestamp = timestamp;
    return push_element(e);
}

ETM4Element* ETM4InstructionState::add_exception_return_element() {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_EXCEPTION_RETURN;
    return push_element(e);
}

// Queues a conditional instruction and appends it to the newest end of its key's waiting chain.
// try_emplace creates an empty chain the first time a key is seen.
ETM4Element* ETM4InstructionState::add_conditional_element(u32 key) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_COND_INST;
    e->cond.cond_c_key = key;
    e->cond.result = 0;
    ETM4Element* r = push_element(e);
    conditional_queue.push_back(e);
    CondChain& chain = cond_chains.try_emplace(key, CondChain{nullptr, nullptr, 0}).first->second;
    e->cond.pending = 1;
    e->cond.older_pending = chain.newest;
    e->cond.newer_pending = nullptr;
    (chain.newest ? chain.newest->cond.newer_pending : chain.oldest) = e;
    chain.newest = e;
    ++chain.length;
    ++cond_pending_elements;
    return r;
}

// Queues the result and resolves every element waiting under key. The whole chain is then erased,
// and the pending total drops by its length.
ETM4Element* ETM4InstructionState::add_conditional_result_element(u32 key, u8 result) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_COND_RESULT;
    e->cond_result.cond_r_key = key;
    e->cond_result.result = result;
    ETM4Element* r = push_element(e);
    // Every element of this key that waits takes the result and waits no
    // more; elements of other keys are not looked at.
    const auto it = cond_chains.find(key);
    if (it != cond_chains.end()) {
        for (ETM4Element* c = it->second.oldest; c != nullptr;) {
            ETM4Element* newer = c->cond.newer_pending;
            c->cond.result = result;
            c->cond.pending = 0;
            c->cond.older_pending = c->cond.newer_pending = nullptr;
            c = newer;
        }
        cond_pending_elements -= it->second.length;
        cond_chains.erase(it);
    }
    return r;
}

ETM4Element* ETM4InstructionState::add_conditional_flush_element(bool quiet) {
    // Without conditional trace, nothing is queued and nullptr is returned.
    if (!owner || !owner->cond_trace) return nullptr;
    // A flush that is not quiet sets the conditional flag first. If elements are unprocessed, a
    // trace-state element is queued ahead of the flush element.
    if (!quiet) update_read_tracestate(ETM4_SYNC_CONDITIONAL, 0);
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_COND_FLUSH;
    ETM4Element* r = push_element(e);
    conditional_queue.push_back(e);
    return r;
}

ETM4Element* ETM4InstructionState::add_simulated_step_element(u64 address, u64 timestamp) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_SIMULATED_STEP;
    e->step.address = address;
    e->timestamp = timestamp;
    return push_element(e);
}

ETM4Element* ETM4InstructionState::add_stat_changed_element(u32 stat, u64 pc) {
    ETM4Element* e = alloc_element();
    e->type = ETM4_EL_STAT_CHANGED;
    e->stat.stat = stat;
    e->stat.pc = pc;
    return push_element(e);
}

// ----- plain IT-block state accessors ---------------------------------------

void ETM4InstructionState::set_it_state(u8 n) {
    // it_level is masked with ETM4_IT_LEVELS minus 1 to pick the current level's entry in
    // it_stack.
    it_stack[it_level & (ETM4_IT_LEVELS - 1)].count = n;
    it_valid = 1;
    debug("Set IT State count=%d", static_cast<int>(n));
}

// Slots 0 to 3 are read. Any other slot returns 0, and writes to it are ignored.
u8 ETM4InstructionState::get_it_condition(u32 slot) const {
    return slot < 4 ? it_stack[it_level & (ETM4_IT_LEVELS - 1)].conditions[slot] : 0;
}

void ETM4InstructionState::set_it_condition(u32 slot, u8 condition) {
    if (slot < 4) it_stack[it_level & (ETM4_IT_LEVELS - 1)].conditions[slot] = condition;
}

// Every level is reset, the level and valid flag return to 0, and the countdown to 4.
void ETM4InstructionState::reset_it_state() {
    for (auto& f : it_stack) f = ITBlockState();
    it_level = 0;
    it_valid = 0;
    it_countdown = 4;
    // The operating-system helper keeps its own copy of the IT state across
    // exceptions: it forgets it as well.
    if (owner && owner->os_helper) owner->os_helper->resetItState();
}

// ===========================================================================
// ETM4DataState
// ===========================================================================

ETM4DataState::ETM4DataState(TracePluginETM4* o, u32 cap) : ETM4StreamState(o, cap) {
    // index_from_val_key starts at the no-index value, as after clear_val_key_tables.
    kind = 1;
    for (auto& i : index_from_val_key) i = ETM4_NO_VAL_INDEX;
}

ETM4DataState::~ETM4DataState() = default;

// The data stream queues no address elements, so add_address with add_element set queues nothing
// on this stream.
ETM4Element* ETM4DataState::add_address_element(u64, u32, u32, u64) { return nullptr; }

void ETM4DataState::reset_after_overflow() { overflow_seen = 1; }

void ETM4DataState::clear_val_key_tables() {
    for (u32 k = 0; k < ETM4_NUM_VAL_KEYS; ++k) {
        p0_from_val_key[k] = nullptr;
        index_from_val_key[k] = ETM4_NO_VAL_INDEX;
        uncorrelated[k] = ETM4UncorrelatedValue{};
    }
}

void ETM4DataState::clear_waiting_tables() {
    for (u32 k = 0; k < ETM4_NUM_VAL_KEYS; ++k) {
        p1_elements_waiting_for_val_key_read[k] = nullptr;
        p0_elements_waiting_for_val_key_read[k] = nullptr;
    }
}

// After the tables are cleared, every value-key entry takes the owner's lost sentinel, or nullptr
// without an owner. The absolute-timestamp flag of tracestate is kept.
void ETM4DataState::close_data_sync(u8) {
    clear_val_key_tables();
    for (auto& p : p0_from_val_key) p = owner ? owner->lost_sentinel : nullptr;
    preset_tracestate(false);
    if (owner) owner->open_data = 0;
}

void ETM4DataState::reset() {
    ETM4StreamState::reset();
    // close_data_sync runs after the base reset. It rebuilds tracestate with drop_absolute false,
    // and the value-key entries end on the lost sentinel.
    close_data_sync(0);
    clear_waiting_tables();
    last_was_data_sync = 0;
    overflow_seen = 0;
    corr_value = 0;
    p1_lost = 0;
    if (GSWITCH(ETM4NewDataSync))
        for (auto& q : output_numbered_datasyncs) q.clear();
}

void ETM4DataState::invalidate_element() {
    ETM4Element* e = oldest_element();
    GEN_ASSERT(e && e->type != ETM4_EL_FREE, "invalidate_element(): element already invalid");
    // A P1 element waiting for its value-key read is removed from that table before its slot is
    // freed.
    if (e->type == ETM4_EL_P1 && e->p1.val_key < ETM4_NUM_VAL_KEYS &&
        p1_elements_waiting_for_val_key_read[e->p1.val_key] == e)
        p1_elements_waiting_for_val_key_read[e->p1.val_key] = nullptr;
    ETM4StreamState::invalidate_element();
}

// Only the P1 waiting table points into the data ring. The instruction ring's forget_ring_pointers
// handles the P0 tables.
void ETM4DataState::forget_ring_pointers() {
    for (auto& p : p1_elements_waiting_for_val_key_read) p = nullptr;
}
