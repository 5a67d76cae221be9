// Fuzz target for what arrives from the network: the input is a byte stream
// cut into frames by an in-process transport, and also a message body read
// with the binary and the ascii readers. Every message is walked the way the
// message sets read them (fields by tag and by name, structs, whole arrays),
// and dispatched through table-driven message sets in both body forms, whose
// handlers touch every element they are given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_body.h"
#include "ide/router/sr_msgset.h"
#include "ide/transport/qtp_msgset.h"
#include "ide/transport/qtp_transport.h"

namespace {

void quiet(u32, const char*, va_list) {}

void walkBinary(QTPMessage* m, int depth) {
    static const i32 tags[] = {-1, 0, 1, 2, 3, 5, 22, 23, 0x7FFFFF};
    for (i32 t : tags) {
        bmsg_get_u8(m, t);
        bmsg_get_u16(m, t);
        bmsg_get_u32(m, t);
        bmsg_get_u64(m, t);
        bmsg_get_double(m, t);
        gen_free(bmsg_get_string(m, t));
        if (const char* s = bmsg_get_string_in_place(m, t)) (void)std::strlen(s);
        for (int w : {1, 2, 4, 8}) {
            i32 n = 0;
            gen_free(bmsg_get_counted_array(m, t, &n, w));
        }
        u32 raw[4];
        bmsg_get_raw_array(m, t, raw, 4, 4);
    }
    if (depth >= 3) return;
    // Star elements: as many as there are, whatever the count says.
    u32 count = bmsg_get_u32(m, QTP_TAG_STAR_COUNT);
    for (u32 i = 0; i < count && bmsg_has_field(m, QTP_TAG_STAR_ELEMENT); i++) {
        QTPBodyScope saved;
        bmsg_open_struct(m, &saved, QTP_TAG_STAR_ELEMENT);
        walkBinary(m, depth + 1);
        bmsg_close_struct(m, saved);
    }
    QTPBodyScope saved;
    bmsg_open_struct(m, &saved, 1);
    walkBinary(m, depth + 1);
    bmsg_close_struct(m, saved);
}

void walkAscii(QTPMessage* m, int depth) {
    int n;
    static const char* names[] = {"a", "b", "name", "", "msgs", "tags"};
    for (const char* name : names) {
        ascii_get_field_u32(m, name);
        ascii_get_field_u64(m, name);
        gen_free(ascii_get_string(m, name));
        ascii_get_field_token(m, name, &n);
        ascii_get_field_quoted_token(m, name, &n);
        if (depth < 3) {
            i32 saved;
            u32 count = ascii_get_array(m, &saved, name);
            for (u32 i = 0; i < count; i++) {
                i32 el;
                ascii_open_struct(m, &el);
                walkAscii(m, depth + 1);
                ascii_close_struct(m, el);
                gen_free(ascii_read_string(m));
                ascii_read_token(m, &n);
            }
            ascii_close_array(m, saved);
            ascii_get_struct(m, &saved, name);
            walkAscii(m, depth + 1);
            ascii_close_struct(m, saved);
        }
    }
    const char* name;
    for (int i = 0; i < 64 && ascii_next_field(m, &name); i++) ascii_read_u64(m);
    for (int i = 0; i < 64 && ascii_next_element(m); i++) ascii_skip_value(ascii_get_position(m));
}

// Every form of the message-description language, nested.
const QTPMessageEntry kRows[] = {
    {"A", "n:%u4% xs:*(n)[{a:%u8% s:%str% ys:*(m)[%u4% ] m:%u4% }] c:%u4% d:%dar%(c, %u4%) e:%u1% w:%u2% ", 0,
     QTP_ROW_ONE_WAY | QTP_ROW_IMMEDIATE},
    {"B", "id:{} f:%fn% l:[%str%] r:{count:%u4% data:*(count)[%str%] } q:%dar%(c, %u8%) b:%dar%(c, %u1%) ", 1,
     QTP_ROW_REPLY},
    {"C", "| v:%str% k:%num% ", 2, QTP_ROW_REPLY},
};

// A set whose handler walks everything it is handed.
struct WalkingSet : QTPGeneratedSet {
    explicit WalkingSet(BodyForm form) : QTPGeneratedSet("F", "plugin", form, kRows, 3, kRows, 3) {}
    u64 sum = 0;
    void touch(const QTPValue& v) {
        sum += v.number + v.text.size() + v.entity.number;
        for (const QTPValue& x : v.items) touch(x);
        for (size_t i = 0; i < v.count(); i++) sum += v.element(i);
    }
    void handleMessage(i32, const QTPValue& request, QTPValue*) override { touch(request); }
};

// The service router's set, with handlers that walk every entry they get.
struct RouterSetWalker : ServiceRouter_plugin_Impl {
    u64 sum = 0;
    void t(const char* s) { sum += s ? std::strlen(s) : 0; }
    void a(const StringArray& x) {
        for (i32 i = 0; i < x.count(); i++) t(x.at(i));
    }
    void msg_RequestLogDump(const char* r, bool, const char* f, const char* d, u64 n) override {
        t(r);
        t(f);
        t(d);
        sum += n;
    }
    void msg_LocationEvent(const char* h, u32 p) override { t(h); sum += p; }
    void msg_PluginId(u32 id) override { sum += id; }
    void msg_ConnectionRequestedEvent(u32, u32, u32, u32, const StringArray& p, bool, u32, const char* x) override {
        a(p);
        t(x);
    }
    void msg_ConnectionDroppedEvent(u32 s, u32 r) override { sum += s + r; }
    void msg_ConnectionReplyEvent(const char* n, u32, bool, bool, bool, u32, u32, u32, const char* so, u32,
                                  const char* e) override {
        t(n);
        t(so);
        t(e);
    }
    void msg_PluginIdForServiceReplyEvent(u32, const char* n, u32, bool) override { t(n); }
    void msg_RNBlockReservedEvent(const RNArray& r) override {
        for (u32 rn : r.data) sum += rn;
    }
    void msg_PluginConnectedEvent(u32, u32, const char* e) override { t(e); }
    void msg_ForwardedRequestValueOfNameOnPlugin(u32, u32, const char* n) override { t(n); }
    void msg_ValueOfNameOnPluginEvent(u32, const char* n, const char* v) override { t(n); t(v); }
    void msg_StartPlugin(const StringArray& args, u32, const char* wd, const StringArray& envs) override {
        a(args);
        a(envs);
        t(wd);
    }
    void msg_StartLogging(bool) override {}
    void msg_ShutdownNowEvent(const char* m) override { t(m); }
};

// The sets are made once (making them parses their spec strings); reading
// a message leaves nothing behind in them. Their peers are taken to be
// identical, so tags and ids map to themselves.
struct Sets {
    RouterSetWalker* router = new RouterSetWalker;
    WalkingSet* binary = new WalkingSet(QTPGeneratedSet::Binary);
    WalkingSet* ascii = new WalkingSet(QTPGeneratedSet::Ascii);
    Sets() {
        router->skipNegotiation();
        binary->skipNegotiation();
        ascii->skipNegotiation();
    }
};

void dispatch(QTPMessage* m) {
    static Sets sets;
    auto each = [&](i32 first, i32 last, const std::function<void(QTPMessage*, i32)>& handle) {
        for (i32 index = first; index <= last; index++) {
            QTPMessage* copy = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
            if (!copy) continue;
            handle(copy, index);
            copy->destroy();
        }
    };
    each(0, 14, [&](QTPMessage* c, i32 i) { sets.router->handleBinaryMessage(c, nullptr, i); });
    each(-1, 3, [&](QTPMessage* c, i32 i) { sets.binary->handleBinaryMessage(c, nullptr, i); });
    each(-1, 3, [&](QTPMessage* c, i32 i) { sets.ascii->handleAsciiMessage(c, nullptr, i); });
}

void walk(QTPMessage* m) {
    dispatch(m);
    i32 save_start = m->bsearch_start, save_end = m->bsearch_end;
    int n;
    ascii_peek_token(m, &n);
    ascii_read_token(m, &n);
    walkAscii(m, 0);
    m->bsearch_start = save_start;
    m->bsearch_end = save_end;
    m->body.seekRead(save_start);
    walkBinary(m, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    if (size > (1u << 20)) return 0;

    // As a byte stream from a peer, kept in the simple inbox (the message
    // sets install their own delivery when they are made).
    QTPTransport::setDeliveryFactory(nullptr);
    QTPTransport* a = new QTPTransport;
    QTPTransport* b = new QTPTransport;
    if (QTPTransport::linkDirect(a, b)) {
        i32 *start, *length, *capacity;
        char** bytes;
        a->directBuffers(&start, &length, &capacity, &bytes);
        if (size > size_t(*capacity)) {
            gen_free(*bytes);
            *bytes = static_cast<char*>(gen_calloc_checked(1, size));
            *capacity = i32(size);
        }
        if (size) std::memcpy(*bytes, data, size);
        *start = 0;
        *length = i32(size);
        b->handleRead();
        while (QTPMessage* m = b->inbox()->take()) {
            walk(m);
            m->destroy();
        }
    }
    a->release();
    b->release();

    // As a body behind a 44-byte header, in both word orders.
    for (u32 flags : {0u, u32(QTP_FLAG_LOW_WORD_FIRST)}) {
        std::vector<char> frame(44 + size, 0);
        std::memcpy(frame.data() + 32, &flags, 4);
        if (size) std::memcpy(frame.data() + 44, data, size);
        QTPMessage* m = QTPMessage::fromBytes(frame.data(), 44, i32(size));
        if (m) {
            walk(m);
            m->destroy();
        }
    }
    return 0;
}
