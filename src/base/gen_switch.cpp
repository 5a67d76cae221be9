// Feature switches: registry, overrides from the environment, the ".gsw" file
// and the command line, and hand-over to child processes and shared libraries.
#include "base/gen_switch.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"

GSWITCH_DECLARE(SampleGSwitch, 0);

// Bounds of the gathered table of record pointers (one per GSWITCH_DECLARE of
// every linked object), defined by the linker for the section "gswitch".
// Hidden, so that a shared library built with this code walks its own table.
extern "C" {
// GSwitch_RegisterAll walks the pointers from this start up to __stop_gswitch and skips null
// slots.
extern GSwitch* __start_gswitch[] __attribute__((visibility("hidden")));
extern GSwitch* __stop_gswitch[] __attribute__((visibility("hidden")));
}

// Set by a release store as the last step of GSwitch_InitFromArgs. Once it is set,
// GSwitch_Register is fatal, GSwitch_GetSlow and GSwitch_Set report unregistered records as
// errors, and GSwitch_SetByName starts to accept changes.
u8 gswitch_init_complete = 0;

namespace {

// Bucket count for g_db. A name goes to bucket name_hash % kBuckets, and records that collide
// share a chain.
constexpr u32 kBuckets = 8419;

// One registered canonical record. The full 64-bit hash is kept so that lookup can rule out most
// chain entries before the case-insensitive name comparison.
struct RegistryEntry {
    u64 key;
    GSwitch* gsw;
    RegistryEntry* next;
};

// A setting read from the switch file that waits for a record of the same name. apply_overrides
// consumes matching entries, and GSwitch_InitFromArgs reports and frees whatever is left.
struct PendingEntry {
    char* name;
    u8 value;
    PendingEntry* next;
};

// Static storage, so every bucket starts out null.
RegistryEntry* g_db[kBuckets];
PendingEntry* g_pending_head = nullptr;
PendingEntry* g_pending_tail = nullptr;
// Options handed on to shared libraries, kept in the order pass_on was called. Repeated names add
// further entries, and nothing here frees the list.
GSwitchPassOn* g_passon_head = nullptr;
GSwitchPassOn* g_passon_tail = nullptr;

// Each of these three flags makes its routine run once: GSwitch_InitFromArgs, GSwitch_RegisterAll
// and GSwitch_ReadGswFile. The file flag stays set even when the file could not be opened.
u8 g_init_started = 0;
u8 g_all_registered = 0;
u8 g_gsw_file_read = 0;
// Computed on the first call to GSwitch_ModuleFileName and then returned on every later call; it
// is never released.
char* g_module_file_name = nullptr;

void* alloc_zeroed(u64 size) { return gen_alloc_hooks.calloc_fn(1, size); }

// Case-folded polynomial hash with multiplier 37, wrapping modulo 2^64, so names that differ only
// in case hash alike and gen_strieq decides. Example: "ab" gives 97*37+98 = 3687, which lands in
// bucket 3687.
u64 name_hash(const char* name) {
    u64 h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = h * 37 + static_cast<u64>(std::tolower(*p));
    }
    return h;
}

// A null name finds nothing. Within the chain the cheap key comparison comes first and the
// case-insensitive name check second.
GSwitch* registry_lookup(const char* name) {
    if (name == nullptr) return nullptr;
    u64 h = name_hash(name);
    for (RegistryEntry* e = g_db[h % kBuckets]; e != nullptr; e = e->next) {
        if (e->key == h && gen_strieq(e->gsw->name, name)) return e->gsw;
    }
    return nullptr;
}

// Appends to the end of the chain without checking for duplicates, so callers must look the name
// up first, as GSwitch_Register does.
void registry_insert(GSwitch* sw) {
    u64 h = name_hash(sw->name);
    auto* entry = static_cast<RegistryEntry*>(alloc_zeroed(sizeof(RegistryEntry)));
    entry->key = h;
    entry->gsw = sw;
    RegistryEntry** slot = &g_db[h % kBuckets];
    while (*slot != nullptr) slot = &(*slot)->next;
    *slot = entry;
}

// Source file names of two declarations: equal characters match, letters
// match without regard to case, '/' matches '\\'; null counts as empty.
bool same_source_file(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        // When either string ends, they match only if both end at the same point, so "a.c" does
        // not match "a.cc". Example: "src/A.c" matches "SRC\a.c".
        if (ca == 0 || cb == 0) return ca == cb;
        if (ca == cb) continue;
        if (std::isalpha(ca) && std::isalpha(cb) && std::tolower(ca) == std::tolower(cb)) continue;
        if ((ca == '/' || ca == '\\') && (cb == '/' || cb == '\\')) continue;
        return false;
    }
}

// Sets TWK_GSW_<name> to "1" or "0" and overwrites any earlier value. apply_overrides reads the
// same variable in this process and in its children.
void set_env_switch(const char* name, u8 value) {
    char* var = gen_strcat2("TWK_GSW_", name);
    setenv(var, value ? "1" : "0", 1);
    gen_alloc_hooks.free_fn(var);
}

// Records an option for shared libraries and exports the setting to child
// processes through the environment; done also for names not registered here.
void pass_on(const char* name, u8 value) {
    // Example: name "Foo" with value 1 gives the option "-TWKArgXFoo". GSwitch_InitFromArgs
    // accepts this form without warning when the name is unknown.
    auto* entry = static_cast<GSwitchPassOn*>(alloc_zeroed(sizeof(GSwitchPassOn)));
    entry->option = gen_strcat2(value ? "-TWKArgX" : "-TWKArgZ", name);
    if (g_passon_tail != nullptr) {
        g_passon_tail->next = entry;
    } else {
        g_passon_head = entry;
    }
    g_passon_tail = entry;
    set_env_switch(name, value);
}

// The source changes only together with the value. Setting the value the record already holds
// keeps the source recorded earlier.
void set_value(GSwitch* canonical, u8 value, u32 source) {
    if (canonical->value != value) {
        canonical->value = value;
        canonical->value_source = source;
    }
}

// The whitespace of switch-file lines.
bool gsw_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads one line without its terminator (LF, CR or CR LF) into *buffer.
// Returns false at the end of the input.
bool read_line(FILE* in, char** buffer, size_t* capacity) {
    size_t len = 0;
    bool any = false;
    for (;;) {
        int c = std::getc(in);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        // A CR looks one byte ahead and pushes it back unless it is an LF. CR LF therefore ends
        // one line, and a lone CR still ends a line.
        if (c == '\r') {
            int next = std::getc(in);
            if (next != '\n' && next != EOF) std::ungetc(next, in);
            break;
        }
        // Room is kept for this byte and the closing NUL. Capacity grows from 248 to 504 to 1016,
        // each step double plus 8.
        if (len + 2 > *capacity) {
            size_t grown = *capacity == 0 ? 248 : *capacity * 2 + 8;
            *buffer = static_cast<char*>(gen_alloc_hooks.realloc_fn(*buffer, static_cast<i64>(grown)));
            *capacity = grown;
        }
        (*buffer)[len++] = static_cast<char>(c);
    }
    // False only when end of input comes before any byte. An empty line such as "\n" still returns
    // true with an empty string.
    if (!any) return false;
    // An empty line read before any allocation still needs a buffer to hold the NUL.
    if (*capacity == 0) {
        *buffer = static_cast<char*>(alloc_zeroed(248));
        *capacity = 248;
    }
    (*buffer)[len] = '\0';
    return true;
}

void append_pending(const char* name, size_t name_len, u8 value) {
    auto* entry = static_cast<PendingEntry*>(alloc_zeroed(sizeof(PendingEntry)));
    // Entries stay in file order, so apply_overrides applies them in that order.
    entry->name = gen_strndup(name, static_cast<i64>(name_len));
    entry->value = value;
    if (g_pending_tail != nullptr) {
        g_pending_tail->next = entry;
    } else {
        g_pending_head = entry;
    }
    g_pending_tail = entry;
}

// Checks one line of the switch file; a good line is appended to the pending
// list, a bad one reported as a warning.
void parse_gsw_line(const char* line, int line_no) {
    const char* p = line;
    while (gsw_space(static_cast<unsigned char>(*p))) ++p;
    // Blank lines and lines whose first non-space byte is '#' are skipped without a warning.
    if (*p == '\0' || *p == '#') return;

    const char* name = p;
    while (std::isgraph(static_cast<unsigned char>(*p))) ++p;
    size_t name_len = static_cast<size_t>(p - name);
    if (!gsw_space(static_cast<unsigned char>(*p))) {
        gen_warning("Invalid switch format on line %d: %s\n", line_no, line);
        return;
    }
    char* name_copy = gen_strndup(name, static_cast<i64>(name_len));

    // The value: a decimal integer as "%d" reads it (white space, a sign,
    // digits), rejected when it does not fit in an int.
    const char* v = p;
    while (std::isspace(static_cast<unsigned char>(*v))) ++v;
    // Points after the white space but before any sign. The trailing-garbage check scans digits
    // from here.
    const char* digits_at = v;
    bool negative = false;
    if (*v == '+' || *v == '-') {
        negative = *v == '-';
        ++v;
    }
    long long number = 0;
    bool any_digit = false;
    bool overflow = false;
    // The accumulator is clamped at INT_MAX+1 so the long long cannot overflow, and "-2147483648"
    // is still accepted as INT_MIN.
    for (; *v >= '0' && *v <= '9'; ++v) {
        any_digit = true;
        number = number * 10 + (*v - '0');
        if (number > static_cast<long long>(INT_MAX) + 1) {
            overflow = true;
            number = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (!negative && number > INT_MAX) overflow = true;
    if (!any_digit || overflow) {
        gen_warning("Invalid switch value format on line %d for switch %s\n", line_no, name_copy);
        gen_alloc_hooks.free_fn(name_copy);
        return;
    }
    int value = static_cast<int>(negative ? -number : number);
    // Only 0 and 1 pass. Example: "Foo 2" is rejected here, while "Foo 01" gives 1.
    if (value != 0 && value != 1) {
        gen_warning("Invalid switch value %d on line %d for switch %s\n", value, line_no, name_copy);
        gen_alloc_hooks.free_fn(name_copy);
        return;
    }
    // Only digits may follow the white space; a sign ends up as garbage here.
    const char* rest = digits_at;
    while (*rest >= '0' && *rest <= '9') ++rest;
    while (gsw_space(static_cast<unsigned char>(*rest))) ++rest;
    // Example: "Foo 1 # on" or "Foo +1" ends here with a warning. In the second case the scan from
    // digits_at stops at the '+'.
    if (*rest != '\0') {
        gen_warning("Trailing garbage after switch on line %d for switch %s\n", line_no, name_copy);
        gen_alloc_hooks.free_fn(name_copy);
        return;
    }
    // append_pending makes its own copy of the name, so this copy is released afterwards.
    append_pending(name_copy, name_len, static_cast<u8>(value));
    gen_alloc_hooks.free_fn(name_copy);
}

// Path of the switch file: the module's file name with its extension replaced
// by ".gsw" (or ".gsw" appended when it has none).
char* gsw_file_path() {
    const char* module = GSwitch_ModuleFileName();
    const char* base = module;
    // Only the last path component is searched for a dot, so dots in directory names do not count.
    for (const char* p = module; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    const char* dot = std::strrchr(base, '.');
    // Example: "/opt/tool.bin" becomes "/opt/tool.gsw" and "/opt/tool" becomes "/opt/tool.gsw". A
    // leading dot, as in "/opt/.rc", is not an extension, giving "/opt/.rc.gsw".
    i64 keep = dot != nullptr && dot != base ? dot - module : static_cast<i64>(std::strlen(module));
    char* stem = gen_strndup(module, keep);
    return gen_strcat2_free(stem, ".gsw");
}

// Applies the overrides of the environment and the switch file to a record
// that has just become canonical.
void apply_overrides(GSwitch* sw) {
    char* var = gen_strcat2("TWK_GSW_", sw->name);
    const char* env = std::getenv(var);
    gen_alloc_hooks.free_fn(var);
    // Only exactly "0" or "1" counts. Any other value is ignored without a warning.
    if (env != nullptr && (env[0] == '0' || env[0] == '1') && env[1] == '\0') {
        set_value(sw, static_cast<u8>(env[0] - '0'), GSW_SOURCE_ENVIRONMENT);
    }

    // Registration can come before GSwitch_InitFromArgs, so the file is read on demand. Because
    // the file is applied after the environment, its setting wins when both are present.
    GSwitch_ReadGswFile();
    PendingEntry** link = &g_pending_head;
    PendingEntry* previous = nullptr;
    // Every matching entry is applied and removed, so the last line for a name decides its value.
    while (*link != nullptr) {
        PendingEntry* entry = *link;
        if (!gen_strieq(entry->name, sw->name)) {
            previous = entry;
            link = &entry->next;
            continue;
        }
        set_value(sw, entry->value, GSW_SOURCE_GSW_FILE);
        *link = entry->next;
        // previous is the last entry kept before the removed one, which keeps the tail valid when
        // the last entry goes.
        if (g_pending_tail == entry) g_pending_tail = previous;
        gen_alloc_hooks.free_fn(entry->name);
        gen_alloc_hooks.free_fn(entry);
    }
}

}  // namespace

void GSwitch_ReadGswFile() {
    if (g_gsw_file_read) return;
    // Set before opening, so a missing file is not looked for again.
    g_gsw_file_read = 1;
    char* path = gsw_file_path();
    FILE* in = std::fopen(path, "r");
    gen_alloc_hooks.free_fn(path);
    if (in == nullptr) return;
    char* buffer = nullptr;
    size_t capacity = 0;
    int line_no = 0;
    // Line numbers for warnings start at 1. The same buffer is reused for every line and freed
    // once.
    while (read_line(in, &buffer, &capacity)) {
        parse_gsw_line(buffer, ++line_no);
    }
    gen_alloc_hooks.free_fn(buffer);
    std::fclose(in);
}

const char* GSwitch_ModuleFileName() {
    if (g_module_file_name != nullptr) return g_module_file_name;
    Dl_info info;
    link_map* map = nullptr;
    // The address of this function identifies the module that contains this code, whether that is
    // the executable or a shared library.
    void* self = reinterpret_cast<void*>(&GSwitch_ModuleFileName);
    if (dladdr1(self, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        gen_error("Unable to enumerate modules.\n");
        // The placeholder name is cached, and the switch-file path is then derived from it.
        g_module_file_name = gen_strdup("UNABLE_TO_LOAD_MODULE_FILENAME");
        return g_module_file_name;
    }
    // The executable's own link map entry has an empty name, so a non-empty name means a shared
    // library.
    if (map->l_name != nullptr && map->l_name[0] != '\0') {
        // A shared library: the loader keeps the path it was loaded from.
        g_module_file_name = gen_strdup(map->l_name);
        return g_module_file_name;
    }
    // The executable itself.
    size_t size = 256;
    for (;;) {
        char* buffer = static_cast<char*>(alloc_zeroed(size));
        // readlink neither adds a NUL nor reports truncation. A result that fills the whole buffer
        // is retried with double the size, for example 256 then 512.
        ssize_t n = readlink("/proc/self/exe", buffer, size);
        if (n < 0) {
            gen_alloc_hooks.free_fn(buffer);
            gen_error("Unable to determine module filename.\n");
            g_module_file_name = gen_strdup("UNABLE_TO_LOAD_MODULE_FILENAME");
            return g_module_file_name;
        }
        if (static_cast<size_t>(n) < size) {
            buffer[n] = '\0';
            g_module_file_name = buffer;
            return g_module_file_name;
        }
        gen_alloc_hooks.free_fn(buffer);
        size *= 2;
    }
}

void GSwitch_Register(GSwitch* sw) {
    // The registered flag makes repeated calls with the same record do nothing.
    if (sw->registered) return;
    if (gswitch_init_complete) {
        gen_fatal(1, "Switch %s being registered after initialization is complete.\n", sw->name);
    }
    sw->registered = 1;
    GSwitch* canonical = registry_lookup(sw->name);
    // A second record with the same name is accepted only if it names the same source file, by
    // same_source_file, and the same line. It then forwards to the canonical record and gets no
    // overrides of its own.
    if (canonical != nullptr) {
        if (!same_source_file(sw->file, canonical->file)) {
            gen_fatal(1, "Error: GSwitch %s is defined in multiple files (%s, %s)\n", sw->name,
                      sw->file ? sw->file : "", canonical->file ? canonical->file : "");
        }
        if (sw->line != canonical->line) {
            gen_fatal(1, "Error: GSwitch %s is defined on multiple lines of the same file: %s#(%d,%d)\n",
                      sw->name, canonical->file ? canonical->file : "", static_cast<int>(sw->line),
                      static_cast<int>(canonical->line));
        }
        sw->real_switch_ptr = canonical;
        return;
    }
    registry_insert(sw);
    sw->real_switch_ptr = sw;
    // Only the first record registered under a name becomes canonical and has the environment and
    // file overrides applied.
    apply_overrides(sw);
}

void GSwitch_RegisterAll() {
    if (g_all_registered) return;
    g_all_registered = 1;
    for (GSwitch** p = __start_gswitch; p < __stop_gswitch; ++p) {
        if (*p != nullptr) GSwitch_Register(*p);
    }
}

bool GSwitch_GetSlow(GSwitch* sw) {
    // Registering everything first means sw->real_switch_ptr points at a canonical record once sw
    // is registered.
    GSwitch_RegisterAll();
    if (gswitch_init_complete) {
        if (!sw->registered) {
            gen_error("Unregistered switch %s is being used after switch initialization is complete.\n",
                      sw->name);
            // The record was never registered, so it still holds its default.
            return sw->value != 0;
        }
    } else {
        GSwitch_Register(sw);
        // Marks the canonical record so that a later GSwitch_Set warns that the value was read
        // before initialization.
        sw->real_switch_ptr->used_before_init = 1;
    }
    GSwitch* real = sw->real_switch_ptr;
    // The used flag lives on the canonical record, so aliases share it and GSwitch_Set and
    // GSwitch_SetByName can warn about changes.
    __atomic_store_n(&real->used, static_cast<u8>(1), __ATOMIC_RELAXED);
    return real->value != 0;
}

void GSwitch_Set(GSwitch* sw, u8 value) {
    GSwitch_RegisterAll();
    if (gswitch_init_complete) {
        if (!sw->registered) {
            gen_error("Unregistered switch %s is being modified after switch initialization is complete.\n",
                      sw->name);
            return;
        }
    } else {
        GSwitch_Register(sw);
    }
    GSwitch* real = sw->real_switch_ptr;
    // These warnings do not stop the change; the value is still set below.
    if (real->used_before_init) {
        gen_warning("Attempting to modify switch %s that was used before being initialized.\n", real->name);
    }
    if (real->used) {
        gen_warning("Changing switch %s which has been used in the past.\n", real->name);
    }
    set_value(real, value, GSW_SOURCE_RUNTIME);
}

bool GSwitch_SetByName(const char* name, u8 value, bool pass_unregistered) {
    // Only canonical records can be found by name, and only after initialization has finished.
    if (!gswitch_init_complete) {
        gen_error("Attempted to modify switch by name before initialization is done.\n");
        return false;
    }
    if (name == nullptr || name[0] == '\0') return false;
    GSwitch* real = registry_lookup(name);
    if (real != nullptr) {
        // When the value is unchanged, both the warning and the change are skipped, but the
        // setting is still passed on below.
        if (real->value != value) {
            if (real->used) gen_warning("Changing switch %s which has been used in the past.\n", real->name);
            set_value(real, value, GSW_SOURCE_RUNTIME);
        }
        pass_on(name, value);
        return true;
    }
    if (pass_unregistered) {
        pass_on(name, value);
        return true;
    }
    gen_warning("Unknown switch name %s, ignoring.\n", name);
    return false;
}

GSwitch* GSwitch_FindByName(const char* name) { return registry_lookup(name); }

void GSwitch_GetAll(i32* num_switches, GSwitch*** gsw_array) {
    // The registry holds only canonical records, so aliases are not counted.
    i32 count = 0;
    for (u32 b = 0; b < kBuckets; ++b) {
        for (RegistryEntry* e = g_db[b]; e != nullptr; e = e->next) ++count;
    }
    // One extra zeroed slot leaves the array ending in a null. The caller gets the array in bucket
    // order and must release it.
    auto** array = static_cast<GSwitch**>(gen_alloc_hooks.calloc_fn(static_cast<u64>(count) + 1, sizeof(GSwitch*)));
    i32 i = 0;
    for (u32 b = 0; b < kBuckets; ++b) {
        for (RegistryEntry* e = g_db[b]; e != nullptr; e = e->next) array[i++] = e->gsw;
    }
    *num_switches = count;
    *gsw_array = array;
}

const char* GSwitch_ValueSourceName(const GSwitch* sw) {
    // An alias reports the source of its canonical record. A record that was never registered
    // reports its own.
    const GSwitch* real = sw->real_switch_ptr != nullptr ? sw->real_switch_ptr : sw;
    switch (real->value_source) {
        case GSW_SOURCE_COMPILED_IN: return "Compiled In";
        case GSW_SOURCE_ENVIRONMENT: return "Environment Variable";
        case GSW_SOURCE_GSW_FILE: return "GSW File";
        case GSW_SOURCE_COMMAND_LINE: return "Command Line";
        case GSW_SOURCE_COMMAND_LINE_ARG: return "Command Line Arg";
        case GSW_SOURCE_RUNTIME: return "Runtime";
        default: return "Unknown";
    }
}

void GSwitch_InitFromArgs(i32* argc, char** argv) {
    if (g_init_started) return;
    g_init_started = 1;

    GSwitch_RegisterAll();
    GSwitch_ReadGswFile();
    // By now every declared switch is registered, so any entries still pending name no switch and
    // are reported and freed.
    while (g_pending_head != nullptr) {
        PendingEntry* entry = g_pending_head;
        g_pending_head = entry->next;
        gen_warning("Unknown switch specified in .gsw file: %s\n", entry->name);
        gen_alloc_hooks.free_fn(entry->name);
        gen_alloc_hooks.free_fn(entry);
    }
    g_pending_tail = nullptr;

    static const struct {
        const char* prefix;
        u8 value;
        u32 source;
        // The -TWKArg forms, which pass_on produces, hand on unknown names silently. The plain
        // -TWKX and -TWKZ forms warn about them.
        bool report_unknown;
    } kOptions[] = {
        {"-TWKArgX", 1, GSW_SOURCE_COMMAND_LINE_ARG, false},
        {"-TWKArgZ", 0, GSW_SOURCE_COMMAND_LINE_ARG, false},
        {"-TWKX", 1, GSW_SOURCE_COMMAND_LINE, true},
        {"-TWKZ", 0, GSW_SOURCE_COMMAND_LINE, true},
    };

    i32 i = 0;
    while (argv != nullptr && i < *argc) {
        const char* arg = argv[i];
        if (arg == nullptr) break;
        // Scanning stops at "--", and every argument from there on is left untouched.
        if (std::strcmp(arg, "--") == 0) break;
        const char* name = nullptr;
        u8 value = 0;
        u32 source = 0;
        bool report_unknown = false;
        for (const auto& option : kOptions) {
            size_t n = std::strlen(option.prefix);
            if (std::strncmp(arg, option.prefix, n) == 0) {
                name = arg + n;
                value = option.value;
                source = option.source;
                report_unknown = option.report_unknown;
                break;
            }
        }
        if (name == nullptr) {
            ++i;
            continue;
        }
        // An empty name is warned about, but the argument is still removed below.
        if (name[0] == '\0') {
            gen_warning("No TWK XSwitch name specified, ignoring argument.\n");
        } else {
            GSwitch* real = registry_lookup(name);
            if (real != nullptr) {
                set_value(real, value, source);
            } else if (report_unknown) {
                gen_warning("No TWK switch found for %s, ignoring\n", name);
            }
            // Passed on whether or not the name is known here, so child processes and libraries
            // can still use it.
            pass_on(name, value);
        }
        // Shifts the later arguments left and does not advance i, because the next argument is now
        // at position i. Example: {prog, -TWKXFoo, file} with argc 3 becomes {prog, file, null}
        // with argc 2.
        for (i32 j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
        --*argc;
        argv[*argc] = nullptr;
    }

    // The release store publishes every value set above before the flag can be observed.
    __atomic_store_n(&gswitch_init_complete, static_cast<u8>(1), __ATOMIC_RELEASE);
}

GSwitchPassOn* GSwitch_PassOnOptions() { return g_passon_head; }

void GSwitch_AddArgsToArgv(i32* argc, char*** argv, bool free_old) {
    i32 extra = 0;
    for (GSwitchPassOn* e = g_passon_head; e != nullptr; e = e->next) ++extra;
    i32 old_count = *argc;
    char** old = *argv;
    auto** fresh = static_cast<char**>(
        gen_alloc_hooks.calloc_fn(static_cast<u64>(old_count) + static_cast<u64>(extra) + 1, sizeof(char*)));
    // old[0] is read, so the array must hold at least one entry.
    fresh[0] = old[0];
    i32 k = 1;
    for (GSwitchPassOn* e = g_passon_head; e != nullptr; e = e->next) fresh[k++] = gen_strdup(e->option);
    // Example: {prog, file} with the option "-TWKArgXFoo" becomes {prog, -TWKArgXFoo, file, null},
    // with argc 3.
    for (i32 j = 1; j < old_count; ++j) fresh[k++] = old[j];
    fresh[k] = nullptr;
    // Only the pointer array is released, not the strings it pointed to.
    if (free_old) gen_alloc_hooks.free_fn(old);
    *argv = fresh;
    *argc = k;
}

void GSwitch_RegisterSharedLibrary(const char* library_path, void* handle) {
    if (handle == nullptr) {
        gen_error("GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n");
        return;
    }
    typedef void (*callback_t)(const char*, i32, char**);
    auto callback = reinterpret_cast<callback_t>(dlsym(handle, "GSwitch_SORegistrationCallback"));
    // A library that does not export the callback is skipped without a message.
    if (callback == nullptr) return;
    i32 argc = 1;
    auto** argv = static_cast<char**>(gen_alloc_hooks.calloc_fn(2, sizeof(char*)));
    argv[0] = const_cast<char*>(GSwitch_ModuleFileName());
    i32 added = 0;
    // Counts the option copies that GSwitch_AddArgsToArgv will make, so exactly slots 1 through
    // added are freed afterwards. Slot 0 is the cached module name and is not freed.
    for (GSwitchPassOn* e = g_passon_head; e != nullptr; e = e->next) ++added;
    GSwitch_AddArgsToArgv(&argc, &argv, true);
    callback(library_path, argc, argv);
    for (i32 j = 1; j <= added; ++j) gen_alloc_hooks.free_fn(argv[j]);
    gen_alloc_hooks.free_fn(argv);
}

extern "C" void GSwitch_SORegistrationCallback(const char* name, i32 argc, char** argv) {
    static u8 done = 0;
    // Only the first call does any work, however many libraries call it.
    if (done) return;
    done = 1;
    // Raising argc to 1 makes sure the library's name has slot 0.
    if (argc < 1) argc = 1;
    auto** args = static_cast<char**>(gen_alloc_hooks.calloc_fn(static_cast<u64>(argc) + 1, sizeof(char*)));
    args[0] = gen_strdup(name);
    for (i32 j = 1; j < argc; ++j) args[j] = gen_strdup(argv[j]);
    i32 count = argc;
    // GSwitch_InitFromArgs removes and shifts entries in args, so this copy of the pointers keeps
    // every string reachable for freeing.
    char** original = static_cast<char**>(gen_memdup(args, sizeof(char*) * static_cast<u64>(argc)));
    GSwitch_InitFromArgs(&count, args);
    // The walk may have moved entries; release every copy made above.
    for (i32 j = 0; j < argc; ++j) gen_alloc_hooks.free_fn(original[j]);
    gen_alloc_hooks.free_fn(original);
    gen_alloc_hooks.free_fn(args);
}
