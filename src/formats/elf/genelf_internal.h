// Helpers shared by the genelf library's source files (not for callers).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/gen_types.h"
#include "formats/elf/genelf.h"

// Releases a block through the process-wide free hook (null allowed).
void genelf_release(void* block);
// Seeks to offset from the start of the stream; a failure is reported
// (genelf_error "seek failed") and gives false, never an exit.
bool genelf_seek(FILE* f, u64 offset);
// Skips n bytes of the stream (entry padding).
void genelf_skip(FILE* f, u64 n);
// Seeks to offset (unless no_seek) and checks that count entries of entsize
// bytes lie inside the stream; otherwise reports "read failed, unexpected EOF"
// and returns false, so no table is allocated for bytes that do not exist.
// record (when not 0) is the size of the last entry's record without the
// padding that an entry size larger than the record adds.
bool genelf_seek_table(FILE* f, u64 offset, bool no_seek, u64 count, u64 entsize, u64 record = 0);
// out, or a new array of count records of size bytes (null for count 0).
void* genelf_alloc_array(void* out, u64 count, u64 size);
// Probes the class at base, reads the extended header there and the section
// header table; false (with *headers released or null) on any failure.
bool genelf_read_image_tables(FILE* f, u64 base, int* bits, genelf_xheader* xh, Elf64_Shdr** headers);
// size bytes at offset with a zero byte after them; null when they are not
// all in the stream.
char* genelf_read_table(FILE* f, u64 offset, u64 size);
// The image at the stream's position: its start, class, extended header,
// section headers (sh_offset relative to the start) and the section-name
// table (zero-terminated one byte past its sh_size). Returns the section
// count, or 0 with nothing allocated.
u32 genelf_load_sections(FILE* f, u64* start, int* bits, genelf_xheader* xh, Elf64_Shdr** headers,
                         char** names);
// The name of a section in a name table of names_size bytes, or null when
// its sh_name lies outside the table.
inline const char* genelf_name_in_table(const char* names, u64 names_size, const Elf64_Shdr& s) {
    return names && s.sh_name < names_size ? names + s.sh_name : nullptr;
}

// ---------------------------------------------------------------------------
// Record layouts
// ---------------------------------------------------------------------------
//
// Each ELF record is described once, as the list of its fields in file order
// (each field's place in the in-memory struct and its width, which is also
// its width in the file). Both classes are read and written through these
// descriptions, so the ELF32 and ELF64 forms of a record cannot drift apart.

// How a field's value changes width between the classes.
enum genelf_form : u32 {
    GENELF_UNSIGNED = 0,  // zero-extended; narrowing checks the high bytes
    GENELF_SIGNED = 1,    // sign-extended (addends, dynamic tags); narrowing checks the range
    GENELF_RINFO = 2,     // relocation info: ELF32 sym << 8 | type, ELF64 sym << 32 | type
};

struct genelf_field {
    u32 offset;  // in the struct
    u32 size;    // 1, 2, 4 or 8 bytes, the same in the file
    u32 form;    // genelf_form
};

#define GENELF_FIELD_AS(Record, member, form) \
    genelf_field{u32(offsetof(Record, member)), u32(sizeof(Record::member)), form}
#define GENELF_FIELD(Record, member) GENELF_FIELD_AS(Record, member, GENELF_UNSIGNED)

template <class Record>
struct genelf_layout;  // static constexpr genelf_field fields[]

// The byte-order integer I/O of n bytes (1, 2, 4 or 8), as genelf_read_u32
// and genelf_write_u32 are for 4.
u64 genelf_read_uint(FILE* f, u32 n);
void genelf_write_uint(FILE* f, u64 value, u32 n);

// The size of a record in the file: its fields, no padding.
template <class Record>
constexpr u32 genelf_record_size() {
    u32 total = 0;
    for (const genelf_field& field : genelf_layout<Record>::fields) total += field.size;
    return total;
}

// An unsigned integer of size bytes (1, 2, 4 or 8) stored at at, in the
// host's own representation.
inline void genelf_store_uint(char* at, u32 size, u64 v) {
    u8 b1 = u8(v);
    u16 b2 = u16(v);
    u32 b4 = u32(v);
    std::memcpy(at, size == 1 ? static_cast<const void*>(&b1) : size == 2 ? static_cast<const void*>(&b2)
                              : size == 4 ? static_cast<const void*>(&b4) : static_cast<const void*>(&v), size);
}
inline u64 genelf_load_uint(const char* at, u32 size) {
    u8 b1;
    u16 b2;
    u32 b4;
    u64 b8;
    void* to = size == 1 ? static_cast<void*>(&b1) : size == 2 ? static_cast<void*>(&b2)
             : size == 4 ? static_cast<void*>(&b4) : static_cast<void*>(&b8);
    std::memcpy(to, at, size);
    return size == 1 ? b1 : size == 2 ? b2 : size == 4 ? b4 : b8;
}

template <class Record>
void genelf_read_record(FILE* f, Record* r) {
    for (const genelf_field& field : genelf_layout<Record>::fields)
        genelf_store_uint(reinterpret_cast<char*>(r) + field.offset, field.size, genelf_read_uint(f, field.size));
}

template <class Record>
void genelf_write_record(FILE* f, const Record* r) {
    for (const genelf_field& field : genelf_layout<Record>::fields)
        genelf_write_uint(f, genelf_load_uint(reinterpret_cast<const char*>(r) + field.offset, field.size), field.size);
}

// count records from offset (no seek when no_seek), entries entsize bytes
// apart (0: the record's own size; a smaller one fails), into out or a new
// array; null on failure (nothing allocated is left behind).
template <class Record>
Record* genelf_read_records(FILE* f, Record* out, u64 count, u64 offset, bool no_seek, u64 entsize) {
    constexpr u32 size = genelf_record_size<Record>();
    if (entsize == 0) entsize = size;
    if (entsize < size) return nullptr;
    if (!genelf_seek_table(f, offset, no_seek, count, entsize, size)) return nullptr;
    if (count == 0) return out;
    Record* r = static_cast<Record*>(genelf_alloc_array(out, count, sizeof(Record)));
    if (!r) return nullptr;
    for (u64 i = 0; i < count; i++) {
        genelf_read_record(f, &r[i]);
        genelf_skip(f, entsize - size);
    }
    return r;
}

template <class Record>
int genelf_write_records(FILE* f, const Record* r, u64 count) {
    if (!r) return 1;
    for (u64 i = 0; i < count; i++) genelf_write_record(f, &r[i]);
    return 1;
}

// The file header after e_ident: the same fields in both classes.
#define GENELF_EHDR_FIELDS(R)                                                                                    \
    GENELF_FIELD(R, e_type), GENELF_FIELD(R, e_machine), GENELF_FIELD(R, e_version), GENELF_FIELD(R, e_entry),  \
        GENELF_FIELD(R, e_phoff), GENELF_FIELD(R, e_shoff), GENELF_FIELD(R, e_flags), GENELF_FIELD(R, e_ehsize), \
        GENELF_FIELD(R, e_phentsize), GENELF_FIELD(R, e_phnum), GENELF_FIELD(R, e_shentsize),                    \
        GENELF_FIELD(R, e_shnum), GENELF_FIELD(R, e_shstrndx)
template <> struct genelf_layout<Elf32_Ehdr> { static constexpr genelf_field fields[] = {GENELF_EHDR_FIELDS(Elf32_Ehdr)}; };
template <> struct genelf_layout<Elf64_Ehdr> { static constexpr genelf_field fields[] = {GENELF_EHDR_FIELDS(Elf64_Ehdr)}; };
// ELF32 keeps p_flags sixth, ELF64 second (for the alignment of the 8-byte fields).
template <> struct genelf_layout<Elf32_Phdr> {
    static constexpr genelf_field fields[] = {
        GENELF_FIELD(Elf32_Phdr, p_type),   GENELF_FIELD(Elf32_Phdr, p_offset), GENELF_FIELD(Elf32_Phdr, p_vaddr),
        GENELF_FIELD(Elf32_Phdr, p_paddr),  GENELF_FIELD(Elf32_Phdr, p_filesz), GENELF_FIELD(Elf32_Phdr, p_memsz),
        GENELF_FIELD(Elf32_Phdr, p_flags),  GENELF_FIELD(Elf32_Phdr, p_align),
    };
};
template <> struct genelf_layout<Elf64_Phdr> {
    static constexpr genelf_field fields[] = {
        GENELF_FIELD(Elf64_Phdr, p_type),   GENELF_FIELD(Elf64_Phdr, p_flags),  GENELF_FIELD(Elf64_Phdr, p_offset),
        GENELF_FIELD(Elf64_Phdr, p_vaddr),  GENELF_FIELD(Elf64_Phdr, p_paddr),  GENELF_FIELD(Elf64_Phdr, p_filesz),
        GENELF_FIELD(Elf64_Phdr, p_memsz),  GENELF_FIELD(Elf64_Phdr, p_align),
    };
};
#define GENELF_SHDR_FIELDS(R)                                                                          \
    GENELF_FIELD(R, sh_name), GENELF_FIELD(R, sh_type), GENELF_FIELD(R, sh_flags), GENELF_FIELD(R, sh_addr), \
        GENELF_FIELD(R, sh_offset), GENELF_FIELD(R, sh_size), GENELF_FIELD(R, sh_link), GENELF_FIELD(R, sh_info), \
        GENELF_FIELD(R, sh_addralign), GENELF_FIELD(R, sh_entsize)
template <> struct genelf_layout<Elf32_Shdr> { static constexpr genelf_field fields[] = {GENELF_SHDR_FIELDS(Elf32_Shdr)}; };
template <> struct genelf_layout<Elf64_Shdr> { static constexpr genelf_field fields[] = {GENELF_SHDR_FIELDS(Elf64_Shdr)}; };
// ELF32 symbols: value and size before info; ELF64: after st_shndx.
template <> struct genelf_layout<Elf32_Sym> {
    static constexpr genelf_field fields[] = {
        GENELF_FIELD(Elf32_Sym, st_name), GENELF_FIELD(Elf32_Sym, st_value), GENELF_FIELD(Elf32_Sym, st_size),
        GENELF_FIELD(Elf32_Sym, st_info), GENELF_FIELD(Elf32_Sym, st_other), GENELF_FIELD(Elf32_Sym, st_shndx),
    };
};
template <> struct genelf_layout<Elf64_Sym> {
    static constexpr genelf_field fields[] = {
        GENELF_FIELD(Elf64_Sym, st_name),  GENELF_FIELD(Elf64_Sym, st_info),  GENELF_FIELD(Elf64_Sym, st_other),
        GENELF_FIELD(Elf64_Sym, st_shndx), GENELF_FIELD(Elf64_Sym, st_value), GENELF_FIELD(Elf64_Sym, st_size),
    };
};
#define GENELF_REL_FIELDS(R) GENELF_FIELD(R, r_offset), GENELF_FIELD_AS(R, r_info, GENELF_RINFO)
template <> struct genelf_layout<Elf32_Rel> { static constexpr genelf_field fields[] = {GENELF_REL_FIELDS(Elf32_Rel)}; };
template <> struct genelf_layout<Elf64_Rel> { static constexpr genelf_field fields[] = {GENELF_REL_FIELDS(Elf64_Rel)}; };
#define GENELF_RELA_FIELDS(R) GENELF_REL_FIELDS(R), GENELF_FIELD_AS(R, r_addend, GENELF_SIGNED)
template <> struct genelf_layout<Elf32_Rela> { static constexpr genelf_field fields[] = {GENELF_RELA_FIELDS(Elf32_Rela)}; };
template <> struct genelf_layout<Elf64_Rela> { static constexpr genelf_field fields[] = {GENELF_RELA_FIELDS(Elf64_Rela)}; };
#define GENELF_DYN_FIELDS(R) GENELF_FIELD_AS(R, d_tag, GENELF_SIGNED), GENELF_FIELD(R, d_un)
template <> struct genelf_layout<Elf32_Dyn> { static constexpr genelf_field fields[] = {GENELF_DYN_FIELDS(Elf32_Dyn)}; };
template <> struct genelf_layout<Elf64_Dyn> { static constexpr genelf_field fields[] = {GENELF_DYN_FIELDS(Elf64_Dyn)}; };
// Line fixes: a 4-byte kind, three address-size words, a 4-byte word.
#define GENELF_LINEFIX_FIELDS(R) \
    GENELF_FIELD(R, kind), GENELF_FIELD(R, words[0]), GENELF_FIELD(R, words[1]), GENELF_FIELD(R, words[2]), \
        GENELF_FIELD(R, last)
template <> struct genelf_layout<genelf_linefix32> {
    static constexpr genelf_field fields[] = {GENELF_LINEFIX_FIELDS(genelf_linefix32)};
};
template <> struct genelf_layout<genelf_linefix> {
    static constexpr genelf_field fields[] = {GENELF_LINEFIX_FIELDS(genelf_linefix)};
};

static_assert(genelf_record_size<Elf32_Ehdr>() + EI_NIDENT == 52 && genelf_record_size<Elf64_Ehdr>() + EI_NIDENT == 64);
static_assert(genelf_record_size<Elf32_Phdr>() == 32 && genelf_record_size<Elf64_Phdr>() == 56);
static_assert(genelf_record_size<Elf32_Shdr>() == 40 && genelf_record_size<Elf64_Shdr>() == 64);
static_assert(genelf_record_size<Elf32_Sym>() == 16 && genelf_record_size<Elf64_Sym>() == 24);
static_assert(genelf_record_size<Elf32_Rela>() == 12 && genelf_record_size<Elf64_Rela>() == 24);
static_assert(genelf_record_size<Elf32_Dyn>() == 8 && genelf_record_size<Elf64_Dyn>() == 16);
static_assert(genelf_record_size<genelf_linefix32>() == 20 && genelf_record_size<genelf_linefix>() == 32);

// The fields of a record in one order common to both classes (for the
// records whose file order differs between them, a list of its own), so that
// widening and narrowing pair field with field.
template <class Record>
struct genelf_common_order : genelf_layout<Record> {};
template <> struct genelf_common_order<Elf32_Phdr> {
    static constexpr genelf_field fields[] = {
        GENELF_FIELD(Elf32_Phdr, p_type),   GENELF_FIELD(Elf32_Phdr, p_flags),  GENELF_FIELD(Elf32_Phdr, p_offset),
        GENELF_FIELD(Elf32_Phdr, p_vaddr),  GENELF_FIELD(Elf32_Phdr, p_paddr),  GENELF_FIELD(Elf32_Phdr, p_filesz),
        GENELF_FIELD(Elf32_Phdr, p_memsz),  GENELF_FIELD(Elf32_Phdr, p_align),
    };
};
template <> struct genelf_common_order<Elf32_Sym> {
    static constexpr genelf_field fields[] = {
        GENELF_FIELD(Elf32_Sym, st_name),  GENELF_FIELD(Elf32_Sym, st_info),  GENELF_FIELD(Elf32_Sym, st_other),
        GENELF_FIELD(Elf32_Sym, st_shndx), GENELF_FIELD(Elf32_Sym, st_value), GENELF_FIELD(Elf32_Sym, st_size),
    };
};

// A relocation info word of from_size bytes (4: ELF32, 8: ELF64) in the
// other class's form; a symbol index or type too wide for ELF32 reports
// "ELF file overflow" (and is cut).
u64 genelf_convert_rinfo(u64 info, u32 from_size, u32 to_size);

// One field's value, read at from's width, for to's width; a value that does
// not fit reports "ELF file overflow" (and is cut when stored).
inline u64 genelf_convert_value(u64 v, const genelf_field& from, const genelf_field& to) {
    if (from.form == GENELF_RINFO) return genelf_convert_rinfo(v, from.size, to.size);
    if (from.form == GENELF_SIGNED) {
        const u32 unused = 64 - 8 * from.size;
        const i64 s = i64(v << unused) >> unused;
        if (to.size < 8) {
            const i64 limit = i64(1) << (8 * to.size - 1);
            if (s < -limit || s >= limit) genelf_overflow();
        }
        return u64(s);
    }
    if (to.size < 8 && v >> (8 * to.size) != 0) genelf_overflow();
    return v;
}

template <size_t N>
constexpr bool genelf_same_forms(const genelf_field (&a)[N], const genelf_field (&b)[N]) {
    for (size_t k = 0; k < N; k++)
        if (a[k].form != b[k].form) return false;
    return true;
}

// Copies count records of one class into the other, field by field, each
// field widened or narrowed by its form. out, or a new array; null for no
// input.
template <class To, class From>
To* genelf_convert_records(To* out, const From* in, u64 count) {
    constexpr auto& from = genelf_common_order<From>::fields;
    constexpr auto& to = genelf_common_order<To>::fields;
    static_assert(sizeof from / sizeof from[0] == sizeof to / sizeof to[0]);
    static_assert(genelf_same_forms(from, to));
    if (!in || count == 0) return out;
    To* r = static_cast<To*>(genelf_alloc_array(out, count, sizeof(To)));
    if (!r) return nullptr;
    for (u64 i = 0; i < count; i++) {
        for (size_t k = 0; k < sizeof from / sizeof from[0]; k++) {
            const u64 v = genelf_load_uint(reinterpret_cast<const char*>(&in[i]) + from[k].offset, from[k].size);
            genelf_store_uint(reinterpret_cast<char*>(&r[i]) + to[k].offset, to[k].size,
                              genelf_convert_value(v, from[k], to[k]));
        }
    }
    return r;
}
