// Helpers shared by the genelf library's source files (not for callers).
#pragma once

#include <cstdio>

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
