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

std::vector<std::string> JsMemberAudit::unread(const JsValue* root) const {
    std::vector<std::string> out;
    unreadIn(root, std::string(), &out);
    return out;
}

void JsMemberAudit::unreadIn(const JsValue* v, const std::string& place, std::vector<std::string>* out) const {
    if (v == nullptr) return;
    if (v->type == JS_ARRAY) {
        for (u32 i = 0; i < v->count; i++)
            unreadIn(v->value.elements[i], place + "[" + std::to_string(i) + "]", out);
        return;
    }
    if (v->type != JS_OBJECT || m_opened.count(v) == 0) return;
    for (u32 i = 0; i < v->count; i++) {
        const JsMember* m = v->value.members[i];
        const std::string inner = (place.empty() ? std::string() : place + ": ") + "\"" + m->name + "\"";
        if (m_found.count(m) == 0)
            out->push_back(inner);
        else
            unreadIn(m->value, inner, out);
    }
}
