// ELF library: section index forms, symbols and SYMTAB_SHNDX, the symbol
// table extractions, relocations, archives and line fixes.
#include <gtest/gtest.h>

#include "formats/elf/genelf.h"
#include "test_elf_image.h"

using namespace elftest;

namespace {

// Points the library's error flag at `value` for as long as the object lives; the tests read -1
// there after a failing call and set it back to 0 before the next check. The destructor passes
// nullptr, so the library drops its pointer before the int goes away.
struct ErrorFlag {
    int value = 0;
    ErrorFlag() { genelf_set_error_flag(&value); }
    ~ErrorFlag() { genelf_set_error_flag(nullptr); }
};

// A symbol described by name: symbol_image adds `name` to the string table and stores its offset.
// `shndx` is the 16-bit section index exactly as it is written to the file.
struct NamedSym {
    std::string name;
    u64 value;
    u8 info;
    u16 shndx;
};

// Sections: 1 .text, 2 .twk.linkonce.f, 3 .strtab, 4 symbols (named
// `symtab_name`), 5 .shstrtab.
Image symbol_image(int bits, bool big, const std::vector<NamedSym>& syms, const char* symtab_name = ".symtab",
                   u32 symtab_type = SHT_SYMTAB) {
    Image im(bits, big);
    Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.addr = 0x1000;
    text.data = Bytes(0x40, 0);
    im.add(text);
    Section once;
    once.name = ".twk.linkonce.f";
    once.flags = SHF_ALLOC;
    once.data = Bytes(4, 0);
    im.add(once);
    StrTab strs;
    // Entry 0 is the all-zero null symbol, so a table built from n named symbols has n + 1
    // entries. For example, two names give the count 3 that genelf_read_symtab returns.
    std::vector<Sym> raw{{0, 0, 0, 0, 0, 0}};
    // Every entry gets size 4 and 0 in its fifth field; the readers' tests check st_size against
    // this 4.
    for (const NamedSym& s : syms) raw.push_back({strs.add(s.name), s.value, 4, s.info, 0, s.shndx});
    Section st;
    st.name = ".strtab";
    st.type = SHT_STRTAB;
    st.data = strs.data;
    im.add(st);
    Section sy;
    sy.name = symtab_name;
    sy.type = symtab_type;
    sy.data = encode_symbols(im.enc, raw);
    // Link 3 ties the symbol table to .strtab, the third section in the numbering above.
    sy.link = 3;
    // 16 and 24 are the sizes of one Elf32_Sym and one Elf64_Sym entry.
    sy.entsize = bits == 32 ? 16 : 24;
    sy.align = 4;
    im.add(sy);
    return im;
}

const u8 kGlobalFunc = sym_info(STB_GLOBAL, STT_FUNC);
const u8 kWeakObject = sym_info(STB_WEAK, STT_OBJECT);
const u8 kLocal = sym_info(STB_LOCAL, STT_NOTYPE);

}  // namespace

TEST(GenelfSectionIndex, FileAndInternalForms) {
    struct Case {
        u32 file, internal;
    };
    // Indices below 0xFF00 map to themselves. File indices from 0xFF00 to 0xFFFF take the internal
    // form 0xFFFFxxxx and map back again, so 0xFFF1 (SHN_ABS) becomes 0xFFFFFFF1.
    const Case cases[] = {{0, 0}, {5, 5}, {0xFEFF, 0xFEFF}, {0xFF00, 0xFFFFFF00}, {0xFFF1, 0xFFFFFFF1},
                          {0xFFFF, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.internal, genelf_shndx_from_file(c.file)) << c.file;
        EXPECT_EQ(c.file, genelf_shndx_to_file(c.internal)) << c.file;
    }
    EXPECT_EQ(0x10005u, genelf_shndx_to_file(0x10005)) << "ordinary large indices are kept";
    // Cleared first, so the message checked below can only come from the next call.
    genelf_clear_error();
    // 0x10000 is no 16-bit file index: the result is 0 and an error message is recorded.
    EXPECT_EQ(0u, genelf_shndx_from_file(0x10000));
    EXPECT_STREQ("Invalid section", genelf_last_error());
}

TEST(GenelfSymbols, InternalIndicesWriteBackThroughShndx) {
    genelf_xsymbol in[3] = {};
    in[0].st_shndx = 0xFFFFFFF1;  // SHN_ABS
    in[1].st_shndx = 0x10005;
    in[2].st_shndx = 7;
    in[1].st_value = 0xABCDEF0123ull;
    // Each slot starts at 9 so the test can show that the conversion writes every slot, not just
    // the extended one.
    u32 shndx[3] = {9, 9, 9};
    // Symbol 1's index does not fit in 16 bits. It goes out as SHN_XINDEX, with the real index in
    // its shndx slot, while the other slots get 0.
    Elf64_Sym* out = genelf_xsymbols_to_elf64(nullptr, in, 3, shndx);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(SHN_ABS, out[0].st_shndx);
    EXPECT_EQ(0u, shndx[0]);
    EXPECT_EQ(SHN_XINDEX, out[1].st_shndx);
    EXPECT_EQ(0x10005u, shndx[1]);
    EXPECT_EQ(0xABCDEF0123ull, out[1].st_value);
    EXPECT_EQ(7, out[2].st_shndx);
    EXPECT_EQ(0u, shndx[2]);
    free_block(out);

    ErrorFlag flag;
    // Without a shndx array the index 0x10005 has nowhere to go. The whole conversion returns null
    // and sets the flag.
    EXPECT_EQ(nullptr, genelf_xsymbols_to_elf64(nullptr, in, 3, nullptr));
    EXPECT_EQ(-1, flag.value);
}

TEST(GenelfRelocations, InfoWideningAndNarrowing) {
    // The 32-bit info is symbol << 8 | type, and the 64-bit info is symbol << 32 | type. So
    // 0x00012305 splits into symbol 0x123 and type 5, which widens to 0x0000012300000005.
    EXPECT_EQ(0x0000012300000005ull, elf32to64_rinfo(0x00012305));
    EXPECT_EQ(0x00012305u, elf64to32_rinfo(0x0000012300000005ull));
    ErrorFlag flag;
    // Symbol 0x01000000 needs 25 bits, one more than the 24 that the 32-bit form holds.
    elf64to32_rinfo(0x0000000001000000ull << 32);
    EXPECT_EQ(-1, flag.value);
    flag.value = 0;
    // Type 0x100 needs 9 bits, and the 32-bit form holds only 8.
    elf64to32_rinfo(0x100);
    EXPECT_EQ(-1, flag.value) << "type above 255";

    // Info 0x502 is symbol 5, type 2. The addend -4 must keep its sign when widened.
    Elf32_Rela r32{0x10, 0x00000502, -4};
    Elf64_Rela r64;
    elf32to64_rela(&r64, &r32, 1);
    EXPECT_EQ(-4, r64.r_addend);
    EXPECT_EQ(0x0000000500000002ull, r64.r_info);

    flag.value = 0;
    // An addend of 2^31 is one more than INT32_MAX, so narrowing sets the flag. The returned block
    // is freed either way.
    Elf64_Rela big{0x10, 0x0000000500000002ull, i64(1) << 31};
    Elf32_Rela* n = elf64to32_rela(&big, 1);
    EXPECT_EQ(-1, flag.value);
    free_block(n);
    flag.value = 0;
    big.r_addend = -(i64(1) << 31);
    n = elf64to32_rela(&big, 1);
    EXPECT_EQ(0, flag.value) << "INT32_MIN fits";
    free_block(n);
}

TEST(GenelfRelocations, ReadWriteRoundTripBothClasses) {
    for (int bits : {32, 64}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << big);
            // The byte order is a library-wide setting, set here before both the writes and the
            // reads.
            genelf_set_endian(big ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE);
            Elf64_Rela rela[2] = {{0x100, (u64(3) << 32) | 2, -8}, {0x104, (u64(0x12) << 32) | 0x17, 0x40}};
            Elf64_Rel rel[1] = {{0x200, (u64(1) << 32) | 1}};
            FILE* f = std::tmpfile();
            ASSERT_EQ(1, genelf_writerela(f, rela, 2, bits));
            ASSERT_EQ(1, genelf_writerel(f, rel, 1, bits));
            // One Rela entry is 12 or 24 bytes and one Rel entry is 8 or 16. So two Rela entries
            // and one Rel entry end at 32 or 64.
            EXPECT_EQ(bits == 32 ? 2 * 12 + 8 : 2 * 24 + 16, std::ftell(f));
            // Offset 0 moves the stream back from the end of the file that was just written.
            Elf64_Rela* ra = genelf_readrela(f, nullptr, 2, 0, bits);
            ASSERT_NE(nullptr, ra);
            EXPECT_EQ(0x104u, ra[1].r_offset);
            EXPECT_EQ(rela[1].r_info, ra[1].r_info);
            EXPECT_EQ(-8, ra[0].r_addend);
            // With GENELF_NO_SEEK64 the read goes on from the current position, right after the
            // two Rela entries just read. That is where the Rel entry sits.
            Elf64_Rel* rl = genelf_readrel(f, nullptr, 1, GENELF_NO_SEEK64, bits);
            ASSERT_NE(nullptr, rl);
            EXPECT_EQ(0x200u, rl[0].r_offset);
            EXPECT_EQ(rel[0].r_info, rl[0].r_info);
            free_block(ra);
            free_block(rl);
            std::fclose(f);
        }
    }
}

TEST(GenelfSymbols, SymbolTableWithStringsAllForms) {
    std::vector<NamedSym> syms = {{"main", 0x1010, kGlobalFunc, 1}, {"data", 0x2000, kWeakObject, 2}};
    for (int bits : {32, 64}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << big);
            Image im = symbol_image(bits, big, syms);
            FILE* f = stream_of(im.build());
            Elf64_Sym* s = nullptr;
            char* strings = nullptr;
            // Null entry plus "main" and "data".
            ASSERT_EQ(3u, genelf_read_symtab(f, &s, &strings));
            // st_name is a byte offset into the returned string block.
            EXPECT_STREQ("main", strings + s[1].st_name);
            EXPECT_EQ(0x1010u, s[1].st_value);
            EXPECT_EQ(4u, s[1].st_size);
            EXPECT_EQ(kGlobalFunc, s[1].st_info);
            EXPECT_EQ(2, s[2].st_shndx);
            free_block(s);
            free_block(strings);

            std::rewind(f);
            Elf32_Sym* s32 = nullptr;
            // This reader fills Elf32_Sym entries for both classes. The same strings pointer is
            // reused because the earlier block was already freed.
            ASSERT_EQ(3u, elf_read_symbol_and_string_table(f, &s32, &strings));
            EXPECT_EQ(0x2000u, s32[2].st_value);
            EXPECT_STREQ("data", strings + s32[2].st_name);
            free_block(s32);
            free_block(strings);
            std::fclose(f);
        }
    }
}

TEST(GenelfSymbols, DynamicTableIsTheFallbackAndMissingTablesGiveZero) {
    Image im = symbol_image(64, false, {{"f", 1, kGlobalFunc, 1}}, ".dynsym", SHT_DYNSYM);
    FILE* f = stream_of(im.build());
    Elf64_Sym* s = nullptr;
    char* strings = nullptr;
    // The image has no SHT_SYMTAB section, so the dynamic table is read: the null entry plus "f".
    EXPECT_EQ(2u, genelf_read_symtab(f, &s, &strings));
    free_block(s);
    free_block(strings);
    std::rewind(f);
    u64* offsets = nullptr;
    EXPECT_EQ(0u, elf_read_symbol_names(f, &offsets, nullptr, nullptr, 0, nullptr)) << "only .symtab counts";
    std::fclose(f);

    // With section 4 of type PROGBITS there is no symbol table of either kind.
    Image none = symbol_image(32, false, {}, ".other", SHT_PROGBITS);
    f = stream_of(none.build());
    s = nullptr;
    strings = nullptr;
    EXPECT_EQ(0u, genelf_read_symtab(f, &s, &strings));
    // On a zero result both outputs stay null, so the caller has nothing to free.
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(nullptr, strings);
    std::fclose(f);
}

TEST(GenelfSymbols, SectionSymbolsWithExtendedIndices) {
    for (int bits : {32, 64}) {
        SCOPED_TRACE(bits);
        // 32-bit images are big-endian and 64-bit ones little-endian, so both byte orders are
        // covered.
        Image im = symbol_image(bits, bits == 32,
                                {{"a", 1, kGlobalFunc, SHN_XINDEX}, {"b", 2, kGlobalFunc, SHN_ABS}, {"c", 3, kLocal, 1}});
        Section x;
        x.name = ".symtab_shndx";
        x.type = SHT_SYMTAB_SHNDX;
        // Link 4 points at the symbol table whose entries this section extends.
        x.link = 4;
        x.align = 4;
        // One 4-byte word per symbol entry, null entry included. Only entry 1 ("a", written as
        // SHN_XINDEX) gets a real index, 0x12345.
        for (u32 v : {0u, 0x12345u, 0u, 0u}) im.enc.put(x.data, v, 4);
        im.add(x);
        FILE* f = stream_of(im.build());
        Elf64_Shdr* sh = nullptr;
        char* names = nullptr;
        // The null header plus sections 1 to 6.
        ASSERT_EQ(7u, genelf_read_secheaders_and_names(f, &sh, &names));
        genelf_xheader xh;
        std::rewind(f);
        ASSERT_NE(nullptr, genelf_readXheader(f, 0, &xh, bits));
        u64 count = 0;
        // Reads section 4. Entry 1 takes its index from the SYMTAB_SHNDX word, entry 2's SHN_ABS
        // comes back in internal form, and entry 3 keeps index 1.
        genelf_xsymbol* s = genelf_read_section_symbols("t", f, 0, nullptr, &xh, sh, 4, bits, &count);
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(4u, count);
        EXPECT_EQ(0x12345u, s[1].st_shndx);
        EXPECT_EQ(0xFFFFFFF1u, s[2].st_shndx);
        EXPECT_EQ(1u, s[3].st_shndx);
        EXPECT_EQ(3u, s[3].st_value);
        free_block(s);
        // Headers 0 to 6 exist, so index 7 is out of range: null and a count of 0.
        EXPECT_EQ(nullptr, genelf_read_section_symbols("t", f, 0, nullptr, &xh, sh, 7, bits, &count));
        EXPECT_EQ(0u, count);
        free_block(sh);
        free_block(names);
        std::fclose(f);
    }
}

// An extended index without its SYMTAB_SHNDX section makes the table
// unreadable: the readers fail and say why; nothing ends the process.
TEST(GenelfSymbols, ExtendedIndexWithoutShndxSectionFails) {
    Image im = symbol_image(64, false, {{"a", 1, kGlobalFunc, SHN_XINDEX}});
    Bytes b = im.build();
    FILE* f = stream_of(b);
    Elf64_Shdr* sh = nullptr;
    char* names = nullptr;
    ASSERT_NE(0u, genelf_read_secheaders_and_names(f, &sh, &names));
    genelf_xheader xh;
    std::rewind(f);
    ASSERT_NE(nullptr, genelf_readXheader(f, 0, &xh, 64));
    // Set to a nonzero value to show that the failing read resets it.
    u64 count = 7;
    genelf_clear_error();
    EXPECT_EQ(nullptr, genelf_read_section_symbols("t", f, 0, nullptr, &xh, sh, 4, 64, &count));
    EXPECT_EQ(0u, count);
    EXPECT_STREQ("symbol requires SYMTAB_SHNDX mapping", genelf_last_error());
    free_block(sh);
    free_block(names);
    std::rewind(f);
    Elf64_Sym* s = nullptr;
    char* strings = nullptr;
    genelf_clear_error();
    // The whole-file reader fails on the same image with its own message and reads no table.
    EXPECT_EQ(0u, genelf_read_symtab(f, &s, &strings));
    EXPECT_STREQ("elf64_readsymbol: symbol requires SYMTAB_SHNDX section", genelf_last_error());
    std::fclose(f);
}

TEST(GenelfSymbols, RawReadersHonourEntrySize) {
    genelf_set_endian(GENELF_ENDIAN_LITTLE);
    Enc e{32, false};
    // One 32-bit symbol is 16 bytes. The 4 filler bytes below place the next entry 20 bytes after
    // the start of this one.
    Bytes b = encode_symbols(e, {{1, 2, 3, 4, 5, 6}});
    b.insert(b.end(), 4, 0xEE);
    Bytes second = encode_symbols(e, {{7, 8, 9, 10, 11, 12}});
    b.insert(b.end(), second.begin(), second.end());
    FILE* f = stream_of(b);
    // An entry size of 20 steps over the 0xEE filler, so entry 1 is the second encoded symbol
    // (name 7, shndx 12).
    Elf32_Sym* s = elf_readsymbol(f, nullptr, 2, 0, 20);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(7u, s[1].st_name);
    EXPECT_EQ(12, s[1].st_shndx);
    free_block(s);
    // 15 and 23 are each one byte smaller than an Elf32_Sym and an Elf64_Sym, and both are
    // refused.
    EXPECT_EQ(nullptr, elf_readsymbol(f, nullptr, 1, 0, 15));
    EXPECT_EQ(nullptr, elf64_readsymbol(f, nullptr, 1, 0, 23));
    // A count of zero gives null, not an empty block.
    EXPECT_EQ(nullptr, elf_readsymbol(f, nullptr, 0, 0, 0));
    std::fclose(f);
}

TEST(GenelfSymbolNames, PredicatesTable) {
    struct Case {
        const char* name;
        bool compiler, caller_callee, lxtda;
    };
    // Compiler prefixes count only at the start of the name ("x__T_" does not qualify).
    // Caller/callee names need exactly "__caller." or "___callee.": a fourth underscore or a
    // missing dot fails. "..lxtda" qualifies only with text after it, and one leading dot is not
    // enough.
    const Case cases[] = {
        {"__TID_x", true, false, false},  {"__T_x", true, false, false},     {"___LSG_x", true, false, false},
        {".__SDG_x", true, false, false}, {"x__T_", false, false, false},   {"_", false, false, false},
        {"__caller.f", false, true, false}, {"___callee.f", false, true, false}, {"____caller.f", false, false, false},
        {"__callerf", false, false, false}, {"..lxtda1", false, false, true}, {".lxtda", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.compiler, genelf_is_compiler_symbol(c.name)) << c.name;
        EXPECT_EQ(c.caller_callee, genelf_is_caller_callee_symbol(c.name)) << c.name;
        EXPECT_EQ(c.lxtda, genelf_is_lxtda_symbol(c.name)) << c.name;
    }
    EXPECT_TRUE(genelf_is_linkonce_section(".twk.linkonce.abc"));
    // The bare ".twk.linkonce" fails; only a name with text after it, such as ".twk.linkonce.abc",
    // is a linkonce section.
    EXPECT_FALSE(genelf_is_linkonce_section(".twk.linkonce"));
    EXPECT_FALSE(genelf_is_compiler_symbol(nullptr));
    EXPECT_FALSE(genelf_is_linkonce_section(nullptr));
    EXPECT_FALSE(genelf_is_caller_callee_symbol(nullptr));
    EXPECT_FALSE(genelf_is_lxtda_symbol(nullptr));
}

TEST(GenelfSymbolNames, DefinedGlobalsWithFlags) {
    std::vector<NamedSym> syms = {
        {"local", 1, kLocal, 1},        {"undef", 0, kGlobalFunc, 0},   {"..bof.x", 2, kGlobalFunc, 1},
        {"..other", 3, kGlobalFunc, 1}, {"__T_x", 4, kGlobalFunc, 2},   {"__caller.g", 5, kWeakObject, 1},
        {"..lxtda9", 6, kGlobalFunc, SHN_ABS}, {"..tw.f", 7, kGlobalFunc, 1}, {"plain", 8, kGlobalFunc, 1},
    };
    for (int bits : {32, 64}) {
        SCOPED_TRACE(bits);
        Image im = symbol_image(bits, bits == 64, syms);
        FILE* f = stream_of(im.build());
        u64* offsets = nullptr;
        // Of the nine symbols, "local" (local binding), "undef" (section 0), "..bof.x" and
        // "..tw.f" are left out, which leaves 5.
        EXPECT_EQ(5u, elf_read_symbol_names(f, &offsets, nullptr, nullptr, 15, nullptr));
        EXPECT_EQ(nullptr, offsets) << "counting allocates nothing";

        for (u32 options : {0u, 15u}) {
            std::rewind(f);
            char* block = nullptr;
            u64 size = 0;
            u8* flags = nullptr;
            // The names come back in symbol-table order, each starting at its offset in one shared
            // block.
            ASSERT_EQ(5u, elf_read_symbol_names(f, &offsets, &block, &size, options, &flags));
            const char* expect[] = {"..other", "__T_x", "__caller.g", "..lxtda9", "plain"};
            u64 total = 0;
            for (int i = 0; i < 5; i++) {
                EXPECT_STREQ(expect[i], block + offsets[i]);
                total += std::strlen(expect[i]) + 1;
            }
            // The size counts each terminating NUL, so "plain" adds 6.
            EXPECT_EQ(total, size);
            // Flags the reader gives with options 15. With options 0 every flag stays 0.
            const u8 with_all[] = {0, 3, 4, 8, 0};
            for (int i = 0; i < 5; i++) EXPECT_EQ(options ? with_all[i] : 0, flags[i]) << expect[i];
            free_block(offsets);
            free_block(block);
            free_block(flags);
        }
        std::fclose(f);
    }
    genelf_clear_error();
    // A null stream is refused with a message, and no output pointer is touched.
    EXPECT_EQ(0u, elf_read_symbol_names(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_STREQ("invalid invocation of elf_read_symbol_names()", genelf_last_error());
}

namespace {

// Builds a 60-byte member header: name 16, date 12, owner 6, group 6, mode 8 and size 10, then
// backquote and newline. Passing false for `terminator` puts 'x' in place of the backquote.
Bytes ar_member(const std::string& name, const Bytes& data, bool terminator = true) {
    // 61 bytes so that snprintf's closing NUL fits; only the first 60 bytes are copied.
    char h[61];
    std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu%c%c", name.c_str(), "0", "0", "0", "644", data.size(),
                  terminator ? 0x60 : 'x', 0x0A);
    Bytes b(60 + data.size());
    std::copy(h, h + 60, b.begin());
    std::copy(data.begin(), data.end(), b.begin() + 60);
    // As ar writes it: an odd-sized member is followed by a newline, so that
    // the next header starts at an even offset.
    if (data.size() % 2 != 0) b.push_back('\n');
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    size_t size = 0;
    for (const Bytes& p : parts) size += p.size();
    Bytes b(size);
    size_t at = 0;
    for (const Bytes& p : parts) {
        std::copy(p.begin(), p.end(), b.begin() + at);
        at += p.size();
    }
    return b;
}

}  // namespace

TEST(GenelfArchives, RecognisesElfMembers) {
    Bytes magic = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    Bytes elf = symbol_image(32, false, {}).build();
    Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
    struct Case {
        const char* what;
        Bytes file;
        int expect;
    };
    // The "/" symbol table and the "//" long-name member are skipped, and the first ordinary
    // member decides. A text file there gives 0 even though an ELF member follows it. The 9-byte
    // case checks that the padding newline is stepped over.
    const Case cases[] = {
        {"symbol table then ELF", concat({magic, ar_member("/", Bytes(10, 0)), ar_member("a.o/", elf)}), 1},
        {"long names then ELF", concat({magic, ar_member("//", Bytes(7, 'n')), ar_member("/0", elf)}), 1},
        {"odd symbol table then ELF", concat({magic, ar_member("/", Bytes(9, 0)), ar_member("a.o/", elf)}), 1},
        {"first ordinary member is text", concat({magic, ar_member("/", Bytes(4, 0)), ar_member("t.txt/", text),
                                                  ar_member("a.o/", elf)}),
         0},
        {"bad terminator", concat({magic, ar_member("a.o/", elf, false)}), 0},
        {"not an archive", elf, 0},
        {"empty archive", magic, 0},
    };
    for (const Case& c : cases) {
        FILE* f = stream_of(c.file);
        std::fseek(f, 0, SEEK_SET);
        EXPECT_EQ(c.expect, genelf_is_elf_archive(f, "lib.a")) << c.what;
        // Whatever the answer, the stream must be back at offset 0 afterwards.
        EXPECT_EQ(0, std::ftell(f)) << c.what;
        std::fclose(f);
    }
    TempFile file(cases[0].file);
    // With no stream, the function opens the named path itself.
    EXPECT_EQ(1, genelf_is_elf_archive(nullptr, file.path.c_str()));
}

TEST(GenelfArchives, SixtyFourBitVariantAndBadSizes) {
    Bytes elf = symbol_image(64, false, {}).build();
    Bytes magic = {'!', '<', 'a', 'r', 'c', 'h', '6', '4', '>', '\n'};
    auto member = [](const char* name, const Bytes& data) {
        char h[80];
        // The 64-bit member header is 78 bytes: name 48, size 28, then backquote and newline.
        std::snprintf(h, sizeof h, "%-48s%-28zu%c%c", name, data.size(), 0x60, 0x0A);
        Bytes b(78 + data.size());
        std::copy(h, h + 78, b.begin());
        std::copy(data.begin(), data.end(), b.begin() + 78);
        return b;
    };
    FILE* f = stream_of(concat({magic, member("/SYM64/", Bytes(12, 0)), member("x.o", elf)}));
    EXPECT_EQ(1, genelf_is_elf_archive(f, "lib.a"));
    std::fclose(f);

    // A negative member size would step back onto the same header for ever.
    Bytes bad = concat({{'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}, ar_member("/", {})});
    // 8 bytes of magic plus 48 bytes of fields before the size gives the offset of the size field
    // of the first header.
    std::memcpy(&bad[8 + 48], "-60       ", 10);
    f = stream_of(bad);
    EXPECT_EQ(0, genelf_is_elf_archive(f, "lib.a"));
    std::fclose(f);

    // A size that is no number: not an archive, and the program goes on.
    std::memcpy(&bad[8 + 48], "abc       ", 10);
    f = stream_of(bad);
    genelf_clear_error();
    EXPECT_EQ(0, genelf_is_elf_archive(f, "lib.a"));
    // The message quotes the size field as it stands, trailing spaces included.
    EXPECT_STREQ("Invalid argument abc       ", genelf_last_error());
    std::fclose(f);
}

TEST(GenelfLineFix, RecordsAndMasterLineFix) {
    ErrorFlag flag;
    for (bool big : {false, true}) {
        genelf_set_endian(big ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE);
        Enc e32{32, big};
        Bytes b;
        // A 32-bit record is five 4-byte words: kind 6, three words and a last word.
        for (u32 v : {6u, 0x11u, 0x22u, 0x33u, 0x44u}) e32.put(b, v, 4);
        FILE* f = stream_of(b);
        genelf_linefix* r = genelf_read_linefix(f, nullptr, 1, 0, 32);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(6u, r->kind);
        EXPECT_EQ(0x33u, r->words[2]);
        EXPECT_EQ(0x44u, r->last);
        free_block(r);
        const char* m = genelf_read_master_linefix(f, 0, 32);
        // The master read returns the 16 bytes that follow the kind word, unconverted for the byte
        // order.
        EXPECT_EQ(0, std::memcmp(m, b.data() + 4, 16)) << "raw bytes, unconverted";
        std::fclose(f);

        Enc e64{64, big};
        Bytes w;
        e64.put(w, 7, 4);
        // In 64-bit form only the three middle words widen to 8 bytes; kind and last stay 4 bytes
        // each.
        for (u64 v : {0x1111111111ull, 0x22ull, 0x33ull}) e64.put(w, v, 8);
        e64.put(w, 0x44, 4);
        f = stream_of(w);
        r = genelf_read_linefix(f, nullptr, 1, 0, 64);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0x1111111111ull, r->words[0]);
        EXPECT_EQ(0x44u, r->last);
        free_block(r);
        std::fclose(f);
    }
    Enc e{32, false};
    genelf_set_endian(GENELF_ENDIAN_LITTLE);
    Bytes b;
    e.put(b, 5, 4);
    b.insert(b.end(), 16, 'q');
    FILE* f = stream_of(b);
    flag.value = 0;
    // With kind 5 in the first word, the master read gives an empty string and sets the flag to
    // -1.
    EXPECT_STREQ("", genelf_read_master_linefix(f, 0, 32));
    EXPECT_EQ(-1, flag.value);
    std::fclose(f);
}
