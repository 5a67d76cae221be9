// Services of TracePlugin beside packet emission: the task state and how it
// survives from chunk to chunk in the cookie, task records for the client,
// the symbols, OS-awareness commands and registers that the client answers,
// the decoder's own event descriptions, the data-trace options of the trace
// option string, the reset of all output, the output buffer size and the
// program file's width.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "base/kitel.h"
#include "formats/elf/genelf.h"
#include "formats/json/js_value.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/bytestream/tbs_stream_buf.h"
#include "host/cpu/trace_cpu.h"
#include "host/decode/packet_buffer.h"
#include "host/model/plugin_helpers.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "host/ostrace/os_trace_helper.h"
#include "util/ut_string.h"

namespace {

// Sentinel tid meaning no task is known. Without a cookie, restoreCookieState sets both the tid
// and the last written value to it. findTaskByContextAddress reports it when no task record lies
// just below the value.
constexpr u64 kTidUnknown = 0xFFFFFFFFULL;
// Tid of the system task. kernelTidForCore puts the core number in the upper 32 bits above it, so
// core 2 gives 0x2FFFFFFFE.
constexpr u64 kTidSystem = 0xFFFFFFFEULL;
// Kernel address space number. It is the default when no cookie is given, the aid of tasks made by
// findOrAddTask, and the only aid that virtualToPhysical may remap.
constexpr u64 kAidKernel = 0;

// Largest output buffer taken as asked; anything above gets the fixed size
// below (which is larger than the limit itself).
constexpr u32 kBufferSizeLimit = 0x4000000;
constexpr u32 kBufferSizeAboveLimit = 78905344;

// Highest event number a decoder can register.
constexpr i32 kLastDecoderEvent = 255;

// A new array of copies of the names of a singly linked list.
template <class Entry>
char** copyNames(const Entry* head, int* count) {
    // The entries are counted first so the array can be allocated once. An empty list returns null
    // and leaves *count untouched. Otherwise the caller owns the array and every string in it.
    int n = 0;
    for (const Entry* e = head; e != nullptr; e = e->next) n++;
    if (n == 0) return nullptr;
    char** names = static_cast<char**>(gen_calloc_checked(static_cast<u64>(n), sizeof(char*)));
    int i = 0;
    // Names come out in list order. For lists built by pushing at the head, that is newest first.
    for (const Entry* e = head; e != nullptr; e = e->next) names[i++] = gen_strdup(e->name);
    *count = n;
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cookie task state

void TracePlugin::saveCookieState(DecodeResult* result) {
    // Any cookie from an earlier chunk is freed and a fresh object is built, so only the current
    // values are saved.
    JsValue_Free(result->end_cookie);
    result->end_cookie = JsValue_NewObject();
    // In shingle mode the task state stays out of the cookie. restoreCookieState skips the same
    // three keys, so the two must stay in step.
    if (!shingle) {
        JsValue_ObjAddUint64(result->end_cookie, "last_tid_write_address_value", last_tid_write_address_value);
        JsValue_ObjAddUint64(result->end_cookie, "curr_tid", curr_tid);
        JsValue_ObjAddUint64(result->end_cookie, "curr_aid", curr_aid);
    }
    result->num_packets = outputItemCount();
    // saveState adds the remaining plugin state to the same object, and restoreState reads it
    // back.
    saveState(result->end_cookie);
}

bool TracePlugin::restoreCookieState(JsValue* start_cookie) {
    // Starts from the current aid. In shingle mode with a cookie, setCurrentAddressSpace then gets
    // the unchanged aid and only re-selects the CPU's space.
    u64 aid = curr_aid;
    // Without a cookie the decode starts fresh, with no known task and the kernel address space.
    if (start_cookie == nullptr) {
        last_tid_write_address_value = kTidUnknown;
        curr_tid = kTidUnknown;
        aid = kAidKernel;
    } else if (!shingle) {
        // A missing key leaves the value as it is.
        JsValue_ObjGetUint64(start_cookie, "last_tid_write_address_value", &last_tid_write_address_value);
        JsValue_ObjGetUint64(start_cookie, "curr_tid", &curr_tid);
        // The aid goes into a local rather than curr_aid, so setCurrentAddressSpace can compare it
        // with the previous value and switch caches only on a real change.
        JsValue_ObjGetUint64(start_cookie, "curr_aid", &aid);
    }
    setCurrentAddressSpace(aid);
    // restoreState is also called with a null cookie at the start of a trace.
    return restoreState(start_cookie);
}

// ---------------------------------------------------------------------------
// Task and AddressSpace

void TracePlugin::setCurrentAddressSpace(u64 aid) {
    // The CPU is told of the aid even when it is unchanged. Going from aid 0 to 5 also drops the
    // code window and selects 5 in both opcode caches, while 5 to 5 does only this call.
    if (trace_cpu) trace_cpu->switchAddressSpace(aid);
    if (aid == curr_aid) return;
    curr_aid = aid;
    // The OS helper's code window belonged to the previous address space.
    if (os_helper != nullptr) os_helper->forgetCodeWindow();
    const TCS_ID id(aid, TCS_ENTITY_ADDRESS_SPACE);
    opcode_cache.selectAddressSpace(id);
    if (bytestream_opcode_cache != nullptr) bytestream_opcode_cache->selectAddressSpace(id);
}

void TracePlugin::addTaskInfo(const TraceTaskInfo* task) {
    // The task is stored locally first, then forwarded when a client interface is connected.
    app_info.addTask(*task);
    if (interface != nullptr) interface->sendAddTaskInfo(task);
}

bool TracePlugin::addMemoryRanges(u64 aid, const TraceMemRange* ranges, i32 count, const char* source,
                                  std::string* why, const SayOfMessage& say) {
    // Every range is checked before any is stored. One bad span rejects the whole set, and why
    // names it by index, such as "mem_ranges"[3].
    for (i32 i = 0; i < count; i++)
        if (!ranges[i].checkSpan("\"mem_ranges\"[" + std::to_string(i) + "]", why)) return false;
    TraceAddressSpaceInfo* as = app_info.findAddressSpace(aid);
    // An unknown aid is no failure: the ranges are reported through say, dropped, and true is
    // returned.
    if (as == nullptr) {
        say("AddMemoryRanges: no address space has \"aid\" " + std::to_string(aid) + "; the ranges of " + source +
            " are ignored");
        return true;
    }
    if (count > 0) as->addMemRanges(ranges, count);
    return true;
}

bool TracePlugin::updateAppInfo(const TraceAppInfo& app, std::string* why) {
    // Spans are checked before copying. A rejected app info therefore leaves the current one in
    // place, and appInfoUpdated is not called.
    if (!app.checkSpans("\"app_info\"", why)) return false;
    app_info.copy(app);
    appInfoUpdated();
    return true;
}

void TracePlugin::findOrAddTask(u64 tid, const char* name) {
    // A thread record with this tid is kept as it is, whatever its name. New tasks are put in the
    // kernel address space.
    if (app_info.findTask(TCS_ID(tid, TCS_ENTITY_THREAD)) != nullptr) return;
    TraceTaskInfo task;
    task.set(kAidKernel, tid, 0, name, false);
    addTaskInfo(&task);
}

u64 TracePlugin::kernelTidForCore(u32 core) {
    return (static_cast<u64>(core) << 32) | kTidSystem;
}

bool TracePlugin::switchToSchedulerIfInRange(u64 address) {
    // Precondition: the kernel address space must be current.
    GEN_ASSERT(curr_aid == TSP_AID_Kernel.number, "curr_aid == TSP_AID_Kernel");
    // The scheduler range is half-open: scheduler_start_addr is inside, scheduler_end_addr is not.
    if (address < init_data.scheduler_start_addr || address >= init_data.scheduler_end_addr) return false;
    // A pid packet is emitted only when the system task is not already current, so repeated hits
    // inside the scheduler add none. True is returned either way.
    if (curr_tid != kTidSystem) addPidPacket(kTidSystem, kAidKernel, true, false);
    return true;
}

bool TracePlugin::findTaskByContextAddress(u64 address, u64 value, u64* tid, bool force) {
    // Without force, only addresses in the half-open scheduler range are considered.
    if (!force && (address < init_data.scheduler_start_addr || address >= init_data.scheduler_end_addr)) {
        return false;
    }
    // A value that points into the supervisor's code read from a program file
    // is no task record.
    for (i32 i = 0; i < app_info.num_address_spaces; i++) {
        const TraceAddressSpaceInfo& as = app_info.as_info[i];
        // Only the first supervisor address space is examined, because of the break below. A value
        // in one of its file-backed ranges fails the lookup unless that range's file is named
        // opcode_data.
        if (!TraceAppInfo::isSupervisor(&as)) continue;
        for (i32 r = 0; r < as.num_mem_ranges; r++) {
            const TraceMemRange& range = as.mem_range_info[r];
            if (!range.holds(value) || (range.flags & TRACE_MEM_RANGE_FROM_FILE) == 0) continue;
            if (gen_strcmp(gen_path_basename(range.host_exec_name), "opcode_data") != 0) return false;
        }
        break;
    }
    u64 found = kTidUnknown;
    // The first task in record order whose tid lies below value by less than 0x1000 wins, not the
    // closest. Value 0x80001234 matches tid 0x80001000, a gap of 0x234, but never a tid equal to
    // the value.
    for (i32 i = 0; i < app_info.num_tasks; i++) {
        const u64 n = app_info.task_info[i]._tid_tcs_id.number;
        if (n < value && value - n < 0x1000) {
            found = n;
            break;
        }
    }
    *tid = found;
    // When nothing matches, both *tid and the OS helper get kTidUnknown and true is still
    // returned.
    if (os_helper) os_helper->contextIdChanged(found, 0);
    return true;
}

bool TracePlugin::virtualToPhysical(u64 address, u64 aid, u64* out) {
    u64 mapped = address;
    u64 mapAid = aid;
    // Only kernel addresses can be remapped. Every other aid goes straight to the app info's
    // translation.
    if (aid == kAidKernel) {
        // Kernels that keep each process's addresses below 32 MiB name the
        // process in bits 25 to 31 of a kernel address (modified virtual
        // addresses).
        const bool mva = init_data.cpu_type.cpuMajorType == 24 &&
                         (!init_data.is_KORVANTIS_version_10_or_later || kernel_uses_mva);
        if (!mva) {
            *out = address;
            return true;
        }
        // Take 0x06001234: bits 25 to 31 give 3, so the address space with hardware pid 4 is
        // looked up and the address becomes 0x1234 in it.
        const u32 process = static_cast<u32>((address >> 25) & 0x7F);
        TCS_ID id;
        // Slot 0, or a hardware pid with no address space, leaves the address unchanged and
        // reports success.
        if (process == 0 || !app_info.findAidByHwPid(process + 1, &id)) {
            *out = address;
            return true;
        }
        mapped = address & 0x1FFFFFFULL;
        mapAid = id.number;
    }
    return app_info.virtualToPhysical(mapped, TCS_ID(mapAid, TCS_ENTITY_ADDRESS_SPACE), out);
}

// ---------------------------------------------------------------------------
// Symbols

void TracePlugin::addSymbolToLookup(const char* name) {
    // Each request is pushed at the head as a new entry, duplicates included, so the newest comes
    // first. A null name is stored as empty.
    TracePluginSymbol* s = static_cast<TracePluginSymbol*>(gen_new(sizeof(TracePluginSymbol)));
    s->name = gen_strdup(name != nullptr ? name : "");
    s->address = 0;
    s->size = 0;
    s->next = symbols_to_lookup;
    symbols_to_lookup = s;
}

char** TracePlugin::symbolsToLookup(int* count) {
    return copyNames(symbols_to_lookup, count);
}

void TracePlugin::putSymbolAddresses(int count, const u64* addresses, const u64* sizes) {
    // Never read the answer beyond what was given; entries without an answer
    // keep what they had.
    int i = 0;
    // Answers pair with entries by position in list order, newest first. A null array sets that
    // field to 0 for each answered entry.
    for (TracePluginSymbol* s = symbols_to_lookup; s != nullptr && i < count; s = s->next, i++) {
        s->address = addresses != nullptr ? addresses[i] : 0;
        s->size = sizes != nullptr ? sizes[i] : 0;
    }
}

namespace {

// Checks the two arrays of a message that hold the starts and the ends of
// [start, end) ranges (named starts_name and ends_name in their source): of
// one length, since which end belongs to which start cannot be known
// otherwise, and every end at or above its start. False with the reason,
// and in *reversed the pair whose end lies below its start (-1 for none).
bool checkRangePairs(const u64* starts, u64 num_starts, const u64* ends, u64 num_ends, const char* starts_name,
                     const char* ends_name, std::string* why, i64* reversed) {
    *reversed = -1;
    // Unequal lengths fail before any pair is looked at, and *reversed stays -1.
    if (num_starts != num_ends) {
        *why = std::string(starts_name) + " has " + std::to_string(num_starts) + " addresses but " + ends_name + " " +
               std::to_string(num_ends) + ", so which end belongs to which start is not known";
        return false;
    }
    for (u64 i = 0; i < num_starts; i++) {
        // An empty range, with end equal to start, is allowed. Only the first reversed pair is
        // reported.
        if (ends[i] >= starts[i]) continue;
        char text[128];
        snprintf(text, sizeof text, "[%llu] (0x%llx) lies below ", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(ends[i]));
        *why = std::string(ends_name) + text + starts_name;
        snprintf(text, sizeof text, "[%llu] (0x%llx)", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(starts[i]));
        *why += text;
        *reversed = i64(i);
        return false;
    }
    return true;
}

}  // namespace

bool TracePlugin::putSymbolRanges(const u64* starts, u64 num_starts, const u64* ends, u64 num_ends,
                                  const char* starts_name, const char* ends_name, const char* source,
                                  std::string* why, const SayOfMessage& say) {
    i64 reversed = -1;
    if (!checkRangePairs(starts, num_starts, ends, num_ends, starts_name, ends_name, why, &reversed)) {
        // The reversed index is walked down the symbol list, in the same order as symbolsToLookup,
        // to name its symbol. A length mismatch or an index past the list adds no name.
        const TracePluginSymbol* s = symbols_to_lookup;
        for (i64 i = 0; s != nullptr && i < reversed; i++) s = s->next;
        if (reversed >= 0 && s != nullptr) *why += std::string(", the range of the symbol \"") + s->name + "\"";
        return false;
    }
    u64 entries = 0;
    for (const TracePluginSymbol* s = symbols_to_lookup; s != nullptr; s = s->next) entries++;
    // A count mismatch is only a message and the call still succeeds. With 3 pairs for 5 symbols,
    // the 3 newest get them and the oldest two keep theirs.
    if (num_starts != entries) {
        const std::string rest =
            num_starts < entries
                ? "the " + std::to_string(entries - num_starts) + " symbols without one keep what they had"
                : "the " + std::to_string(num_starts - entries) + " pairs after theirs are not read";
        say("Wrong number of address pairs in putSymbolAddresses: " + std::string(source) + " has " +
            std::to_string(num_starts) + " for the " + std::to_string(entries) + " symbols the decoder asked for; " +
            rest);
    }
    // Only the pairs that have a symbol are read.
    const u64 count = num_starts < entries ? num_starts : entries;
    std::vector<u64> sizes(count);
    // Size is end minus start, which checkRangePairs has already made non-negative.
    for (u64 i = 0; i < count; i++) sizes[i] = ends[i] - starts[i];
    putSymbolAddresses(int(count), starts, sizes.data());
    return true;
}

bool TracePlugin::startReconstructionCheck(u32 seed, const u64* starts, u64 num_starts, const u64* ends,
                                           u64 num_ends, const char* starts_name, const char* ends_name,
                                           std::string* why) {
    i64 reversed = -1;
    if (!checkRangePairs(starts, num_starts, ends, num_ends, starts_name, ends_name, why, &reversed)) return false;
    // The seed drives the random generator here and is also kept in validation_seed.
    gen_srandom(seed);
    // Empty arrays leave device_ranges and device_ranges_given as they were.
    if (num_starts != 0) {
        device_ranges_given = 1;
        for (u64 i = 0; i < num_starts; i++) device_ranges.add(starts[i], ends[i]);
    }
    // Validation turns off parallel decoding and turns on gap reconstruction. configurePlugin runs
    // last so it sees all of these settings.
    plugin_info.can_decode_in_parallel = 0;
    validate_reconstruction = 1;
    validation_gap = 0;
    validation_seed = seed;
    reconstruct_gaps = 1;
    configurePlugin();
    return true;
}

u64 TracePlugin::getSymbolAddr(const char* name, u64* size) {
    for (const TracePluginSymbol* s = symbols_to_lookup; s != nullptr; s = s->next) {
        // The match ignores case. With several entries of one name, the newest is found first.
        if (gen_strieq(s->name, name)) {
            if (size != nullptr) *size = s->size;
            return s->address;
        }
    }
    gen_warning("Symbol %s not found in TracePlugin::getSymbolAddr", name != nullptr ? name : "(null)");
    // All bits set means not found, and *size is then left alone.
    return ~0ULL;
}

// ---------------------------------------------------------------------------
// OS-awareness commands

static TracePluginOsaCommand* findOsaCommand(TracePluginOsaCommand* head, const char* command) {
    for (TracePluginOsaCommand* c = head; c != nullptr; c = c->next) {
        // Command names match with exact case, unlike symbol names.
        if (gen_strcmp(c->name, command) == 0) return c;
    }
    return nullptr;
}

void TracePlugin::addOsaCommand(const char* command) {
    // A null or already known command is ignored, so each name has a single entry and a single
    // answer slot.
    if (command == nullptr || findOsaCommand(osa_commands, command) != nullptr) return;
    TracePluginOsaCommand* c = static_cast<TracePluginOsaCommand*>(gen_new(sizeof(TracePluginOsaCommand)));
    c->name = gen_strdup(command);
    c->result = nullptr;
    c->next = osa_commands;
    osa_commands = c;
}

char** TracePlugin::osaCommandNames(int* count) {
    return copyNames(osa_commands, count);
}

void TracePlugin::putOsaAnswers(int count, const TraceOsaCommandInfo* pairs) {
    if (pairs == nullptr) return;
    for (int i = 0; i < count; i++) {
        TracePluginOsaCommand* c = findOsaCommand(osa_commands, pairs[i].command);
        if (c == nullptr) continue;
        // The old answer is freed first. A null, empty or unparsable response therefore leaves no
        // answer rather than a stale one. Unknown commands are skipped.
        JsValue_Free(c->result);
        c->result = nullptr;
        const char* response = pairs[i].response;
        if (response == nullptr || response[0] == 0) continue;
        UTString error;
        c->result = JsParse(response, &error);
        // A non-empty error text marks a failed parse, and whatever JsParse returned is discarded.
        if (error.c_str() != nullptr && error.c_str()[0] != 0) {
            gen_warning("Failed to parse JSON response string from \"%s\" OSA command:\n%s\n", c->name, error.c_str());
            JsValue_Free(c->result);
            c->result = nullptr;
        }
    }
}

JsValue* TracePlugin::getOsaAnswer(const char* command) {
    const TracePluginOsaCommand* c = findOsaCommand(osa_commands, command);
    // The answer stays owned by its command entry, and a later putOsaAnswers frees it. Callers
    // must neither free nor keep it past that call.
    return c != nullptr ? c->result : nullptr;
}

// ---------------------------------------------------------------------------
// Registers

void TracePlugin::addRegisterToRead(u32 regnum) {
    // Each register is kept once. The array grows by one per new register, in the order first
    // asked.
    for (u32 i = 0; i < register_count; i++) {
        if (registers[i] == regnum) return;
    }
    registers = static_cast<u32*>(gen_realloc_checked(registers, static_cast<i64>(register_count + 1) * sizeof(u32)));
    registers[register_count++] = regnum;
}

u32* TracePlugin::registersToRead(int* count) {
    // With no registers, null is returned and *count is left alone. Otherwise the caller gets its
    // own copy.
    if (register_count == 0) return nullptr;
    *count = static_cast<int>(register_count);
    return static_cast<u32*>(gen_memdup(registers, register_count * sizeof(u32)));
}

// ---------------------------------------------------------------------------
// Event descriptions

int TracePlugin::addEventDescription(const char* string, bool hidden, bool error, bool protocol_error,
                                     bool exception, int discontinuity) {
    // Numbers are handed out in order up to kLastDecoderEvent. After that, -1 is returned and
    // nothing is recorded.
    if (next_decoder_event > kLastDecoderEvent) return -1;
    if (event_descriptions == nullptr) event_descriptions = JsValue_NewObject();
    // The event number in decimal is its key, so event 12 is stored under "12".
    const int number = next_decoder_event++;
    char key[16];
    std::snprintf(key, sizeof key, "%d", number);
    JsValue* d = JsValue_NewObject();
    JsValue_ObjAddStr(d, "string", string != nullptr ? string : "");
    JsValue_ObjAddBool(d, "hidden", hidden);
    JsValue_ObjAddBool(d, "error", error);
    JsValue_ObjAddBool(d, "protocol_error", protocol_error);
    JsValue_ObjAddBool(d, "exception", exception);
    JsValue_ObjAddInt32(d, "discontinuity", discontinuity);
    JsValue_ObjAdd(event_descriptions, key, d);
    return number;
}

// ---------------------------------------------------------------------------
// Data-trace options of the trace option string

// The option string with all white space stripped, or null when there is none.
static char* normalizedOptions(const char* utdl) {
    // An empty option string is treated like none.
    if (utdl == nullptr || utdl[0] == 0) return nullptr;
    return normalizeOptionString(utdl, true);
}

// From the first occurrence of name on, neither name=off nor name=on occurs
// as a whole option.
static bool optionOnWithoutValue(const char* text, const char* name) {
    // Only the text from the first match of name onward is searched. For ":data" the result is
    // true, while for ":data=off" or ":data=on" it is false.
    const char* at = std::strstr(text, name);
    if (at == nullptr) return false;
    char off[32];
    char on[32];
    std::snprintf(off, sizeof off, "%s=off", name);
    std::snprintf(on, sizeof on, "%s=on", name);
    return !hasOption(at, off) && !hasOption(at, on);
}

bool TracePlugin::dataTraceOption(bool dflt) {
    char* text = normalizedOptions(utdl_string);
    // With no options, versions before 8 keep the caller's default, and version 8 or later reports
    // false.
    if (text == nullptr) return corbel_version < 8 ? dflt : false;
    const bool on = optionOnWithoutValue(text, ":data");
    gen_free(text);
    return on;
}

bool TracePlugin::dataTraceOffOption(bool dflt) {
    char* text = normalizedOptions(utdl_string);
    // Before version 8, or with no options, the string is not consulted and the default is
    // returned.
    if (text == nullptr || corbel_version < 8) {
        gen_free(text);
        return dflt;
    }
    // Only the whole option ":data=off" counts. Otherwise the result is false, whatever the
    // default.
    const bool off = hasOption(text, ":data=off");
    gen_free(text);
    return off;
}

bool TracePlugin::traceOption(bool dflt) {
    char* text = normalizedOptions(utdl_string);
    if (text == nullptr || corbel_version < 8) {
        gen_free(text);
        return dflt;
    }
    // Same test as dataTraceOption, but for ":trace".
    const bool on = optionOnWithoutValue(text, ":trace");
    gen_free(text);
    return on;
}

// ---------------------------------------------------------------------------
// Output, buffers and the program file

void TracePlugin::resetOutput() {
    if (packet_ring != nullptr) {
        // Both rings are emptied, and each pointer held into them is cleared.
        packet_ring->reset();
        // The last Inst packet was discarded with the rest.
        packet_ring->lastInst = nullptr;
    }
    // All bits set marks that no trigger packet is in the output.
    trigger_packet_idx = ~0u;
    if (bytestream_ring != nullptr) {
        bytestream_ring->reset();
        KITEL_Log("Bytestream", "encode: resetting due to resetOutput");
        // The encoder is reset along with its ring.
        if (encoder != nullptr) encoder->reset();
    }
    if (trace_cpu) trace_cpu->resetReconstruction();
    inst_to_reconstruct = nullptr;
    resetTimestampSmoothing(false);
    cycle_run_start = nullptr;
    cycle_run_count = 0;
    // The WFI window pointed into the discarded packets.
    wfi_position = nullptr;
}

void TracePlugin::setBufferSize(u32 bytes) {
    // 0x5000000 becomes kBufferSizeAboveLimit, while 0x4000000 itself is taken as asked.
    if (bytes > kBufferSizeLimit) bytes = kBufferSizeAboveLimit;
    // An unchanged size keeps the current buffers. A change frees them.
    if (bytes == plugin_info.output_buffer_size) return;
    plugin_info.output_buffer_size = bytes;
    freeOutputBuffers();
}

int TracePlugin::execElfClass() {
    // The class is worked out once. Later calls return the cached value, including -1 for no name
    // or a file that cannot be opened.
    if (exec_elf_class_computed) return exec_elf_class;
    exec_elf_class_computed = 1;
    exec_elf_class = -1;
    if (exec_name == nullptr || exec_name[0] == 0) return exec_elf_class;
    // Only a regular file is read (opening a FIFO would block for good), and
    // one that the initialisation file names is judged as a program file.
    std::string why;
    FILE* f = open_judged_input_file(exec_name, &why);
    if (f == nullptr) return exec_elf_class;
    exec_elf_class = genelf_elfbits(f, 0, exec_name);
    fclose(f);
    return exec_elf_class;
}
