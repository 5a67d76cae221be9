// Fuzz target for the TracePlugin message set as the plug-in receives it:
// a request of any receive row, read from a binary body, turned into the
// host's records by the set's converters and handed to handlers that give
// it back (the items, the application information, the ranges) as their
// reply, which the trace server's end of the set reads and converts again.
//
// Input: byte 0 picks the receive row, byte 1 the body form (bit 0: the
// low-word-first order; bit 1: the rest is a field list written from the
// row's field-list string, driven by the input; else the rest is the body as it
// is).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_msg.h"
#include "ide/tracesvc/tp_msgset.h"
#include "ide/tracesvc/tp_records.h"
#include "ide/transport/qtp_body.h"

namespace {

void quiet(u32, const char*, va_list) {}

// The input as a stream of choices; zeros once it is used up.
struct Choices {
    const uint8_t* p;
    size_t n;
    u8 byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    u32 word() { return u32(byte()) | u32(byte()) << 8 | u32(byte()) << 16 | u32(byte()) << 24; }
};

// A field list written from a row's fields: each field present or not, in its
// place or behind the next, lists of a few elements (their counts true or
// not), counted arrays of any element size, and now and then a field that
// no row has.
struct BodyWriter {
    TracePluginSet& set;
    Choices& in;
    int depth = 0;

    void fields(QTPMessage* m, const std::vector<QTPSpecField>& fs) {
        std::vector<const QTPSpecField*> order;
        for (const QTPSpecField& f : fs) order.push_back(&f);
        for (size_t i = 0; i + 1 < order.size(); i++)
            if (in.byte() & 1) std::swap(order[i], order[i + 1]);
        for (const QTPSpecField* f : order) {
            const u8 c = in.byte();
            if (c & 0x10) bmsg_put_u32(m, 0x7FF0, in.word());  // nobody reads it
            if (c & 0x20) continue;                            // left out
            value(m, *f, set.tagOf(f->name));
        }
    }

    void value(QTPMessage* m, const QTPSpecField& f, i32 tag) {
        switch (f.type) {
            case QTPFieldType::U1:
                bmsg_put_u8(m, tag, in.byte());
                break;
            case QTPFieldType::U2:
                bmsg_put_u16(m, tag, u16(in.word()));
                break;
            case QTPFieldType::U4:
            case QTPFieldType::Num:
                bmsg_put_u32(m, tag, in.word());
                break;
            case QTPFieldType::U8:
                bmsg_put_u64(m, tag, u64(in.word()) << 32 | in.word());
                break;
            case QTPFieldType::Str:
            case QTPFieldType::FileName: {
                const u8 len = in.byte() % 12;
                std::string s;
                for (u8 i = 0; i < len; i++) s += char('a' + in.byte() % 26);
                bmsg_put_string(m, tag, len == 11 ? nullptr : s.c_str());
                break;
            }
            case QTPFieldType::Record: {
                i32 pos = 0;
                bmsg_begin_struct(m, tag, &pos);
                if (depth < 4) {
                    depth++;
                    fields(m, f.fields);
                    depth--;
                }
                bmsg_end_scope(m, pos);
                break;
            }
            case QTPFieldType::Opaque: {
                QTPValue id;
                id.kind = QTPValue::Entity;
                id.entity.number = in.word();
                id.entity.type = in.byte();
                set.putOpaque(m, f, tag, id);
                break;
            }
            case QTPFieldType::Star:
            case QTPFieldType::StrList: {
                const u8 c = in.byte();
                const u32 n = c % 5;
                bmsg_put_u32(m, QTP_TAG_STAR_COUNT, (c & 0x80) ? in.word() : n);
                QTPSpecField text;
                text.type = QTPFieldType::Str;
                for (u32 i = 0; i < n; i++)
                    value(m, f.type == QTPFieldType::Star ? *f.element : text, QTP_TAG_STAR_ELEMENT);
                break;
            }
            case QTPFieldType::Dar: {
                // Its count, then its element size as the body says it.
                const u8 c = in.byte();
                const u32 n = c % 9;
                const int size = (c & 0x80) ? int(in.byte() % 17) : f.elementSize;
                i32 pos = 0;
                bmsg_begin_array(m, tag, &pos);
                m->body.putU32((c & 0x40) ? in.word() : n);
                if (m->flags & QTP_FLAG_LOW_WORD_FIRST) m->body.putU8(u8(size));
                while (m->body.writeOffset() % 8) m->body.putU8(0);
                for (u32 i = 0; i < n * u32(size); i++) m->body.putU8(in.byte());
                bmsg_end_scope(m, pos);
                break;
            }
        }
    }
};

// The plug-in's end: every handler gives back what it was given, as far as
// its reply can hold it, and touches the rest.
struct EchoingPlugin : TracePlugin_plugin_Impl {
    u64 sum = 0;
    void text(const char* s) { sum += s ? std::strlen(s) : 0; }
    void Initialize(const TracePluginInitData& d, const char* exec, TPInitializeReply* out) override {
        text(exec);
        text(d.os_config_name);
        out->version = u32(d.version);
        out->symbols_to_lookup.assign(size_t(d.core_num & 3), "sym");
        out->result = 1;
    }
    void SymbolLookupResult(const std::vector<u64>& starts, const std::vector<u64>& ends) override {
        for (u64 a : starts) sum += a;
        for (u64 a : ends) sum += a;
    }
    void Configure(TPConfigureArgs& in, TPConfigureReply* out) override {
        out->tgt_options_out.assign(in.tgt_options_in);
        out->utdl_string_out = in.utdl_string_in;
        out->registers.assign(in.max_gap & 7, 1);
        out->result = 1;
    }
    void AppInfoUpdated(const TraceAppInfo& app, TPAppInfoReply* out) override {
        // The records back and forth once more.
        TraceAppInfo again;
        tp_app_info_from(tp_app_info_to(app), &again);
        sum += u64(again.num_address_spaces) + u64(again.num_tasks);
        out->have_plugin_info = 1;
    }
    void AddMemoryRanges(u64 aid, i32 num, TraceMemRange* ranges) override {
        sum += aid;
        for (i32 i = 0; i < num; i++) {
            TraceMemRange back;
            tp_mem_range_from(tp_mem_range_to(ranges[i]), &back);
            sum += back.addr + back.size;
        }
    }
    void AddTaskInfo(const TraceTaskInfo& task) override { text(task.name); }
    void Decode(const TPDecodeArgs& in) override {
        target_state back;
        tp_target_state_from(tp_target_state_to(in.target_state), &back);
        sum += in.num_packets + back.start_address;
    }
    void ShmDone(u32 key) override { sum += key; }
    void LoadRawHeader(u32 bytes, const u8* header, u8, TPItemsReply* out) override {
        for (u32 i = 0; i < bytes; i++) sum += header[i];
        out->result = 1;
    }
    void ValidateReconstructorSetup(u32 seed, const std::vector<u64>& starts, const std::vector<u64>& ends) override {
        sum += seed + starts.size() + ends.size();
    }
    void CheckConfigItemChange(const char* name, TraceConfigItems& items, TPItemsReply* out) override {
        text(name);
        out->items_out.assign(items);
        out->error_string = name ? std::optional<std::string>(name) : std::nullopt;
    }
    void TraceStarted() override {}
    void Refused(const char* message, const std::string& why) override { sum += strlen(message) + why.size(); }
};

// The trace server's end, which reads the replies.
struct ServerEnd : TracePluginSet {
    ServerEnd() : TracePluginSet("client", kTracePluginSend, TP_SEND_COUNT, kTracePluginReceive, TP_RECEIVE_COUNT) {}
    void handleMessage(i32, const QTPValue&, QTPValue*) override {}
};

struct Sets {
    EchoingPlugin* plugin = new EchoingPlugin;
    ServerEnd* server = new ServerEnd;
    Sets() {
        plugin->skipNegotiation();
        server->skipNegotiation();
    }
};

// Reads a reply as the trace server does and converts what it holds.
void readReply(ServerEnd* server, QTPMessage* reply, i32 index) {
    reply->finishHeader(2);
    QTPMessage* r = QTPMessage::fromBytes(reply->rawBytes(), i32(reply->header_size), i32(reply->body_size));
    if (!r) return;
    QTPValue got;
    server->readFields(r, server->sendSpec(index).reply, &got, false);
    TraceConfigItems items;
    for (const char* name : {"tgt_options_out", "items_out"})
        if (const QTPValue* v = got.find(name)) tp_config_items_from(*v, &items);
    if (const QTPValue* v = got.find("trigger_caps")) {
        TraceTriggerCaps caps;
        tp_trigger_caps_from(*v, &caps);
    }
    if (const QTPValue* v = got.find("plugin_info")) {
        plugin_info info;
        tp_plugin_info_from(*v, &info);
    }
    r->destroy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    if (size < 2 || size > (1u << 20)) return 0;
    static Sets sets;
    const i32 index = i32(data[0] % TP_RECEIVE_COUNT);
    const u8 form = data[1];
    const u32 flags = QTP_FLAG_ONE_WAY | ((form & 1) ? u32(QTP_FLAG_LOW_WORD_FIRST) : 0u);
    QTPMessage* m = new QTPMessage(1, 2, QTP_KIND_BINARY, u32(index), 0, flags, 0, 0);
    Choices in{data + 2, size - 2};
    if (form & 2) {
        BodyWriter w{*sets.server, in};
        w.fields(m, sets.server->sendSpec(index).request);
    } else {
        for (size_t i = 0; i < in.n; i++) m->body.putU8(in.p[i]);
    }
    m->finishHeader(2);
    QTPMessage* r = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
    m->destroy();
    if (!r) return 0;
    QTPMessage* reply = new QTPMessage(2, 1, QTP_KIND_REPLY, u32(index), 1, flags & QTP_FLAG_LOW_WORD_FIRST, 0, 0);
    sets.plugin->handleBinaryMessage(r, reply, index);
    r->destroy();
    readReply(sets.server, reply, index);
    reply->destroy();
    return 0;
}
