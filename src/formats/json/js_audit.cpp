// Records of the lookups by name in JSON trees.
#include "formats/json/js_audit.h"

#include "formats/json/js_value.h"

thread_local JsMemberAudit* JsMemberAudit::s_innermost = nullptr;
std::atomic<int> JsMemberAudit::s_live{0};

JsMemberAudit::JsMemberAudit() : m_outer(s_innermost) {
    s_innermost = this;
    s_live.fetch_add(1, std::memory_order_relaxed);
}

JsMemberAudit::~JsMemberAudit() {
    s_innermost = m_outer;
    s_live.fetch_sub(1, std::memory_order_relaxed);
}

void JsMemberAudit::recordInAll(const JsValue* obj, const JsMember* member) {
    for (JsMemberAudit* a = s_innermost; a != nullptr; a = a->m_outer) {
        a->m_opened.insert(obj);
        if (member != nullptr) a->m_found.insert(member);
    }
}

// Only arrays and objects can hold a member that nothing read: the place of
// any other value is not spelt out (a long array of numbers costs no text).
static bool holdsMembers(const JsValue* v) { return v != nullptr && (v->type == JS_ARRAY || v->type == JS_OBJECT); }

std::vector<std::string> JsMemberAudit::unread(const JsValue* root) const {
    std::vector<std::string> out;
    if (holdsMembers(root)) unreadIn(root, std::string(), &out);
    return out;
}

void JsMemberAudit::unreadIn(const JsValue* v, const std::string& place, std::vector<std::string>* out) const {
    if (v->type == JS_ARRAY) {
        for (u32 i = 0; i < v->count; i++) {
            const JsValue* element = v->value.elements[i];
            if (holdsMembers(element)) unreadIn(element, place + "[" + std::to_string(i) + "]", out);
        }
        return;
    }
    if (v->type != JS_OBJECT || m_opened.count(v) == 0) return;
    for (u32 i = 0; i < v->count; i++) {
        const JsMember* m = v->value.members[i];
        const bool found = m_found.count(m) != 0;
        if (found && !holdsMembers(m->value)) continue;
        const std::string inner = (place.empty() ? std::string() : place + ": ") + "\"" + m->name + "\"";
        if (!found)
            out->push_back(inner);
        else
            unreadIn(m->value, inner, out);
    }
}
