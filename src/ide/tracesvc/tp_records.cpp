// TracePlugin set: field records to and from the host's records.
#include "ide/tracesvc/tp_records.h"

#include <cstring>

#include "base/gen_addr.h"
#include "base/gen_mem.h"
#include "base/gen_str.h"

// ---------------------------------------------------------------------------
// Field access and the name check
// ---------------------------------------------------------------------------

namespace {

// While this is non-null (between tp_check_begin and tp_check_end), tp_field appends one problem
// for each read of a field that the record lacks. Outside a check it is null, so ordinary reads of
// a missing field stay silent.
std::vector<std::string>* g_check_problems = nullptr;
// The label put in front of each problem recorded during a check. tp_check_begin replaces it, and
// tp_check_end leaves it as it is.
const char* g_check_where = "";

// What tp_field returns by reference when a name is not found, so no caller needs a null check.
// tp_strdup and tp_text look at its kind and absent flag, tp_num at its number, and tp_items at
// its kind.
const QTPValue kAbsent;
// The empty list that tp_items returns by reference for a field that is missing or is not a list.
// A loop over it runs zero times.
const std::vector<QTPValue> kNoItems;

QTPValue entity(const TCS_ID& id) {
    QTPValue v;
    v.kind = QTPValue::Entity;
    v.entity = id;
    return v;
}

// An array's elements; the named count travels beside it.
template <typename T, typename F>
void putArray(QTPValue* rec, const char* count_name, const char* name, const T* items, i32 n, F convert) {
    // Converts the first n items in order and writes the count under its own name beside the list.
    // A count of zero or less writes no elements and a count of 0. For example, n = -1 gives
    // u64(0) and an empty list, never 0xFFFFFFFFFFFFFFFF. For n >= 0 the count always equals the
    // list length.
    QTPValue l = QTPValue::list();
    for (i32 i = 0; i < n; i++) l.items.push_back(convert(items[i]));
    (*rec)[count_name] = QTPValue::num(u64(n > 0 ? n : 0));
    (*rec)[name] = std::move(l);
}

// A new[] array of the elements that arrived (null when none).
template <typename T, typename F>
T* getArray(const QTPValue& rec, const char* name, i32* count, F convert) {
    // The count comes from the elements that arrived, not from any count field of the record. A
    // count field that disagrees with its list is therefore ignored here.
    const std::vector<QTPValue>& items = tp_items(rec, name);
    *count = i32(items.size());
    // No elements gives a null pointer together with *count = 0.
    if (items.empty()) return nullptr;
    // Each slot is default-constructed by new[] and then filled by convert. The array came from
    // new[], so it must be released with delete[].
    T* a = new T[items.size()];
    // convert receives each source element and the slot it fills, in order.
    for (size_t i = 0; i < items.size(); i++) convert(items[i], &a[i]);
    return a;
}

}  // namespace

// Starts recording missing-field reads under the label where. A second call before tp_check_end
// replaces the list and the label; it does not nest.
void tp_check_begin(std::vector<std::string>* problems, const char* where) {
    g_check_problems = problems;
    g_check_where = where;
}

// Stops recording by clearing only the list pointer. The stale label is unused while the pointer
// is null.
void tp_check_end() { g_check_problems = nullptr; }

// Looks the name up in the record. On a miss during a check it records, for example, "Decode:
// reads unknown field shm_key" when where is "Decode", and in every case it returns kAbsent.
const QTPValue& tp_field(const QTPValue& record, const char* name) {
    const QTPValue* v = record.find(name);
    if (v) return *v;
    if (g_check_problems) g_check_problems->push_back(std::string(g_check_where) + ": reads unknown field " + name);
    return kAbsent;
}

// Returns the field's number whatever its kind. A missing field yields kAbsent's number.
u64 tp_num(const QTPValue& record, const char* name) { return tp_field(record, name).number; }

// Only a Text value that is not absent is copied, through gen_strdup. A missing, absent or
// non-text field gives null. tp_task_from releases such a result with gen_free before it replaces
// one.
char* tp_strdup(const QTPValue& record, const char* name) {
    const QTPValue& v = tp_field(record, name);
    if (v.kind != QTPValue::Text || v.absent) return nullptr;
    return gen_strdup(v.text.c_str());
}

// Follows the same rule as tp_strdup but gives a std::string copy or nullopt. It is used where the
// text only has to live while a record is converted.
std::optional<std::string> tp_text(const QTPValue& record, const char* name) {
    const QTPValue& v = tp_field(record, name);
    if (v.kind != QTPValue::Text || v.absent) return std::nullopt;
    return v.text;
}

// Gives the elements of a List field. Any other kind, and any missing field, gives kNoItems.
const std::vector<QTPValue>& tp_items(const QTPValue& record, const char* name) {
    const QTPValue& v = tp_field(record, name);
    return v.kind == QTPValue::List ? v.items : kNoItems;
}

// nullopt is written as str(nullptr), the same form a null pointer takes through the char*
// overload. Absent texts of both kinds are therefore written alike.
QTPValue tp_text_value(const std::optional<std::string>& text) {
    return text ? QTPValue::str(text->c_str()) : QTPValue::str(nullptr);
}

// Null text is passed on as str(nullptr), the absent form.
QTPValue tp_text_value(const char* text) { return QTPValue::str(text); }

// Checks a written record against its spec fields in two passes. The first pass checks each
// written name against the spec; the second checks each spec name against the record. Spec lookup
// is linear with no break, so with duplicate spec names the last one matches.
void tp_check_record(const QTPValue& record, const std::vector<QTPSpecField>& fields, const std::string& where,
                     std::vector<std::string>* problems) {
    for (const QTPValue& v : record.items) {
        const std::string& name = record.nameOf(v);
        const QTPSpecField* f = nullptr;
        for (const QTPSpecField& s : fields)
            if (s.name == name) f = &s;
        // A name that is not in the spec is reported and not descended into, so its nested fields
        // produce no further problems.
        if (!f) {
            problems->push_back(where + ": writes unknown field " + name);
            continue;
        }
        // Nested paths grow with ".". For example, a missing hw_pid inside as_info is reported as
        // "<where>.as_info: does not write field hw_pid".
        if (f->type == QTPFieldType::Record) tp_check_record(v, f->fields, where + "." + f->name, problems);
        // Each element of a Star-of-Record list is checked against the element's fields. All
        // elements share one path, with no index.
        if (f->type == QTPFieldType::Star && f->element->type == QTPFieldType::Record)
            for (const QTPValue& e : v.items) tp_check_record(e, f->element->fields, where + "." + f->name, problems);
    }
    // Reports every spec field the writer never wrote. Writers that leave out zero fields
    // (tp_config_items_to's put) pass this check only when fed a record like tp_sample_record's.
    for (const QTPSpecField& s : fields)
        if (!record.find(s.name.c_str())) problems->push_back(where + ": does not write field " + s.name);
}

// Builds a record in which every field holds something that is not zero and not absent: numbers 1,
// texts "x", nested records built recursively, and one element in each list. Passing it through a
// reader and then a writer lets tp_check_record see every field that writer can write.
QTPValue tp_sample_record(const std::vector<QTPSpecField>& fields) {
    QTPValue r = QTPGeneratedSet::zeroed(fields);
    for (size_t i = 0; i < fields.size(); i++) {
        const QTPSpecField& f = fields[i];
        // Indexing r.items by i relies on zeroed laying the fields out in spec order.
        QTPValue& v = r.items[i];
        // Every field carries something, so that a writer that leaves out
        // what is zero or absent still writes each.
        if (v.kind == QTPValue::Number) v.number = 1;
        if (v.kind == QTPValue::Text) v = QTPValue::str("x");
        if (f.type == QTPFieldType::Record) v = tp_sample_record(f.fields);
        if (f.type == QTPFieldType::Dar) v.items.push_back(QTPValue::num(1));
        if (f.type == QTPFieldType::StrList) v.items.push_back(QTPValue::str("x"));
        if (f.type == QTPFieldType::Star) {
            // A Star list's single element follows the element type: a sample record for Record,
            // "x" for Str or FileName, and the number 1 for anything else.
            if (f.element->type == QTPFieldType::Record)
                v.items.push_back(tp_sample_record(f.element->fields));
            else if (f.element->type == QTPFieldType::Str || f.element->type == QTPFieldType::FileName)
                v.items.push_back(QTPValue::str("x"));
            else
                v.items.push_back(QTPValue::num(1));
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Initialisation record, target state, tasks, memory ranges
// ---------------------------------------------------------------------------

void tp_init_data_from(const QTPValue& v, TracePluginInitData* d) {
    // Resets d before it is filled. Each field is then read by name, flags become true for any
    // nonzero value, and numbers are narrowed by the casts. For example, u32(0x100000005) gives 5.
    d->clear();
    d->version = i32(tp_num(v, "version"));
    d->core_num = i32(tp_num(v, "core_num"));
    d->arch = i32(tp_num(v, "arch"));
    // When cpu_type is missing this is kAbsent, and each of the three reads below is another miss,
    // reported during a check.
    const QTPValue& cpu = tp_field(v, "cpu_type");
    d->cpu_type.cpuMajorType = u32(tp_num(cpu, "cpuMajorType"));
    d->cpu_type.cpuMinorType = u32(tp_num(cpu, "cpuMinorType"));
    d->cpu_type.cpuCoprocType = u32(tp_num(cpu, "cpuCoprocType"));
    d->bigendian = tp_num(v, "bigendian") != 0;
    d->bigendian_code = tp_num(v, "bigendian_code") != 0;
    d->corbel_is_x86_64 = tp_num(v, "corbel_is_x86_64") != 0;
    d->is_dsnap = tp_num(v, "is_dsnap") != 0;
    d->supports_shmid = tp_num(v, "supports_shmid") != 0;
    d->os = i32(tp_num(v, "os"));
    // The copy belongs to d. have_os_config_name is read as a separate field and is not derived
    // from whether the text arrived.
    d->os_config_name = tp_strdup(v, "os_config_name");
    d->have_os_config_name = tp_num(v, "have_os_config_name") != 0;
    d->has_address_spaces = tp_num(v, "has_address_spaces") != 0;
    d->dotsyscall_addr = tp_num(v, "dotsyscall_addr");
    d->dotsyscall_inst_size = i32(tp_num(v, "dotsyscall_inst_size"));
    d->rom_syscall_addr = tp_num(v, "rom_syscall_addr");
    d->ASP_SockEmuCall_addr = tp_num(v, "ASP_SockEmuCall_addr");
    d->is_KORVANTIS_version_10_or_later = tp_num(v, "is_KORVANTIS_version_10_or_later") != 0;
    d->scheduler_start_addr = tp_num(v, "scheduler_start_addr");
    d->scheduler_end_addr = tp_num(v, "scheduler_end_addr");
    d->corbel_tspe_max = u32(tp_num(v, "corbel_tspe_max"));
    d->corbel_can_accept_bytestream = tp_num(v, "corbel_can_accept_bytestream") != 0;
    d->inval_mem_on_write_to_unknown = tp_num(v, "inval_mem_on_write_to_unknown") != 0;
    d->corbel_min_bytestream_version = u32(tp_num(v, "corbel_min_bytestream_version"));
    d->corbel_max_bytestream_version = u32(tp_num(v, "corbel_max_bytestream_version"));
}

// Signed fields go out through u32, so arch = -1 is written as 0xFFFFFFFF, and tp_init_data_from's
// i32(tp_num(...)) turns it back into -1. bool fields are written as 0 or 1.
QTPValue tp_init_data_to(const TracePluginInitData& d) {
    QTPValue v = QTPValue::record();
    v["version"] = QTPValue::num(u32(d.version));
    v["core_num"] = QTPValue::num(u32(d.core_num));
    v["arch"] = QTPValue::num(u32(d.arch));
    QTPValue cpu = QTPValue::record();
    cpu["cpuMajorType"] = QTPValue::num(d.cpu_type.cpuMajorType);
    cpu["cpuMinorType"] = QTPValue::num(d.cpu_type.cpuMinorType);
    cpu["cpuCoprocType"] = QTPValue::num(d.cpu_type.cpuCoprocType);
    v["cpu_type"] = cpu;
    v["bigendian"] = QTPValue::num(d.bigendian);
    v["bigendian_code"] = QTPValue::num(d.bigendian_code);
    v["corbel_is_x86_64"] = QTPValue::num(d.corbel_is_x86_64);
    v["is_dsnap"] = QTPValue::num(d.is_dsnap);
    v["supports_shmid"] = QTPValue::num(d.supports_shmid);
    v["os"] = QTPValue::num(u32(d.os));
    v["os_config_name"] = tp_text_value(d.os_config_name);
    v["have_os_config_name"] = QTPValue::num(d.have_os_config_name);
    v["has_address_spaces"] = QTPValue::num(d.has_address_spaces);
    v["dotsyscall_addr"] = QTPValue::num(d.dotsyscall_addr);
    v["dotsyscall_inst_size"] = QTPValue::num(u32(d.dotsyscall_inst_size));
    v["rom_syscall_addr"] = QTPValue::num(d.rom_syscall_addr);
    v["ASP_SockEmuCall_addr"] = QTPValue::num(d.ASP_SockEmuCall_addr);
    v["is_KORVANTIS_version_10_or_later"] = QTPValue::num(d.is_KORVANTIS_version_10_or_later);
    v["scheduler_start_addr"] = QTPValue::num(d.scheduler_start_addr);
    v["scheduler_end_addr"] = QTPValue::num(d.scheduler_end_addr);
    v["corbel_tspe_max"] = QTPValue::num(d.corbel_tspe_max);
    v["corbel_can_accept_bytestream"] = QTPValue::num(d.corbel_can_accept_bytestream);
    v["inval_mem_on_write_to_unknown"] = QTPValue::num(d.inval_mem_on_write_to_unknown);
    v["corbel_min_bytestream_version"] = QTPValue::num(d.corbel_min_bytestream_version);
    v["corbel_max_bytestream_version"] = QTPValue::num(d.corbel_max_bytestream_version);
    return v;
}

// start_tid is taken whole from .entity. The other fields are numbers, and the flags are set for
// any nonzero value.
void tp_target_state_from(const QTPValue& v, target_state* s) {
    s->start_halted = tp_num(v, "start_halted") != 0;
    s->start_address = tp_num(v, "start_address");
    s->start_user = tp_num(v, "start_user") != 0;
    s->start_tid = tp_field(v, "start_tid").entity;
    s->stop_halted = tp_num(v, "stop_halted") != 0;
    s->stop_address = tp_num(v, "stop_address");
}

QTPValue tp_target_state_to(const target_state& s) {
    QTPValue v = QTPValue::record();
    v["start_halted"] = QTPValue::num(s.start_halted);
    v["start_address"] = QTPValue::num(s.start_address);
    v["start_user"] = QTPValue::num(s.start_user);
    v["start_tid"] = entity(s.start_tid);
    v["stop_halted"] = QTPValue::num(s.stop_halted);
    v["stop_address"] = QTPValue::num(s.stop_address);
    return v;
}

// The old name is passed to gen_free before it is replaced, so the task's name must be null or
// something gen_free accepts. A new[] slot from getArray arrives default-constructed.
void tp_task_from(const QTPValue& v, TraceTaskInfo* t) {
    t->_tid_tcs_id = tp_field(v, "_tid_tcs_id").entity;
    t->_aid_tcs_id = tp_field(v, "_aid_tcs_id").entity;
    t->lifeCycle = u32(tp_num(v, "lifeCycle"));
    t->deadInLifeCycle = u32(tp_num(v, "deadInLifeCycle"));
    gen_free(t->name);
    t->name = tp_strdup(v, "name");
}

QTPValue tp_task_to(const TraceTaskInfo& t) {
    QTPValue v = QTPValue::record();
    v["_tid_tcs_id"] = entity(t._tid_tcs_id);
    v["_aid_tcs_id"] = entity(t._aid_tcs_id);
    v["lifeCycle"] = QTPValue::num(t.lifeCycle);
    v["deadInLifeCycle"] = QTPValue::num(t.deadInLifeCycle);
    v["name"] = tp_text_value(t.name);
    return v;
}

// The whole range is reset first. file_offset is narrowed to 32 bits, while file_offset_64 keeps
// the full value.
void tp_mem_range_from(const QTPValue& v, TraceMemRange* r) {
    *r = TraceMemRange();
    r->addr = tp_num(v, "addr");
    r->size = tp_num(v, "size");
    r->flags = u32(tp_num(v, "flags"));
    r->file_offset = u32(tp_num(v, "file_offset"));
    r->file_offset_64 = tp_num(v, "file_offset_64");
    r->host_exec_name = tp_strdup(v, "host_exec_name");
}

QTPValue tp_mem_range_to(const TraceMemRange& r) {
    QTPValue v = QTPValue::record();
    v["addr"] = QTPValue::num(r.addr);
    v["size"] = QTPValue::num(r.size);
    v["flags"] = QTPValue::num(r.flags);
    v["file_offset"] = QTPValue::num(r.file_offset);
    v["file_offset_64"] = QTPValue::num(r.file_offset_64);
    v["host_exec_name"] = tp_text_value(r.host_exec_name);
    return v;
}

// ---------------------------------------------------------------------------
// Application information
// ---------------------------------------------------------------------------

namespace {

// The field names of the reloc_info record, indexed like TraceAddressSpaceInfo::reloc_info.
// addressSpaceFrom and addressSpaceTo both walk this table.
const char* const kRelocNames[TRACE_RELOC_COUNT] = {"text", "data", "bss", "rodata", "extra"};

// Clears the address space, then fills it. Each array is sized from the elements that arrived, and
// the arrays' count fields are never read.
void addressSpaceFrom(const QTPValue& v, TraceAddressSpaceInfo* as) {
    as->clear();
    as->_aid_tcs_id = tp_field(v, "_aid_tcs_id").entity;
    as->hw_pid = u32(tp_num(v, "hw_pid"));
    as->name = tp_strdup(v, "name");
    as->host_exec_name = tp_strdup(v, "host_exec_name");
    as->is_virtual = tp_num(v, "is_virtual") != 0;
    as->flags = u32(tp_num(v, "flags"));
    as->mem_range_info = getArray<TraceMemRange>(v, "mem_range_info", &as->num_mem_ranges, tp_mem_range_from);
    // The capacity is set to the count that arrived, so the array holds no spare slots.
    as->mem_range_capacity = as->num_mem_ranges;
    as->hidden_ranges = getArray<TraceHiddenRange>(v, "hidden_ranges", &as->num_hidden_ranges,
                                                   [](const QTPValue& e, TraceHiddenRange* h) {
                                                       h->start = tp_num(e, "start");
                                                       h->end = tp_num(e, "end");
                                                   });
    as->event_addrs = getArray<TraceEventAddr>(v, "event_addrs", &as->num_event_addrs,
                                               [](const QTPValue& e, TraceEventAddr* a) {
                                                   a->address = tp_num(e, "address");
                                                   const QTPValue& ev = tp_field(e, "event");
                                                   a->type = u16(tp_num(ev, "type"));
                                                   a->subtype = u16(tp_num(ev, "subtype"));
                                               });
    // has_reloc_info is read on its own and does not decide whether the five entries below are
    // read.
    as->has_reloc_info = tp_num(v, "has_reloc_info") != 0;
    // When reloc_info is missing, each of the entry reads below is a miss on kAbsent.
    const QTPValue& reloc = tp_field(v, "reloc_info");
    // Each entry is read from the Entity value's entity.number, not through tp_num, because
    // addressSpaceTo stores it there. putOpaque and getOpaque carry it as two words, low half
    // first.
    for (int i = 0; i < TRACE_RELOC_COUNT; i++) gadr_from_u64(&as->reloc_info[i], tp_field(reloc, kRelocNames[i]).entity.number);
}

// Mirrors addressSpaceFrom field by field. Each array is written with its count through putArray.
QTPValue addressSpaceTo(const TraceAddressSpaceInfo& as) {
    QTPValue v = QTPValue::record();
    v["_aid_tcs_id"] = entity(as._aid_tcs_id);
    v["hw_pid"] = QTPValue::num(as.hw_pid);
    v["name"] = tp_text_value(as.name);
    v["host_exec_name"] = tp_text_value(as.host_exec_name);
    v["is_virtual"] = QTPValue::num(as.is_virtual);
    v["flags"] = QTPValue::num(as.flags);
    putArray(&v, "num_mem_ranges", "mem_range_info", as.mem_range_info, as.num_mem_ranges, tp_mem_range_to);
    putArray(&v, "num_hidden_ranges", "hidden_ranges", as.hidden_ranges, as.num_hidden_ranges,
             [](const TraceHiddenRange& h) {
                 QTPValue e = QTPValue::record();
                 e["start"] = QTPValue::num(h.start);
                 e["end"] = QTPValue::num(h.end);
                 return e;
             });
    putArray(&v, "num_event_addrs", "event_addrs", as.event_addrs, as.num_event_addrs, [](const TraceEventAddr& a) {
        QTPValue e = QTPValue::record();
        e["address"] = QTPValue::num(a.address);
        QTPValue ev = QTPValue::record();
        ev["type"] = QTPValue::num(a.type);
        ev["subtype"] = QTPValue::num(a.subtype);
        e["event"] = ev;
        return e;
    });
    v["has_reloc_info"] = QTPValue::num(as.has_reloc_info);
    QTPValue reloc = QTPValue::record();
    // Each reloc entry becomes an Entity-kind value whose entity.number holds gadr_to_u64 of the
    // address.
    for (int i = 0; i < TRACE_RELOC_COUNT; i++) {
        QTPValue r;
        r.kind = QTPValue::Entity;
        r.entity.number = gadr_to_u64(&as.reloc_info[i]);
        reloc[kRelocNames[i]] = r;
    }
    v["reloc_info"] = reloc;
    return v;
}

}  // namespace

// Clears the record, then reads every array through getArray. The counts therefore follow the
// elements that arrived, whatever num_tasks and the other count fields say.
void tp_app_info_from(const QTPValue& v, TraceAppInfo* a) {
    a->clear();
    a->aid_write_address = tp_num(v, "aid_write_address");
    a->tid_write_address = tp_num(v, "tid_write_address");
    // Each pv_map element takes its _aid_tcs_id as a whole entity. Its sizes are narrowed to 32
    // bits.
    a->pv_map = getArray<TracePvMapItem>(v, "pv_map", &a->num_map_items, [](const QTPValue& e, TracePvMapItem* p) {
        p->_aid_tcs_id = tp_field(e, "_aid_tcs_id").entity;
        p->region_size = u32(tp_num(e, "region_size"));
        p->phys_start = tp_num(e, "phys_start");
        p->virt_start = tp_num(e, "virt_start");
        p->page_size = u32(tp_num(e, "page_size"));
        p->is_reverse = tp_num(e, "is_reverse") != 0;
    });
    // Each task slot is default-constructed by getArray before tp_task_from frees and replaces its
    // name.
    a->task_info = getArray<TraceTaskInfo>(v, "task_info", &a->num_tasks, tp_task_from);
    // Each address space is read by addressSpaceFrom, including its own nested arrays and reloc
    // entries.
    a->as_info = getArray<TraceAddressSpaceInfo>(v, "as_info", &a->num_address_spaces, addressSpaceFrom);
    a->exceptions = getArray<TraceExceptionInfo>(v, "exceptions", &a->num_exceptions,
                                                 [](const QTPValue& e, TraceExceptionInfo* x) {
                                                     x->address = tp_num(e, "address");
                                                     x->event = i32(tp_num(e, "event"));
                                                 });
    a->trace_taskcontext_instrumentation = tp_num(v, "trace_taskcontext_instrumentation") != 0;
    a->osa_commands = getArray<TraceOsaCommandInfo>(v, "osa_commands", &a->num_osa_commands,
                                                    [](const QTPValue& e, TraceOsaCommandInfo* c) {
                                                        c->command = tp_strdup(e, "command");
                                                        c->response = tp_strdup(e, "response");
                                                    });
    a->registers = getArray<TraceRegisterValue>(v, "registers", &a->num_registers,
                                                [](const QTPValue& e, TraceRegisterValue* r) {
                                                    r->regnum = i32(tp_num(e, "regnum"));
                                                    r->value = u32(tp_num(e, "value"));
                                                });
    a->first_kernel_address = tp_num(v, "first_kernel_address");
}

// Mirrors tp_app_info_from. Every array is written with its count through putArray, so a negative
// count is written as 0 with an empty list.
QTPValue tp_app_info_to(const TraceAppInfo& a) {
    QTPValue v = QTPValue::record();
    v["aid_write_address"] = QTPValue::num(a.aid_write_address);
    v["tid_write_address"] = QTPValue::num(a.tid_write_address);
    putArray(&v, "num_map_items", "pv_map", a.pv_map, a.num_map_items, [](const TracePvMapItem& p) {
        QTPValue e = QTPValue::record();
        e["_aid_tcs_id"] = entity(p._aid_tcs_id);
        e["region_size"] = QTPValue::num(p.region_size);
        e["phys_start"] = QTPValue::num(p.phys_start);
        e["virt_start"] = QTPValue::num(p.virt_start);
        e["page_size"] = QTPValue::num(p.page_size);
        e["is_reverse"] = QTPValue::num(p.is_reverse);
        return e;
    });
    putArray(&v, "num_tasks", "task_info", a.task_info, a.num_tasks, tp_task_to);
    putArray(&v, "num_address_spaces", "as_info", a.as_info, a.num_address_spaces, addressSpaceTo);
    putArray(&v, "num_exceptions", "exceptions", a.exceptions, a.num_exceptions, [](const TraceExceptionInfo& x) {
        QTPValue e = QTPValue::record();
        e["address"] = QTPValue::num(x.address);
        e["event"] = QTPValue::num(u32(x.event));
        return e;
    });
    // Held as a flag: written back as 0 or 1.
    v["trace_taskcontext_instrumentation"] = QTPValue::num(a.trace_taskcontext_instrumentation ? 1 : 0);
    putArray(&v, "num_osa_commands", "osa_commands", a.osa_commands, a.num_osa_commands,
             [](const TraceOsaCommandInfo& c) {
                 QTPValue e = QTPValue::record();
                 e["command"] = tp_text_value(c.command);
                 e["response"] = tp_text_value(c.response);
                 return e;
             });
    putArray(&v, "num_registers", "registers", a.registers, a.num_registers, [](const TraceRegisterValue& r) {
        QTPValue e = QTPValue::record();
        e["regnum"] = QTPValue::num(u32(r.regnum));
        e["value"] = QTPValue::num(r.value);
        return e;
    });
    v["first_kernel_address"] = QTPValue::num(a.first_kernel_address);
    return v;
}

// ---------------------------------------------------------------------------
// Configuration items, trigger capabilities, plugin_info
// ---------------------------------------------------------------------------

void tp_config_items_from(const QTPValue& v, TraceConfigItems* out) {
    // Clears out, then builds one temporary TraceConfigItem per arrived element. Its char* and
    // array members point into this iteration's locals, so addCopy must run before the iteration
    // ends.
    out->clear();
    for (const QTPValue& e : tp_items(v, "items")) {
        // A borrowed view of the field record; addCopy copies what it holds.
        std::vector<char*> choice_ptrs;
        for (const QTPValue& c : tp_items(e, "choices"))
            choice_ptrs.push_back(c.absent ? nullptr : const_cast<char*>(c.text.c_str()));
        std::vector<i32> ints;
        // Each choice integer is narrowed to i32. For example, 0xFFFFFFFF gives -1.
        for (u64 n : tp_field(e, "choice_ints").numbers()) ints.push_back(i32(n));
        // The texts array keeps the std::string copies alive until addCopy. Indexes 0 to 7 map to
        // the members in the order assigned below.
        const std::optional<std::string> texts[8] = {tp_text(e, "name"),           tp_text(e, "config_name"),
                                                     tp_text(e, "help_key"),       tp_text(e, "parent"),
                                                     tp_text(e, "requires_name"),  tp_text(e, "requires_value"),
                                                     tp_text(e, "default_value"), tp_text(e, "value")};
        // Gives a pointer into texts[i], or null when that text was absent.
        auto c = [&](int i) { return texts[i] ? const_cast<char*>(texts[i]->c_str()) : nullptr; };
        TraceConfigItem item{};
        item.type = u32(tp_num(e, "type"));
        item.scope = u32(tp_num(e, "scope"));
        item.hidden = tp_num(e, "hidden") != 0;
        item.temporary = tp_num(e, "temporary") != 0;
        item.disabled = tp_num(e, "disabled") != 0;
        item.name = c(0);
        item.config_name = c(1);
        item.help_key = c(2);
        item.parent = c(3);
        item.requires_name = c(4);
        item.requires_value = c(5);
        item.default_value = c(6);
        item.value = c(7);
        // An empty choice list is given as a null pointer with a count of 0, not as a pointer to
        // an empty vector.
        item.num_choices = i32(choice_ptrs.size());
        item.choices = choice_ptrs.empty() ? nullptr : choice_ptrs.data();
        item.num_choice_ints = i32(ints.size());
        item.choice_ints = ints.empty() ? nullptr : ints.data();
        out->addCopy(&item);
    }
    // The list holds exactly the items that arrived.
    out->capacity = out->count;
    // These three texts belong to out. Absent ones become null.
    out->gui_label = tp_strdup(v, "gui_label");
    out->config_file_child_tree_name = tp_strdup(v, "config_file_child_tree_name");
    out->help_key = tp_strdup(v, "help_key");
}

// Writes every item through putArray with a count under "num", then the three list-wide texts.
QTPValue tp_config_items_to(const TraceConfigItems& items) {
    QTPValue v = QTPValue::record();
    // A list may hold very many items: each holds only the fields that are
    // not zero, absent or empty (the writer writes the others as such).
    putArray(&v, "num", "items", items.items, items.count, [](const TraceConfigItem& it) {
        QTPValue e = QTPValue::record();
        // A field is kept only when its number is nonzero, its text is present, or its list is
        // non-empty. For example, hidden = 0 and an empty choice_ints list are both left out.
        auto put = [&e](const char* name, QTPValue f) {
            if (f.number != 0 || (f.kind == QTPValue::Text && !f.absent) || !f.items.empty()) e[name] = std::move(f);
        };
        put("type", QTPValue::num(it.type));
        put("hidden", QTPValue::num(it.hidden));
        put("temporary", QTPValue::num(it.temporary));
        put("disabled", QTPValue::num(it.disabled));
        put("name", tp_text_value(it.name));
        put("config_name", tp_text_value(it.config_name));
        put("help_key", tp_text_value(it.help_key));
        put("parent", tp_text_value(it.parent));
        put("requires_name", tp_text_value(it.requires_name));
        put("requires_value", tp_text_value(it.requires_value));
        put("default_value", tp_text_value(it.default_value));
        put("value", tp_text_value(it.value));
        // Choices are written only when their count is positive. Otherwise both the count and the
        // list are left out.
        if (it.num_choices > 0)
            putArray(&e, "num_choices", "choices", it.choices, it.num_choices,
                     [](const char* const& s) { return tp_text_value(s); });
        // A null choice_ints is treated as holding no integers even when num_choice_ints is
        // nonzero, so the count written always matches the list.
        const i32 n_ints = it.choice_ints ? it.num_choice_ints : 0;
        QTPValue ints = QTPValue::list();
        for (i32 i = 0; i < n_ints; i++) ints.items.push_back(QTPValue::num(u32(it.choice_ints[i])));
        // With no integers, put drops both the zero count and the empty list.
        put("num_choice_ints", QTPValue::num(u32(n_ints)));
        put("choice_ints", std::move(ints));
        put("scope", QTPValue::num(it.scope));
        return e;
    });
    // The three list-wide texts are always written, absent ones as str(nullptr).
    v["gui_label"] = tp_text_value(items.gui_label);
    v["config_file_child_tree_name"] = tp_text_value(items.config_file_child_tree_name);
    v["help_key"] = tp_text_value(items.help_key);
    return v;
}

namespace {

// The bool fields of the trigger capabilities, in wire order around the two
// counts.
struct CapsFlag {
    // The wire name shared by the reader and the writer.
    const char* name;
    // A pointer to the member, so that one loop in each direction can read or write any flag.
    u8 TraceTriggerCaps::*field;
};
// The flags that come before external_input_num and mmd_num, in the order they are written.
const CapsFlag kCapsFlags[] = {
    {"supports_triggering", &TraceTriggerCaps::supports_triggering},
    {"supports_filtering", &TraceTriggerCaps::supports_filtering},
    {"supports_pc_range_filtering", &TraceTriggerCaps::supports_pc_range_filtering},
    {"cannot_trigger_immediately", &TraceTriggerCaps::cannot_trigger_immediately},
    {"has_counter", &TraceTriggerCaps::has_counter},
    {"has_sequencer", &TraceTriggerCaps::has_sequencer},
    {"supports_address_bitmasks", &TraceTriggerCaps::supports_address_bitmasks},
    {"supports_data_values", &TraceTriggerCaps::supports_data_values},
    {"supports_access_sizes", &TraceTriggerCaps::supports_access_sizes},
    {"supports_limited_access_sizes", &TraceTriggerCaps::supports_limited_access_sizes},
    {"supports_data_bitmasks", &TraceTriggerCaps::supports_data_bitmasks},
};
// The flags that come after the two counts.
const CapsFlag kCapsTail[] = {
    {"function_plus_callees_needs_delay", &TraceTriggerCaps::function_plus_callees_needs_delay},
    {"use_custom_utdl", &TraceTriggerCaps::use_custom_utdl},
};

// plugin_info: 41 flags, then the numbers and the bytestream flag.
struct InfoField {
    // The name as written by PI, that is the member's own name.
    const char* name;
    // The byte offset of the member within plugin_info.
    size_t offset;
    // Its size in bytes. The converters treat 1 as a flag and any other size as four bytes.
    int size;
};
// Builds each row from the member's name, offset and size, so the table cannot name a member
// plugin_info lacks.
#define PI(n) {#n, offsetof(plugin_info, n), int(sizeof(plugin_info::n))}
const InfoField kInfoFields[] = {
    PI(has_pcs), PI(functions_only), PI(has_access_types), PI(has_data_addrs), PI(has_data_values),
    PI(has_unexecuted), PI(conditional_execution_unknown), PI(has_cycle_counts), PI(has_timestamps),
    PI(timestamps_embedded_in_packets), PI(marker_timestamps_are_timestamps),
    PI(use_timestamp_buffer_for_cycle_counts), PI(has_64bit_addrs), PI(has_64bit_regs), PI(has_cache_misses),
    PI(has_gaps), PI(has_variable_length_instructions), PI(has_synchronize_timetag), PI(has_tids),
    PI(has_guessed_tids), PI(accurate_kernel_task_transitions), PI(has_history_support), PI(disabled),
    PI(write_to_unknown_addr_should_invalidate_all_mem), PI(use_tid_write_address), PI(needs_aid_tid_address),
    PI(needs_pid_aid_map), PI(needs_task_list), PI(needs_static_task_list), PI(needs_exception_info),
    PI(is_x86_64), PI(use_shmid), PI(supports_raw_display), PI(decode_empty_buffers), PI(can_append),
    PI(can_decode_in_parallel), PI(supports_shingle_decode), PI(supports_direct_connect),
    PI(hide_instruction_times), PI(dont_delay_timestamps), PI(timestamps_from_cycle_counts), PI(cycle_period),
    PI(output_buffer_size), PI(min_chunk_size), PI(can_output_bytestream), PI(bytestream_version),
    PI(linked_core_pid),
};
#undef PI
// Keeps the table at 47 rows. A member added to the table must also change this count.
static_assert(sizeof(kInfoFields) / sizeof(kInfoFields[0]) == 47, "plugin_info has 47 fields");

}  // namespace

// Resets caps, then empties its event and exception lists. Every event and exception that arrived
// is added through addEvent and addException in arrival order.
void tp_trigger_caps_from(const QTPValue& v, TraceTriggerCaps* caps) {
    *caps = TraceTriggerCaps();
    caps->clearEvents();
    caps->clearExceptions();
    for (const QTPValue& e : tp_items(v, "events")) {
        auto t = [&](const char* n) { return tp_text(e, n); };
        const auto name = t("name"), internal = t("internal_name"), dflt = t("default_value");
        // The c_str pointers come from locals that live only until the end of this iteration.
        caps->addEvent(name ? name->c_str() : nullptr, internal ? internal->c_str() : nullptr,
                       dflt ? dflt->c_str() : nullptr, tp_num(e, "edge_event") != 0,
                       u32(tp_num(e, "simple_trigger_mask")), u32(tp_num(e, "resource_mask")));
    }
    for (const QTPValue& e : tp_items(v, "exceptions")) {
        const auto name = tp_text(e, "name");
        caps->addException(name ? name->c_str() : nullptr, tp_num(e, "address"));
    }
    // Each flag is set through its member pointer and becomes true for any nonzero value.
    for (const CapsFlag& f : kCapsFlags) caps->*f.field = tp_num(v, f.name) != 0;
    caps->external_input_num = i32(tp_num(v, "external_input_num"));
    caps->mmd_num = i32(tp_num(v, "mmd_num"));
    for (const CapsFlag& f : kCapsTail) caps->*f.field = tp_num(v, f.name) != 0;
}

// Writes the events and exceptions with their counts first, then the flags, the two counts and the
// tail flags, in table order.
QTPValue tp_trigger_caps_to(const TraceTriggerCaps& caps) {
    QTPValue v = QTPValue::record();
    putArray(&v, "events_num", "events", caps.events, caps.events_num, [](const TraceTriggerEvent& e) {
        QTPValue r = QTPValue::record();
        r["name"] = tp_text_value(e.name);
        r["internal_name"] = tp_text_value(e.internal_name);
        r["default_value"] = tp_text_value(e.default_value);
        r["edge_event"] = QTPValue::num(e.edge_event);
        r["simple_trigger_mask"] = QTPValue::num(e.simple_trigger_mask);
        r["resource_mask"] = QTPValue::num(e.resource_mask);
        return r;
    });
    putArray(&v, "exceptions_num", "exceptions", caps.exceptions, caps.exceptions_num,
             [](const TraceTriggerException& e) {
                 QTPValue r = QTPValue::record();
                 r["name"] = tp_text_value(e.name);
                 r["address"] = QTPValue::num(e.address);
                 return r;
             });
    for (const CapsFlag& f : kCapsFlags) v[f.name] = QTPValue::num(caps.*f.field);
    v["external_input_num"] = QTPValue::num(u32(caps.external_input_num));
    v["mmd_num"] = QTPValue::num(u32(caps.mmd_num));
    for (const CapsFlag& f : kCapsTail) v[f.name] = QTPValue::num(caps.*f.field);
    return v;
}

// Zeroes the whole struct first, padding included. One-byte fields then get 0 or 1, and the others
// get the low 32 bits of the number. For example, 0x100000002 gives 2.
void tp_plugin_info_from(const QTPValue& v, plugin_info* info) {
    memset(info, 0, sizeof *info);
    u8* base = reinterpret_cast<u8*>(info);
    for (const InfoField& f : kInfoFields) {
        const u64 n = tp_num(v, f.name);
        if (f.size == 1)
            base[f.offset] = n != 0;
        else {
            const u32 w = u32(n);
            // memcpy writes the four bytes at any offset without relying on the field's alignment.
            memcpy(base + f.offset, &w, 4);
        }
    }
}

// Reads every table member. A one-byte field is zero-extended, and a four-byte field is copied
// whole over the byte read first.
QTPValue tp_plugin_info_to(const plugin_info& info) {
    QTPValue v = QTPValue::record();
    const u8* base = reinterpret_cast<const u8*>(&info);
    for (const InfoField& f : kInfoFields) {
        u32 w = base[f.offset];
        if (f.size == 4) memcpy(&w, base + f.offset, 4);
        v[f.name] = QTPValue::num(w);
    }
    return v;
}

// ---------------------------------------------------------------------------
// DecodeResponse
// ---------------------------------------------------------------------------

QTPValue tp_decode_response_to(const DecodeResult& r) {
    // Writes every DecodeResult field under its name. Null cookies and a null error_description
    // become absent texts.
    QTPValue v = QTPValue::record();
    v["shm_key"] = QTPValue::num(r.shm_key);
    v["num_packets"] = QTPValue::num(r.num_packets);
    v["start_offset"] = QTPValue::num(r.start_offset);
    v["start_cookie"] = tp_text_value(r.start_cookie_str);
    v["end_offset"] = QTPValue::num(r.end_offset);
    v["end_cookie"] = tp_text_value(r.end_cookie_str);
    v["end_cookie_not_valid"] = QTPValue::num(r.end_cookie_not_valid);
    v["stop_reason"] = QTPValue::num(r.stop_reason);
    v["opcode_miss_addr"] = QTPValue::num(r.opcode_miss_addr);
    v["opcode_miss_aid"] = QTPValue::num(r.opcode_miss_aid);
    v["error_description"] = tp_text_value(r.error_description);
    v["have_secondary_sync"] = QTPValue::num(r.have_secondary_sync);
    v["need_secondary_sync"] = QTPValue::num(r.need_secondary_sync);
    v["num_markers"] = QTPValue::num(r.num_markers);
    v["packet_offset"] = QTPValue::num(r.packet_offset);
    v["bytestream_bytes"] = QTPValue::num(r.bytestream_bytes);
    return v;
}

// Resets r first. The texts come back as gen_strdup copies that r holds, or as null when absent,
// and the numbers are narrowed to their members' widths.
void tp_decode_response_from(const QTPValue& v, DecodeResult* r) {
    r->reset();
    r->shm_key = u32(tp_num(v, "shm_key"));
    r->num_packets = u32(tp_num(v, "num_packets"));
    r->start_offset = u32(tp_num(v, "start_offset"));
    r->start_cookie_str = tp_strdup(v, "start_cookie");
    r->end_offset = u32(tp_num(v, "end_offset"));
    r->end_cookie_str = tp_strdup(v, "end_cookie");
    r->end_cookie_not_valid = u8(tp_num(v, "end_cookie_not_valid"));
    r->stop_reason = u32(tp_num(v, "stop_reason"));
    r->opcode_miss_addr = tp_num(v, "opcode_miss_addr");
    r->opcode_miss_aid = tp_num(v, "opcode_miss_aid");
    r->error_description = tp_strdup(v, "error_description");
    r->have_secondary_sync = u8(tp_num(v, "have_secondary_sync"));
    r->need_secondary_sync = u8(tp_num(v, "need_secondary_sync"));
    r->num_markers = u32(tp_num(v, "num_markers"));
    r->packet_offset = u32(tp_num(v, "packet_offset"));
    r->bytestream_bytes = u32(tp_num(v, "bytestream_bytes"));
}
