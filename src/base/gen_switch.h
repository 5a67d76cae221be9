// Feature switches: named booleans with a compiled default, declared by a
// record in every source file that reads them and registered once by name.
//
// A value is overridden, in increasing order of precedence, by the environment
// variable "TWK_GSW_<name>" ("0" or "1" only), a ".gsw" file beside the module
// that holds this library, the command-line options "-TWKX<name>",
// "-TWKZ<name>", "-TWKArgX<name>", "-TWKArgZ<name>", and run-time changes.
//
// Declaring and reading a switch in a source file:
//
//     GSWITCH_DECLARE(MyNewBehaviour, 1);
//     ...
//     if (GSWITCH(MyNewBehaviour)) { ... }
//
// GSWITCH_DECLARE defines a file-local record and puts a pointer to it into
// the linker section "gswitch"; registration walks that section from
// __start_gswitch to __stop_gswitch, so every record of every linked object
// is known before the first read. A switch declared in a header gets one
// record per including source file; they all share the canonical record of
// the first one registered (same name, default, file and line required).
#pragma once

#include "base/gen_types.h"

// One record per switch name per source file that declares it.
struct GSwitch {
    const char* name;          // CamelCase, compared without regard to case
    u8 value;                  // compiled default; in the canonical record, the current value
    GSwitch* real_switch_ptr;  // canonical record of this name; null until registered
    u8 used;                   // canonical record: read at least once
    u8 registered;             // this record has been registered
    u8 used_before_init;       // canonical record: read before initialisation completed
    u32 value_source;          // canonical record: see GSwitchValueSource
    const char* file;          // declaring source file
    u32 line;                  // line of the declaration
};

// Where the current value of a switch came from (GSwitch::value_source).
enum GSwitchValueSource : u32 {
    GSW_SOURCE_COMPILED_IN = 0,       // "Compiled In"
    GSW_SOURCE_ENVIRONMENT = 1,       // "Environment Variable"
    GSW_SOURCE_GSW_FILE = 2,          // "GSW File"
    GSW_SOURCE_COMMAND_LINE = 3,      // "Command Line"
    GSW_SOURCE_COMMAND_LINE_ARG = 4,  // "Command Line Arg"
    GSW_SOURCE_RUNTIME = 5,           // "Runtime"
};

// An option text ("-TWKArgX<name>" or "-TWKArgZ<name>") to hand on to shared
// libraries, in the order the settings were made.
struct GSwitchPassOn {
    char* option;
    GSwitchPassOn* next;
};

#if defined(__has_attribute)
#if __has_attribute(retain)
#define GSWITCH_RETAIN_ __attribute__((retain))
#endif
#endif
#ifndef GSWITCH_RETAIN_
#define GSWITCH_RETAIN_
#endif

// Declares the file-local record gsw_<Name> with the given default (0 or 1)
// and enters it into the gathered table.
#define GSWITCH_DECLARE(Name, default_value)                                                   \
    static GSwitch gsw_##Name = {#Name, (u8)(default_value), nullptr, 0, 0, 0, 0, __FILE__, \
                                 (u32)__LINE__};                                           \
    __attribute__((section("gswitch"), used)) GSWITCH_RETAIN_ static GSwitch* gsw_entry_##Name = \
        &gsw_##Name

// Reads (GSWITCH) or changes (GSWITCH_SET) the switch declared in this file.
#define GSWITCH(Name) GSwitch_Get(&gsw_##Name)
#define GSWITCH_SET(Name, v) GSwitch_Set(&gsw_##Name, (u8)(v))

// Set once GSwitch_InitFromArgs has finished; never cleared.
extern u8 gswitch_init_complete;

// The read of a switch when the fast path does not apply: registers all
// records, handles unregistered records and reads before initialisation.
bool GSwitch_GetSlow(GSwitch* sw);

// Reads a switch; callers pass the address of their own record of that name.
// After initialisation a read is two flag tests, one indirection and a store.
inline bool GSwitch_Get(GSwitch* sw) {
    if (__atomic_load_n(&gswitch_init_complete, __ATOMIC_RELAXED) && sw->registered) {
        GSwitch* real = sw->real_switch_ptr;
        __atomic_store_n(&real->used, (u8)1, __ATOMIC_RELAXED);
        return __atomic_load_n(&real->value, __ATOMIC_RELAXED) != 0;
    }
    return GSwitch_GetSlow(sw);
}

// Run-time change of a switch through one of its records.
void GSwitch_Set(GSwitch* sw, u8 value);

// Run-time change by name (only after initialisation). With pass_unregistered
// set, a name that is not registered here is still passed on to children and
// libraries. Returns whether the setting was taken.
bool GSwitch_SetByName(const char* name, u8 value, bool pass_unregistered);

// The canonical record registered under the name (case-insensitive), or null.
GSwitch* GSwitch_FindByName(const char* name);

// *num_switches (set to 0 by the caller) receives the number of registered
// names and *gsw_array a new array (allocator hooks) of their canonical
// records, in registry order.
void GSwitch_GetAll(i32* num_switches, GSwitch*** gsw_array);

// Text of the canonical record's value source: "Compiled In", "Environment
// Variable", "GSW File", "Command Line", "Command Line Arg", "Runtime",
// "Unknown" for any other number.
const char* GSwitch_ValueSourceName(const GSwitch* sw);

// Initialisation, once per process: registers every record, reports unclaimed
// ".gsw" entries, applies and removes the switch options of argv (up to "--").
// A second call does nothing.
void GSwitch_InitFromArgs(i32* argc, char** argv);

// First entry of the pass-on list, or null.
GSwitchPassOn* GSwitch_PassOnOptions();

// Inserts copies of the pass-on options right after argv[0] into a new,
// null-terminated argument array; *argc >= 1 and argv[0] non-null required.
// With free_old the old array (not its strings) is released.
void GSwitch_AddArgsToArgv(i32* argc, char*** argv, bool free_old);

// Hands the process's switch settings to a shared library just loaded
// (handle from dlopen): calls its exported GSwitch_SORegistrationCallback.
void GSwitch_RegisterSharedLibrary(const char* library_path, void* handle);

// Registration of one record, and of all records of the gathered table (once).
void GSwitch_Register(GSwitch* sw);
void GSwitch_RegisterAll();

// Reads the ".gsw" file beside the module that holds this library, once.
void GSwitch_ReadGswFile();

// File name of the module (executable or shared library) that holds this
// library's code; kept for the rest of the process.
const char* GSwitch_ModuleFileName();

extern "C" {
// The receiving side of GSwitch_RegisterSharedLibrary, exported by every
// module built with this library: initialises the module's own switches from
// {name, argv[1] .. argv[argc-1]}, once per module.
__attribute__((visibility("default"))) void GSwitch_SORegistrationCallback(const char* name, i32 argc,
                                                                          char** argv);
}

// gen_debug_print (printf-style output through the debug-print hook) is
// declared with the other message output in base/gen_msg.h.
