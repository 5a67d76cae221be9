// Operating-system helpers on A64 code through the real decoder. The
// fixtures os-a64 and os-t32 (tools/etm4gen/example/os, recorded under
// qemu-aarch64 and qemu-arm) are the same program in A64 and in Thumb: two
// system calls, each served by a handler that passes the task-switch marker
// of task index 1 and returns from the exception. Decoded with the Pexa
// helper and with the WD helper, each program must mark its task changes at
// the same instructions, and those are where the helpers' rules put them:
// the system at the exception entry, the task at the instruction after the
// exception return.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/json/js_value.h"
#include "host/decode/ts_packet.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

#include "etm4_encoder.h"
#include "etm4_fixture_support.h"

namespace {

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

using etm4fixture::read_text;
using etm4fixture::write_text;

// The symbols of the fixture's program (symbols.txt: address and name).
std::map<std::string, u64> readSymbols(const std::string& path) {
    std::map<std::string, u64> m;
    std::istringstream in(read_text(path));
    std::string address, name;
    while (in >> address >> name) m[name] = std::stoull(address, nullptr, 16);
    return m;
}

// The symbols the plug-in asks the trace server for, newest first as it
// lists them: the decoder's own five, then the helper's.
std::vector<std::string> lookupOrder(const std::vector<std::string>& helper_symbols) {
    std::vector<std::string> names = {"Trace_ARMv8_CONTEXTIDR_Format", "Trace_ASP_FIRSTKERNELADDRESS",
                                      "Trace_ASP_LOG2PAGESIZE", "ARM64_ReturnToKernel", "__twk_exception_vectors"};
    names.insert(names.end(), helper_symbols.begin(), helper_symbols.end());
    return std::vector<std::string>(names.rbegin(), names.rend());
}

JsValue* taskRecord(u64 tid, const char* name) {
    JsValue* t = JsValue_NewObject();
    JsValue_ObjAddUint64(t, "_aid_tcs_id.num", 0);
    JsValue_ObjAddUint32(t, "_aid_tcs_id.type", 8);
    JsValue_ObjAddUint64(t, "_tid_tcs_id.num", tid);
    JsValue_ObjAddUint32(t, "_tid_tcs_id.type", 9);
    JsValue_ObjAddStr(t, "name", name);
    return t;
}

// Where a task change lies: the number of instructions output before it.
struct Change {
    size_t before;
    u64 tid;
    bool operator==(const Change& o) const { return before == o.before && tid == o.tid; }
};
std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << "{" << c.before << ", 0x" << std::hex << c.tid << std::dec << "}";
}

struct Decode {
    std::vector<Change> changes;
    std::vector<u64> addresses;  // of the instructions, in order
    std::string errors;
    std::vector<std::string> texts;
    long compared = -1;  // packets the bytestream self-check compared
    size_t total = 0;    // packets output
};

enum class Helper { Pexa, WD };

struct Options {
    u64 markers_at = 0;    // where the Pexa markers lie when the program has none (never run), else 0
    bool shingle = false;  // a shingle decode
    bool direct = false;   // direct bytestream output, with the plug-in's self-check
};

class OsHelperDecodeTest : public testing::Test {
protected:
    // Removed with all it holds when the test program ends, even after a
    // failed assertion.
    void SetUp() override { dir_ = host_test::makeTempDir("twk_ostest_"); }

    Decode decode(const char* fixture, Helper helper, const Options& o = Options()) {
        const std::string d = dir_ + "/" + fixture + (helper == Helper::Pexa ? "-pexa" : "-wd") +
                              (o.shingle ? "-shingle" : "") + (o.direct ? "-direct" : "");
        EXPECT_TRUE(sh("mkdir -p '" + d + "' && cp '" + std::string(ETM4_FIXTURE_DIR) + "/" + fixture + "'/* '" + d +
                       "'/"));
        std::map<std::string, u64> symbols = readSymbols(d + "/symbols.txt");
        UTString error;
        JsValue* init = JsParse(read_text(d + "/init.json").c_str(), &error);
        EXPECT_NE(init, nullptr) << error.c_str();
        JsValue* init_data = nullptr;
        JsValue* app_info = nullptr;
        EXPECT_TRUE(JsValue_ObjGet(init, "init_data", &init_data));
        EXPECT_TRUE(JsValue_ObjGet(init, "app_info", &app_info));

        std::vector<std::string> helper_symbols;
        std::vector<const char*> switches;
        if (o.direct) {
            switches = {"TraceBytestreamInPluginCheck", "TraceBytestreamStats"};
            JsValue_ObjSet(init_data, "corbel_can_accept_bytestream", JsValue_NewBool(1));
            JsValue_ObjSet(init_data, "corbel_min_bytestream_version", JsValue_NewInt64(1));
            JsValue_ObjSet(init_data, "corbel_max_bytestream_version", JsValue_NewInt64(10));
        }
        if (o.shingle) {
            const std::string messages = read_text(d + "/messages.json");
            const size_t at = messages.find("\"shingle\" : false");
            EXPECT_NE(at, std::string::npos);
            if (at != std::string::npos)
                write_text(d + "/messages.json", messages.substr(0, at) + "\"shingle\" : true" +
                                                    messages.substr(at + std::strlen("\"shingle\" : false")));
        }
        JsValue* tasks = JsValue_NewArray();
        JsValue_ArrAdd(tasks, taskRecord(0xFFFFFFFE, "System"));
        if (helper == Helper::Pexa) {
            // The Pexa kernel: operating system 10, the task table of the
            // kernel's task-awareness command, the markers of its 64 indices.
            JsValue_ObjSet(init_data, "os", JsValue_NewInt64(10));
            for (int i = 0; i < 64; i++) {
                char name[40];
                std::snprintf(name, sizeof name, "px_kernel_task_trace_index_%.2x", i);
                helper_symbols.push_back(name);
                if (o.markers_at != 0) symbols[name] = o.markers_at + 4 * u64(i);
            }
            helper_symbols.insert(helper_symbols.end(),
                                  {"px_cpu_task_return", "px_cpu_task_switch", "__twkINTERTpx_cpu_task_switch"});
            JsValue* osa = JsValue_NewArray();
            JsValue* command = JsValue_NewObject();
            JsValue_ObjAddStr(command, "command", "get_task_table");
            JsValue_ObjAddStr(command, "response", "{\"task_table\": [256, 257]}");
            JsValue_ArrAdd(osa, command);
            JsValue_ObjSet(app_info, "osa_commands", osa);
            JsValue_ArrAdd(tasks, taskRecord(256, "idle"));
            JsValue_ArrAdd(tasks, taskRecord(257, "worker"));
        } else {
            // WD firmware: its CPU type, the feature switch, and the task
            // trace file beside the program (the kernel entry is the
            // handler; the context-switch and interrupt functions are never
            // run).
            JsValue_ObjSet(init_data, "cpu_type.cpuMinorType", JsValue_NewInt64(64));
            switches.push_back("WDTaskTrace");
            write_text(d + "/demo.elf.task_trace_config",
                      "\"Task to Kernel Address\" = \"svc_handler\"\n"
                      "\"Context Switch Function\" = \"px_kernel_task_trace_index_00\"\n"
                      "\"IRQ Vector Address\" = 0x18\n"
                      "\"FIQ Vector Address\" = 0x1c\n"
                      "\"IRQ ContextID\" = 0x1000\n"
                      "\"FIQ ContextID\" = 0x2000\n"
                      "\"IRQ Handler Functions\" = { \"px_kernel_task_trace_index_00\" }\n"
                      "\"FIQ Handler Functions\" = { \"px_kernel_task_trace_index_00\" }\n");
            helper_symbols = {"svc_handler", "px_kernel_task_trace_index_00", "px_kernel_task_trace_index_00",
                              "px_kernel_task_trace_index_00"};
        }
        JsValue_ObjSet(app_info, "task_info", tasks);
        JsValue* names = JsValue_NewArray();
        JsValue* values = JsValue_NewArray();
        for (const char* name : switches) {
            JsValue_ArrAdd(names, JsValue_NewString(name));
            JsValue_ArrAdd(values, JsValue_NewBool(1));
        }
        JsValue_ObjSet(init, "xswitch_names", names);
        JsValue_ObjSet(init, "xswitch_values", values);
        // Symbol answers in the order the plug-in asks; a symbol the program
        // lacks is not found (0). Each marker is one instruction.
        JsValue* starts = JsValue_NewArray();
        JsValue* ends = JsValue_NewArray();
        for (const std::string& name : lookupOrder(helper_symbols)) {
            const auto it = symbols.find(name);
            const u64 start = it != symbols.end() ? it->second : 0;
            JsValue_ArrAdd(starts, JsValue_NewInt64(i64(start)));
            JsValue_ArrAdd(ends, JsValue_NewInt64(i64(start != 0 ? start + 2 : 0)));
        }
        JsValue_ObjSet(init, "symbol_start_addrs", starts);
        JsValue_ObjSet(init, "symbol_end_addrs", ends);
        UTStrBuf text;
        JsValue_Write(&text, init);
        write_text(d + "/init.json", text.c_str());
        JsValue_Free(init);

        EXPECT_TRUE(sh("cd '" + d + "' && TWK_GSW_TracePluginDirectBytestream=" + (o.direct ? "1" : "0") + " '" +
                       ETM4_PROGRAM_DIR + "/etm4_trace_plugin' -replay . >/dev/null 2>stderr.txt"))
            << read_text(d + "/stderr.txt");
        Decode r;
        r.errors = read_text(d + "/stderr.txt");
        if (o.direct) {
            // A bytestream: what its self-check compared.
            const size_t at = r.errors.find("compared ");
            r.compared = at != std::string::npos ? std::atol(r.errors.c_str() + at + 9) : -1;
            return r;
        }
        const std::string out = read_text(d + "/replay_output.bin");
        EXPECT_EQ(out.size() % sizeof(TS_Packet), 0u);
        r.total = out.size() / sizeof(TS_Packet);
        for (size_t at = 0; at + sizeof(TS_Packet) <= out.size(); at += sizeof(TS_Packet)) {
            TS_Packet p;
            std::memcpy(&p, out.data() + at, sizeof p);
            if (p.type == TS_PKT_INST) r.addresses.push_back(p.address);
            if (p.type == TS_PKT_PID) r.changes.push_back({r.addresses.size(), p.u.pid.tid});
            if (p.type == TS_PKT_STRING) r.texts.emplace_back(reinterpret_cast<const char*>(p.u.rawdata),
                                                               strnlen(reinterpret_cast<const char*>(p.u.rawdata), 16));
        }
        return r;
    }

    std::string dir_;
};

// Instruction numbers of the programs: 0-3 before the first SVC (3), the
// handler 4-8 (its marker at 6, its exception return at 8), 9-11 up to the
// second SVC (11), the handler again 12-16, then 17-20 to the exit call.
constexpr u64 kTask = 257;  // index 1 of the task table
constexpr u64 kContextId = 0x1234;
constexpr u64 kSystem = 0xFFFFFFFE;
constexpr u64 kUnknown = 0xFFFFFFFF;

TEST_F(OsHelperDecodeTest, PexaMarksTheSameTaskChangesInA64AsInThumb) {
    const Decode a64 = decode("os-a64", Helper::Pexa);
    const Decode t32 = decode("os-t32", Helper::Pexa);
    ASSERT_EQ(a64.addresses.size(), 21u);
    ASSERT_EQ(t32.addresses.size(), 21u);
    // Unknown from the start, the system at each supervisor call, the task
    // of the marker from the instruction after each exception return.
    const std::vector<Change> expected = {{0, kUnknown}, {4, kSystem}, {9, kTask},
                                          {12, kSystem}, {17, kTask},  {21, kSystem}};
    EXPECT_EQ(t32.changes, expected);
    EXPECT_EQ(a64.changes, expected);
    for (const Decode* d : {&a64, &t32}) {
        EXPECT_EQ(d->errors.find("error"), std::string::npos) << d->errors;
        for (const std::string& t : d->texts) EXPECT_EQ(t.find("unknown Task"), std::string::npos) << t;
    }
}

TEST_F(OsHelperDecodeTest, WdMarksTheSameTaskChangesInA64AsInThumb) {
    const Decode a64 = decode("os-a64", Helper::WD);
    const Decode t32 = decode("os-t32", Helper::WD);
    ASSERT_EQ(a64.addresses.size(), 21u);
    ASSERT_EQ(t32.addresses.size(), 21u);
    // The context ID's task from the first instruction, the system at each
    // supervisor call, the context ID's task again from the first
    // instruction after each exception return.
    const std::vector<Change> expected = {{0, kContextId}, {4, kSystem}, {9, kContextId},
                                          {12, kSystem},   {17, kContextId}, {21, kSystem}};
    EXPECT_EQ(t32.changes, expected);
    EXPECT_EQ(a64.changes, expected);
    for (const Decode* d : {&a64, &t32}) EXPECT_EQ(d->errors.find("error"), std::string::npos) << d->errors;
}

// The AArch64 example (tests/etm4/fixtures/a64: loops, calls, a jump table,
// supervisor calls served by a handler ending in ERET) with the Pexa helper:
// every task change is at a supervisor call or right after the ERET; no A64
// instruction is taken for an exception return (AND X1, X0, #~1 once was).
TEST_F(OsHelperDecodeTest, PexaMakesNoSpuriousTaskChangesOnA64Code) {
    Options o;
    o.markers_at = 0x7FF000;
    const Decode d = decode("a64", Helper::Pexa, o);
    // The flow: which instructions are supervisor calls and which return
    // from the handler.
    std::istringstream flow(read_text(std::string(ETM4_FIXTURE_DIR) + "/a64/flow.txt"));
    std::string line;
    std::vector<std::string> kinds;
    std::vector<u64> addresses;
    while (std::getline(flow, line)) {
        std::istringstream f(line);
        std::string tag, address, isa, size, kind;
        if (!(f >> tag >> address >> isa >> size >> kind) || tag != "I") continue;
        addresses.push_back(std::stoull(address, nullptr, 16));
        kinds.push_back(kind);
    }
    ASSERT_EQ(d.addresses, addresses);
    size_t calls = 0;
    for (const std::string& k : kinds) calls += k == "x";
    ASSERT_GE(calls, 3u);
    // The start, then at each call the system and, but for the exit call,
    // after its handler's ERET the task the call interrupted.
    ASSERT_EQ(d.changes.size(), 2 * calls) << testing::PrintToString(d.changes);
    EXPECT_EQ(d.changes[0], (Change{0, kUnknown}));
    for (size_t k = 1; k < d.changes.size(); k++) {
        const Change& c = d.changes[k];
        ASSERT_GT(c.before, 0u);
        if (k % 2 == 1) {
            EXPECT_EQ(kinds[c.before - 1], "x") << k;
            EXPECT_EQ(c.tid, kSystem);
        } else {
            EXPECT_EQ(kinds[c.before - 1], "i") << k;  // the ERET
            EXPECT_EQ(c.tid, kUnknown);
        }
    }
}

// Direct bytestream output: the decoder's instructions reach the helpers
// there too (they did not), so the stream holds every packet of the packet
// decode, the task changes included, and reads back as written.
TEST_F(OsHelperDecodeTest, DirectBytestreamKeepsTheTaskChanges) {
    for (Helper helper : {Helper::Pexa, Helper::WD}) {
        for (const char* fixture : {"os-a64", "os-t32"}) {
            SCOPED_TRACE(std::string(fixture) + (helper == Helper::Pexa ? " Pexa" : " WD"));
            Options o;
            o.shingle = true;
            const Decode packets = decode(fixture, helper, o);
            ASSERT_EQ(packets.changes.size(), 6u);
            o.direct = true;
            const Decode direct = decode(fixture, helper, o);
            EXPECT_EQ(direct.errors.find("error:"), std::string::npos) << direct.errors;
            EXPECT_NE(direct.errors.find(", 0 errors"), std::string::npos) << direct.errors;
            EXPECT_EQ(direct.compared, long(packets.total));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// WD firmware of several ELF files: a special task's code in its own
// AddressSpace, the main firmware's in another. Code outside the task's
// range is read in the main firmware's AddressSpace and marked as its,
// however the program counter got there: by a call into the firmware and
// its return, by running on past the end of the task's range, by a branch
// back into the range, also when the walk is replayed from the decoder's
// cache. Neither ELF holds the other's code, so code read in the wrong
// AddressSpace is an unknown opcode.
namespace wdm3 {

using etm4fixture::bool_item;

constexpr u64 kMainAid = 1;
constexpr u64 kTaskAid = 2;
constexpr u64 kRadio = 5;  // the special task's context ID

constexpr u32 kNop = 0xD503201F;
constexpr u32 kRet = 0xD65F03C0;
// The task's code at 0x10000-0x100FF: bl 0x20000 at 0x10004, b 0x100F8 at
// 0x10008, nops elsewhere. The main firmware's: at 0x10100 (right after the
// task's range) a nop and b 0x10000; at 0x20000 nop, nop, ret. Encodings as
// aarch64-linux-gnu-as gives them.
std::string code(u64 base, u64 size, const std::map<u64, u32>& at) {
    std::string bytes;
    for (u64 a = base; a < base + size; a += 4) {
        const auto it = at.find(a);
        const u32 op = it != at.end() ? it->second : kNop;
        for (int k = 0; k < 4; k++) bytes += char((op >> (8 * k)) & 0xFF);
    }
    return bytes;
}

JsValue* memRange(u64 addr, u64 size, u32 flags, u64 offset, const std::string& file) {
    JsValue* r = JsValue_NewObject();
    JsValue_ObjAddUint64(r, "addr", addr);
    JsValue_ObjAddUint64(r, "size", size);
    JsValue_ObjAddUint32(r, "flags", flags);
    JsValue_ObjAddUint64(r, "file_offset_64", offset);
    JsValue_ObjAddStr(r, "host_exec_name", file.c_str());
    return r;
}

JsValue* addressSpace(u64 aid, const char* name, const std::string& file, std::initializer_list<JsValue*> ranges) {
    JsValue* as = JsValue_NewObject();
    JsValue_ObjAddUint64(as, "_aid_tcs_id.num", aid);
    JsValue_ObjAddUint32(as, "_aid_tcs_id.type", 8);
    JsValue_ObjAddUint64(as, "hw_pid", 0);
    JsValue_ObjAddStr(as, "name", name);
    JsValue_ObjAddStr(as, "host_exec_name", file.c_str());
    JsValue_ObjAddBool(as, "is_virtual", 0);
    JsValue_ObjAddUint32(as, "flags", 0);
    JsValue* list = JsValue_NewArray();
    for (JsValue* r : ranges) JsValue_ArrAdd(list, r);
    JsValue_ObjSet(as, "mem_range_info", list);
    return as;
}

// A session of the a64 fixture turned into the WD firmware: the CPU type and
// switch of the WDM3 helper, the two AddressSpaces and their code files, the
// task, the core trace file.
std::string makeSession() {
    const std::string dir = etm4fixture::make_session_dir("a64", {bool_item("Return Stack", true)});
    const std::string task_file = dir + "/task.bin", main_file = dir + "/main.bin";
    write_text(task_file, code(0x10000, 0x100, {{0x10004, 0x94003FFF}, {0x10008, 0x1400003C}}));
    write_text(main_file, code(0x10100, 0x100, {{0x10104, 0x17FFFFBF}}) + code(0x20000, 0x100, {{0x20008, kRet}}));
    write_text(dir + "/wd_core_0.trace_config",
               "\"Main firmware ELF\" = \"main.elf\"\n"
               "\"Special Tasks\" {\n  radio { ContextID = 0x5\n \"ELF basename\" = \"task.elf\" }\n}\n");

    UTString error;
    JsValue* init = JsParse(read_text(dir + "/init.json").c_str(), &error);
    EXPECT_NE(init, nullptr) << error.c_str();
    JsValue *init_data = nullptr, *app_info = nullptr;
    EXPECT_TRUE(JsValue_ObjGet(init, "init_data", &init_data));
    EXPECT_TRUE(JsValue_ObjGet(init, "app_info", &app_info));
    JsValue_ObjSet(init, "exec_name", JsValue_NewString(main_file.c_str()));
    JsValue_ObjSet(init_data, "cpu_type.cpuMinorType", JsValue_NewInt64(37));
    JsValue_ObjSet(init_data, "has_address_spaces", JsValue_NewBool(1));
    JsValue* names = JsValue_NewArray();
    JsValue_ArrAdd(names, JsValue_NewString("412"));  // WDMultipleELFTrace, by number: the table of names is
                                                      // the program's, not loaded here
    JsValue* values = JsValue_NewArray();
    JsValue_ArrAdd(values, JsValue_NewBool(1));
    JsValue_ObjSet(init, "xswitch_names", names);
    JsValue_ObjSet(init, "xswitch_values", values);
    // Flag 4: read from the file; flag 1: a range of the task.
    JsValue* spaces = JsValue_NewArray();
    JsValue_ArrAdd(spaces, addressSpace(kMainAid, "main.elf", main_file,
                                        {memRange(0x10100, 0x100, 4, 0, main_file),
                                         memRange(0x20000, 0x100, 4, 0x100, main_file)}));
    JsValue_ArrAdd(spaces, addressSpace(kTaskAid, "task.elf", task_file, {memRange(0x10000, 0x100, 5, 0, task_file)}));
    JsValue_ObjSet(app_info, "as_info", spaces);
    JsValue* tasks = JsValue_NewArray();
    JsValue_ArrAdd(tasks, taskRecord(0xFFFFFFFE, "System"));
    JsValue* radio = taskRecord(kRadio, "radio");
    JsValue_ObjSet(radio, "_aid_tcs_id.num", JsValue_NewUint64(kTaskAid));
    JsValue_ArrAdd(tasks, radio);
    JsValue_ObjSet(app_info, "task_info", tasks);
    UTStrBuf text;
    JsValue_Write(&text, init);
    write_text(dir + "/init.json", text.c_str());
    JsValue_Free(init);
    return dir;
}

using Bytes = std::vector<uint8_t>;

// A-sync, Trace Info, Trace On, then Address with Context (64-bit IS0,
// AArch64 EL0 non-secure, no context ID) at the start address.
Bytes start(u64 address) {
    Bytes b(11, 0x00);
    b.push_back(0x80);
    for (uint8_t x : {0x01, 0x00, 0x04, 0x85}) b.push_back(x);
    b.push_back(uint8_t((address >> 2) & 0x7F));
    b.push_back(uint8_t((address >> 9) & 0x7F));
    for (int shift = 16; shift < 64; shift += 8) b.push_back(uint8_t(address >> shift));
    b.push_back(0x30);
    return b;
}

struct Marked {
    u64 address;
    u32 opcode;
    u64 tid;  // of the PID packet in force (low 32 bits)
    u64 aid;
    bool operator==(const Marked& o) const {
        return address == o.address && opcode == o.opcode && tid == o.tid && aid == o.aid;
    }
};
std::ostream& operator<<(std::ostream& os, const Marked& m) {
    return os << std::hex << "{0x" << m.address << " op 0x" << m.opcode << " task 0x" << m.tid << " aid " << m.aid
              << std::dec << "}";
}

TEST(WDM3Decode, CodeOutsideTheTasksRangeIsTheMainFirmwares) {
    const u64 kUnknown32 = 0xFFFFFFFF;
    const Marked bl_in_task[] = {{0x10000, kNop, kRadio, kTaskAid}, {0x10004, 0x94003FFF, kRadio, kTaskAid}};
    const Marked called[] = {{0x20000, kNop, kUnknown32, kMainAid},
                             {0x20004, kNop, kUnknown32, kMainAid},
                             {0x20008, kRet, kUnknown32, kMainAid}};
    const Marked returned = {0x10008, 0x1400003C, kRadio, kTaskAid};
    const Marked past_end[] = {{0x100F8, kNop, kRadio, kTaskAid},
                               {0x100FC, kNop, kRadio, kTaskAid},
                               {0x10100, kNop, kUnknown32, kMainAid},
                               {0x10104, 0x17FFFFBF, kUnknown32, kMainAid}};
    auto cat = [](std::initializer_list<std::vector<Marked>> parts) {
        std::vector<Marked> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const std::vector<Marked> call(std::begin(bl_in_task), std::end(bl_in_task));
    const std::vector<Marked> in_firmware(std::begin(called), std::end(called));
    const std::vector<Marked> on_past(std::begin(past_end), std::end(past_end));
    const uint8_t E = 0xF7;  // Atom Format 1, E
    struct Case {
        const char* what;
        Bytes trace;
        std::vector<Marked> expected;
    } cases[] = {
        // bl into the firmware, ret back by the return stack, b in the task.
        {"call and return", start(0x10000), cat({call, in_firmware, {returned}})},
        // Past the end of the range into the firmware, b back into the
        // range, bl.
        {"past the end and back", start(0x100F8), cat({on_past, call})},
        // Both, twice: the second time from the decoder's cache.
        {"both, twice", start(0x10000), cat({call, in_firmware, {returned}, on_past, call, in_firmware, {returned}, on_past})},
    };
    cases[0].trace.insert(cases[0].trace.end(), {E, E, E});
    cases[1].trace.insert(cases[1].trace.end(), {E, E});
    cases[2].trace.insert(cases[2].trace.end(), {E, E, E, E, E, E, E, E});
    std::vector<std::string> dirs;
    std::vector<etm4fixture::DecodeRow> rows;
    for (const Case& c : cases) {
        dirs.push_back(makeSession());
        rows.push_back({dirs.back(), {etm4gen::frames_one_byte_each(c.trace, 0x10)}});
    }
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    for (const std::string& dir : dirs) std::system(("rm -rf '" + dir + "'").c_str());
    for (size_t n = 0; n < std::size(cases); n++) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const std::vector<TS_Packet>& out = outs[n].packets;
        std::vector<Marked> got;
        u64 tid = kUnknown32, aid = 0;
        for (const TS_Packet& p : out) {
            if (p.type == TS_PKT_PID) {
                tid = p.u.pid.tid & 0xFFFFFFFF;
                aid = p.u.pid.aid;
            }
            if (p.type == TS_PKT_INST) got.push_back({p.address, p.u.instr.opcode, tid, aid});
        }
        EXPECT_EQ(got, c.expected);
        // Each entry into the task says so (this session's trace server
        // knows no events: they come as texts); nothing else is reported.
        size_t entries = 0;
        for (size_t k = 0; k < c.expected.size(); k++)
            entries += c.expected[k].tid == kRadio && (k == 0 || c.expected[k - 1].tid != kRadio);
        const std::vector<std::string> texts = etm4fixture::texts(out);
        EXPECT_EQ(texts, std::vector<std::string>(entries, "Task Started"));
    }
}

}  // namespace wdm3
