// Shared libraries through dlopen/dlsym/dlclose.
#include "base/gen_shlib.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "base/gen_msg.h"
#include "base/gen_switch.h"
#include "base/kitel.h"

namespace {

// The last outcome: an error number (0 after a success) and, for failures
// that the loader describes, its text.
u32 g_last_code = 0;
// The loader's text for the last failure, or empty; when set, gen_shared_library_error hands it
// out instead of the system's text for g_last_code.
char g_last_text[512];
// The text handed out by gen_shared_library_error.
char g_error_buffer[512];

void record_success() {
    g_last_code = 0;
    g_last_text[0] = 0;
}

// Records a failure from dlerror's text (fallback: errno, else EINVAL).
void record_failure(const char* text, int err) {
    // A failure whose errno is 0 is still recorded as EINVAL, so a recorded failure never reads as
    // code 0.
    g_last_code = static_cast<u32>(err ? err : EINVAL);
    if (text) {
        // strncpy leaves no terminator when the text fills the buffer; the next line adds one,
        // cutting longer texts to 511 characters.
        std::strncpy(g_last_text, text, sizeof g_last_text - 1);
        g_last_text[sizeof g_last_text - 1] = 0;
    } else {
        g_last_text[0] = 0;
    }
}

}  // namespace

void* twk_open_shared_library(const char* path) {
    KITEL_EnterScopePrintf(&KITEL_StackScope, "twk_open_shared_library: %s", path ? path : "(null)");
    void* handle = nullptr;
    if (!path || !*path) {
        record_failure("no library path given", EINVAL);
    } else {
        // errno and the loader's pending message are cleared first, so what is read after dlopen
        // describes this load alone.
        errno = 0;
        dlerror();
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        // errno is saved before record_failure's dlerror call can change it.
        int err = errno;
        if (handle) {
            record_success();
        } else {
            record_failure(dlerror(), err);
        }
    }
    // Only a library that loaded is handed the feature-switch settings and then the logger, each
    // inside its own trace scope.
    if (handle) {
        KITEL_EnterScope(&KITEL_StackScope, "twk_open_shared_library: GSwitch_RegisterSharedLibrary");
        GSwitch_RegisterSharedLibrary(path, handle);
        KITEL_LeaveScope(&KITEL_StackScope);
        KITEL_EnterScope(&KITEL_StackScope, "twk_open_shared_library: TWKLog_RegisterSharedLibrary");
        TWKLog_RegisterSharedLibrary(handle);
        KITEL_LeaveScope(&KITEL_StackScope);
    }
    KITEL_LeaveScope(&KITEL_StackScope);
    return handle;
}

void* twk_get_shared_library_func_ptr(void* handle, const char* name) {
    KITEL_EnterScopePrintf(&KITEL_StackScope, "twk_get_shared_library_func_ptr: %s", name ? name : "(null)");
    void* fn = nullptr;
    if (!handle || !name) {
        // dlsym would read a null handle as the whole process's scope.
        record_failure(!handle ? "invalid library handle" : "no symbol name given", EINVAL);
    } else {
        // A symbol whose value is null also gives a null fn; clearing dlerror first lets a fresh
        // text tell a failed lookup from that case.
        dlerror();
        fn = dlsym(handle, name);
        const char* text = dlerror();
        if (fn) {
            record_success();
        } else {
            record_failure(text ? text : "symbol has the value null", ENOENT);
        }
    }
    KITEL_LeaveScope(&KITEL_StackScope);
    return fn;
}

void* twk_resolve_shared_library_func(void* handle, const char* name) {
    void* fn = twk_get_shared_library_func_ptr(handle, name);
    if (!fn) gen_error("Could not resolve \"%s\"", name ? name : "(null)");
    return fn;
}

bool twk_close_shared_library(void* handle) {
    if (!handle) {
        record_failure("invalid library handle", EINVAL);
        return false;
    }
    dlerror();
    if (dlclose(handle) == 0) {
        record_success();
        return true;
    }
    // A failed unload is always recorded as EINVAL, with the loader's text when it gives one.
    record_failure(dlerror(), EINVAL);
    return false;
}

const char* gen_shared_library_error(void) {
    if (g_last_text[0]) {
        // Both buffers are 512 bytes, so the whole text, terminator included, is copied.
        std::memcpy(g_error_buffer, g_last_text, sizeof g_error_buffer);
    } else {
        // The system's text for the number; glibc answers "Unknown error N"
        // for numbers it has none for.
        char buf[256];
        const char* text = strerror_r(static_cast<int>(g_last_code), buf, sizeof buf);
        if (!text || std::strncmp(text, "Unknown error", 13) == 0) {
            gen_snprintf(g_error_buffer, sizeof g_error_buffer, "Unknown dynamic library error: %d",
                         static_cast<int>(g_last_code));
        } else {
            gen_snprintf(g_error_buffer, sizeof g_error_buffer, "%s", text);
        }
    }
    // Reading clears the record: a second call with no new failure describes code 0.
    g_last_code = 0;
    g_last_text[0] = 0;
    return g_error_buffer;
}

void gen_shared_library_set_error(u32 code) {
    g_last_code = code;
    // With the text cleared, gen_shared_library_error describes the failure by the system's text
    // for code.
    g_last_text[0] = 0;
}
