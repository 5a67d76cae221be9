// ELF file library: byte order, probes, file headers with extended numbering,
// program and section headers, section names and lookup, the section writer,
// dynamic entries, and the refusal of tables that lie beyond the file.
#include <gtest/gtest.h>

#include <functional>

#include "formats/elf/genelf.h"
#include "test_elf_image.h"

using namespace elftest;

namespace {

// Registers the error-flag variable for one test and unregisters it after.
struct ErrorFlag {
    // Failing genelf calls store -1 here while the flag is registered; tests reset it to 0 between
    // checks so each expectation sees only its own call.
    int value = 0;
    // Registering also sets the flag to 0, as GenelfState.ErrorFlagRegistration shows, so each
    // test starts from a clean value.
    ErrorFlag() { genelf_set_error_flag(&value); }
    // Unregisters so later tests that expect no flag see none, such as
    // GenelfErrors.FailuresNeverEndTheProcess, which asserts genelf_get_error_flag() is null.
    ~ErrorFlag() { genelf_set_error_flag(nullptr); }
};

// Builds an executable image with .text, .data and a NOBITS .bss, plus one load segment over the
// first 0x40 bytes. The tests then expect five section headers with the name table at index 4, so
// Image adds the null section 0 and the name table itself.
Image three_sections(int bits, bool big) {
    Image im(bits, big);
    Section text;
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.addr = 0x8000;
    text.data = {1, 2, 3, 4, 5, 6, 7, 8};
    text.align = 4;
    im.add(text);
    Section data;
    data.name = ".data";
    data.flags = SHF_ALLOC | SHF_WRITE;
    data.addr = 0x9000;
    data.data = {9, 9};
    im.add(data);
    Section bss;
    bss.name = ".bss";
    bss.type = SHT_NOBITS;
    bss.flags = SHF_ALLOC | SHF_WRITE;
    bss.addr = 0xA000;
    // NOBITS sections have no bytes in the file, so their size is given separately; it is read
    // back as sh_size 0x100 for section 3.
    bss.nobits_size = 0x100;
    im.add(bss);
    Segment seg;
    seg.offset = 0;
    seg.vaddr = 0x8000;
    seg.filesz = seg.memsz = 0x40;
    im.segments.push_back(seg);
    return im;
}

struct Form {
    int bits;
    bool big;
};
// Both classes in both byte orders, so every read path is run four times.
const Form kForms[] = {{32, false}, {32, true}, {64, false}, {64, true}};

}  // namespace

TEST(GenelfHeaders, AllClassesAndByteOrdersReadBack) {
    for (Form form : kForms) {
        SCOPED_TRACE(testing::Message() << form.bits << (form.big ? " big" : " little"));
        Image im = three_sections(form.bits, form.big);
        Bytes b = im.build();
        FILE* f = stream_of(b);
        EXPECT_TRUE(genelf_is_elf(f, "x"));
        EXPECT_EQ(form.bits, genelf_elfbits(f, 0, "x"));
        EXPECT_EQ(form.big, genelf_is_big_endian(f, "x"));
        EXPECT_EQ(0, std::ftell(f)) << "probes restore the position";

        // Reading the header also sets the library's global byte order from e_ident, which the
        // next line checks and which the later program and section reads depend on.
        genelf_xheader* x = genelf_readXheader(f, 0, nullptr, form.bits);
        ASSERT_NE(nullptr, x);
        EXPECT_EQ(form.big ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE, genelf_get_endian());
        EXPECT_EQ(ET_EXEC, x->e_type);
        EXPECT_EQ(EM_ARM, x->e_machine);
        EXPECT_EQ(0x8000u, x->e_entry);
        // Five headers: the null section 0, the three added sections, and the name table.
        EXPECT_EQ(5u, x->e_shnum);
        EXPECT_EQ(4u, x->e_shstrndx);
        EXPECT_EQ(im.shoff, x->e_shoff);

        // The reader widens entries of either class into Elf64_Phdr, so one set of checks covers
        // all four forms.
        Elf64_Phdr* ph = genelf_readprogheader(f, nullptr, x->e_phnum, x->e_phoff, x->e_phentsize, form.bits);
        ASSERT_NE(nullptr, ph);
        EXPECT_EQ(u32(PT_LOAD), ph[0].p_type);
        EXPECT_EQ(0x8000u, ph[0].p_vaddr);
        EXPECT_EQ(0x40u, ph[0].p_memsz);
        EXPECT_EQ(u32(PF_R), ph[0].p_flags);
        free_block(ph);
        free_block(x);

        // The section reader takes the current position as the start of the image, so the stream
        // must be back at 0 after the header reads.
        std::rewind(f);
        Elf64_Shdr* sh = nullptr;
        char* names = nullptr;
        ASSERT_EQ(5u, genelf_read_secheaders_and_names(f, &sh, &names));
        EXPECT_STREQ(".text", names + sh[1].sh_name);
        EXPECT_STREQ(".bss", names + sh[3].sh_name);
        EXPECT_EQ(im.offsets[1], sh[1].sh_offset);
        EXPECT_EQ(0x8000u, sh[1].sh_addr);
        EXPECT_EQ(u64(SHF_ALLOC | SHF_EXECINSTR), sh[1].sh_flags);
        EXPECT_EQ(0x100u, sh[3].sh_size);
        // Arguments are the name-table index (4) and the section index (2), so this reads the name
        // of .data.
        char* name = genelf_read_section_name(f, 4, sh, 2);
        EXPECT_STREQ(".data", name);
        free_block(name);
        free_block(sh);
        free_block(names);

        // Returns its own heap copy of the matching header, which the caller frees, or null when
        // no section has that name.
        Elf64_Shdr* data = genelf_find_section(f, ".data");
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(0x9000u, data->sh_addr);
        free_block(data);
        EXPECT_EQ(nullptr, genelf_find_section(f, ".nothing"));
        std::fclose(f);
    }
}

TEST(GenelfHeaders, ImageInsideALargerFileUsesItsBase) {
    Image im = three_sections(32, true);
    Bytes image = im.build();
    // Puts 100 filler bytes before the image, so any offset taken from the start of the file
    // instead of the image would read filler.
    Bytes b(100 + image.size(), 'z');
    std::copy(image.begin(), image.end(), b.begin() + 100);
    FILE* f = stream_of(b);
    // The position at the call is the image base for genelf_read_secheaders_and_names.
    std::fseek(f, 100, SEEK_SET);
    Elf64_Shdr* sh = nullptr;
    char* names = nullptr;
    ASSERT_EQ(5u, genelf_read_secheaders_and_names(f, &sh, &names));
    EXPECT_EQ(im.offsets[1], sh[1].sh_offset) << "offsets stay relative to the image";
    free_block(sh);
    free_block(names);

    u64 size = 0;
    void* data = nullptr;
    // The by-name reader takes the base as an argument; 0 means found, with size and a fresh
    // buffer holding the 8 bytes of .text.
    ASSERT_EQ(0, genelf_read_section_by_name(f, ".text", 100, &size, &data));
    ASSERT_EQ(8u, size);
    EXPECT_EQ(0, std::memcmp(data, "\1\2\3\4\5\6\7\x8", 8));
    free_block(data);
    Elf64_Shdr* s = genelf_find_section_at(f, ".data", 100);
    ASSERT_NE(nullptr, s);
    free_block(s);
    std::fclose(f);
}

TEST(GenelfHeaders, SectionByNameNeverMatchesSectionZeroAndReportsMissing) {
    Image im = three_sections(64, false);
    FILE* f = stream_of(im.build());
    // Non-zero starting values show that a failed lookup clears both outputs rather than leaving
    // them untouched.
    u64 size = 7;
    void* data = reinterpret_cast<void*>(1);
    // Section 0's name is the empty string at offset 0 of the name table.
    EXPECT_EQ(-2, genelf_read_section_by_name(f, "", 0, &size, &data));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(nullptr, data);
    // -2 means no such section, which sets it apart from the -1 read failure checked at the end of
    // GenelfHardening.TablesBeyondTheFileAreRefused.
    EXPECT_EQ(-2, genelf_read_section_by_name(f, ".missing", 0, &size, &data));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(nullptr, data);
    std::fclose(f);
}

TEST(GenelfByteOrder, InvalidDataByteReadsLittleEndianAndShortReadsGiveFF) {
    Image im = three_sections(32, false);
    // An EI_DATA of 0 is neither little nor big; the header reader falls back to little-endian.
    im.ei_data = 0;
    Bytes b = im.build();
    b[EI_DATA] = 0;
    FILE* f = stream_of(b);
    // Presetting big makes the switch to little visible.
    genelf_set_endian(GENELF_ENDIAN_BIG);
    genelf_xheader* x = genelf_readXheader(f, 0, nullptr, 32);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(GENELF_ENDIAN_LITTLE, genelf_get_endian());
    EXPECT_EQ(EM_ARM, x->e_machine);
    free_block(x);
    std::fclose(f);

    // Missing bytes read as 0xFF: little-endian 11 22 FF FF gives 0xFFFF2211, and big-endian 11 22
    // 33 FF gives 0x112233FF.
    FILE* g = stream_of({0x11, 0x22});
    EXPECT_EQ(0xFFFF2211u, genelf_read_u32(g));
    std::fclose(g);
    genelf_set_endian(GENELF_ENDIAN_BIG);
    g = stream_of({0x11, 0x22, 0x33});
    EXPECT_EQ(0x112233FFu, genelf_read_u32(g));
    std::fclose(g);
}

TEST(GenelfByteOrder, UnsetOrderIsReportedAndTheBytesConsumed) {
    ErrorFlag flag;
    genelf_set_endian(GENELF_ENDIAN_UNSET);
    FILE* f = stream_of({1, 2, 3, 4, 5, 6});
    // With no byte order set, the read returns 0 and sets the flag, but still advances past its
    // two bytes, as the ftell check shows.
    EXPECT_EQ(0u, genelf_read_u16(f));
    EXPECT_EQ(-1, flag.value);
    EXPECT_EQ(2, std::ftell(f));
    std::fclose(f);

    // Every writer, the 8-byte one too, reports the unset order and writes
    // nothing (the 8-byte one once wrote little-endian regardless).
    FILE* w = std::tmpfile();
    flag.value = 0;
    genelf_write_u64(w, 0x0102030405060708ull);
    EXPECT_EQ(-1, flag.value);
    EXPECT_EQ(Bytes{}, contents_of(w));
    std::fclose(w);
    // Puts back a defined order for the tests that follow without setting their own.
    genelf_set_endian(GENELF_ENDIAN_LITTLE);
}

TEST(GenelfProbes, ClassAndMagicAreIndependent) {
    Bytes b = three_sections(32, false).build();
    // Class byte 3 is neither ELFCLASS32 nor ELFCLASS64, so the class probe gives -1.
    b[EI_CLASS] = 3;
    FILE* f = stream_of(b);
    EXPECT_EQ(-1, genelf_elfbits(f, 0, "x"));
    std::fclose(f);

    b = three_sections(64, false).build();
    b[0] = 'X';
    f = stream_of(b);
    EXPECT_FALSE(genelf_is_elf(f, "x"));
    EXPECT_EQ(64, genelf_elfbits(f, 0, "x")) << "the class probe ignores the magic";
    std::fclose(f);

    TempFile file(three_sections(32, true).build());
    // A null stream makes each probe open the named path itself.
    EXPECT_TRUE(genelf_is_elf(nullptr, file.path.c_str()));
    EXPECT_EQ(32, genelf_elfbits(nullptr, 0, file.path.c_str()));
    EXPECT_TRUE(genelf_is_big_endian(nullptr, file.path.c_str()));
    Elf64_Shdr* s = genelf_find_section_in_file(file.path.c_str(), ".text");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0x8000u, s->sh_addr);
    free_block(s);
    // An unopenable path gives null instead of an error stop.
    EXPECT_EQ(nullptr, genelf_find_section_in_file("/nonexistent/file.elf", ".text"));
}

// Without an error flag too, failures come back to the caller with their
// text; nothing ends the process (a 5-byte "executable" once ended the
// program with "read failed").
TEST(GenelfErrors, FailuresNeverEndTheProcess) {
    // The test depends on no flag being registered, which the ErrorFlag destructor ensures.
    ASSERT_EQ(nullptr, genelf_get_error_flag());
    TempFile file(Bytes{0x7F, 'E', 'L', 'F', 1});
    struct Case {
        const char* what;
        // Each lambda returns true when the call failed as expected; the error text is checked
        // separately through genelf_last_error.
        std::function<bool()> fails;
        const char* text;
    } cases[] = {
        {"short file", [&] { return genelf_elfbits(nullptr, 0, file.path.c_str()) == -1; },
         "read failed, unexpected EOF"},
        {"missing file", [] { return genelf_elfbits(nullptr, 0, "/nonexistent/x.o") == -1; },
         "cannot open object file /nonexistent/x.o"},
        {"missing library", [] { return genelf_is_elf_archive(nullptr, "/nonexistent/x.a") == 0; },
         "cannot open library /nonexistent/x.a"},
        {"bad magic",
         [] {
             Bytes b = three_sections(32, false).build();
             b[1] = 'X';
             FILE* f = stream_of(b);
             Elf32_Ehdr h;
             bool failed = elf_readheader(f, &h) == nullptr;
             std::fclose(f);
             return failed;
         },
         "bad elf magic number"},
        {"narrowing overflow",
         [] {
             Elf64_Shdr s{};
             s.sh_addr = 0x100000000ull;
             Elf32_Shdr n;
             elf64to32_secheader(&n, &s, 1);
             // Narrowing returns nothing to test here, so only the stored error text shows the
             // overflow.
             return true;
         },
         "ELF file overflow"},
        {"narrowing a symbol's value (once cut silently)",
         [] {
             Elf64_Sym s{};
             s.st_value = 0x100000000ull;
             Elf32_Sym* n = elf64to32_symbol(&s, 1);
             // An oversized value comes out as 0 after narrowing, together with the overflow text.
             bool cut = n && n->st_value == 0;
             free_block(n);
             return cut;
         },
         "ELF file overflow"},
        {"bad class", [] { genelf_bad_elfbits(); return true; }, "Unexpected elfbits"},
        {"bad section index", [] { return genelf_shndx_from_file(0x10000) == 0; }, "Invalid section"},
        {"bad decimal", [] { return genelf_parse_decimal("x") == -1; }, "Invalid argument x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first means each text comes from its own case, not an earlier one.
        genelf_clear_error();
        EXPECT_TRUE(c.fails());
        EXPECT_STREQ(c.text, genelf_last_error());
    }
}

TEST(GenelfHeaders, BadMagicWithErrorFlagKeepsTheByteOrder) {
    ErrorFlag flag;
    // With a bad magic the reader must fail without changing the byte order already set.
    genelf_set_endian(GENELF_ENDIAN_BIG);
    Bytes b = three_sections(32, false).build();
    b[1] = 'X';
    FILE* f = stream_of(b);
    Elf32_Ehdr h;
    EXPECT_EQ(nullptr, elf_readheader(f, &h));
    EXPECT_EQ(-1, flag.value);
    EXPECT_EQ(GENELF_ENDIAN_BIG, genelf_get_endian());
    // The extended reader still returns a header (fields after e_ident zero).
    flag.value = 0;
    std::rewind(f);
    // The extended reader reports the bad magic through the flag yet still hands back a header,
    // with every field after e_ident zero.
    genelf_xheader* x = genelf_readXheader(f, 0, nullptr, 32);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(-1, flag.value);
    EXPECT_EQ(0u, x->e_shnum);
    free_block(x);
    std::fclose(f);
}

TEST(GenelfHeaders, TooManySectionsWithoutExtendedReader) {
    ErrorFlag flag;
    for (int bits : {32, 64}) {
        Image im = three_sections(bits, false);
        Bytes b = im.build();
        // 48 and 60 are the offsets of e_shnum in the ELF32 and ELF64 headers; zeroing it asks for
        // extended numbering, which the plain reader refuses.
        size_t shnum_at = bits == 32 ? 48 : 60;
        b[shnum_at] = b[shnum_at + 1] = 0;
        FILE* f = stream_of(b);
        flag.value = 0;
        EXPECT_EQ(nullptr, genelf_readheader(f, nullptr, bits));
        EXPECT_EQ(-1, flag.value);
        std::fclose(f);
    }
    FILE* f = stream_of(three_sections(32, false).build());
    // A class of 16 is neither 32 nor 64, so the reader returns null.
    EXPECT_EQ(nullptr, genelf_readheader(f, nullptr, 16)) << "silently for a bad class";
    std::fclose(f);
}

TEST(GenelfHeaders, ExtendedNumberingWritesAndReadsBack) {
    ErrorFlag flag;
    for (Form form : kForms) {
        SCOPED_TRACE(form.bits);
        genelf_set_endian(form.big ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE);
        genelf_xheader x{};
        std::memcpy(x.e_ident, ELFMAG, SELFMAG);
        x.e_ident[EI_CLASS] = form.bits == 32 ? ELFCLASS32 : ELFCLASS64;
        x.e_ident[EI_DATA] = form.big ? ELFDATA2MSB : ELFDATA2LSB;
        x.e_type = ET_REL;
        // 70000 is above 0xFFFF, so the count and the name-table index 69999 must go through
        // section 0.
        x.e_shnum = 70000;
        x.e_shstrndx = 69999;
        x.e_shentsize = form.bits == 32 ? 40 : 64;
        x.e_shoff = form.bits == 32 ? 52 : 64;

        FILE* w = std::tmpfile();
        flag.value = 0;
        // Without a section-0 header to carry the large values, the writer returns 0, sets the
        // flag and writes nothing; the position stays at 0.
        EXPECT_EQ(0, genelf_writeXheader(w, &x, nullptr, form.bits));
        EXPECT_EQ(-1, flag.value);
        EXPECT_EQ(0, std::ftell(w));

        Elf64_Shdr s0{};
        // With one, it returns 1 and moves the real count into s0.sh_size and the real name-table
        // index into s0.sh_link.
        EXPECT_EQ(1, genelf_writeXheader(w, &x, &s0, form.bits));
        EXPECT_EQ(70000u, s0.sh_size);
        EXPECT_EQ(69999u, s0.sh_link);
        // e_shoff was set to the header size (52 or 64), so section 0 lands right after the header
        // where the reader will look.
        EXPECT_EQ(1, genelf_writesecheader(w, &s0, 1, form.bits));
        Bytes b = contents_of(w);
        std::fclose(w);
        size_t shnum_at = form.bits == 32 ? 48 : 60;
        // In the file e_shnum is 0 and e_shstrndx is 0xFFFF, pointing readers to section 0.
        EXPECT_EQ(0, b[shnum_at] | b[shnum_at + 1]);
        EXPECT_EQ(0xFF, b[shnum_at + 2]);
        EXPECT_EQ(0xFF, b[shnum_at + 3]);

        // The opposite global order shows that the reader takes the order from e_ident, not from
        // the previous setting.
        genelf_set_endian(form.big ? GENELF_ENDIAN_LITTLE : GENELF_ENDIAN_BIG);
        FILE* f = stream_of(b);
        genelf_xheader* r = genelf_readXheader(f, 0, nullptr, form.bits);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(70000u, r->e_shnum);
        EXPECT_EQ(69999u, r->e_shstrndx);
        free_block(r);
        std::fclose(f);
    }
}

TEST(GenelfHeaders, ExtendedHeaderWithUnreadableSectionZeroFails) {
    ErrorFlag flag;
    Bytes b = three_sections(64, false).build();
    b[60] = b[61] = 0;  // e_shnum 0: take the count from section 0
    b.resize(b.size() - 64 * 5 + 10);  // section 0 cut short
    FILE* f = stream_of(b);
    // The count must come from section 0, which is only 10 bytes long here, so the reader fails
    // and sets the flag.
    EXPECT_EQ(nullptr, genelf_readXheader(f, 0, nullptr, 64));
    EXPECT_EQ(-1, flag.value);
    std::fclose(f);
}

TEST(GenelfProgramHeaders, EntrySizes) {
    ErrorFlag flag;
    genelf_set_endian(GENELF_ENDIAN_LITTLE);
    Enc e{32, false};
    Bytes b;
    for (u32 i = 0; i < 2; i++) {
        // Each entry is eight 4-byte words (an Elf32_Phdr) holding 0x100*(i+1)+k, followed by 8
        // bytes of 0xEE, so entries are 40 bytes apart.
        for (u32 k = 0; k < 8; k++) e.put(b, 0x100 * (i + 1) + k, 4);
        for (int pad = 0; pad < 8; pad++) b.push_back(0xEE);
    }
    FILE* f = stream_of(b);
    // An entry size of 40, larger than the 32-byte record, makes the reader skip the 8 extra bytes
    // after each entry, so entry 1 starts at 0x200.
    Elf32_Phdr* p = elf_readprogheader(f, nullptr, 2, 0, 40);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0x100u, p[0].p_type);
    EXPECT_EQ(0x107u, p[0].p_align);
    EXPECT_EQ(0x200u, p[1].p_type) << "8 bytes skipped after each entry";
    free_block(p);

    // 20 is smaller than either program-header record, so both class readers refuse it with the
    // flag set.
    EXPECT_EQ(nullptr, elf_readprogheader(f, nullptr, 1, 0, 20));
    EXPECT_EQ(-1, flag.value);
    flag.value = 0;
    EXPECT_EQ(nullptr, elf64_readprogheader(f, nullptr, 1, 0, 20));
    EXPECT_EQ(-1, flag.value);

    // Entry size 0 means 32 bytes: the second entry starts at byte 32.
    Elf64_Phdr* q = genelf_readprogheader(f, nullptr, 1, 32, 0, 32);
    ASSERT_NE(nullptr, q);
    // Byte 32 is the start of the first entry's 0xEE padding, so the whole p_type word reads
    // 0xEEEEEEEE.
    EXPECT_EQ(0xEEEEEEEEu, q[0].p_type);
    free_block(q);
    flag.value = 0;
    // An ELF32 offset must fit 32 bits; 2^32 is refused.
    EXPECT_EQ(nullptr, genelf_readprogheader(f, nullptr, 1, 0x100000000ull, 0, 32));
    EXPECT_EQ(-1, flag.value);
    flag.value = 0;
    // 48 is not a valid class.
    EXPECT_EQ(nullptr, genelf_readprogheader(f, nullptr, 1, 0, 0, 48));
    EXPECT_EQ(-1, flag.value);
    std::fclose(f);
}

TEST(GenelfProgramHeaders, WideningReordersAndNarrowingChecks) {
    ErrorFlag flag;
    Elf32_Phdr p32{};
    p32.p_type = 1, p32.p_offset = 2, p32.p_vaddr = 3, p32.p_paddr = 4;
    p32.p_filesz = 5, p32.p_memsz = 6, p32.p_flags = 7, p32.p_align = 8;
    Elf64_Phdr p64;
    // The ELF32 and ELF64 layouts place p_flags differently, so widening copies fields by name;
    // checking p_flags, p_filesz and p_align would catch a plain copy.
    elf32to64_progheader(&p64, &p32, 1);
    EXPECT_EQ(7u, p64.p_flags);
    EXPECT_EQ(5u, p64.p_filesz);
    EXPECT_EQ(8u, p64.p_align);
    p64.p_vaddr = 0x100000000ull;
    Elf32_Phdr back;
    // 2^32 does not fit p_vaddr, so narrowing sets the flag and leaves 0 there.
    elf64to32_progheader(&back, &p64, 1);
    EXPECT_EQ(-1, flag.value);
    EXPECT_EQ(0u, back.p_vaddr);
}

TEST(GenelfSectionHeaders, NarrowingAnOversizedAddress) {
    Elf64_Shdr s{};
    s.sh_addr = 0x100000000ull;
    {
        ErrorFlag flag;
        Elf32_Shdr n;
        elf64to32_secheader(&n, &s, 1);
        EXPECT_EQ(-1, flag.value);
    }
}

TEST(GenelfSectionHeaders, TooSmallEntrySizeFailsSilently) {
    ErrorFlag flag;
    FILE* f = stream_of(Bytes(200, 0));
    // 39 and 63 are one byte short of the ELF32 and ELF64 section-header sizes; both readers
    // return null and leave the flag at 0.
    EXPECT_EQ(nullptr, elf_readsecheader(f, nullptr, 1, 0, 39));
    EXPECT_EQ(nullptr, elf64_readsecheader(f, nullptr, 1, 0, 63));
    EXPECT_EQ(0, flag.value);
    std::fclose(f);
}

// Tables that lie beyond the end of the file are refused before anything is
// allocated for them, instead of reading (and allocating) garbage.
TEST(GenelfHardening, TablesBeyondTheFileAreRefused) {
    ErrorFlag flag;
    Image im = three_sections(64, false);
    Bytes good = im.build();

    struct Case {
        const char* what;
        size_t at;  // offset of the field to change
        int width;
        u64 value;
        bool lookup_fails;  // the lookup by name needs the damaged part too
    };
    // Offsets are in the ELF64 little-endian image: 40 is e_shoff, 62 is e_shstrndx, and the last
    // two use sh_size (+32) and sh_offset (+24) within the final 64-byte header, taken to be the
    // name table's.
    const Case cases[] = {
        {"section header offset past the end", 40, 8, 0x7FFFFFFFFFFF0000ull, true},
        {"section header offset all ones", 40, 8, ~0ull, true},
        {"name table index out of range", 62, 2, 9, true},
        {"huge name table", good.size() - 64 + 32, 8, 0x7FFFFFFFFFFFFFFFull, false},
        {"name table offset past the end", good.size() - 64 + 24, 8, 0x100000000ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        // Writes the value little-endian, matching the image.
        for (int i = 0; i < c.width; i++) b[c.at + i] = u8(c.value >> (8 * i));
        FILE* f = stream_of(b);
        Elf64_Shdr* sh = nullptr;
        char* names = nullptr;
        // Each damaged table gives a count of 0 and leaves both outputs null instead of partial
        // allocations.
        EXPECT_EQ(0u, genelf_read_secheaders_and_names(f, &sh, &names));
        EXPECT_EQ(nullptr, sh);
        EXPECT_EQ(nullptr, names);
        std::rewind(f);
        u64 size = 0;
        void* data = nullptr;
        int rc = genelf_read_section_by_name(f, ".text", 0, &size, &data);
        if (c.lookup_fails) {
            EXPECT_NE(0, rc);
            EXPECT_EQ(nullptr, data);
        } else {
            EXPECT_EQ(0, rc);
            free_block(data);
        }
        std::fclose(f);
    }

    // A section whose contents lie beyond the end: a read failure, not an
    // allocation of its claimed size.
    Bytes b = good;
    // .text is the second 64-byte entry of the header table, and its sh_size sits 32 bytes into
    // the entry.
    size_t text_header = im.shoff + 64;
    for (int i = 0; i < 8; i++) b[text_header + 32 + i] = u8(0x7FFFFFFFFFFFull >> (8 * i));
    FILE* f = stream_of(b);
    u64 size = 0;
    void* data = nullptr;
    // -1 is a read failure, as opposed to the -2 given for a missing name.
    EXPECT_EQ(-1, genelf_read_section_by_name(f, ".text", 0, &size, &data));
    EXPECT_EQ(nullptr, data);
    std::fclose(f);
}

TEST(GenelfHardening, SectionNamesEndAtTheTableAndTheFile) {
    Image im = three_sections(32, false);
    Bytes b = im.build();
    FILE* f = stream_of(b);
    Elf64_Shdr* sh = nullptr;
    char* names = nullptr;
    ASSERT_EQ(5u, genelf_read_secheaders_and_names(f, &sh, &names));
    // Name offset outside the name table: no name.
    sh[2].sh_name = u32(sh[4].sh_size + 5);
    EXPECT_EQ(nullptr, genelf_read_section_name(f, 4, sh, 2));
    // A name table that claims to run past the end of the file: the name
    // stops at the end of the file instead of growing for ever.
    sh[4].sh_offset = b.size() - 3;
    sh[4].sh_size = 1000;
    sh[2].sh_name = 0;
    // The file now ends with three 'q' bytes where the name table starts, so the name is "qqq",
    // ended by the end of the file.
    for (int i = 0; i < 3; i++) b[b.size() - 3 + i] = 'q';
    std::fclose(f);
    f = stream_of(b);
    char* n = genelf_read_section_name(f, 4, sh, 2);
    ASSERT_NE(nullptr, n);
    EXPECT_STREQ("qqq", n);
    free_block(n);
    free_block(sh);
    free_block(names);
    std::fclose(f);
}

TEST(GenelfWriter, SectionAlignmentAndOffsets) {
    genelf_set_endian(GENELF_ENDIAN_LITTLE);
    for (int bits : {32, 64}) {
        SCOPED_TRACE(bits);
        FILE* f = std::tmpfile();
        Bytes lead(0x23, 'a');
        std::fwrite(lead.data(), 1, lead.size(), f);
        u64 running = 0x23;
        Elf64_Shdr h{};
        h.sh_type = SHT_PROGBITS;
        h.sh_addralign = 16;
        h.sh_size = 4;
        // Running offset 0x23 rounded up to 16 gives 0x30, so 13 zero bytes are padded and the 4
        // data bytes end at 0x34.
        EXPECT_EQ(1, genelf_writesection(f, &h, "wxyz", &running, bits));
        EXPECT_EQ(0x30u, h.sh_offset);
        EXPECT_EQ(0x34u, running);
        Bytes b = contents_of(f);
        ASSERT_EQ(0x34u, b.size());
        EXPECT_EQ(Bytes(13, 0), Bytes(b.begin() + 0x23, b.begin() + 0x30));
        std::fclose(f);

        // An empty aligned section still pads, and records offset 0.
        f = std::tmpfile();
        std::fwrite(lead.data(), 1, lead.size(), f);
        running = 0x23;
        Elf64_Shdr e{};
        e.sh_type = SHT_PROGBITS;
        e.sh_addralign = 16;
        EXPECT_EQ(1, genelf_writesection(f, &e, nullptr, &running, bits));
        // Offset stays 0 for an empty section, yet the running offset still moves to 0x30.
        EXPECT_EQ(0u, e.sh_offset);
        EXPECT_EQ(0x30u, running);
        EXPECT_EQ(0x30u, contents_of(f).size());
        std::fclose(f);

        // NOBITS takes no room; an unknown type writes nothing and fails.
        f = std::tmpfile();
        running = 0;
        Elf64_Shdr nb{};
        nb.sh_type = SHT_NOBITS;
        nb.sh_size = 100;
        EXPECT_EQ(1, genelf_writesection(f, &nb, nullptr, &running, bits));
        // A NOBITS section of size 100 leaves the running offset unchanged.
        EXPECT_EQ(0u, running);
        Elf64_Shdr odd{};
        odd.sh_type = 0x60000001;
        odd.sh_size = 4;
        // 0x60000001 is a type the writer has no case for, so it returns 0 and writes nothing.
        EXPECT_EQ(0, genelf_writesection(f, &odd, "abcd", &running, bits));
        EXPECT_EQ(0u, contents_of(f).size());
        std::fclose(f);
    }
    // Null arguments give 0 instead of a crash.
    EXPECT_EQ(0, genelf_writesection(nullptr, nullptr, nullptr, nullptr, 32));
}

TEST(GenelfWriter, ElfClass32SymbolSectionIsNarrowed) {
    genelf_set_endian(GENELF_ENDIAN_BIG);
    Elf64_Sym syms[2] = {};
    syms[1].st_name = 1;
    syms[1].st_value = 0x1234;
    syms[1].st_size = 8;
    syms[1].st_info = sym_info(STB_GLOBAL, STT_FUNC);
    syms[1].st_shndx = 1;
    Elf64_Shdr h{};
    h.sh_type = SHT_SYMTAB;
    h.sh_entsize = 24;
    // Two ELF64 symbols of 24 bytes; for ELF32 each is narrowed to 16 bytes, so entsize becomes 16
    // and size 32.
    h.sh_size = 48;
    h.sh_addralign = 4;
    // Offset 2 aligned to 4 gives 4, with two zero pad bytes after "xx"; the end is 4 + 32 = 36.
    u64 running = 2;
    FILE* f = std::tmpfile();
    std::fwrite("xx", 1, 2, f);
    ASSERT_EQ(1, genelf_writesection(f, &h, syms, &running, 32));
    EXPECT_EQ(16u, h.sh_entsize);
    EXPECT_EQ(32u, h.sh_size);
    EXPECT_EQ(4u, h.sh_offset);
    EXPECT_EQ(36u, running);
    Bytes b = contents_of(f);
    Enc e{32, true};
    Bytes expect = {'x', 'x', 0, 0};
    // The expected body is the two symbols encoded as big-endian ELF32 records in the file's
    // order.
    Bytes body = encode_symbols(e, {{0, 0, 0, 0, 0, 0}, {1, 0x1234, 8, sym_info(STB_GLOBAL, STT_FUNC), 0, 1}});
    expect.insert(expect.end(), body.begin(), body.end());
    EXPECT_EQ(expect, b);
    std::fclose(f);
}

TEST(GenelfDynamic, ElfClass32TagsAreSignExtended) {
    genelf_set_endian(GENELF_ENDIAN_LITTLE);
    Enc e{32, false};
    Bytes b;
    // Entries are two 4-byte words: tag 0xFFFFFFFE, which sign-extends to -2, then value
    // 0x80000000, which must stay positive.
    e.put(b, 0xFFFFFFFE, 4);
    e.put(b, 0x80000000, 4);
    e.put(b, 5, 4);
    e.put(b, 6, 4);
    FILE* f = stream_of(b);
    Elf64_Dyn* d = genelf_readdyn(f, nullptr, 2, 0, 32);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(-2, d[0].d_tag);
    EXPECT_EQ(0x80000000u, d[0].d_un.d_val) << "values are zero-extended";
    EXPECT_EQ(5, d[1].d_tag);
    free_block(d);
    // 7 is not a valid class.
    EXPECT_EQ(nullptr, genelf_readdyn(f, nullptr, 2, 0, 7));
    EXPECT_EQ(nullptr, elf_readdyn(f, nullptr, 0, 0)) << "nothing allocated for no entries";
    std::fclose(f);
}

// An ELF32 dynamic table written by hand, in both byte orders, read into the
// ELF64 form (tags sign-extended, values zero-extended) and narrowed back to
// the very records of the file.
TEST(GenelfDynamic, EntriesRoundTripThroughBothClasses) {
    // Four ELF32 entries as tag/value words; 0x80000001 has the sign bit set, so its wide tag
    // becomes 0xFFFFFFFF80000001.
    const u32 words[][2] = {{1, 0x10}, {0x6FFFFFFB, 0x08000001}, {0x80000001, 0xFFFFFFFF}, {0, 0}};
    const i64 tags[] = {1, 0x6FFFFFFB, i64(0xFFFFFFFF80000001ull), 0};
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        genelf_set_endian(big ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE);
        Bytes b;
        for (const auto& w : words) {
            for (u32 v : w)
                for (int k = 0; k < 4; k++) b.push_back(u8(v >> (big ? 24 - 8 * k : 8 * k)));
        }
        FILE* f = stream_of(b);
        // Both reads take offset 0 explicitly, so the stream position between them does not
        // matter.
        Elf32_Dyn* raw = elf_readdyn(f, nullptr, 4, 0);
        Elf64_Dyn* wide = genelf_readdyn(f, nullptr, 4, 0, 32);
        ASSERT_TRUE(raw && wide);
        // Clearing here lets the empty-text check prove that narrowing reported no overflow.
        genelf_clear_error();
        Elf32_Dyn* back = elf64to32_dyn(wide, 4);
        ASSERT_NE(nullptr, back);
        EXPECT_STREQ("", genelf_last_error());
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(tags[i], wide[i].d_tag) << i;
            EXPECT_EQ(u64(words[i][1]), wide[i].d_un.d_val) << i;
            EXPECT_EQ(raw[i].d_tag, back[i].d_tag) << i;
            EXPECT_EQ(raw[i].d_un.d_val, back[i].d_un.d_val) << i;
        }
        free_block(raw);
        free_block(wide);
        free_block(back);
        std::fclose(f);
    }
}

// Narrowing relocations and dynamic entries to ELF32 reports every value
// that does not fit, as narrowing symbols and headers does; the values at
// the edges of the ELF32 ranges pass.
TEST(GenelfNarrowing, RelocationsAndDynamicEntriesOutOfElf32Range) {
    struct Case {
        const char* what;
        std::function<void()> narrow;
        bool overflows;
    };
    // Each factory returns a closure, so every case builds and narrows its own record and frees
    // the result.
    auto rela = [](u64 offset, u64 info, i64 addend) {
        return [=] {
            Elf64_Rela r{offset, info, addend};
            free_block(elf64to32_rela(&r, 1));
        };
    };
    auto rel = [](u64 offset, u64 info) {
        return [=] {
            Elf64_Rel r{offset, info};
            free_block(elf64to32_rel(&r, 1));
        };
    };
    auto dyn = [](i64 tag, u64 value) {
        return [=] {
            Elf64_Dyn d{};
            d.d_tag = tag;
            d.d_un.d_val = value;
            free_block(elf64to32_dyn(&d, 1));
        };
    };
    const Case cases[] = {
        {"rela at the edges", rela(0xFFFFFFFF, (u64(0xFFFFFF) << 32) | 0xFF, INT32_MIN), false},
        {"rela addend INT32_MAX", rela(0, 0, INT32_MAX), false},
        {"rela addend above INT32_MAX", rela(0, 0, i64(INT32_MAX) + 1), true},
        {"rela addend below INT32_MIN", rela(0, 0, i64(INT32_MIN) - 1), true},
        {"rela symbol above 24 bits", rela(0, u64(0x1000000) << 32, 0), true},
        {"rel type above 8 bits", rel(0, 0x100), true},
        {"rel offset above 32 bits", rel(u64(1) << 32, 0), true},
        {"dyn at the edges", dyn(INT32_MIN, 0xFFFFFFFF), false},
        {"dyn tag above INT32_MAX", dyn(i64(0x80000000), 0), true},
        {"dyn value above 32 bits", dyn(1, u64(1) << 32), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        genelf_clear_error();
        c.narrow();
        EXPECT_STREQ(c.overflows ? "ELF file overflow" : "", genelf_last_error());
    }
}

TEST(GenelfMemory, ExactReadsAndAllocation) {
    ErrorFlag flag;
    // A zero-size allocation gives null without counting as an error.
    EXPECT_EQ(nullptr, genelf_malloc(0));
    EXPECT_EQ(0, flag.value);
    FILE* f = stream_of({1, 2, 3});
    // A request of zero bytes gives null.
    EXPECT_EQ(nullptr, genelf_read_bytes(f, nullptr, 0));
    u8 buf[4] = {};
    // Only 3 bytes remain, so a 4-byte read fails and sets the flag.
    EXPECT_EQ(nullptr, genelf_read_bytes(f, buf, 4));
    EXPECT_EQ(-1, flag.value);
    flag.value = 0;
    std::rewind(f);
    // More than the stream holds: refused before allocating.
    EXPECT_EQ(nullptr, genelf_read_bytes(f, nullptr, 1ull << 62));
    EXPECT_EQ(-1, flag.value);
    std::rewind(f);
    // A null buffer makes the reader allocate one of the requested size, which the caller frees.
    void* p = genelf_read_bytes(f, nullptr, 3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, std::memcmp(p, "\1\2\3", 3));
    free_block(p);
    std::fclose(f);
}

TEST(GenelfState, ErrorFlagRegistration) {
    int v = 5;
    // Registration returns the pointer and sets the flag to 0, discarding the 5.
    EXPECT_EQ(&v, genelf_set_error_flag(&v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(&v, genelf_get_error_flag());
    genelf_bad_elfbits();
    EXPECT_EQ(-1, v);
    // Registering null returns null and leaves no flag in place.
    EXPECT_EQ(nullptr, genelf_set_error_flag(nullptr));
    EXPECT_EQ(nullptr, genelf_get_error_flag());
}

TEST(GenelfHostFile, ReadsTheSystemLs) {
    FILE* f = std::fopen("/bin/ls", "rb");
    if (!f) GTEST_SKIP() << "no /bin/ls";
    // The class probe leaves the position at 0, so the section reader then takes the file start as
    // the image base.
    if (genelf_elfbits(f, 0, "/bin/ls") != 64) {
        std::fclose(f);
        GTEST_SKIP() << "/bin/ls is not ELF64";
    }
    Elf64_Shdr* sh = nullptr;
    char* names = nullptr;
    u32 n = genelf_read_secheaders_and_names(f, &sh, &names);
    ASSERT_GT(n, 5u);
    bool text = false;
    // Names are offsets into the shared name block, so each is looked up by sh_name.
    for (u32 i = 0; i < n; i++) text = text || std::strcmp(names + sh[i].sh_name, ".text") == 0;
    EXPECT_TRUE(text);
    free_block(sh);
    free_block(names);
    std::fclose(f);
}
