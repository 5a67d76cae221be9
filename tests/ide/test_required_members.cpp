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
#include "ide/router/sr_msgset.h"
#include "ide/tracesvc/tp_records.h"
#include "ide/transport/qtp_body.h"
#include "ide/whiteboard/wb_msgset.h"
#include "util/ut_strbuf.h"
#include "demo_fixture.h"
#include "trace_server_requests.h"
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

// The place of the member at a path (its last step), as the program's
// refusals name places, given the name of the first element of the lists
// that name theirs.
std::string placeOf(const std::string& path, const std::string& first_name) {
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
    return place;
}

// The words of a refusal of the member at a path.
std::string refusalOf(const std::string& path, const std::string& first_name) {
    return placeOf(path, first_name) + "missing member \"" + path.substr(path.rfind('.') + 1) + "\"";
}

std::vector<const RequiredMember*> requiredOf(const char* message) {
    std::vector<const RequiredMember*> out;
    for (size_t i = 0; i < kRequiredMemberCount; i++)
        if (!strcmp(kRequiredMembers[i].message, message)) out.push_back(&kRequiredMembers[i]);
    return out;
}

// ---------------------------------------------------------------------------
// Counts: every list and counted array of a message that a field of its
// record counts, found in the message's field list, and the message with
// that count (and the list's own) in each shape.

// The lists that one field counts (a list, or a pair of arrays of addresses)
// and the records on the way to them ("a.b[].": record a, then an element
// of list b).
struct Counted {
    std::string message;
    std::string way;
    std::vector<std::string> lists;
    std::string count;
    bool packed = false;  // counted arrays (of elementSize bytes each), not lists
    int elementSize = 0;
};

void findCounted(const char* message, const std::vector<QTPSpecField>& fields, const std::string& way,
                 std::vector<Counted>* out) {
    for (size_t i = 0; i < fields.size(); i++) {
        const QTPSpecField& f = fields[i];
        if (f.type == QTPFieldType::Record) findCounted(message, f.fields, way + f.name + ".", out);
        if (f.type == QTPFieldType::Star && f.element->type == QTPFieldType::Record)
            findCounted(message, f.element->fields, way + f.name + "[].", out);
        const bool first = std::none_of(fields.begin(), fields.begin() + i32(i),
                                        [&](const QTPSpecField& g) { return g.countIndex == f.countIndex; });
        if (f.countIndex < 0 || !first) continue;
        Counted c{message, way, {}, fields[size_t(f.countIndex)].name, f.type == QTPFieldType::Dar, f.elementSize};
        for (const QTPSpecField& g : fields)
            if (g.countIndex == f.countIndex) c.lists.push_back(g.name);
        out->push_back(std::move(c));
    }
}

std::vector<QTPSpecField> fieldsOf(const QTPMessageEntry& row) {
    QTPSpecMessage m;
    std::string error;
    EXPECT_TRUE(qtp_spec_parse(row.spec, &m, &error)) << error;
    return std::move(m.request);
}

// Every counted list of the rows' requests.
std::vector<Counted> countedOf(const QTPMessageEntry* rows, i32 n) {
    std::vector<Counted> out;
    for (i32 i = 0; i < n; i++) findCounted(rows[i].name, fieldsOf(rows[i]), "", &out);
    return out;
}

const QTPSpecField* fieldNamed(const std::vector<QTPSpecField>& fields, const std::string& name) {
    for (const QTPSpecField& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// A record of the fields, zero but for c's lists, which hold n elements
// each (and their count says `says`), and the one element of each list on
// the way to them.
QTPValue withElements(const std::vector<QTPSpecField>& fields, const std::string& way, const Counted& c, size_t n,
                      u64 says) {
    QTPValue r = QTPGeneratedSet::zeroed(fields);
    if (way.empty()) {
        for (const std::string& name : c.lists) {
            const QTPSpecField* f = fieldNamed(fields, name);
            QTPValue list = QTPValue::list();
            for (size_t i = 0; i < n; i++) {
                if (f->type == QTPFieldType::Dar)
                    list.items.push_back(QTPValue::num(1));
                else if (f->element->type == QTPFieldType::Record)
                    list.items.push_back(QTPGeneratedSet::zeroed(f->element->fields));
                else
                    list.items.push_back(QTPValue::str("x"));
            }
            r[name.c_str()] = list;
        }
        r[c.count.c_str()] = QTPValue::num(says);
        return r;
    }
    const size_t dot = way.find('.');
    std::string step = way.substr(0, dot);
    const bool element = step.size() > 2 && step.compare(step.size() - 2, 2, "[]") == 0;
    if (element) step.resize(step.size() - 2);
    const QTPSpecField* f = fieldNamed(fields, step);
    if (!element) {
        r[step.c_str()] = withElements(f->fields, way.substr(dot + 1), c, n, says);
        return r;
    }
    QTPValue list = QTPValue::list();
    list.items.push_back(withElements(f->element->fields, way.substr(dot + 1), c, n, says));
    r[step.c_str()] = list;
    r[f->countField.c_str()] = QTPValue::num(1);
    return r;
}

enum class CountShape { True, Larger, Smaller, Missing, ListSaysMore };
const CountShape kCountShapes[] = {CountShape::True, CountShape::Larger, CountShape::Smaller, CountShape::Missing,
                                   CountShape::ListSaysMore};
const char* shapeName(CountShape s) {
    switch (s) {
        case CountShape::True: return "true";
        case CountShape::Larger: return "count larger";
        case CountShape::Smaller: return "count smaller";
        case CountShape::Missing: return "count missing";
        case CountShape::ListSaysMore: return "list's own count larger";
    }
    return "";
}

// Each list in a shape holds two elements (every other list one or none).
constexpr size_t kElements = 2;

// The message's fields (the count left out when missing) and their record.
std::vector<QTPSpecField> shapedFields(const QTPMessageEntry& row, const Counted& c, CountShape shape) {
    std::vector<QTPSpecField> fields = fieldsOf(row);
    if (shape == CountShape::Missing) {
        EXPECT_TRUE(leaveOut(&fields, c.way + c.count));
    }
    return fields;
}

QTPValue shapedRecord(const QTPMessageEntry& row, const std::vector<QTPSpecField>& fields, const Counted& c,
                      CountShape shape) {
    const u64 says = shape == CountShape::Larger ? kElements + 1 : shape == CountShape::Smaller ? kElements - 1 : kElements;
    return valuesFor(withElements(fieldsOf(row), c.way, c, kElements, says), fields);
}

// Makes the first of c's lists in the written body m say one element more
// than it carries: the only count of two elements (every other list holds
// one or none).
bool sayOneMore(QTPMessage* m, const QTPGeneratedSet& set, bool ascii, const Counted& c) {
    UTBuffer& b = m->body;
    if (ascii) {
        const std::string said = "(0x" + std::to_string(kElements) + " )[";
        std::string text(b.data() + QTP_HEADER_SIZE, size_t(b.writeOffset() - QTP_HEADER_SIZE));
        const size_t at = text.find(said);
        if (at == std::string::npos) return false;
        int off = int(QTP_HEADER_SIZE + at + 3);
        b.data()[off] = char('0' + kElements + 1);
        return true;
    }
    const u32 header = c.packed ? u32(set.tagOf(c.lists[0])) << 8 | QTP_BT_ARRAY
                                : u32(QTP_TAG_STAR_COUNT) << 8 | QTP_BT_U32;
    // Behind a counted array's header: its length, then its count.
    const int to = c.packed ? 8 : 4;
    for (int off = QTP_HEADER_SIZE; off + to + 4 <= b.writeOffset(); off += 4) {
        int at = off;
        if (b.getU32At(&at) != header) continue;
        at = off + to;
        if (b.getU32At(&at) != kElements) continue;
        at = off + to;
        b.putU32At(&at, u32(kElements + 1));
        return true;
    }
    return false;
}

// The words of the refusal of c in a shape (empty for the true one), as the
// reader gives them.
std::string countRefusal(const Counted& c, CountShape shape) {
    const std::string place = placeOf(c.way + c.count, "");
    const std::string n = std::to_string(kElements);
    switch (shape) {
        case CountShape::True:
            return "";
        case CountShape::Larger:
        case CountShape::Smaller:
            return place + "\"" + c.count + "\" says " + std::to_string(shape == CountShape::Larger ? kElements + 1 : kElements - 1) +
                   " elements but \"" + c.lists[0] + "\" has " + n;
        case CountShape::Missing:
            return place + "missing member \"" + c.count + "\"";
        case CountShape::ListSaysMore:
            return place + "\"" + c.lists[0] + "\": " +
                   (c.packed ? "a counted array of " + std::to_string(kElements + 1) + " elements of " +
                                   std::to_string(c.elementSize) + (c.elementSize == 1 ? " byte each" : " bytes each")
                             : "a list of " + std::to_string(kElements + 1) + " elements") +
                   " that carries " + n;
    }
    return "";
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

// Every list and counted array of the trace server's messages, found in
// their field lists, with the field that counts it larger, smaller or left
// out, and with its own count larger than the elements it carries: router
// mode refuses each on the trace server's pane, naming the count or the
// list at its place, and takes nothing of it (the next Decode gives the
// demo's packets). With its counts true the same message is not refused for
// them. The stand-alone forms of these messages hold no counts: a JSON list
// is its elements. Router mode once took an AddMemoryRanges without "num"
// (and a range in it that wrapped past 2^64) without a word, arrays that
// said 1,000 elements and carried 2 as empty ones, and a LoadRawHeader
// without "bytes" as a header of none.
TEST_F(RequiredMembers, EveryCountAgreesWithWhatItCounts) {
    const std::vector<Counted> counted = countedOf(kTracePluginReceive, TP_RECEIVE_COUNT);
    // AddMemoryRanges 1, AppInfoUpdated 9, Configure and
    // CheckConfigItemChange 3 each, LoadRawHeader, SymbolLookupResult and
    // ValidateReconstructorSetup 1 each.
    EXPECT_EQ(counted.size(), 19u);
    // Writes the message of c in a shape and sends it.
    auto send = [&](TraceSession& s, const Counted& c, CountShape shape) {
        const QTPMessageEntry& r = row(c.message.c_str());
        const std::vector<QTPSpecField> fields = shapedFields(r, c, shape);
        const QTPValue record = shapedRecord(r, fields, c, shape);
        bool patched = shape != CountShape::ListSaysMore;
        EXPECT_TRUE(trace_server_send_body(s.trace, r.name, [&](QTPMessage* m) {
            s.trace->writeFields(m, fields, record);
            if (!patched) patched = sayOneMore(m, *s.trace, false, c);
        }));
        EXPECT_TRUE(patched);
    };
    // Refused shapes, each followed by a Decode.
    {
        TraceSession s;
        start(s);
        setUp(s);
        for (const Counted& c : counted) {
            for (const CountShape shape : kCountShapes) {
                if (shape == CountShape::True) continue;
                SCOPED_TRACE(c.message + " " + c.way + c.lists[0] + ", " + shapeName(shape));
                const size_t pane = s.trace->commandPane.size();
                send(s, c, shape);
                const std::vector<u8> after = decode(s);
                const std::string said = paneSince(s, pane);
                EXPECT_NE(said.find(c.message + " refused: " + countRefusal(c, shape) + " (message "), std::string::npos)
                    << said;
                EXPECT_EQ(after, reference) << after.size() << " bytes after it, " << reference.size() << " before";
            }
        }
        ASSERT_TRUE(s.dropTraceServer());
        EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
    }
    // True counts: nothing is said of them (what the message's zeros make of
    // the decoder is not asked here). A Decode behind each tells it was
    // handled.
    TraceSession s;
    start(s);
    setUp(s);
    for (const Counted& c : counted) {
        SCOPED_TRACE(c.message + " " + c.way + c.lists[0] + ", true counts");
        const size_t pane = s.trace->commandPane.size();
        send(s, c, CountShape::True);
        decode(s);
        const std::string said = paneSince(s, pane);
        const std::string place = placeOf(c.way + c.count, "");
        for (const std::string& words : {place + "\"" + c.count + "\" says", place + "missing member \"" + c.count + "\"",
                                         std::string(" that carries ")})
            EXPECT_EQ(said.find(words), std::string::npos) << said;
    }
    ASSERT_TRUE(s.dropTraceServer());
    EXPECT_EQ(s.waitExit(), 0) << s.programOutput();
}

// A reader of each set: it writes and reads bodies and handles nothing.
struct TracePluginReader : TracePluginSet {
    TracePluginReader()
        : TracePluginSet("plugin", kTracePluginReceive, TP_RECEIVE_COUNT, kTracePluginSend, TP_SEND_COUNT) {}
    void handleMessage(i32, const QTPValue&, QTPValue*) override {}
};
struct PlainReader : QTPGeneratedSet {
    PlainReader(const char* group, BodyForm form, const QTPMessageEntry* receive, i32 receive_count,
                const QTPMessageEntry* send, i32 send_count)
        : QTPGeneratedSet(group, "plugin", form, receive, receive_count, send, send_count) {}
    void handleMessage(i32, const QTPValue&, QTPValue*) override {}
};

// The same shapes for every counted list of each set whose messages the
// program reads (the trace server's, the router's and the whiteboard
// server's), through the one reader they share, in both body orders of
// binary bodies: with true counts the body is taken; each other shape makes
// it malformed, naming the count or the list at its place.
TEST(CountsOfEverySet, EachShapeIsTakenOrRefusedNamingTheField) {
    struct Tables {
        QTPGeneratedSet* set;
        const QTPMessageEntry* receive;
        i32 count;
        size_t lists;  // counted lists (pairs as one) among its messages
    } sets[] = {
        {new TracePluginReader, kTracePluginReceive, TP_RECEIVE_COUNT, 19},
        {new PlainReader("ServiceRouter", QTPGeneratedSet::Binary, kServiceRouterPluginReceive,
                         kServiceRouterPluginReceiveCount, kServiceRouterPluginSend, kServiceRouterPluginSendCount),
         kServiceRouterPluginReceive, kServiceRouterPluginReceiveCount, 4},
        {new PlainReader("WhiteBoard", QTPGeneratedSet::Ascii, kWhiteBoardReceive, WB_RECEIVE_COUNT, kWhiteBoardSend,
                         WB_SEND_COUNT),
         kWhiteBoardReceive, WB_RECEIVE_COUNT, 4},
    };
    for (const Tables& t : sets) {
        const bool ascii = t.receive == kWhiteBoardReceive;
        const std::vector<Counted> counted = countedOf(t.receive, t.count);
        EXPECT_EQ(counted.size(), t.lists) << t.set->className();
        for (const Counted& c : counted) {
            const QTPMessageEntry& r = *std::find_if(t.receive, t.receive + t.count,
                                                     [&](const QTPMessageEntry& e) { return c.message == e.name; });
            for (const u32 order : {0u, u32(QTP_FLAG_LOW_WORD_FIRST)}) {
                if (ascii && order) continue;
                for (const CountShape shape : kCountShapes) {
                    SCOPED_TRACE(c.message + " " + c.way + c.lists[0] + ", " + shapeName(shape) +
                                 (order ? ", low word first" : ""));
                    QTPMessage* m = new QTPMessage(1, 2, ascii ? QTP_KIND_ASCII : QTP_KIND_BINARY, 0, 0, order, 0, 0);
                    const std::vector<QTPSpecField> fields = shapedFields(r, c, shape);
                    t.set->writeFields(m, fields, shapedRecord(r, fields, c, shape));
                    if (shape == CountShape::ListSaysMore) {
                        EXPECT_TRUE(sayOneMore(m, *t.set, ascii, c));
                    }
                    m->finishHeader(2);
                    QTPMessage* got = QTPMessage::fromBytes(m->rawBytes(), i32(m->header_size), i32(m->body_size));
                    m->destroy();
                    QTPValue read;
                    t.set->readFields(got, fieldsOf(r), &read, false);
                    EXPECT_EQ(got->malformed, countRefusal(c, shape));
                    got->destroy();
                }
            }
        }
        t.set->release();
    }
}

}  // namespace
