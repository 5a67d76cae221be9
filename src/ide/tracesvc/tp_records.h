// Converters between the TracePlugin set's field records (QTPValue, named as
// in the set's spec strings) and the host's records.
//
// Reading takes a record as the set's reader made it (every field of the
// spec string present, zero or absent when the message lacked it); array lengths
// are the elements that arrived, never a named count. Writing builds the
// record with every field its spec string names.
//
// The converters name fields by text. tp_check_converters runs every
// converter over zero records built from the set's spec strings and reports each
// name that a converter reads or writes and its spec string does not have; the
// plug-in's set runs it once when the first one is made, so a misspelt name
// stops the program at start-up instead of silently reading zero.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/model/config_items.h"
#include "host/decode/decode_records.h"
#include "host/model/event_desc.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "ide/transport/qtp_msgset.h"

// Field access.
const QTPValue& tp_field(const QTPValue& record, const char* name);
u64 tp_num(const QTPValue& record, const char* name);
// Null when absent; the caller frees with gen_free.
char* tp_strdup(const QTPValue& record, const char* name);
std::optional<std::string> tp_text(const QTPValue& record, const char* name);
const std::vector<QTPValue>& tp_items(const QTPValue& record, const char* name);
QTPValue tp_text_value(const std::optional<std::string>& text);
QTPValue tp_text_value(const char* text);

void tp_init_data_from(const QTPValue& v, TracePluginInitData* out);
QTPValue tp_init_data_to(const TracePluginInitData& d);
void tp_target_state_from(const QTPValue& v, target_state* out);
QTPValue tp_target_state_to(const target_state& s);
void tp_task_from(const QTPValue& v, TraceTaskInfo* out);
QTPValue tp_task_to(const TraceTaskInfo& t);
void tp_mem_range_from(const QTPValue& v, TraceMemRange* out);
QTPValue tp_mem_range_to(const TraceMemRange& r);
void tp_app_info_from(const QTPValue& v, TraceAppInfo* out);
QTPValue tp_app_info_to(const TraceAppInfo& a);
void tp_config_items_from(const QTPValue& v, TraceConfigItems* out);
QTPValue tp_config_items_to(const TraceConfigItems& items);
void tp_trigger_caps_from(const QTPValue& v, TraceTriggerCaps* out);
QTPValue tp_trigger_caps_to(const TraceTriggerCaps& caps);
void tp_plugin_info_from(const QTPValue& v, plugin_info* out);
QTPValue tp_plugin_info_to(const plugin_info& info);
// The DecodeResponse fields of a result (start_cookie and end_cookie are the
// result's texts).
QTPValue tp_decode_response_to(const DecodeResult& r);
void tp_decode_response_from(const QTPValue& v, DecodeResult* out);

// Name checking: while a check is active (tp_check_begin .. tp_check_end)
// every name that tp_field looks up and the record lacks is noted.
void tp_check_begin(std::vector<std::string>* problems, const char* where);
void tp_check_end();
// Notes every name of the record that the fields lack, and every field the
// record lacks, recursively.
void tp_check_record(const QTPValue& record, const std::vector<QTPSpecField>& fields, const std::string& where,
                     std::vector<std::string>* problems);
// A record of the fields with every number 1, every text "x" and every star
// and counted array holding one element, so that converters of array
// elements run too.
QTPValue tp_sample_record(const std::vector<QTPSpecField>& fields);
