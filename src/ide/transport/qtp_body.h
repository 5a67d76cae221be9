// Binary message bodies: a list of tagged fields, each a 32-bit field header
// (tag << 8 | type) followed by its value, ended by a zero word. Writers
// append to an outgoing message; readers find fields by tag in a received
// message, in any order.
//
//   type 0x10 string   u32 length L counting the zero byte, then L bytes;
//                      L = 0 is the absent string
//   type 0x21/22/24    8/16/32-bit integer
//   type 0x28          64-bit integer as two words (flag 0x200: low first)
//   type 0x34/0x38     float / double bits
//   type 0x40 struct   u32 length N, then N bytes: a field list of its own
//   type 0x50 array    u32 length N, u32 count, (flag 0x200: a size byte),
//                      the elements aligned to their size
//
// Fields start at offsets divisible by 4. A star-form array is a 32-bit
// count field with tag QTP_TAG_STAR_COUNT followed by one field per element
// with tag QTP_TAG_STAR_ELEMENT. Tag -1 is a name the peer does not know: a
// search for it finds nothing.
//
// Received bodies are untrusted: every length is bounded by the enclosing
// scope, a negative length ends the scope, and an array whose count says
// more elements than are there is refused.
#pragma once

#include "base/gen_types.h"
#include "ide/transport/qtp_message.h"

enum : u32 {
    QTP_BT_STRING = 0x10,
    QTP_BT_U8 = 0x21,
    QTP_BT_U16 = 0x22,
    QTP_BT_U32 = 0x24,
    QTP_BT_U64 = 0x28,
    QTP_BT_FLOAT = 0x34,
    QTP_BT_DOUBLE = 0x38,
    QTP_BT_STRUCT = 0x40,
    QTP_BT_ARRAY = 0x50,
};

enum : i32 {
    QTP_TAG_ANONYMOUS = 0,
    QTP_TAG_STAR_COUNT = 22,
    QTP_TAG_STAR_ELEMENT = 23,
    QTP_TAG_UNKNOWN = -1,
};

// The scope a reader hands back when a struct or array is opened.
struct QTPBodyScope {
    i32 start = 0;
    i32 end = 0;
    i32 cursors = 0;  // where the enclosing scope's tag cursors begin
};

// Writers.
void bmsg_put_string(QTPMessage* m, i32 tag, const char* text);
void bmsg_put_u8(QTPMessage* m, i32 tag, u8 v);
void bmsg_put_u16(QTPMessage* m, i32 tag, u16 v);
void bmsg_put_u32(QTPMessage* m, i32 tag, u32 v);
void bmsg_put_u64(QTPMessage* m, i32 tag, u64 v);
void bmsg_put_float(QTPMessage* m, i32 tag, float v);
void bmsg_put_double(QTPMessage* m, i32 tag, double v);
// Header and a zero length word; *position is the offset behind the length.
void bmsg_begin_struct(QTPMessage* m, i32 tag, i32* position);
void bmsg_begin_struct(QTPMessage* m, i32* position);  // tag 0
void bmsg_begin_array(QTPMessage* m, i32 tag, i32* position);
void bmsg_begin_array(QTPMessage* m, i32* position);   // tag 0
// Patches the length word before position to the bytes written since.
void bmsg_end_scope(QTPMessage* m, i32 position);
void bmsg_put_counted_array(QTPMessage* m, i32 tag, const void* elements, i32 count, i32 element_size);
void bmsg_put_raw_array(QTPMessage* m, i32 tag, const void* elements, i32 count, i32 element_size);

// Readers.
// The field header found (0 when missing); the reader is on its value and
// the readable data ends behind it.
u32 findTag(QTPMessage* m, i32 tag);
// Whether a field with the tag is still to be found in the open scope; the
// reader is left as it was and nothing is marked consumed.
bool bmsg_has_field(QTPMessage* m, i32 tag);
// The fields with the tag still to be found in the open scope, counted up
// to most; the reader is left as it was and nothing is marked consumed.
u32 bmsg_count_fields(QTPMessage* m, i32 tag, u32 most);
// Notes why the body cannot be taken as it is (m->malformed), unless a
// reason was noted already: the first one found is said.
void bmsg_note_malformed(QTPMessage* m, const std::string& why);
// The same as findTag, but always 0.
u32 findTagQuiet(QTPMessage* m, i32 tag);
char* bmsg_get_string(QTPMessage* m, i32 tag);                 // caller frees (gen_free); null if absent
const char* bmsg_get_string_in_place(QTPMessage* m, i32 tag);  // valid while m lives; null if absent
u8 bmsg_get_u8(QTPMessage* m, i32 tag);
u16 bmsg_get_u16(QTPMessage* m, i32 tag);
u32 bmsg_get_u32(QTPMessage* m, i32 tag);
u64 bmsg_get_u64(QTPMessage* m, i32 tag);
float bmsg_get_float(QTPMessage* m, i32 tag);
double bmsg_get_double(QTPMessage* m, i32 tag);
// Whether the field was found (a missing one opens an empty scope).
bool bmsg_open_struct(QTPMessage* m, QTPBodyScope* saved, i32 tag);
void bmsg_open_struct(QTPMessage* m, QTPBodyScope* saved);  // next anonymous element
void bmsg_close_struct(QTPMessage* m, const QTPBodyScope& saved);
// A new zeroed array of *count elements (caller frees with gen_free), null
// with *count 0 when missing; null with the body noted malformed when its
// elements are of a size no number has or its count says more elements
// than the field holds.
void* bmsg_get_counted_array(QTPMessage* m, i32 tag, i32* count, i32 element_size);
void bmsg_get_raw_array(QTPMessage* m, i32 tag, void* destination, i32 count, i32 element_size);
