// Loading shared libraries at run time, looking up their entry points,
// unloading them, and the text of the last failure.
//
// A library opened here is handed the process's feature-switch settings and
// its event logger at once, so that it behaves like part of the process.
// Failures give null or false; the reason stays recorded until
// gen_shared_library_error takes it.
#pragma once

#include "base/gen_types.h"

extern "C" {

// Loads the library (dlopen, symbols resolved at once, kept local). On
// success hands it the feature-switch settings and the event logger. Null
// when the load failed (nothing is handed over then).
void* twk_open_shared_library(const char* path);
// The address of an exported name, or null (a null handle gives null).
void* twk_get_shared_library_func_ptr(void* handle, const char* name);
// The same; a null result is also reported as the error
// "Could not resolve \"<name>\"".
void* twk_resolve_shared_library_func(void* handle, const char* name);
// Unloads the library; true on success (a null handle gives false).
bool twk_close_shared_library(void* handle);

// The text of the last failure of the four calls above (or the system's text
// for the recorded error number), in a buffer that the next call
// overwrites; "Unknown dynamic library error: <n>" for a number the system
// has no text for. The recorded error is cleared (later calls describe
// error 0 until another failure).
const char* gen_shared_library_error(void);
// Records an error number with no text of its own, as the calls above do.
void gen_shared_library_set_error(u32 code);

}  // extern "C"
