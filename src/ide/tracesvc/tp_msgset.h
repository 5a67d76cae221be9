// The TracePlugin message set: the protocol between the trace server (the
// client) and this plug-in (the service "TraceArchPlugin.ETM4").
//
// Binary bodies over a 243-name field dictionary. Twelve messages come in,
// five go out:
//   in:  AddMemoryRanges, AddTaskInfo, AppInfoUpdated (reply),
//        CheckConfigItemChange (reply), Configure (reply), Decode,
//        Initialize (reply), LoadRawHeader (reply), ShmDone,
//        SymbolLookupResult, TraceStarted, ValidateReconstructorSetup
//   out: AddTaskInfo, DecodeResponse (immediate), NotifyUserOfTraceProblem,
//        PrintToCommandPane, PrintToCommandPaneOnce
//
// TracePluginSet holds what both ends of the set share: the tables, the
// two-word form of reloc_info entries and the log forms. The plug-in side,
// TracePlugin_plugin_Impl, turns each received message into the host's
// records (tp_records.h), calls its handler operation and writes the
// handler's outputs as the reply.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/model/config_items.h"
#include "host/decode/decode_records.h"
#include "host/model/event_desc.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "ide/transport/qtp_msgset.h"

// The plug-in's receive rows (sorted by name; index = row) and send rows.
enum : i32 {
    TP_AddMemoryRanges = 0,
    TP_AddTaskInfo = 1,
    TP_AppInfoUpdated = 2,
    TP_CheckConfigItemChange = 3,
    TP_Configure = 4,
    TP_Decode = 5,
    TP_Initialize = 6,
    TP_LoadRawHeader = 7,
    TP_ShmDone = 8,
    TP_SymbolLookupResult = 9,
    TP_TraceStarted = 10,
    TP_ValidateReconstructorSetup = 11,
    TP_RECEIVE_COUNT = 12,
};
enum : i32 {
    TP_SEND_AddTaskInfo = 0,
    TP_SEND_DecodeResponse = 1,
    TP_SEND_NotifyUserOfTraceProblem = 2,
    TP_SEND_PrintToCommandPane = 3,
    TP_SEND_PrintToCommandPaneOnce = 4,
    TP_SEND_COUNT = 5,
};

extern const QTPMessageEntry kTracePluginReceive[TP_RECEIVE_COUNT];
extern const QTPMessageEntry kTracePluginSend[TP_SEND_COUNT];

// Either end of the TracePlugin set (the trace server's end has the two
// tables swapped).
class TracePluginSet : public QTPGeneratedSet {
public:
    TracePluginSet(const char* role, const QTPMessageEntry* receive, i32 receive_count, const QTPMessageEntry* send,
                   i32 send_count);

    // reloc_info entries are two words (low half first); every other "{}"
    // field is an entity id.
    void putOpaque(QTPMessage* m, const QTPSpecField& f, i32 tag, const QTPValue& v) override;
    void getOpaque(QTPMessage* m, const QTPSpecField& f, i32 tag, QTPValue* v) override;
    // A configuration item is named by its name, as the other refusals of
    // the items name it.
    std::string elementLabel(const QTPSpecField& list, const QTPValue& element) const override;

    // Log forms: numbers "0x%x" except the few printed in decimal (init_data
    // arch and os, a configuration item's type and scope, a trigger event's
    // masks, an app_info exception's event, stop_reason); records
    // "{a:v b:v}"; arrays each element followed by ", "; reloc addresses as
    // sixteen hex digits; entity ids in their debug text.
    void logMessageFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) override;

    // An error reply's text is an "error_description" (a DecodeResponse
    // field, in no reply). A reply that has an "error_string" of its own
    // (CheckConfigItemChange's) holds the text there too, where a trace
    // server reads why the request failed.
    const char* errorReplyField() const override { return "error_description"; }
    void writeErrorReply(QTPMessage* error_reply, u32 kind, i32 index, const std::string& text) override;
};

// Reply fields of the handlers. Texts are std::nullopt when absent.
struct TPInitializeReply {
    u32 version = 0;
    std::optional<std::string> arch_name;
    std::vector<std::string> symbols_to_lookup;
    std::optional<std::string> event_descriptions;
    u32 result = 0;
};

struct TPConfigureArgs {
    u8 reconstruct_gaps = 0;
    u8 reconstruction_aggressiveness = 0;
    u8 read_target_opcodes = 0;
    u8 abort_on_opcode_failure = 0;
    u8 in_random_decompression = 0;
    u8 display_raw_packets = 0;
    u8 set_max_gap = 0;
    u32 max_gap = 0;
    TraceConfigItems tgt_options_in;
    std::optional<std::string> utdl_string_in;
};

struct TPConfigureReply {
    TraceConfigItems tgt_options_out;
    std::optional<std::string> utdl_string_out;
    TraceTriggerCaps trigger_caps;
    ::plugin_info plugin_info{};
    std::optional<std::string> info_string;
    u32 raw_packet_size = 0;
    u32 result = 0;
    std::vector<std::string> osa_commands;
    std::vector<u32> registers;
};

struct TPAppInfoReply {
    ::plugin_info plugin_info{};
    u8 have_plugin_info = 0;
};

struct TPDecodeArgs {
    u32 shm_key = 0;
    u32 packet_offset = 0;
    u32 num_packets = 0;
    u32 max_packets = 0;
    u32 trigger_packet = 0;
    ::target_state target_state;
    u8 first_chunk = 0;
    u8 last_chunk = 0;
    std::optional<std::string> start_cookie;
    std::optional<std::string> end_cookie;
    std::optional<std::string> secondary_sync_cookie;
    u64 last_timestamp = 0;
    u8 last_timestamp_set = 0;
};

struct TPItemsReply {
    TraceConfigItems items_out;
    std::optional<std::string> error_string;
    u32 result = 0;
};

class TracePlugin_plugin_Impl : public TracePluginSet {
public:
    TracePlugin_plugin_Impl();

    // Handler operations. A message whose counts disagree with the lists
    // and arrays they count is refused before its handler runs (see
    // refuseMessage): counts passed with arrays are the elements that
    // arrived. The two arrays of address pairs of SymbolLookupResult and
    // ValidateReconstructorSetup come as they arrived, each with its own
    // length.
    virtual void Initialize(const TracePluginInitData& init_data, const char* exec_name, TPInitializeReply* out) = 0;
    virtual void SymbolLookupResult(const std::vector<u64>& start_addresses, const std::vector<u64>& end_addresses) = 0;
    virtual void Configure(TPConfigureArgs& in, TPConfigureReply* out) = 0;
    virtual void AppInfoUpdated(const TraceAppInfo& app_info, TPAppInfoReply* out) = 0;
    virtual void AddMemoryRanges(u64 aid, i32 num, TraceMemRange* mem_ranges) = 0;
    virtual void AddTaskInfo(const TraceTaskInfo& task_info) = 0;
    virtual void Decode(const TPDecodeArgs& in) = 0;
    virtual void ShmDone(u32 shm_key) = 0;
    virtual void LoadRawHeader(u32 bytes, const u8* header, u8 has_timestamps, TPItemsReply* out) = 0;
    virtual void ValidateReconstructorSetup(u32 seed, const std::vector<u64>& starts, const std::vector<u64>& ends) = 0;
    virtual void CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in,
                                       TPItemsReply* out) = 0;
    virtual void TraceStarted() = 0;
    // A message refused before its handler runs (it, a record or a list
    // element of it lacks a member it must have): the message's name and the
    // reason, naming the member and its place. Nothing of the message is
    // taken.
    virtual void Refused(const char* /*message*/, const std::string& /*why*/) {}
    // A message taken without a member that it may leave out (kRequiredMembers,
    // taken set): the first place that lacks it ("PLACE: missing member
    // "NAME"") and how many more places lack it.
    virtual void LeftOut(const char* /*message*/, const std::string& /*first*/, size_t /*others*/) {}
    // A body the reader cannot take is refused the same way.
    void refuseMessage(i32 index, const std::string& why) override;

    // Senders: wait set sends and waits until the message is written (rt
    // null: the endpoint's handler); false when the send failed.
    bool send_AddTaskInfo(const TraceTaskInfo& task_info, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_DecodeResponse(const DecodeResult& r, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_NotifyUserOfTraceProblem(const char* message, const char* help_key, bool wait, RetryHandler** rt,
                                       QTPStatus* status);
    bool send_PrintToCommandPane(u8 error, const char* message, bool wait, RetryHandler** rt, QTPStatus* status);
    bool send_PrintToCommandPaneOnce(u32 type, const char* message, bool wait, RetryHandler** rt,
                                     QTPStatus* status);

    // A message that lacks a member its stand-alone form must have
    // (kRequiredMembers) is refused (Refused) before its handler runs: a
    // reply it has holds zeros.
    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;
    // Notes which of the message's own fields its body holds (a record of
    // fields read from a message tells that of the fields of its records
    // only), then handles it.
    void handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;

private:
    // The message's fields that its body holds (by their place in its field list),
    // while a binary message is handled; null: all of them.
    const std::vector<bool>* m_present = nullptr;
    // The refusal of the first member that the received message lacks;
    // empty when it has them all.
    std::string missingMember(i32 index, const QTPValue& request) const;
    // The members that the message left out and may (each: the first place
    // that lacks it, and how many more do), found before the request is
    // released, said (LeftOut) once the message is taken.
    using LeftOutMembers = std::vector<std::pair<std::string, size_t>>;
    LeftOutMembers leftOutMembers(i32 index, const QTPValue& request) const;
    void sayLeftOut(i32 index, const LeftOutMembers& left);
};

// Runs every converter of the set against the rows' spec strings (the
// plug-in's receive and send rows): each field name a converter reads or
// writes must be in its spec, and each spec field must be written. True when
// all match; otherwise one description per name in *problems. The
// program's start-up (tp_verify_converters) runs it and stops on a mismatch.
bool tp_check_converters(const QTPMessageEntry* receive, i32 receive_count, const QTPMessageEntry* send,
                         i32 send_count, std::vector<std::string>* problems);

// Runs the check once per process (later calls do nothing); a mismatch
// names every problem and ends the program. Router mode's start-up and
// every TracePlugin_plugin_Impl call it.
void tp_verify_converters();
