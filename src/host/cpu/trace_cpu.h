// The bridge to the trace-CPU library: loading it, the JSON-RPC set-up
// requests, the per-instruction calls behind a per-address-space cache of
// instruction descriptions, the register descriptions, and (reconstruct.h)
// the register and memory model the library reads and writes through the
// host callbacks.
#pragma once

#include <string>

#include <map>
#include <unordered_map>
#include <vector>

#include "base/gen_types.h"
#include "formats/json/jsonrpc.h"
#include "host/decode/decode_records.h"
#include "host/cpu/reconstruct.h"
#include "host/cpu/trace_cpu_abi.h"
#include "host/decode/ts_packet.h"

class TracePlugin;
struct plugin_info;

// ---------------------------------------------------------------------------
// Register descriptions ("Registers" of the Configure reply)

struct TraceRegisterInfo {
    char* name = nullptr;  // owned
    i32 num = 0;
    u8 fake = 0;           // part of parent_num, from bit_offset
    i32 parent_num = -1;
    i32 bits = 32;
    i32 bit_offset = 0;
    i32 external_num = 0;
    i32 low_num = -1;      // register holding the low half, when split
    i32 high_num = -1;     // register holding the high half, when split

    TraceRegisterInfo() = default;
    TraceRegisterInfo(const TraceRegisterInfo& other) { *this = other; }
    TraceRegisterInfo& operator=(const TraceRegisterInfo& other);
    ~TraceRegisterInfo();
};

// Reads one description; false (with a warning) when "Name" or "Num" is
// missing. Fields already read stay.
bool TraceRegisterInfo_FromJson(TraceRegisterInfo* record, const JsValue* object);
// A new array (release with delete[]) of the descriptions of a JSON array;
// a failing element keeps its defaults. Null and count 0 for a non-array.
TraceRegisterInfo* TraceRegisterInfo_FromJsonArray(const JsValue* array, i32* count);
JsValue* TraceRegisterInfo_ToJson(const TraceRegisterInfo* record);
JsValue* TraceRegisterInfo_ToJsonArray(const TraceRegisterInfo* records, i32 count);

// Instruction length in bytes by CPU family, from the record's size code.
u32 get_trace_inst_len(const TraceCpuType& cpu_type, const TS_Packet* inst);

// ---------------------------------------------------------------------------
// The instruction-description cache

struct TraceCpuInfoCacheEntry {
    u64 address;
    TraceCpuInstructionInfo info;
    TraceCpuInfoCacheEntry* next;  // the entry looked up after this one last time
    u32 opcode;                    // what the description was made of: the
    u8 size_code;                  // bytes and the instruction set they are read in
};

struct TraceCpuInfoCursor {
    TraceCpuInfoCacheEntry* current;
    TracePluginCpu* owner;
};

// ---------------------------------------------------------------------------
// The bridge

class TraceCpuInterface {
public:
    TraceCpuInterface() = default;
    // Takes ownership of rpc (may be null).
    TraceCpuInterface(const TraceCpuType& type, void* library, JrService* rpc, i64 session,
                      const TraceCpuEntryPoints& entries, void (*reset_function)(i64));
    TraceCpuInterface(const TraceCpuInterface&) = delete;
    TraceCpuInterface& operator=(const TraceCpuInterface&) = delete;

    // Sends "EndSession" when there is a JSON-RPC channel.
    virtual ~TraceCpuInterface();
    virtual TraceCpuInstructionInfo* getInstructionInfo(TS_Packet* instruction) = 0;
    virtual void setAddressSpace(u64 aid) = 0;
    virtual u64 currentAddressSpace() = 0;

    // The library's reset function, else the "Reset" request.
    void reset();

    TraceCpuType cpu_type{};
    void* library = nullptr;  // never unloaded
    JrService* rpc = nullptr;
    i64 session_id = 0;
    TraceCpuEntryPoints entry_points{};
    void (*reset_function)(i64) = nullptr;
};

class TracePluginCpu : public TraceCpuInterface {
public:
    static constexpr i32 kCacheEntries = 100000;

    // Finds, opens and initialises the library for cpu_type and sends
    // "Setup"; null when no library is described or it cannot be opened.
    // Null, with the reason in *why when given (the library that was looked
    // for and where), when the library cannot be found or opened.
    static TracePluginCpu* load(TracePlugin* plugin, const TraceCpuType& cpu_type, std::string* why = nullptr);

    // A bridge over an initialised session (load's last step; tests build
    // one over entry points of their own). Takes rpc.
    TracePluginCpu(TracePlugin* plugin, const TraceCpuType& type, void* library, JrService* rpc, i64 session,
                   const TraceCpuEntryPoints& entries, void (*reset_function)(i64));
    ~TracePluginCpu() override;

    // Sends "Configure" and records the answers. a64: the 4-byte fetches
    // are A64 instructions (member "AArch64"); a change of it drops the
    // cached descriptions. Returns false when the request failed (warned;
    // the previous answers stay).
    bool configure(const TraceCpuType& type, bool big_endian, bool big_endian_code, bool reconstruct_gaps,
                   i32 aggressiveness, const ::plugin_info& info, bool a64, u8* kernel_uses_mva);

    TraceCpuInstructionInfo* getInstructionInfo(TS_Packet* instruction) override;
    void setAddressSpace(u64 aid) override;
    u64 currentAddressSpace() override { return current_address_space; }

    void switchAddressSpace(u64 aid);
    void flushCache();
    TraceCpuInfoCursor* addCursor();

    // --- predicates on an instruction record ---
    bool transfersData(TS_Packet* inst);
    bool isIndirectBranch(TS_Packet* inst);
    bool getDirectTarget(TS_Packet* inst, u64* target, u8* thumb);
    u32 instructionLength() const { return current->info.length; }
    u16 currentFlags() const { return current->info.flags; }
    bool isExecutedCall(const TS_Packet* inst) const;
    bool isExecutedReturn(const TS_Packet* inst) const;
    bool isConditional() const;
    bool isConditionalIndirect() const;
    bool isConditionalCall() const;
    bool isConditionalReturn() const;
    bool isExecutedExceptionReturn(const TS_Packet* inst) const;
    bool isExecutedSoftwareInterrupt(const TS_Packet* inst) const;

    // --- the library's per-instruction operations ---
    bool query2(u64 a, u64 b);
    void handleEvent(u64 packet_index, TS_Packet* event);
    // Passes an instruction at one of the system-call addresses on (entry 8).
    void specialAddress(u64 packet_index, TS_Packet* inst);
    // specialAddress when the instruction's address is one of them (and the
    // conditions for it hold); sets syscall_seen at the system-call address.
    void notifySyscall(u64 packet_index, TS_Packet* inst);
    void advancePc(u64 packet_index, TS_Packet* inst);
    // Entry 3; TCI_EXECUTED when the library does not decide.
    int decideExecution(u64 packet_index, const TS_Packet* inst);
    // Entry 4; false when absent or it cannot say.
    bool indirectTarget(u64 packet_index, const TS_Packet* inst, bool has_data, u64* next_pc, u8* thumb);
    // Entry 5 over records[0] (the instruction) with room records after it.
    u8 reconstructData(u64 packet_index, TS_Packet* records, int room);
    // Entry 6; true when absent.
    bool executeInstruction(u64 packet_index, const TS_Packet* inst, const TS_Packet* data, int count);
    // Entry 10.
    void notExecuted(u64 packet_index, const TS_Packet* inst);

    // --- register descriptions ---
    bool isRegisterValueComplete(i32 num, u8 mask) const;
    void registerHalves(i32 num, i32* low, i32* high) const;
    i32 wholeRegister(i32 part, bool* is_high) const;
    void setRegisterIfNewerAndFull(i32 num, u64 value, u8 mask, u64 packet_index);
    // The register record of num, or null outside the records.
    TraceRegisterRecord* registerRecord(u32 num);

    // --- reconstruction model (reconstruct.cpp) ---
    void resetReconstruction();
    void forgetAll();
    void forgetRegisters();
    void contextChanged(const TS_Packet* pid);
    void applyDataTransfer(i32 reg, const TS_Packet* data, u8 sign_extend, u8 register_involved, u8 low_half);
    bool readDataValue(u64 address, u8 size, u64* out);
    bool readCodeMemory(u64 address, i32 size, u8* out);
    // Makes cp (or null) the current checkpoint and the image's recorder.
    void activateCheckpoint(TraceReconstructionCheckpoint* cp);

    // The host callback table handed to the library.
    static const TraceCpuHostCallbacks* hostCallbacks();

    // --- data ---
    u8 has_address_spaces = 0;
    u8 big_endian = 0;
    u8 big_endian_code = 0;
    u64 syscall_address = 0;
    u8 syscall_seen = 0;
    u64 syscall_end = 0;
    u64 rom_syscall_address = 0;
    u64 sockemu_address = 0;
    u8 reconstruct_gaps = 0;
    i32 aggressiveness = 0;
    u8 has_64bit_addrs = 0;  // of the copied capability record
    TraceRegisterInfo* registers = nullptr;
    i32 register_count = 0;
    i32 pc_register = -1;
    i32 instruction_alignment = 0;
    u8 supports_gap_reconstruction = 0;
    u8 supports_register_reconstruction = 0;
    u8 has_delay_slot = 0;
    u8 has_variable_length_instructions = 0;
    u8 regs_64bit = 0;
    u8 a64_code = 0;  // the last Configure said 4-byte fetches are A64
    u8 kernel_uses_mva = 0;
    u64 current_aid = 0;
    u64 current_address_space = 0;

    TraceCpuInfoCacheEntry* entries = nullptr;  // kCacheEntries
    TraceCpuInfoCacheEntry* current = nullptr;
    std::unordered_map<u64, TraceCpuInfoCacheEntry*>* current_map = nullptr;
    std::map<u64, std::unordered_map<u64, TraceCpuInfoCacheEntry*>*> maps;
    i32 entry_count = 0;
    TraceCpuInfoCacheEntry scratch{};
    std::vector<TraceCpuInfoCursor*> cursors;  // owned
    u8 memory_read_failed = 0;

    // Reconstruction state.
    TraceRegisterRecord* reg_records = nullptr;
    i32 reg_record_count = 0;
    TraceRegisterRecord* pc_record = nullptr;
    u64 current_packet_index = 0;
    TraceReconstructionCheckpoint* current_checkpoint = nullptr;
    TraceMemoryImage memory{};

    TracePlugin* plugin = nullptr;

    // Calls of entry point 1 so far (for the owner's statistics and tests).
    u64 describe_calls = 0;

private:
    TraceCpuInfoCacheEntry* lookup(TS_Packet* inst);
    void resetCursors();
    void releaseRegisterRecords();
};
