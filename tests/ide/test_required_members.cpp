// What a trace server's message must hold, and in what order it may come,
// taken from the message set's own table (kTracePluginReceive) and the one
// table of required members (kRequiredMembers), so that a message added to
// either is covered here as it is: the real program in router mode
// (tools/tracepeer) and stand-alone are sent each message with each member
// it must have left out, and each message with its fields in reverse order
// behind a field nobody reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "host/decode/json_checks.h"
#include "host/decode/ts_packet.h"
#include "ide/tracesvc/tp_records.h"
#include "util/ut_strbuf.h"
#include "demo_fixture.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// ---------------------------------------------------------------------------
// Message forms: the messages' field lists (parsed anew for each use), changed,
// and the records that go with them.

// The fields of a record field or of the records of a list.
std::vector<QTPSpecField>* innerFields(QTPSpecField& f) {
    if (f.type == QTPFieldType::Record) return &f.fields;
    if (f.type == QTPFieldType::Star && f.element && f.element->type == QTPFieldType::Record)
        return &f.element->fields;
    return nullptr;
}

// Leaves out the member at a path of kRequiredMembers ("a.b", "a[].b",
// "a[name].b"); false when the fields have no such member.
bool leaveOut(std::vector<QTPSpecField>* fields, const std::string& path) {
    const size_t dot = path.find('.');
    std::string step = path.substr(0, dot);
    if (step.find('[') != std::string::npos) step.resize(step.find('['));
    for (size_t i = 0; i < fields->size(); i++) {
        if ((*fields)[i].name != step) continue;
        if (dot == std::string::npos) {
            fields->erase(fields->begin() + i);
            return true;
        }
        std::vector<QTPSpecField>* inner = innerFields((*fields)[i]);
        return inner && leaveOut(inner, path.substr(dot + 1));
    }
    return false;
}

// Every record's fields in reverse order, behind a field of the set that
// the record does not have (nobody reads it there). The lists of a record
// keep their order among themselves: on the wire a list is its count and
// its elements, untagged, told from the record's other lists only by its
// place among them.
void reverseBehindUnread(std::vector<QTPSpecField>* fields) {
    for (QTPSpecField& f : *fields)
        if (std::vector<QTPSpecField>* inner = innerFields(f)) reverseBehindUnread(inner);
    std::reverse(fields->begin(), fields->end());
    std::vector<size_t> lists;
    for (size_t i = 0; i < fields->size(); i++)
        if ((*fields)[i].type == QTPFieldType::Star || (*fields)[i].type == QTPFieldType::StrList) lists.push_back(i);
    for (size_t i = 0, j = lists.size(); i + 1 < j; i++, j--) std::swap((*fields)[lists[i]], (*fields)[lists[j - 1]]);
    for (const char* name : {"raw_packet_size", "linked_core_pid"}) {
        if (std::any_of(fields->begin(), fields->end(), [&](const QTPSpecField& f) { return f.name == name; }))
            continue;
        QTPSpecField unread;
        unread.name = name;
        unread.type = QTPFieldType::U4;
        fields->insert(fields->begin(), std::move(unread));
        return;
    }
}

// The values of record for the fields (left-out ones dropped, a field it
// has no value for left at its zero).
QTPValue valuesFor(const QTPValue& record, const std::vector<QTPSpecField>& fields) {
    QTPValue out = QTPValue::record();
    for (const QTPSpecField& f : fields) {
        const QTPValue* v = record.find(f.name.c_str());
        if (!v) continue;
        if (f.type == QTPFieldType::Record) {
            out[f.name.c_str()] = valuesFor(*v, f.fields);
        } else if (f.type == QTPFieldType::Star && f.element->type == QTPFieldType::Record) {
            QTPValue list = QTPValue::list();
            for (const QTPValue& e : v->items) list.items.push_back(valuesFor(e, f.element->fields));
            out[f.name.c_str()] = list;
        } else {
            out[f.name.c_str()] = *v;
        }
    }
    return out;
}

const QTPMessageEntry& row(const char* name) {
    for (const QTPMessageEntry& r : kTracePluginReceive)
        if (!strcmp(r.name, name)) return r;
    ADD_FAILURE() << "no message " << name;
    return kTracePluginReceive[0];
}

std::vector<QTPSpecField> requestFields(const char* name) {
    QTPSpecMessage m;
    std::string error;
    EXPECT_TRUE(qtp_spec_parse(row(name).spec, &m, &error)) << error;
    return std::move(m.request);
}

// The place and words of a refusal of the member at a path, as the
// program's other refusals name places, given the name of the first
// element of the lists that name theirs.
std::string refusalOf(const std::string& path, const std::string& first_name) {
    std::string place;
    size_t from = 0;
    for (size_t dot; (dot = path.find('.', from)) != std::string::npos; from = dot + 1) {
        std::string step = path.substr(from, dot - from);
        const size_t bracket = step.find('[');
        if (bracket == std::string::npos) {
            place += "\"" + step + "\": ";
            continue;
        }
        const bool named = step.substr(bracket) == "[name]";
        place += "\"" + step.substr(0, bracket) + "\"[0]" + (named ? " (\"" + first_name + "\")" : "") + ": ";
    }
    return place + "missing member \"" + path.substr(from) + "\"";
}

std::vector<const RequiredMember*> requiredOf(const char* message) {
    std::vector<const RequiredMember*> out;
    for (size_t i = 0; i < kRequiredMemberCount; i++)
        if (!strcmp(kRequiredMembers[i].message, message)) out.push_back(&kRequiredMembers[i]);
    return out;
}

// ---------------------------------------------------------------------------

struct RequiredMembers : ::testing::Test {
    DemoFixture demo;
    std::vector<u8> reference;

    void SetUp() override {
        ASSERT_TRUE(demo.load());
        reference = demo_standalone_replay(kProgram);
        ASSERT_FALSE(reference.empty());
    }

    std::string firstItemName() const { return demo.items.count > 0 ? demo.items.items[0].name : ""; }

    // A record each message of the set is taken with on the demo's decoder
    // (the zeros of its fields, and a list element each, where nothing
    // better is known).
    QTPValue goodRecord(const char* name, u32 key = 0) const {
        QTPValue v = QTPValue::record();
        if (!strcmp(name, "Initialize")) {
            v["init_data"] = tp_init_data_to(demo.init_data);
            v["exec_name"] = QTPValue::str(demo.elf.c_str());
        } else if (!strcmp(name, "Configure")) {
            v["tgt_options_in"] = tp_config_items_to(demo.items);
        } else if (!strcmp(name, "CheckConfigItemChange")) {
            v["changed_item_name"] = QTPValue::str(firstItemName().c_str());
            v["items_in"] = tp_config_items_to(demo.items);
        } else if (!strcmp(name, "AppInfoUpdated")) {
            v["app_info"] = tp_app_info_to(demo.app_info);
        } else if (!strcmp(name, "AddMemoryRanges")) {
            v["aid"] = QTPValue::num(demo.app_info.as_info[0].aid());
            v["num"] = QTPValue::num(1);
            QTPValue ranges = QTPValue::list();
            ranges.items.push_back(tp_mem_range_to(demo.app_info.as_info[0].mem_range_info[0]));
            v["mem_ranges"] = ranges;
        } else if (!strcmp(name, "AddTaskInfo")) {
            TraceTaskInfo task;
            task.lifeCycle = 1;
            v["task_info"] = tp_task_to(task);
        } else if (!strcmp(name, "Decode")) {
            const u32 n = u32(demo.raw.size());
            v["shm_key"] = QTPValue::num(key);
            v["num_packets"] = QTPValue::num(n);
            v["max_packets"] = QTPValue::num(n);
            v["target_state"] = tp_target_state_to(target_state());
            v["first_chunk"] = QTPValue::num(1);
            v["last_chunk"] = QTPValue::num(1);
        } else if (!strcmp(name, "ShmDone")) {
            v["shm_key"] = QTPValue::num(key);
        } else if (!strcmp(name, "LoadRawHeader") || !strcmp(name, "SymbolLookupResult") ||
                   !strcmp(name, "ValidateReconstructorSetup") || !strcmp(name, "TraceStarted")) {
            // Nothing but zeros and empty arrays: taken, and changing nothing
            // that the demo's decode reads.
        } else {
            return tp_sample_record(requestFields(name));
        }
        return v;
    }

    static void start(TraceSession& s) {
        ASSERT_TRUE(s.start(kProgram, {})) << s.programOutput();
        ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    }

    void setUp(TraceSession& s) {
        QTPValue reply;
        ASSERT_TRUE(s.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
        ASSERT_TRUE(s.trace->configure(demo.items, false, 0, &reply));
        ASSERT_EQ(reply.numberOf("result"), 1u) << s.programOutput();
        ASSERT_TRUE(s.trace->appInfoUpdated(demo.app_info, &reply));
        ASSERT_TRUE(s.trace->traceStarted(true));
    }

    // Sends the message in the form given, then a Decode of the whole demo:
    // the packets (empty when no answer came).
    std::vector<u8> sendThenDecode(TraceSession& s, const char* name, const std::vector<QTPSpecField>& fields,
                                   const QTPValue& record) {
        EXPECT_TRUE(s.trace->queueFields(name, fields, record));
        return decode(s);
    }

    std::vector<u8> decode(TraceSession& s) {
        std::vector<u8> out;
        EXPECT_TRUE(s.decodeWhole(demo.raw, &out)) << "no answer: " << s.programOutput();
        return out;
    }

    static std::string paneSince(const TraceSession& s, size_t from) { return s.paneSince(from); }

    // The stand-alone form of a message that stand-alone takes, with the
    // demo's records ("" for one it does not take).
    std::string standaloneMessage(const char* name) const {
        JsValue* m = JsValue_NewObject();
        JsValue_ObjAddStr(m, "msg", name);
        if (!strcmp(name, "AddMemoryRanges")) {
            JsValue_ObjAddUint64(m, "aid", demo.app_info.as_info[0].aid());
            JsValue* ranges = JsValue_NewArray();
            JsValue_ArrAdd(ranges, demo.app_info.as_info[0].mem_range_info[0].toJSON());
            JsValue_ObjAdd(m, "mem_ranges", ranges);
        } else if (!strcmp(name, "AddTaskInfo")) {
            TraceTaskInfo task;
            JsValue_ObjAdd(m, "task_info", task.toJSON());
        } else if (!strcmp(name, "AppInfoUpdated")) {
            JsValue_ObjAdd(m, "app_info", demo.app_info.toJSON());
        } else if (!strcmp(name, "Configure")) {
            JsValue* params = JsValue_NewObject();
            JsValue_ObjAdd(params, "tgt_options", TraceConfigItems_ToJson(&demo.items));
            JsValue_ObjAdd(m, "params", params);
        } else if (!strcmp(name, "LoadRawHeader")) {
            JsValue_ObjAdd(m, "header", JsValue_NewArray());
            JsValue_ObjAddBool(m, "has_timestamps", 0);
        } else if (!strcmp(name, "ShmDone")) {
            JsValue_ObjAddUint32(m, "shm_key", 1);
        } else if (!strcmp(name, "SymbolLookupResult")) {
            JsValue_ObjAdd(m, "symbol_start_addrs", JsValue_NewArray());
            JsValue_ObjAdd(m, "symbol_end_addrs", JsValue_NewArray());
        } else if (!strcmp(name, "ValidateReconstructorSetup")) {
            JsValue_ObjAddUint32(m, "seed", 0);
            JsValue_ObjAdd(m, "device_range_start_addrs", JsValue_NewArray());
            JsValue_ObjAdd(m, "device_range_end_addrs", JsValue_NewArray());
        } else {
            JsValue_Free(m);
            return "";
        }
        UTStrBuf text;
        JsValue_Write(&text, m);
        JsValue_Free(m);
        return text.c_str();
    }
};

// Removes the member at a path of kRequiredMembers from a JSON object (from
// every element of the lists on the way).
void removeJson(JsValue* obj, const std::string& path) {
    if (!obj || obj->type != JS_OBJECT) return;
    const size_t dot = path.find('.');
    std::string step = path.substr(0, dot);
    if (dot == std::string::npos) {
        JsValue* gone = nullptr;
        if (JsValue_ObjRemove(obj, step.c_str(), &gone)) JsValue_Free(gone);
        return;
    }
    const bool list = step.find('[') != std::string::npos;
    if (list) step.resize(step.find('['));
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, step.c_str(), &v)) return;
    if (!list) return removeJson(v, path.substr(dot + 1));
    for (u32 i = 0; v->type == JS_ARRAY && i < v->count; i++) removeJson(v->value.elements[i], path.substr(dot + 1));
}

// Every member that a message of the set must have, left out: router mode
// refuses the message on the trace server's pane, naming the member and its
// place, and the decoder is as before (the next Decode gives the demo's
// packets); stand-alone refuses the same message without the same member
// with the same words (exit 1), and decodes as before too. Router mode once
// took each of them: AppInfoUpdated and Configure without their records
// emptied the decoder (9 and 67 packets for 345), ShmDone and
// ValidateReconstructorSetup took a key or seed of 0, a Configure item
// without its type became a Bool item, and SymbolLookupResult without its
// arrays was only warned of.
TEST_F(RequiredMembers, EachMemberAMessageMustHaveLeftOutIsRefusedAsStandaloneRefusesIt) {
    TraceSession s;
    start(s);
    setUp(s);
    size_t covered = 0;
    for (const QTPMessageEntry& message : kTracePluginReceive) {
        for (const RequiredMember* r : requiredOf(message.name)) {
            if (r->taken || !r->router) continue;
            SCOPED_TRACE(std::string(message.name) + " without " + r->router);
            covered++;
            std::vector<QTPSpecField> fields = requestFields(message.name);
            ASSERT_TRUE(leaveOut(&fields, r->router)) << "the table names a member the message does not have";
            const size_t pane = s.trace->commandPane.size();
            const std::vector<u8> after =
                sendThenDecode(s, message.name, fields, valuesFor(goodRecord(message.name), fields));
            const std::string said = paneSince(s, pane);
            const std::string words = refusalOf(r->router, firstItemName());
            EXPECT_NE(said.find(std::string(message.name) + " refused: " + words + " (message "), std::string::npos)
                << said;
            EXPECT_EQ(after, reference) << after.size() << " bytes after it, " << reference.size() << " before";

            if (!r->standalone) continue;
            UTString error;
            JsValue* js = nullptr;
            std::string messages;
            if (!strcmp(message.name, "Initialize")) {
                const DemoRun run = demo_standalone_run(kProgram, [&](JsValue* init) { removeJson(init, r->standalone); });
                EXPECT_EQ(run.status, 255) << run.errors;
                EXPECT_NE(run.errors.find(refusalOf(r->standalone, "")), std::string::npos) << run.errors;
                continue;
            }
            const std::string text = standaloneMessage(message.name);
            ASSERT_FALSE(text.empty()) << "a message stand-alone requires members of, and takes no form of here";
            js = JsParse(text.c_str(), &error);
            ASSERT_NE(js, nullptr);
            removeJson(js, r->standalone);
            UTStrBuf out;
            JsValue_Write(&out, js);
            JsValue_Free(js);
            const std::vector<u8> decode = read_file_bytes(fixture_file("demo", "messages.json"));
            messages = std::string(out.c_str()) + "\n" + std::string(decode.begin(), decode.end());
            const DemoRun run = demo_standalone_run(kProgram, nullptr, &messages);
            EXPECT_EQ(run.status, 1) << run.errors;
            EXPECT_NE(run.errors.find(std::string(message.name) + " message refused: " +
                                      refusalOf(r->standalone, firstItemName()) + " (message 1 "),
                      std::string::npos)
                << run.errors;
            EXPECT_EQ(run.output, reference);
        }
    }
    // Every message stand-alone refuses for a member left out has its
    // router-mode form here: ShmDone, AddMemoryRanges, AddTaskInfo,
    // AppInfoUpdated, Configure, CheckConfigItemChange, LoadRawHeader,
    // SymbolLookupResult, ValidateReconstructorSetup and Initialize.
    EXPECT_GE(covered, 16u);
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

// Every member of the table names a member of its message (a misspelt path
// would check nothing), and every message of the table is of the set or
// one that only stand-alone takes.
TEST(RequiredMemberTable, EveryPathIsAMemberOfItsMessage) {
    for (size_t i = 0; i < kRequiredMemberCount; i++) {
        const RequiredMember& r = kRequiredMembers[i];
        if (!r.router) continue;
        SCOPED_TRACE(std::string(r.message) + " " + r.router);
        std::vector<QTPSpecField> fields = requestFields(r.message);
        EXPECT_TRUE(leaveOut(&fields, r.router));
    }
}

// Each message of the set with its fields (and those of every record in it)
// in reverse order, behind a field nobody reads, is taken as the same
// message in the order of its field list: one session is set up and decodes with
// every message so, another in field-list order, and both decode the demo as
// stand-alone does, and say the same.
TEST_F(RequiredMembers, FieldsInAnyOrderBehindAnUnreadFieldAreTakenAsInSpecOrder) {
    // The order in which a trace server sends them: the set-up first, the
    // Decode and its ShmDone last, the others (a message added to the set
    // among them) in between.
    auto rank = [](const char* name) {
        const char* const set_up[] = {"Initialize", "Configure", "AppInfoUpdated"};
        for (size_t i = 0; i < std::size(set_up); i++)
            if (!strcmp(name, set_up[i])) return "0" + std::to_string(i);
        if (!strcmp(name, "Decode")) return std::string("2");
        if (!strcmp(name, "ShmDone")) return std::string("3");
        return std::string("1") + name;
    };
    std::vector<const char*> order;
    for (const QTPMessageEntry& m : kTracePluginReceive) order.push_back(m.name);
    std::sort(order.begin(), order.end(), [&](const char* a, const char* b) { return rank(a) < rank(b); });

    std::vector<u8> decoded[2];
    std::string said[2];
    for (int reversed = 0; reversed < 2; reversed++) {
        SCOPED_TRACE(reversed ? "reversed, behind an unread field" : "in field-list order");
        TraceSession s;
        start(s);
        const u32 key = s.trace->makeSegment(demo.raw);
        for (const char* name : order) {
            std::vector<QTPSpecField> fields = requestFields(name);
            if (reversed) reverseBehindUnread(&fields);
            const QTPValue record = valuesFor(goodRecord(name, !strcmp(name, "ShmDone") ? 0 : key), fields);
            if (!strcmp(name, "ShmDone")) {
                ASSERT_EQ(s.trace->responses.size(), 1u);
                QTPValue done = QTPValue::record();
                done["shm_key"] = QTPValue::num(s.trace->responses.back().shm_key);
                ASSERT_TRUE(s.trace->queueFields(name, fields, valuesFor(done, fields)));
                continue;
            }
            ASSERT_TRUE(s.trace->queueFields(name, fields, record));
            if (!strcmp(name, "Decode")) {
                ASSERT_TRUE(s.pumpUntil([&] { return !s.trace->responses.empty(); }, TraceSession::kWaitMs))
                    << s.programOutput();
                decoded[reversed] = TraceServerSim::readOutput(s.trace->responses.back());
            }
        }
        // Everything sent was handled once this Decode is answered.
        EXPECT_EQ(decode(s), reference);
        // The places of what was said differ by the bytes of the unread
        // fields.
        said[reversed] = std::regex_replace(paneSince(s, 0), std::regex("at byte offset [0-9]+"), "at byte offset N");
        ASSERT_TRUE(s.dropTraceServer());
        EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    }
    EXPECT_EQ(decoded[0], reference) << said[0];
    EXPECT_EQ(decoded[1], decoded[0]);
    EXPECT_EQ(said[1], said[0]);
    EXPECT_EQ(said[0].find("refused"), std::string::npos) << said[0];
}

// A memory range of the application information without its address or
// size is taken (stored files may leave them out), and said once, naming its
// place: stand-alone on standard error for its initialisation file (exit
// 0), router mode on the trace server's pane for AppInfoUpdated, each
// decoding as the other does (without the code the range would have given).
// Both once said nothing, and decoded "Unknown opcode" strings where the
// whole range gives the demo's instructions.
TEST_F(RequiredMembers, ARangeWithoutAddressOrSizeIsTakenAndSaidOnce) {
    for (const char* member : {"addr", "size"}) {
        SCOPED_TRACE(member);
        const std::string place =
            std::string("\"app_info\": \"as_info\"[0]: \"mem_range_info\"[0]: missing member \"") + member + "\"";
        const DemoRun run = demo_standalone_run(kProgram, [&](JsValue* init) {
            removeJson(init, std::string("app_info.as_info[].mem_range_info[].") + member);
        });
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_NE(run.errors.find("the initialisation file "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(place + "; taken with 0 for it"), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find(place), run.errors.rfind(place)) << run.errors;
        EXPECT_NE(run.output, reference);

        TraceSession s;
        start(s);
        QTPValue reply;
        ASSERT_TRUE(s.trace->initialize(demo.init_data, demo.elf.c_str(), &reply));
        ASSERT_TRUE(s.trace->configure(demo.items, false, 0, &reply));
        std::vector<QTPSpecField> fields = requestFields("AppInfoUpdated");
        ASSERT_TRUE(leaveOut(&fields, std::string("app_info.as_info[].mem_range_info[].") + member));
        ASSERT_TRUE(s.trace->queueFields("AppInfoUpdated", fields, valuesFor(goodRecord("AppInfoUpdated"), fields)));
        ASSERT_TRUE(s.trace->traceStarted(true));
        const std::vector<u8> live = decode(s);
        const std::string said = paneSince(s, 0);
        EXPECT_NE(said.find("the AppInfoUpdated message (message 3 at byte offset "), std::string::npos) << said;
        EXPECT_NE(said.find(place + "; taken with 0 for it"), std::string::npos) << said;
        EXPECT_EQ(said.find(place), said.rfind(place)) << said;
        EXPECT_EQ(live, run.output) << live.size() << " bytes live, " << run.output.size() << " stand-alone";
        ASSERT_TRUE(s.dropTraceServer());
        EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    }
}

}  // namespace
