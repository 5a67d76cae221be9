// Plain string functions over NUL-terminated byte strings.
//
// Every function accepts null strings unless noted; each says whether null
// counts as the empty text or as no string. Case folding is ASCII only.
// New strings come from calloc_fn and are released through free_fn; the
// _free forms release their first argument after building the result.
#pragma once

#include "base/gen_types.h"

extern "C" {

// Character classes.
int gen_isspace(int c);            // space, \t, \n, \r, \f (not \v)
int gen_isalnum(int c);            // ASCII letter or digit
int gen_isupper(int c);            // A..Z
int gen_isblank(int c);            // space or tab
int gen_is_separator_char(int c);  // below 33, ';', or 127 and above
int gen_is_path_sep(int c);        // '/' or '\\'
int gen_is_word_char(int c);       // letter, digit, '$', byte from 0x80
int gen_is_white_class(int c);     // 2 for tab, newline, space
int gen_is_operator_class(int c);  // 9 for = > < : ! + - * / | &
int gen_char_class(int c);         // 0 word, 2 white, -1 NUL, 3 other

// Whole-string tests.
int gen_isblankstr(const char* text);
int gen_utf8_bom_len(const char* text);
int gen_strlen(const char* text);
int gen_str_case_kind(const char* text);  // 0 upper, 1 lower, 2 mixed, 3 no letters
int gen_shell_quote_char(const char* text);

// Comparisons.
int gen_streq(const char* a, const char* b);
int gen_strieq(const char* a, const char* b);
int gen_strneq(const char* a, const char* b, i64 n);
int gen_strnieq(const char* a, const char* b, i64 n);
int gen_strcmp(const char* a, const char* b);
int gen_stricmp(const char* a, const char* b);
int gen_strncmp(const char* a, const char* b, int n);
int gen_strnicmp(const char* a, const char* b, i64 n);

// Prefixes, suffixes and searches (pointers point into text).
int gen_strprefix(const char* text, const char* prefix);
int gen_strnprefix(const char* text, const char* prefix, u32 n);
int gen_strprefix_nocase(const char* text, const char* prefix);
int gen_strnprefix_nocase(const char* text, const char* prefix, u32 n);
int gen_strsuffix(const char* text, const char* suffix);
char* gen_strstr(const char* text, const char* needle);
char* gen_stristr(const char* text, const char* needle);
char* gen_strrstr(const char* text, const char* needle);
char* gen_strristr(const char* text, const char* needle);

// Tokenizers (write NUL bytes into text).
char* gen_strtok_r(char* text, const char* delimiters, char** next);
char* gen_strsep(char* text, const char* delimiters, char** next);

// Duplication.
char* gen_strdup(const char* text);
char* gen_strndup(const char* text, i64 n);
char* gen_strdup_free(char* old, const char* text);
char* gen_strndup_free(char* old, const char* text, int n);
void gen_strset(char** slot, const char* text);
void gen_strnset(char** slot, const char* text, int n);
char* gen_strdup_lower(const char* text);
char* gen_strdup_upper(const char* text);

// Concatenation.
char* gen_strcat2(const char* a, const char* b);
char* gen_strncat2(const char* a, const char* b, i64 n);
char* gen_strcat3(const char* a, const char* b, const char* c);
char* gen_strjoin_char(const char* a, char separator, const char* b);
char* gen_strcat4(const char* a, const char* b, const char* c, const char* d);
char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f);
char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g);
char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h);
char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h, const char* i);
char* gen_strcat2_free(char* a, const char* b);
char* gen_strncat2_free(char* a, const char* b, i64 n);
char* gen_strcat3_free(char* a, const char* b, const char* c);
char* gen_strjoin_char_free(char* a, char separator, const char* b);
char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d);
char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f);
char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g);
char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h);
char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h, const char* i);
char* gen_strcat_int(const char* a, int n);
char* gen_strcat_int_free(char* a, int n);
char* gen_strjoin_char_int(const char* a, char separator, i32 n);
char* gen_strjoin_char_int_free(char* a, char separator, i32 n);

// URLs: scheme "://" rest.
int gen_is_url(const char* text);
const char* gen_url_host_part(const char* url, u64* length);
char* gen_url_host(const char* url);
const char* gen_url_path(const char* url);
char* gen_url_scheme(const char* url);

// Matching and words.
int gen_wildmatch(const char* pattern, const char* text, int length, int case_sensitive);
// Splits off the first word of a command text: *word receives a new string,
// *rest the position after the ending space (or null at the end of text).
void gen_parse_word(const char* text, char** word, char** rest);
int gen_char_class_in_context(char previous, char c, char next, int escapes, int comments);

// 31-bit string hashes.
u32 gen_str_hash9(const char* text, int length);
u32 gen_str_hash9_padded(const char* text, int length);

}  // extern "C"
