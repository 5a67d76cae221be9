// Library start-up and shutdown.
#include "base/gen_init.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/gen_crash_signal.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_viewpath.h"
#include "base/kitel.h"
#include "base/rnedump.h"

GSWITCH_DECLARE(KitelLogArgsOnStartup, 1);

namespace {

const char kInitChannel[] = "indgeninit";
const char kArgsChannel[] = "PROGRAM_ARGS";

char* g_program_path = nullptr;
bool g_switches_initialised = false;
bool g_thread_log_created = false;
int g_exit_handler_registered = 0;
int g_shutdown_done = 0;

// The running executable's file name, however long; empty when it cannot be
// read.
std::string module_file_name() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The command line as one text: arguments separated by one space, an
// argument holding a space enclosed in double quotes.
std::string command_line_text(int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) text += ' ';
        const char* arg = argv[i];
        if (arg == nullptr || *arg == '\0') continue;
        bool quote = std::strchr(arg, ' ') != nullptr;
        if (quote) text += '"';
        text += arg;
        if (quote) text += '"';
    }
    return text;
}

}  // namespace

extern "C" {

const char* gen_program_path(void) { return g_program_path; }

void gen_set_program_path(const char* path) {
    gen_alloc_hooks.free_fn(g_program_path);
    g_program_path = path != nullptr ? gen_strdup(path) : nullptr;
}

void gen_set_memory_priority(void) {}

void gen_create_thread_log(void) { KITEL_ThreadLog(); }

void gen_init_core(int* argc, char** argv, int /*ignored*/, int view_path_mode) {
    // Before the first file is written (the event log's own, below).
    gen_start_up_signals();
    gen_set_memory_priority();
    // Sockets need no start-up here; binary is already the only file mode.

    const char* argv0 = argc != nullptr && *argc > 0 && argv != nullptr ? argv[0] : nullptr;
    std::string path;
    if (argv0 != nullptr && gen_path_is_absolute(argv0)) {
        path = argv0;
    } else {
        path = module_file_name();
    }

    const char* base = gen_path_basename(path.c_str());
    if (gen_path_has_extension(base, ".exe")) {
        char* stripped = gen_path_set_extension(base, nullptr);
        gen_setprogname(stripped);
        gen_delete(stripped);
    } else {
        gen_setprogname(base != nullptr ? base : "");
    }
    gen_set_program_path(path.c_str());

    if (!g_switches_initialised) {
        g_switches_initialised = true;
        if (argc != nullptr && argv != nullptr) {
            GSwitch_InitFromArgs(argc, argv);
        } else {
            // Without a vector the switches still get their other overrides.
            char* only[2] = {g_program_path, nullptr};
            int count = 1;
            GSwitch_InitFromArgs(&count, only);
        }
    }
    if (!g_thread_log_created) {
        g_thread_log_created = true;
        gen_create_thread_log();
    }
    gen_viewpathing(view_path_mode);
    gen_init_hook(g_program_path, 0);
}

void gen_init(int* argc, char** argv, int ignored, int view_path_mode) {
    gen_init_core(argc, argv, ignored, view_path_mode);
    if (!GSWITCH(KitelLogArgsOnStartup)) return;
    if (argc == nullptr || *argc <= 0 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return;
    std::string text = command_line_text(*argc, argv);
    KITEL_LogString(kArgsChannel, text.c_str());
}

void gen_init_from_name(const char* name, int ignored, int view_path_mode) {
    char* argv[2] = {const_cast<char*>(name), nullptr};
    int argc = 1;
    gen_init_core(&argc, argv, ignored, view_path_mode);
}

void gen_init_hook(const char* /*program_path*/, int /*ignored*/) {
    if (!g_exit_handler_registered) {
        g_exit_handler_registered = 1;
        std::atexit(gen_destruct);
    }
    RNEDump_Init();
    errno = 0;
}

void gen_destruct(void) {
    KITEL_Log(kInitChannel, "gen_destruct: entered");
    if (g_shutdown_done) {
        KITEL_Log(kInitChannel, "gen_destruct: returning early");
        return;
    }
    g_shutdown_done = 1;
    gen_vp_free_prefix_map();
    V_reset();
    KITEL_Log(kInitChannel, "gen_destruct: returning");
}

bool gen_destruct_done(void) { return g_shutdown_done != 0; }

}  // extern "C"
