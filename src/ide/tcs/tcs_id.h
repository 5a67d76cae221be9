// Entity identifiers in the messaging layer.  TCS_ID itself, its entity
// types, the root and null-thread ids, the pid conversions, the text and
// message forms and the ownership rule between types are defined once, in
// host/decode/tcs_id.h (the trace host below this layer keys its records by it);
// this header adds the small id lists and the binary-body field helpers that
// the generated message sets use for "{}" id fields.
#pragma once

#include "base/gen_types.h"
#include "host/decode/tcs_id.h"
#include "util/ut_list.h"

class QTPMessage;

// ---- Id lists ----

// A counted array of ids owned by whoever fills it.
struct TCS_ID_ARRAY {
    i32 count = 0;
    TCS_ID* data = nullptr;
};

// A UTList node holding one id by value (allocated with new, freed by the
// list's freeing operations).
struct TCS_ID_LIST_NODE : UTListNode {
    TCS_ID id;
};
using TCS_ID_LIST = UTList;

// True when the array is empty, else whether some element equals the id
// (TCS_ID::operator==, so any INVALID element matches any INVALID id).
bool tcs_id_array_matches(const TCS_ID_ARRAY& array, const TCS_ID& id);
// The same; a non-empty array without storage fails an assertion.
bool tcs_id_array_matches_strict(const TCS_ID_ARRAY& array, const TCS_ID& id);

// Appends a new node holding the id.
void tcs_id_list_append(TCS_ID_LIST* list, const TCS_ID& id);
// if_empty for a list without nodes, else whether some node's id equals id.
bool tcs_id_list_contains(const TCS_ID_LIST* list, const TCS_ID& id, bool if_empty);
// Unlinks and frees the first node whose id equals id; true when one went.
bool tcs_id_list_remove(TCS_ID_LIST* list, const TCS_ID& id);
// Frees every node.
void tcs_id_list_clear(TCS_ID_LIST* list);

// ---- Binary message bodies ----

// Writes the id as a struct field with the tag holding its four words.
void tcs_id_put_field(QTPMessage* m, i32 tag, const TCS_ID& id);
// Reads the struct field with the tag into *id (the root id first; a missing
// or short field leaves zeros for what is not there).
void tcs_id_get_field(QTPMessage* m, i32 tag, TCS_ID* id);
