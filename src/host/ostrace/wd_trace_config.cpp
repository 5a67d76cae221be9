// Reading of the WD task trace and core trace configuration files.
#include "host/ostrace/wd_trace_config.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "base/gen_xswitch.h"
#include "formats/config/config_file.h"
#include "host/decode/decode_records.h"
#include "host/ostrace/os_trace_util.h"
#include "host/plugin/trace_plugin.h"

// Frees the three owned strings. Copying is deleted, so each string has exactly one owner, and the
// delete[] in clearSpecialTasks runs this destructor for every element of the array.
WDSpecialTask::~WDSpecialTask() {
    gen_free(name);
    gen_free(startSymbol);
    gen_free(elfBasename);
}

// A function-local static gives one object per process. It is built on the first call and
// destroyed at exit, and its destructor calls clear().
WDTraceConfig& WDTraceConfig::get() {
    static WDTraceConfig config;
    return config;
}

// True only when the WD task trace switch is on, the major CPU type is 24 and the minor type is
// one of the listed values. Any other minor type of that major type is rejected.
bool WDTraceConfig::applies(const TracePluginInitData* init) {
    if (!GEN_XSWITCH(XSW_WDTaskTrace) || init->cpu_type.cpuMajorType != 24) return false;
    switch (init->cpu_type.cpuMinorType) {
        case 64: case 65: case 77: case 78: case 128: case 129: return true;
        default: return false;
    }
}

// delete[] runs each element's destructor, which frees its strings. Resetting the pointer and the
// count afterwards keeps the lookups from reaching freed entries, and it makes a second call
// harmless.
void WDTraceConfig::clearSpecialTasks() {
    delete[] specialTasks;
    specialTasks = nullptr;
    specialTaskCount = 0;
}

// Returns every setting to its default so that a new read starts empty. loaded and
// taskConfigLoaded are cleared as well, so readers of the object see nothing until a read succeeds
// again.
void WDTraceConfig::clear() {
    gen_free(taskConfigPath);
    taskConfigPath = nullptr;
    mainFirmwareElf.clear();
    taskToKernelSymbol.clear();
    contextSwitchSymbol.clear();
    irqHandlerFunctions.clear();
    fiqHandlerFunctions.clear();
    clearSpecialTasks();
    loaded = 0;
    taskConfigLoaded = 0;
    irqNestingEnabled = 0;
    irqVectorAddress = fiqVectorAddress = irqContextId = fiqContextId = 0;
}

// Searches linearly in file order. A missing or zero ContextID becomes contextId 1, so several
// tasks can share 1. For example, one task with ContextID 0 and another with none both match id 1,
// and the first one listed wins.
WDSpecialTask* WDTraceConfig::specialByContextId(u64 id) const {
    for (i32 i = 0; i < specialTaskCount; i++)
        if (specialTasks[i].contextId == id) return &specialTasks[i];
    return nullptr;
}

// Same search on the value as read. An id of 0 matches both a ContextID of 0 and a missing one,
// because getInt64 defaults to 0.
WDSpecialTask* WDTraceConfig::specialByRawContextId(u64 id) const {
    for (i32 i = 0; i < specialTaskCount; i++)
        if (specialTasks[i].rawContextId == id) return &specialTasks[i];
    return nullptr;
}

// Nothing is registered when neither file was usable. The kernel and context-switch symbols are
// registered only when the task file was read. Otherwise the handler lists are empty, because
// without_task_file cleared them. Special tasks with a symbolic start address are registered so
// the helper's init can resolve them.
void WDTraceConfig::load(TracePlugin* plugin) {
    WDTraceConfig& c = get();
    if (!c.from_task_cfg_file(plugin)) return;
    if (c.taskConfigLoaded) {
        plugin->addSymbolToLookup(c.taskToKernelSymbol.c_str());
        plugin->addSymbolToLookup(c.contextSwitchSymbol.c_str());
    }
    for (UTStringListNode* n = c.irqHandlerFunctions.head(); n; n = n->next) plugin->addSymbolToLookup(n->text.c_str());
    for (UTStringListNode* n = c.fiqHandlerFunctions.head(); n; n = n->next) plugin->addSymbolToLookup(n->text.c_str());
    for (i32 i = 0; i < c.specialTaskCount; i++)
        if (c.specialTasks[i].startSymbol != nullptr) plugin->addSymbolToLookup(c.specialTasks[i].startSymbol);
    plugin->plugin_info.needs_static_task_list = 1;
}

namespace {

// Why a required setting of the task trace file cannot be used, or null.
const char* unusable_string(ConfigNode* node, const char* key) {
    // The key must exist, be of string type and have non-null text. The phrase returned is printed
    // after the key's name in the error.
    ConfigAttribute* e = node->findAttribute(key);
    if (e == nullptr) return "is missing";
    if (ConfigNode::attributeType(e) != CONFIG_ATTR_STR || ConfigNode::attributeString(e) == nullptr)
        return "is not a string";
    return nullptr;
}

// A required integer that must not be 0, read as unsigned 64 bits.
const char* unusable_nonzero(ConfigNode* node, const char* key, u64* out) {
    // Accepts 32- and 64-bit integer attributes. The value is written to *out before the zero
    // test, so a 0 is stored even though it is reported as unusable.
    ConfigAttribute* e = node->findAttribute(key);
    if (e == nullptr) return "is missing";
    const u8 type = ConfigNode::attributeType(e);
    if (type != CONFIG_ATTR_INT32 && type != CONFIG_ATTR_INT64) return "is not a number";
    *out = static_cast<u64>(node->getInt64(key, 0, true));
    return *out != 0 ? nullptr : "is 0";
}

// Appends each item to out in file order, and an empty list is accepted. Items are appended rather
// than replacing earlier ones, which relies on clear() having emptied the lists first.
const char* unusable_list(ConfigNode* node, const char* key, UTStringList* out) {
    ConfigAttribute* e = node->findAttribute(key);
    if (e == nullptr) return "is missing";
    if (ConfigNode::attributeType(e) != CONFIG_ATTR_STR_LIST) return "is not a list of strings";
    for (ConfigStrItem* item = node->getStrList(key); item != nullptr; item = item->next) out->append(item->text);
    return nullptr;
}

}  // namespace

bool WDTraceConfig::from_task_cfg_file(TracePlugin* plugin) {
    // Starting from clear() means a failed read leaves no stale settings. Without an executable
    // name there is no path from which to derive either file.
    clear();
    if (plugin->exec_name == nullptr || plugin->exec_name[0] == '\0') return false;

    char* dir = gen_path_dirname(plugin->exec_name);
    // For example, core 2 gives "wd_core_2.trace_config" in the directory of the ELF.
    char* core_name = gen_sprintf_alloc("wd_core_%d.trace_config", plugin->init_data.core_num);
    char* core_path = gen_path_join(dir, core_name);
    gen_free(dir);
    gen_free(core_name);

    bool core_read = false;
    // The core file is consulted only with multiple-ELF trace on. Otherwise core_read stays false,
    // and the task file alone decides success.
    if (GEN_XSWITCH(XSW_WDMultipleELFTrace)) core_read = from_core_cfg_file(core_path);

    // Without a usable task trace file, the core trace file alone serves
    // when it was read.
    auto without_task_file = [&]() {
        // Resets every task-file setting but keeps the special tasks and the main firmware ELF
        // taken from the core file. core_path is freed on both outcomes.
        taskToKernelSymbol.clear();
        contextSwitchSymbol.clear();
        irqHandlerFunctions.clear();
        fiqHandlerFunctions.clear();
        irqVectorAddress = fiqVectorAddress = irqContextId = fiqContextId = 0;
        irqNestingEnabled = 0;
        gen_free(taskConfigPath);
        taskConfigPath = nullptr;
        gen_free(core_path);
        if (!core_read) return false;
        loaded = 1;
        taskConfigLoaded = 0;
        return true;
    };

    // For example, "app.elf" gives "app.elf.task_trace_config".
    taskConfigPath = gen_strcat2(plugin->exec_name, ".task_trace_config");
    // Access mode 4 tests for read permission. The error is reported only when the core file was
    // not read either.
    if (gen_vp_access(taskConfigPath, 4) != 0) {
        if (!core_read) {
            gen_error("At least one of the following config files must be available for WD trace features to "
                      "function:\n%s\n%s\n",
                      taskConfigPath, core_path);
        }
        return without_task_file();
    }

    // A file that is there but cannot be used counts as missing, and the
    // error names it and the reason (so the run ends with exit code 1).
    ConfigFile file("WD Task Trace Config", nullptr, false);
    if (!osth_read_config(&file, taskConfigPath, "task trace configuration")) return without_task_file();
    const char* key = nullptr;
    const char* why = nullptr;
    // Keeps only the first problem, so the error names the earliest failing key in the order
    // below. Later keys are still read.
    auto check = [&](const char* name, const char* problem) {
        if (why == nullptr && problem != nullptr) {
            key = name;
            why = problem;
        }
    };
    check("Task to Kernel Address", unusable_string(&file, "Task to Kernel Address"));
    // The symbols are copied only while no earlier key has failed.
    if (why == nullptr) taskToKernelSymbol = file.getOptString("Task to Kernel Address", nullptr);
    check("Context Switch Function", unusable_string(&file, "Context Switch Function"));
    if (why == nullptr) contextSwitchSymbol = file.getOptString("Context Switch Function", nullptr);
    check("IRQ Vector Address", unusable_nonzero(&file, "IRQ Vector Address", &irqVectorAddress));
    check("FIQ Vector Address", unusable_nonzero(&file, "FIQ Vector Address", &fiqVectorAddress));
    // Optional. When absent it is off, and it never causes the file to be rejected.
    irqNestingEnabled = file.getOptBool("IRQ Nesting Enabled", false) ? 1 : 0;
    check("IRQ ContextID", unusable_nonzero(&file, "IRQ ContextID", &irqContextId));
    check("FIQ ContextID", unusable_nonzero(&file, "FIQ ContextID", &fiqContextId));
    check("IRQ Handler Functions", unusable_list(&file, "IRQ Handler Functions", &irqHandlerFunctions));
    check("FIQ Handler Functions", unusable_list(&file, "FIQ Handler Functions", &fiqHandlerFunctions));
    // A single failure discards the whole task file, including values already stored, through
    // without_task_file.
    if (why != nullptr) {
        gen_error("Failed to read task trace configuration from \"%s\": \"%s\" %s", taskConfigPath, key, why);
        return without_task_file();
    }
    gen_free(core_path);
    loaded = 1;
    taskConfigLoaded = 1;
    return true;
}

bool WDTraceConfig::from_core_cfg_file(const char* path) {
    // A missing or unreadable file returns false without a message. from_task_cfg_file reports the
    // case where neither file is available.
    if (gen_vp_access(path, 4) != 0) return false;
    ConfigFile file("WD Core Trace Config", nullptr, false);
    if (!osth_read_config(&file, path, "core trace configuration")) return false;
    // Any previous special task list is replaced only once the file has been parsed.
    clearSpecialTasks();
    if (ConfigNode* section = file.findChild("Special Tasks")) {
        const u32 n = section->childCount(false);
        // One slot is allocated for each child counted beforehand, with a minimum of one so that
        // new[] never receives 0. count advances once per child visited.
        specialTasks = new WDSpecialTask[n == 0 ? 1 : n];
        i32 count = 0;
        for (ConfigNode* child = section->firstChild(false); child; child = child->nextSibling(false)) {
            WDSpecialTask& t = specialTasks[count++];
            t.name = gen_strdup(child->name());
            const u64 raw = static_cast<u64>(child->getInt64("ContextID", 0, true));
            // A ContextID of 1 is refused because missing and zero values are mapped to 1.
            // Refusing it discards the special tasks read so far and fails the whole core file, so
            // the main firmware ELF is not read either.
            if (raw == 1) {
                gen_warning("ContextID value of 1 is not allowed in \"%s\"", path);
                clearSpecialTasks();
                return false;
            }
            t.rawContextId = raw;
            // For example, a raw value of 0 gives contextId 1, and 0x42 stays 0x42.
            t.contextId = raw == 0 ? 1 : raw;

            // A number makes the helper require that raw context ID at the start address. "*"
            // leaves hasEntryContextId at 0, meaning any context ID matches. Any other value warns
            // and behaves like "*".
            if (ConfigAttribute* e = child->findAttribute("ContextID on entry")) {
                const u8 type = ConfigNode::attributeType(e);
                if (type == CONFIG_ATTR_INT32 || type == CONFIG_ATTR_INT64) {
                    t.hasEntryContextId = 1;
                    t.entryContextId = static_cast<u64>(child->getOptInt64("ContextID on entry", 0, true));
                } else {
                    const char* text = ConfigNode::attributeString(e);
                    if (text == nullptr || std::strcmp(text, "*") != 0)
                        gen_warning("\"ContextID on entry\" property for \"%s\" in \"%s\" is invalid.\nIt must either "
                                    "be a number or the string \"*\"",
                                    t.name, path);
                }
            }

            // A number is used as the address directly. A non-null string is kept as a symbol,
            // which the helper's init resolves later. Other types silently leave startAddress at
            // all ones. Only a missing property warns.
            if (ConfigAttribute* e = child->findAttribute("Start address")) {
                const u8 type = ConfigNode::attributeType(e);
                if (type == CONFIG_ATTR_INT32 || type == CONFIG_ATTR_INT64)
                    t.startAddress = static_cast<u64>(child->getOptInt64("Start address", 0, true));
                else if (type == CONFIG_ATTR_STR && ConfigNode::attributeString(e) != nullptr)
                    t.startSymbol = gen_strdup(ConfigNode::attributeString(e));
            } else {
                gen_warning("\"Start address\" property not present for \"%s\" in \"%s\".", t.name, path);
            }

            const char* elf = child->getString("ELF basename", nullptr);
            // Optional. Null leaves the task matching no AddressSpace in the helper's init.
            t.elfBasename = elf != nullptr ? gen_strdup(elf) : nullptr;
        }
        specialTaskCount = count;
    }
    const char* main_elf = file.getString("Main firmware ELF", nullptr);
    // A missing name only warns; the file still counts as read.
    if (main_elf == nullptr) gen_warning("\"Main firmware ELF\" missing from %s", path);
    mainFirmwareElf = main_elf;
    return true;
}
