// genelf: symbols, SYMTAB_SHNDX, relocations, ar archives, line fixes and the
// extractions of a file's symbol table.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "formats/elf/genelf.h"
#include "formats/elf/genelf_internal.h"

namespace {

// Returns v unchanged when it fits in 32 bits; a larger value is first reported through
// genelf_overflow, and the return still truncates it to its low 32 bits.
u32 narrow32(u64 v) {
    if (v > 0xFFFFFFFFull) genelf_overflow();
    return u32(v);
}

// Compares only strlen(prefix) bytes, so any text after the prefix is ignored; for example
// "__T_abc" starts with "__T_".
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }



}  // namespace

// ---------------------------------------------------------------------------
// Section index forms
// ---------------------------------------------------------------------------

u32 genelf_shndx_from_file(u32 v) {
    // Indices below SHN_LORESERVE pass through unchanged. Reserved 16-bit values are moved to the
    // top of the 32-bit range, for example 0xFFF1 becomes 0xFFFFFFF1, so they cannot collide with
    // large real indices taken from a SYMTAB_SHNDX table.
    if (v < SHN_LORESERVE) return v;
    if (v <= 0xFFFF) return v + 0xFFFF0000u;
    // Values above 0xFFFF cannot come from a 16-bit st_shndx, so they are rejected and SHN_UNDEF
    // is returned.
    genelf_error("Invalid section", nullptr);
    return SHN_UNDEF;
}

// This is the inverse of genelf_shndx_from_file: 0xFFFFFFF1 goes back to 0xFFF1, and every value
// below 0xFFFF0000 is returned as is.
u32 genelf_shndx_to_file(u32 v) { return v >= 0xFFFF0000u ? v - 0xFFFF0000u : v; }

// ---------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------

namespace {

// A symbol table of either class; an extended section index fails it, since
// these readers have no SYMTAB_SHNDX section to look it up in.
template <class Sym>
Sym* read_symbols(FILE* f, Sym* out, u64 count, u64 offset, u64 entsize, const char* who) {
    // A null stream or a zero count yields nullptr, even when the caller supplied out.
    if (!f || count == 0) return nullptr;
    // The offset is compared with GENELF_NO_SEEK64, and the result is passed on as the flag
    // genelf_read_records takes.
    Sym* s = genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, entsize);
    for (u64 i = 0; s && i < count; i++) {
        if (s[i].st_shndx == SHN_XINDEX) {
            genelf_error(who, nullptr);
            // The array is released only when out was null, that is, when this call obtained it; a
            // caller's buffer is left to the caller.
            if (!out) genelf_release(s);
            return nullptr;
        }
    }
    return s;
}

}  // namespace

Elf32_Sym* elf_readsymbol(FILE* f, Elf32_Sym* out, u64 count, u64 offset, u64 entsize) {
    return read_symbols(f, out, count, offset, entsize, "elf_readsymbol: symbol requires SYMTAB_SHNDX section");
}

Elf64_Sym* elf64_readsymbol(FILE* f, Elf64_Sym* out, u64 count, u64 offset, u64 entsize) {
    return read_symbols(f, out, count, offset, entsize, "elf64_readsymbol: symbol requires SYMTAB_SHNDX section");
}

Elf32_Sym* elf_read_one_symbol(FILE* f, Elf32_Sym* out, u64 entsize) {
    if (!f || !out) return nullptr;
    // An entsize of 0 falls back to the 16-byte Elf32_Sym record; a nonzero entsize smaller than
    // the record is refused.
    if (entsize == 0) entsize = 16;
    if (entsize < 16) return nullptr;
    genelf_read_record(f, out);
    // Skipping the extra bytes leaves the stream at the next entry: with entsize 20, 16 bytes are
    // read and 4 are skipped.
    genelf_skip(f, entsize - 16);
    return out;
}

Elf64_Sym* elf64_read_one_symbol(FILE* f, Elf64_Sym* out, u64 entsize) {
    if (!f || !out) return nullptr;
    if (entsize == 0) entsize = 24;
    if (entsize < 24) return nullptr;
    genelf_read_record(f, out);
    genelf_skip(f, entsize - 24);
    return out;
}

Elf64_Sym* genelf_readsymbol(FILE* f, Elf64_Sym* out, u64 count, u64 offset, u64 entsize, int bits) {
    if (bits == 64) return elf64_readsymbol(f, out, count, offset, entsize);
    if (bits != 32) return nullptr;
    // The 32-bit path rejects an entsize wider than 32 bits before reading anything.
    if (entsize > 0xFFFFFFFFull) {
        genelf_overflow();
        return nullptr;
    }
    // The 32-bit records are read into a temporary array and widened into out, and the temporary
    // is released whatever the conversion returns.
    Elf32_Sym* raw = elf_readsymbol(f, nullptr, count, offset, entsize);
    if (!raw) return nullptr;
    Elf64_Sym* wide = elf32to64_symbol(out, raw, count);
    genelf_release(raw);
    return wide;
}

genelf_xsymbol* genelf_read_one_symbol(FILE* f, genelf_xsymbol* out, u64 entsize, int bits, u32 xindex) {
    Elf64_Sym s;
    if (bits == 64) {
        if (!elf64_read_one_symbol(f, &s, entsize)) return nullptr;
    } else if (bits == 32) {
        Elf32_Sym s32;
        if (!elf_read_one_symbol(f, &s32, entsize)) return nullptr;
        elf32to64_symbol(&s, &s32, 1);
    } else {
        genelf_bad_elfbits();
        return nullptr;
    }
    // An xindex below SHN_LORESERVE, such as the 0 passed when no SYMTAB_SHNDX entry exists,
    // counts as no mapping for an SHN_XINDEX symbol.
    if (s.st_shndx == SHN_XINDEX && xindex < SHN_LORESERVE) {
        genelf_error("symbol requires SYMTAB_SHNDX mapping", nullptr);
        return nullptr;
    }
    genelf_xsymbol* x = out ? out : static_cast<genelf_xsymbol*>(genelf_malloc(sizeof(genelf_xsymbol)));
    if (!x) return nullptr;
    x->st_name = s.st_name;
    x->st_info = s.st_info;
    x->st_other = s.st_other;
    x->st_value = s.st_value;
    x->st_size = s.st_size;
    // An extended index is stored exactly as given; only 16-bit file values go through
    // genelf_shndx_from_file.
    if (s.st_shndx == SHN_XINDEX) {
        x->st_shndx = xindex;
    } else {
        x->st_shndx = genelf_shndx_from_file(s.st_shndx);
    }
    return x;
}

u32* genelf_read_symtab_shndx(const char* /*name*/, FILE* f, u64 base, const genelf_xheader* header,
                              const Elf64_Shdr* headers, u32 symtab, u64* count) {
    if (count) *count = 0;
    if (!f || !header || !headers) return nullptr;
    // Returns the first SYMTAB_SHNDX section whose sh_link names the given symbol table, or
    // nullptr when there is none.
    for (u32 i = 0; i < header->e_shnum; i++) {
        const Elf64_Shdr& s = headers[i];
        if (s.sh_type != SHT_SYMTAB_SHNDX || s.sh_link != symtab) continue;
        // Each entry is a 4-byte section index, so an sh_size of 40 gives 10 entries.
        u64 n = s.sh_size / 4;
        if (n == 0) return nullptr;
        // The stream position is saved here and restored on every later exit, so a caller reading
        // symbols sequentially can continue where it stopped.
        i64 saved = gen_ftell64(f);
        u64 at = base + s.sh_offset;
        // Values beyond the end of the file: treated as missing.
        i64 end = -1;
        if (saved >= 0 && gen_fseek64(f, 0, SEEK_END) == 0) end = gen_ftell64(f);
        // If the file end is known, the table must fit before it: with at=1000, end=1030 and n=10,
        // only 7 entries fit, so nullptr is returned. When ftell fails, end stays -1 and only the
        // INT64_MAX check applies.
        if (at > u64(INT64_MAX) || (end >= 0 && (at > u64(end) || n > (u64(end) - at) / 4))) {
            if (saved >= 0) genelf_seek(f, u64(saved));
            return nullptr;
        }
        genelf_seek(f, at);
        u32* v = static_cast<u32*>(genelf_malloc(n * 4));
        if (v) {
            for (u64 k = 0; k < n; k++) v[k] = genelf_read_u32(f);
            // count is set only when the allocation succeeds, so a failed allocation reports 0
            // entries.
            if (count) *count = n;
        }
        if (saved >= 0) genelf_seek(f, u64(saved));
        return v;
    }
    return nullptr;
}

genelf_xsymbol* genelf_read_section_symbols(const char* name, FILE* f, u64 base, genelf_xsymbol* out,
                                            const genelf_xheader* header, const Elf64_Shdr* headers,
                                            u32 index, int bits, u64* count) {
    if (count) *count = 0;
    if (!f || !header || !headers || index >= header->e_shnum) return nullptr;
    if (bits != 32 && bits != 64) {
        genelf_bad_elfbits();
        return nullptr;
    }
    const Elf64_Shdr& s = headers[index];
    // A zero sh_entsize defaults to the record size for the class (16 or 24); a smaller nonzero
    // size is refused.
    u64 entsize = s.sh_entsize ? s.sh_entsize : (bits == 32 ? 16 : 24);
    if (entsize < (bits == 32 ? 16u : 24u)) return nullptr;
    u64 n = s.sh_size / entsize;
    if (count) *count = n;
    // An empty table returns out unchanged with *count at 0.
    if (n == 0) return out;
    u64 at = base + s.sh_offset;
    // The whole table must be in range before anything is allocated; on failure *count is reset to
    // 0.
    if (!genelf_seek_table(f, at, false, n, entsize, bits == 32 ? 16 : 24)) {
        if (count) *count = 0;
        return nullptr;
    }
    genelf_xsymbol* x = static_cast<genelf_xsymbol*>(genelf_alloc_array(out, n, sizeof(genelf_xsymbol)));
    if (!x) {
        if (count) *count = 0;
        return nullptr;
    }
    genelf_seek(f, at);
    u32* xvalues = nullptr;
    u64 xcount = 0;
    // The SYMTAB_SHNDX table is read at most once, on the first SHN_XINDEX symbol. Its reader
    // restores the stream position, so the loop resumes at the next symbol.
    bool xread = false;
    for (u64 i = 0; i < n; i++) {
        Elf64_Sym r;
        if (bits == 64) {
            elf64_read_one_symbol(f, &r, entsize);
        } else {
            Elf32_Sym r32;
            elf_read_one_symbol(f, &r32, entsize);
            elf32to64_symbol(&r, &r32, 1);
        }
        x[i].st_name = r.st_name;
        x[i].st_info = r.st_info;
        x[i].st_other = r.st_other;
        x[i].st_value = r.st_value;
        x[i].st_size = r.st_size;
        if (r.st_shndx == SHN_XINDEX) {
            if (!xread) {
                xvalues = genelf_read_symtab_shndx(name, f, base, header, headers, index, &xcount);
                xread = true;
            }
            // A SYMTAB_SHNDX table too short for this symbol counts as missing.
            if (!xvalues || i >= xcount) {
                genelf_error("symbol requires SYMTAB_SHNDX mapping", nullptr);
                genelf_release(xvalues);
                if (!out) genelf_release(x);
                if (count) *count = 0;
                return nullptr;
            }
            // SYMTAB_SHNDX entries run parallel to the symbol table, so symbol i takes entry i.
            x[i].st_shndx = xvalues[i];
        } else {
            x[i].st_shndx = genelf_shndx_from_file(r.st_shndx);
        }
    }
    genelf_release(xvalues);
    return x;
}

Elf64_Sym* genelf_xsymbols_to_elf64(Elf64_Sym* out, const genelf_xsymbol* in, u64 count, u32* shndx_out) {
    if (!in || count == 0) return out;
    Elf64_Sym* s = static_cast<Elf64_Sym*>(genelf_alloc_array(out, count, sizeof(Elf64_Sym)));
    if (!s) return nullptr;
    for (u64 i = 0; i < count; i++) {
        s[i].st_name = in[i].st_name;
        s[i].st_info = in[i].st_info;
        s[i].st_other = in[i].st_other;
        s[i].st_value = in[i].st_value;
        s[i].st_size = in[i].st_size;
        u32 v = in[i].st_shndx;
        // Real indices below SHN_LORESERVE and the mapped reserved values (at or above 0xFFFF0000)
        // both fit in 16 bits once converted. For example, 0xFFFFFFF1 is written as 0xFFF1.
        if (v < SHN_LORESERVE || genelf_shndx_to_file(v) != v) {
            s[i].st_shndx = u16(genelf_shndx_to_file(v));
            if (shndx_out) shndx_out[i] = 0;
        } else {
            // Any other value, for example 70000, needs SHN_XINDEX in st_shndx and the real index
            // in shndx_out[i]. Without shndx_out the whole conversion fails.
            if (!shndx_out) {
                genelf_error("symbol requires SYMTAB_SHNDX section", nullptr);
                if (!out) genelf_release(s);
                return nullptr;
            }
            s[i].st_shndx = SHN_XINDEX;
            shndx_out[i] = v;
        }
    }
    return s;
}

Elf64_Sym* elf32to64_symbol(Elf64_Sym* out, const Elf32_Sym* in, u64 count) {
    return genelf_convert_records(out, in, count);
}

Elf32_Sym* elf64to32_symbol(const Elf64_Sym* in, u64 count) {
    // An empty input gives nullptr, and the narrowed array is always newly obtained; the caller
    // releases it.
    if (!in || count == 0) return nullptr;
    return genelf_convert_records(static_cast<Elf32_Sym*>(nullptr), in, count);
}

int elf_writesymbol_n(FILE* f, const Elf32_Sym* s, u64 count) { return genelf_write_records(f, s, count); }

int elf_writesymbol(FILE* f, const Elf32_Sym* s, u32 count) { return elf_writesymbol_n(f, s, count); }

int elf64_writesymbol(FILE* f, const Elf64_Sym* s, u64 count) { return genelf_write_records(f, s, count); }

int genelf_writesymbol(FILE* f, const Elf64_Sym* s, u64 count, int bits) {
    if (bits == 64) return elf64_writesymbol(f, s, count);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    // A count beyond 32 bits is reported through genelf_overflow, but the write is not stopped
    // there.
    if (count > 0xFFFFFFFFull) genelf_overflow();
    // Nothing to write counts as success (1).
    if (!s || count == 0) return 1;
    Elf32_Sym* narrow = elf64to32_symbol(s, count);
    int rc = elf_writesymbol_n(f, narrow, count);
    genelf_release(narrow);
    return rc;
}

namespace {

// The first section whose name is `name`, or -1.
i64 section_named(const Elf64_Shdr* sh, u32 n, const char* names, u64 names_size, const char* name) {
    // A linear scan that returns the first match, so a duplicate section name later in the table
    // is never found.
    for (u32 i = 0; i < n; i++) {
        const char* nm = genelf_name_in_table(names, names_size, sh[i]);
        if (nm && std::strcmp(nm, name) == 0) return i;
    }
    return -1;
}

}  // namespace

u64 genelf_read_symtab(FILE* f, Elf64_Sym** symbols, char** strings) {
    if (!f || !symbols || !strings) return 0;
    u64 start = 0;
    int bits = 0;
    genelf_xheader xh;
    Elf64_Shdr* sh = nullptr;
    char* names = nullptr;
    u32 n = genelf_load_sections(f, &start, &bits, &xh, &sh, &names);
    if (n == 0) return 0;
    u64 names_size = sh[xh.e_shstrndx].sh_size;
    u64 minimum = bits == 32 ? 16 : 24;
    Elf64_Sym* syms = nullptr;
    char* strs = nullptr;
    u64 count = 0;
    i64 t = section_named(sh, n, names, names_size, ".symtab");
    // .symtab is preferred; .dynsym is used only when there is no .symtab.
    if (t < 0) t = section_named(sh, n, names, names_size, ".dynsym");
    // A nonzero sh_entsize below the record size skips the table entirely, so the call ends up
    // returning 0.
    if (t >= 0 && (sh[t].sh_entsize == 0 || sh[t].sh_entsize >= minimum)) {
        const Elf64_Shdr& s = sh[t];
        u64 entsize = s.sh_entsize ? s.sh_entsize : minimum;
        count = s.sh_size / entsize;
        u64 at = start + s.sh_offset;
        if (bits == 32) {
            // Offsets and entry sizes for a 32-bit file must fit in 32 bits; otherwise the
            // overflow is reported and no symbols are read.
            if (at > 0xFFFFFFFFull || entsize > 0xFFFFFFFFull) {
                genelf_overflow();
            } else {
                Elf32_Sym* raw = elf_readsymbol(f, nullptr, count, at, entsize);
                if (raw) syms = elf32to64_symbol(nullptr, raw, count);
                genelf_release(raw);
            }
        } else {
            syms = elf64_readsymbol(f, nullptr, count, at, entsize);
        }
        // The string table comes from the section named by sh_link; an out-of-range link leaves
        // strs null, and the call fails.
        if (syms && s.sh_link < n) strs = genelf_read_table(f, start + sh[s.sh_link].sh_offset, sh[s.sh_link].sh_size);
    }
    genelf_release(sh);
    genelf_release(names);
    // The result is all or nothing: both outputs are set and owned by the caller, or both are null
    // and 0 is returned.
    if (!syms || !strs) {
        genelf_release(syms);
        genelf_release(strs);
        *symbols = nullptr;
        *strings = nullptr;
        return 0;
    }
    *symbols = syms;
    *strings = strs;
    return count;
}

u64 elf_read_symbol_and_string_table(FILE* f, Elf32_Sym** symbols, char** strings) {
    if (!f || !symbols || !strings) return 0;
    Elf64_Sym* wide = nullptr;
    u64 n = genelf_read_symtab(f, &wide, strings);
    if (n == 0) return 0;
    // The symbols are narrowed into a new array. If that allocation fails, the string table that
    // genelf_read_symtab handed over is released too, so no partial result escapes.
    Elf32_Sym* s = static_cast<Elf32_Sym*>(genelf_alloc_array(nullptr, n, sizeof(Elf32_Sym)));
    if (!s) {
        genelf_release(wide);
        genelf_release(*strings);
        *strings = nullptr;
        return 0;
    }
    for (u64 i = 0; i < n; i++) {
        s[i].st_name = wide[i].st_name;
        s[i].st_info = wide[i].st_info;
        s[i].st_other = wide[i].st_other;
        s[i].st_shndx = wide[i].st_shndx;
        // Values or sizes wider than 32 bits go through genelf_overflow.
        s[i].st_value = narrow32(wide[i].st_value);
        s[i].st_size = narrow32(wide[i].st_size);
    }
    genelf_release(wide);
    *symbols = s;
    return n;
}

// ---------------------------------------------------------------------------
// Names of the defined global symbols
// ---------------------------------------------------------------------------

bool genelf_is_compiler_symbol(const char* name) {
    if (!name) return false;
    static const char* const prefixes[] = {"__TID_", "__T_", "__LSG_", "__SDG_"};
    for (const char* p : prefixes) {
        if (starts_with(name, p)) return true;
    }
    // A prefix also matches after one leading '_' or '.', so both "___T_x" and ".__LSG_y" count.
    // Names shorter than 2 characters skip this second check.
    if (std::strlen(name) >= 2 && (name[0] == '_' || name[0] == '.')) {
        for (const char* p : prefixes) {
            if (starts_with(name + 1, p)) return true;
        }
    }
    return false;
}

bool genelf_is_linkonce_section(const char* name) { return name && starts_with(name, ".twk.linkonce."); }

bool genelf_is_caller_callee_symbol(const char* name) {
    if (!name) return false;
    for (const char* p : {"__caller.", "__callee."}) {
        // Only a leading '_' is allowed before these prefixes, not a '.' as in
        // genelf_is_compiler_symbol.
        if (starts_with(name, p) || (name[0] == '_' && starts_with(name + 1, p))) return true;
    }
    return false;
}

bool genelf_is_lxtda_symbol(const char* name) { return name && starts_with(name, "..lxtda"); }

namespace {

bool is_excluded_dot_name(const char* name) {
    // The || stops at the first character, so name[1] is read only once name[0] is '.'. Only names
    // that start with ".." are tested against the tails, so "..bof1" is excluded but ".bof" is
    // not.
    if (name[0] != '.' || name[1] != '.') return false;
    static const char* const tails[] = {"bof", "eof", "bdt", "edt", "tw.f", "lin"};
    for (const char* t : tails) {
        if (starts_with(name + 2, t)) return true;
    }
    return false;
}

}  // namespace

u64 elf_read_symbol_names(FILE* f, u64** offsets, char** block, u64* block_size, u32 options, u8** flags) {
    // block and block_size must be given together or left out together. With both null, the call
    // only counts the matching symbols and hands back no arrays.
    if (!f || !offsets || (block == nullptr) != (block_size == nullptr)) {
        genelf_error("invalid invocation of elf_read_symbol_names()", nullptr);
        return 0;
    }
    u64 start = 0;
    int bits = 0;
    genelf_xheader xh;
    Elf64_Shdr* sh = nullptr;
    char* names = nullptr;
    u32 n = genelf_load_sections(f, &start, &bits, &xh, &sh, &names);
    if (n == 0) return 0;
    u64 names_size = sh[xh.e_shstrndx].sh_size;
    u64 minimum = bits == 32 ? 16 : 24;
    char* strs = nullptr;
    u64 strs_size = 0;
    u32* xvalues = nullptr;
    u64 xcount = 0;
    u32* name_offsets = nullptr;
    u8* flag_bytes = nullptr;
    u64 kept = 0;
    i64 t = section_named(sh, n, names, names_size, ".symtab");
    // Only .symtab is used here, with no .dynsym fallback, and a zero sh_entsize is refused,
    // unlike in genelf_read_symtab.
    if (t >= 0 && sh[t].sh_link < n && sh[t].sh_entsize >= minimum) {
        const Elf64_Shdr& s = sh[t];
        const Elf64_Shdr& st = sh[s.sh_link];
        strs = genelf_read_table(f, start + st.sh_offset, st.sh_size);
        strs_size = st.sh_size;
        u64 count = s.sh_size / s.sh_entsize;
        if (strs && count > 0 && genelf_seek_table(f, start + s.sh_offset, false, count, s.sh_entsize, minimum)) {
            // Missing or short SYMTAB_SHNDX data leaves xvalues null or xcount small. Symbols past
            // xcount then get xindex 0, which genelf_read_one_symbol treats as no mapping.
            xvalues = genelf_read_symtab_shndx(nullptr, f, start, &xh, sh, u32(t), &xcount);
            name_offsets = static_cast<u32*>(genelf_malloc(count * 4));
            flag_bytes = static_cast<u8*>(genelf_malloc(count));
            if (name_offsets && flag_bytes) {
                genelf_seek(f, start + s.sh_offset);
                for (u64 i = 0; i < count; i++) {
                    genelf_xsymbol x;
                    genelf_read_one_symbol(f, &x, s.sh_entsize, bits, i < xcount ? xvalues[i] : 0);
                    u8 bind = x.st_info >> 4;
                    // Only global and weak symbols with a nonzero section index are kept, so
                    // undefined references are dropped.
                    if ((bind != STB_GLOBAL && bind != STB_WEAK) || x.st_shndx == 0) continue;
                    // Names outside the string table are not taken.
                    if (x.st_name >= strs_size) continue;
                    const char* nm = strs + x.st_name;
                    if (is_excluded_dot_name(nm)) continue;
                    u8 fl = 0;
                    // Flag bits per kept name: 1 for compiler names, 2 for a section in
                    // .twk.linkonce., 4 for caller/callee names and 8 for ..lxtda names, each
                    // tested only when its option bit is set.
                    if ((options & GENELF_SYMFLAG_COMPILER) && genelf_is_compiler_symbol(nm)) fl |= 1;
                    if (options & GENELF_SYMFLAG_LINKONCE) {
                        // Reserved (mapped) indices and indices at or past the section count have
                        // no section name, so the linkonce test receives nullptr and fails.
                        bool reserved = genelf_shndx_to_file(x.st_shndx) != x.st_shndx;
                        const char* secname =
                            !reserved && x.st_shndx < n ? genelf_name_in_table(names, names_size, sh[x.st_shndx]) : nullptr;
                        if (genelf_is_linkonce_section(secname)) fl |= 2;
                    }
                    if ((options & GENELF_SYMFLAG_CALLER_CALLEE) && genelf_is_caller_callee_symbol(nm)) fl |= 4;
                    if ((options & GENELF_SYMFLAG_LXTDA) && genelf_is_lxtda_symbol(nm)) fl |= 8;
                    name_offsets[kept] = x.st_name;
                    flag_bytes[kept] = fl;
                    kept++;
                }
            } else {
                // If either working array could not be allocated, nothing is reported as kept.
                kept = 0;
            }
        }
    }
    u64 result = kept;
    if (kept > 0 && block) {
        // The output arrays are allocated only when the caller asked for the name block; flags is
        // filled only in that case too.
        u64* offs = static_cast<u64*>(genelf_malloc(kept * 8));
        if (!offs) {
            result = 0;
        } else {
            if (flags) {
                u8* fl = static_cast<u8*>(genelf_malloc(kept));
                if (fl) std::memcpy(fl, flag_bytes, size_t(kept));
                *flags = fl;
            }
            u64 total = 0;
            // Names are packed one after another with their terminators. For "a" and "bc" the
            // block is "a\0bc\0", the offsets are 0 and 2, and the size is 5.
            for (u64 i = 0; i < kept; i++) total += std::strlen(strs + name_offsets[i]) + 1;
            char* b = static_cast<char*>(genelf_malloc(total));
            if (!b) {
                genelf_release(offs);
                result = 0;
            } else {
                u64 at = 0;
                for (u64 i = 0; i < kept; i++) {
                    const char* nm = strs + name_offsets[i];
                    size_t len = std::strlen(nm) + 1;
                    std::memcpy(b + at, nm, len);
                    offs[i] = at;
                    at += len;
                }
                *offsets = offs;
                *block = b;
                *block_size = total;
            }
        }
    }
    // The working arrays are released on every path; only offs, b and the flag copy pass to the
    // caller.
    genelf_release(sh);
    genelf_release(names);
    genelf_release(strs);
    genelf_release(xvalues);
    genelf_release(name_offsets);
    genelf_release(flag_bytes);
    return result;
}

// ---------------------------------------------------------------------------
// Relocations
// ---------------------------------------------------------------------------

u64 genelf_convert_rinfo(u64 info, u32 from_size, u32 to_size) {
    // ELF32 r_info keeps the symbol in the upper 24 bits and the type in the low 8; ELF64 uses 32
    // bits for each. For example, 32-bit 0x502 becomes symbol 5, type 2, which is
    // 0x0000000500000002 in 64-bit form.
    const u64 sym = from_size == 4 ? (info & 0xFFFFFFFFull) >> 8 : info >> 32;
    const u64 type = from_size == 4 ? info & 0xFF : info & 0xFFFFFFFFull;
    if (to_size == 8) return (sym << 32) | type;
    // Narrowing to 32 bits needs the symbol to fit in 24 bits and the type in 8; otherwise the
    // overflow is reported before the bits are packed.
    if (sym > 0xFFFFFF || type > 0xFF) genelf_overflow();
    return u32(sym << 8) | u32(type & 0xFF);
}

u64 elf32to64_rinfo(u32 info) { return genelf_convert_rinfo(info, 4, 8); }

u32 elf64to32_rinfo(u64 info) { return u32(genelf_convert_rinfo(info, 8, 4)); }

Elf32_Rel* elf_readrel(FILE* f, Elf32_Rel* out, u64 count, u32 offset) {
    // With a null stream or a zero count, out is returned unchanged; the same holds for each of
    // these readers.
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK32, 0);
}

Elf64_Rel* elf64_readrel(FILE* f, Elf64_Rel* out, u64 count, u64 offset) {
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, 0);
}

Elf32_Rela* elf_readrela(FILE* f, Elf32_Rela* out, u64 count, u32 offset) {
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK32, 0);
}

Elf64_Rela* elf64_readrela(FILE* f, Elf64_Rela* out, u64 count, u64 offset) {
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, 0);
}

Elf64_Rel* genelf_readrel(FILE* f, Elf64_Rel* out, u64 count, u64 offset, int bits) {
    if (bits == 64) return elf64_readrel(f, out, count, offset);
    if (bits != 32) {
        genelf_bad_elfbits();
        return nullptr;
    }
    // A 32-bit read takes a 32-bit offset. The 64-bit GENELF_NO_SEEK64 sentinel is allowed and is
    // swapped for GENELF_NO_SEEK32 below.
    if (offset > 0xFFFFFFFFull && offset != GENELF_NO_SEEK64) {
        genelf_overflow();
        return nullptr;
    }
    if (count == 0) return out;
    Elf32_Rel* raw = elf_readrel(f, nullptr, count, offset == GENELF_NO_SEEK64 ? GENELF_NO_SEEK32 : u32(offset));
    if (!raw) return nullptr;
    Elf64_Rel* wide = elf32to64_rel(out, raw, count);
    genelf_release(raw);
    return wide;
}

Elf64_Rela* genelf_readrela(FILE* f, Elf64_Rela* out, u64 count, u64 offset, int bits) {
    if (bits == 64) return elf64_readrela(f, out, count, offset);
    if (bits != 32) {
        genelf_bad_elfbits();
        return nullptr;
    }
    if (offset > 0xFFFFFFFFull && offset != GENELF_NO_SEEK64) {
        genelf_overflow();
        return nullptr;
    }
    if (count == 0) return out;
    Elf32_Rela* raw = elf_readrela(f, nullptr, count, offset == GENELF_NO_SEEK64 ? GENELF_NO_SEEK32 : u32(offset));
    if (!raw) return nullptr;
    Elf64_Rela* wide = elf32to64_rela(out, raw, count);
    genelf_release(raw);
    return wide;
}

Elf64_Rel* elf32to64_rel(Elf64_Rel* out, const Elf32_Rel* in, u64 count) {
    return genelf_convert_records(out, in, count);
}

Elf64_Rela* elf32to64_rela(Elf64_Rela* out, const Elf32_Rela* in, u64 count) {
    return genelf_convert_records(out, in, count);
}

Elf32_Rel* elf64to32_rel(const Elf64_Rel* in, u64 count) {
    return genelf_convert_records(static_cast<Elf32_Rel*>(nullptr), in, count);
}

Elf32_Rela* elf64to32_rela(const Elf64_Rela* in, u64 count) {
    return genelf_convert_records(static_cast<Elf32_Rela*>(nullptr), in, count);
}

int elf_writerel(FILE* f, const Elf32_Rel* r, u64 count) { return genelf_write_records(f, r, count); }

int elf64_writerel(FILE* f, const Elf64_Rel* r, u64 count) { return genelf_write_records(f, r, count); }

int elf_writerela(FILE* f, const Elf32_Rela* r, u64 count) { return genelf_write_records(f, r, count); }

int elf64_writerela(FILE* f, const Elf64_Rela* r, u64 count) { return genelf_write_records(f, r, count); }

int genelf_writerel(FILE* f, const Elf64_Rel* r, u64 count, int bits) {
    if (bits == 64) return elf64_writerel(f, r, count);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    // The records are narrowed into a temporary array, written, and the temporary is released
    // before the write result is returned.
    Elf32_Rel* narrow = elf64to32_rel(r, count);
    int rc = elf_writerel(f, narrow, count);
    genelf_release(narrow);
    return rc;
}

int genelf_writerela(FILE* f, const Elf64_Rela* r, u64 count, int bits) {
    if (bits == 64) return elf64_writerela(f, r, count);
    if (bits != 32) {
        genelf_bad_elfbits();
        return 0;
    }
    Elf32_Rela* narrow = elf64to32_rela(r, count);
    int rc = elf_writerela(f, narrow, count);
    genelf_release(narrow);
    return rc;
}

// ---------------------------------------------------------------------------
// Archives
// ---------------------------------------------------------------------------

int genelf_parse_decimal(const char* text) {
    // errno is cleared first because strtol sets it only on a range error, so a leftover value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text ? text : "", &end, 10);
    // Text with no digits, or a value out of int range, is reported and gives -1. Trailing text is
    // ignored, so a space-padded ar field such as "1234      " parses as 1234.
    if (!text || end == text || errno != 0 || v < INT_MIN || v > INT_MAX) {
        genelf_error("Invalid argument %s", text ? text : "(null)");
        return -1;
    }
    return int(v);
}

namespace {

int archive_check(FILE* f, const char* name) {
    char magic[10];
    // Classic archives start with the 8-byte "!<arch>\n". Otherwise two more bytes are read and
    // the 10-byte "!<arch64>\n" form is tried, which selects the wider 78-byte member header.
    if (std::fread(magic, 1, 8, f) != 8) return 0;
    bool wide = false;
    if (std::memcmp(magic, "!<arch>\n", 8) != 0) {
        if (std::fread(magic + 8, 1, 2, f) != 2 || std::memcmp(magic, "!<arch64>\n", 10) != 0) return 0;
        wide = true;
    }
    const size_t header_size = wide ? 78 : 60;
    for (;;) {
        char h[78];
        if (std::fread(h, 1, header_size, f) != header_size) return 0;
        // Every member header must end with "`\n" (0x60, 0x0A), or the file is not taken as an
        // archive.
        if (h[header_size - 2] != 0x60 || h[header_size - 1] != 0x0A) return 0;
        // A name starting with '/' and no digit after it marks a special member, which is skipped.
        // The first regular member decides the result by being tested as ELF.
        bool special = h[0] == '/' && !std::isdigit(static_cast<unsigned char>(h[1]));
        if (!special) return genelf_is_elf(f, name) ? 1 : 0;
        // The size field: 10 characters at 48 (classic), 28 at 48 (64-bit).
        char field[32];
        size_t width = wide ? 28 : 10;
        std::memcpy(field, h + 48, width);
        field[width] = 0;
        i64 size = wide ? i64(std::atoll(field)) : i64(genelf_parse_decimal(field));
        // A negative size would step back onto the same header for ever.
        if (size < 0) return 0;
        // Members start at even offsets: an odd-sized member is followed by
        // one padding byte.
        if (size % 2 != 0) ++size;
        // For example, a size of 7 is rounded up to 8, and the seek lands on the next header.
        if (gen_fseek64(f, size, SEEK_CUR) != 0) return 0;
    }
}

}  // namespace

int genelf_is_elf_archive(FILE* f, const char* name) {
    // Without a stream, the archive is opened by name, checked and closed here.
    if (!f) {
        if (!name) return 0;
        FILE* g = gen_fopen_noinherit(name, "rb");
        if (!g) {
            genelf_error("cannot open library %s", name);
            return 0;
        }
        int r = archive_check(g, name);
        gen_safe_fclose(name, "library", g);
        return r;
    }
    // A caller's stream is returned to its starting position after the check, when that position
    // could be read.
    i64 saved = gen_ftell64(f);
    int r = archive_check(f, name);
    if (saved >= 0) genelf_seek(f, u64(saved));
    return r;
}

// ---------------------------------------------------------------------------
// Line fixes
// ---------------------------------------------------------------------------

genelf_linefix32* elf_read_linefix(FILE* f, genelf_linefix32* out, u64 count, u64 offset) {
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, 0);
}

genelf_linefix* elf64_read_linefix(FILE* f, genelf_linefix* out, u64 count, u64 offset) {
    if (!f || count == 0) return out;
    return genelf_read_records(f, out, count, offset, offset == GENELF_NO_SEEK64, 0);
}

genelf_linefix* elf32to64_linefix(genelf_linefix* out, const genelf_linefix32* in, u64 count) {
    return genelf_convert_records(out, in, count);
}

genelf_linefix* genelf_read_linefix(FILE* f, genelf_linefix* out, u64 count, u64 offset, int bits) {
    if (bits == 64) return elf64_read_linefix(f, out, count, offset);
    if (bits != 32) {
        genelf_bad_elfbits();
        return nullptr;
    }
    // As with relocations, the 32-bit records are read into a temporary array and widened into
    // out.
    if (count == 0) return out;
    genelf_linefix32* raw = elf_read_linefix(f, nullptr, count, offset);
    if (!raw) return nullptr;
    genelf_linefix* wide = elf32to64_linefix(out, raw, count);
    genelf_release(raw);
    return wide;
}

const char* genelf_read_master_linefix(FILE* f, u64 offset, int bits) {
    // The result lives in one static buffer, so each call overwrites the text the previous call
    // returned. Its 29 bytes hold the 28-byte 64-bit record plus a terminator.
    static char buffer[29];
    buffer[0] = 0;
    // With the sentinel offset there is no seek and no kind check; the record is read from the
    // current position.
    if (offset != GENELF_NO_SEEK64) {
        genelf_seek(f, offset);
        u32 kind = genelf_read_u32(f);
        if (kind != 6 && kind != 7) {
            genelf_error("genelf_read_master_linefix: unexpected type", nullptr);
            // On a rejected kind or an unknown class, the buffer is returned holding an empty
            // string.
            return buffer;
        }
    }
    size_t n = 0;
    if (bits == 32) {
        n = 16;
    } else if (bits == 64) {
        n = 28;
    } else {
        genelf_bad_elfbits();
        return buffer;
    }
    size_t got = std::fread(buffer, 1, n, f);
    // A short read leaves the rest of the record filled with 0xFF bytes instead of stale data from
    // an earlier call.
    for (size_t i = got; i < n; i++) buffer[i] = char(0xFF);
    buffer[n] = 0;
    return buffer;
}
