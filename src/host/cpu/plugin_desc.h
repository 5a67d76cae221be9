// Trace plug-in description files: the ".udb" files under "trace/plugins" in
// the site default configuration directories that announce the trace-CPU
// libraries (one per CPU family) and the services that decode other trace
// architectures.
#pragma once

#include <string>

#include "base/gen_types.h"
#include "host/decode/decode_records.h"

enum : i32 {
    TRACE_PLUGIN_DESC_CPU = 0,           // a trace-CPU library
    TRACE_PLUGIN_DESC_ARCHITECTURE = 1,  // a trace architecture service
};

struct TracePluginDescription {
    i32 kind;
    i32 id;              // CPU major type, or trace architecture ID
    char* first;         // CPU: full library path; architecture: service name
    char* second;        // architecture: full executable path, or null
    TracePluginDescription* next;
};

// Builds both description lists on the first call (process-wide, once):
// "trace/plugins" under the site default configuration directory of install
// type 3 (library paths under install type 3's directory), then, when it
// differs, that of install type 2 (with install type 2's directory).
void loadTracePluginDescriptions();
// The library path for cpu_type's major type, or null.
const char* findTraceCpuPluginFile(const TraceCpuType& cpu_type);
// The same; when there is none, *why says which library was looked for and
// where: the description that names a library file that does not exist, or
// the directories whose descriptions name none for that type.
const char* findTraceCpuPluginFile(const TraceCpuType& cpu_type, std::string* why);
// The service name for a trace architecture (and, with exec_name, its
// executable path or null), or null.
const char* findTraceArchitectureService(i32 architecture_id, const char** exec_name);

// Reads the description files of one directory into the lists; paths named
// by the files are taken relative to install_dir. First description of an
// id wins.
void findTracePluginDescriptions(const char* dir, const char* install_dir);
// The list of a kind (newest first).
TracePluginDescription* tracePluginDescriptions(i32 kind);
// Frees both lists and lets the next lookup load them again.
void resetTracePluginDescriptions();
