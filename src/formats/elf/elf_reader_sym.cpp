// elf_reader: symbol tables, symbol maps and lookups, symbolic references and
// the relocations of a section.
#include <cstring>

#include "base/gen_mem.h"
#include "formats/elf/elf_reader.h"

namespace {

// Frees through the library's allocation hooks and skips null blocks, so symbol-table fields can
// be released whether or not they were ever loaded.
void release(void* block) {
    if (block) gen_alloc_hooks.free_fn(block);
}

bool is_global_or_weak(const genelf_xsymbol& s) {
    // The binding sits in the upper four bits of st_info; local, unknown or processor-specific
    // bindings make this false.
    u8 bind = s.st_info >> 4;
    return bind == STB_GLOBAL || bind == STB_WEAK;
}

// Reads the symbols of the first section of `type` and its string table.
void load_symbols(elf_reader* r, u32 type, int32_t* count, genelf_xsymbol** syms, u64* strings_size,
                  char** strings, bool report_missing) {
    // Linear scan: only the first section of the requested type is used, even if the file has
    // several.
    u32 index = 0;
    while (index < r->section_count && r->section_headers[index].sh_type != type) index++;
    // On a missing table the outputs keep whatever the caller set; elf_symbol_table::load resets
    // them to empty first. Severity 2 shows nothing, even when report_missing is set.
    if (index >= r->section_count) {
        if (report_missing) elf_reader_report(false, 2, "Unable to find symbol table");
        return;
    }
    u64 n = 0;
    *syms = genelf_read_section_symbols(r->filename, r->file, 0, nullptr, r->header, r->section_headers, index,
                                        r->elf_class, &n);
    *count = *syms ? int32_t(n > u64(INT32_MAX) ? INT32_MAX : n) : 0;
    u32 link = r->section_headers[index].sh_link;
    // Severity 0 goes through the exit hook. If that hook returns, the strings stay null, so
    // symbolName gives null for every symbol.
    if (link >= r->section_count) {
        elf_reader_report(false, 0, "Invalid link to symbol table string table");
        return;
    }
    u64 size = r->section_headers[link].sh_size;
    u64 got = 0;
    char* t = nullptr;
    // If the seek fails, strings stay null with size 0.
    if (r->seek_to_position(int(link), 0)) {
        // Only what the file holds is read (and allocated).
        i64 rem = genelf_stream_remaining(r->file);
        // Clamp to the bytes actually left in the stream. Example: sh_size 0x1000 with 0x400 bytes
        // left allocates 0x401 and reads at most 0x400.
        if (rem >= 0 && size > u64(rem)) size = u64(rem);
        t = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, size + 1));
        got = r->readBytes(size, t);
        // The terminator goes at `got`, not `size`, so a short read still yields a terminated
        // buffer. strings_size records `got`, so name lookups are bounded by what was really read.
        t[got] = 0;
    }
    *strings = t;
    *strings_size = got;
}

}  // namespace

// ---------------------------------------------------------------------------
// The symbol table object
// ---------------------------------------------------------------------------

void elf_symbol_table::load(elf_reader* r) {
    *this = elf_symbol_table();
    // The position is noted first because load_symbols seeks to the string tables. Restoring it
    // keeps curr_position and the stream where the caller left them.
    reader = r;
    elf_position noted = r->curr_position;
    load_symbols(r, SHT_SYMTAB, &static_count, &static_symbols, &static_strings_size, &static_strings, true);
    // Only the static table's absence is reported. A missing dynamic table is normal and leaves
    // dynamic_count at 0.
    load_symbols(r, SHT_DYNSYM, &dynamic_count, &dynamic_symbols, &dynamic_strings_size, &dynamic_strings, false);
    r->seek_to_position(noted);
}

void elf_symbol_table::destroy(elf_symbol_table* t, int flags) {
    if (!t) return;
    release(t->static_symbols);
    release(t->static_strings);
    release(t->dynamic_symbols);
    release(t->dynamic_strings);
    // Fields are reset after release, so a second destroy frees nothing twice. Without flag bit 1
    // the object stays usable as an empty table.
    t->static_symbols = t->dynamic_symbols = nullptr;
    t->static_strings = t->dynamic_strings = nullptr;
    t->static_count = t->dynamic_count = 0;
    t->static_strings_size = t->dynamic_strings_size = 0;
    if (flags & 1) delete t;
}

void elf_symbol_table::replace(const elf_symbol_table* source) {
    // Only an empty static table can be overwritten; otherwise this is an internal severity-0
    // report.
    if (static_count > 0 || static_symbols) {
        elf_reader_report(true, 0, "Tried to replace a non-empty symbol table");
        return;
    }
    // Only the static part is copied; the dynamic fields keep their current values.
    if (!source || source->static_count <= 0 || !source->static_symbols) return;
    static_count = source->static_count;
    static_symbols = static_cast<genelf_xsymbol*>(
        gen_memdup(source->static_symbols, u64(source->static_count) * sizeof(genelf_xsymbol)));
    static_strings_size = source->static_strings_size;
    // The buffer gets size+1 zeroed bytes, so the copy stays terminated. If the source has no
    // strings, a zero-filled buffer is still made.
    static_strings = static_cast<char*>(gen_alloc_hooks.calloc_fn(1, source->static_strings_size + 1));
    if (source->static_strings) std::memcpy(static_strings, source->static_strings, size_t(static_strings_size));
}

// ---------------------------------------------------------------------------
// Symbol access
// ---------------------------------------------------------------------------

genelf_xsymbol* elf_reader::symbolAt(int i) const {
    // Indices refer to the static table only; dynamic symbols cannot be reached by index.
    if (!symbols || i < 0 || i >= symbols->static_count) return nullptr;
    return &symbols->static_symbols[i];
}

int elf_reader::symbolIndex(const genelf_xsymbol* s) const {
    if (!symbols || !s || !symbols->static_symbols) return -1;
    const genelf_xsymbol* first = symbols->static_symbols;
    // Pointer range check: a symbol from the dynamic table, or a stack copy such as a lookup key,
    // gives -1.
    if (s < first || s >= first + symbols->static_count) return -1;
    return int(s - first);
}

const char* elf_reader::symbolName(const genelf_xsymbol* s) const {
    // st_name must fall inside the loaded bytes. Since the buffer is terminated at that size, the
    // returned name always ends inside the buffer.
    if (!symbols || !s || !symbols->static_strings || s->st_name >= symbols->static_strings_size) return nullptr;
    return symbols->static_strings + s->st_name;
}

const char* elf_reader::dynamicSymbolName(const genelf_xsymbol* s) const {
    if (!symbols || !s || !symbols->dynamic_strings || s->st_name >= symbols->dynamic_strings_size) return nullptr;
    return symbols->dynamic_strings + s->st_name;
}

// Copies the secondary reader's static symbols, then rewrites each st_shndx from the secondary's
// numbering to this reader's. Sections are matched by name.
void elf_reader::takeSymbolsFrom(elf_reader* secondary) {
    if (!symbols) symbols = new elf_symbol_table();
    symbols->replace(secondary ? secondary->symbols : nullptr);
    if (symbols->static_count <= 0) return;
    symbols_from_secondary = true;
    // map[j] is the first primary section whose name equals secondary section j's name. It is 0
    // when there is none or when the secondary name is unreadable. Example: secondary ".text" at
    // index 3 and primary ".text" at 5 turn st_shndx 3 into 5.
    u32 m = secondary->section_count;
    u32* map = m ? static_cast<u32*>(gen_alloc_hooks.calloc_fn(m, sizeof(u32))) : nullptr;
    for (u32 j = 0; j < m; j++) {
        const char* name = secondary->sectionName(j);
        u32 k = 0, matches = 0;
        for (u32 i = 0; name && i < section_count; i++) {
            const char* own = sectionName(i);
            if (own && std::strcmp(own, name) == 0) {
                if (matches == 0) k = i;
                matches++;
            }
        }
        // Several same-named primary sections keep the first match; the notice has severity 2,
        // which shows nothing.
        if (matches > 1) {
            elf_reader_report(false, 2,
                              "Section `%s' in secondary ELF file matched multiple sections in primary ELF file.",
                              name);
        }
        map[j] = k;
    }
    for (int32_t i = 0; i < symbols->static_count; i++) {
        genelf_xsymbol& s = symbols->static_symbols[i];
        // Indices at or beyond the secondary's section count, including the special reserved
        // indices, become 0.
        s.st_shndx = s.st_shndx < m ? map[s.st_shndx] : 0;
    }
    release(map);
}

// ---------------------------------------------------------------------------
// Symbol maps and lookups
// ---------------------------------------------------------------------------

int elf_reader::compare_by_address(const genelf_xsymbol* a, const genelf_xsymbol* b) {
    // Section-major order: symbols in different sections are never compared by value, and both
    // fields compare unsigned.
    if (a->st_shndx != b->st_shndx) return a->st_shndx < b->st_shndx ? -1 : 1;
    if (a->st_value != b->st_value) return a->st_value < b->st_value ? -1 : 1;
    return 0;
}

bool elf_symbol_address_less::operator()(const genelf_xsymbol* a, const genelf_xsymbol* b) const {
    // Gives the strict ordering the address map needs from the three-way comparison.
    return elf_reader::compare_by_address(a, b) < 0;
}

namespace {

void enter(elf_symbol_name_map* names, elf_symbol_address_map* addresses, genelf_xsymbol* s, const char* name) {
    // Symbols with null or empty names go only into the address map. The address map uses
    // insertEqual, so several symbols at one address are all kept.
    if (names && name && *name) names->insert(name, s);
    if (addresses) addresses->insertEqual(s);
}

}  // namespace

// Only global and weak symbols of the static table are entered.
void elf_reader::buildSymbolMaps(elf_symbol_name_map* names, elf_symbol_address_map* addresses) {
    if ((!names && !addresses) || !symbols) return;
    for (int32_t i = 0; i < symbols->static_count; i++) {
        genelf_xsymbol* s = &symbols->static_symbols[i];
        if (is_global_or_weak(*s)) enter(names, addresses, s, symbolName(s));
    }
}

// Unlike buildSymbolMaps there is no binding test: a null filter enters every static symbol,
// locals included.
void elf_reader::buildSymbolMapsFiltered(elf_symbol_name_map* names, elf_symbol_address_map* addresses,
                                         elf_symbol_filter filter) {
    if ((!names && !addresses) || !symbols) return;
    for (int32_t i = 0; i < symbols->static_count; i++) {
        genelf_xsymbol* s = &symbols->static_symbols[i];
        const char* name = symbolName(s);
        if (filter && filter(s, name)) continue;
        enter(names, addresses, s, name);
    }
}

// Dynamic symbols are entered only when global or weak and named. Their st_shndx is compared
// against the same section numbering as static symbols.
void elf_reader::buildDynamicSymbolMaps(elf_symbol_name_map* names, elf_symbol_address_map* addresses) {
    if ((!names && !addresses) || !symbols) return;
    for (int32_t i = 0; i < symbols->dynamic_count; i++) {
        genelf_xsymbol* s = &symbols->dynamic_symbols[i];
        const char* name = dynamicSymbolName(s);
        if (!is_global_or_weak(*s) || !name || !*name) continue;
        enter(names, addresses, s, name);
    }
}

genelf_xsymbol* elf_symbol_by_name(elf_symbol_name_map* map, const char* name, const char** stored_name) {
    if (!map || !name) return nullptr;
    elf_symbol_name_map::Node* n = map->find(name);
    if (!n) return nullptr;
    // The stored key points into the reader's string table, not into the caller's `name`.
    if (stored_name) *stored_name = n->key;
    return n->value;
}

namespace {

// Builds a probe symbol comparable with map entries. Relocatable files keep section offsets in
// st_value and others keep virtual addresses, so the probe uses the matching form. Section -1
// becomes 0xFFFFFFFF.
genelf_xsymbol key_of(elf_reader* r, elf_position p) {
    genelf_xsymbol k{};
    k.st_shndx = u32(p.section);
    k.st_value = r->relocatable ? p.offset : r->positionToVirtualAddress(p);
    return k;
}

}  // namespace

genelf_xsymbol* elf_symbol_at_position(elf_symbol_address_map* map, elf_reader* r, elf_position p) {
    if (!map || !r) return nullptr;
    genelf_xsymbol k = key_of(r, p);
    auto it = map->lower_bound(&k);
    // lower_bound gives the first entry not below the key; only an exact (section, value) match
    // counts.
    if (it == map->end() || elf_reader::compare_by_address(it->key, &k) != 0) return nullptr;
    return it->key;
}

genelf_xsymbol* elf_symbol_at_or_before_position(elf_symbol_address_map* map, elf_reader* r, elf_position p) {
    if (!map || !r) return nullptr;
    genelf_xsymbol k = key_of(r, p);
    // Because the order is section first, the entry found can belong to an earlier section. Unlike
    // elf_nearest_symbol, no section check is made here.
    auto it = map->floor(&k);
    return it == map->end() ? nullptr : it->key;
}

genelf_xsymbol* elf_nearest_symbol(elf_symbol_address_map* map, elf_reader* r, elf_position p) {
    if (!map || !r) return nullptr;
    genelf_xsymbol k = key_of(r, p);
    auto fi = map->floor(&k);
    genelf_xsymbol* F = fi == map->end() ? nullptr : fi->key;
    auto ni = map->lower_bound(&k);
    genelf_xsymbol* N = ni == map->end() ? nullptr : ni->key;
    // Candidates from other sections are dropped.
    bool f_in = F && F->st_shndx == k.st_shndx;
    bool n_in = N && N->st_shndx == k.st_shndx;
    if (f_in) {
        if (!n_in) return F;
        // Ties go to the following symbol. Example: F at 0x100, N at 0x110 and key 0x108 gives 8 <
        // 8 false, so N; key 0x107 gives 7 < 9, so F.
        return k.st_value - F->st_value < N->st_value - k.st_value ? F : N;
    }
    return n_in ? N : nullptr;
}

genelf_xsymbol* elf_symbol_at_reference(elf_symbol_address_map* map, elf_reader* r, elf_reference ref) {
    elf_position p;
    // The reference is resolved without a section hint; one that cannot be resolved gives null.
    if (!r || !r->resolveReference(&p, ref, -1)) return nullptr;
    return elf_symbol_at_position(map, r, p);
}

genelf_xsymbol* elf_symbol_at_or_before_reference(elf_symbol_address_map* map, elf_reader* r, elf_reference ref) {
    elf_position p;
    if (!r || !r->resolveReference(&p, ref, -1)) return nullptr;
    return elf_symbol_at_or_before_position(map, r, p);
}

genelf_xsymbol* elf_nearest_symbol_to_reference(elf_symbol_address_map* map, elf_reader* r, elf_reference ref) {
    elf_position p;
    if (!r || !r->resolveReference(&p, ref, -1)) return nullptr;
    return elf_nearest_symbol(map, r, p);
}

// ---------------------------------------------------------------------------
// Symbols and references
// ---------------------------------------------------------------------------

bool elf_reader::symbolToPosition(elf_position* out, const genelf_xsymbol* s, u64 offset) {
    *out = {-1, offset};
    // Reserved or out-of-range section indices fail, leaving out as the untranslated offset set
    // above.
    if (!s || s->st_shndx >= section_count) return false;
    const Elf64_Shdr& sec = section_headers[s->st_shndx];
    // In executables the address is rebased on the section. Example: sh_addr 0x1000, st_value
    // 0x1040 and offset 8 give 0x48. A value below sh_addr wraps to a huge offset and fails the
    // size check.
    u64 off = relocatable ? offset + s->st_value : offset + (s->st_value - sec.sh_addr);
    // An offset equal to sh_size is accepted, which is the position just past the section's end.
    if (off > sec.sh_size) return false;
    *out = {int32_t(s->st_shndx), off};
    return true;
}

bool elf_reader::seekToSymbol(const genelf_xsymbol* s, u64 offset) {
    elf_position p;
    // The seek happens only when the translation succeeded.
    return symbolToPosition(&p, s, offset) && seek_to_position(p);
}

u64 elf_reader::symbolToVirtualAddress(const genelf_xsymbol* s, u64 offset) {
    if (!s) return 0;
    // Executables already hold virtual addresses in st_value, so no section lookup or index check
    // is made.
    if (!relocatable) return s->st_value + offset;
    if (s->st_shndx >= section_count) return 0;
    return section_headers[s->st_shndx].sh_addr + s->st_value + offset;
}

u64 elf_reader::symbolToAddress(const genelf_xsymbol* s, u64 offset) {
    u64 a = symbolToVirtualAddress(s, offset);
    // The physical adjustment applies only to relocatable files with a known section. The segment
    // is found by the section's file offset. Example: p_vaddr 0x8000 and p_paddr 0x2000 turn
    // 0x8010 into 0x2010.
    if (use_physical_addresses && s && relocatable && s->st_shndx < section_count) {
        if (Elf64_Phdr* seg = segmentAtFileOffset(section_headers[s->st_shndx].sh_offset)) {
            a += seg->p_paddr - seg->p_vaddr;
        }
    }
    return a;
}

bool elf_reader::referenceToSymbol(elf_reference* out, const genelf_xsymbol* s, bool absolute) {
    if (absolute) {
        *out = {-1, symbolToVirtualAddress(s, 0)};
        return true;
    }
    *out = {symbolIndex(s), 0};
    return out->symbol != -1;
}

bool elf_reader::resolveReference(elf_position* out, elf_reference ref, int hint) {
    if (ref.symbol != -1) {
        genelf_xsymbol* s = symbolAt(ref.symbol);
        // A symbol outside the hinted section fails, and out keeps the value untranslated in
        // section -1.
        if (!s || (hint != -1 && s->st_shndx != u32(hint))) {
            *out = {-1, ref.value};
            return false;
        }
        return symbolToPosition(out, s, ref.value);
    }
    // Absolute references go through address translation, which uses the hint.
    return addressToSectionOffset(out, ref.value, hint);
}

bool elf_reader::resolveReferenceInSection(elf_position* out, elf_reference ref, const char* section_name) {
    u32 index = 0;
    // An unknown section name fails without touching out.
    if (!findSectionByName(&index, section_name)) return false;
    return resolveReference(out, ref, int(index));
}

bool elf_reader::referenceSection(u32* section, elf_reference ref) {
    if (ref.symbol != -1) {
        genelf_xsymbol* s = symbolAt(ref.symbol);
        if (!s) return false;
        *section = s->st_shndx;
        return true;
    }
    elf_position p;
    if (!addressToSectionOffset(&p, ref.value, -1)) return false;
    *section = u32(p.section);
    return true;
}

bool elf_reader::referenceOffset(u64* offset, elf_reference ref, int hint) {
    elf_position p;
    // Only the offset is kept; the section found is dropped.
    if (!resolveReference(&p, ref, hint)) return false;
    *offset = p.offset;
    return true;
}

bool elf_reader::symbolReferenceOffset(u64* offset, elf_reference ref, int hint) {
    // Unlike referenceOffset, absolute references are rejected and no section-size check is made.
    if (ref.symbol == -1) return false;
    genelf_xsymbol* s = symbolAt(ref.symbol);
    if (!s || (hint != -1 && s->st_shndx != u32(hint))) return false;
    if (relocatable) {
        *offset = s->st_value + ref.value;
        return true;
    }
    // A symbol whose section does not exist has no offset in it.
    if (s->st_shndx >= section_count) return false;
    *offset = s->st_value - section_headers[s->st_shndx].sh_addr + ref.value;
    return true;
}

bool elf_reader::referenceDifference(i64* out, elf_reference a, elf_reference b) {
    if (a.symbol != -1 && b.symbol != -1) {
        genelf_xsymbol* sa = symbolAt(a.symbol);
        genelf_xsymbol* sb = symbolAt(b.symbol);
        // Two symbolic references are only comparable within one section. Subtracting st_value
        // works for both offset and address forms.
        if (!sa || !sb || sa->st_shndx != sb->st_shndx) return false;
        *out = i64((sa->st_value + a.value) - (sb->st_value + b.value));
        return true;
    }
    u64 va = a.symbol != -1 ? symbolToVirtualAddress(symbolAt(a.symbol), a.value) : a.value;
    u64 vb = b.symbol != -1 ? symbolToVirtualAddress(symbolAt(b.symbol), b.value) : b.value;
    *out = i64(va - vb);
    return true;
}

// ---------------------------------------------------------------------------
// Relocations
// ---------------------------------------------------------------------------

bool elf_relocation_table::load(u32 target) {
    elf_reader* r = reader;
    target_section = target;
    u32 index = 0;
    for (; index < r->section_count; index++) {
        const Elf64_Shdr& s = r->section_headers[index];
        // Uses the first REL or RELA section whose sh_info names the target section.
        if (s.sh_info == target && (s.sh_type == SHT_RELA || s.sh_type == SHT_REL)) break;
    }
    if (index >= r->section_count) return false;
    const Elf64_Shdr& s = r->section_headers[index];
    rela = s.sh_type == SHT_RELA;
    bool wide = r->elf_class == 64;
    // Entry sizes: 64-bit Rela 24 bytes and Rel 16; 32-bit Rela 12 and Rel 8.
    u64 entry = wide ? (rela ? 24 : 16) : (rela ? 12 : 8);
    u64 n = s.sh_size / entry;
    elf_position noted = r->curr_position;
    if (!r->seek_to_position(int(index), 0)) return false;
    // Entries beyond the end of the file are not read (each would be made of
    // 0xFF bytes, and a huge count would never end).
    i64 rem = genelf_stream_remaining(r->file);
    if (rem >= 0 && n > u64(rem) / entry) n = u64(rem) / entry;
    for (u64 i = 0; i < n; i++) {
        u64 offset, info;
        i64 addend = 0;
        if (wide) {
            offset = genelf_read_u64(r->file);
            info = genelf_read_u64(r->file);
            // The reads go through genelf directly, so curr_position is advanced by hand to stay
            // in step with the stream.
            r->curr_position.offset += 16;
            if (rela) {
                addend = i64(genelf_read_u64(r->file));
                r->curr_position.offset += 8;
            }
        } else {
            offset = genelf_read_u32(r->file);
            u32 raw = genelf_read_u32(r->file);
            r->curr_position.offset += 8;
            // A 32-bit r_info holds the symbol in its upper 24 bits and the type in its low 8. It
            // is repacked into the 64-bit layout. Example: raw 0x00000502 gives symbol 5, type 2,
            // info 0x0000000500000002.
            i64 sym = i64(int32_t(raw) >> 8);
            info = (u64(sym) << 32) | (raw & 0xFF);
            if (rela) {
                addend = i64(int32_t(genelf_read_u32(r->file)));
                r->curr_position.offset += 4;
            }
        }
        elf_relocation_entry e;
        e.info = info;
        e.addend = addend;
        // Entries are keyed by r_offset, which readWord32 and readAddress match against the place
        // being read.
        relocations.insert(offset, e);
    }
    // Addends are still stored. With rela cleared, resolve adds the word read from the section to
    // them as well.
    if (r->ignore_rela_addends) rela = false;
    // Restores the caller's position, since the loop left the stream inside the relocation
    // section.
    r->seek_to_position(noted);
    return true;
}

bool elf_relocation_table::resolve(elf_reference* out, u64 place, u64 value) {
    auto* n = relocations.find(place);
    // An unrelocated place yields the raw value as an absolute reference and false.
    if (!n) {
        *out = {-1, value};
        return false;
    }
    const elf_relocation_entry& e = n->value;
    u32 type = u32(e.info & 0xFFFFFFFFu);
    int32_t sym = int32_t(u32(e.info >> 32));
    // A machine without a PC-relative type (0) has no PC-relative relocations;
    // type 0 is the "none" relocation of every machine.
    if (reader->pc_relative_reloc_type == 0 || type != reader->pc_relative_reloc_type) {
        *out = {sym, u64(e.addend) + (rela ? 0 : value)};
        return true;
    }
    genelf_xsymbol* s = reader->symbolAt(sym);
    if (!s) {
        elf_reader_report(false, 0, "Relocation at 0x%I64x has invalid symbol number %d\n", place, sym);
        *out = {-1, value};
        return false;
    }
    *out = {-1, u64(e.addend) + s->st_value - place};
    return true;
}

u32 elf_relocation_table::typeAt(u64 offset) {
    auto* n = relocations.find(offset);
    // Only the low 8 bits of info are returned, and 0 when the offset has no relocation.
    return n ? u32(n->value.info & 0xFF) : 0;
}

bool elf_relocation_table::readWord32(elf_reference* out) {
    // The place is taken before the read. It must match the relocation keys, so the reader must be
    // positioned in the table's target section.
    u64 place = reader->curr_position.offset;
    u32 word = genelf_read_u32(reader->file);
    reader->curr_position.offset += 4;
    return resolve(out, place, word);
}

bool elf_relocation_table::readAddress(elf_reference* out) {
    // In 32-bit files addresses are 4-byte words.
    if (reader->elf_class != 64) return readWord32(out);
    u64 place = reader->curr_position.offset;
    u64 word = genelf_read_u64(reader->file);
    reader->curr_position.offset += 8;
    return resolve(out, place, word);
}

bool elf_relocation_table::readPosition(elf_position* out, const char* section_name) {
    elf_reference ref;
    // The result of resolve is not checked: an unrelocated word is treated as an absolute address.
    readWord32(&ref);
    // A section name restricts the translation to that section; an unknown name fails.
    if (section_name) return reader->resolveReferenceInSection(out, ref, section_name);
    return reader->resolveReference(out, ref, -1);
}
