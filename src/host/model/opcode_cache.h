// TraceOpcodeCache: the code bytes of the traced program, read from the host
// program files that the target model's memory ranges name.
//
// Bytes are read in blocks of up to 1024 bytes (starts 1024-aligned, clipped
// to their memory range), kept per address space in ordered maps keyed by
// block start, and limited to 4 MiB in total with least-recently-used
// eviction across all address spaces.  The decoder fetches every instruction
// through peek16/peek32, so the common case (the newest block holds the
// bytes) is inline and touches no map.
//
// The program file of the last miss stays open for the next miss in the same
// file: opening one judges every level of its path (open_judged_input_file),
// which a miss of every block would repeat.
//
// The class is also the base of the bytestream decoder's cache of the same
// design: the miss path (reading the file, allocating blocks), the gather
// buffer and the message prefix are virtual.  A subclass that overrides the
// block allocation must call reset() in its own destructor.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/gen_types.h"
#include "host/decode/tcs_id.h"
#include "util/sorted_map.h"

class TraceAppInfo;
struct TraceAddressSpaceInfo;
struct TraceMemRange;
struct TraceOpcodeBlock;

typedef SortedMap<u64, TraceOpcodeBlock*> TraceOpcodeBlockMap;

// One cached piece of code: data[i] is the byte at start + i.
struct TraceOpcodeBlock {
    static constexpr u32 kMaxBytes = 1024;
    u64 start;
    u64 length;  // valid bytes, 1 to 1024
    u8 data[kMaxBytes];
    TraceOpcodeBlock* older;
    TraceOpcodeBlock* newer;
    TraceOpcodeBlockMap* owner;
};

class TraceOpcodeCache {
public:
    static constexpr u32 kBlockBytes = TraceOpcodeBlock::kMaxBytes;
    static constexpr u32 kMaxCachedBytes = 0x400000;

    TraceOpcodeCache();
    TraceOpcodeCache(const TraceOpcodeCache&) = delete;
    TraceOpcodeCache& operator=(const TraceOpcodeCache&) = delete;
    virtual ~TraceOpcodeCache();

    // Frees every block and every per-address-space map and closes the open
    // program file; the kernel map becomes current.  The model and the
    // current address space stay.
    virtual void reset();
    // reset, then the model's supervisor address space becomes current.
    void setAppInfo(TraceAppInfo* appInfo, bool bigEndian);
    // Selects the blocks and memory ranges of an address space; false (with
    // a warning) when the model has no address space of that number.
    bool selectAddressSpace(const TCS_ID& aid);

    // The bytes at address: *length is the count wanted on entry (at most
    // 1024 can be gathered across blocks) and the count available at the
    // result on return (which may be more, or fewer when the code ends).
    // Null when no block and no file holds the address.  The pointer stays
    // valid until the next operation on an opcode cache.
    const u8* read(u64 address, u32* length);
    // The block holding address: a pointer into it and the bytes available.
    const u8* fetchBlock(u64 address, u32* available);

    // 2 (4) bytes in target byte order; miss true and 0 when fewer are there.
    u16 peek16(u64 address, bool* miss = nullptr) {
        const TraceOpcodeBlock* b = m_newest;
        if (b != nullptr && b->owner == m_current_map) {
            const u64 off = address - b->start;
            if (off < b->length && b->length - off >= 2) {
                if (miss) *miss = false;
                return assemble16(b->data + off);
            }
        }
        return peek16Slow(address, miss);
    }
    u32 peek32(u64 address, bool* miss = nullptr) {
        const TraceOpcodeBlock* b = m_newest;
        if (b != nullptr && b->owner == m_current_map) {
            const u64 off = address - b->start;
            if (off < b->length && b->length - off >= 4) {
                if (miss) *miss = false;
                return assemble32(b->data + off);
            }
        }
        return peek32Slow(address, miss);
    }

    // Whether the length bytes at address come from the program file of one
    // memory range of the current address space and the program cannot have
    // changed them since it was loaded: the range is marked read-only
    // (TRACE_MEM_RANGE_READ_ONLY), or the bytes lie in a loadable segment of
    // the (ELF) program file without write permission and in no writable
    // one. Bytes of a writable segment or of a file without segments are
    // what the program held when it was loaded, not what it holds now.
    bool readOnly(u64 address, u32 length);

    // Inserts code bytes that no program file supplies (at most 1024); bytes
    // that differ from cached ones are refused with a warning.
    void poke(u64 address, const u8* bytes, u32 length);
    void poke32(u64 address, u32 value);

    // --- state, for the owner and for tests ---
    u32 cachedBytes() const { return m_cached_bytes; }
    u32 blockCount() const { return m_block_count; }
    bool bigEndian() const { return m_big_endian; }
    TraceAddressSpaceInfo* currentAddressSpace() const { return m_current_as; }
    TraceAppInfo* appInfo() const { return m_app_info; }
    // Whether a block starting at start is cached in the current map.
    bool hasBlockAt(u64 start);
    // Program files opened so far, and whether one is open now.
    u32 fileOpenCount() const { return m_open_count; }
    bool hasOpenFile() const { return m_file != nullptr; }

    // The ELF machine numbers (e_machine) whose program files hold code the
    // decoder can walk; an ELF program file for another machine supplies no
    // code. None given (the default): any file is taken.
    static void setExpectedElfMachines(const u16* machines, u32 count);

protected:
    // The miss path: fills block (start and length set, data zeroed or not)
    // from the range's program file; false when no file could be opened.
    virtual bool loadBlock(TraceOpcodeBlock* block, const TraceMemRange* range);
    virtual TraceOpcodeBlock* newBlock();
    virtual void deleteBlock(TraceOpcodeBlock* block);
    // The class name that starts the warnings.
    virtual const char* cacheName() const { return "TraceOpcodeCache"; }
    // The buffer (1024 bytes) that gathers reads spanning blocks.
    virtual u8* gatherBuffer();

    // Opens a program file for reading: its path, else its last component in
    // the working directory. Null when neither is a regular file that can be
    // opened, or when the file is an ELF file for a machine other than the
    // ones expected (setExpectedElfMachines); the problem is reported once
    // per file, naming it.
    static FILE* openProgramFile(const char* path);
    // The program file named name, open for reading: the one open when it
    // has that name, else the one opened now (openProgramFile) in its place.
    // Null when it cannot be opened; none is open then.
    FILE* programFile(const char* name);
    // Reads the block's bytes from the open program file of its range. Bytes
    // the file does not supply are missing, not zero: the block's length
    // becomes the number of bytes read (a range reaching past the end of the
    // file is reported once per file). False when no byte was read.
    static bool readProgramBytes(FILE* f, TraceOpcodeBlock* block, const TraceMemRange* range);

private:
    // A loadable segment's bytes in its program file: [offset, offset + size).
    struct FileSegment {
        u64 offset;
        u64 size;
        bool writable;
    };
    // The loadable segments of a program file, read once (none when it
    // cannot be opened or is not an ELF file).
    const std::vector<FileSegment>& programSegments(const char* path);

    u16 assemble16(const u8* p) const {
        u16 v = u16(p[0] | (p[1] << 8));
        return m_big_endian ? u16((v >> 8) | (v << 8)) : v;
    }
    u32 assemble32(const u8* p) const {
        u32 v = u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
        return m_big_endian ? __builtin_bswap32(v) : v;
    }
    u16 peek16Slow(u64 address, bool* miss);
    u32 peek32Slow(u64 address, bool* miss);

    void linkNewest(TraceOpcodeBlock* b);
    void unlink(TraceOpcodeBlock* b);
    void touch(TraceOpcodeBlock* b);
    // Adds a linked block to the current map, dropping a block it replaces.
    void storeInCurrentMap(TraceOpcodeBlock* b);
    void dropBlock(TraceOpcodeBlock* b);  // unlinks, uncounts, removes from its map, frees
    void evict();

    TraceOpcodeBlockMap* m_current_map;
    TraceOpcodeBlockMap m_kernel_map;
    bool m_big_endian = false;
    TraceAppInfo* m_app_info = nullptr;
    TraceAddressSpaceInfo* m_current_as = nullptr;
    SortedMap<TCS_ID, TraceOpcodeBlockMap*> m_maps;
    u32 m_cached_bytes = 0;
    u32 m_block_count = 0;
    TraceOpcodeBlock* m_oldest = nullptr;
    TraceOpcodeBlock* m_newest = nullptr;
    std::map<std::string, std::vector<FileSegment>, std::less<>> m_program_segments;
    void closeProgramFile();
    FILE* m_file = nullptr;
    // The open file, recognised by its name (owned copy) rather than by its
    // range: the model may move or release its range arrays while the file
    // stays open.
    char* m_open_name = nullptr;
    u32 m_open_count = 0;
};
