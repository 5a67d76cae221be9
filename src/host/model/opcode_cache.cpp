// TraceOpcodeCache: blocks of program code read from the host program files.
#include "host/model/opcode_cache.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_num.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "formats/elf/elf_reader.h"
#include "base/gen_input_file.h"
#include "host/model/target_model.h"

namespace {
// Gathers reads that span blocks; shared by every TraceOpcodeCache.
u8 g_gather_buffer[TraceOpcodeCache::kBlockBytes];
}  // namespace

TraceOpcodeCache::TraceOpcodeCache() : m_current_map(&m_kernel_map) {}

TraceOpcodeCache::~TraceOpcodeCache() {
    reset();
}

u8* TraceOpcodeCache::gatherBuffer() { return g_gather_buffer; }

TraceOpcodeBlock* TraceOpcodeCache::newBlock() { return static_cast<TraceOpcodeBlock*>(gen_new(sizeof(TraceOpcodeBlock))); }

void TraceOpcodeCache::deleteBlock(TraceOpcodeBlock* block) { gen_delete(block); }

void TraceOpcodeCache::reset() {
    // Every block is on the recency list, whichever map holds it.
    TraceOpcodeBlock* b = m_oldest;
    while (b != nullptr) {
        TraceOpcodeBlock* newer = b->newer;
        deleteBlock(b);
        b = newer;
    }
    m_oldest = m_newest = nullptr;
    for (auto it = m_maps.begin(); it != m_maps.end(); ++it) delete it->value;
    m_maps.clear();
    m_kernel_map.clear();
    m_current_map = &m_kernel_map;
    m_cached_bytes = 0;
    m_block_count = 0;
    m_program_segments.clear();
    closeProgramFile();
}

void TraceOpcodeCache::closeProgramFile() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    gen_free(m_open_name);
    m_open_name = nullptr;
}

FILE* TraceOpcodeCache::programFile(const char* name) {
    if (m_file != nullptr && m_open_name != nullptr && name != nullptr && std::strcmp(m_open_name, name) == 0)
        return m_file;
    closeProgramFile();
    m_file = openProgramFile(name);
    if (m_file == nullptr) return nullptr;
    m_open_name = gen_strdup(name);
    m_open_count++;
    return m_file;
}

void TraceOpcodeCache::setAppInfo(TraceAppInfo* appInfo, bool bigEndian) {
    reset();
    m_app_info = appInfo;
    m_current_as = appInfo != nullptr ? appInfo->findSupervisor() : nullptr;
    m_big_endian = bigEndian;
}

bool TraceOpcodeCache::selectAddressSpace(const TCS_ID& aid) {
    if (aid == TSP_AID_Kernel) {
        m_current_map = &m_kernel_map;
        m_current_as = m_app_info != nullptr ? m_app_info->findSupervisor() : nullptr;
        return true;
    }
    TraceAddressSpaceInfo* as = m_app_info != nullptr ? m_app_info->findAddressSpace(aid.number) : nullptr;
    if (as == nullptr) {
        gen_warning("%s: Encountered unknown AddressSpace 0x%I64x.", cacheName(), aid.number);
        return false;
    }
    m_current_as = as;
    TraceOpcodeBlockMap*& map = m_maps[aid];
    if (map == nullptr) map = new TraceOpcodeBlockMap();
    m_current_map = map;
    return true;
}

// --- recency list ---------------------------------------------------------------

void TraceOpcodeCache::linkNewest(TraceOpcodeBlock* b) {
    if (m_newest == nullptr) GEN_ASSERT(m_cached_bytes == 0, "No entries but size is non-zero!");
    b->older = m_newest;
    b->newer = nullptr;
    if (m_newest != nullptr)
        m_newest->newer = b;
    else
        m_oldest = b;
    m_newest = b;
}

void TraceOpcodeCache::unlink(TraceOpcodeBlock* b) {
    if (b->older != nullptr)
        b->older->newer = b->newer;
    else
        m_oldest = b->newer;
    if (b->newer != nullptr)
        b->newer->older = b->older;
    else
        m_newest = b->older;
    b->older = b->newer = nullptr;
}

void TraceOpcodeCache::touch(TraceOpcodeBlock* b) {
    if (b == m_newest) return;
    unlink(b);
    linkNewest(b);
}

void TraceOpcodeCache::dropBlock(TraceOpcodeBlock* b) {
    m_cached_bytes -= u32(b->length);
    m_block_count--;
    // Remove the map entry only when it is this block's.
    auto it = b->owner->floor(b->start);
    if (it != b->owner->end() && it->key == b->start && it->value == b) b->owner->erase(it.node());
    unlink(b);
    deleteBlock(b);
}

void TraceOpcodeCache::storeInCurrentMap(TraceOpcodeBlock* b) {
    auto it = m_current_map->floor(b->start);
    if (it != m_current_map->end() && it->key == b->start) {
        // A shorter block under the same start is superseded: drop it whole,
        // so that the recency list never holds a block that no map holds.
        TraceOpcodeBlock* old = it->value;
        it->value = b;
        if (old != b) {
            m_cached_bytes -= u32(old->length);
            m_block_count--;
            unlink(old);
            deleteBlock(old);
        }
        return;
    }
    m_current_map->insert(b->start, b);
}

void TraceOpcodeCache::evict() {
    while (m_cached_bytes > kMaxCachedBytes && m_oldest != nullptr && m_oldest != m_newest) dropBlock(m_oldest);
}

bool TraceOpcodeCache::hasBlockAt(u64 start) {
    auto it = m_current_map->floor(start);
    return it != m_current_map->end() && it->key == start;
}

// --- the miss path ---------------------------------------------------------------

namespace {

std::vector<u16> g_expected_machines;

// Problems already reported, one entry per file and problem, so that a
// decode that misses block after block of a bad file says so once.
std::set<std::string>& reportedProblems() {
    static std::set<std::string> reported;
    return reported;
}

void reportProgramFileProblem(const char* path, const std::string& problem) {
    if (!reportedProblems().insert(std::string(path) + '\n' + problem).second) return;
    gen_error("Program file %s %s: the code it should supply is missing", path, problem.c_str());
}

// A range read from its program file that names none: its code is missing
// as surely as that of a file that does not exist.
void reportNamelessRange(const TraceMemRange* range) {
    char text[160];
    std::snprintf(text, sizeof text, "0x%llx-0x%llx", static_cast<unsigned long long>(range->addr),
                  static_cast<unsigned long long>(range->addr + range->size));
    if (!reportedProblems().insert(std::string("\n") + text).second) return;
    gen_error("Memory range %s is read from its program file, but its \"host_exec_name\" is empty: the code it "
              "should supply is missing",
              text);
}

const char* machineName(u16 machine) {
    switch (machine) {
        case 3: return " (x86)";
        case 8: return " (MIPS)";
        case 20: return " (PowerPC)";
        case 40: return " (ARM)";
        case 62: return " (x86-64)";
        case 183: return " (AArch64)";
        case 243: return " (RISC-V)";
        default: return "";
    }
}

// The problem when f is an ELF file for none of the expected machines, else
// an empty text. The stream is left at its start.
std::string elfMachineProblem(FILE* f) {
    if (g_expected_machines.empty()) return "";
    u8 header[20];
    const size_t n = std::fread(header, 1, sizeof header, f);
    std::rewind(f);
    if (n < sizeof header || header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return "";
    // e_machine in the file's own byte order (EI_DATA 2: big-endian).
    const u16 machine = header[5] == 2 ? u16((header[18] << 8) | header[19]) : u16(header[18] | (header[19] << 8));
    for (u16 m : g_expected_machines)
        if (m == machine) return "";
    std::string expected;
    for (u16 m : g_expected_machines)
        expected += (expected.empty() ? "" : " or ") + std::to_string(m) + machineName(m);
    return "is an ELF file for machine " + std::to_string(machine) + machineName(machine) + ", not for " + expected;
}

}  // namespace

void TraceOpcodeCache::setExpectedElfMachines(const u16* machines, u32 count) {
    g_expected_machines.assign(machines, machines + count);
}

FILE* TraceOpcodeCache::openProgramFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    // The file is named by input (an initialisation file, a transcript, the
    // session's messages): it is judged, every level of its path, before it
    // is read, so that no one else can have put it, or a link, in its place.
    std::string problem;
    FILE* f = open_judged_input_file(path, &problem);
    if (f == nullptr && problem == "does not exist") {
        // The file of that name in the working directory, judged alike; the
        // file taken in place of the one named is said, once.
        const char* last = gen_path_last_component(path);
        std::string why;
        if (last != nullptr && last[0] != '\0' && last != path) {
            f = open_judged_input_file(last, &why);
            char cwd[4096];
            const std::string taken = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + last;
            if (f != nullptr && reportedProblems().insert(std::string(path) + "\n" + taken).second)
                gen_warning("Program file %s does not exist: %s, the file of that name in the working directory, "
                            "is read in its place",
                            path, taken.c_str());
            else if (f == nullptr && why != "does not exist")
                problem += "; the file of that name in the working directory, " + taken + ", " + why;
        }
    }
    if (f == nullptr) {
        reportProgramFileProblem(path, problem);
        return nullptr;
    }
    problem = elfMachineProblem(f);
    if (!problem.empty()) {
        std::fclose(f);
        reportProgramFileProblem(path, problem);
        return nullptr;
    }
    return f;
}

bool TraceOpcodeCache::readProgramBytes(FILE* f, TraceOpcodeBlock* block, const TraceMemRange* range) {
    const u64 offset = block->start - range->addr + range->file_offset_64;
    size_t got = 0;
    if (offset <= u64(INT64_MAX) && gen_fseek64(f, i64(offset), SEEK_SET) == 0)
        got = std::fread(block->data, 1, size_t(block->length), f);
    if (got < block->length) {
        const char* path = range->host_exec_name ? range->host_exec_name : "";
        char text[160];
        if (gen_fseek64(f, 0, SEEK_END) == 0 && gen_ftell64(f) == 0) {
            reportProgramFileProblem(path, "is empty");
        } else {
            std::snprintf(text, sizeof text,
                          "is %lld bytes long, but the memory range 0x%llx-0x%llx reads it up to byte %llu",
                          static_cast<long long>(gen_ftell64(f)), static_cast<unsigned long long>(range->addr),
                          static_cast<unsigned long long>(range->addr + range->size),
                          static_cast<unsigned long long>(range->file_offset_64 + range->size));
            reportProgramFileProblem(path, text);
        }
    }
    block->length = got;
    return got > 0;
}

bool TraceOpcodeCache::loadBlock(TraceOpcodeBlock* block, const TraceMemRange* range) {
    if (range->host_exec_name == nullptr || range->host_exec_name[0] == '\0') {
        reportNamelessRange(range);
        return false;
    }
    FILE* f = programFile(range->host_exec_name);
    return f != nullptr && readProgramBytes(f, block, range);
}

const u8* TraceOpcodeCache::fetchBlock(u64 address, u32* available) {
    // Fast path: the newest block.
    TraceOpcodeBlock* b = m_newest;
    if (b != nullptr && b->owner == m_current_map && address - b->start < b->length) {
        *available = u32(b->start + b->length - address);
        return b->data + (address - b->start);
    }
    // Map path.
    auto it = m_current_map->floor(address);
    if (it != m_current_map->end()) {
        b = it->value;
        if (address - b->start < b->length) {
            touch(b);
            *available = u32(b->start + b->length - address);
            return b->data + (address - b->start);
        }
    }
    // Miss: read a block from the program file of the range holding it.
    if (m_current_as == nullptr) return nullptr;
    const TraceMemRange* range = m_current_as->findMemRangeWithFlags(address, TRACE_MEM_RANGE_FROM_FILE);
    if (range == nullptr) return nullptr;
    b = newBlock();
    std::memset(b, 0, sizeof(*b));
    u64 start = address & ~u64(kBlockBytes - 1);
    if (start < range->addr) start = range->addr;
    u64 length = range->addr + range->size - start;
    if (length > kBlockBytes) length = kBlockBytes;
    b->start = start;
    b->length = length;
    if (!loadBlock(b, range) || b->length == 0 || address - b->start >= b->length) {
        // The file supplies no byte at the address: a miss.
        deleteBlock(b);
        return nullptr;
    }
    length = b->length;
    b->owner = m_current_map;
    linkNewest(b);
    m_cached_bytes += u32(length);
    m_block_count++;
    evict();
    storeInCurrentMap(b);
    *available = u32(b->start + b->length - address);
    return b->data + (address - b->start);
}

const std::vector<TraceOpcodeCache::FileSegment>& TraceOpcodeCache::programSegments(const char* path) {
    if (path == nullptr) path = "";
    auto it = m_program_segments.find(path);
    if (it != m_program_segments.end()) return it->second;
    std::vector<FileSegment>& segments = m_program_segments[path];
    FILE* f = openProgramFile(path);
    if (f == nullptr) return segments;
    // The reader owns the stream from here on, also when it fails (the file
    // is not ELF): it closes it then.
    int error = 0;
    elf_reader* r = elf_reader::fromStream(f, &error, path, true);
    if (r == nullptr) return segments;
    for (u32 i = 0; r->program_headers != nullptr && i < r->header->e_phnum; i++) {
        const Elf64_Phdr& ph = r->program_headers[i];
        if (ph.p_type == PT_LOAD && ph.p_filesz != 0)
            segments.push_back({ph.p_offset, ph.p_filesz, (ph.p_flags & PF_W) != 0});
    }
    elf_reader::destroy(r, 1);  // 1: the reader object too
    return segments;
}

bool TraceOpcodeCache::readOnly(u64 address, u32 length) {
    if (m_current_as == nullptr || length == 0) return false;
    const TraceMemRange* range = m_current_as->findMemRangeWithFlags(address, TRACE_MEM_RANGE_FROM_FILE);
    if (range == nullptr || range->size - (address - range->addr) < length) return false;
    if (range->flags & TRACE_MEM_RANGE_READ_ONLY) return true;
    const u64 first = address - range->addr + range->file_offset_64;
    const u64 end = first + length;
    bool inside = false;
    for (const FileSegment& s : programSegments(range->host_exec_name)) {
        // No byte in common: the access ends before the segment or starts
        // after it (an access that starts before the segment and reaches
        // into it has bytes in common).
        if (end <= s.offset || (first >= s.offset && first - s.offset >= s.size)) continue;
        if (s.writable) return false;
        inside |= first >= s.offset && end - s.offset <= s.size;
    }
    return inside;
}

const u8* TraceOpcodeCache::read(u64 address, u32* length) {
    const u32 wanted = *length;
    u32 avail = 0;
    const u8* p = fetchBlock(address, &avail);
    if (p == nullptr) return nullptr;
    if (avail >= wanted) {
        *length = avail;
        return p;
    }
    // Gather the bytes from the following blocks.  The buffer holds 1024
    // bytes; a longer request gets at most that many.
    u8* gather = gatherBuffer();
    const u32 limit = wanted < kBlockBytes ? wanted : kBlockBytes;
    const u32 first = avail;
    std::memcpy(gather, p, first);
    u32 have = first;
    while (have < limit) {
        u32 more = 0;
        const u8* q = fetchBlock(address + have, &more);
        if (q == nullptr) {
            // Too few bytes: the first piece alone, from the gather buffer,
            // which a fetch on the way cannot have released.
            *length = first;
            return gather;
        }
        if (more > limit - have) more = limit - have;
        std::memcpy(gather + have, q, more);
        have += more;
    }
    *length = have;
    return gather;
}

u16 TraceOpcodeCache::peek16Slow(u64 address, bool* miss) {
    u32 length = 2;
    const u8* p = read(address, &length);
    if (p == nullptr || length < 2) {
        if (miss) *miss = true;
        return 0;
    }
    if (miss) *miss = false;
    return assemble16(p);
}

u32 TraceOpcodeCache::peek32Slow(u64 address, bool* miss) {
    u32 length = 4;
    const u8* p = read(address, &length);
    if (p == nullptr || length < 4) {
        if (miss) *miss = true;
        return 0;
    }
    if (miss) *miss = false;
    return assemble32(p);
}

void TraceOpcodeCache::poke(u64 address, const u8* bytes, u32 length) {
    if (bytes == nullptr || length == 0) return;
    if (length > kBlockBytes) length = kBlockBytes;
    u32 have = length;
    const u8* r = read(address, &have);
    if (r != nullptr) {
        if (have >= length && std::memcmp(r, bytes, length) == 0) return;
        gen_warning(
            "%s::poke: attempting to poke data into the opcode cache\nwhich does not match existing data.\n",
            cacheName());
        return;
    }
    TraceOpcodeBlock* b = newBlock();
    std::memset(b, 0, sizeof(*b));
    b->start = address;
    b->length = length;
    std::memcpy(b->data, bytes, length);
    b->owner = m_current_map;
    linkNewest(b);
    m_cached_bytes += length;
    m_block_count++;
    storeInCurrentMap(b);
}

void TraceOpcodeCache::poke32(u64 address, u32 value) {
    u8 bytes[4];
    gen_u32_to_bytes(value, bytes, m_big_endian);
    poke(address, bytes, 4);
}
