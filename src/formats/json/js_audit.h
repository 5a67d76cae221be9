// Which members of JSON trees were looked up by name, so that a reader can
// name the members of its input that nothing read: a misspelt name, or one
// that a newer peer sends.
//
// While a JsMemberAudit lives, every lookup by name in its thread
// (JsValue_ObjGet and every typed accessor built on it) is recorded in it and
// in each audit around it. The names an input may hold are thereby exactly
// the names that its checks and readers look up, wherever those are: there is
// no list of them beside the readers that could drift from them.
#pragma once

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/gen_types.h"

struct JsValue;
struct JsMember;

class JsMemberAudit {
public:
    JsMemberAudit();
    ~JsMemberAudit();
    JsMemberAudit(const JsMemberAudit&) = delete;
    JsMemberAudit& operator=(const JsMemberAudit&) = delete;

    // The places of the members under root that no lookup found while the
    // audit lived, in the order of the text: "name" for a member of root,
    // "outer": "name" and "list"[2]: "name" deeper (the form in which the
    // checks of the input name places). Only the objects in which something
    // was looked up are searched: an object that no reader opened is a value
    // taken whole, not a record whose members are read one by one.
    std::vector<std::string> unread(const JsValue* root) const;

    // A lookup of a name in obj, which found member (or null). Called by the
    // lookup itself; without an audit it costs one test of a plain global.
    // The thread's own audit is looked at only while some audit lives: a
    // shared library that links this code in (the trace-CPU library) reaches
    // its thread-local variables through __tls_get_addr, which on every
    // lookup would be slow, and which the leak sanitizer's bookkeeping of
    // dynamic TLS does not survive under this C library.
    static void recordLookup(const JsValue* obj, const JsMember* member) {
        if (s_live.load(std::memory_order_relaxed) != 0 && s_innermost != nullptr) recordInAll(obj, member);
    }

private:
    static void recordInAll(const JsValue* obj, const JsMember* member);
    // The innermost audit of this thread; each links to the one around it.
    static thread_local JsMemberAudit* s_innermost;
    // How many audits live, in every thread.
    static std::atomic<int> s_live;

    // The unread places under v (an array or an object) at place.
    void unreadIn(const JsValue* v, const std::string& place, std::vector<std::string>* out) const;

    JsMemberAudit* m_outer;
    std::unordered_set<const void*> m_opened;  // objects searched by name
    std::unordered_set<const void*> m_found;   // members found by name
};
