// elf_reader: random access to one ELF file: its headers, sections, segments
// and symbol tables in memory; positioning by file offset, by offset inside a
// section or by target address; reads of bytes, words and strings; address to
// section translation (dropping sections whose ranges overlap); up to four
// handles on the same file; symbol maps, symbolic references and the
// relocations of a section.
//
// The reader is built on the genelf library. Its position `curr_position`
// always matches the stream's position, relative to the current section (or
// to the start of the file when the section is -1); a caller that reads
// through genelf functions on `file` directly advances it itself.
#pragma once

#include <cstdio>

#include "base/gen_types.h"
#include "formats/elf/genelf.h"
#include "util/sorted_map.h"

// A place in the file: an offset inside a section, or (section -1) a file
// offset or an untranslated address.
struct elf_position {
    int32_t section = -1;
    u64 offset = 0;
};
inline elf_position operator+(elf_position p, i64 n) { return {p.section, p.offset + u64(n)}; }
inline elf_position operator+(i64 n, elf_position p) { return {p.section, p.offset + u64(n)}; }
inline bool operator==(const elf_position& a, const elf_position& b) {
    return a.section == b.section && a.offset == b.offset;
}

// A symbol plus a value, or (symbol -1) an absolute address.
struct elf_reference {
    int32_t symbol = -1;
    u64 value = 0;
};
inline bool operator==(const elf_reference& a, const elf_reference& b) {
    return a.symbol == b.symbol && a.value == b.value;
}

// Text forms in a static buffer that the next call overwrites:
// "SecOff:%d:0x%I64x" / "NoSec:0x%I64x" and "%d:0x%I64x" / "0x%I64x".
const char* elf_position_text(elf_position p);
const char* elf_reference_text(elf_reference r);

class elf_reader;

// The reader's symbol tables: static (SHT_SYMTAB) and dynamic (SHT_DYNSYM).
// Each string table carries one zero byte after its size.
class elf_symbol_table {
public:
    elf_reader* reader = nullptr;
    int32_t static_count = 0;
    genelf_xsymbol* static_symbols = nullptr;
    u64 static_strings_size = 0;
    char* static_strings = nullptr;
    int32_t dynamic_count = 0;
    genelf_xsymbol* dynamic_symbols = nullptr;
    u64 dynamic_strings_size = 0;
    char* dynamic_strings = nullptr;

    void load(elf_reader* r);
    static void destroy(elf_symbol_table* table, int flags);
    void replace(const elf_symbol_table* source);
};

// Order of the address map: (st_shndx, st_value), both unsigned.
struct elf_symbol_address_less {
    bool operator()(const genelf_xsymbol* a, const genelf_xsymbol* b) const;
};
typedef SortedMap<const char*, genelf_xsymbol*, SortedMapStrLess> elf_symbol_name_map;
typedef SortedMap<genelf_xsymbol*, void, elf_symbol_address_less> elf_symbol_address_map;
// A filter returning true excludes the symbol.
typedef bool (*elf_symbol_filter)(const genelf_xsymbol* symbol, const char* name);
typedef bool (*elf_section_filter)(const Elf64_Shdr* section);

class elf_reader {
public:
    static constexpr int max_handles = 4;

    const char* (*error_text)(int code) = nullptr;
    Elf64_Shdr** section_address_table = nullptr;
    u32 section_address_table_count = 0;
    u32 section_address_table_capacity = 0;
    bool section_address_table_built = false;
    Elf64_Phdr** pheader_offset_table = nullptr;
    u32 pheader_offset_table_count = 0;
    u32 pheader_offset_table_capacity = 0;
    bool pheader_offset_table_built = false;
    bool symbols_from_secondary = false;
    char* filename = nullptr;
    FILE* file = nullptr;
    genelf_xheader* header = nullptr;
    Elf64_Phdr* program_headers = nullptr;
    Elf64_Shdr* section_headers = nullptr;
    char* section_names = nullptr;
    elf_symbol_table* symbols = nullptr;
    bool big_endian = false;
    int elf_class = 0;
    bool relocatable = false;
    bool owns_file = false;
    u32 pc_relative_reloc_type = 0;
    bool only_one_handle = false;
    bool use_physical_addresses = false;
    bool ignore_rela_addends = false;
    u32 code_unit_size = 1;
    u32 data_unit_size = 1;
    bool executable_sections_only = false;
    int error_code = 0;
    elf_position curr_position;
    FILE* handles[max_handles] = {nullptr, nullptr, nullptr, nullptr};
    elf_position handle_positions[max_handles];
    int current_handle = 0;
    // Sizes kept for bounds checks: the section count (0 when the section
    // headers could not be read) and the size of the section-name table.
    u32 section_count = 0;
    u64 section_names_size = 0;

    // --- making and ending ---------------------------------------------------
    static elf_reader* open(const char* filename, int* error);
    static elf_reader* fromStream(FILE* f, int* error, const char* filename, bool owns_file);
    static void destroy(elf_reader* reader, int flags);
    static void discard(elf_reader* reader);
    static const char* errorText(int code);
    void reportError();

    // --- queries ---------------------------------------------------------------
    bool isRelocatable() const;
    bool isExecutable() const;
    const char* typeName() const;
    u32 addressUnitSize(u64 sh_flags) const;
    const char* sectionName(u32 index) const;  // null when out of range
    Elf64_Shdr* findSectionByName(u32* index, const char* name);
    void buildSectionAddressTable(elf_section_filter filter = nullptr);
    int sectionAtAddress(u64 address);
    void buildPheaderOffsetTable();
    Elf64_Phdr* segmentAtFileOffset(u64 offset);
    u64 positionToVirtualAddress(elf_position p);
    u64 positionToAddress(elf_position p);
    bool addressToSectionOffset(elf_position* out, u64 address, int section_hint);

    // --- positioning and reading -------------------------------------------------
    bool seekToFileOffset(u64 file_offset);
    bool seekToAddress(u64 file_offset) { return seekToFileOffset(file_offset); }
    bool seek_to_position(int section, i64 offset);
    bool seek_to_position(elf_position p) { return seek_to_position(p.section, i64(p.offset)); }
    bool seekInSection(int section, i64 offset) { return seek_to_position(section, offset); }
    bool seekInSection(elf_position p) { return seek_to_position(p); }
    u64 readBytes(u64 n, void* buffer);
    u32 readU24();
    int alignPosition(int n);
    int readString(char* buffer, int size);
    void switch_to_handle(int number);
    void dump();

    // --- symbols ----------------------------------------------------------------
    genelf_xsymbol* symbolAt(int i) const;
    int symbolIndex(const genelf_xsymbol* symbol) const;
    const char* symbolName(const genelf_xsymbol* symbol) const;
    const char* dynamicSymbolName(const genelf_xsymbol* symbol) const;
    void takeSymbolsFrom(elf_reader* secondary);
    void buildSymbolMaps(elf_symbol_name_map* names, elf_symbol_address_map* addresses);
    void buildSymbolMapsFiltered(elf_symbol_name_map* names, elf_symbol_address_map* addresses,
                                 elf_symbol_filter filter);
    void buildDynamicSymbolMaps(elf_symbol_name_map* names, elf_symbol_address_map* addresses);
    static int compare_by_address(const genelf_xsymbol* a, const genelf_xsymbol* b);

    bool symbolToPosition(elf_position* out, const genelf_xsymbol* symbol, u64 offset);
    bool seekToSymbol(const genelf_xsymbol* symbol, u64 offset);
    u64 symbolToVirtualAddress(const genelf_xsymbol* symbol, u64 offset);
    u64 symbolToAddress(const genelf_xsymbol* symbol, u64 offset);
    bool referenceToSymbol(elf_reference* out, const genelf_xsymbol* symbol, bool absolute);
    bool resolveReference(elf_position* out, elf_reference ref, int section_hint);
    bool resolveReferenceInSection(elf_position* out, elf_reference ref, const char* section_name);
    bool referenceSection(u32* section, elf_reference ref);
    bool referenceOffset(u64* offset, elf_reference ref, int section_hint);
    bool symbolReferenceOffset(u64* offset, elf_reference ref, int section_hint);
    bool referenceDifference(i64* out, elf_reference a, elf_reference b);

private:
    elf_reader();
    ~elf_reader();
    void releaseAll();
};

// The reader's reporting routine: severity 2 shows nothing; otherwise the
// text goes to the message hook (code 1 internal, 4 severity 1, 3 severity
// 0) and severity 0 ends the process with code 1 through the exit hook.
void elf_reader_report(bool internal, int severity, const char* format, ...);
void elf_reader_print_error(const char* filename, const char* text);

// Sorting and search of the reader's pointer tables (by p_offset, by sh_addr).
// The search gives the first entry whose key equals the key's, else the last
// entry with a smaller key, else -1.
void ptr_array_sort(Elf64_Phdr** begin, Elf64_Phdr** end);
int ptr_array_bsearch(Elf64_Phdr* const* array, int count, Elf64_Phdr* const* key);
void ptr_array_sort_by_addr(Elf64_Shdr** begin, Elf64_Shdr** end);
int ptr_array_bsearch_by_addr(Elf64_Shdr* const* array, int count, Elf64_Shdr* const* key);

// Symbol lookups in the caller's maps (see elf_reader::buildSymbolMaps).
genelf_xsymbol* elf_symbol_by_name(elf_symbol_name_map* map, const char* name, const char** stored_name);
genelf_xsymbol* elf_symbol_at_position(elf_symbol_address_map* map, elf_reader* reader, elf_position p);
genelf_xsymbol* elf_symbol_at_or_before_position(elf_symbol_address_map* map, elf_reader* reader, elf_position p);
genelf_xsymbol* elf_nearest_symbol(elf_symbol_address_map* map, elf_reader* reader, elf_position p);
genelf_xsymbol* elf_symbol_at_reference(elf_symbol_address_map* map, elf_reader* reader, elf_reference r);
genelf_xsymbol* elf_symbol_at_or_before_reference(elf_symbol_address_map* map, elf_reader* reader, elf_reference r);
genelf_xsymbol* elf_nearest_symbol_to_reference(elf_symbol_address_map* map, elf_reader* reader, elf_reference r);

// The relocations of one section, applied to words read from it.
struct elf_relocation_entry {
    u64 info = 0;  // symbol index in the upper 32 bits, type in the lower 32
    i64 addend = 0;
};

class elf_relocation_table {
public:
    explicit elf_relocation_table(elf_reader* r) : reader(r) {}

    elf_reader* reader;
    SortedMap<u64, elf_relocation_entry> relocations;
    bool rela = false;
    u32 target_section = 0;

    bool load(u32 target);
    bool resolve(elf_reference* out, u64 place, u64 value);
    u32 typeAt(u64 offset);
    bool readWord32(elf_reference* out);
    bool readAddress(elf_reference* out);
    bool readPosition(elf_position* out, const char* section_name);
};
