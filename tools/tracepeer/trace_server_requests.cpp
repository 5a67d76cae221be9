// Requests of the trace server written by hand.
#include "trace_server_requests.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>

#include "ide/tracesvc/tp_records.h"

namespace {

// Writes a message whose fields follow a spec: the list reached through form.path gets
// form.elements elements, lists on the way to it get one, lists off it get none; element is the
// index of the long list's element being written so its strings differ.
struct Writer {
    QTPGeneratedSet& set;
    const ListMessageForm& form;
    i64 element = -1;  // of the long list, while one is written

    // A number given by name, else the elements of the list the field
    // counts (count: the place of f among the fields), else 1.
    u64 number(const QTPSpecField& f, std::optional<u64> count = std::nullopt) const {
        for (const auto& n : form.numbers)
            if (n.first == f.name) return n.second;
        if (count) return *count;
        return f.type == QTPFieldType::U8 ? 0x80001000ull : 1;
    }

    // The elements that the list of fields counted by field i has, when it
    // counts one.
    std::optional<u64> countOf(const std::vector<QTPSpecField>& fs, size_t i, size_t depth, bool onPath) const {
        // Uses the first list whose countIndex is i: a Dar list gets all elements when on the path
        // at any depth, another list gets all only at the last level, 1 before it and 0 off the
        // path; with a two-step path, depth 0 gives 1 and depth 1 gives form.elements, matching
        // what value writes for the list.
        for (const QTPSpecField& list : fs) {
            if (list.countIndex != i32(i)) continue;
            const bool on = onPath && along(list, depth);
            const bool last = depth + 1 >= form.path.size();
            if (list.type == QTPFieldType::Dar) return on ? form.elements : 0;
            return on ? (last ? form.elements : 1) : 0;
        }
        return std::nullopt;
    }

    // path[depth] lists alternative field names split by '|', so "a|b" matches a field named a or
    // one named b; a depth past the path matches nothing.
    bool along(const QTPSpecField& f, size_t depth) const {
        if (depth >= form.path.size()) return false;
        const std::string& names = form.path[depth];
        for (size_t at = 0; at <= names.size();) {
            size_t bar = names.find('|', at);
            if (bar == std::string::npos) bar = names.size();
            if (names.compare(at, bar - at, f.name) == 0) return true;
            at = bar + 1;
        }
        return false;
    }

    // Reversed order reverses the fields but refills the Star slots with the Star fields in their
    // first order: fields 0, S1, 2, S3 become S1, 2, S3, 0.
    void fields(QTPMessage* m, const std::vector<QTPSpecField>& fs, size_t depth, bool onPath) {
        auto star = [&](size_t i) { return fs[i].type == QTPFieldType::Star; };
        std::vector<size_t> at(fs.size()), stars;
        std::iota(at.begin(), at.end(), size_t(0));
        std::copy_if(at.begin(), at.end(), std::back_inserter(stars), star);
        if (form.order == ListOrder::Reversed) std::reverse(at.begin(), at.end());
        size_t nextStar = 0;
        for (size_t& i : at)
            if (star(i)) i = stars[nextStar++];
        const std::vector<std::string>& only = form.elementFields;
        for (size_t i : at) {
            const bool on = onPath && along(fs[i], depth);
            // LeftOut drops odd-numbered fields that are off the path and not Star.
            if (form.order == ListOrder::LeftOut && !on && !star(i) && i % 2 == 1) continue;
            // Inside a long-list element, a non-empty elementFields restricts which fields are
            // written.
            if (element >= 0 && !only.empty() && std::find(only.begin(), only.end(), fs[i].name) == only.end())
                continue;
            // A field that counts a list is always written as a u32 of the count or of a number
            // given by its name, whatever its own type.
            if (const std::optional<u64> count = countOf(fs, i, depth, onPath)) {
                bmsg_put_u32(m, set.tagOf(fs[i].name), u32(number(fs[i], count)));
                continue;
            }
            value(m, fs[i], set.tagOf(fs[i].name), depth, on, false);
        }
    }

    // empty writes a Record as an empty struct; it is set only for long-list elements when
    // form.emptyElements is set.
    void value(QTPMessage* m, const QTPSpecField& f, i32 tag, size_t depth, bool on, bool empty) {
        switch (f.type) {
            case QTPFieldType::U1:
                bmsg_put_u8(m, tag, u8(number(f)));
                break;
            case QTPFieldType::U2:
                bmsg_put_u16(m, tag, u16(number(f)));
                break;
            case QTPFieldType::U4:
            case QTPFieldType::Num:
                bmsg_put_u32(m, tag, u32(number(f)));
                break;
            case QTPFieldType::U8:
                bmsg_put_u64(m, tag, number(f));
                break;
            case QTPFieldType::Str:
            case QTPFieldType::FileName:
                // Long-list elements get "name0", "name1" and so on; other strings get "name".
                bmsg_put_string(m, tag, element >= 0 ? ("name" + std::to_string(element)).c_str() : "name");
                break;
            case QTPFieldType::Record: {
                i32 pos = 0;
                bmsg_begin_struct(m, tag, &pos);
                if (!empty) fields(m, f.fields, depth + 1, on);
                bmsg_end_scope(m, pos);
                break;
            }
            case QTPFieldType::Opaque: {
                QTPValue id;
                id.kind = QTPValue::Entity;
                id.entity.number = 1;
                set.putOpaque(m, f, tag, id);
                break;
            }
            case QTPFieldType::Star:
            case QTPFieldType::StrList: {
                // The long list's elements, or one on the way to it.
                const bool last = depth + 1 >= form.path.size();
                // The count must agree with countOf, which gives the same 0, 1 or form.elements.
                const u32 n = on ? (last ? form.elements : 1) : 0;
                bmsg_put_u32(m, QTP_TAG_STAR_COUNT, n);
                QTPSpecField text;
                text.type = QTPFieldType::Str;
                const QTPSpecField& e = f.type == QTPFieldType::Star ? *f.element : text;
                // The elements' own fields are at the next level.
                const bool long_ = on && last;
                for (u32 i = 0; i < n; i++) {
                    if (long_) element = i;
                    value(m, e, QTP_TAG_STAR_ELEMENT, depth, on && !last, long_ && form.emptyElements);
                }
                // Restored to -1 so fields after the long list are written as outside it.
                if (long_) element = -1;
                break;
            }
            case QTPFieldType::Dar: {
                const u32 n = on ? form.elements : 0;
                // Each of the n elements is elementSize bytes, all 0x11.
                std::vector<u8> bytes(size_t(n) * size_t(f.elementSize), 0x11);
                bmsg_put_counted_array(m, tag, bytes.data(), i32(n), f.elementSize);
                break;
            }
        }
    }
};

// Writes the list message with n elements into a throwaway message and returns its framed size.
i64 bytesWith(QTPGeneratedSet& set, const std::vector<QTPSpecField>& fields, ListMessageForm form, u32 n) {
    form.elements = n;
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, 0, 0, QTP_FLAG_ONE_WAY, 0, 0);
    trace_server_put_list_message(m, set, fields, form);
    m->finishHeader(2);
    const i64 bytes = m->frameBytes();
    m->destroy();
    return bytes;
}

}  // namespace

void trace_server_put_list_message(QTPMessage* m, QTPGeneratedSet& set, const std::vector<QTPSpecField>& fields,
                                   const ListMessageForm& form) {
    Writer{set, form}.fields(m, fields, 0, true);
}

u32 trace_server_list_elements_for(QTPGeneratedSet& set, const std::vector<QTPSpecField>& fields,
                                   ListMessageForm form, i64 bytes) {
    // One element costs what two cost more than one.
    const i64 one = bytesWith(set, fields, form, 1);
    // Estimates linearly: one element 200 bytes and two 230 gives 30 each, so 500 bytes allows
    // (500 - 200) / 30 + 1 = 11; each is at least 1, which keeps the division defined, and the
    // answer is at least 1.
    const i64 each = std::max<i64>(1, bytesWith(set, fields, form, 2) - one);
    return u32(std::max<i64>(1, (bytes - one) / each + 1));
}

bool trace_server_send_body(TraceServerSim* t, const char* name, const std::function<void(QTPMessage*)>& body,
                            QTPValue* reply, QTPStatus* status) {
    QTPStatus local;
    QTPStatus* st = status ? status : &local;
    i32 index = -1;
    // The loop keeps the last row with the name, not the first.
    for (i32 i = 0; i < t->sendCount(); i++)
        if (!strcmp(t->sendRow(i)->name, name)) index = i;
    QTPTransport* tr = t->getTransport();
    if (index < 0 || !tr) return false;
    QTPMessage* m = tr->newRequest(u32(t->localRN()), u32(t->remoteRN()), QTP_KIND_BINARY, t->sendRow(index)->id,
                                   reply ? QTP_FLAG_REPLY_REQUESTED : QTP_FLAG_ONE_WAY);
    body(m);
    const u32 seq = tr->sendMessage(m, t->getHandler(), st);
    m->destroy();
    // Without a reply, the result is only whether the message was sent; otherwise the response to
    // that sequence number is awaited and decoded by takeReply.
    if (seq == 0 || !reply) return seq != 0;
    QTPMessage* r = tr->awaitResponse(seq, t->getHandler(), nullptr, st);
    if (!r) return false;
    const bool ok = t->takeReply(index, r, reply, st);
    r->destroy();
    return ok;
}

// Runs the set-up steps in order: initialize, symbol lookup, configure, app info and trace start.
// The step named by in_place_of is replaced by stand_in, and a false from it fails the set-up.
bool trace_server_set_up_demo(TraceServerSim* t, const DemoFixture& demo, const char* in_place_of,
                              const std::function<bool()>& stand_in) {
    const auto standsIn = [&](const char* name) { return in_place_of != nullptr && !strcmp(in_place_of, name); };
    QTPValue reply;
    if (!t->initialize(demo.init_data, demo.elf.c_str(), &reply) || reply.numberOf("result") != 1) return false;
    // Every symbol asked for is answered with zero values, one per symbol in each vector.
    const size_t n = tp_items(reply, "symbols_to_lookup").size();
    if (!t->symbolLookupResult(std::vector<u64>(n, 0), std::vector<u64>(n, 0))) return false;
    if (standsIn("Configure") ? !stand_in()
                              : !t->configure(demo.items, false, 0, &reply) || reply.numberOf("result") != 1)
        return false;
    if (standsIn("AppInfoUpdated")
            ? !stand_in()
            : !t->appInfoUpdated(demo.app_info, &reply) || reply.numberOf("have_plugin_info") != 1)
        return false;
    return t->traceStarted(true);
}
