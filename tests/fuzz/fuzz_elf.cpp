// Fuzz target for the ELF library and the ELF reader: every input is an
// untrusted file.
//
// The input is read through the library's table readers and through an
// elf_reader (address lookups, strings, symbol maps, relocations), once with
// the error flag registered and once without. A damaged file must come back
// as an error: any attempt to end the process (the exit hook) is a finding,
// as is a crash, a sanitizer report, an allocation the file cannot justify,
// a leak or an endless loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "formats/elf/elf_reader.h"
#include "formats/elf/genelf.h"

namespace {

[[noreturn]] void exit_is_a_finding(int code) {
    std::fprintf(stderr, "fuzz_elf: the ELF layer tried to end the process (exit code %d)\n", code);
    std::abort();
}
void quiet(u32, const char*, va_list) {}

// Blocks allocated while an input runs: whatever is left when it is done is
// a leak.
std::unordered_set<void*>* g_live = nullptr;
gen_alloc_hooks_t g_base;
// No input may make the library ask for more than this in one block: every
// table is bounded by the size of the file.
constexpr u64 kMaxBlock = 64ull << 20;
// The set's own nodes are allocated through the same hooks: not tracked.
bool g_in_hook = false;

void remember(void* p) {
    if (!p || !g_live || g_in_hook) return;
    g_in_hook = true;
    g_live->insert(p);
    g_in_hook = false;
}
void forget(void* p) {
    if (!p || !g_live || g_in_hook) return;
    g_in_hook = true;
    g_live->erase(p);
    g_in_hook = false;
}

void* track_calloc(u64 count, u64 size) {
    if (count * size > kMaxBlock) __builtin_trap();
    void* p = g_base.calloc_fn(count, size);
    remember(p);
    return p;
}
void* track_realloc(void* block, i64 size) {
    if (u64(size) > kMaxBlock) __builtin_trap();
    forget(block);
    void* p = g_base.realloc_fn(block, size);
    remember(p);
    return p;
}
void track_free(void* block) {
    forget(block);
    g_base.free_fn(block);
}

void exercise_reader(FILE* f, size_t size) {
    int error = 0;
    elf_reader* r = elf_reader::fromStream(f, &error, "fuzz.elf", false);
    if (!r) return;
    r->typeName();
    u32 index = 0;
    r->findSectionByName(&index, ".text");
    for (u64 a : {0ull, 0x1000ull, 0x8000ull, 0x10000ull}) {
        elf_position p;
        r->addressToSectionOffset(&p, a, -1);
        r->positionToAddress(p);
    }
    if (r->section_count > 0) r->segmentAtFileOffset(r->section_headers[r->section_count - 1].sh_offset);
    for (u32 s = 0; s < r->section_count && s < 8; s++) {
        if (r->seek_to_position(int(s), 0)) {
            char buf[16];
            r->readString(buf, sizeof buf);
            r->alignPosition(4);
        }
        elf_relocation_table t(r);
        if (t.load(s) && r->seek_to_position(int(s), 0)) {
            elf_reference ref;
            t.readWord32(&ref);
        }
    }
    r->seekToFileOffset(size / 2);
    elf_symbol_name_map names;
    elf_symbol_address_map addrs;
    r->buildSymbolMaps(&names, &addrs);
    r->buildDynamicSymbolMaps(&names, nullptr);
    if (r->symbols && r->symbols->static_count > 0) {
        elf_position p;
        r->symbolToPosition(&p, r->symbolAt(r->symbols->static_count - 1), 0);
        elf_nearest_symbol(&addrs, r, p);
    }
    elf_reader::destroy(r, 3);
}

void exercise_library(FILE* f) {
    Elf64_Sym* syms = nullptr;
    char* strings = nullptr;
    std::rewind(f);
    if (genelf_read_symtab(f, &syms, &strings)) {
        gen_alloc_hooks.free_fn(syms);
        gen_alloc_hooks.free_fn(strings);
    }
    std::rewind(f);
    u64* offsets = nullptr;
    char* block = nullptr;
    u64 block_size = 0;
    u8* flags = nullptr;
    if (elf_read_symbol_names(f, &offsets, &block, &block_size, 15, &flags)) {
        gen_alloc_hooks.free_fn(offsets);
        gen_alloc_hooks.free_fn(block);
        gen_alloc_hooks.free_fn(flags);
    }
    std::rewind(f);
    u64 size = 0;
    void* data = nullptr;
    if (genelf_read_section_by_name(f, ".data", 0, &size, &data) == 0) gen_alloc_hooks.free_fn(data);
    std::rewind(f);
    genelf_is_elf_archive(f, "fuzz.a");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    int flag = 0;
    genelf_set_error_flag(&flag);
    gen_message_fn_t saved_message = gen_message_hook;
    gen_exit_fn_t saved_exit = gen_exit_hook;
    gen_message_hook = quiet;
    gen_exit_hook = exit_is_a_finding;
    std::unordered_set<void*> live;
    g_base = gen_alloc_hooks;
    g_live = &live;
    gen_alloc_hooks = {track_calloc, track_realloc, track_free};

    for (int pass = 0; pass < 2; pass++) {
        // Second pass: without the error flag; failures still come back.
        if (pass == 1) genelf_set_error_flag(nullptr);
        std::rewind(f);
        exercise_reader(f, size);
        exercise_library(f);
    }
    if (!live.empty()) {
        std::fprintf(stderr, "fuzz_elf: %zu blocks left allocated\n", live.size());
        std::abort();
    }

    gen_alloc_hooks = g_base;
    g_live = nullptr;
    gen_message_hook = saved_message;
    gen_exit_hook = saved_exit;
    genelf_set_error_flag(nullptr);
    genelf_forget_stream(f);
    std::fclose(f);
    return 0;
}
