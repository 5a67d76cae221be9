// ELF reader: opening, positioning, reading, address translation with the
// overlap check, handles, pointer-table sort and search, symbols, maps,
// references and relocations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "formats/elf/elf_reader.h"
#include "test_elf_image.h"

using namespace elftest;

namespace {

// Owns a reader built from in-memory image bytes: the bytes become a stream via stream_of and are
// opened under the name "test.elf". The reader is destroyed when the wrapper leaves scope. The
// pointer can be null if opening fails, which is why tests check r.r before using it. operator->
// forwards to the reader so tests call r->method().
struct Reader {
    elf_reader* r = nullptr;
    FILE* f = nullptr;
    explicit Reader(const Bytes& b) {
        f = stream_of(b);
        r = elf_reader::fromStream(f, nullptr, "test.elf", true);
    }
    ~Reader() { elf_reader::destroy(r, 3); }
    elf_reader* operator->() { return r; }
};

// Builds a section that is allocated unless flags say otherwise, with byte i set to fill + i
// (wrapping as u8). For example, with fill 0x41, byte 0x21 holds 0x62, which the dump test looks
// for. With fill 0x40, byte 4 holds 0x44, which the seek test reads.
Section make(const char* name, u64 addr, u64 size, u64 flags = SHF_ALLOC, u8 fill = 0) {
    Section s;
    s.name = name;
    s.addr = addr;
    s.flags = flags;
    // The fill given here is overwritten by the loop below; it only sizes the vector.
    s.data = Bytes(size, fill);
    for (u64 i = 0; i < size; i++) s.data[i] = u8(fill + i);
    return s;
}

}  // namespace

TEST(ElfReaderOpen, MissingAndInvalidFiles) {
    MessageCapture cap;
    int error = 0;
    // With an error pointer, a missing file gives code 1 and no message at all.
    EXPECT_EQ(nullptr, elf_reader::open("/nonexistent/k.elf", &error));
    EXPECT_EQ(1, error);
    EXPECT_TRUE(cap.messages().empty());
    // Without an error pointer, the same failure is reported as one GEN_MSG_ERROR message naming
    // the path.
    EXPECT_EQ(nullptr, elf_reader::open("/nonexistent/k.elf", nullptr));
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(u32(GEN_MSG_ERROR), cap.messages()[0].code);
    EXPECT_EQ("/nonexistent/k.elf: Cannot open file", cap.messages()[0].text);

    // A FIFO (whose open would wait for a writer for good), /dev/zero (never
    // ending) and a directory are not opened, as a missing file is not.
    char dir[] = "/tmp/elf_reader_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir then holds the real directory path used below
    // and for cleanup.
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/k.elf";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Each of the three non-regular paths is expected to fail with code 1, the same code as a
    // missing file.
    for (const std::string& name : {fifo, std::string("/dev/zero"), std::string(dir)}) {
        SCOPED_TRACE(name);
        error = 0;
        EXPECT_EQ(nullptr, elf_reader::open(name.c_str(), &error));
        EXPECT_EQ(1, error);
    }
    // The FIFO is unlinked first because rmdir only removes an empty directory.
    unlink(fifo.c_str());
    rmdir(dir);

    // A readable file that is not ELF is rejected with code 2 rather than 1.
    TempFile text(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
    error = 0;
    EXPECT_EQ(nullptr, elf_reader::open(text.path.c_str(), &error));
    EXPECT_EQ(2, error);
    // errorText maps codes to text; 3 is outside the known codes and gets the fallback text.
    EXPECT_STREQ("Not a valid ELF file", elf_reader::errorText(2));
    EXPECT_STREQ("Invalid error code", elf_reader::errorText(3));

    // A class the library cannot read is not a valid ELF file either.
    Image im(32, false);
    Bytes b = im.build();
    // EI_CLASS is overwritten with 3, which is neither ELFCLASS32 (1) nor ELFCLASS64 (2), in an
    // otherwise valid image.
    b[EI_CLASS] = 3;
    TempFile odd(b);
    EXPECT_EQ(nullptr, elf_reader::open(odd.path.c_str(), &error));
    EXPECT_EQ(2, error);
}

// A damaged file is an error the caller gets back, whatever is damaged, with
// or without the error flag; the reason is part of the message. (A 5-byte
// file once ended the program with "read failed".)
TEST(ElfReaderOpen, DamagedFilesAreErrorsNeverExits) {
    Image im(64, true);
    im.add(make(".text", 0x1000, 0x40));
    Bytes good = im.build();
    Bytes cut_sections = good;
    // Truncates the file 10 bytes into the section header table, so the header parses but reading
    // the section headers runs off the end.
    cut_sections.resize(im.shoff + 10);  // the section header table cut short
    Bytes bad_strndx = good;
    bad_strndx[0x3E] = 0x7F;  // e_shstrndx (big-endian u16 at 62) beyond the table
    bad_strndx[0x3F] = 0x00;
    struct Case {
        const char* what;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"five bytes", Bytes{0x7F, 'E', 'L', 'F', 2}, " (read failed, unexpected EOF)"},
        {"section headers cut short", cut_sections, " (read failed, unexpected EOF)"},
    };
    // Each damaged file is checked three ways: as a message (no error pointer), as code 2 through
    // the pointer, and as the installed error flag set to -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(c.bytes);
        MessageCapture cap;
        EXPECT_EQ(nullptr, elf_reader::open(file.path.c_str(), nullptr));
        ASSERT_EQ(1u, cap.messages().size());
        // The message is the path, then the generic invalid-ELF text, then the case's reason in
        // parentheses.
        EXPECT_EQ(file.path + ": Not a valid ELF file" + c.reason, cap.messages()[0].text);
        int error = 0;
        EXPECT_EQ(nullptr, elf_reader::open(file.path.c_str(), &error));
        EXPECT_EQ(2, error);
        // With the caller's own error flag: it reads -1 afterwards.
        int flag = 0;
        // The flag is uninstalled at the end of each iteration because flag goes out of scope
        // there, and later opens would otherwise write through a dangling pointer.
        genelf_set_error_flag(&flag);
        EXPECT_EQ(nullptr, elf_reader::open(file.path.c_str(), &error));
        EXPECT_EQ(-1, flag);
        genelf_set_error_flag(nullptr);
    }
    // A name table index outside the table: the sections are not taken, but
    // the header is sound, and so is the reader.
    TempFile file(bad_strndx);
    int error = 0;
    // Here open succeeds: the expected section_count of 0 shows the section table was not taken,
    // while the reader itself is usable.
    elf_reader* r = elf_reader::open(file.path.c_str(), &error);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->section_count);
    elf_reader::destroy(r, 3);
}


TEST(ElfReaderOpen, HeaderFieldsAndQueries) {
    struct Case {
        int bits;
        bool big;
        u16 type, machine;
        const char* type_name;
        u32 pc_rel;
    };
    // The four cases cover both classes and both byte orders. The ET_CORE case has no known type
    // name and expects pc_relative_reloc_type 0.
    const Case cases[] = {
        {32, false, ET_EXEC, EM_ARM, "executable", 3},     {32, true, ET_REL, EM_68K, "relocatable", 4},
        {64, false, ET_DYN, EM_AARCH64, "shared library", 261}, {64, true, ET_CORE, EM_X86_64, "<<unknown elf type>>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type_name);
        Image im(c.bits, c.big);
        im.type = c.type;
        im.machine = c.machine;
        // .text is the first added section, so it is index 1 after the null section 0.
        im.add(make(".text", 0x100, 16, SHF_ALLOC | SHF_EXECINSTR));
        TempFile file(im.build());
        int error = 0;
        elf_reader* r = elf_reader::open(file.path.c_str(), &error);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0, error);
        EXPECT_EQ(c.bits, r->elf_class);
        EXPECT_EQ(c.big, r->big_endian);
        EXPECT_STREQ(c.type_name, r->typeName());
        EXPECT_EQ(c.type == ET_REL, r->isRelocatable());
        EXPECT_EQ(c.type == ET_EXEC, r->isExecutable());
        EXPECT_EQ(c.pc_rel, r->pc_relative_reloc_type);
        u32 index = 0;
        Elf64_Shdr* s = r->findSectionByName(&index, ".text");
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(1u, index);
        // The header's sh_offset must match the file offset the Image layout chose for section 1.
        EXPECT_EQ(im.offsets[1], s->sh_offset);
        EXPECT_EQ(nullptr, r->findSectionByName(&index, ".none"));
        elf_reader::destroy(r, 3);
    }
}

TEST(ElfReaderPosition, SeekingByFileOffsetAndSection) {
    // Section indices here: 1 .a, 2 .bss (NOBITS), 3 .b, 4 .user.
    Image im(32, false);
    im.add(make(".a", 0x1000, 0x20));
    Section nb;
    nb.name = ".bss";
    nb.type = SHT_NOBITS;
    nb.flags = SHF_ALLOC;
    nb.nobits_size = 0x1000;
    im.add(nb);
    im.add(make(".b", 0x2000, 0x10, SHF_ALLOC, 0x40));
    // A type whose low four bits are those of SHT_NOBITS has bytes all the same.
    Section user = make(".user", 0, 0x10, 0, 0x50);
    user.type = SHT_LOUSER + SHT_NOBITS;
    im.add(user);
    Reader r(im.build());
    ASSERT_NE(nullptr, r.r);
    // A fresh reader's position is the default elf_position, not one found by mapping file offset
    // 0 to a section.
    EXPECT_EQ(elf_position{}, r->curr_position) << "nothing starts at 0";
    // A file offset inside .user maps to section 4, offset 3. This shows .user is found by file
    // offset despite its type.
    ASSERT_TRUE(r->seekToFileOffset(im.offsets[4] + 3));
    EXPECT_EQ((elf_position{4, 3}), r->curr_position);
    // Its result is not checked; this only moves the position away before the next call.
    r->seekToFileOffset(0);

    // Offset 10 lies in the ELF header, outside every section, so the call fails. The position
    // becomes section -1 holding the raw file offset.
    EXPECT_FALSE(r->seekToFileOffset(10));
    EXPECT_EQ((elf_position{-1, 10}), r->curr_position);
    // The NOBITS section sits at the same file offset as .b but is skipped.
    ASSERT_TRUE(r->seekToFileOffset(im.offsets[3] + 4));
    EXPECT_EQ((elf_position{3, 4}), r->curr_position);
    u8 byte = 0;
    // Reading one byte returns the count 1 and advances the section offset from 4 to 5.
    EXPECT_EQ(1u, r->readBytes(1, &byte));
    EXPECT_EQ(0x44, byte);
    EXPECT_EQ((elf_position{3, 5}), r->curr_position);
    EXPECT_TRUE(r->seekToAddress(im.offsets[1] + 1));
    EXPECT_EQ((elf_position{1, 1}), r->curr_position);

    // An offset equal to the section size (0x20) is accepted as the end position. One past it,
    // negative offsets, and indices outside the table (99, or -2, since -1 means no section) are
    // rejected.
    EXPECT_TRUE(r->seek_to_position(1, 0x20)) << "the end of the section";
    EXPECT_EQ((elf_position{1, 0x20}), r->curr_position);
    EXPECT_FALSE(r->seek_to_position(1, 0x21));
    EXPECT_FALSE(r->seek_to_position(1, -1));
    EXPECT_FALSE(r->seek_to_position(99, 0));
    EXPECT_FALSE(r->seek_to_position(-2, 0));
    EXPECT_EQ((elf_position{1, 0x20}), r->curr_position) << "failures do not move";
    // seekInSection moves the stream itself. Section -1 takes a raw file offset, and a section
    // position is translated to that section's file offset plus the offset, as ftell confirms.
    EXPECT_TRUE(r->seekInSection(-1, 0));
    EXPECT_EQ(0, std::ftell(r->file));
    EXPECT_TRUE(r->seekInSection(elf_position{3, 2}));
    EXPECT_EQ(long(im.offsets[3] + 2), std::ftell(r->file));

    // Offsets that no stream can reach fail instead of ending the process.
    EXPECT_FALSE(r->seekToFileOffset(~0ull));
    EXPECT_EQ((elf_position{-1, ~0ull}), r->curr_position);
}

TEST(ElfReaderPosition, TextForms) {
    EXPECT_STREQ("SecOff:3:0x10", elf_position_text({3, 0x10}));
    EXPECT_STREQ("NoSec:0x10", elf_position_text({-1, 0x10}));
    // References print as "<symbol>:<hex offset>", or just the hex value when the symbol is -1.
    EXPECT_STREQ("5:0x1c0", elf_reference_text({5, 0x1C0}));
    EXPECT_STREQ("0xffffffffffffffff", elf_reference_text({-1, ~0ull}));
    elf_position p{2, 8};
    // Adding an integer, from either side, moves only the offset and keeps the section.
    EXPECT_EQ((elf_position{2, 12}), p + 4);
    EXPECT_EQ((elf_position{2, 12}), 4 + p);
}

TEST(ElfReaderRead, StringsWordsAndAlignment) {
    Image im(32, true);
    Section s = make(".s", 0, 0);
    const char text[] = "abcdef\0abc\0xyz";
    // Dropping the final implicit NUL leaves 14 bytes: "abcdef\0" at 0..6, "abc\0" at 7..10, and
    // "xyz" at 11..13.
    s.data.assign(text, text + sizeof text - 1);  // "xyz" unterminated at the end
    // These three bytes occupy offsets 14..16, so the section is 17 bytes long. readU24 reads them
    // below.
    s.data.insert(s.data.end(), {0x01, 0x02, 0x03});
    im.add(s);
    Reader r(im.build());
    ASSERT_TRUE(r->seek_to_position(1, 0));
    char buf[8];
    // A 4-byte buffer takes "abc" plus a terminator. The expected return is 7, the bytes consumed
    // ("abcdef" and its NUL), and the position moves to 7.
    EXPECT_EQ(7, r->readString(buf, 4));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ((elf_position{1, 7}), r->curr_position);
    // Here the string fits: the return is its length 3, while the position still moves past the
    // NUL to 11.
    EXPECT_EQ(3, r->readString(buf, 4)) << "a string that just fits";
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ((elf_position{1, 11}), r->curr_position);
    // Longer than the buffer and unterminated: bounded by the section's end.
    EXPECT_EQ(6, r->readString(buf, 2));
    EXPECT_STREQ("x", buf);
    EXPECT_EQ((elf_position{1, 17}), r->curr_position);

    ASSERT_TRUE(r->seek_to_position(1, 14));
    // The image is big-endian, so bytes 01 02 03 read as 0x010203, and the position advances by 3.
    EXPECT_EQ(0x010203u, r->readU24());
    EXPECT_EQ((elf_position{1, 17}), r->curr_position);
    ASSERT_TRUE(r->seek_to_position(1, 1));
    // From offset 1, aligning to 4 skips 3 bytes and returns 3. At an aligned offset it returns 0,
    // and an alignment of 0 also returns 0.
    EXPECT_EQ(3, r->alignPosition(4));
    EXPECT_EQ(4u, r->curr_position.offset);
    EXPECT_EQ(0, r->alignPosition(4));
    EXPECT_EQ(0, r->alignPosition(0));
    // Offset 4 holds 'e' of "abcdef", showing the stream was moved with the position.
    EXPECT_EQ('e', std::getc(r->file)) << "the stream follows the position";
    // getc bypassed the reader, so curr_position is advanced by hand to stay in step with the
    // stream.
    r->curr_position.offset++;

    // Past the end of the file without a section: the string ends there.
    ASSERT_TRUE(r->seek_to_position(-1, i64(im.shoff + 40 * 3 - 3)));
    EXPECT_LE(r->readString(buf, 2), 3);
    // At the end of the file a further string read yields 0, and a zero-length readBytes reads
    // nothing.
    EXPECT_EQ(0, r->readString(buf, 8));
    EXPECT_EQ(0u, r->readBytes(0, buf));
}

TEST(ElfReaderRead, LittleEndianU24) {
    Image im(64, false);
    Section s = make(".s", 0, 0);
    s.data = {0x01, 0x02, 0x03};
    im.add(s);
    Reader r(im.build());
    ASSERT_TRUE(r->seek_to_position(1, 0));
    // The same bytes in a little-endian file read in reverse order, giving 0x030201.
    EXPECT_EQ(0x030201u, r->readU24());
}

TEST(ElfReaderAddress, OverlappingSectionsAreDropped) {
    Image im(32, false);
    // .a covers [0x1000, 0x1100). .b starts inside it, while .c starts exactly at .a's end and so
    // does not overlap.
    im.add(make(".a", 0x1000, 0x100));
    im.add(make(".b", 0x1080, 0x10));
    im.add(make(".c", 0x1100, 0x10));
    // Flags 0 leave .noalloc unallocated, so it never enters the address table. Together with the
    // dropped .b, this gives a table count of 2.
    im.add(make(".noalloc", 0x5000, 0x10, 0));
    MessageCapture cap;
    Reader r(im.build());
    // 0x1090 is inside .b's range but resolves to .a, because .b was dropped with a warning.
    EXPECT_EQ(1, r->sectionAtAddress(0x1090));
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(u32(GEN_MSG_WARNING), cap.messages()[0].code);
    EXPECT_EQ("Section `.b' will be ignored because it overlaps `.a'", cap.messages()[0].text);
    // Left out of the address table only: the section headers stay as read.
    EXPECT_EQ(0x1080u, r->section_headers[2].sh_addr);
    EXPECT_EQ(0x10u, r->section_headers[2].sh_size);
    EXPECT_STREQ(".b", r->sectionName(2));
    // Ranges are half-open: 0x110F is .c's last byte, and 0x1110 belongs to no section.
    EXPECT_EQ(3, r->sectionAtAddress(0x1100));
    EXPECT_EQ(3, r->sectionAtAddress(0x110F));
    EXPECT_EQ(-1, r->sectionAtAddress(0x1110));
    EXPECT_EQ(-1, r->sectionAtAddress(0xFFF));
    EXPECT_EQ(-1, r->sectionAtAddress(0x5000));
    EXPECT_EQ(2u, r->section_address_table_count);

    elf_position p;
    EXPECT_TRUE(r->addressToSectionOffset(&p, 0x1008, -1));
    // Adding 2 to the section makes the expected {3, 8} mean section 1, offset 8: 0x1008 - 0x1000
    // in .a.
    EXPECT_EQ((elf_position{3, 8}), (elf_position{p.section + 2, p.offset}));
    EXPECT_FALSE(r->addressToSectionOffset(&p, 0x1110, -1));
    // On failure the output holds section -1 and the address unchanged.
    EXPECT_EQ((elf_position{-1, 0x1110}), p);
    // Naming the section explicitly lets its end address 0x1110 map to offset 0x10, but an address
    // below the section's start (0x10FF) is still rejected.
    EXPECT_TRUE(r->addressToSectionOffset(&p, 0x1110, 3)) << "one past the end with an explicit hint";
    EXPECT_EQ((elf_position{3, 0x10}), p);
    EXPECT_FALSE(r->addressToSectionOffset(&p, 0x10FF, 3));
    // The virtual address is sh_addr plus offset: 0x1100 + 8 = 0x1108. A position without a
    // section yields 0.
    EXPECT_EQ(0x1108u, r->positionToVirtualAddress({3, 8}));
    EXPECT_EQ(0u, r->positionToVirtualAddress({-1, 8}));
}

TEST(ElfReaderAddress, AddressUnitsOfTheWordAddressedMachine) {
    Image im(32, false);
    im.machine = 118;
    im.add(make(".code", 0x100, 0x40, SHF_ALLOC | SHF_EXECINSTR));
    // Both sections share address 0x100. Because executable_sections_only is set for this machine,
    // only .code is looked up by address.
    im.add(make(".data", 0x100, 0x40, SHF_ALLOC | SHF_WRITE));
    Reader r(im.build());
    EXPECT_EQ(2u, r->code_unit_size);
    EXPECT_TRUE(r->executable_sections_only);
    // With 2-byte address units, 0x40 bytes at 0x100 span units 0x100..0x11F, so 0x11F is inside
    // and 0x120 is not.
    EXPECT_EQ(1, r->sectionAtAddress(0x11F));
    EXPECT_EQ(-1, r->sectionAtAddress(0x120));
    elf_position p;
    // Unit address 0x110 is 0x10 units past the start, which is (0x110 - 0x100) * 2 = byte offset
    // 0x20.
    ASSERT_TRUE(r->addressToSectionOffset(&p, 0x110, -1));
    EXPECT_EQ((elf_position{1, 0x20}), p);
}

TEST(ElfReaderAddress, RelocatableFilesHaveNoAddresses) {
    Image im(64, false);
    im.type = ET_REL;
    im.add(make(".text", 0x0, 0x40, SHF_ALLOC | SHF_EXECINSTR));
    Reader r(im.build());
    // In an ET_REL file no address maps to a section, not even 0, which lies inside .text's [0,
    // 0x40) range.
    for (u64 a : {0ull, 0x10ull, 0x3Full}) EXPECT_EQ(-1, r->sectionAtAddress(a));
}

TEST(ElfReaderAddress, SegmentsAndPhysicalAddresses) {
    Image im(32, false);
    im.add(make(".text", 0x8000, 0x40, SHF_ALLOC | SHF_EXECINSTR));
    // A first build with three placeholder segments fixes the file layout, so .text's offset is
    // known before the real segments are filled in.
    im.segments.resize(3);
    im.build();  // the layout does not depend on the segments' contents
    u64 off = im.offsets[1];
    Segment load;
    load.offset = off;
    load.vaddr = 0x8000;
    load.paddr = 0x20008000;
    load.filesz = load.memsz = 0x40;
    Segment empty = load;
    empty.filesz = 0;
    Segment note = load;
    note.type = PT_NOTE;
    // Of the three segments, the one with filesz 0 and the PT_NOTE one are expected to stay out of
    // the offset table, which ends up holding only the PT_LOAD entry.
    im.segments = {empty, note, load};
    Bytes b = im.build();
    ASSERT_EQ(off, im.offsets[1]);
    Reader r(b);
    // The load segment covers file offsets [off, off + 0x40): its last byte is found, while one
    // past the end and one before the start are not.
    Elf64_Phdr* seg = r->segmentAtFileOffset(off + 0x3F);
    ASSERT_NE(nullptr, seg);
    EXPECT_EQ(u32(PT_LOAD), seg->p_type);
    EXPECT_EQ(0x40u, seg->p_filesz);
    EXPECT_EQ(nullptr, r->segmentAtFileOffset(off + 0x40));
    EXPECT_EQ(nullptr, r->segmentAtFileOffset(off - 1));
    EXPECT_EQ(1u, r->pheader_offset_table_count);
    // Position {1, 0x10} maps through the segment: vaddr 0x8000 + 0x10. With
    // use_physical_addresses set, it is paddr + 0x10.
    EXPECT_EQ(0x8010u, r->positionToAddress({1, 0x10}));
    r->use_physical_addresses = true;
    EXPECT_EQ(0x20008010u, r->positionToAddress({1, 0x10}));
    EXPECT_EQ(0u, r->positionToAddress({-1, 0x10}));
}

TEST(ElfReaderHandles, TwoSectionsReadAlternately) {
    Image im(32, false);
    // The two sections are unallocated and filled from 0x10 and 0x20, so each byte read reveals
    // which section it came from.
    im.add(make(".one", 0, 8, 0, 0x10));
    im.add(make(".two", 0, 8, 0, 0x20));
    TempFile file(im.build());
    elf_reader* r = elf_reader::open(file.path.c_str(), nullptr);
    ASSERT_NE(nullptr, r);
    for (bool shared : {false, true}) {
        r->only_one_handle = shared;
        ASSERT_TRUE(r->seek_to_position(1, 0));
        r->switch_to_handle(shared ? 3 : 1);
        // A handle not yet used starts at the default position, not at the one just set on handle
        // 0.
        EXPECT_EQ(elf_position{}, r->curr_position);
        ASSERT_TRUE(r->seek_to_position(2, 0));
        u8 a = 0, b = 0;
        // Reads alternate between handles, and each must continue from its own position: handle 0
        // gives 0x10+i and the other gives 0x20+i.
        for (int i = 0; i < 4; i++) {
            r->switch_to_handle(0);
            r->readBytes(1, &a);
            r->switch_to_handle(shared ? 3 : 1);
            r->readBytes(1, &b);
            EXPECT_EQ(0x10 + i, a);
            EXPECT_EQ(0x20 + i, b);
        }
        r->switch_to_handle(0);
        // After four one-byte reads, handle 0 stands at offset 4 of section 1.
        EXPECT_EQ((elf_position{1, 4}), r->curr_position);
        if (!shared) {
            // Without sharing, the two handles are expected to hold different streams.
            EXPECT_NE(r->handles[0], r->handles[1]);
        }
    }
    elf_reader::destroy(r, 3);
}

// Internal errors are reported and the call does nothing more; the program
// goes on.
TEST(ElfReaderHandles, BadHandleNumberIsAnInternalError) {
    Image im(32, false);
    im.add(make(".one", 0x100, 8));
    Reader r(im.build());
    MessageCapture cap;
    // Handle 4 is out of range: an internal error is reported and the current handle stays 0.
    r->switch_to_handle(4);
    EXPECT_EQ(0, r->current_handle);
    // The first call builds the table. The second finds it non-empty and only reports, so the
    // count stays 1 and lookups still work.
    r->buildSectionAddressTable();
    r->buildSectionAddressTable();
    EXPECT_EQ(1u, r->section_address_table_count);
    EXPECT_EQ(1, r->sectionAtAddress(0x104));
    ASSERT_EQ(2u, cap.messages().size());
    EXPECT_EQ(u32(GEN_MSG_DISASTER), cap.messages()[0].code);
    EXPECT_NE(std::string::npos, cap.messages()[0].text.find("Assertion failure (number >= 0"));
    EXPECT_NE(std::string::npos, cap.messages()[1].text.find("Assertion failure (section_address_table.empty())"));
}

TEST(ElfReaderReport, SeveritiesAndTexts) {
    // Allocated on the heap so it can be deleted, ending this capture, before the errors capture
    // below starts.
    auto* cap = new MessageCapture();
    // Severity 2 produces no message. Severity 1 is a warning. The internal flag turns a message
    // into a GEN_MSG_DISASTER prefixed with "Internal error: ".
    elf_reader_report(false, 2, "hidden %d", 1);
    elf_reader_report(false, 1, "warned %d", 2);
    elf_reader_report(true, 1, "inside %s", "x");
    std::string longer(300, 'x');
    // A 300-character text is replaced by a fixed "too long" message rather than being printed.
    elf_reader_report(false, 1, longer.c_str());
    std::vector<MessageCapture::Msg> got = cap->messages();
    delete cap;
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(u32(GEN_MSG_WARNING), got[0].code);
    EXPECT_EQ("warned 2", got[0].text);
    EXPECT_EQ(u32(GEN_MSG_DISASTER), got[1].code);
    EXPECT_EQ("Internal error: inside x", got[1].text);
    EXPECT_EQ("Error message too long!", got[2].text);
    // Severity 0 is an error, and the program goes on.
    MessageCapture errors;
    elf_reader_report(false, 0, "stop %d", 7);
    ASSERT_EQ(1u, errors.messages().size());
    EXPECT_EQ(u32(GEN_MSG_ERROR), errors.messages()[0].code);
    EXPECT_EQ("stop 7", errors.messages()[0].text);
}

TEST(ElfReaderTables, SortAndSearchAgreeWithTheStandardLibrary) {
    std::mt19937 rng(7);
    for (int n = 0; n < 40; n++) {
        // One record more than n is kept, so recs[n] can serve as the search key without being
        // among the sorted pointers.
        std::vector<Elf64_Shdr> recs(size_t(n) + 1);
        std::vector<Elf64_Shdr*> ptrs;
        for (int i = 0; i < n; i++) {
            // Addresses are drawn from 0..11, so larger n gives many duplicates and the search
            // must pick among equal keys.
            recs[i].sh_addr = rng() % 12;
            ptrs.push_back(&recs[i]);
        }
        ptr_array_sort_by_addr(ptrs.data(), ptrs.data() + n);
        for (int i = 1; i < n; i++) ASSERT_LE(ptrs[i - 1]->sh_addr, ptrs[i]->sh_addr) << n;
        std::vector<Elf64_Shdr*> sorted = ptrs;
        // Sorting the pointer values themselves and comparing them with the original order checks
        // that the sort only permuted the pointers.
        std::sort(sorted.begin(), sorted.end());
        std::vector<Elf64_Shdr*> all;
        for (int i = 0; i < n; i++) all.push_back(&recs[i]);
        EXPECT_EQ(all, sorted) << "a permutation";
        // Keys 0..13 include values above every address, where the expected result is the last
        // index n-1.
        for (u64 k = 0; k < 14; k++) {
            recs[n].sh_addr = k;
            Elf64_Shdr* key = &recs[n];
            int got = ptr_array_bsearch_by_addr(ptrs.data(), n, &key);
            int first_equal = -1, last_smaller = -1;
            for (int i = 0; i < n; i++) {
                if (ptrs[i]->sh_addr == k && first_equal < 0) first_equal = i;
                if (ptrs[i]->sh_addr < k) last_smaller = i;
            }
            // The expected result is the first index whose address equals the key, otherwise the
            // last index with a smaller address, or -1 when none is smaller or n is 0.
            EXPECT_EQ(first_equal >= 0 ? first_equal : last_smaller, got) << n << " " << k;
        }
    }
    std::vector<Elf64_Phdr> ph(8);
    std::vector<Elf64_Phdr*> pp;
    for (int i = 0; i < 8; i++) {
        // p_offset runs 8 down to 1, so sorting must fully reverse the array to give 1..8.
        ph[i].p_offset = u64(8 - i);
        pp.push_back(&ph[i]);
    }
    ptr_array_sort(pp.data(), pp.data() + 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(u64(i + 1), pp[i]->p_offset);
    Elf64_Phdr probe{};
    probe.p_offset = 100;
    Elf64_Phdr* key = &probe;
    // Key 100 is above every offset, so the result is the last index 7. An empty array gives -1.
    EXPECT_EQ(7, ptr_array_bsearch(pp.data(), 8, &key));
    EXPECT_EQ(-1, ptr_array_bsearch(pp.data(), 0, &key));
}

TEST(ElfReaderDump, ShowsTheBytesAroundThePosition) {
    Image im(32, false);
    im.add(make(".s", 0, 0x30, 0, 0x41));
    Reader r(im.build());
    ASSERT_TRUE(r->seek_to_position(1, 0x21));
    testing::internal::CaptureStdout();
    r->dump();
    // dump writes to stdout, captured here. It is expected to name the file and section and show
    // the bytes around the position.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("reading \"test.elf\":\n"));
    EXPECT_NE(std::string::npos, out.find("  Section offset:  Section 1 (.s), offset 0x21\n"));
    // The byte at 0x21 is 0x41 + 0x21 = 0x62, so "62" must appear in the dump.
    EXPECT_NE(std::string::npos, out.find("62"));  // the byte at 0x21
    EXPECT_NE(std::string::npos, out.find("^"));
    EXPECT_EQ((elf_position{1, 0x21}), r->curr_position) << "the position is restored";
}

// ---------------------------------------------------------------------------
// Symbols and relocations
// ---------------------------------------------------------------------------

namespace {

struct NamedSym {
    std::string name;
    u64 value;
    // The symbol's info byte, built from binding and type with sym_info.
    u8 info;
    // The section index the symbol belongs to, or a reserved index such as SHN_ABS.
    u16 shndx;
};

const u8 kGlobal = sym_info(STB_GLOBAL, STT_FUNC);
const u8 kLocal = sym_info(STB_LOCAL, STT_NOTYPE);

// Sections 1 .text (0x1000, 0x40), 2 .data (0x2000, 0x40), 3 .strtab,
// 4 .symtab, then the extra sections.
Image sym_image(int bits, bool big, u16 type, const std::vector<NamedSym>& syms,
                const std::vector<Section>& extra = {}) {
    Image im(bits, big);
    im.type = type;
    // A relocatable image gets address 0 for both sections, so symbol values are section offsets
    // there.
    im.add(make(".text", type == ET_REL ? 0 : 0x1000, 0x40, SHF_ALLOC | SHF_EXECINSTR));
    im.add(make(".data", type == ET_REL ? 0 : 0x2000, 0x40, SHF_ALLOC | SHF_WRITE));
    StrTab strs;
    // Entry 0 is the all-zero null symbol, so the given symbols take indices 1 onward. An empty
    // name uses string offset 0.
    std::vector<Sym> raw{{0, 0, 0, 0, 0, 0}};
    for (const NamedSym& s : syms) raw.push_back({s.name.empty() ? 0 : strs.add(s.name), s.value, 4, s.info, 0, s.shndx});
    Section st;
    st.name = ".strtab";
    st.type = SHT_STRTAB;
    st.data = strs.data;
    im.add(st);
    Section sy;
    sy.name = ".symtab";
    sy.type = SHT_SYMTAB;
    sy.data = encode_symbols(im.enc, raw);
    // Links the symbol table to section 3, the .strtab added just above.
    sy.link = 3;
    // 16 and 24 are the entry sizes of ELF32 and ELF64 symbols.
    sy.entsize = bits == 32 ? 16 : 24;
    im.add(sy);
    for (const Section& s : extra) im.add(s);
    return im;
}

}  // namespace

TEST(ElfReaderSymbols, TableNamesAndIndices) {
    MessageCapture cap;
    // none has a symbol table holding only the null entry, while empty has no symbol table at all.
    // The message check covers both readers.
    Reader none(sym_image(32, false, ET_EXEC, {}, {}).build());
    Image plain(32, false);
    plain.add(make(".text", 0x1000, 4));
    Reader empty(plain.build());
    EXPECT_EQ(0, empty->symbols->static_count);
    EXPECT_EQ(nullptr, empty->symbolAt(0));
    EXPECT_TRUE(cap.messages().empty()) << "a missing symbol table shows nothing";

    Reader r(sym_image(64, true, ET_EXEC, {{"f", 0x1004, kGlobal, 1}, {"g", 0x2000, kLocal, 2}}).build());
    // Two symbols plus the null entry give a count of 3. Valid indices are 0..2, so 3 and -1
    // return null.
    ASSERT_EQ(3, r->symbols->static_count);
    genelf_xsymbol* f = r->symbolAt(1);
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("f", r->symbolName(f));
    EXPECT_EQ(1, r->symbolIndex(f));
    EXPECT_EQ(nullptr, r->symbolAt(3));
    EXPECT_EQ(nullptr, r->symbolAt(-1));
    genelf_xsymbol outside{};
    // A symbol that is not an element of the reader's table has no index and gives -1.
    EXPECT_EQ(-1, r->symbolIndex(&outside));
    outside.st_name = 1000;
    // A name offset beyond the string table yields a null name rather than a read out of bounds.
    EXPECT_EQ(nullptr, r->symbolName(&outside));
    EXPECT_EQ((elf_position{}), r->curr_position) << "loading the symbols keeps the position";
}

TEST(ElfReaderSymbols, StringTableLinkOutOfRange) {
    Image im = sym_image(32, false, ET_EXEC, {{"f", 1, kGlobal, 1}});
    Bytes b = im.build();
    // .symtab's sh_link (section 4): the section count.
    size_t link_at = im.shoff + 4 * 40 + 24;
    // In ELF32, sh_link is at byte 24 of a section header. The little-endian low byte is
    // overwritten, and 6 equals the section count, one past the last index.
    b[link_at] = 6;
    MessageCapture cap;
    Reader r(b);
    ASSERT_NE(nullptr, r.r);
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ("Invalid link to symbol table string table", cap.messages()[0].text);
    // The symbols are there, without names.
    EXPECT_EQ(nullptr, r->symbolName(r->symbolAt(1)));
}

TEST(ElfReaderSymbols, MapsAndNearestSymbols) {
    Reader r(sym_image(32, false, ET_EXEC,
                       {{"a", 0x1000, kGlobal, 1},
                        {"b", 0x1010, kGlobal, 1},
                        {"a", 0x1020, kGlobal, 1},
                        {"local", 0x1030, kLocal, 1},
                        {"", 0x2000, kGlobal, 2},
                        {"d", 0x2010, sym_info(STB_WEAK, STT_OBJECT), 2}})
                 .build());
    elf_symbol_name_map names;
    elf_symbol_address_map addrs;
    r->buildSymbolMaps(&names, &addrs);
    // The names map holds "a" (once), "b" and "d". The local symbol and the nameless one are left
    // out.
    EXPECT_EQ(3u, names.size());
    EXPECT_EQ(5u, addrs.size()) << "the nameless symbol enters the address map only";
    const char* stored = nullptr;
    // Of the two symbols named "a", the first (index 1) stays in the map. The stored key text is
    // returned through stored.
    EXPECT_EQ(r->symbolAt(1), elf_symbol_by_name(&names, "a", &stored)) << "the first of a name stays";
    EXPECT_STREQ("a", stored);
    EXPECT_EQ(nullptr, elf_symbol_by_name(&names, "local", nullptr));

    struct Case {
        u64 address;
        int at, before, nearest;  // symbol indices, -1 none
    };
    // Symbol indices: 1 a@0x1000, 2 b@0x1010, 3 a@0x1020, 5 nameless@0x2000, 6 d@0x2010. Local 4
    // is absent from the map. At 0x1008 both neighbours are 8 away and nearest picks the later
    // one, 2. At 0x103F, 3 comes before because 4 is absent. At 0x200C, 6 is 4 away against 12 for
    // 5.
    const Case cases[] = {
        {0x1000, 1, 1, 1}, {0x1007, -1, 1, 1}, {0x1008, -1, 1, 2}, {0x1010, 2, 2, 2},
        {0x103F, -1, 3, 3}, {0x2004, -1, 5, 5}, {0x200C, -1, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        elf_position p;
        ASSERT_TRUE(r->addressToSectionOffset(&p, c.address, -1));
        // Maps a null result to -1 so the expectations can use plain indices.
        auto idx = [&](genelf_xsymbol* s) { return s ? r->symbolIndex(s) : -1; };
        EXPECT_EQ(c.at, idx(elf_symbol_at_position(&addrs, r.r, p)));
        EXPECT_EQ(c.before, idx(elf_symbol_at_or_before_position(&addrs, r.r, p)));
        EXPECT_EQ(c.nearest, idx(elf_nearest_symbol(&addrs, r.r, p)));
        // A reference with symbol -1 carries an address, which must resolve to the same nearest
        // symbol as the position.
        EXPECT_EQ(c.nearest, idx(elf_nearest_symbol_to_reference(&addrs, r.r, {-1, c.address})));
    }
    // Before every symbol of the section but after those of a lower one.
    elf_position p{2, 0};
    // Position {2, 0} is .data's start, where the nameless symbol 5 lies.
    EXPECT_EQ(5, r->symbolIndex(elf_nearest_symbol(&addrs, r.r, p)));
    // 0x9999 lies in no section, so no symbol is found there.
    EXPECT_EQ(nullptr, elf_symbol_at_reference(&addrs, r.r, {-1, 0x9999}));

    elf_symbol_name_map filtered;
    // The predicate is true for names starting with 'a', and those are expected to be absent
    // afterwards. "local" is expected to be present, unlike with buildSymbolMaps.
    r->buildSymbolMapsFiltered(&filtered, nullptr,
                               [](const genelf_xsymbol*, const char* n) { return n && n[0] == 'a'; });
    EXPECT_EQ(nullptr, elf_symbol_by_name(&filtered, "a", nullptr));
    EXPECT_NE(nullptr, elf_symbol_by_name(&filtered, "local", nullptr));
}

TEST(ElfReaderSymbols, ReferencesInExecutableAndRelocatableFiles) {
    std::vector<NamedSym> syms = {{"t", 0x1010, kGlobal, 1}, {"d", 0x2008, kGlobal, 2}, {"abs", 0x77, kGlobal, SHN_ABS}};
    Reader ex(sym_image(32, false, ET_EXEC, syms).build());
    elf_position p;
    // t is 0x1010 in .text (at 0x1000), so offset 4 gives position {1, 0x14}.
    ASSERT_TRUE(ex->symbolToPosition(&p, ex->symbolAt(1), 4));
    EXPECT_EQ((elf_position{1, 0x14}), p);
    // 0x10 + 0x31 = 0x41 exceeds .text's size 0x40, so the conversion fails.
    EXPECT_FALSE(ex->symbolToPosition(&p, ex->symbolAt(1), 0x31)) << "past the section end";
    EXPECT_FALSE(ex->symbolToPosition(&p, ex->symbolAt(3), 0)) << "reserved indices name no section";
    // The virtual address is the symbol value plus offset, 0x1014. A null symbol gives 0.
    EXPECT_EQ(0x1014u, ex->symbolToVirtualAddress(ex->symbolAt(1), 4));
    EXPECT_EQ(0u, ex->symbolToVirtualAddress(nullptr, 4));
    // d is 0x2008, which is offset 8 into .data at 0x2000.
    ASSERT_TRUE(ex->seekToSymbol(ex->symbolAt(2), 0));
    EXPECT_EQ((elf_position{2, 8}), ex->curr_position);

    elf_reference ref;
    // false yields a reference by symbol index, {1, 0}. true yields an address reference with
    // symbol -1.
    ASSERT_TRUE(ex->referenceToSymbol(&ref, ex->symbolAt(1), false));
    EXPECT_EQ((elf_reference{1, 0}), ref);
    ASSERT_TRUE(ex->referenceToSymbol(&ref, ex->symbolAt(1), true));
    EXPECT_EQ((elf_reference{-1, 0x1010}), ref);
    // Symbol 1 (0x1010) plus 2 is 0x1012, offset 0x12 in .text. It fails when the named section is
    // .data or does not exist.
    EXPECT_TRUE(ex->resolveReferenceInSection(&p, {1, 2}, ".text"));
    EXPECT_EQ((elf_position{1, 0x12}), p);
    EXPECT_FALSE(ex->resolveReferenceInSection(&p, {1, 2}, ".data"));
    EXPECT_FALSE(ex->resolveReferenceInSection(&p, {1, 2}, ".nothing"));
    u32 section = 0;
    // An address reference finds its section by address. Symbol 9 does not exist, so {9, 0} fails.
    EXPECT_TRUE(ex->referenceSection(&section, {-1, 0x2004}));
    EXPECT_EQ(2u, section);
    EXPECT_FALSE(ex->referenceSection(&section, {9, 0}));
    u64 offset = 0;
    // d (0x2008) plus 1 is offset 9 in .data.
    EXPECT_TRUE(ex->referenceOffset(&offset, {2, 1}, -1));
    EXPECT_EQ(9u, offset);
    // 0x10 (t's offset in section 1) plus 0x100 gives 0x110, beyond .text's size, yet it is still
    // returned.
    EXPECT_TRUE(ex->symbolReferenceOffset(&offset, {1, 0x100}, 1));
    EXPECT_EQ(0x110u, offset) << "no range check";
    EXPECT_FALSE(ex->symbolReferenceOffset(&offset, {-1, 0}, -1));
    EXPECT_FALSE(ex->symbolReferenceOffset(&offset, {3, 0}, -1)) << "its section does not exist";

    i64 diff = 0;
    // Symbol 1 and symbol 2 lie in different sections, so no difference is given.
    EXPECT_FALSE(ex->referenceDifference(&diff, {1, 0}, {2, 0})) << "different sections";
    // 0x1010 + 8 - 0x1000 = 0x18. In the reverse case, 0x1000 - 0x1010 = -0x10.
    EXPECT_TRUE(ex->referenceDifference(&diff, {1, 8}, {-1, 0x1000}));
    EXPECT_EQ(0x18, diff);
    EXPECT_TRUE(ex->referenceDifference(&diff, {-1, 0x1000}, {1, 0}));
    EXPECT_EQ(-0x10, diff);

    Reader rel(sym_image(64, false, ET_REL, {{"t", 0x10, kGlobal, 1}, {"u", 0x18, kGlobal, 1}}).build());
    ASSERT_TRUE(rel->symbolToPosition(&p, rel->symbolAt(1), 4));
    EXPECT_EQ((elf_position{1, 0x14}), p);
    // In the ET_REL file, u (0x18) minus t + 4 (0x14) gives 4.
    EXPECT_TRUE(rel->referenceDifference(&diff, {2, 0}, {1, 4}));
    EXPECT_EQ(4, diff);
    // u's offset 0x18 plus 1 gives 0x19.
    EXPECT_TRUE(rel->symbolReferenceOffset(&offset, {2, 1}, -1));
    EXPECT_EQ(0x19u, offset);
}

TEST(ElfReaderSymbols, TakingSymbolsFromASecondaryFile) {
    // The secondary file orders its sections differently.
    Image sec(32, false);
    // Here .data is section 1 and .text is section 2, the reverse of the primary file's order.
    sec.add(make(".data", 0x2000, 0x40));
    sec.add(make(".text", 0x1000, 0x40));
    StrTab strs;
    std::vector<Sym> raw{{0, 0, 0, 0, 0, 0},
                         {strs.add("t"), 0x1000, 4, kGlobal, 0, 2},
                         {strs.add("d"), 0x2000, 4, kGlobal, 0, 1},
                         {strs.add("a"), 5, 4, kGlobal, 0, SHN_ABS}};
    Section st;
    st.name = ".strtab";
    st.type = SHT_STRTAB;
    st.data = strs.data;
    sec.add(st);
    Section sy;
    sy.name = ".symtab";
    sy.type = SHT_SYMTAB;
    sy.link = 3;
    sy.data = encode_symbols(sec.enc, raw);
    sy.entsize = 16;
    sec.add(sy);
    Reader secondary(sec.build());
    Image prim(32, false);
    prim.add(make(".text", 0x1000, 0x40));
    prim.add(make(".data", 0x2000, 0x40));
    Reader primary(prim.build());
    ASSERT_EQ(0, primary->symbols->static_count);
    // The symbols are mapped through section names: t (secondary section 2, .text) becomes the
    // primary's 1, and d becomes 2.
    primary->takeSymbolsFrom(secondary.r);
    EXPECT_TRUE(primary->symbols_from_secondary);
    ASSERT_EQ(4, primary->symbols->static_count);
    EXPECT_EQ(1u, primary->symbolAt(1)->st_shndx);
    EXPECT_EQ(2u, primary->symbolAt(2)->st_shndx);
    // The SHN_ABS symbol's reserved index becomes 0 in the primary.
    EXPECT_EQ(0u, primary->symbolAt(3)->st_shndx) << "reserved indices become 0";
    EXPECT_STREQ("d", primary->symbolName(primary->symbolAt(2)));
    MessageCapture cap;
    // A second transfer into a table that now holds symbols is an internal error and leaves the
    // count at 4.
    primary->takeSymbolsFrom(secondary.r);
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ("Internal error: Tried to replace a non-empty symbol table", cap.messages()[0].text);
    EXPECT_EQ(4, primary->symbols->static_count);
}

namespace {

// A relocatable ARM file with .text and its relocation section.
Image reloc_image(bool rela, const std::vector<Rel>& rels, u16 machine = EM_ARM, int bits = 32, bool big = false) {
    Section r;
    r.name = rela ? ".rela.text" : ".rel.text";
    r.type = rela ? SHT_RELA : SHT_REL;
    // info 1 ties the relocations to .text, and link 4 to .symtab.
    r.info = 1;
    r.link = 4;
    // s1..s5 take symbol indices 1..5. Only s5 lies in .data, at offset 8.
    Image im = sym_image(bits, big, ET_REL,
                         {{"s1", 0x200, kGlobal, 1}, {"s2", 0, kGlobal, 1}, {"s3", 0, kGlobal, 1},
                          {"s4", 0, kGlobal, 1}, {"s5", 0x8, kGlobal, 2}},
                         {});
    im.machine = machine;
    // The entries are encoded in the image's byte order, in Rela form when rela is set.
    r.data = encode_rels(im.enc, rels, rela);
    im.add(r);
    // Words in .text: 0x10 at 0x20, 0x10 at 0x24, 0x30 at 0x40.
    Section& text = im.sections[0];
    text.data.assign(0x48, 0);
    im.enc.put(text.data, 0, 0);
    // Encodes v as a 4-byte word in the file's byte order and copies it into .text at the given
    // offset.
    auto put_at = [&](size_t at, u32 v) {
        Bytes w;
        im.enc.put(w, v, 4);
        std::copy(w.begin(), w.end(), text.data.begin() + long(at));
    };
    put_at(0x20, 0x10);
    put_at(0x24, 0x10);
    put_at(0x40, 0x30);
    return im;
}

}  // namespace

// The byte order belongs to each file: reading a little-endian file's header
// must not change how a big-endian one, still open, is read.
TEST(ElfReaderOpen, ByteOrderIsPerFile) {
    // In ELF32, r_info holds the symbol in its upper 24 bits and the type in its low byte, so (5
    // << 8) | 2 is symbol 5, type 2.
    Reader big(reloc_image(false, {{0x20, (5u << 8) | 2, 0}}, EM_ARM, 32, true).build());
    Reader little(reloc_image(false, {{0x24, (1u << 8) | 2, 0}}, EM_ARM, 32, false).build());
    ASSERT_NE(nullptr, big.r);
    ASSERT_NE(nullptr, little.r);
    // big is read again after little, so a byte order carried over from little's header would show
    // up as a wrong type.
    for (Reader* r : {&big, &little, &big}) {
        elf_relocation_table t(r->r);
        ASSERT_TRUE(t.load(1));
        ASSERT_EQ(1u, t.relocations.size());
        u64 offset = r == &big ? 0x20 : 0x24;
        EXPECT_EQ(2u, t.typeAt(offset)) << (r == &big ? "big-endian" : "little-endian");
    }
    EXPECT_STREQ("s1", big->symbolName(big->symbolAt(1)));
    EXPECT_EQ(0x200u, big->symbolAt(1)->st_value);
}

TEST(ElfReaderRelocations, ResolvingWordsInRelAndRela) {
    // ELF32 Rel: r_info 0xFFFFFF02 has symbol -1 (sign-extended) and type 2.
    Reader rel(reloc_image(false, {{0x20, (5u << 8) | 2, 0}, {0x28, 0xFFFFFF02, 0}, {0x20, (1u << 8) | 2, 0},
                                   {0x40, (1u << 8) | 3, 0}})
                   .build());
    elf_relocation_table t(rel.r);
    ASSERT_TRUE(t.load(1));
    EXPECT_FALSE(t.rela);
    // Two relocations target 0x20. Only the first (symbol 5) is kept, leaving three distinct
    // offsets.
    EXPECT_EQ(3u, t.relocations.size()) << "the first relocation of an offset stays";
    EXPECT_EQ(2u, t.typeAt(0x28));
    // An offset without a relocation reports type 0.
    EXPECT_EQ(0u, t.typeAt(0x2C));
    // The stored info is widened to 64 bits with sign extension, so the symbol part of 0xFFFFFF02
    // becomes -1.
    EXPECT_EQ(0xFFFFFFFF00000002ull, t.relocations.find(0x28)->value.info);

    elf_reference out;
    ASSERT_TRUE(rel->seek_to_position(1, 0x20));
    // The word 0x10 at 0x20 is paired with its relocation's symbol 5. The next word at 0x24 has no
    // relocation: it returns false with symbol -1 and the raw word.
    EXPECT_TRUE(t.readWord32(&out));
    EXPECT_EQ((elf_reference{5, 0x10}), out);
    EXPECT_FALSE(t.readWord32(&out)) << "no relocation at 0x24";
    EXPECT_EQ((elf_reference{-1, 0x10}), out);
    // Two 4-byte reads moved the position from 0x20 to 0x28.
    EXPECT_EQ((elf_position{1, 0x28}), rel->curr_position);
    // R_ARM_REL32 against s1 (0x200) at place 0x40, addend 0: PC-relative.
    ASSERT_TRUE(rel->seek_to_position(1, 0x40));
    EXPECT_TRUE(t.readAddress(&out));
    // 0x200 - 0x40 = 0x1C0, with symbol -1 since the result is a plain value.
    EXPECT_EQ((elf_reference{-1, 0x1C0}), out);

    Reader rela(reloc_image(true, {{0x20, (5u << 8) | 2, 8}, {0x24, (5u << 8) | 2, -4}}).build());
    elf_relocation_table ta(rela.r);
    ASSERT_TRUE(ta.load(1));
    EXPECT_TRUE(ta.rela);
    ASSERT_TRUE(rela->seek_to_position(1, 0x20));
    EXPECT_TRUE(ta.readWord32(&out));
    // With Rela, the entry's addend 8 is the offset, not the word 0x10 stored at 0x20.
    EXPECT_EQ((elf_reference{5, 8}), out);
    elf_position pos;
    EXPECT_TRUE(ta.readPosition(&pos, ".data"));
    EXPECT_EQ((elf_position{2, 4}), pos) << "s5 (0x8) - 4 in .data";
    // .data has no relocation section, so loading it fails.
    EXPECT_FALSE(ta.load(2)) << "no relocations for .data";

    // Setting the flag before loading makes the Rela section load as Rel, so rela is false.
    rela->ignore_rela_addends = true;
    elf_relocation_table ti(rela.r);
    ASSERT_TRUE(ti.load(1));
    EXPECT_FALSE(ti.rela);
}

TEST(ElfReaderRelocations, MachineWithoutPcRelativeType) {
    // Type 0 is never PC-relative, also where the machine has no such type.
    Reader r(reloc_image(false, {{0x20, (1u << 8) | 0, 0}}, EM_X86_64).build());
    EXPECT_EQ(0u, r->pc_relative_reloc_type);
    elf_relocation_table t(r.r);
    ASSERT_TRUE(t.load(1));
    elf_reference out;
    // Type 0 is not treated as PC-relative, so the symbol reference stays {1, 0x10}.
    EXPECT_TRUE(t.resolve(&out, 0x20, 0x10));
    EXPECT_EQ((elf_reference{1, 0x10}), out);
}

TEST(ElfReaderRelocations, Elf64EntriesAndOversizedCounts) {
    // In ELF64, r_info holds the symbol in its upper 32 bits and the type in its lower 32 bits.
    Image im = reloc_image(true, {{0x20, (u64(5) << 32) | 2, 8}}, EM_AARCH64, 64);
    Bytes b = im.build();
    {
        Reader r(b);
        elf_relocation_table t(r.r);
        ASSERT_TRUE(t.load(1));
        elf_reference out;
        EXPECT_TRUE(t.resolve(&out, 0x20, 0));
        EXPECT_EQ((elf_reference{5, 8}), out);
    }
    // A relocation section claiming far more entries than the file holds.
    size_t size_at = im.shoff + 5 * 64 + 32;
    // Writes the 64-bit size little-endian, low byte first.
    for (int i = 0; i < 8; i++) b[size_at + i] = u8(0x00FFFFFFFFFFFF00ull >> (8 * i));
    Reader r(b);
    elf_relocation_table t(r.r);
    ASSERT_TRUE(t.load(1));
    EXPECT_GE(t.relocations.size(), 1u);
    // Each Elf64_Rela entry is 24 bytes, so the loaded count must stay within what the whole file
    // could hold.
    EXPECT_LE(t.relocations.size(), b.size() / 24);
}

TEST(ElfReaderRelocations, PcRelativeWithoutSymbolIsAnError) {
    // Symbol 77 does not exist (the table has indices 0..5), and type 3 is used as the PC-relative
    // case.
    Reader r(reloc_image(false, {{0x40, (77u << 8) | 3, 0}}).build());
    elf_relocation_table t(r.r);
    ASSERT_TRUE(t.load(1));
    MessageCapture cap;
    elf_reference out;
    // Resolution fails, leaves symbol -1, and reports exactly one message naming the offset and
    // the symbol number.
    EXPECT_FALSE(t.resolve(&out, 0x40, 0));
    EXPECT_EQ(-1, out.symbol);
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ("Relocation at 0x40 has invalid symbol number 77\n", cap.messages()[0].text);
}

TEST(ElfReaderHostFile, ReadsTheSystemLs) {
    int error = 0;
    elf_reader* r = elf_reader::open("/bin/ls", &error);
    // The test is skipped where the system file is missing or cannot be read as ELF.
    if (!r) GTEST_SKIP() << "no readable /bin/ls";
    u32 index = 0;
    Elf64_Shdr* text = r->findSectionByName(&index, ".text");
    ASSERT_NE(nullptr, text);
    // Both the first and the last byte of .text must resolve to .text's own index.
    EXPECT_EQ(int(index), r->sectionAtAddress(text->sh_addr));
    EXPECT_EQ(int(index), r->sectionAtAddress(text->sh_addr + text->sh_size - 1));
    ASSERT_TRUE(r->seekToFileOffset(text->sh_offset + 4));
    EXPECT_EQ((elf_position{int32_t(index), 4}), r->curr_position);
    EXPECT_GT(r->symbols->dynamic_count, 0);
    elf_symbol_name_map names;
    r->buildDynamicSymbolMaps(&names, nullptr);
    EXPECT_GT(names.size(), 0u);
    // The segment table must cover .text's first file byte.
    EXPECT_NE(nullptr, r->segmentAtFileOffset(text->sh_offset));
    elf_reader::destroy(r, 3);
}
