// Services shared by the operating-system trace helpers.
#include "host/ostrace/os_trace_util.h"

#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/config/config_file.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"

u64 osth_symbol_range(TracePlugin* plugin, const char* name, u64* end) {
    u64 size = 0;
    const u64 address = plugin->getSymbolAddr(name, &size);
    // An unregistered name gives all ones for end too, not all ones plus size. Address 0x1000 with
    // size 0x40 gives end 0x1040.
    if (end != nullptr) *end = address == ~0ULL ? ~0ULL : address + size;
    return address;
}

char* osth_task_name_from_id(u64 tid) {
    char text[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>((tid >> (8 * i)) & 0xFF);
        // A byte outside printable ASCII becomes '\0', so strlen stops there. For example,
        // 0x00204241 gives "AB " and then "AB".
        text[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '\0';
    }
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
    return gen_strdup(text);
}

TraceTaskInfo* osth_ensure_task(TracePlugin* plugin, u64 t, u64 aid, const char* name, const char* empty_name) {
    // tid_high_bits is OR'ed into t for the lookup, but the name below is spelled from t alone.
    const TCS_ID id(plugin->tid_high_bits | t, TCS_ENTITY_THREAD);
    if (TraceTaskInfo* task = plugin->app_info.findTask(id)) return task;

    char* own = nullptr;
    if (name == nullptr) {
        own = osth_task_name_from_id(t);
        // Only an empty spelled name is replaced, and only when empty_name is given.
        if (own[0] == '\0' && empty_name != nullptr) {
            gen_free(own);
            own = gen_strdup(empty_name);
        }
        name = own;
    }
    TraceTaskInfo task;
    task.set(TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE), id, 0, name, false);
    if (name[0] == '\0') {
        // The record's own default would name it "Task 0x..."; the helpers
        // keep the empty name the id spells.
        gen_free(task.name);
        task.name = gen_strdup("");
    }
    gen_free(own);
    plugin->addTaskInfo(&task);
    // The record is looked up again after addTaskInfo, and that found record is returned, not the
    // local one.
    return plugin->app_info.findTask(id);
}

bool osth_read_config(ConfigFile* file, const char* path, const char* what) {
    const char* reason = nullptr;
    if (!file->read(path)) {
        // A file that opened but failed to parse has its errors reported already, so only a
        // pointer to them is given.
        reason = file->openFailed() ? file->openError() : "it has errors (reported above)";
    } else if (file->attributeCount() == 0 && file->firstChild(false) == nullptr) {
        reason = "it holds no settings";
    }
    if (reason == nullptr) return true;
    gen_error("Failed to read %s from \"%s\": %s", what, path, reason);
    return false;
}
