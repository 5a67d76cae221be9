// genelf: plain functions that read and write ELF object files of both
// classes (ELF32, ELF64) and both byte orders, with extended section
// numbering and SHT_SYMTAB_SHNDX.
//
// Every record is kept in memory in the ELF64 layout; ELF32 records are
// widened when read and narrowed (with overflow checks) when written. Each
// record kind has a raw reader/writer per class and a class-generic function
// taking the class (32 or 64) as its last argument. The raw readers and
// writers of both classes go through one description of each record's fields
// (genelf_internal.h), so the two classes cannot drift apart.
//
// Conventions:
// - A reader given a null output allocates the array (genelf_malloc) and the
//   caller releases it through gen_alloc_hooks.free_fn; on failure a reader
//   releases what it allocated itself and returns null.
// - A file offset of all ones (0xFFFFFFFF for the ELF32 raw readers, 2^64-1
//   elsewhere) means "read at the stream's current position".
// - Entry size 0 means the record's own size; a smaller size fails; a larger
//   one skips the extra bytes after each entry.
// - Fields are read one byte at a time in the byte order of their stream,
//   which reading the stream's file header sets, so files of both orders can
//   be open at once; they are written in the order genelf_set_endian (or the
//   last header read) sets. A byte read past the end of the stream counts as
//   0xFF.
// - Failures are reported through genelf_error, and never end the process:
//   the failing function returns its failure value, the error-flag variable
//   (genelf_set_error_flag), when one is registered, reads -1, and
//   genelf_last_error tells what went wrong.
// - Files are untrusted: a table whose offset or extent lies beyond the end of
//   a seekable stream is refused ("read failed, unexpected EOF") before any
//   memory is allocated for it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdio>

#include "base/gen_types.h"

// The file header with extended numbering applied: e_shnum and e_shstrndx
// are the true values (from section header 0 when the 16-bit fields overflow).
struct genelf_xheader {
    unsigned char e_ident[EI_NIDENT];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u32 e_shnum;
    u32 e_shstrndx;
};

// A symbol with its section index in the internal form: reserved file indices
// 0xFF00..0xFFFF become 0xFFFFFF00..0xFFFFFFFF; indices taken from a
// SYMTAB_SHNDX section keep their value.
struct genelf_xsymbol {
    u32 st_name;
    u8 st_info;
    u8 st_other;
    u32 st_shndx;
    u64 st_value;
    u64 st_size;
};

// Line-fix record of the compiler's object files: in the file a 4-byte kind,
// three address-size words and a 4-byte word (20 bytes ELF32, 32 bytes ELF64).
struct genelf_linefix32 {
    u32 kind;
    u32 words[3];
    u32 last;
};
struct genelf_linefix {
    u32 kind;
    u64 words[3];
    u32 last;
};

// Byte orders of the library state.
enum : int { GENELF_ENDIAN_UNSET = 0, GENELF_ENDIAN_BIG = 1, GENELF_ENDIAN_LITTLE = 2 };

// Option and flag bits of elf_read_symbol_names.
enum : u32 {
    GENELF_SYMFLAG_COMPILER = 1,
    GENELF_SYMFLAG_LINKONCE = 2,
    GENELF_SYMFLAG_CALLER_CALLEE = 4,
    GENELF_SYMFLAG_LXTDA = 8,
};

#define GENELF_NO_SEEK32 0xFFFFFFFFu
#define GENELF_NO_SEEK64 0xFFFFFFFFFFFFFFFFull

// ---------------------------------------------------------------------------
// State and reporting
// ---------------------------------------------------------------------------
int* genelf_set_error_flag(int* flag);
int* genelf_get_error_flag(void);
void genelf_error(const char* format, const char* arg);
// The text of this thread's last genelf_error ("" when none since the last
// genelf_clear_error).
const char* genelf_last_error(void);
void genelf_clear_error(void);
void genelf_overflow(void);
void genelf_bad_elfbits(void);
// The byte order of writes, and of reads from a stream whose header was not
// read; a writer of a new file sets it before writing (reading a header sets
// it too). Setting it also makes streams whose header was read before use it
// until their header is read again.
int genelf_get_endian(void);
void genelf_set_endian(int order);
// Sets the byte order of one stream, as reading its header does (for a
// second stream of a file whose header was read through another).
void genelf_set_stream_endian(FILE* f, int order);
// Drops what is known of a stream's byte order (call before closing it).
void genelf_forget_stream(FILE* f);

// ---------------------------------------------------------------------------
// Byte-order input and output
// ---------------------------------------------------------------------------
u16 genelf_read_u16(FILE* f);
u32 genelf_read_u32(FILE* f);
u64 genelf_read_u64(FILE* f);
void genelf_write_u16(FILE* f, u16 value);
void genelf_write_u32(FILE* f, u32 value);
void genelf_write_u64(FILE* f, u64 value);
u32* genelf_read_u32_array(FILE* f, u32* out, u64 count);

// ---------------------------------------------------------------------------
// Memory and exact reads
// ---------------------------------------------------------------------------
void* genelf_malloc(u64 size);
void* genelf_calloc(u64 size);
void* genelf_read_bytes(FILE* f, void* buffer, u64 n);
// Bytes from the stream's position to its end, or -1 when the stream cannot
// tell (not seekable).
i64 genelf_stream_remaining(FILE* f);

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------
bool genelf_is_elf(FILE* f, const char* name);
int genelf_elfbits(FILE* f, u64 offset, const char* name);
bool genelf_is_big_endian(FILE* f, const char* name);

// ---------------------------------------------------------------------------
// File header
// ---------------------------------------------------------------------------
int elf_readheader_raw(FILE* f, Elf32_Ehdr* out);  // 1, or 0 on failure
int elf64_readheader_raw(FILE* f, Elf64_Ehdr* out);
Elf32_Ehdr* elf_readheader(FILE* f, Elf32_Ehdr* out);
Elf64_Ehdr* elf64_readheader(FILE* f, Elf64_Ehdr* out);
Elf64_Ehdr* genelf_readheader(FILE* f, Elf64_Ehdr* out, int bits);
genelf_xheader* genelf_readXheader(FILE* f, u64 base, genelf_xheader* out, int bits);
Elf64_Ehdr* elf32to64_header(Elf64_Ehdr* out, const Elf32_Ehdr* in);
Elf32_Ehdr* elf64to32_header(Elf32_Ehdr* out, const Elf64_Ehdr* in);
int elf_writeheader(FILE* f, const Elf32_Ehdr* h);
int elf64_writeheader(FILE* f, const Elf64_Ehdr* h);
int genelf_writeheader(FILE* f, const Elf64_Ehdr* h, int bits);
int genelf_writeXheader(FILE* f, const genelf_xheader* h, Elf64_Shdr* section0, int bits);

// ---------------------------------------------------------------------------
// Program headers
// ---------------------------------------------------------------------------
Elf32_Phdr* elf_readprogheader(FILE* f, Elf32_Phdr* out, u32 count, u32 offset, u32 entsize);
Elf64_Phdr* elf64_readprogheader(FILE* f, Elf64_Phdr* out, u32 count, u64 offset, u32 entsize);
Elf64_Phdr* genelf_readprogheader(FILE* f, Elf64_Phdr* out, u32 count, u64 offset, u32 entsize, int bits);
int elf_writeprogheader(FILE* f, const Elf32_Phdr* p, u32 count);
int elf64_writeprogheader(FILE* f, const Elf64_Phdr* p, u32 count);
int genelf_writeprogheader(FILE* f, const Elf64_Phdr* p, u32 count, int bits);
Elf64_Phdr* elf32to64_progheader(Elf64_Phdr* out, const Elf32_Phdr* in, u32 count);
Elf32_Phdr* elf64to32_progheader(Elf32_Phdr* out, const Elf64_Phdr* in, u32 count);

// ---------------------------------------------------------------------------
// Section headers, names and lookup by name
// ---------------------------------------------------------------------------
Elf32_Shdr* elf_readsecheader(FILE* f, Elf32_Shdr* out, u32 count, u32 offset, u32 entsize);
Elf64_Shdr* elf64_readsecheader(FILE* f, Elf64_Shdr* out, u32 count, u64 offset, u32 entsize);
Elf64_Shdr* genelf_readsecheader(FILE* f, Elf64_Shdr* out, u32 count, u64 offset, u32 entsize, int bits);
int elf_writesecheader(FILE* f, const Elf32_Shdr* s, u32 count);
int elf64_writesecheader(FILE* f, const Elf64_Shdr* s, u32 count);
int genelf_writesecheader(FILE* f, const Elf64_Shdr* s, u32 count, int bits);
Elf64_Shdr* elf32to64_secheader(Elf64_Shdr* out, const Elf32_Shdr* in, u32 count);
Elf32_Shdr* elf64to32_secheader(Elf32_Shdr* out, const Elf64_Shdr* in, u32 count);
// The image starts at the stream's position; the names table is returned
// with one zero byte after its sh_size bytes.
u32 genelf_read_secheaders_and_names(FILE* f, Elf64_Shdr** headers, char** names);
u32 elf_read_secheaders_and_names(FILE* f, Elf32_Shdr** headers, char** names);
char* genelf_read_section_name_at(FILE* f, u32 shstrndx, const Elf64_Shdr* headers, u32 index, int32_t base);
char* genelf_read_section_name(FILE* f, u32 shstrndx, const Elf64_Shdr* headers, u32 index);
Elf64_Shdr* genelf_find_section_at(FILE* f, const char* name, int32_t base);
Elf64_Shdr* genelf_find_section(FILE* f, const char* name);
Elf64_Shdr* genelf_find_section_in_file(const char* path, const char* name);
// 0 found, -1 read failure, -2 no such section, -3 no memory.
int genelf_read_section_by_name(FILE* f, const char* name, int32_t base, u64* size, void** data);

// ---------------------------------------------------------------------------
// Writing section contents
// ---------------------------------------------------------------------------
int genelf_writesection(FILE* f, Elf64_Shdr* header, const void* data, u64* offset, int bits);
int elf_writesection(FILE* f, Elf32_Shdr* header, const void* data, u64* offset);
int elf64_writesection(FILE* f, Elf64_Shdr* header, const void* data, u64* offset);
int genelf_write_bytes(FILE* f, const void* data, u64 size);
int genelf_write_u32_array(FILE* f, const u32* values, u64 count);

// ---------------------------------------------------------------------------
// Dynamic entries
// ---------------------------------------------------------------------------
Elf32_Dyn* elf_readdyn(FILE* f, Elf32_Dyn* out, u64 count, u32 offset);
Elf64_Dyn* elf64_readdyn(FILE* f, Elf64_Dyn* out, u64 count, u64 offset);
Elf64_Dyn* genelf_readdyn(FILE* f, Elf64_Dyn* out, u64 count, u64 offset, int bits);
Elf64_Dyn* elf32to64_dyn(Elf64_Dyn* out, const Elf32_Dyn* in, u64 count);
// A new array (the caller frees it); tags out of the ELF32 range and values
// above 32 bits report "ELF file overflow".
Elf32_Dyn* elf64to32_dyn(const Elf64_Dyn* in, u64 count);

// ---------------------------------------------------------------------------
// Section index forms
// ---------------------------------------------------------------------------
u32 genelf_shndx_from_file(u32 v);
u32 genelf_shndx_to_file(u32 v);

// ---------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------
Elf32_Sym* elf_readsymbol(FILE* f, Elf32_Sym* out, u64 count, u64 offset, u64 entsize);
Elf64_Sym* elf64_readsymbol(FILE* f, Elf64_Sym* out, u64 count, u64 offset, u64 entsize);
Elf32_Sym* elf_read_one_symbol(FILE* f, Elf32_Sym* out, u64 entsize);
Elf64_Sym* elf64_read_one_symbol(FILE* f, Elf64_Sym* out, u64 entsize);
Elf64_Sym* genelf_readsymbol(FILE* f, Elf64_Sym* out, u64 count, u64 offset, u64 entsize, int bits);
genelf_xsymbol* genelf_read_one_symbol(FILE* f, genelf_xsymbol* out, u64 entsize, int bits, u32 xindex);
genelf_xsymbol* genelf_read_section_symbols(const char* name, FILE* f, u64 base, genelf_xsymbol* out,
                                            const genelf_xheader* header, const Elf64_Shdr* headers,
                                            u32 index, int bits, u64* count);
// count, when given, receives the number of values read.
u32* genelf_read_symtab_shndx(const char* name, FILE* f, u64 base, const genelf_xheader* header,
                              const Elf64_Shdr* headers, u32 symtab, u64* count = nullptr);
Elf64_Sym* genelf_xsymbols_to_elf64(Elf64_Sym* out, const genelf_xsymbol* in, u64 count, u32* shndx_out);
Elf64_Sym* elf32to64_symbol(Elf64_Sym* out, const Elf32_Sym* in, u64 count);
Elf32_Sym* elf64to32_symbol(const Elf64_Sym* in, u64 count);
int elf_writesymbol(FILE* f, const Elf32_Sym* s, u32 count);
int elf_writesymbol_n(FILE* f, const Elf32_Sym* s, u64 count);
int elf64_writesymbol(FILE* f, const Elf64_Sym* s, u64 count);
int genelf_writesymbol(FILE* f, const Elf64_Sym* s, u64 count, int bits);
u64 genelf_read_symtab(FILE* f, Elf64_Sym** symbols, char** strings);
u64 elf_read_symbol_and_string_table(FILE* f, Elf32_Sym** symbols, char** strings);
u64 elf_read_symbol_names(FILE* f, u64** offsets, char** block, u64* block_size, u32 options, u8** flags);
bool genelf_is_compiler_symbol(const char* name);
bool genelf_is_linkonce_section(const char* name);
bool genelf_is_caller_callee_symbol(const char* name);
bool genelf_is_lxtda_symbol(const char* name);

// ---------------------------------------------------------------------------
// Relocations
// ---------------------------------------------------------------------------
u64 elf32to64_rinfo(u32 info);
u32 elf64to32_rinfo(u64 info);
Elf32_Rel* elf_readrel(FILE* f, Elf32_Rel* out, u64 count, u32 offset);
Elf64_Rel* elf64_readrel(FILE* f, Elf64_Rel* out, u64 count, u64 offset);
Elf32_Rela* elf_readrela(FILE* f, Elf32_Rela* out, u64 count, u32 offset);
Elf64_Rela* elf64_readrela(FILE* f, Elf64_Rela* out, u64 count, u64 offset);
Elf64_Rel* genelf_readrel(FILE* f, Elf64_Rel* out, u64 count, u64 offset, int bits);
Elf64_Rela* genelf_readrela(FILE* f, Elf64_Rela* out, u64 count, u64 offset, int bits);
Elf64_Rel* elf32to64_rel(Elf64_Rel* out, const Elf32_Rel* in, u64 count);
Elf64_Rela* elf32to64_rela(Elf64_Rela* out, const Elf32_Rela* in, u64 count);
Elf32_Rel* elf64to32_rel(const Elf64_Rel* in, u64 count);
Elf32_Rela* elf64to32_rela(const Elf64_Rela* in, u64 count);
int elf_writerel(FILE* f, const Elf32_Rel* r, u64 count);
int elf64_writerel(FILE* f, const Elf64_Rel* r, u64 count);
int elf_writerela(FILE* f, const Elf32_Rela* r, u64 count);
int elf64_writerela(FILE* f, const Elf64_Rela* r, u64 count);
int genelf_writerel(FILE* f, const Elf64_Rel* r, u64 count, int bits);
int genelf_writerela(FILE* f, const Elf64_Rela* r, u64 count, int bits);

// ---------------------------------------------------------------------------
// Archives and line fixes
// ---------------------------------------------------------------------------
int genelf_is_elf_archive(FILE* f, const char* name);
int genelf_parse_decimal(const char* text);
genelf_linefix32* elf_read_linefix(FILE* f, genelf_linefix32* out, u64 count, u64 offset);
genelf_linefix* elf64_read_linefix(FILE* f, genelf_linefix* out, u64 count, u64 offset);
genelf_linefix* elf32to64_linefix(genelf_linefix* out, const genelf_linefix32* in, u64 count);
genelf_linefix* genelf_read_linefix(FILE* f, genelf_linefix* out, u64 count, u64 offset, int bits);
// A static buffer that the next call overwrites.
const char* genelf_read_master_linefix(FILE* f, u64 offset, int bits);
