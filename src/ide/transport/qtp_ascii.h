// Ascii message bodies: a text of space-separated items behind the header,
// the message name first, then "name:value" fields. Values: numbers
// ("0x%x "; the reader also takes decimal and a sign), 64-bit numbers
// ("0x%x%08x "), strings in double quotes with the escapes \\ \" \n, the
// absent string "null ", bare and quoted tokens, structs "{ ... } " and
// arrays "(0xN )[ ... ] ".
//
// The reader keeps two positions in a received message: the cursor (the
// body's read position) and the search start (where the next field search
// begins). Fields read in the written order are found without scanning;
// fields read out of order are found by a scan from the search start.
// Opening a struct or array hands back the search start to restore at
// closing. A missing struct or array, or a value of the wrong shape, puts
// the message into an exhausted state (everything reads as missing) until
// the caller closes what it opened. No operation reads beyond the text's
// zero byte; an array count is bounded by the text that remains.
#pragma once

#include <cstddef>

#include "base/gen_types.h"
#include "ide/transport/qtp_message.h"

// Writers (append at the write position of an outgoing message).
void ascii_put_token(QTPMessage* m, const char* text);
void ascii_put_raw(QTPMessage* m, const char* text);
void ascii_put_bytes(QTPMessage* m, const char* bytes, int count);
void ascii_put_u32(QTPMessage* m, u32 v);
void ascii_put_u64(QTPMessage* m, u64 v);
void ascii_put_field_u32(QTPMessage* m, const char* name, u32 v);
void ascii_put_field_u64(QTPMessage* m, const char* name, u64 v);
void ascii_put_string(QTPMessage* m, const char* text);
void ascii_put_field_string(QTPMessage* m, const char* name, const char* text);
void ascii_put_field_token(QTPMessage* m, const char* name, const char* text);
void ascii_put_field_quoted_token(QTPMessage* m, const char* name, const char* text);
void ascii_put_quoted_token(QTPMessage* m, const char* text);
void ascii_begin_array(QTPMessage* m, const char* name, i32 count);  // count < 0: no count part
void ascii_begin_array_value(QTPMessage* m, i32 count);
void ascii_end_array(QTPMessage* m);
void ascii_begin_field_struct(QTPMessage* m, const char* name);
void ascii_begin_struct(QTPMessage* m);
void ascii_end_struct(QTPMessage* m);

// First body byte.
char* ascii_body_start(QTPMessage* m);
// A new message (header all zero except header_size 44) whose text is the
// name and a space, kept zero-terminated.
QTPMessage* ascii_message_init(const char* name);
// A readable message over a copy of the text (header size 0).
QTPMessage* ascii_reader_init(const char* text);

// Readers (on a received message).
const char* ascii_find_field(QTPMessage* m, const char* name);
u32 ascii_get_field_u32(QTPMessage* m, const char* name);
u64 ascii_get_field_u64(QTPMessage* m, const char* name);
u32 ascii_read_u32(QTPMessage* m);
u64 ascii_read_u64(QTPMessage* m);
char* ascii_get_string(QTPMessage* m, const char* name);  // caller frees (gen_free)
char* ascii_read_string(QTPMessage* m);
const char* ascii_get_field_token(QTPMessage* m, const char* name, int* length);
const char* ascii_read_token(QTPMessage* m, int* length);
const char* ascii_peek_token(QTPMessage* m, int* length);
const char* ascii_get_field_quoted_token(QTPMessage* m, const char* name, int* length);
const char* ascii_read_quoted_token(QTPMessage* m, int* length);
// The count of the array (never more than the characters behind it could
// hold); *said, when given, gets its count part as written (0 without one).
u32 ascii_get_array(QTPMessage* m, i32* saved, const char* name, u32* said = nullptr);
u32 ascii_open_array(QTPMessage* m, i32* saved, u32* said = nullptr);
void ascii_close_array(QTPMessage* m, i32 saved);
void ascii_get_struct(QTPMessage* m, i32* saved, const char* name);
void ascii_open_struct(QTPMessage* m, i32* saved);
void ascii_close_struct(QTPMessage* m, i32 saved);
void ascii_enter_struct(QTPMessage* m);
const char* ascii_next_field(QTPMessage* m, const char** name);
const char* ascii_next_element(QTPMessage* m);
const char* ascii_get_position(QTPMessage* m);
// Text helpers (positions inside a zero-terminated text).
const char* ascii_skip_value(const char* p);
const char* ascii_skip_spaces(const char* p);
const char* ascii_skip_past_colon(const char* p);

// Time of day "HH:MM:SS.uuuuuu" plus suffix, truncated to size; returns the
// count a bounded print returns.
int format_local_time(char* buffer, size_t size, const char* suffix);
// The same for a given wall-clock time (seconds since 1970 and microseconds).
int format_local_time_at(char* buffer, size_t size, const char* suffix, i64 seconds, i64 microseconds);
char* new_local_time_string();     // 16 bytes, caller frees (gen_free)
const char* local_time_string();   // shared buffer, overwritten by the next call
