// elf_reader: making and ending readers, queries, the section address and
// segment tables, positioning, reading, handles and the diagnostic dump.
#include "formats/elf/elf_reader.h"

#include "formats/elf/genelf_internal.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"

namespace {

// These machine numbers choose the relocation type and address unit sizes in fromStream and
// addressUnitSize.
constexpr u16 kEM_DSPIC30F = 118;
constexpr u16 kEM_COLDFIRE = 52;

// Frees through the allocation hooks, so blocks are returned to the allocator that made them. Null
// is skipped.
void release(void* block) {
    if (block) gen_alloc_hooks.free_fn(block);
}

// Reports a failed internal assertion of this file (as an error; the caller
// goes on with its failure path).
// ELF_READER_CHECK also leaves the function (return, with the value given
// after the text, if any), so that nothing runs on a broken assumption.
#define ELF_READER_ASSERT(condition, text)                                                          \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            elf_reader_report(true, 0, "../src/ostrelin/elf_reader:%d: Assertion failure (" text ")", \
                              __LINE__);                                                            \
        }                                                                                           \
    } while (0)
// Reports like ELF_READER_ASSERT, then returns the trailing arguments, or returns nothing in a
// void function.
#define ELF_READER_CHECK(condition, text, ...) \
    do {                                       \
        if (!(condition)) {                    \
            ELF_READER_ASSERT(false, text);    \
            return __VA_ARGS__;                \
        }                                      \
    } while (0)

// Appends p to a growable pointer array (16 entries at first, then doubling).
template <class T>
void push_pointer(T*** array, u32* count, u32* capacity, T* p) {
    // The array grows only when full; capacity goes 0, 16, 32, 64 and so on.
    if (*count == *capacity) {
        u32 grown = *capacity ? *capacity * 2 : 16;
        *array = static_cast<T**>(gen_alloc_hooks.realloc_fn(*array, i64(u64(grown) * sizeof(T*))));
        *capacity = grown;
    }
    (*array)[(*count)++] = p;
}

// Segments are ordered by file offset, and sections by address.
inline u64 phdr_key(const Elf64_Phdr* p) { return p->p_offset; }
inline u64 shdr_key(const Elf64_Shdr* s) { return s->sh_addr; }

template <class T, u64 (*Key)(const T*)>
void sort_pointers(T** begin, T** end) {
    long n = long(end - begin);
    // Fewer than six entries are sorted by plain pairwise exchange.
    if (n < 6) {
        for (T** i = begin; i < end; i++) {
            for (T** j = i + 1; j < end; j++) {
                if (Key(*i) >= Key(*j)) std::swap(*i, *j);
            }
        }
        return;
    }
    // The pivot starts in the middle. When a swap moves it, the pivot pointer follows the element,
    // and each side is then sorted on its own without it.
    T** pivot = begin + (n + 1) / 2;
    T** i = begin;
    T** j = end - 1;
    do {
        while (i < pivot && Key(*i) < Key(*pivot)) i++;
        while (j > pivot && Key(*pivot) < Key(*j)) j--;
        if (i != j) {
            std::swap(*i, *j);
            if (i == pivot) {
                pivot = j;
                i++;
            } else if (j == pivot) {
                pivot = i;
                j--;
            } else {
                i++;
                j--;
            }
        }
    } while (i < j);
    // A side with one or no entry is already sorted.
    if (pivot - begin >= 2) sort_pointers<T, Key>(begin, pivot);
    if (end - (pivot + 1) >= 2) sort_pointers<T, Key>(pivot + 1, end);
}

template <class T, u64 (*Key)(const T*)>
int search_pointers(T* const* array, int count, T* const* key) {
    // Finds the first entry whose key equals the key of *key, or else the last smaller one, or -1
    // when all are greater. With keys 10, 20, 20, 30: 20 gives 1, 25 gives 2 and 5 gives -1.
    if (count <= 0) return -1;
    u64 k = Key(*key);
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (Key(array[mid]) < k) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // lo is the first entry not below k. When it is past the end, or greater than k, the one
    // before it is the answer.
    if (lo == count || k < Key(array[lo])) return lo - 1;
    return lo;
}

}  // namespace

void ptr_array_sort(Elf64_Phdr** begin, Elf64_Phdr** end) { sort_pointers<Elf64_Phdr, phdr_key>(begin, end); }
int ptr_array_bsearch(Elf64_Phdr* const* array, int count, Elf64_Phdr* const* key) {
    return search_pointers<Elf64_Phdr, phdr_key>(array, count, key);
}
void ptr_array_sort_by_addr(Elf64_Shdr** begin, Elf64_Shdr** end) { sort_pointers<Elf64_Shdr, shdr_key>(begin, end); }
int ptr_array_bsearch_by_addr(Elf64_Shdr* const* array, int count, Elf64_Shdr* const* key) {
    return search_pointers<Elf64_Shdr, shdr_key>(array, count, key);
}

// ---------------------------------------------------------------------------
// Reporting and text forms
// ---------------------------------------------------------------------------

void elf_reader_report(bool internal, int severity, const char* format, ...) {
    // Severity 2 is dropped without any output.
    if (severity == 2) return;
    char text[256];
    size_t len = std::strlen(format);
    // The format is copied into a fixed 256-byte buffer. The internal-error prefix is added only
    // when the format is under 200 bytes, so the joined text still fits.
    if (len >= 256) {
        std::strcpy(text, "Error message too long!");
    } else if (internal && len < 200) {
        std::strcpy(text, "Internal error: ");
        std::strcat(text, format);
    } else {
        std::strcpy(text, format);
    }
    // Flushing stdout keeps earlier printed output ahead of the message.
    std::fflush(stdout);
    // Internal failures are disasters, severity 1 is a warning, and anything else is an error.
    u32 code = internal ? GEN_MSG_DISASTER : severity == 1 ? GEN_MSG_WARNING : GEN_MSG_ERROR;
    va_list args;
    va_start(args, format);
    gen_message_hook(code, text, args);
    va_end(args);
    // Severity 0 is an error, not an end: a damaged file must never end the
    // program; every caller returns its failure value after the report.
}

void elf_reader_print_error(const char* filename, const char* text) {
    if (filename) {
        gen_error("%s: %s", filename, text);
    } else {
        gen_error("%s", text);
    }
}

const char* elf_position_text(elf_position p) {
    // Each call reuses the same static buffer, so an earlier result is overwritten. Section -1
    // means the offset is a raw file offset.
    static char buffer[64];
    if (p.section == -1) {
        gen_snprintf(buffer, sizeof buffer, "NoSec:0x%I64x", p.offset);
    } else {
        gen_snprintf(buffer, sizeof buffer, "SecOff:%d:0x%I64x", p.section, p.offset);
    }
    return buffer;
}

const char* elf_reference_text(elf_reference r) {
    static char buffer[64];
    // Symbol -1 prints only the value.
    if (r.symbol == -1) {
        gen_snprintf(buffer, sizeof buffer, "0x%I64x", r.value);
    } else {
        gen_snprintf(buffer, sizeof buffer, "%d:0x%I64x", r.symbol, r.value);
    }
    return buffer;
}

// ---------------------------------------------------------------------------
// Making and ending
// ---------------------------------------------------------------------------

elf_reader::elf_reader() { error_text = &elf_reader::errorText; }

elf_reader::~elf_reader() = default;

// Codes: 0 no error, 1 open failed, 2 not a valid ELF file.
const char* elf_reader::errorText(int code) {
    switch (code) {
    case 0:
        return "No error in ELF reader";
    case 1:
        return "Cannot open file";
    case 2:
        return "Not a valid ELF file";
    default:
        return "Invalid error code";
    }
}

// Prints the message for the stored code and then resets it to 0.
void elf_reader::reportError() {
    elf_reader_print_error(filename, errorText(error_code));
    error_code = 0;
}

elf_reader* elf_reader::open(const char* name, int* error) {
    // Only a regular file is opened: a FIFO would block for good, and a
    // device such as /dev/zero would be read without end.
    std::string why;
    FILE* f = name ? open_input_file(name, &why) : nullptr;
    if (!f) {
        // A caller that passes an error pointer gets code 1 and no message; otherwise the message
        // is printed.
        if (error) {
            *error = 1;
        } else {
            elf_reader_print_error(name, errorText(1));
        }
        return nullptr;
    }
    return fromStream(f, error, name, true);
}

elf_reader* elf_reader::fromStream(FILE* f, int* error, const char* name, bool owns) {
    // A null stream gives nullptr without touching *error.
    if (!f) return nullptr;
    elf_reader* r = new elf_reader();
    r->filename = name ? gen_strdup(name) : nullptr;
    r->file = f;
    r->handles[0] = f;
    r->owns_file = owns;
    i64 pos = gen_ftell64(f);
    // The stream's current position is the start of the ELF image. The header, program and section
    // tables are all read relative to it, and a negative ftell counts as 0.
    u64 start = pos > 0 ? u64(pos) : 0;
    // Every failure of the ELF library while the file's tables are read
    // makes the file invalid: the caller gets error 2, whatever is damaged.
    int damaged = 0;
    // The library's error flag is swapped for the local one while the tables are read. Every
    // return below puts the caller's flag back.
    int* caller_flag = genelf_get_error_flag();
    int caller_value = caller_flag ? *caller_flag : 0;
    genelf_set_error_flag(&damaged);
    genelf_clear_error();
    // Puts the caller's flag back (registering it again clears it).
    auto restore_flag = [&](bool failed) {
        genelf_set_error_flag(caller_flag);
        // A failed load sets the caller's flag to -1; a good one restores the value it had before.
        if (caller_flag) *caller_flag = failed ? -1 : caller_value;
    };
    auto fail = [&]() -> elf_reader* {
        restore_flag(true);
        if (error) {
            *error = 2;
        } else if (genelf_last_error()[0]) {
            char text[320];
            gen_snprintf(text, sizeof text, "%s (%s)", errorText(2), genelf_last_error());
            elf_reader_print_error(name, text);
        } else {
            elf_reader_print_error(name, errorText(2));
        }
        // Flag bit 1 makes destroy also delete the reader; it closes the stream only if the reader
        // owns it.
        destroy(r, 3);
        return nullptr;
    };
    // Not ELF, or of a class the library cannot read.
    int bits = genelf_is_elf(f, name) ? genelf_elfbits(f, start, name) : -1;
    // Only 32-bit and 64-bit files go on.
    if (bits != 32 && bits != 64) return fail();
    r->elf_class = bits;
    genelf_seek(f, start);
    r->header = genelf_readXheader(f, start, nullptr, bits);
    if (!r->header || damaged) return fail();
    {
        const genelf_xheader& h = *r->header;
        r->big_endian = h.e_ident[EI_DATA] == ELFDATA2MSB;
        r->relocatable = h.e_type == ET_REL || h.e_type == 7;
        // Machines not listed get 0 as the PC-relative relocation type.
        switch (h.e_machine) {
        case EM_ARM:
            r->pc_relative_reloc_type = 3;
            break;
        case EM_68K:
        case kEM_COLDFIRE:
            r->pc_relative_reloc_type = 4;
            break;
        case EM_AARCH64:
            r->pc_relative_reloc_type = 261;
            break;
        default:
            r->pc_relative_reloc_type = 0;
        }
        // On this machine code addresses count two-byte units, and only executable sections enter
        // the address table.
        if (h.e_machine == kEM_DSPIC30F) {
            r->code_unit_size = 2;
            r->executable_sections_only = true;
        }
        if (h.e_phnum > 0) {
            // e_phoff is relative to the image start, so start is added to it.
            r->program_headers = genelf_readprogheader(f, nullptr, h.e_phnum, start + h.e_phoff, h.e_phentsize, bits);
        }
        if (damaged) return fail();
        genelf_seek(f, start);
        u32 n = genelf_read_secheaders_and_names(f, &r->section_headers, &r->section_names);
        if (damaged) return fail();
        if (n > 0) {
            r->section_count = n;
            // The string table's size bounds every name offset in sectionName.
            r->section_names_size = r->section_headers[h.e_shstrndx].sh_size;
            // Section offsets become absolute stream offsets, so the seek functions can use them
            // directly.
            for (u32 i = 0; i < n; i++) r->section_headers[i].sh_offset += start;
        } else {
            r->section_headers = nullptr;
            r->section_names = nullptr;
        }
    }
    // Symbols are loaded last, since loading them uses the reader with its headers already in
    // place.
    r->symbols = new elf_symbol_table();
    r->symbols->load(r);
    if (damaged) return fail();
    restore_flag(false);
    // Leaves the stream and curr_position at the image start.
    r->seekToFileOffset(start);
    return r;
}

// Frees every owned buffer and resets every pointer and count, so a later release finds nothing
// left to free twice.
void elf_reader::releaseAll() {
    release(header);
    release(filename);
    release(program_headers);
    release(section_headers);
    release(section_names);
    elf_symbol_table::destroy(symbols, 1);
    release(section_address_table);
    release(pheader_offset_table);
    header = nullptr;
    filename = nullptr;
    program_headers = nullptr;
    section_headers = nullptr;
    section_names = nullptr;
    symbols = nullptr;
    section_address_table = nullptr;
    pheader_offset_table = nullptr;
    section_address_table_count = section_address_table_capacity = 0;
    pheader_offset_table_count = pheader_offset_table_capacity = 0;
    section_count = 0;
    section_names_size = 0;
}

void elf_reader::destroy(elf_reader* r, int flags) {
    if (!r) return;
    if (!r->only_one_handle) {
        for (int i = 1; i < max_handles; i++) {
            // An extra handle that is the same stream as handle 0 is not closed here; handle 0 is
            // handled on its own below.
            if (r->handles[i] && r->handles[i] != r->handles[0]) {
                genelf_forget_stream(r->handles[i]);
                gen_vp_fclose(r->handles[i]);
            }
            r->handles[i] = nullptr;
        }
    }
    // Each stream is made unknown to the library before it is closed.
    if (r->handles[0]) genelf_forget_stream(r->handles[0]);
    if (r->owns_file && r->handles[0]) gen_vp_fclose(r->handles[0]);
    r->handles[0] = nullptr;
    r->file = nullptr;
    r->releaseAll();
    if (flags & 1) delete r;
}

void elf_reader::discard(elf_reader* r) {
    if (!r) return;
    // The stream and the header buffers are cleared first, so destroy neither closes nor frees
    // them; only the tables built later and the reader itself are released.
    r->file = nullptr;
    for (FILE*& h : r->handles) h = nullptr;
    r->header = nullptr;
    r->filename = nullptr;
    r->program_headers = nullptr;
    r->section_headers = nullptr;
    r->section_names = nullptr;
    r->symbols = nullptr;
    r->section_count = 0;
    destroy(r, 3);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

bool elf_reader::isRelocatable() const { return header && (header->e_type == ET_REL || header->e_type == 7); }
bool elf_reader::isExecutable() const { return header && (header->e_type == ET_EXEC || header->e_type == 8); }

const char* elf_reader::typeName() const {
    if (isExecutable()) return "executable";
    if (isRelocatable()) return "relocatable";
    if (header && header->e_type == ET_DYN) return "shared library";
    return "<<unknown elf type>>";
}

u32 elf_reader::addressUnitSize(u64 sh_flags) const {
    bool dspic = header && header->e_machine == kEM_DSPIC30F;
    // Executable sections, and any allocated section on the dsPIC machine, count addresses in code
    // units; the rest use data units. With code unit 2, a 0x100-byte section spans 0x80 addresses.
    if ((sh_flags & SHF_EXECINSTR) || (dspic && (sh_flags & SHF_ALLOC))) return code_unit_size;
    return data_unit_size;
}

const char* elf_reader::sectionName(u32 index) const {
    // An index past the table, or a name offset past the string table, gives nullptr.
    if (index >= section_count || !section_names) return nullptr;
    u32 name = section_headers[index].sh_name;
    return name < section_names_size ? section_names + name : nullptr;
}

Elf64_Shdr* elf_reader::findSectionByName(u32* index, const char* name) {
    if (!name) return nullptr;
    // The first section with that name, in header order, is returned.
    for (u32 i = 0; i < section_count; i++) {
        const char* n = sectionName(i);
        if (n && std::strcmp(n, name) == 0) {
            if (index) *index = i;
            return &section_headers[i];
        }
    }
    return nullptr;
}

void elf_reader::buildSectionAddressTable(elf_section_filter filter) {
    ELF_READER_CHECK(!section_address_table_built, "section_address_table.empty()");
    section_address_table_built = true;
    // For a relocatable file the table stays empty, so sectionAtAddress then gives -1.
    if (relocatable) return;
    // Index 0 is skipped, as are empty and non-allocated sections.
    for (u32 i = 1; i < section_count; i++) {
        Elf64_Shdr* s = &section_headers[i];
        if (s->sh_size == 0 || !(s->sh_flags & SHF_ALLOC)) continue;
        if (filter && !filter(s)) continue;
        if (executable_sections_only && !(s->sh_flags & SHF_EXECINSTR)) continue;
        push_pointer(&section_address_table, &section_address_table_count, &section_address_table_capacity, s);
    }
    Elf64_Shdr** t = section_address_table;
    u32 n = section_address_table_count;
    if (n == 0) return;
    ptr_array_sort_by_addr(t, t + n);
    // A section that overlaps the one kept before it is left out of the
    // table; the section headers themselves stay as the file has them.
    u32 kept = 1;
    for (u32 i = 1; i < n; i++) {
        Elf64_Shdr* prev = t[kept - 1];
        u64 unit = addressUnitSize(prev->sh_flags);
        // The overlap test is done in address units. A previous section at 0x1000 of 0x20 bytes
        // with unit 2 spans 0x10 addresses, so a section at 0x1008 is dropped and one at 0x1010 is
        // kept.
        if (t[i]->sh_addr - prev->sh_addr < prev->sh_size / unit) {
            const char* a = sectionName(u32(t[i] - section_headers));
            const char* b = sectionName(u32(prev - section_headers));
            elf_reader_report(false, 1, "Section `%s' will be ignored because it overlaps `%s'", a ? a : "",
                              b ? b : "");
        } else {
            t[kept++] = t[i];
        }
    }
    section_address_table_count = kept;
}

int elf_reader::sectionAtAddress(u64 address) {
    if (!section_address_table_built) buildSectionAddressTable();
    Elf64_Shdr** t = section_address_table;
    int n = int(section_address_table_count);
    Elf64_Shdr probe{};
    probe.sh_addr = address;
    Elf64_Shdr* key = &probe;
    // The table is built on first use. The search gives the first section starting at the address,
    // or the last one starting before it.
    int i = ptr_array_bsearch_by_addr(t, n, &key);
    if (i < 0) return -1;
    // If the section found shares its start with the one before, a second search moves to the
    // first of those sections.
    if (i > 0 && t[i - 1]->sh_addr == t[i]->sh_addr) {
        key = t[i];
        i = ptr_array_bsearch_by_addr(t, n, &key);
    }
    // The scan returns the first section that holds the address and stops once sections start
    // beyond it. The result is an index into section_headers.
    for (; i < n; i++) {
        Elf64_Shdr* s = t[i];
        if (s->sh_addr > address) return -1;
        if (address - s->sh_addr < s->sh_size / addressUnitSize(s->sh_flags)) return int(s - section_headers);
    }
    return -1;
}

void elf_reader::buildPheaderOffsetTable() {
    ELF_READER_CHECK(!pheader_offset_table_built, "pheader_offset_table.empty()");
    pheader_offset_table_built = true;
    u32 n = header && program_headers ? header->e_phnum : 0;
    for (u32 i = 0; i < n; i++) {
        Elf64_Phdr* p = &program_headers[i];
        // Only loadable segments with bytes both in the file and in memory are kept, sorted by
        // file offset.
        if (p->p_type == PT_LOAD && p->p_filesz != 0 && p->p_memsz != 0) {
            push_pointer(&pheader_offset_table, &pheader_offset_table_count, &pheader_offset_table_capacity, p);
        }
    }
    if (pheader_offset_table_count) {
        ptr_array_sort(pheader_offset_table, pheader_offset_table + pheader_offset_table_count);
    }
}

Elf64_Phdr* elf_reader::segmentAtFileOffset(u64 offset) {
    if (!pheader_offset_table_built) buildPheaderOffsetTable();
    Elf64_Phdr** t = pheader_offset_table;
    int n = int(pheader_offset_table_count);
    Elf64_Phdr probe{};
    probe.p_offset = offset;
    Elf64_Phdr* key = &probe;
    int i = ptr_array_bsearch(t, n, &key);
    if (i < 0) return nullptr;
    // As in sectionAtAddress, equal starts are resolved to the first of them.
    if (i > 0 && t[i - 1]->p_offset == t[i]->p_offset) {
        key = t[i];
        i = ptr_array_bsearch(t, n, &key);
    }
    for (; i < n; i++) {
        Elf64_Phdr* p = t[i];
        if (p->p_offset > offset) return nullptr;
        // Containment is measured with the memory size, not the file size.
        if (offset - p->p_offset < p->p_memsz) return p;
    }
    return nullptr;
}

// No unit scaling is applied; an invalid section gives 0.
u64 elf_reader::positionToVirtualAddress(elf_position p) {
    if (p.section < 0 || u32(p.section) >= section_count) return 0;
    return section_headers[p.section].sh_addr + p.offset;
}

u64 elf_reader::positionToAddress(elf_position p) {
    if (!use_physical_addresses) return positionToVirtualAddress(p);
    if (p.section < 0 || u32(p.section) >= section_count) return 0;
    const Elf64_Shdr& s = section_headers[p.section];
    u64 a = s.sh_addr + p.offset;
    // The address moves by the segment's physical minus virtual base, with unsigned wraparound.
    // For vaddr 0x8000 and paddr 0, section address 0x8010 becomes 0x10.
    if (Elf64_Phdr* seg = segmentAtFileOffset(s.sh_offset)) a += seg->p_paddr - seg->p_vaddr;
    return a;
}

bool elf_reader::addressToSectionOffset(elf_position* out, u64 address, int hint) {
    *out = {-1, address};
    int section = hint == -1 ? sectionAtAddress(address) : hint;
    if (section < 0 || u32(section) >= section_count) return false;
    const Elf64_Shdr& s = section_headers[section];
    if (s.sh_addr > address) return false;
    // The address distance is turned into bytes: with unit 2, sh_addr 0x100 and address 0x104 give
    // offset 8.
    u64 offset = (address - s.sh_addr) * addressUnitSize(s.sh_flags);
    // With a hint, an address at the very end of the section is accepted as a one-past-end
    // position; without a hint it is rejected.
    if (offset > s.sh_size || (offset == s.sh_size && hint == -1)) return false;
    *out = {section, offset};
    return true;
}

// ---------------------------------------------------------------------------
// Positioning and reading
// ---------------------------------------------------------------------------

bool elf_reader::seekToFileOffset(u64 off) {
    // Offsets above INT64_MAX cannot be passed to a 64-bit seek.
    if (off > u64(INT64_MAX)) {
        // Not a place any stream can reach.
        curr_position = {-1, off};
        return false;
    }
    if (!file || gen_fseek64(file, i64(off), SEEK_SET) != 0) {
        curr_position = {-1, off};
        return false;
    }
    // The current section is tried first, which is quick when reading goes forward within one
    // section.
    int cs = curr_position.section;
    if (cs >= 0 && u32(cs) < section_count) {
        const Elf64_Shdr& s = section_headers[cs];
        if (s.sh_offset <= off && off - s.sh_offset < s.sh_size) {
            curr_position.offset = off - s.sh_offset;
            return true;
        }
    }
    for (u32 i = 0; i < section_count; i++) {
        const Elf64_Shdr& s = section_headers[i];
        // SHT_NOBITS sections are skipped.
        if (s.sh_type == SHT_NOBITS) continue;  // no bytes in the file
        if (s.sh_offset <= off && off - s.sh_offset < s.sh_size) {
            // The position becomes section-relative.
            curr_position = {int32_t(i), off - s.sh_offset};
            return true;
        }
    }
    // An offset outside every section keeps the raw file offset with section -1.
    curr_position = {-1, off};
    return false;
}

bool elf_reader::seek_to_position(int section, i64 offset) {
    u64 at = 0;
    if (section >= 0) {
        // An offset equal to the section size is allowed and stands for its end.
        if (u32(section) >= section_count || offset < 0) return false;
        const Elf64_Shdr& s = section_headers[section];
        if (u64(offset) > s.sh_size) return false;
        // The check below rejects a sum that wrapped, or one past INT64_MAX.
        at = s.sh_offset + u64(offset);
        // A section placed beyond what a stream can address cannot be reached.
        if (at < s.sh_offset || at > u64(INT64_MAX)) return false;
    } else if (section == -1 && offset >= 0) {
        at = u64(offset);
    } else {
        return false;
    }
    if (!file || gen_fseek64(file, i64(at), SEEK_SET) != 0) return false;
    // curr_position changes only after the seek succeeds.
    curr_position = {section, u64(offset)};
    return true;
}

u64 elf_reader::readBytes(u64 n, void* buffer) {
    if (n == 0) return 0;
    i64 got = gen_safe_fread64(filename, buffer, 1, n, file);
    if (got <= 0) return 0;
    // The position moves by the bytes really read; on a failed read it stays as it was.
    curr_position.offset += u64(got);
    return u64(got);
}

u32 elf_reader::readU24() {
    u32 b[3];
    for (u32& v : b) {
        // A byte past EOF reads as 0xFF, and the position still moves by 3. Bytes 01 02 03 give
        // 0x010203 big-endian and 0x030201 little-endian.
        int c = std::getc(file);
        v = c == EOF ? 0xFF : u32(c);
    }
    curr_position.offset += 3;
    return big_endian ? (b[0] << 16) | (b[1] << 8) | b[2] : (b[2] << 16) | (b[1] << 8) | b[0];
}

int elf_reader::alignPosition(int n) {
    if (n <= 0) return 0;
    int skipped = 0;
    // Alignment is measured on the section-relative offset, not the file offset.
    while (curr_position.offset % u64(n) != 0) {
        std::getc(file);
        curr_position.offset++;
        skipped++;
    }
    return skipped;
}

// Returns the string length when it fits, or otherwise the bytes needed including its NUL. With
// size 4, "abc" returns 3 and "abcd" returns 5 while storing "abc".
int elf_reader::readString(char* buffer, int size) {
    int cap = size > 0 ? size - 1 : 0;
    int stored = 0;
    u64 consumed = 0;
    bool ended = false;
    while (stored < cap) {
        int c = std::getc(file);
        // The end of the file ends the string as well (past it nothing can
        // ever terminate it).
        if (c == EOF) {
            ended = true;
            break;
        }
        consumed++;
        if (c == 0) {
            ended = true;
            break;
        }
        buffer[stored++] = char(c);
    }
    if (size > 0) buffer[stored] = 0;
    curr_position.offset += consumed;
    if (ended) return stored;
    bool in_section = curr_position.section >= 0 && u32(curr_position.section) < section_count;
    // Inside a section the overflow scan stops at the section's size; outside any section only EOF
    // or a NUL stops it.
    u64 limit = in_section ? section_headers[curr_position.section].sh_size : ~u64(0);
    while (curr_position.offset < limit) {
        int c = std::getc(file);
        if (c == EOF) break;
        curr_position.offset++;
        consumed++;
        if (c == 0) {
            // The NUL came right after a full buffer, so the string was not cut.
            if (consumed == u64(stored) + 1) return stored;  // it just fitted
            break;
        }
    }
    return consumed > u64(INT_MAX) ? INT_MAX : int(consumed);
}

// Each handle keeps its own saved position. With only_one_handle all handles share one stream that
// is re-seeked; otherwise each handle gets its own stream, opened by name on first use.
void elf_reader::switch_to_handle(int number) {
    ELF_READER_CHECK(number >= 0 && number < max_handles, "number >= 0 && number < max_handles");
    ELF_READER_CHECK(filename != nullptr || only_one_handle, "filename != NULL || only_one_handle");
    handle_positions[current_handle] = curr_position;
    if (handles[number]) {
        curr_position = handle_positions[number];
        if (only_one_handle) {
            ELF_READER_ASSERT(seek_to_position(curr_position), "seek_to_position(curr_position)");
        } else {
            file = handles[number];
        }
    } else {
        curr_position = {-1, 0};
        if (!only_one_handle) {
            FILE* opened = gen_vp_fopen_resolved(filename, "rb");
            // If the open fails, the handle in use and its position stay unchanged.
            if (!opened) {
                elf_reader_report(true, 0, "elf_reader::switch_to_handle: cannot open `%s': %s", filename,
                                  std::strerror(errno));
                // Stay on the handle in use.
                curr_position = handle_positions[current_handle];
                return;
            }
            file = opened;
            // The new stream is read with the reader's byte order.
            genelf_set_stream_endian(file, big_endian ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE);
        } else {
            ELF_READER_ASSERT(seek_to_position(-1, 0), "seek_to_position(curr_position)");
        }
        handles[number] = file;
    }
    current_handle = number;
}

// Hex dump from just before curr_position to 64 bytes after it, limited to the current section.
// Carets mark the current byte in both the hex and the character columns, and the file offset is
// restored at the end.
void elf_reader::dump() {
    gen_fprintf(stdout, "Elf reader at %p reading \"%s\":\n", static_cast<void*>(this),
                filename ? filename : "unknown filename");
    i64 pos = gen_ftell64(file);
    u64 F = pos > 0 ? u64(pos) : 0;
    gen_fprintf(stdout, "  File offset:     0x%I64x\n", F);
    bool in_section = curr_position.section >= 0 && u32(curr_position.section) < section_count;
    u64 base = 0, end = ~u64(0);
    if (in_section) {
        const char* n = sectionName(u32(curr_position.section));
        gen_fprintf(stdout, "  Section offset:  Section %d (%s), offset 0x%I64x\n", curr_position.section, n ? n : "",
                    curr_position.offset);
        base = section_headers[curr_position.section].sh_offset;
        end = section_headers[curr_position.section].sh_size;
    }
    u64 P = curr_position.offset;
    // Rows follow the stream offset modulo 16. s starts one full row plus L before P; near the
    // start, blank cells pad the first row instead. For P=3 and L=5 there are 2 blanks and the
    // byte at P lands in cell 5.
    u64 L = F % 16;
    u64 s = 0;
    u64 blanks = 0;
    if (L + 16 <= P) {
        s = P - L - 16;
    } else {
        blanks = (L - P) & 15;
    }
    // Seeks to the start of the dump only when that offset can be reached.
    if (base + s <= u64(INT64_MAX)) gen_fseek64(file, i64(base + s), SEEK_SET);
    while (s < end && s < P + 64) {
        u8 bytes[16];
        int cells = 0;
        u64 first = s;
        int nbytes = 0;
        while (int(blanks) + nbytes < 16 && s + u64(nbytes) < end) {
            int c = std::getc(file);
            if (c == EOF) break;
            bytes[nbytes++] = u8(c);
        }
        if (nbytes == 0) break;
        cells = int(blanks) + nbytes;
        char prefix[64];
        int plen = gen_snprintf(prefix, sizeof prefix, "%08I64x: %06I64x: ", base + first, first);
        gen_fprintf(stdout, "%s", prefix);
        int marker = -1;
        int hex_col = 0, col = 0;
        for (int c = 0; c < cells; c++) {
            bool blank = c < int(blanks);
            if (!blank && first + u64(c - int(blanks)) == P) {
                marker = c;
                hex_col = col;
            }
            if (blank) {
                gen_fprintf(stdout, "%s", (c & 1) ? "   " : "  ");
            } else {
                gen_fprintf(stdout, "%02x%s", bytes[c - int(blanks)], (c & 1) ? " " : "");
            }
            // Each cell takes two hex digits, and each odd cell adds a space, grouping bytes in
            // pairs.
            col += 2 + (c & 1);
        }
        gen_fprintf(stdout, " ");
        for (int c = 0; c < cells; c++) {
            if (c < int(blanks)) {
                gen_fprintf(stdout, " ");
            } else {
                u8 b = bytes[c - int(blanks)];
                gen_fprintf(stdout, "%c", std::isprint(b) ? b : '.');
            }
        }
        gen_fprintf(stdout, "\n");
        if (marker >= 0) {
            int caret1 = plen + hex_col;
            // The second caret lands in the character column, after the hex area and its
            // separating space.
            int caret2 = plen + col + 1 + marker;
            gen_fprintf(stdout, "%*s^%*s^\n", caret1, "", caret2 - caret1 - 1, "");
        }
        s += u64(nbytes);
        blanks = 0;
    }
    gen_fprintf(stdout, "\n\n");
    std::fflush(stdout);
    // Seeks back to the saved offset, which also resets curr_position.
    seekToFileOffset(F);
}
