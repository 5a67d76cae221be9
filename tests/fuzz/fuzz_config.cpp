// Fuzz target for configuration files: the preprocessor (directives, macros,
// conditionals with the integer evaluator, includes) and the statement
// parser, through ConfigFile::read; a tree that was read is then dumped.
//
// The input is the file "fuzz.cfg". It is served from memory through the
// open hook, also when it includes itself; every other file is refused, so
// no input reaches the machine's own files, and commands are never run.
// A crash, a sanitizer report (leaks included, in the sanitizer build), an
// attempt to end the process, an endless loop or a block larger than the
// input can justify is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "formats/config/config_file.h"
#include "formats/config/preproc.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

[[noreturn]] void exit_is_a_finding(int code) {
    std::fprintf(stderr, "fuzz_config: a configuration file tried to end the process (exit code %d)\n", code);
    std::abort();
}
void quiet(u32, const char*, va_list) {}

FILE* open_from_memory(void*, const char* path, const char*) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (std::strcmp(base, "fuzz.cfg") != 0 || g_size == 0) return nullptr;
    return fmemopen(const_cast<uint8_t*>(g_data), g_size, "r");
}

gen_alloc_hooks_t g_base;
// No input may make the reader ask for more than this in one block (ten
// lines of macros once built a gigabyte).
constexpr u64 kMaxBlock = 64ull << 20;

void* capped_calloc(u64 count, u64 size) {
    if (count * size > kMaxBlock) __builtin_trap();
    return g_base.calloc_fn(count, size);
}
void* capped_realloc(void* block, i64 size) {
    if (u64(size) > kMaxBlock) __builtin_trap();
    return g_base.realloc_fn(block, size);
}

void read_input() {
    auto* callbacks = new PreprocessorCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                open_from_memory, nullptr);
    ConfigFile file("fuzz", callbacks, true);
    if (!file.read("fuzz.cfg")) return;
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return;
    ConfigFile::dump(&file, out, nullptr, false, nullptr);
    ConfigFile::dump(&file, out, nullptr, true, nullptr);
    std::fclose(out);
    std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    gen_message_fn_t saved_message = gen_message_hook;
    gen_exit_fn_t saved_exit = gen_exit_hook;
    gen_message_hook = quiet;
    gen_exit_hook = exit_is_a_finding;
    g_base = gen_alloc_hooks;
    gen_alloc_hooks = {capped_calloc, capped_realloc, g_base.free_fn};
    read_input();
    gen_alloc_hooks = g_base;
    gen_message_hook = saved_message;
    gen_exit_hook = saved_exit;
    return 0;
}
