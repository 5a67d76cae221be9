// TracePluginETM4: construction, destruction, the factory, the names the
// object publishes and its capability JSON.
#include "etm4/etm4_plugin.h"

#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "coresight/arm_config_items.h"
#include "coresight/cs_timestamp.h"
#include "coresight/hssp_frame_source.h"
#include "coresight/probe_frame_source.h"
#include "coresight/stm_support.h"
#include "etm4/etm4_element.h"
#include "formats/json/js_value.h"
#include "host/standalone/direct_driver.h"
#include "host/standalone/plugin_main.h"

// ---------------------------------------------------------------------------
// Factory and registration

TracePlugin* createTracePluginETM4(TracePluginInterface* owner, const TracePluginInitData* init) {
    // Returns null without creating anything when no init data is given or when the init data is
    // for another architecture code.
    if (!init || init->arch != ETM4_ARCH_CODE) return nullptr;
    TracePluginETM4* plugin = new TracePluginETM4(owner, init);
    return static_cast<TracePlugin*>(plugin);
}

void etm4_register_plugin() {
    // The factory is filed under ETM4_ARCH_CODE. Assigning version_info_provider replaces any
    // provider set before, so the last registration to run decides which capabilities are printed.
    trace_decoder_register(ETM4_ARCH_CODE, createTracePluginETM4);
    version_info_provider = &TracePluginETM4::capabilities;
}

namespace {
// Makes the decoder creatable and its capabilities printable as soon as the
// object file is part of the program.
struct ETM4Registration {
    // This runs during static initialisation, in an order not fixed relative to the static objects
    // of other files.
    ETM4Registration() { etm4_register_plugin(); }
} etm4_registration;
}  // namespace

// ---------------------------------------------------------------------------
// Construction

TracePluginETM4::TracePluginETM4(TracePluginInterface* owner, const TracePluginInitData* init)
    : TracePlugin(owner, init), TracePluginReformatter(owner, init) {
    inst_state = new ETM4InstructionState(this);
    data_state = new ETM4DataState(this);
    cs_timestamps = new CoresightTimestampState{};
    cs_timestamps->init();
    // Both sentinels get the same type, ETM4_EL_SENTINEL, so only their addresses tell the
    // cancelled one from the lost one. Both are deleted at the end of the destructor.
    cancelled_sentinel = new ETM4Element{};
    lost_sentinel = new ETM4Element{};
    cancelled_sentinel->type = ETM4_EL_SENTINEL;
    lost_sentinel->type = ETM4_EL_SENTINEL;
    flush_in_progress = 0;
    end_of_chunk = 0;

    // 0x4000000 bytes is 64 MiB. With one byte per unit, this is also the size in units.
    setBufferSize(0x4000000);

    addSymbolToLookup("Trace_ARMv8_CONTEXTIDR_Format");
    addSymbolToLookup("Trace_ASP_FIRSTKERNELADDRESS");
    addSymbolToLookup("Trace_ASP_LOG2PAGESIZE");
    addSymbolToLookup("ARM64_ReturnToKernel");
    addSymbolToLookup("__twk_exception_vectors");

    static const char* const exception_names[6] = {"System Error",      "Instruction Fault", "Data Fault",
                                                   "Instruction Debug", "Data Debug",        "Alignment"};
    // Each handle is stored at the index of its name, so changing the order of exception_names
    // changes which ev_exception slot each event description fills.
    for (int i = 0; i < 6; i++) ev_exception[i] = addEventDescription(exception_names[i], false, false, false, true, 0);
    static const char* const resource_names[4] = {"Event 0", "Event 1", "Event 2", "Event 3"};
    for (int i = 0; i < 4; i++) ev_resource[i] = addEventDescription(resource_names[i], false, false, false, false, 0);
    ev_data_analysis_overflow = addEventDescription("Data Analysis Size Overflow", false, false, false, false, 0);
    ev_replay_prediction =
        addEventDescription("Execution Replay Due To Incorrect Decode Prediction", false, false, false, true, 0);
    ev_replay_ecc = addEventDescription("Execution Replay Due To ECC Error Detection", false, false, false, true, 0);

    const char* const* pmu_names = nullptr;
    u32 pmu_size = 0;
    const u32 minor = init ? init->cpu_type.cpuMinorType : 0;
    // Minor type 65 takes the v7 PMU names, and types 73 and 64 take the v8 names. Any other type
    // leaves pmu_size at 0, so the loop below adds nothing and the null pmu_names is never read.
    if (minor == 65) {
        // The PMU event names are those the trace configuration offers.
        pmu_names = ARM_PMU_V7_CHOICES;
        pmu_size = ARM_PMU_V7_COUNT;
    } else if (minor == 73 || minor == 64) {
        pmu_names = ARM_PMU_V8_CHOICES;
        pmu_size = ARM_PMU_V8_COUNT;
    }
    // Counting starts at 1, so name entry 0 is never registered and pmu_event_codes[0] is never
    // set here.
    for (u32 n = 1; n < pmu_size; n++) {
        pmu_event_codes[n] = addEventDescription(pmu_names[n], false, false, false, false, 0);
        pmu_event_count++;
    }

    trace_clock_loss_is_error = 1;
    opcode_error = 0;
    plugin_info.has_64bit_addrs = 1;
    // The parsers use num_cond_keys as the key width read by Conditional Instruction 1 and
    // Conditional Result 1, and cond_key_modulus for every key step. They treat a zero in either
    // as 1.
    num_cond_keys = 32;
    cond_key_modulus = 32;
}

// Teardown goes in this order: the STM output and reformatters, then the timestamp queues and
// start-cookie queues, then the data and instruction states, then their data pool, then the
// sentinels, and last the branch dump output.
TracePluginETM4::~TracePluginETM4() {
    delete stm;  // closes the STM/IET output file
    stm = nullptr;
    delete parallel_reformatter;  // releases their pending probe records
    delete hsst_reformatter;
    delete cs_timestamps;
    parallel_reformatter = nullptr;
    hsst_reformatter = nullptr;
    cs_timestamps = nullptr;
    pending_cs_timestamps.clear();
    free_start_cookie_queues();
    delete data_state;
    data_state = nullptr;
    delete inst_state;
    inst_state = nullptr;
    // The stream states hand the data records of their elements back to the
    // pool: free the pool only after them.
    free_all_etm4_data();
    delete cancelled_sentinel;
    delete lost_sentinel;
    cancelled_sentinel = lost_sentinel = nullptr;
    gen_output_close(&branch_dump);
}

// ---------------------------------------------------------------------------
// Names

const char* TracePluginETM4::getArchName() { return "ETMv4"; }

// Each call returns a newly duplicated string, while getArchName returns a string literal.
const char* TracePluginETM4::getTargetDescription() { return gen_strdup("ETM v4 target"); }

u32 TracePluginETM4::getBytesPerUnit() { return 1; }

// This method is static and needs no plugin object, which lets it be installed as
// version_info_provider before any decoder exists. It builds a new object on each call.
JsValue* TracePluginETM4::capabilities() {
    JsValue* obj = JsValue_NewObject();
    JsValue_ObjAddBool(obj, TCN_ETM4_PLUGIN_SUPPORTS_ALWAYS_ENABLE_QTP_TIMESTAMPS, 1);
    JsValue_ObjAddBool(obj, TCN_ETM4_PLUGIN_SUPPORTS_SEPARATE_STREAMS, 1);
    JsValue_ObjAddBool(obj, TCN_ETM4_PLUGIN_SUPPORTS_2MB_BUFFERS, 1);
    JsValue_ObjAddUint32(obj, TCN_PLUGIN_SEPARATE_STREAMS_VERSION, 1);
    JsValue_ObjAddBool(obj, TCN_PLUGIN_SUPPORTS_ZP700_PERIODIC_FLUSH, 1);
    return obj;
}

// ---------------------------------------------------------------------------
// Return stack helpers

void TracePluginETM4::clear_return_stack() {
    // When the return stack is off, the entries, stacksize and sp are all left unchanged.
    if (!return_stack_on) return;
    for (u32 i = 0; i < ETM4_RETURN_STACK_SIZE; i++) {
        stack_pcs[i] = 0;
        stack_iss[i] = 0;
    }
    stacksize = 0;
    sp = 0;
}

void TracePluginETM4::record_last_popped(u64 address, u32 is) {
    last_popped_pc = address;
    last_popped_is = is;
}

// ---------------------------------------------------------------------------
// Element predicates

bool TracePluginETM4::is_p0_element(const ETM4Element* e) { return etm4_is_p0_element(e); }

bool TracePluginETM4::is_speculative_element(const ETM4Element* e) { return etm4_is_spec_element(e); }
