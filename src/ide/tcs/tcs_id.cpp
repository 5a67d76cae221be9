/*
 * Implements the id arrays' and id lists' membership tests and the lists' append, remove and
 * clear, plus the helpers that carry one TCS_ID as a tagged struct field of a binary body. Lookups
 * compare with TCS_ID equality. The put and get helpers wrap TCS_ID's own write and read in a
 * struct scope, so the id's words travel as one field.
 */
#include "ide/tcs/tcs_id.h"

#include "base/gen_mem.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_message.h"

bool tcs_id_array_matches(const TCS_ID_ARRAY& array, const TCS_ID& id) {
    // A count of zero matches every id, so an empty array acts as no filter. This test comes
    // before the null test, so an empty array with null data still matches.
    if (array.count == 0) return true;
    if (array.data == nullptr) return false;
    for (i32 i = 0; i < array.count; i++)
        if (array.data[i] == id) return true;
    return false;
}

bool tcs_id_array_matches_strict(const TCS_ID_ARRAY& array, const TCS_ID& id) {
    // Storage is checked only when there are elements to read. Without the assertion, a non-empty
    // array with null data would just give false from the call below.
    if (array.count != 0) GEN_ASSERT(array.data != nullptr, "data != NULL");
    return tcs_id_array_matches(array, id);
}

void tcs_id_list_append(TCS_ID_LIST* list, const TCS_ID& id) {
    TCS_ID_LIST_NODE* node = new TCS_ID_LIST_NODE;
    node->id = id;
    list->pushBack(node);
}

bool tcs_id_list_contains(const TCS_ID_LIST* list, const TCS_ID& id, bool if_empty) {
    // An empty list answers if_empty rather than false, so the caller chooses whether no entries
    // means all or none.
    if (list->head() == nullptr) return if_empty;
    for (UTListNode* n = list->head(); n != nullptr; n = n->next)
        if (static_cast<TCS_ID_LIST_NODE*>(n)->id == id) return true;
    return false;
}

bool tcs_id_list_remove(TCS_ID_LIST* list, const TCS_ID& id) {
    // Returns at the first match, so n is never used after erase, and a duplicate id stays in the
    // list after one call.
    for (UTListNode* n = list->head(); n != nullptr; n = n->next) {
        if (static_cast<TCS_ID_LIST_NODE*>(n)->id == id) {
            list->erase(n);
            return true;
        }
    }
    return false;
}

void tcs_id_list_clear(TCS_ID_LIST* list) { list->clear(); }

void tcs_id_put_field(QTPMessage* m, i32 tag, const TCS_ID& id) {
    // position marks where the struct began so bmsg_end_scope can close it; the begin and end
    // calls must pair.
    i32 position = 0;
    bmsg_begin_struct(m, tag, &position);
    TCS_ID::write(id, &m->body);
    bmsg_end_scope(m, position);
}

void tcs_id_get_field(QTPMessage* m, i32 tag, TCS_ID* id) {
    // Initialised before the read so *id holds known values even when the field is absent or
    // short.
    TCS_ID::msgInit(id);
    // saved keeps the enclosing body scope; bmsg_close_struct restores it so reading continues
    // after the struct.
    QTPBodyScope saved;
    bmsg_open_struct(m, &saved, tag);
    TCS_ID::read(id, &m->body);
    bmsg_close_struct(m, saved);
}
