// The trace-CPU bridge: the instruction-description cache (successor and map
// hits, stale opcodes, flushing when full, undecodable instructions, address
// spaces), the set-up requests over the library's JSON-RPC channel, register
// descriptions, the system-call addresses, instruction lengths by family,
// and loading the ARM library through its description file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "formats/json/js_value.h"
#include "host/cpu/plugin_desc.h"
#include "base/gen_str.h"
#include "host/cpu/trace_cpu.h"
#include "host/plugin/trace_plugin.h"
#include "util/ut_string.h"

namespace {

// ---------------------------------------------------------------------------
// A library of the test's own: describes instructions from a table and
// answers requests with canned replies.

struct FakeLib {
    // Addresses found here get their stored description; any other address gets a default one
    // whose length comes from the packet's size code.
    std::map<u64, TraceCpuInstructionInfo> table;
    // Counts every call into the describe entry point, so an unchanged count after a lookup shows
    // that the bridge answered from its cache.
    int describe_calls = 0;
    int reset_calls = 0;
    // Holds the text of every JSON-RPC request in arrival order, including those that fail when
    // fail_requests is set.
    std::vector<std::string> requests;
    // Sent back as the "result" only for the Configure method; every other method gets an empty
    // object.
    std::string configure_reply;
    // When set, fakeRpc returns nullptr instead of a reply, which the bridge treats as a failed
    // request.
    bool fail_requests = false;
    // Set by make() after construction so that fakeDescribe can read code memory through the
    // bridge under test.
    TracePluginCpu* bridge = nullptr;
    u64 unreadable = ~0ULL;  // describing this address reads missing code
    // Records the address of each instruction passed to the special-address entry point, in call
    // order.
    std::vector<u64> special;
};
// The entry points are plain functions, so they reach the fixture's FakeLib through this pointer;
// SetUp sets it and TearDown clears it after the bridge is destroyed.
FakeLib* g_lib = nullptr;

// Writes the description the bridge will cache; the leading session argument is ignored.
void fakeDescribe(i64, const TS_Packet* inst, TraceCpuInstructionInfo* info) {
    g_lib->describe_calls++;
    // The unreadable case reads code through the bridge, as a real library would, and then returns
    // without writing info, so no description is produced.
    if (inst->address == g_lib->unreadable) {
        u8 bytes[4];
        g_lib->bridge->readCodeMemory(inst->address, 4, bytes);
        return;  // length 0
    }
    // A table hit copies the whole stored description; a miss sets only the length, so a packet
    // with size code 1 is described as 2 bytes and any other as 4.
    auto it = g_lib->table.find(inst->address);
    if (it != g_lib->table.end()) {
        *info = it->second;
    } else {
        info->length = inst->u.instr.is16bit ? 2 : 4;
    }
    // Written after the table copy, so table entries also report the opcode; the opcode is
    // narrowed to a byte (0xE12FFF10 gives 0x10), and tests compare it to tell a fresh description
    // from a cached one.
    info->reserved = (u8)inst->u.instr.opcode;  // tells which opcode was described
}

// Counts calls to the library's reset function, which the bridge makes on reset() and on an
// address-space change.
void fakeReset(i64) { g_lib->reset_calls++; }

void fakeSpecial(i64, u64, const TS_Packet* inst) { g_lib->special.push_back(inst->address); }

// The reply is static because the returned pointer must stay valid after the call returns; each
// request overwrites the previous reply.
const char* fakeRpc(const char* request) {
    static std::string reply;
    g_lib->requests.push_back(request);
    if (g_lib->fail_requests) return nullptr;
    UTString error;
    // The request is parsed only to find its method; if there is no "method" member, method stays
    // "" and the reply is {}.
    JsValue* req = JsParse(request, &error);
    const char* method = "";
    JsValue_ObjGetStr(req, "method", &method);
    std::string result = "{}";
    if (std::string(method) == "Configure") result = g_lib->configure_reply;
    JsValue_Free(req);
    // Wraps the result in a JSON-RPC 2.0 reply with id 0.
    reply = "{\"jsonrpc\":\"2.0\",\"result\":" + result + ",\"id\":0}";
    return reply.c_str();
}

// Builds a description from a zeroed struct, so reserved and every field not passed in start at 0.
TraceCpuInstructionInfo info(u16 flags, u8 length, u64 target = 0) {
    TraceCpuInstructionInfo i;
    memset(&i, 0, sizeof i);
    i.flags = flags;
    i.length = length;
    i.target = target;
    return i;
}

// Builds a zeroed instruction packet; size_code goes into is16bit, which the tests use to select
// the 2-byte instruction set (1) or the 4-byte one (0).
TS_Packet inst(u64 address, u32 opcode, u8 size_code = 0, u8 executed = 1) {
    TS_Packet p;
    memset(&p, 0, sizeof p);
    p.type = TS_PKT_INST;
    p.address = address;
    p.u.instr.opcode = opcode;
    p.u.instr.is16bit = size_code;
    p.u.instr.executed = executed;
    return p;
}

class BridgeTest : public testing::Test {
protected:
    // Zeroing entries leaves every entry point that is not set here null, so queries through a
    // missing entry point, such as query2, have nothing to call.
    void SetUp() override {
        g_lib = &lib;
        memset(&entries, 0, sizeof entries);
        entries.rpc = fakeRpc;
        entries.describe = fakeDescribe;
        entries.special_address = fakeSpecial;
    }
    // cpu is destroyed before g_lib is cleared, because destroying a bridge that has an RPC
    // channel sends an EndSession request through fakeRpc, which uses g_lib.
    void TearDown() override {
        cpu.reset();
        g_lib = nullptr;
    }
    // With with_rpc set the bridge gets a JrService that sends its requests to fakeRpc; without
    // it, no RPC channel is passed.
    void make(bool with_rpc = false) {
        JrService* rpc = nullptr;
        if (with_rpc) {
            rpc = new JrService;
            JrServiceInit(rpc, fakeRpc);
        }
        // Session id 42 is the value the Configure and EndSession requests are later checked to
        // carry; fakeReset becomes the library's reset function.
        cpu = std::make_unique<TracePluginCpu>(nullptr, TraceCpuType{24, 1, 0}, nullptr, rpc, 42, entries, fakeReset);
        lib.bridge = cpu.get();
    }

    FakeLib lib;
    TraceCpuEntryPoints entries;
    std::unique_ptr<TracePluginCpu> cpu;
};

// The description at 0x104 is a direct branch to 0x100 with a Thumb target, so getDirectTarget
// returns 0x100 and thumb 1.
TEST_F(BridgeTest, RepeatedLookupsUseTheCurrentEntryAndItsSuccessor) {
    make();
    lib.table[0x100] = info(TCI_TRANSFERS_DATA, 4);
    lib.table[0x104] = info(TCI_DIRECT_BRANCH | TCI_TARGET_THUMB, 4, 0x100);
    TS_Packet a = inst(0x100, 0xAA), b = inst(0x104, 0xBB);

    // The first lookup describes 0x100; asking again for the same packet is answered by the
    // current entry.
    EXPECT_TRUE(cpu->transfersData(&a));
    EXPECT_EQ(lib.describe_calls, 1);
    // Same record again: no new description.
    EXPECT_TRUE(cpu->transfersData(&a));
    EXPECT_EQ(lib.describe_calls, 1);

    u64 target = 0;
    u8 thumb = 0;
    EXPECT_TRUE(cpu->getDirectTarget(&b, &target, &thumb));
    EXPECT_EQ(target, 0x100u);
    EXPECT_EQ(thumb, 1);
    // instructionLength takes no packet and reads the current entry, which is 0x104 after the
    // getDirectTarget call.
    EXPECT_EQ(cpu->instructionLength(), 4u);
    EXPECT_EQ(lib.describe_calls, 2);

    // A loop over both: the map and then the remembered successors answer.
    for (int i = 0; i < 3; i++) {
        cpu->getInstructionInfo(&a);
        cpu->getInstructionInfo(&b);
    }
    // Alternating between the two addresses makes no new descriptions, and the cache still holds
    // just the two entries.
    EXPECT_EQ(lib.describe_calls, 2);
    EXPECT_EQ(cpu->entry_count, 2);
}

// A map hit whose stored opcode differs from the packet's is described again; reserved 0x33 shows
// that the returned description is the fresh one.
TEST_F(BridgeTest, AStaleOpcodeFoundInTheMapIsDescribedAgain) {
    make();
    TS_Packet a = inst(0x100, 0x11), b = inst(0x200, 0x22);
    cpu->getInstructionInfo(&a);
    cpu->getInstructionInfo(&b);
    TS_Packet a_new = inst(0x100, 0x33);
    EXPECT_EQ(cpu->getInstructionInfo(&a_new)->reserved, 0x33);
    EXPECT_EQ(lib.describe_calls, 3);
    // Moving to 0x200 and then to 0x300 means the later lookup at 0x100 cannot be answered as a
    // successor, so it goes through the map.
    cpu->getInstructionInfo(&b);
    // The size code is part of the key as well (reached through the map:
    // the last entry's successor is not the instruction at 0x100).
    TS_Packet c = inst(0x300, 0x44);
    cpu->getInstructionInfo(&c);
    EXPECT_EQ(lib.describe_calls, 4);
    // Same address and opcode as before but size code 1: described again, with the 2-byte default
    // length.
    TS_Packet a_thumb = inst(0x100, 0x33, 1);
    EXPECT_EQ(cpu->getInstructionInfo(&a_thumb)->length, 2);
    EXPECT_EQ(lib.describe_calls, 5);
}

// One address read in two instruction sets (a state change that branches
// to the same address, or code rewritten there) is described anew each
// time it changes, also when the entry that answers is the current one or
// its remembered successor.
TEST_F(BridgeTest, AnEntryServesOnlyTheBytesAndInstructionSetItWasMadeOf) {
    make();
    // arm and thumb share address and opcode and differ only in the size code.
    TS_Packet arm = inst(0x100, 0xE12FFF10), thumb = inst(0x100, 0xE12FFF10, 1), next = inst(0x104, 0x22);
    EXPECT_EQ(cpu->getInstructionInfo(&arm)->length, 4);
    EXPECT_EQ(cpu->getInstructionInfo(&thumb)->length, 2);  // the current entry's address
    EXPECT_EQ(lib.describe_calls, 2);
    cpu->getInstructionInfo(&next);  // the successor of the Thumb entry
    // The Thumb entry replaced the A32 one in the map, so looking up arm describes it again: 3
    // calls for next and 4 for arm.
    EXPECT_EQ(cpu->getInstructionInfo(&arm)->length, 4);
    EXPECT_EQ(lib.describe_calls, 4);
    // arm -> next again: the successor's bytes differ now, so it is described anew.
    TS_Packet next_rewritten = inst(0x104, 0x33);
    EXPECT_EQ(cpu->getInstructionInfo(&next_rewritten)->reserved, 0x33);
    EXPECT_EQ(lib.describe_calls, 5);
    // Each variant found again costs nothing more.
    for (int i = 0; i < 3; i++) {
        cpu->getInstructionInfo(&thumb);
        cpu->getInstructionInfo(&next_rewritten);
    }
    // The loop costs one more description: thumb is described again once, and every later pass is
    // answered from the cache.
    EXPECT_EQ(lib.describe_calls, 6);  // the Thumb entry's mapping was replaced by the A32 one's
}

// kCacheEntries distinct addresses, 4 bytes apart, fill the cache exactly; the next new address
// flushes it.
TEST_F(BridgeTest, TheCacheIsFlushedWhenFull) {
    make();
    for (u64 i = 0; i < (u64)TracePluginCpu::kCacheEntries; i++) {
        TS_Packet p = inst(0x10000 + 4 * i, 0);
        cpu->getInstructionInfo(&p);
    }
    EXPECT_EQ(cpu->entry_count, TracePluginCpu::kCacheEntries);
    TS_Packet extra = inst(0x8, 0);
    cpu->getInstructionInfo(&extra);
    // After the flush, only the new instruction is cached, in slot 0, and it is the current entry.
    EXPECT_EQ(cpu->entry_count, 1);
    EXPECT_EQ(cpu->entries[0].address, 0x8u);
    EXPECT_EQ(cpu->current, &cpu->entries[0]);
    // Everything before the flush is described again.
    TS_Packet first = inst(0x10000, 0);
    const int before = lib.describe_calls;
    cpu->getInstructionInfo(&first);
    EXPECT_EQ(lib.describe_calls, before + 1);
}

// A description with length 0 is returned from the bridge's scratch slot and never stored, so each
// lookup asks the library again.
TEST_F(BridgeTest, UndecodableInstructionsAreNotCached) {
    make();
    lib.unreadable = 0x300;
    TS_Packet p = inst(0x300, 0x1);
    const TraceCpuInstructionInfo* i = cpu->getInstructionInfo(&p);
    EXPECT_EQ(i, &cpu->scratch.info);
    EXPECT_EQ(i->length, 0);
    EXPECT_EQ(i->flags, 0);
    EXPECT_EQ(cpu->memory_read_failed, 1);
    cpu->getInstructionInfo(&p);
    EXPECT_EQ(lib.describe_calls, 2);  // asked again
    EXPECT_EQ(cpu->entry_count, 0);
}

TEST_F(BridgeTest, EachAddressSpaceHasItsOwnDescriptions) {
    make();
    lib.table[0x100] = info(TCI_CALL, 4);
    TS_Packet p = inst(0x100, 0x5);
    cpu->getInstructionInfo(&p);
    // The cursor is taken before the switch; afterwards it points at the scratch entry, so it
    // keeps no entry from the old space.
    TraceCpuInfoCursor* cursor = cpu->addCursor();

    // Changing the space calls the library's reset once, and lookups then use the new space's own
    // descriptions.
    cpu->switchAddressSpace(7);
    EXPECT_EQ(lib.reset_calls, 1);
    EXPECT_EQ(cpu->currentAddressSpace(), 7u);
    EXPECT_EQ(cursor->current, &cpu->scratch);
    // Space 7 sees 0x100 as a plain instruction and describes it again, while space 0 still holds
    // its call description.
    lib.table[0x100] = info(0, 4);
    EXPECT_FALSE(cpu->isExecutedCall(cpu->getInstructionInfo(&p) ? &p : &p));
    EXPECT_EQ(lib.describe_calls, 2);

    // Returning to space 0 resets the library again, but the entry made earlier answers without a
    // new description; a switch to the space already current does not reset.
    cpu->switchAddressSpace(0);
    cpu->getInstructionInfo(&p);
    EXPECT_TRUE(cpu->isExecutedCall(&p));  // the first space's entry
    EXPECT_EQ(lib.describe_calls, 2);
    cpu->switchAddressSpace(0);  // no change: no reset
    EXPECT_EQ(lib.reset_calls, 2);

    // flushCache keeps a single map, and the next lookup is described afresh.
    cpu->flushCache();
    EXPECT_EQ(cpu->maps.size(), 1u);
    cpu->getInstructionInfo(&p);
    EXPECT_EQ(lib.describe_calls, 3);
}

TEST_F(BridgeTest, PredicatesReadTheCurrentEntry) {
    make();
    lib.table[0x10] = info(TCI_INDIRECT_BRANCH | TCI_CONDITIONAL, 4);
    lib.table[0x14] = info(TCI_EXCEPTION_RETURN | TCI_SOFTWARE_INTERRUPT | TCI_RETURN | TCI_CONDITIONAL, 2);
    // b has size code 1 and is marked not executed.
    TS_Packet a = inst(0x10, 0), b = inst(0x14, 0, 1, 0);
    EXPECT_TRUE(cpu->isIndirectBranch(&a));
    // These predicates take no packet and read the flags of the current entry, which is 0x10 here.
    EXPECT_TRUE(cpu->isConditionalIndirect());
    EXPECT_TRUE(cpu->isConditional());
    EXPECT_FALSE(cpu->isConditionalReturn());
    cpu->getInstructionInfo(&b);
    EXPECT_TRUE(cpu->isConditionalReturn());
    // The executed predicates also check the packet's executed flag, so the same flags give false
    // until executed is set.
    EXPECT_FALSE(cpu->isExecutedExceptionReturn(&b));  // not executed
    b.u.instr.executed = 1;
    EXPECT_TRUE(cpu->isExecutedExceptionReturn(&b));
    EXPECT_TRUE(cpu->isExecutedSoftwareInterrupt(&b));
    EXPECT_TRUE(cpu->isExecutedReturn(&b));
    EXPECT_FALSE(cpu->isConditionalCall());
    EXPECT_FALSE(cpu->query2(1, 2));  // no entry point 2
}

TEST_F(BridgeTest, AdvancingThePcWithoutTheLibrary) {
    make();
    // A 16-register set with PC as register 15; resetReconstruction is called after this so that
    // the PC record exists.
    cpu->register_count = 16;
    cpu->registers = new TraceRegisterInfo[16];
    for (int i = 0; i < 16; i++) cpu->registers[i].num = i;
    cpu->pc_register = 15;
    cpu->resetReconstruction();
    lib.table[0x400] = info(0, 2);
    TS_Packet p = inst(0x400, 0, 1);
    cpu->getInstructionInfo(&p);
    // Advancing the PC takes the current entry's length: 0x400 plus 2 gives 0x402, stamped with
    // the 12 passed in.
    cpu->advancePc(12, &p);
    u64 v = 0;
    EXPECT_EQ(cpu->pc_record->getValue(&v), 0xFF);
    EXPECT_EQ(v, 0x402u);
    EXPECT_EQ(cpu->pc_record->stamp, 12u);
}

TEST_F(BridgeTest, SystemCallAddressesGoToTheLibrary) {
    make();
    cpu->syscall_address = 0x500;
    cpu->syscall_end = 0x504;
    cpu->rom_syscall_address = 0x600;
    cpu->sockemu_address = 0x700;
    // 0x504 comes before 0x500 is seen and is reported; the second 0x504 comes after it and is
    // not; 0x600 and 0x700 are reported; 0x800 matches none of the addresses.
    const u64 addresses[] = {0x504, 0x500, 0x504, 0x600, 0x700, 0x800};
    for (u64 a : addresses) {
        TS_Packet p = inst(a, 0);
        cpu->notifySyscall(1, &p);
    }
    // The return address only while the system call itself was not seen.
    EXPECT_EQ(lib.special, (std::vector<u64>{0x504, 0x500, 0x600, 0x700}));
    EXPECT_EQ(cpu->syscall_seen, 1);

    // Inside an application's AddressSpace the system-call address is not special.
    lib.special.clear();
    // A nonzero current_aid makes 0x500 an ordinary address.
    cpu->current_aid = 3;
    TS_Packet p = inst(0x500, 0);
    cpu->notifySyscall(1, &p);
    EXPECT_TRUE(lib.special.empty());
}

// ---------------------------------------------------------------------------
// Set-up requests

const char* kConfigureReply =
    "{\"Registers\":[{\"Name\":\"R0\",\"Num\":0},{\"Name\":\"PC\",\"Num\":15,\"Bits\":32},"
    "{\"Name\":\"X\",\"Num\":20,\"Bits\":64,\"Low Num\":21,\"High Num\":22},"
    "{\"Name\":\"F\",\"Num\":23,\"Fake\":true,\"Parent Num\":20,\"Bit Offset\":8,\"Bits\":8},"
    "{\"Num\":5}],"
    "\"PC Register number\":15,\"Instruction Alignment\":2,\"64 bit regs\":true,"
    "\"Supports gap reconstruction\":true,\"Kernel uses MVA for VAS\":true}";

TEST_F(BridgeTest, ConfigureSendsTheTargetAndReadsTheAnswers) {
    make(true);
    lib.configure_reply = kConfigureReply;
    ::plugin_info pi;
    memset(&pi, 0, sizeof pi);
    // has_64bit_addrs is what the request sends as "64 bit addrs".
    pi.has_64bit_addrs = 1;
    u8 mva = 0;
    // Stderr is captured because the fifth register in the reply has no name, and configuring
    // warns about it.
    testing::internal::CaptureStderr();
    // The flags map to BigEndian true, BigEndian Code false and Reconstruct gaps true, with
    // aggressiveness 5, and the CPU minor is taken from the type passed here.
    ASSERT_TRUE(cpu->configure(TraceCpuType{24, 2, 3}, true, false, true, 5, pi, false, &mva));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("TraceRegisterInfo: missing name"), std::string::npos);

    ASSERT_EQ(lib.requests.size(), 1u);
    UTString error;
    JsValue* req = JsParse(lib.requests[0].c_str(), &error);
    JsValue* params = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(req, "params", &params));
    i64 session = 0, client = 0;
    i32 minor = 0, aggr = 0;
    // big_code starts at 1, so reading 0 shows that the member was sent as false and not left out.
    u8 big = 0, big_code = 1, addrs64 = 0, gaps = 0;
    EXPECT_TRUE(JsValue_ObjGetInt64(params, "SessionID", &session));
    EXPECT_TRUE(JsValue_ObjGetInt64(params, "ClientID", &client));
    EXPECT_TRUE(JsValue_ObjGetInt32(params, "CPU Minor", &minor));
    EXPECT_TRUE(JsValue_ObjGetBool(params, "BigEndian", &big));
    EXPECT_TRUE(JsValue_ObjGetBool(params, "BigEndian Code", &big_code));
    EXPECT_TRUE(JsValue_ObjGetBool(params, "64 bit addrs", &addrs64));
    EXPECT_TRUE(JsValue_ObjGetBool(params, "Reconstruct gaps", &gaps));
    EXPECT_TRUE(JsValue_ObjGetInt32(params, "Reconstruction aggressiveness", &aggr));
    EXPECT_EQ(session, 42);
    // The client id sent is the bridge's own address.
    EXPECT_EQ(client, reinterpret_cast<i64>(cpu.get()));
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(big, 1);
    EXPECT_EQ(big_code, 0);
    EXPECT_EQ(addrs64, 1);
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(aggr, 5);
    JsValue_Free(req);

    // The count includes the nameless element, which keeps the default values instead of its Num
    // of 5.
    EXPECT_EQ(cpu->register_count, 5);
    EXPECT_EQ(cpu->pc_register, 15);
    EXPECT_EQ(cpu->instruction_alignment, 2);
    EXPECT_EQ(cpu->regs_64bit, 1);
    EXPECT_EQ(cpu->supports_gap_reconstruction, 1);
    // The reply says nothing about register reconstruction, so it stays off, while "Kernel uses
    // MVA for VAS" sets mva.
    EXPECT_EQ(cpu->supports_register_reconstruction, 0);
    EXPECT_EQ(mva, 1);
    EXPECT_EQ(cpu->registers[4].num, 0);  // the failed element keeps its defaults
    EXPECT_EQ(cpu->registers[4].name, nullptr);

    // Register descriptions answer the queries.
    i32 low = 0, high = 0;
    // Halves come from "Low Num" and "High Num"; a register without them gives 0 for both.
    cpu->registerHalves(20, &low, &high);
    EXPECT_EQ(low, 21);
    EXPECT_EQ(high, 22);
    cpu->registerHalves(0, &low, &high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    bool is_high = false;
    // wholeRegister maps a half to its parent and says whether it is the high half; any other
    // register maps to itself.
    EXPECT_EQ(cpu->wholeRegister(22, &is_high), 20);
    EXPECT_TRUE(is_high);
    EXPECT_EQ(cpu->wholeRegister(21, &is_high), 20);
    EXPECT_FALSE(is_high);
    EXPECT_EQ(cpu->wholeRegister(3, &is_high), 3);
    // The mask holds one bit per byte: the 32-bit PC is complete at 0x0F and the 64-bit X at 0xFF;
    // an undescribed register counts as complete even with mask 0.
    EXPECT_TRUE(cpu->isRegisterValueComplete(15, 0x0F));
    EXPECT_FALSE(cpu->isRegisterValueComplete(15, 0x07));
    EXPECT_FALSE(cpu->isRegisterValueComplete(20, 0x0F));
    EXPECT_TRUE(cpu->isRegisterValueComplete(20, 0xFF));
    EXPECT_TRUE(cpu->isRegisterValueComplete(99, 0));  // not described

    // A failed request keeps what the last one said.
    lib.fail_requests = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cpu->configure(TraceCpuType{24, 0, 0}, false, false, false, 0, pi, false, &mva));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("TRACE_CPU_RPC_CONFIGURE failed."), std::string::npos);
    EXPECT_EQ(cpu->register_count, 5);
    EXPECT_EQ(cpu->pc_register, 15);
}

TEST_F(BridgeTest, AConfigureAnswerWithoutRegistersIsFatal) {
    // The fatal exit happens in a child process, so the bridge is built inside the statement that
    // EXPECT_EXIT runs.
    EXPECT_EXIT(
        {
            make(true);
            lib.configure_reply = "{\"PC Register number\":15}";
            ::plugin_info pi;
            memset(&pi, 0, sizeof pi);
            cpu->configure(TraceCpuType{24, 0, 0}, false, false, false, 0, pi, false, nullptr);
        },
        testing::ExitedWithCode(1), "trace CPU plugin did not provide register information.");
}

TEST_F(BridgeTest, ResetAndEndOfSession) {
    make(true);
    // With a reset function set, reset() calls it and sends no request; after clearing it, reset()
    // sends a "Reset" request instead.
    cpu->reset();
    EXPECT_EQ(lib.reset_calls, 1);  // the library's reset function, no request
    EXPECT_TRUE(lib.requests.empty());
    cpu->reset_function = nullptr;
    cpu->reset();
    ASSERT_EQ(lib.requests.size(), 1u);
    EXPECT_NE(lib.requests[0].find("\"Reset\""), std::string::npos);
    // Destroying the bridge sends EndSession carrying the session id given at construction.
    cpu.reset();
    ASSERT_EQ(lib.requests.size(), 2u);
    EXPECT_NE(lib.requests[1].find("\"EndSession\""), std::string::npos);
    UTString error;
    JsValue* req = JsParse(lib.requests[1].c_str(), &error);
    JsValue* params = nullptr;
    i64 session = 0;
    ASSERT_TRUE(JsValue_ObjGet(req, "params", &params));
    EXPECT_TRUE(JsValue_ObjGetInt64(params, "SessionID", &session));
    EXPECT_EQ(session, 42);
    JsValue_Free(req);
}

TEST(TraceRegisterInfo, JsonFormsAndCopies) {
    TraceRegisterInfo r;
    r.name = gen_strdup("SPSR");
    r.num = 40;
    r.bits = 32;
    r.low_num = 41;
    JsValue* plain = TraceRegisterInfo_ToJson(&r);
    JsValue* v = nullptr;
    // A register that is not fake is written without the fake-only members.
    EXPECT_FALSE(JsValue_ObjGet(plain, "Fake", &v));
    EXPECT_FALSE(JsValue_ObjGet(plain, "Parent Num", &v));
    TraceRegisterInfo back;
    ASSERT_TRUE(TraceRegisterInfo_FromJson(&back, plain));
    EXPECT_STREQ(back.name, "SPSR");
    EXPECT_EQ(back.num, 40);
    EXPECT_EQ(back.low_num, 41);
    // The reread external_num equals Num, 40.
    EXPECT_EQ(back.external_num, 40);
    JsValue_Free(plain);

    r.fake = 1;
    r.parent_num = 16;
    r.bit_offset = 4;
    r.external_num = 99;
    // For a fake register the array form keeps the parent, bit offset and external number.
    JsValue* fake = TraceRegisterInfo_ToJsonArray(&r, 1);
    i32 count = 0;
    TraceRegisterInfo* arr = TraceRegisterInfo_FromJsonArray(fake, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(arr[0].fake, 1);
    EXPECT_EQ(arr[0].parent_num, 16);
    EXPECT_EQ(arr[0].bit_offset, 4);
    EXPECT_EQ(arr[0].external_num, 99);
    // Assignment duplicates the name string: a different pointer to the same text.
    TraceRegisterInfo copy;
    copy = arr[0];
    EXPECT_NE(copy.name, arr[0].name);
    EXPECT_STREQ(copy.name, "SPSR");
    delete[] arr;
    JsValue_Free(fake);

    // The fake-only members are ignored on a register that is not fake.
    UTString error;
    // On a register that is not fake, Parent Num and Bit Offset are read as -1 and 0 whatever the
    // JSON says.
    JsValue* odd = JsParse("{\"Name\":\"A\",\"Num\":1,\"Parent Num\":7,\"Bit Offset\":3}", &error);
    TraceRegisterInfo o;
    ASSERT_TRUE(TraceRegisterInfo_FromJson(&o, odd));
    EXPECT_EQ(o.parent_num, -1);
    EXPECT_EQ(o.bit_offset, 0);
    JsValue_Free(odd);
}

TEST(TraceInstLength, ByCpuFamily) {
    struct Case {
        u32 major;
        u8 code;
        u32 opcode;
        u32 length;
    };
    // For majors 3 and 46 the length equals the size code; for major 16 with size code 1 it
    // follows the opcode's top bits: 0x1 and 0x7 give 4, 0x2 and 0xF give 2.
    const Case cases[] = {
        {3, 6, 0, 6},          {46, 3, 0, 3},          {50, 1, 0, 4},          {24, 0, 0xF000F800, 4},
        {24, 1, 0x4770, 2},    {24, 1, 0xF000F800, 4}, {10, 1, 0x0000BD10, 2}, {16, 0, 0x1000, 4},
        {16, 1, 0x10000000, 4}, {16, 1, 0x20000000, 2}, {16, 1, 0xF0000000, 2}, {16, 1, 0x70000000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major);
        TS_Packet p = inst(0, c.opcode, c.code);
        EXPECT_EQ(get_trace_inst_len(TraceCpuType{c.major, 0, 0}, &p), c.length);
    }
    // An unknown family falls back to 4 bytes and prints a message.
    testing::internal::CaptureStderr();
    TS_Packet p = inst(0, 0, 1);
    EXPECT_EQ(get_trace_inst_len(TraceCpuType{99, 0, 0}, &p), 4u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Need to implement get_trace_inst_len()"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The ARM library, found through its description beside the program.

TEST(TraceCpuLoad, FindsAndDrivesTheArmLibrary) {
    // The program directory is set to the install directory so that the library's description file
    // is found beside it, and the description cache is cleared so it is read again.
    gen_setprogdir(TWK_TRACECPU_INSTALL_DIR);
    resetTracePluginDescriptions();
    const char* path = findTraceCpuPluginFile(TraceCpuType{24, 0, 0});
    ASSERT_NE(path, nullptr);
    EXPECT_NE(std::string(path).find("64_twk_tracecpu_arm.so"), std::string::npos);
    // No library is described for major 25, so no path is found and load returns nullptr.
    EXPECT_EQ(findTraceCpuPluginFile(TraceCpuType{25, 0, 0}), nullptr);
    EXPECT_EQ(TracePluginCpu::load(nullptr, TraceCpuType{25, 0, 0}), nullptr);

    std::unique_ptr<TracePluginCpu> cpu(TracePluginCpu::load(nullptr, TraceCpuType{24, 0, 0}));
    ASSERT_NE(cpu, nullptr);
    EXPECT_NE(cpu->session_id, 0);
    ::plugin_info pi;
    memset(&pi, 0, sizeof pi);
    ASSERT_TRUE(cpu->configure(TraceCpuType{24, 0, 0}, false, false, false, 0, pi, false, nullptr));
    // The ARM library reports 17 registers with the PC as register 15, and resetReconstruction
    // makes the PC record that register's record.
    EXPECT_EQ(cpu->register_count, 17);
    EXPECT_EQ(cpu->pc_register, 15);
    cpu->resetReconstruction();
    EXPECT_EQ(cpu->pc_record, cpu->registerRecord(15));

    TS_Packet bl = inst(0x8000, 0xEB0003FE);
    u64 target = 0;
    // thumb starts at 1, so reading 0 shows that the A32 target state was written.
    u8 thumb = 1;
    EXPECT_TRUE(cpu->getDirectTarget(&bl, &target, &thumb));
    EXPECT_EQ(target, 0x9000u);
    EXPECT_EQ(thumb, 0);
    EXPECT_TRUE(cpu->isExecutedCall(&bl));
    // Only the first halfword of a 32-bit Thumb instruction, and no program
    // to read the second from: undecodable, and not cached.
    TS_Packet half = inst(0x2000, 0xF000, 1);
    EXPECT_EQ(cpu->getInstructionInfo(&half)->length, 0);
    EXPECT_EQ(cpu->memory_read_failed, 1);
    // Only the BL description is cached; the undecodable halfword is not.
    EXPECT_EQ(cpu->entry_count, 1);

    // Told that 4-byte fetches are A64 code, the library describes the same
    // record as an A64 instruction, and the bridge does not answer from the
    // description cached for A32: 0xD65F03C0 is RET in A64 and a conditional
    // A32 store-class encoding otherwise.
    TS_Packet ret = inst(0x400000, 0xD65F03C0);
    EXPECT_FALSE(cpu->isIndirectBranch(&ret));
    // The last configure argument tells the library that 4-byte fetches are A64 code.
    ASSERT_TRUE(cpu->configure(TraceCpuType{24, 0, 0}, false, false, false, 0, pi, true, nullptr));
    EXPECT_TRUE(cpu->isIndirectBranch(&ret));
    EXPECT_EQ(cpu->getInstructionInfo(&ret)->flags & (TCI_RETURN | TCI_CONDITIONAL), TCI_RETURN);
    EXPECT_FALSE(cpu->getDirectTarget(&bl, &target, &thumb));  // 0xEB0003FE is no branch in A64
    // Configuring again for AArch64 keeps the cache; back to AArch32 drops it.
    const i32 cached = cpu->entry_count;
    ASSERT_TRUE(cpu->configure(TraceCpuType{24, 0, 0}, false, false, false, 0, pi, true, nullptr));
    EXPECT_EQ(cpu->entry_count, cached);
    ASSERT_TRUE(cpu->configure(TraceCpuType{24, 0, 0}, false, false, false, 0, pi, false, nullptr));
    EXPECT_EQ(cpu->entry_count, 0);
    EXPECT_TRUE(cpu->getDirectTarget(&bl, &target, &thumb));
    resetTracePluginDescriptions();
}

}  // namespace
