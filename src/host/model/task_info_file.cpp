// The task info file: writer and reader of the binary target model.
#include "host/model/task_info_file.h"

#include <cstring>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"

// ===========================================================================
// Sources
// ===========================================================================

// Reads past the end give 0 and still advance the position, so that a step
// back lands where it would have in longer data.
u8 TaskInfoMemorySource::readByte() {
    // Post-increment means even a read past the end moves m_pos, so overrun() (m_pos > m_size)
    // turns true only once a byte beyond the data was requested; reading exactly m_size bytes
    // leaves m_pos equal to m_size and no overrun.
    const u64 pos = m_pos++;
    return pos < m_size ? m_data[pos] : 0;
}

// SEEK_SET counts from 0, SEEK_END from m_size, any other origin from the current position; a
// target before the start is clamped to 0, while one beyond the end is kept and makes overrun()
// true. Example: m_pos 10 and skip(-4, SEEK_CUR) give 6.
void TaskInfoMemorySource::skip(i64 offset, int origin) {
    const i64 base = origin == SEEK_SET ? 0 : origin == SEEK_END ? i64(m_size) : i64(m_pos);
    const i64 target = base + offset;
    m_pos = target < 0 ? 0 : u64(target);
}

// After one failed byte, fgetc is not called again; every further read only counts into
// m_past_end, which skip later unwinds.
u8 TaskInfoFileSource::readByte() {
    const int c = m_past_end == 0 ? std::fgetc(m_file) : EOF;
    if (c == EOF) {
        m_past_end++;
        return 0;
    }
    return u8(c);
}

// A backward SEEK_CUR step first cancels bytes that were never taken from the stream, since they
// did not move the file position. Example: m_past_end 3 and offset -4 leave m_past_end 0 and seek
// back 1 byte; with m_past_end 5 the whole step is absorbed and the stream is not touched. An
// absolute seek drops the count.
void TaskInfoFileSource::skip(i64 offset, int origin) {
    if (origin == SEEK_CUR) {
        // Steps back over bytes read past the end first.
        while (offset < 0 && m_past_end > 0) {
            offset++;
            m_past_end--;
        }
        if (offset == 0) return;
    } else {
        m_past_end = 0;
    }
    // Clears the stream's end-of-file and error flags so fgetc works again after the seek.
    std::clearerr(m_file);
    (void)gen_fseek64(m_file, offset, origin);
}

namespace {

// ===========================================================================
// Writing
// ===========================================================================

class Writer {
public:
    // Bytes collect in a kSize buffer and go to the stream in blocks; the destructor writes the
    // remainder, so the data reaches the stream only when the buffer fills or the Writer is
    // destroyed.
    explicit Writer(FILE* f) : m_file(f), m_buf(static_cast<u8*>(gen_new(kSize))) {}
    ~Writer() {
        flush();
        gen_delete(m_buf);
    }

    // Flushes as soon as the buffer is full, so the next single byte always has room.
    void u8v(u8 v) {
        m_buf[m_fill++] = v;
        if (m_fill == kSize) flush();
    }
    // These write the least significant byte first, whatever the host byte order.
    void u16v(u16 v) { put(v, 2); }
    void u32v(u32 v) { put(v, 4); }
    void u64v(u64 v) { put(v, 8); }
    // A missing string is written as length 0.  The length field has 16
    // bits, so a longer string is cut to 65535 bytes: writing all of its
    // bytes behind a truncated length would leave the rest of the file
    // unreadable.
    void str(const char* s) {
        size_t n = s != nullptr ? std::strlen(s) : 0;
        if (n > 0xFFFF) n = 0xFFFF;
        u16v(u16(n));
        for (size_t i = 0; i < n; i++) u8v(u8(s[i]));
    }

private:
    static constexpr u32 kSize = 16384;

    // Flushing when the value would bring the buffer to kSize or beyond keeps at least one slot
    // free for u8v. Example: m_fill 16380 and size 4 give 16384, so the buffer is written first.
    void put(u64 v, u32 size) {
        if (m_fill + size >= kSize) flush();
        for (u32 i = 0; i < size; i++) m_buf[m_fill++] = u8(v >> (8 * i));
    }
    // Only the first failed write is reported; later ones are silent, but the buffer is emptied
    // either way.
    void flush() {
        if (m_fill == 0) return;
        if (std::fwrite(m_buf, 1, m_fill, m_file) != m_fill && !m_failed) {
            m_failed = true;
            gen_error_errno("Cannot write the task info file");
        }
        m_fill = 0;
    }

    FILE* m_file;
    u8* m_buf;
    u32 m_fill = 0;
    bool m_failed = false;
};

// High half times 2^32 plus low half, whatever the address mode.
u64 gadr_value(const gadr& a) { return (u64(a.high) << 32) | a.low; }

// ===========================================================================
// Reading
// ===========================================================================

class Reader {
public:
    // swap is set by the caller when the file was written in the other byte order.
    Reader(TaskInfoSource* s, bool swap) : m_src(s), m_swap(swap) {}

    u8 u8v() { return m_src->readByte(); }
    u16 u16v() { return u16(get(2)); }
    u32 u32v() { return u32(get(4)); }
    u64 u64v() { return get(8); }
    // A new string, or null for length 0 (an empty string when emptyForZero).
    char* str(bool emptyForZero) {
        const u16 n = u16v();
        // A string written as missing and one written empty read back alike: null, or a new empty
        // string when emptyForZero.
        if (n == 0) return emptyForZero ? gen_strdup("") : nullptr;
        char* s = static_cast<char*>(gen_new(u64(n) + 1));
        for (u32 i = 0; i < n; i++) s[i] = char(u8v());
        return s;
    }
    bool overrun() const { return m_src->overrun(); }
    TaskInfoSource* source() const { return m_src; }

private:
    // Bytes are assembled least significant first. When swapping, the 64-bit reversal moves the
    // read bytes to the top and the shift brings them down. Example: size 2 with bytes 0x12, 0x34
    // gives 0x3412; reversed that is 0x1234000000000000, shifted right by 48 it is 0x1234.
    u64 get(u32 size) {
        u64 v = 0;
        for (u32 i = 0; i < size; i++) v |= u64(m_src->readByte()) << (8 * i);
        if (m_swap) v = __builtin_bswap64(v) >> (64 - 8 * size);
        return v;
    }

    TaskInfoSource* m_src;
    bool m_swap;
};

// Appends one default element to a model array (count n) and returns it.
// The array grows by doubling; slots beyond the count are default elements
// that nothing reads.  What was appended stays in the model whatever
// happens later.
template <class T>
class Appender {
public:
    // m_cap starts equal to the count because the array's real capacity is not known, so the first
    // push always reallocates. Example: count 0 grows to 8, count 5 to 8, count 8 to 16.
    Appender(T*& array, i32& n) : m_array(array), m_n(n), m_cap(n) {}
    T& push() {
        if (m_n == m_cap) {
            const i32 cap = m_cap < 8 ? 8 : m_cap * 2;
            T* grown = new T[size_t(cap)];
            // Elements are copied by assignment before the old array is deleted, so a reference
            // from an earlier push is invalid after a grow.
            for (i32 i = 0; i < m_n; i++) grown[i] = m_array[i];
            delete[] m_array;
            m_array = grown;
            m_cap = cap;
        }
        // The count rises before the caller fills the element, so the default element is already
        // part of the model.
        return m_array[m_n++];
    }

private:
    T*& m_array;
    i32& m_n;
    i32 m_cap;
};

void set_gadr(gadr& a, u64 v) { gadr_from_u64(&a, v); }

// The record version from the optional head of an address-space record.
u32 read_record_version(Reader& r, u32 defaultRecordVersion) {
    // A record with a head starts with the magic word and a u16 version. Without one, the four
    // bytes just read belong to the address-space id, so the position steps back 4 and
    // defaultRecordVersion applies.
    if (r.u32v() == TASK_INFO_AS_MAGIC) return r.u16v();
    r.source()->skip(-4, SEEK_CUR);
    return defaultRecordVersion;
}

// Fills as field by field in place and returns false at the first overrun, leaving what was read
// in as. Record versions pick the layout: 1005 widens the id to 64 bits, 1004 the file offset,
// 1003 adds the address-space flags, 1002 relocation info, 1001 event addresses, 1 hidden ranges.
bool read_address_space(Reader& r, TraceAddressSpaceInfo& as, u32 version) {
    const u64 aid = version >= 1005 ? r.u64v() : r.u32v();
    as._aid_tcs_id = TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE);
    as.hw_pid = r.u32v();
    as.is_virtual = r.u8v() != 0 ? 1 : 0;
    const u32 nranges = r.u32v();
    as.name = r.str(false);
    as.host_exec_name = r.str(false);
    if (r.overrun()) return false;

    // Each range is handed to addMemRanges only after its bytes were read without overrun.
    for (u32 i = 0; i < nranges; i++) {
        TraceMemRange range;
        range.addr = r.u64v();
        range.size = r.u64v();
        range.flags = r.u32v();
        if (version >= 1004) {
            range.file_offset_64 = r.u64v();
            // The 32-bit field keeps the low half of the 64-bit offset, e.g. 0x100000010 becomes
            // 0x10.
            range.file_offset = u32(range.file_offset_64);
        } else {
            range.file_offset = r.u32v();
            range.file_offset_64 = range.file_offset;
        }
        range.host_exec_name = r.str(false);
        // Every range from a record before 1003 is marked as coming from a file.
        if (version < 1003) range.flags |= TRACE_MEM_RANGE_FROM_FILE;
        if (r.overrun()) return false;
        if (range.flags & TRACE_MEM_RANGE_RESOLVE) {
            const char* name = nullptr;
            u64 offset = 0;
            // On success the resolved name replaces the record's name, and the offset is added to
            // the 32-bit field only, so file_offset_64 keeps the value read.
            if (r.source()->resolveFile(&name, &offset)) {
                char* copy = gen_strdup(name);
                if (range.host_exec_name != nullptr) gen_delete(range.host_exec_name);
                range.host_exec_name = copy;
                range.file_offset += u32(offset);
            }
        }
        as.addMemRanges(&range, 1);
    }
    // Capacity is set to the count of ranges just added.
    as.mem_range_capacity = as.num_mem_ranges;

    if (version >= 1) {
        const u32 n = r.u32v();
        Appender<TraceHiddenRange> add(as.hidden_ranges, as.num_hidden_ranges);
        for (u32 i = 0; i < n; i++) {
            TraceHiddenRange h;
            h.start = r.u64v();
            h.end = r.u64v();
            if (r.overrun()) return false;
            add.push() = h;
        }
    }
    if (version >= 1001) {
        const u32 n = r.u32v();
        Appender<TraceEventAddr> add(as.event_addrs, as.num_event_addrs);
        for (u32 i = 0; i < n; i++) {
            TraceEventAddr e;
            e.address = r.u64v();
            e.type = r.u16v();
            e.subtype = r.u16v();
            if (r.overrun()) return false;
            add.push() = e;
        }
    }
    if (version >= 1002) {
        as.has_reloc_info = r.u8v() != 0 ? 1 : 0;
        // Each relocation entry is rebuilt from the 64-bit value that gadr_value produced when
        // writing.
        for (gadr& a : as.reloc_info) set_gadr(a, r.u64v());
    } else {
        as.has_reloc_info = 0;
        for (gadr& a : as.reloc_info) gadr_set_invalid(&a);
    }
    // Records before 1003 get flags 0.
    as.flags = version >= 1003 ? r.u32v() : 0;
    return !r.overrun();
}

}  // namespace

// Always writes the newest layout: versioned header, task tag 1003 with 64-bit ids, and
// address-space records with head and version TASK_INFO_AS_VERSION. The sections come in the order
// readTaskInfoFile reads them, so both must change together.
void TraceAppInfo::writeTaskInfoFile(FILE* stream) const {
    if (stream == nullptr) return;
    Writer w(stream);
    w.u64v(aid_write_address);
    w.u64v(tid_write_address);
    w.u32v(u32(num_map_items));
    w.u32v(u32(num_tasks));
    // The top bit marks a header that carries a version; files without it had the address-space
    // count in this word, which is how the reader tells them apart. Example: version 6 is written
    // as 0x80000006.
    w.u32v(0x80000000u | TASK_INFO_FILE_VERSION);
    w.u32v(u32(num_address_spaces));

    for (i32 i = 0; i < num_map_items; i++) {
        const TracePvMapItem& m = pv_map[i];
        w.u64v(m._aid_tcs_id.number);
        w.u32v(m.region_size);
        w.u64v(m.phys_start);
        w.u64v(m.virt_start);
        w.u32v(m.page_size);
        w.u8v(m.is_reverse);
    }
    for (i32 i = 0; i < num_tasks; i++) {
        const TraceTaskInfo& t = task_info[i];
        w.u16v(u16(TASK_INFO_TASK_TAG));
        w.u64v(t._aid_tcs_id.number);
        w.u64v(t._tid_tcs_id.number);
        w.u32v(t.lifeCycle);
        w.u32v(t.deadInLifeCycle);
        w.str(t.name);
    }
    for (i32 i = 0; i < num_address_spaces; i++) {
        const TraceAddressSpaceInfo& as = as_info[i];
        // The magic and version head lets read_record_version choose this record's layout.
        w.u32v(TASK_INFO_AS_MAGIC);
        w.u16v(u16(TASK_INFO_AS_VERSION));
        w.u64v(as._aid_tcs_id.number);
        w.u32v(as.hw_pid);
        w.u8v(as.is_virtual);
        w.u32v(u32(as.num_mem_ranges));
        w.str(as.name);
        w.str(as.host_exec_name);
        for (i32 j = 0; j < as.num_mem_ranges; j++) {
            const TraceMemRange& r = as.mem_range_info[j];
            w.u64v(r.addr);
            w.u64v(r.size);
            w.u32v(r.flags);
            // Only the 64-bit offset is written; the reader derives the 32-bit one.
            w.u64v(r.file_offset_64);
            w.str(r.host_exec_name);
        }
        w.u32v(u32(as.num_hidden_ranges));
        for (i32 j = 0; j < as.num_hidden_ranges; j++) {
            w.u64v(as.hidden_ranges[j].start);
            w.u64v(as.hidden_ranges[j].end);
        }
        w.u32v(u32(as.num_event_addrs));
        for (i32 j = 0; j < as.num_event_addrs; j++) {
            w.u64v(as.event_addrs[j].address);
            w.u16v(as.event_addrs[j].type);
            w.u16v(as.event_addrs[j].subtype);
        }
        w.u8v(as.has_reloc_info);
        for (const gadr& a : as.reloc_info) w.u64v(gadr_value(a));
        w.u32v(as.flags);
    }
    w.u32v(u32(num_exceptions));
    for (i32 i = 0; i < num_exceptions; i++) {
        w.u64v(exceptions[i].address);
        w.u32v(u32(exceptions[i].event));
    }
    w.u8v(trace_taskcontext_instrumentation);
    w.u32v(u32(num_osa_commands));
    for (i32 i = 0; i < num_osa_commands; i++) {
        w.str(osa_commands[i].command);
        w.str(osa_commands[i].response);
    }
    w.u32v(u32(num_registers));
    for (i32 i = 0; i < num_registers; i++) {
        w.u32v(u32(registers[i].regnum));
        w.u32v(registers[i].value);
    }
    w.u64v(first_kernel_address);
}

// clear() comes first, so the old model never mixes with the new one; on false the model keeps the
// records read before the failure.
bool TraceAppInfo::readTaskInfoFile(TaskInfoSource* source, bool swap, u32 defaultRecordVersion) {
    clear();
    if (source == nullptr) return false;
    Reader r(source, swap);

    aid_write_address = r.u64v();
    tid_write_address = r.u64v();
    const u32 nmap = r.u32v();
    const u32 ntasks = r.u32v();
    const u32 word = r.u32v();
    u32 version = 0;
    u32 nas = word;
    // Example: 0x80000005 gives version 5 and the count follows; 3 means a version 0 file with 3
    // address spaces.
    if (word & 0x80000000u) {
        version = word & 0x7FFFFFFFu;
        nas = r.u32v();
    }
    if (r.overrun()) return false;

    // Records are appended one by one, so a count larger than the data
    // allocates no more than the data holds.
    {
        Appender<TracePvMapItem> add(pv_map, num_map_items);
        for (u32 i = 0; i < nmap; i++) {
            TracePvMapItem m;
            // Address-space ids in the map grow to 64 bits from version 4.
            const u64 aid = version >= 4 ? r.u64v() : r.u32v();
            m._aid_tcs_id = TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE);
            m.region_size = r.u32v();
            m.phys_start = r.u64v();
            m.virt_start = r.u64v();
            m.page_size = r.u32v();
            m.is_reverse = r.u8v();
            if (r.overrun()) return false;
            add.push() = m;
        }
    }

    bool haveSystemTask = false;
    forgetTaskIndex();  // the tasks are appended to below
    {
        Appender<TraceTaskInfo> add(task_info, num_tasks);
        for (u32 i = 0; i < ntasks; i++) {
            u64 aid = 0, tid = 0;
            u32 life = 0, dead = 0;
            // Tasks of versions 0 and 1 have no tag, put the thread id before the address-space id
            // and carry no life-cycle values.
            if (version < 2) {
                tid = r.u32v();
                aid = r.u32v();
            } else {
                const u16 tag = r.u16v();
                if (r.overrun()) return false;
                // Tag 1001 lacks the dead-in-life-cycle value, 1002 adds it, 1003 widens both ids
                // to 64 bits; any other tag ends the read.
                if (tag == 1001 || tag == 1002) {
                    aid = r.u32v();
                    tid = r.u32v();
                    life = r.u32v();
                    if (tag == 1002) dead = r.u32v();
                } else if (tag == 1003) {
                    aid = r.u64v();
                    tid = r.u64v();
                    life = r.u32v();
                    dead = r.u32v();
                } else {
                    gen_warning("Bad task info file version");
                    return false;
                }
            }
            // Unnamed tasks get an empty string instead of null.
            char* name = r.str(true);
            if (r.overrun()) {
                gen_delete(name);
                return false;
            }
            TraceTaskInfo& t = add.push();
            t._aid_tcs_id = TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE);
            t._tid_tcs_id = TCS_ID(tid, TCS_ENTITY_THREAD);
            t.lifeCycle = life;
            t.deadInLifeCycle = dead;
            t.name = name;
            if (tid == TSP_TID_System.number) haveSystemTask = true;
        }
    }

    {
        Appender<TraceAddressSpaceInfo> add(as_info, num_address_spaces);
        for (u32 i = 0; i < nas; i++) {
            // This version shadows the file version and selects only the record layout; records
            // newer than TASK_INFO_AS_VERSION are rejected.
            const u32 version = read_record_version(r, defaultRecordVersion);
            if (version > TASK_INFO_AS_VERSION || r.overrun()) return false;
            // Read in place: a record cut short stays as far as it was read.
            if (!read_address_space(r, add.push(), version)) return false;
        }
    }

    // Exceptions and the instrumentation flag exist from version 1; a version 0 file instead gets
    // a System task unless it already listed one.
    if (version >= 1) {
        const u32 n = r.u32v();
        Appender<TraceExceptionInfo> add(exceptions, num_exceptions);
        for (u32 i = 0; i < n; i++) {
            TraceExceptionInfo e;
            e.address = r.u64v();
            e.event = i32(r.u32v());
            if (r.overrun()) return false;
            add.push() = e;
        }
        trace_taskcontext_instrumentation = r.u8v() != 0 ? 1 : 0;
    } else if (num_tasks > 0 && !haveSystemTask) {
        // Old files had no System task: add one in the supervisor's space.
        const TraceAddressSpaceInfo* sup = findSupervisor();
        TraceTaskInfo system;
        // Falls back to TSP_AID_Kernel when findSupervisor finds no space.
        system.set(sup != nullptr ? sup->_aid_tcs_id : TSP_AID_Kernel, TSP_TID_System, 0, "System", false);
        addTask(system);
    }
    if (version >= 3) {
        const u32 n = r.u32v();
        Appender<TraceOsaCommandInfo> add(osa_commands, num_osa_commands);
        for (u32 i = 0; i < n; i++) {
            char* command = r.str(false);
            char* response = r.str(false);
            // Both strings are freed on overrun because the model does not yet own either.
            if (r.overrun()) {
                gen_delete(command);
                gen_delete(response);
                return false;
            }
            TraceOsaCommandInfo& c = add.push();
            c.command = command;
            c.response = response;
        }
    }
    if (version >= 5) {
        const u32 n = r.u32v();
        Appender<TraceRegisterValue> add(registers, num_registers);
        for (u32 i = 0; i < n; i++) {
            TraceRegisterValue v;
            v.regnum = i32(r.u32v());
            v.value = r.u32v();
            if (r.overrun()) return false;
            add.push() = v;
        }
    }
    // Files before version 6 leave first_kernel_address as clear() set it.
    if (version >= 6) first_kernel_address = r.u64v();
    return !r.overrun();
}
