// Text-file helpers: reading lines and words from streams, reading small files
// whole, counting lines, splitting words, appending formatted text, copying
// files to streams, and recognising archive and ELF files by their magic.
//
// Files named by path are opened through the view-path layer, so a relative
// name may be found in any tree of the view. The text-mode forms turn
// carriage-return/line-feed pairs into line feeds; the others read bytes
// unchanged. New strings and arrays come from the allocator hooks and belong
// to the caller.
#pragma once

#include <cstdio>

#include "base/gen_types.h"

// Kinds of gen_archive_kind.
enum : int {
    GEN_ARCHIVE_UNKNOWN_MAGIC = 0,  // starts like an archive magic but is none
    GEN_ARCHIVE_NONE = 1,           // not an archive (or no stream)
    GEN_ARCHIVE_AR = 2,             // "!<arch>\n"
    GEN_ARCHIVE_AIAFF = 3,          // "<aiaff>\n"
    GEN_ARCHIVE_ELFA = 4,           // "!<elfa>\n"
    GEN_ARCHIVE_AR64 = 5,           // "!<arch64>\n"
    GEN_ARCHIVE_CRLF_DAMAGED = 6,   // one of them with "\r\n" (reported)
};

extern "C" {

// ---------------------------------------------------------------------------
// Lines and words from a stream. The caller owns the buffer and its capacity
// (start them as null and 0; release the buffer through free_fn at the end).
// ---------------------------------------------------------------------------

// One line without its terminator (LF, CR or CR LF); the buffer, or null at
// the end of the input.
char* gen_read_line(FILE* in, char** buffer, u32* capacity);
// gen_read_line with leading and trailing blanks removed, with strip_comments
// the text from the first '#' cut off, with skip_empty empty lines skipped.
// A pointer into the buffer, or null at the end of the input.
char* gen_read_trimmed_line(FILE* in, char** buffer, u32* capacity, bool skip_empty,
                            bool strip_comments);
// The next white-space-separated word; null when the input ends before one.
char* gen_read_word(FILE* in, char** buffer, u32* capacity);
// A new string with the next line and its newline, of any length; "" at the
// end of the input; null for a null stream.
char* gen_read_long_line(FILE* in);

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

// *data: the whole file in a new terminated block, *size its length. 0, or -1
// when the file is missing or cannot be read in full (*data null, *size 0).
int gen_read_file(const char* path, char** data, u32* size);
// Reads up to n bytes of the file into buffer; the count read, or -1.
i64 gen_read_file_into(const char* path, void* buffer, i64 n);
// The whole file as a terminated text; ends the process with "Cannot open
// file '<path>'" (exit code 1) when it is missing, unreadable or empty.
char* gen_read_file_or_die(const char* path);
// The same, with CR LF pairs turned into LF.
char* gen_read_text_file_or_die(const char* path);
// The first line without its terminator (new string); null when the file
// is missing or empty. A file that is there but is no regular file (a FIFO,
// a device, a directory), cannot be opened, or whose first line is longer
// than 64 KiB gives null too, with a warning that names it.
char* gen_read_first_line(const char* path);
// gen_read_first_line of dir/sub/name (sub and name optional), or a copy of
// deflt (null for null).
char* gen_read_file_in(const char* dir, const char* sub, const char* name, const char* deflt);
// The number of lines (newlines, plus one for a last line without); 0 when the
// file cannot be opened.
int gen_count_lines(const char* path);
// A new null-terminated array of the white-space-separated words of text;
// null and *count 0 for a null or empty text.
char** gen_split_words(const char* text, u32* count);
// gen_split_words of the whole file; null and *count 0 when it cannot be read.
char** gen_read_words_file(const char* path, u32* count);
// Releases the first n words and the array (n < 0: up to the null entry).
void gen_free_words(char** words, i64 n);
// Appends the formatted text to the file; 0, or -1 when it cannot be opened
// or written.
int gen_write_file_printf(const char* path, const char* format, ...);
// Copies the file to out and flushes out; 0, or -1 when the file cannot be
// opened or read, or out cannot be written.
int gen_copy_file_to_stream(const char* path, FILE* out);
// The same, with CR LF pairs turned into LF.
int gen_copy_text_file_to_stream(const char* path, FILE* out);

// ---------------------------------------------------------------------------
// Archives and ELF files (the stream's position is kept)
// ---------------------------------------------------------------------------

// The archive kind at the current position (GEN_ARCHIVE_*); name is used in
// the report of a damaged archive ("<unknown>" when null).
int gen_archive_kind(FILE* in, const char* name);
// 1 when the next four bytes are 0x7F 'E' 'L' 'F', else 0.
int gen_is_elf_stream(FILE* in);

}  // extern "C"
