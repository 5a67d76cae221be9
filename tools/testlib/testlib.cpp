// A loadable library for tests: it answers the loading process's
// registration calls by recording them, and exports functions to ask what
// was recorded.
#include <cstring>

#include "base/kitel.h"

#define TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_switch_calls = 0;
char g_switch_name[512];
int g_switch_argc = 0;
int g_log_calls = 0;
unsigned char g_log_version = 0;
}  // namespace

// Receives the process's feature-switch settings.
TESTLIB_EXPORT void GSwitch_SORegistrationCallback(const char* name, int argc, char** argv) {
    (void)argv;
    ++g_switch_calls;
    std::strncpy(g_switch_name, name ? name : "", sizeof g_switch_name - 1);
    g_switch_argc = argc;
}

// Takes part in the event logger's registration.
TESTLIB_EXPORT int KITEL_GetSharedLibraryLoggingVersion() { return 4; }

TESTLIB_EXPORT void KITEL_SharedLibraryRegistrationCallbackV2(KITEL_RegistrationBlock* block) {
    ++g_log_calls;
    if (block) g_log_version = block->version;
}

TESTLIB_EXPORT int testlib_switch_calls() { return g_switch_calls; }
TESTLIB_EXPORT const char* testlib_switch_name() { return g_switch_name; }
TESTLIB_EXPORT int testlib_switch_argc() { return g_switch_argc; }
TESTLIB_EXPORT int testlib_log_calls() { return g_log_calls; }
TESTLIB_EXPORT int testlib_add(int a, int b) { return a + b; }
TESTLIB_EXPORT int testlib_log_version() { return g_log_version; }
