// Trace plug-in description files: finding, validating and looking up.
#include "host/cpu/plugin_desc.h"

#include <string>
#include <unistd.h>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "formats/config/config_file.h"

namespace {

// Heads of the two lists, indexed by kind (TRACE_PLUGIN_DESC_CPU is 0,
// TRACE_PLUGIN_DESC_ARCHITECTURE is 1). addDescription pushes at the head, so each list runs
// newest first.
TracePluginDescription* g_lists[2] = {nullptr, nullptr};
bool g_loaded = false;

// What the last load looked at, to say where a missing library was looked
// for: the directories searched, and the descriptions whose library file
// does not exist ("<major>\t<library>\t<description file>").
std::vector<std::string> g_searched_dirs;
std::vector<std::string> g_missing_libraries;

// A linear scan of one list. kind indexes g_lists without a check, so only the two kind values may
// be passed. readDescriptionFile calls this before every add, so each id occurs at most once per
// list.
TracePluginDescription* findId(i32 kind, i32 id) {
    for (TracePluginDescription* d = g_lists[kind]; d; d = d->next) {
        if (d->id == id) return d;
    }
    return nullptr;
}

// The node owns first and second from here on. resetTracePluginDescriptions passes both to
// gen_free, so callers hand over heap strings and must not free them.
void addDescription(i32 kind, i32 id, char* first, char* second) {
    TracePluginDescription* d = static_cast<TracePluginDescription*>(gen_new(sizeof(TracePluginDescription)));
    d->kind = kind;
    d->id = id;
    d->first = first;
    d->second = second;
    d->next = g_lists[kind];
    g_lists[kind] = d;
}

// An integer attribute (32 or 64 bits) of the root; false when missing or of
// another type.
bool intAttribute(ConfigNode* root, const char* name, i64* out) {
    const ConfigAttribute* a = root->findAttribute(name);
    if (!a) return false;
    const u8 type = ConfigNode::attributeType(a);
    if (type != 1 && type != 4) return false;
    *out = ConfigNode::attributeInt64(a);
    return true;
}

const char* stringAttribute(ConfigNode* root, const char* name) {
    const ConfigAttribute* a = root->findAttribute(name);
    // The pointer comes from the file object, so anything kept is copied: the service name through
    // gen_strdup and ExecName through gen_path_join.
    if (!a || ConfigNode::attributeType(a) != 0) return nullptr;
    return ConfigNode::attributeString(a);
}

void readDescriptionFile(const char* path, const char* install_dir) {
    ConfigFile file("Plugin", nullptr, false);
    if (!file.read(path)) {
        // A file that did not open (out of descriptors, a FIFO) may be a
        // valid one: its reason, not its contents, is what went wrong.
        if (file.openFailed()) {
            gen_warning("Cannot read the trace plugin description file %s: %s", path, file.openError());
        } else {
            gen_warning("%s is not a valid trace plugin description file.", path);
        }
        return;
    }
    i64 flag = 0;
    // A nonzero CPU flag decides the file's kind even if it also sets the architecture flag. A
    // zero flag falls through to the architecture check.
    if (intAttribute(&file, "TraceCPUDescription", &flag) && flag != 0) {
        i64 major = 0;
        const char* filename = stringAttribute(&file, "Filename");
        if (!intAttribute(&file, "CpuMajor", &major) || !filename) {
            gen_warning("%s is not a valid TraceCPUDescription file.", path);
            return;
        }
        // First one wins. A later file naming the same CPU major type is skipped without a
        // warning, so the install type 3 directory, searched first, takes precedence.
        if (findId(TRACE_PLUGIN_DESC_CPU, (i32)major)) return;
        // With install_dir "/opt/t" and Filename "x.so", the library is the join of "/opt/t" and
        // "64_x.so".
        char* prefixed = gen_strcat2("64_", filename);
        char* library = gen_path_join(install_dir, prefixed);
        gen_free(prefixed);
        // A missing library gets no warning and claims no id, so a later description for the same
        // major type may still add one. The entry only feeds the explanation in
        // findTraceCpuPluginFile.
        if (gen_vp_access(library, F_OK) != 0) {
            g_missing_libraries.push_back(std::to_string(major) + "\t" + library + "\t" + path);
            gen_free(library);
            return;
        }
        // A file that exists but cannot be read is warned about and dropped. It is not listed
        // among the missing libraries.
        if (gen_vp_access(library, R_OK) != 0) {
            gen_warning("%s referenced by %s is not readable!", library, path);
            gen_free(library);
            return;
        }
        addDescription(TRACE_PLUGIN_DESC_CPU, (i32)major, library, nullptr);
        return;
    }
    if (intAttribute(&file, "TraceArchitectureDescription", &flag) && flag != 0) {
        i64 arch = 0;
        const char* service = stringAttribute(&file, "ServiceName");
        if (!intAttribute(&file, "TraceArchitectureID", &arch) || !service) {
            gen_warning("%s is not a valid TraceArchitectureDescription file.", path);
            return;
        }
        if (findId(TRACE_PLUGIN_DESC_ARCHITECTURE, (i32)arch)) return;
        // ExecName is optional. Without it, second is null, and findTraceArchitectureService hands
        // that null back through exec_name.
        const char* exec = stringAttribute(&file, "ExecName");
        addDescription(TRACE_PLUGIN_DESC_ARCHITECTURE, (i32)arch, gen_strdup(service),
                       exec ? gen_path_join(install_dir, exec) : nullptr);
        return;
    }
    gen_warning(
        "%s is not a valid trace plugin description file.\n"
        "It must define either TraceCpuDescription or TraceArchitectureDescription.\n",
        path);
}

}  // namespace

// The directory is listed before it is opened, so the explanation also names directories that
// failed to open. The iterator is closed on that path too.
void findTracePluginDescriptions(const char* dir, const char* install_dir) {
    if (!dir) return;
    g_searched_dirs.push_back(dir);
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) {
        gen_dir_close(&it);
        return;
    }
    gen_dir_set_options(&it, true, true, true);
    while (gen_dir_next(&it)) {
        // Files are read in the iterator's order, which decides which of two files with the same
        // id wins.
        if (!gen_path_has_extension(it.path, "udb")) continue;
        readDescriptionFile(it.path, install_dir);
    }
    gen_dir_close(&it);
}

void loadTracePluginDescriptions() {
    if (g_loaded) return;
    // Set before searching, so a load that finds nothing is not repeated on every lookup.
    g_loaded = true;
    const char* config3 = gen_getsitedefaultconfigdir(GEN_INSTALL_THIRD);
    if (config3) {
        char* dir = gen_path_join(config3, "trace/plugins");
        findTracePluginDescriptions(dir, gen_getinstalldir(GEN_INSTALL_THIRD));
        gen_free(dir);
    }
    const char* config2 = gen_getsitedefaultconfigdir(GEN_INSTALL_TOOLS);
    // The tools directory is skipped when it matches the third one ignoring case, so no directory
    // is read or listed twice.
    if (config2 && !(config3 && gen_strieq(config2, config3))) {
        char* dir = gen_path_join(config2, "trace/plugins");
        findTracePluginDescriptions(dir, gen_getinstalldir(GEN_INSTALL_TOOLS));
        gen_free(dir);
    }
}

const char* findTraceCpuPluginFile(const TraceCpuType& cpu_type) {
    loadTracePluginDescriptions();
    const TracePluginDescription* d = findId(TRACE_PLUGIN_DESC_CPU, (i32)cpu_type.cpuMajorType);
    return d ? d->first : nullptr;
}

// *why is written only on failure and only when why is given. A recorded missing library for the
// type is preferred over the list of searched directories.
const char* findTraceCpuPluginFile(const TraceCpuType& cpu_type, std::string* why) {
    const char* path = findTraceCpuPluginFile(cpu_type);
    if (path || !why) return path;
    const std::string major = std::to_string(cpu_type.cpuMajorType);
    for (const std::string& entry : g_missing_libraries) {
        const size_t tab1 = entry.find('\t');
        const size_t tab2 = entry.find('\t', tab1 + 1);
        // The whole field before the first tab must match. For major "1", an entry starting "12\t"
        // compares "12" with "1" and is skipped.
        if (entry.compare(0, tab1, major) != 0) continue;
        *why = "the trace-CPU library " + entry.substr(tab1 + 1, tab2 - tab1 - 1) + " for CPU major type " + major +
               ", named by " + entry.substr(tab2 + 1) + ", does not exist";
        return nullptr;
    }
    std::string dirs;
    // Directories A and B read "A and B". With none, the message says no configuration directory
    // is known.
    for (const std::string& d : g_searched_dirs) dirs += (dirs.empty() ? "" : " and ") + d;
    *why = "no trace-CPU library for CPU major type " + major + ": no description file (.udb) " +
           (dirs.empty() ? std::string("was found: no configuration directory is known")
                         : "in " + dirs + " names one");
    return nullptr;
}

const char* findTraceArchitectureService(i32 architecture_id, const char** exec_name) {
    loadTracePluginDescriptions();
    const TracePluginDescription* d = findId(TRACE_PLUGIN_DESC_ARCHITECTURE, architecture_id);
    // *exec_name is set to null when nothing matches, not left untouched.
    if (exec_name) *exec_name = d ? d->second : nullptr;
    return d ? d->first : nullptr;
}

TracePluginDescription* tracePluginDescriptions(i32 kind) {
    return (kind == TRACE_PLUGIN_DESC_CPU || kind == TRACE_PLUGIN_DESC_ARCHITECTURE) ? g_lists[kind] : nullptr;
}

void resetTracePluginDescriptions() {
    g_searched_dirs.clear();
    g_missing_libraries.clear();
    // Nodes are freed with gen_delete and their strings with gen_free. Pointers returned by
    // earlier lookups must not be used afterwards.
    for (TracePluginDescription*& head : g_lists) {
        while (head) {
            TracePluginDescription* next = head->next;
            gen_free(head->first);
            gen_free(head->second);
            gen_delete(head);
            head = next;
        }
    }
    g_loaded = false;
}
