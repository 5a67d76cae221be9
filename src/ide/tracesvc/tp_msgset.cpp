// The TracePlugin message set: tables, reloc form, log forms, dispatch to
// the typed handlers and the senders.
#include "ide/tracesvc/tp_msgset.h"

#include <algorithm>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "host/decode/json_checks.h"
#include "ide/tracesvc/tp_records.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_field_log.h"

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

#define TP_ITEMS_SPEC                                                                                              \
    "{num:%u4% items:*(num)[{type:%u4% hidden:%u1% temporary:%u1% disabled:%u1% name:%str% config_name:%str% "      \
    "help_key:%str% parent:%str% requires_name:%str% requires_value:%str% default_value:%str% value:%str% "         \
    "num_choices:%u4% choices:*(num_choices)[%str%] num_choice_ints:%u4% choice_ints:%dar%(num_choice_ints, %u4%) " \
    "scope:%u4% }] gui_label:%str% config_file_child_tree_name:%str% help_key:%str% } "

// Shared by the Configure reply and the AppInfoUpdated reply. Like the other spec macros it ends
// in a space so it can be pasted between string pieces.
#define TP_PLUGIN_INFO_SPEC                                                                                          \
    "plugin_info:{has_pcs:%u1% functions_only:%u1% has_access_types:%u1% has_data_addrs:%u1% has_data_values:%u1% "  \
    "has_unexecuted:%u1% conditional_execution_unknown:%u1% has_cycle_counts:%u1% has_timestamps:%u1% "              \
    "timestamps_embedded_in_packets:%u1% marker_timestamps_are_timestamps:%u1% "                                     \
    "use_timestamp_buffer_for_cycle_counts:%u1% has_64bit_addrs:%u1% has_64bit_regs:%u1% has_cache_misses:%u1% "     \
    "has_gaps:%u1% has_variable_length_instructions:%u1% has_synchronize_timetag:%u1% has_tids:%u1% "                \
    "has_guessed_tids:%u1% accurate_kernel_task_transitions:%u1% has_history_support:%u1% disabled:%u1% "            \
    "write_to_unknown_addr_should_invalidate_all_mem:%u1% use_tid_write_address:%u1% needs_aid_tid_address:%u1% "    \
    "needs_pid_aid_map:%u1% needs_task_list:%u1% needs_static_task_list:%u1% needs_exception_info:%u1% "             \
    "is_x86_64:%u1% use_shmid:%u1% supports_raw_display:%u1% decode_empty_buffers:%u1% can_append:%u1% "             \
    "can_decode_in_parallel:%u1% supports_shingle_decode:%u1% supports_direct_connect:%u1% "                         \
    "hide_instruction_times:%u1% dont_delay_timestamps:%u1% timestamps_from_cycle_counts:%u1% cycle_period:%u4% "    \
    "output_buffer_size:%u4% min_chunk_size:%u4% can_output_bytestream:%u1% bytestream_version:%u4% "                \
    "linked_core_pid:%u4% } "

// Used both for AddMemoryRanges' list and for each address space's mem_range_info in
// AppInfoUpdated.
#define TP_MEM_RANGE_SPEC \
    "{addr:%u8% size:%u8% flags:%u4% file_offset:%u4% file_offset_64:%u8% host_exec_name:%str% }"

// The "{}" members are id fields. The same record appears in both AddTaskInfo rows and in the
// AppInfoUpdated task list.
#define TP_TASK_SPEC "{_tid_tcs_id:{} _aid_tcs_id:{} lifeCycle:%u4% deadInLifeCycle:%u4% name:%str% }"

// Rows are in name order, and each row's number equals its position in the array. Text before "| "
// is the request and text after it is the reply: every row whose spec has a "|" is marked
// QTP_ROW_REPLY, and every other row is one-way.
const QTPMessageEntry kTracePluginReceive[TP_RECEIVE_COUNT] = {
    {"AddMemoryRanges", "aid:%u8% num:%u4% mem_ranges:*(num)[" TP_MEM_RANGE_SPEC "] ", 0, QTP_ROW_ONE_WAY},
    {"AddTaskInfo", "task_info:" TP_TASK_SPEC " ", 1, QTP_ROW_ONE_WAY},
    {"AppInfoUpdated",
     "app_info:{aid_write_address:%u8% tid_write_address:%u8% num_map_items:%u4% pv_map:*(num_map_items)[{"
     "_aid_tcs_id:{} region_size:%u4% phys_start:%u8% virt_start:%u8% page_size:%u4% is_reverse:%u1% }] "
     "num_tasks:%u4% task_info:*(num_tasks)[" TP_TASK_SPEC "] num_address_spaces:%u4% "
     "as_info:*(num_address_spaces)[{_aid_tcs_id:{} hw_pid:%u4% name:%str% host_exec_name:%str% is_virtual:%u1% "
     "flags:%u4% num_mem_ranges:%u4% mem_range_info:*(num_mem_ranges)[" TP_MEM_RANGE_SPEC "] "
     "num_hidden_ranges:%u4% hidden_ranges:*(num_hidden_ranges)[{start:%u8% end:%u8% }] num_event_addrs:%u4% "
     "event_addrs:*(num_event_addrs)[{address:%u8% event:{type:%u2% subtype:%u2% } }] has_reloc_info:%u1% "
     "reloc_info:{text:{} data:{} bss:{} rodata:{} extra:{} } }] num_exceptions:%u4% "
     "exceptions:*(num_exceptions)[{address:%u8% event:%u4% }] trace_taskcontext_instrumentation:%u4% "
     "num_osa_commands:%u4% osa_commands:*(num_osa_commands)[{command:%str% response:%str% }] num_registers:%u4% "
     "registers:*(num_registers)[{regnum:%u4% value:%u4% }] first_kernel_address:%u8% } | " TP_PLUGIN_INFO_SPEC
     "have_plugin_info:%u1% ",
     2, QTP_ROW_REPLY},
    {"CheckConfigItemChange",
     "changed_item_name:%str% items_in:" TP_ITEMS_SPEC "| items_out:" TP_ITEMS_SPEC "error_string:%str% result:%u4% ",
     3, QTP_ROW_REPLY},
    {"Configure",
     "reconstruct_gaps:%u1% reconstruction_aggressiveness:%u1% read_target_opcodes:%u1% "
     "abort_on_opcode_failure:%u1% in_random_decompression:%u1% display_raw_packets:%u1% set_max_gap:%u1% "
     "max_gap:%u4% tgt_options_in:" TP_ITEMS_SPEC "utdl_string_in:%str% | tgt_options_out:" TP_ITEMS_SPEC
     "utdl_string_out:%str% trigger_caps:{events_num:%u4% events:*(events_num)[{name:%str% internal_name:%str% "
     "default_value:%str% edge_event:%u1% simple_trigger_mask:%u4% resource_mask:%u4% }] exceptions_num:%u4% "
     "exceptions:*(exceptions_num)[{name:%str% address:%u8% }] supports_triggering:%u1% supports_filtering:%u1% "
     "supports_pc_range_filtering:%u1% cannot_trigger_immediately:%u1% has_counter:%u1% has_sequencer:%u1% "
     "supports_address_bitmasks:%u1% supports_data_values:%u1% supports_access_sizes:%u1% "
     "supports_limited_access_sizes:%u1% supports_data_bitmasks:%u1% external_input_num:%u4% mmd_num:%u4% "
     "function_plus_callees_needs_delay:%u1% use_custom_utdl:%u1% } " TP_PLUGIN_INFO_SPEC
     "info_string:%str% raw_packet_size:%u4% result:%u4% num_osa_commands:%u4% "
     "osa_commands:*(num_osa_commands)[%str%] num_registers:%u4% registers:%dar%(num_registers, %u4%) ",
     4, QTP_ROW_REPLY},
    {"Decode",
     "shm_key:%u4% packet_offset:%u4% num_packets:%u4% max_packets:%u4% trigger_packet:%u4% "
     "target_state:{start_halted:%u1% start_address:%u8% start_user:%u1% start_tid:{} stop_halted:%u1% "
     "stop_address:%u8% } first_chunk:%u1% last_chunk:%u1% start_cookie:%str% end_cookie:%str% "
     "secondary_sync_cookie:%str% last_timestamp:%u8% last_timestamp_set:%u1% ",
     5, QTP_ROW_ONE_WAY},
    {"Initialize",
     "init_data:{version:%u4% core_num:%u4% arch:%u4% cpu_type:{cpuMajorType:%u4% cpuMinorType:%u4% "
     "cpuCoprocType:%u4% } bigendian:%u1% bigendian_code:%u1% corbel_is_x86_64:%u1% is_dsnap:%u1% "
     "supports_shmid:%u1% os:%u4% os_config_name:%str% have_os_config_name:%u1% has_address_spaces:%u1% "
     "dotsyscall_addr:%u8% dotsyscall_inst_size:%u4% rom_syscall_addr:%u8% ASP_SockEmuCall_addr:%u8% "
     "is_KORVANTIS_version_10_or_later:%u1% scheduler_start_addr:%u8% scheduler_end_addr:%u8% "
     "corbel_tspe_max:%u4% corbel_can_accept_bytestream:%u1% inval_mem_on_write_to_unknown:%u1% "
     "corbel_min_bytestream_version:%u4% corbel_max_bytestream_version:%u4% } exec_name:%str% | version:%u4% "
     "arch_name:%str% num_symbols_to_lookup:%u4% symbols_to_lookup:*(num_symbols_to_lookup)[%str%] "
     "event_descriptions:%str% result:%u4% ",
     6, QTP_ROW_REPLY},
    {"LoadRawHeader",
     "bytes:%u4% header:%dar%(bytes, %u1%) has_timestamps:%u1% | tgt_options_out:" TP_ITEMS_SPEC "result:%u4% ", 7,
     QTP_ROW_REPLY},
    {"ShmDone", "shm_key:%u4% ", 8, QTP_ROW_ONE_WAY},
    {"SymbolLookupResult",
     "num_address_pairs:%u4% start_addresses:%dar%(num_address_pairs, %u8%) "
     "end_addresses:%dar%(num_address_pairs, %u8%) ",
     9, QTP_ROW_ONE_WAY},
    {"TraceStarted", "", 10, QTP_ROW_ONE_WAY},
    {"ValidateReconstructorSetup",
     "seed:%u4% num_device_ranges:%u4% device_range_start_addrs:%dar%(num_device_ranges, %u8%) "
     "device_range_end_addrs:%dar%(num_device_ranges, %u8%) ",
     11, QTP_ROW_ONE_WAY},
};

// DecodeResponse alone is also marked QTP_ROW_IMMEDIATE; each number again equals the row's
// position.
const QTPMessageEntry kTracePluginSend[TP_SEND_COUNT] = {
    {"AddTaskInfo", "task_info:" TP_TASK_SPEC " ", 0, QTP_ROW_ONE_WAY},
    {"DecodeResponse",
     "shm_key:%u4% num_packets:%u4% start_offset:%u4% start_cookie:%str% end_offset:%u4% end_cookie:%str% "
     "end_cookie_not_valid:%u1% stop_reason:%u4% opcode_miss_addr:%u8% opcode_miss_aid:%u8% "
     "error_description:%str% have_secondary_sync:%u1% need_secondary_sync:%u1% num_markers:%u4% "
     "packet_offset:%u4% bytestream_bytes:%u4% ",
     1, QTP_ROW_ONE_WAY | QTP_ROW_IMMEDIATE},
    {"NotifyUserOfTraceProblem", "message:%str% help_key:%str% ", 2, QTP_ROW_ONE_WAY},
    {"PrintToCommandPane", "error:%u1% message:%str% ", 3, QTP_ROW_ONE_WAY},
    {"PrintToCommandPaneOnce", "type:%u4% message:%str% ", 4, QTP_ROW_ONE_WAY},
};

// ---------------------------------------------------------------------------
// TracePluginSet: reloc entries and log forms
// ---------------------------------------------------------------------------

namespace {

// These are the members of AppInfoUpdated's reloc_info. The match is by name alone, so any opaque
// field with one of these names, at any depth, takes the reloc form in putOpaque, getOpaque and
// the log.
bool isRelocName(const std::string& n) {
    return n == "text" || n == "data" || n == "bss" || n == "rodata" || n == "extra";
}

// Fields printed in decimal, by the record that holds them ("" top level).
bool printsDecimal(const char* parent, const QTPSpecField& f) {
    // Keyed by the enclosing record's name and the field's name, with "" for fields of the message
    // itself. For example, exceptions.event prints in decimal, while event inside event_addrs has
    // a different parent and keeps the default form.
    static const struct {
        const char* parent;
        const char* name;
    } kDecimal[] = {{"init_data", "arch"},           {"init_data", "os"},
                    {"items", "type"},               {"items", "scope"},
                    {"events", "simple_trigger_mask"}, {"events", "resource_mask"},
                    {"exceptions", "event"},         {"", "stop_reason"}};
    // A match on a record field returns false, so a record is never printed as one decimal number.
    // parent must not be null, since strcmp reads it.
    for (const auto& d : kDecimal)
        if (!strcmp(parent, d.parent) && f.name == d.name) return f.type != QTPFieldType::Record;
    return false;
}

// Reloc fields print as sixteen hex digits, high word first; for example, a number of 0x100002000
// prints as 0000000100002000.
void logReloc(QTPLog* log, const QTPSpecField& f, const QTPValue& v) {
    if (isRelocName(f.name)) {
        log->printf("%.8x%.8x", u32(v.entity.number >> 32), u32(v.entity.number));
    } else {
        // Other opaque fields are ids and print in TCS_ID's text form through a local buffer.
        char text[64];
        log->append(TCS_ID::formatText(v.entity, text, sizeof text));
    }
}

}  // namespace

// Names the set "TracePlugin" and selects the Binary body form; the tables given fix which
// messages the role receives and sends.
TracePluginSet::TracePluginSet(const char* role, const QTPMessageEntry* receive, i32 receive_count,
                               const QTPMessageEntry* send, i32 send_count)
    : QTPGeneratedSet("TracePlugin", role, Binary, receive, receive_count, send, send_count) {}

// The base reply is written first. For a binary reply to a known request, the error text is then
// also put in every reply field named error_string; in the tables shown, only
// CheckConfigItemChange has one. The range check keeps receiveSpec from being indexed outside the
// table.
void TracePluginSet::writeErrorReply(QTPMessage* e, u32 kind, i32 index, const std::string& text) {
    QTPGeneratedSet::writeErrorReply(e, kind, index, text);
    if (kind != QTP_KIND_BINARY || index < 0 || index >= receiveCount()) return;
    for (const QTPSpecField& f : receiveSpec(index).reply)
        if (f.name == "error_string") bmsg_put_string(e, tagOf(f), text.c_str());
}

// Fields with other names go to the base class unchanged.
void TracePluginSet::putOpaque(QTPMessage* m, const QTPSpecField& f, i32 tag, const QTPValue& v) {
    if (!isRelocName(f.name)) {
        QTPGeneratedSet::putOpaque(m, f, tag, v);
        return;
    }
    // A reloc value travels as a struct of two 32-bit words, low word first. For example,
    // 0x100002000 is written as 0x00002000 and then 0x00000001. getOpaque reads them in the same
    // order, so the two must change together.
    i32 position = 0;
    bmsg_begin_struct(m, tag, &position);
    m->body.putU32(u32(v.entity.number));
    m->body.putU32(u32(v.entity.number >> 32));
    bmsg_end_scope(m, position);
}

void TracePluginSet::getOpaque(QTPMessage* m, const QTPSpecField& f, i32 tag, QTPValue* v) {
    if (!isRelocName(f.name)) {
        QTPGeneratedSet::getOpaque(m, f, tag, v);
        return;
    }
    // The entity is reset before the read, so only its number carries what arrived.
    v->kind = QTPValue::Entity;
    v->entity = TCS_ID();
    QTPBodyScope saved;
    bmsg_open_struct(m, &saved, tag);
    const u32 low = m->body.getU32();
    const u32 high = m->body.getU32();
    bmsg_close_struct(m, saved);
    // The words are joined back in written order: high 0x1 and low 0x2000 give 0x100002000.
    v->entity.number = (u64(high) << 32) | low;
}

// Only elements of "items" lists get a label, taken from their name field; an element without a
// name gets "".
std::string TracePluginSet::elementLabel(const QTPSpecField& list, const QTPValue& element) const {
    return list.name == "items" ? tp_text(element, "name").value_or("") : std::string();
}

// Logs in the compact form with this set's two rules: the decimal fields above and the reloc hex
// form.
void TracePluginSet::logMessageFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    QTPFieldLogForm form;
    form.decimal = printsDecimal;
    form.opaque = logReloc;
    qtp_log_fields_compact(log, fields, record, form);
}

// ---------------------------------------------------------------------------
// The plug-in side: dispatch
// ---------------------------------------------------------------------------

namespace {

// A counted array of numbers as they arrived.
std::vector<u64> numbers(const QTPValue& rec, const char* name) { return tp_field(rec, name).numbers(); }

// A record of a received message as required_member_missing walks it. The
// message's own fields are there as its body holds them (present).
struct FieldNode {
    // Not owned; it points into the received value or into one of its members.
    const QTPValue* v;
    // Set only on the node for the message itself. Nodes made by member and element leave fields
    // and present null, so their has falls back to the value's own test.
    const std::vector<QTPSpecField>* fields = nullptr;  // with present: the message's own
    const std::vector<bool>* present = nullptr;

    bool record() const { return v->kind == QTPValue::Record; }
    bool has(const char* name) const {
        // Outside a binary message m_present is null, and every node asks the value itself.
        if (!present) return v->has(name);
        // present is indexed like the spec's request fields. A name the spec lacks, or an index
        // beyond either vector, counts as absent.
        for (size_t i = 0; i < fields->size() && i < present->size(); i++)
            if ((*fields)[i].name == name) return (*present)[i];
        return false;
    }
    FieldNode member(const char* name) const { return {&tp_field(*v, name)}; }
    size_t count(const char* name) const { return tp_items(*v, name).size(); }
    // The index is not checked: callers must keep i below count(name).
    FieldNode element(const char* name, size_t i) const { return {&tp_items(*v, name)[i]}; }
    std::string label() const { return tp_text(*v, "name").value_or(""); }
};

// Builds a list value of strings in the given order, for the reply lists of text.
QTPValue textList(const std::vector<std::string>& texts) {
    QTPValue l = QTPValue::list();
    for (const std::string& s : texts) l.items.push_back(QTPValue::str(s.c_str()));
    return l;
}

// The reply records of the handlers' outputs.
void initializeReply(const TPInitializeReply& o, QTPValue* r) {
    (*r)["version"] = QTPValue::num(o.version);
    (*r)["arch_name"] = tp_text_value(o.arch_name);
    (*r)["num_symbols_to_lookup"] = QTPValue::num(o.symbols_to_lookup.size());
    (*r)["symbols_to_lookup"] = textList(o.symbols_to_lookup);
    (*r)["event_descriptions"] = tp_text_value(o.event_descriptions);
    (*r)["result"] = QTPValue::num(o.result);
}

// Any nonzero byte counts as true for the boolean fields.
void configureArgs(const QTPValue& q, TPConfigureArgs* a) {
    a->reconstruct_gaps = tp_num(q, "reconstruct_gaps") != 0;
    // The aggressiveness is a level, kept as the byte received.
    a->reconstruction_aggressiveness = u8(tp_num(q, "reconstruction_aggressiveness"));
    a->read_target_opcodes = tp_num(q, "read_target_opcodes") != 0;
    a->abort_on_opcode_failure = tp_num(q, "abort_on_opcode_failure") != 0;
    a->in_random_decompression = tp_num(q, "in_random_decompression") != 0;
    a->display_raw_packets = tp_num(q, "display_raw_packets") != 0;
    a->set_max_gap = tp_num(q, "set_max_gap") != 0;
    a->max_gap = u32(tp_num(q, "max_gap"));
    tp_config_items_from(tp_field(q, "tgt_options_in"), &a->tgt_options_in);
    // tp_text gives an optional, so a missing utdl_string_in stays distinguishable from an empty
    // one.
    a->utdl_string_in = tp_text(q, "utdl_string_in");
}

// Each count is taken from the vector it describes, so a num field always equals its list's
// length; two OSA commands give num_osa_commands 2.
void configureReply(const TPConfigureReply& o, QTPValue* r) {
    (*r)["tgt_options_out"] = tp_config_items_to(o.tgt_options_out);
    (*r)["utdl_string_out"] = tp_text_value(o.utdl_string_out);
    (*r)["trigger_caps"] = tp_trigger_caps_to(o.trigger_caps);
    (*r)["plugin_info"] = tp_plugin_info_to(o.plugin_info);
    (*r)["info_string"] = tp_text_value(o.info_string);
    (*r)["raw_packet_size"] = QTPValue::num(o.raw_packet_size);
    (*r)["result"] = QTPValue::num(o.result);
    (*r)["num_osa_commands"] = QTPValue::num(o.osa_commands.size());
    (*r)["osa_commands"] = textList(o.osa_commands);
    // Registers go out as a plain list of numbers; the spec sends them as a packed array.
    QTPValue regs = QTPValue::list();
    for (u32 reg : o.registers) regs.items.push_back(QTPValue::num(reg));
    (*r)["num_registers"] = QTPValue::num(o.registers.size());
    (*r)["registers"] = regs;
}

// have_plugin_info is sent as a number; plugin_info is always written, whether or not it was
// filled.
void appInfoReply(const TPAppInfoReply& o, QTPValue* r) {
    (*r)["plugin_info"] = tp_plugin_info_to(o.plugin_info);
    (*r)["have_plugin_info"] = QTPValue::num(o.have_plugin_info);
}

// CheckConfigItemChange replies with items_out and error_string, and LoadRawHeader with
// tgt_options_out and no error text; with_error selects which layout is written.
void itemsReply(const TPItemsReply& o, QTPValue* r, bool with_error) {
    (*r)[with_error ? "items_out" : "tgt_options_out"] = tp_config_items_to(o.items_out);
    if (with_error) (*r)["error_string"] = tp_text_value(o.error_string);
    (*r)["result"] = QTPValue::num(o.result);
}

// The 32-bit fields are truncated from the number read, while last_timestamp keeps the full value.
void decodeArgs(const QTPValue& q, TPDecodeArgs* d) {
    d->shm_key = u32(tp_num(q, "shm_key"));
    d->packet_offset = u32(tp_num(q, "packet_offset"));
    d->num_packets = u32(tp_num(q, "num_packets"));
    d->max_packets = u32(tp_num(q, "max_packets"));
    d->trigger_packet = u32(tp_num(q, "trigger_packet"));
    tp_target_state_from(tp_field(q, "target_state"), &d->target_state);
    d->first_chunk = tp_num(q, "first_chunk") != 0;
    d->last_chunk = tp_num(q, "last_chunk") != 0;
    d->start_cookie = tp_text(q, "start_cookie");
    d->end_cookie = tp_text(q, "end_cookie");
    d->secondary_sync_cookie = tp_text(q, "secondary_sync_cookie");
    d->last_timestamp = tp_num(q, "last_timestamp");
    d->last_timestamp_set = tp_num(q, "last_timestamp_set") != 0;
}

}  // namespace

// Runs the check once per process; the flag is set before the check, so later calls return at
// once.
void tp_verify_converters() {
    static bool checked = false;
    if (checked) return;
    checked = true;
    std::vector<std::string> problems;
    // Each problem is logged on its own before the process stops, so one run lists every mismatch.
    if (!tp_check_converters(kTracePluginReceive, TP_RECEIVE_COUNT, kTracePluginSend, TP_SEND_COUNT, &problems)) {
        for (const std::string& p : problems) gen_error("TracePlugin message set: %s", p.c_str());
        gen_fatal(1, "TracePlugin message set: the record converters do not match the message specs");
    }
}

// The converters are verified before this object can handle any message, and every send is
// flushed.
TracePlugin_plugin_Impl::TracePlugin_plugin_Impl()
    : TracePluginSet("plugin", kTracePluginReceive, TP_RECEIVE_COUNT, kTracePluginSend, TP_SEND_COUNT) {
    tp_verify_converters();
    setFlushOnSend(true);
}

// Walks the required-member rows for this message that are not taken and have a router, and
// returns the first non-empty reason. An empty string means the request may go to its handler.
std::string TracePlugin_plugin_Impl::missingMember(i32 index, const QTPValue& q) const {
    const char* const name = receiveTable()[index].name;
    // The node carries the spec's request fields and the presence flags of the binary message in
    // hand, if any.
    const FieldNode message{&q, &receiveSpec(index).request, m_present};
    for (size_t i = 0; i < kRequiredMemberCount; i++) {
        const RequiredMember& r = kRequiredMembers[i];
        if (r.taken || r.router == nullptr || strcmp(r.message, name) != 0) continue;
        std::string why = required_member_missing(message, r.router);
        if (!why.empty()) return why;
    }
    return std::string();
}

// Handles the taken rows. Instead of refusing, each one records the first missing name and how
// many others were missing, so they can be reported after the handler runs.
TracePlugin_plugin_Impl::LeftOutMembers TracePlugin_plugin_Impl::leftOutMembers(i32 index, const QTPValue& q) const {
    const char* const name = receiveTable()[index].name;
    const FieldNode message{&q, &receiveSpec(index).request, m_present};
    LeftOutMembers left;
    for (size_t i = 0; i < kRequiredMemberCount; i++) {
        const RequiredMember& r = kRequiredMembers[i];
        if (!r.taken || r.router == nullptr || strcmp(r.message, name) != 0) continue;
        size_t others = 0;
        std::string first = required_member_missing(message, r.router, std::string(), &others);
        if (!first.empty()) left.emplace_back(std::move(first), others);
    }
    return left;
}

// One LeftOut call is made for each recorded row, naming the message.
void TracePlugin_plugin_Impl::sayLeftOut(i32 index, const LeftOutMembers& left) {
    for (const auto& [first, others] : left) LeftOut(receiveTable()[index].name, first, others);
}

// Builds presence flags, one for each request field in spec order, so FieldNode::has can index
// them the same way. For an index outside the table, present stays empty and every name then
// counts as absent.
void TracePlugin_plugin_Impl::handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) {
    std::vector<bool> present;
    if (index >= 0 && index < receiveCount()) {
        // Looked for before the fields are read, which marks those it finds.
        // A list goes untagged (its count, then its elements): one left out
        // cannot be told from an empty one, and counts as there.
        for (const QTPSpecField& f : receiveSpec(index).request) {
            // Lists carry no tag of their own, so they are always marked present.
            const bool list = f.type == QTPFieldType::Star || f.type == QTPFieldType::StrList;
            // The spec's tag is mapped to the peer's tag. A negative result means the peer has no
            // such field, so it is marked absent.
            const i32 tag = peerTag(tagOf(f.name));
            present.push_back(list || (tag >= 0 && bmsg_has_field(message, tag)));
        }
    }
    // A message handled while this one's handler waits has its own.
    const std::vector<bool>* outer = m_present;
    m_present = &present;
    TracePluginSet::handleBinaryMessage(message, reply, index);
    m_present = outer;
}

// Reports a refusal under the message's name from the receive table.
void TracePlugin_plugin_Impl::refuseMessage(i32 index, const std::string& why) {
    Refused(receiveTable()[index].name, why);
}

// A request missing a required member is refused before any handler runs, and the reply is left
// untouched.
void TracePlugin_plugin_Impl::handleMessage(i32 index, const QTPValue& q, QTPValue* reply) {
    if (const std::string why = missingMember(index, q); !why.empty()) {
        Refused(receiveTable()[index].name, why);
        return;
    }
    // Every case that calls releaseRequest reads all it needs from q before that call.
    switch (index) {
        case TP_Initialize: {
            TracePluginInitData init;
            tp_init_data_from(tp_field(q, "init_data"), &init);
            const std::optional<std::string> exec = tp_text(q, "exec_name");
            TPInitializeReply out;
            // A missing exec_name reaches the handler as null rather than an empty string.
            Initialize(init, exec ? exec->c_str() : nullptr, &out);
            initializeReply(out, reply);
            break;
        }
        case TP_SymbolLookupResult: {
            // Both address lists go over as they arrived; their lengths are not compared here.
            SymbolLookupResult(numbers(q, "start_addresses"), numbers(q, "end_addresses"));
            break;
        }
        case TP_Configure: {
            TPConfigureArgs in;
            configureArgs(q, &in);
            releaseRequest();
            TPConfigureReply out;
            Configure(in, &out);
            configureReply(out, reply);
            break;
        }
        case TP_AppInfoUpdated: {
            TraceAppInfo app;
            tp_app_info_from(tp_field(q, "app_info"), &app);
            // Taken from q before the release, since it walks the request's fields.
            const LeftOutMembers left = leftOutMembers(index, q);
            releaseRequest();
            TPAppInfoReply out;
            AppInfoUpdated(app, &out);
            // Left-out members are reported only when the handler produced plugin info.
            if (out.have_plugin_info) sayLeftOut(index, left);
            appInfoReply(out, reply);
            break;
        }
        case TP_AddMemoryRanges: {
            // Its "num" says as many (the reader refuses a message whose
            // counts disagree with its lists).
            const std::vector<QTPValue>& items = tp_items(q, "mem_ranges");
            // The range count comes from the list's length, not from the num field.
            const size_t n = items.size();
            std::vector<TraceMemRange> ranges(n);
            for (size_t i = 0; i < n; i++) tp_mem_range_from(items[i], &ranges[i]);
            // Read before releaseRequest, like the ranges above.
            const u64 aid = tp_num(q, "aid");
            releaseRequest();
            AddMemoryRanges(aid, i32(n), ranges.data());
            break;
        }
        case TP_AddTaskInfo: {
            TraceTaskInfo task;
            tp_task_from(tp_field(q, "task_info"), &task);
            AddTaskInfo(task);
            break;
        }
        case TP_Decode: {
            TPDecodeArgs in;
            decodeArgs(q, &in);
            Decode(in);
            break;
        }
        case TP_ShmDone:
            ShmDone(u32(tp_num(q, "shm_key")));
            break;
        // No releaseRequest in this case, so h's storage stays valid while LoadRawHeader runs.
        case TP_LoadRawHeader: {
            // The header's bytes are taken where they are: a packed array of
            // bytes as it arrived.
            const QTPValue& h = tp_field(q, "header");
            std::vector<u8> copy;
            const u8* header = reinterpret_cast<const u8*>(h.text.data());
            // A Packed value whose number is 1 is read in place from its text. Any other form is
            // rebuilt in copy, keeping the low eight bits of each number; for example, 0x1FF
            // becomes 0xFF.
            if (h.kind != QTPValue::Packed || h.number != 1) {
                for (u64 b : h.numbers()) copy.push_back(u8(b));
                header = copy.data();
            }
            TPItemsReply out;
            // header may point into copy, which lives until the end of this case.
            LoadRawHeader(u32(h.count()), header, tp_num(q, "has_timestamps") != 0, &out);
            itemsReply(out, reply, false);
            break;
        }
        case TP_ValidateReconstructorSetup: {
            ValidateReconstructorSetup(u32(tp_num(q, "seed")), numbers(q, "device_range_start_addrs"),
                                       numbers(q, "device_range_end_addrs"));
            break;
        }
        case TP_CheckConfigItemChange: {
            TraceConfigItems items_in;
            tp_config_items_from(tp_field(q, "items_in"), &items_in);
            const std::optional<std::string> name = tp_text(q, "changed_item_name");
            releaseRequest();
            TPItemsReply out;
            // As with exec_name, an absent changed_item_name is passed as null.
            CheckConfigItemChange(name ? name->c_str() : nullptr, items_in, &out);
            itemsReply(out, reply, true);
            break;
        }
        case TP_TraceStarted:
            TraceStarted();
            break;
        // An index with no case does nothing and leaves the reply as it is.
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// Senders
// ---------------------------------------------------------------------------

bool TracePlugin_plugin_Impl::send_AddTaskInfo(const TraceTaskInfo& task_info, bool wait, RetryHandler** rt,
                                               QTPStatus* status) {
    // Each sender fills a record with the send table's field names and passes wait, rt and status
    // to sendNamed as given.
    QTPValue v = QTPValue::record();
    v["task_info"] = tp_task_to(task_info);
    return sendNamed("AddTaskInfo", v, wait, rt, status);
}

bool TracePlugin_plugin_Impl::send_DecodeResponse(const DecodeResult& r, bool wait, RetryHandler** rt,
                                                  QTPStatus* status) {
    // The whole result is converted in one step by the record converter.
    return sendNamed("DecodeResponse", tp_decode_response_to(r), wait, rt, status);
}

bool TracePlugin_plugin_Impl::send_NotifyUserOfTraceProblem(const char* message, const char* help_key, bool wait,
                                                            RetryHandler** rt, QTPStatus* status) {
    QTPValue v = QTPValue::record();
    // tp_text_value turns each C string into the reply's text value.
    v["message"] = tp_text_value(message);
    v["help_key"] = tp_text_value(help_key);
    return sendNamed("NotifyUserOfTraceProblem", v, wait, rt, status);
}

bool TracePlugin_plugin_Impl::send_PrintToCommandPane(u8 error, const char* message, bool wait, RetryHandler** rt,
                                                      QTPStatus* status) {
    QTPValue v = QTPValue::record();
    // Any nonzero error byte is sent as 1.
    v["error"] = QTPValue::num(error ? 1 : 0);
    v["message"] = tp_text_value(message);
    return sendNamed("PrintToCommandPane", v, wait, rt, status);
}

bool TracePlugin_plugin_Impl::send_PrintToCommandPaneOnce(u32 type, const char* message, bool wait,
                                                          RetryHandler** rt, QTPStatus* status) {
    QTPValue v = QTPValue::record();
    // type goes out as given; it is not checked here.
    v["type"] = QTPValue::num(type);
    v["message"] = tp_text_value(message);
    return sendNamed("PrintToCommandPaneOnce", v, wait, rt, status);
}

// ---------------------------------------------------------------------------
// The start-up check of the converters' field names
// ---------------------------------------------------------------------------

namespace {

// Returns the first field with the name, or null when the part has none.
const QTPSpecField* findField(const std::vector<QTPSpecField>& fields, const char* name) {
    for (const QTPSpecField& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// Collects findings in the shared problems vector instead of stopping, so one pass reports every
// mismatch.
struct Checker {
    std::vector<std::string>* problems;
    void missing(const std::string& where, const char* name) {
        problems->push_back(where + ": its spec string has no field " + name);
    }
    // The sample of a named record field of a message part.
    QTPValue sample(const std::vector<QTPSpecField>& part, const char* name, const std::string& where) {
        // A missing field, or one that is not a record, is noted, and an empty record is returned
        // so the caller can go on.
        const QTPSpecField* f = findField(part, name);
        if (!f || f->type != QTPFieldType::Record) {
            missing(where, name);
            return QTPValue::record();
        }
        return tp_sample_record(f->fields);
    }
    // Compares a built record against the spec's fields under the label where.
    void compare(const QTPValue& built, const std::vector<QTPSpecField>& fields, const std::string& where) {
        tp_check_record(built, fields, where, problems);
    }
};

// Finds the row by name and parses its spec into out. A parse error is noted with the message's
// name, and a missing row as "no message".
bool parseRow(const QTPMessageEntry* rows, i32 count, const char* name, QTPSpecMessage* out,
              std::vector<std::string>* problems) {
    for (i32 i = 0; i < count; i++)
        if (!strcmp(rows[i].name, name)) {
            std::string err;
            if (qtp_spec_parse(rows[i].spec, out, &err)) return true;
            problems->push_back(std::string(name) + ": " + err);
            return false;
        }
    problems->push_back(std::string("no message ") + name);
    return false;
}

}  // namespace

// problems may already hold entries, so success means that none were added during this call.
bool tp_check_converters(const QTPMessageEntry* receive, i32 receive_count, const QTPMessageEntry* send,
                         i32 send_count, std::vector<std::string>* problems) {
    const size_t before = problems->size();
    Checker c{problems};
    QTPSpecMessage m;

    // Received messages: the request converters over spec-string samples
    // (reads of unknown names are noted), then the reply writers from what
    // the request converters gave.
    auto request = [&](const char* name) {
        if (!parseRow(receive, receive_count, name, &m, problems)) return false;
        tp_check_begin(problems, name);
        return true;
    };
    if (request("Initialize")) {
        // The sample is built from the request spec, and reading it through the converter notes
        // any name the spec lacks.
        QTPValue q = tp_sample_record(m.request);
        TracePluginInitData init;
        tp_init_data_from(tp_field(q, "init_data"), &init);
        tp_text(q, "exec_name");
        tp_check_end();
        // Round-trips init_data: what the reader filled is written back and compared with the
        // spec's init_data members.
        c.compare(tp_init_data_to(init), findField(m.request, "init_data")->fields, "Initialize.init_data");
        QTPValue r = QTPValue::record();
        TPInitializeReply out;
        // One element makes the list writer run; "x" should give num_symbols_to_lookup 1 and a
        // one-item list.
        out.symbols_to_lookup.push_back("x");
        initializeReply(out, &r);
        c.compare(r, m.reply, "Initialize reply");
    }
    if (request("Configure")) {
        QTPValue q = tp_sample_record(m.request);
        TPConfigureArgs in;
        configureArgs(q, &in);
        tp_check_end();
        TPConfigureReply out;
        // The options are taken from the sampled input, so the items writer is checked on items
        // shaped by the spec.
        out.tgt_options_out = in.tgt_options_in;
        tp_check_begin(problems, "Configure reply");
        // Both records are read from samples of the reply spec, so every field is filled, in a
        // scope of their own labelled "Configure reply".
        tp_trigger_caps_from(c.sample(m.reply, "trigger_caps", "Configure reply"), &out.trigger_caps);
        tp_plugin_info_from(c.sample(m.reply, "plugin_info", "Configure reply"), &out.plugin_info);
        tp_check_end();
        // One element each, so the list and register writers both run.
        out.osa_commands.push_back("x");
        out.registers.push_back(1);
        QTPValue r = QTPValue::record();
        configureReply(out, &r);
        c.compare(r, m.reply, "Configure reply");
    }
    if (request("AppInfoUpdated")) {
        QTPValue q = tp_sample_record(m.request);
        TraceAppInfo app;
        tp_app_info_from(tp_field(q, "app_info"), &app);
        tp_check_end();
        c.compare(tp_app_info_to(app), findField(m.request, "app_info")->fields, "AppInfoUpdated.app_info");
        QTPValue r = QTPValue::record();
        // A default reply is enough, because the writer has no lists to exercise.
        appInfoReply(TPAppInfoReply(), &r);
        c.compare(r, m.reply, "AppInfoUpdated reply");
    }
    if (request("AddMemoryRanges")) {
        QTPValue q = tp_sample_record(m.request);
        // aid and num are read only so the check can confirm that the spec has them; the handler
        // uses the list's length instead.
        tp_num(q, "aid");
        tp_num(q, "num");
        for (const QTPValue& e : tp_items(q, "mem_ranges")) {
            TraceMemRange r;
            tp_mem_range_from(e, &r);
        }
        tp_check_end();
    }
    if (request("AddTaskInfo")) {
        QTPValue q = tp_sample_record(m.request);
        TraceTaskInfo t;
        tp_task_from(tp_field(q, "task_info"), &t);
        tp_check_end();
    }
    if (request("Decode")) {
        QTPValue q = tp_sample_record(m.request);
        TPDecodeArgs d;
        decodeArgs(q, &d);
        tp_check_end();
        // Only target_state has a writer; its round trip is compared with the spec's members.
        c.compare(tp_target_state_to(d.target_state), findField(m.request, "target_state")->fields,
                  "Decode.target_state");
    }
    // These messages have no record converters of their own. Reading their field names through
    // tp_field makes the check report any name the spec lacks.
    for (const char* name : {"ShmDone", "SymbolLookupResult", "LoadRawHeader", "ValidateReconstructorSetup",
                             "CheckConfigItemChange", "TraceStarted"}) {
        if (!request(name)) continue;
        QTPValue q = tp_sample_record(m.request);
        static const struct {
            const char* message;
            const char* fields[4];
        } kPlain[] = {
            {"ShmDone", {"shm_key"}},
            {"SymbolLookupResult", {"num_address_pairs", "start_addresses", "end_addresses"}},
            {"LoadRawHeader", {"bytes", "header", "has_timestamps"}},
            {"ValidateReconstructorSetup",
             {"seed", "num_device_ranges", "device_range_start_addrs", "device_range_end_addrs"}},
            {"CheckConfigItemChange", {"changed_item_name"}},
        };
        // Unused slots of fields are null and are skipped. TraceStarted has no row and reads
        // nothing.
        for (const auto& p : kPlain)
            if (!strcmp(p.message, name))
                for (const char* f : p.fields)
                    if (f) tp_field(q, f);
        TraceConfigItems items;
        if (!strcmp(name, "CheckConfigItemChange")) tp_config_items_from(tp_field(q, "items_in"), &items);
        tp_check_end();
        // Only LoadRawHeader and CheckConfigItemChange have replies here; with_error is set only
        // for the latter.
        if (!m.reply.empty()) {
            QTPValue r = QTPValue::record();
            TPItemsReply out;
            itemsReply(out, &r, !strcmp(name, "CheckConfigItemChange"));
            c.compare(r, m.reply, std::string(name) + " reply");
        }
    }

    // Sent messages: the writers.
    if (parseRow(send, send_count, "DecodeResponse", &m, problems)) {
        // The writer is checked on a reset result, then the reader on a sample of the spec.
        DecodeResult r;
        r.reset();
        c.compare(tp_decode_response_to(r), m.request, "DecodeResponse");
        tp_check_begin(problems, "DecodeResponse");
        DecodeResult back;
        tp_decode_response_from(tp_sample_record(m.request), &back);
        // Frees what the reader allocated into back.
        back.freeOwned();
        tp_check_end();
    }
    if (parseRow(send, send_count, "AddTaskInfo", &m, problems)) {
        QTPValue v = QTPValue::record();
        // A default task is enough to test the field names of the sent form.
        v["task_info"] = tp_task_to(TraceTaskInfo());
        c.compare(v, m.request, "AddTaskInfo (sent)");
    }
    // True only when no problem was added since the call began.
    return problems->size() == before;
}
