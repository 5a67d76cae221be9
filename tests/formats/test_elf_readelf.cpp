// The ELF reader against readelf: compiler-made ELF32 and ELF64 files of both
// byte orders, an executable with a program header and the members of an ar
// archive, each compared with what readelf printed for it (fixtures/elf; see
// the README there for how they were made). Nothing here shares code with
// the reader, so a mistake in both is unlikely.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "formats/elf/elf_reader.h"
#include "formats/elf/genelf.h"
#include "test_elf_image.h"

namespace {

// Fixture path built from the source directory given at build time as TWK_TEST_SOURCE_DIR.
std::string fixture(const std::string& name) { return std::string(TWK_TEST_SOURCE_DIR) + "/formats/fixtures/elf/" + name; }

// What readelf says about one ELF file (one member of an archive).
struct Expected {
    // Set from a File: line such as "File: lib.a(x.o)"; empty for a file that is not an archive
    // member.
    std::string member;  // the archive member's name, else ""
    // Stays 0 until the Class line is read; parse_readelf uses that to tell whether an "ELF
    // Header:" line starts a new file.
    int bits = 0;
    bool big = false;
    u16 type = 0;
    u64 entry = 0;
    u64 shoff = 0;
    u32 shnum = 0;
    u32 shstrndx = 0;
    u32 phnum = 0;
    // offset is relative to the start of the ELF file; compare adds the stream position for
    // archive members.
    struct Section {
        std::string name;
        u32 type;
        u64 addr, offset, size;
    };
    std::vector<Section> sections;
    // type, bind and ndx are kept as readelf's text and compared with the names made by type_name,
    // bind_name and ndx_text.
    struct Symbol {
        u64 value, size;
        std::string type, bind, ndx, name;
    };
    std::vector<Symbol> symbols;  // .symtab
    struct Segment {
        u32 type;
        u64 offset, vaddr, paddr, filesz, memsz;
    };
    std::vector<Segment> segments;
};

// strtoull stops at the first character that is not a digit, so a trailing note such as " (bytes
// into file)" is ignored; text with no digits gives 0 with no error.
u64 number(const std::string& text, int base) { return std::strtoull(text.c_str(), nullptr, base); }

// Maps readelf's type names to numbers; a name missing from the table fails the test through
// EXPECT_NE and returns ~0u.
u32 section_type(const std::string& name) {
    static const std::map<std::string, u32> types = {
        {"NULL", SHT_NULL},         {"PROGBITS", SHT_PROGBITS}, {"SYMTAB", SHT_SYMTAB},
        {"STRTAB", SHT_STRTAB},     {"RELA", SHT_RELA},         {"NOBITS", SHT_NOBITS},
        {"REL", SHT_REL},           {"NOTE", SHT_NOTE},         {"GROUP", SHT_GROUP},
        {"ARM_ATTRIBUTES", 0x70000003u}, {"X86_64_UNWIND", 0x70000001u},
    };
    auto it = types.find(name);
    EXPECT_NE(it, types.end()) << "section type " << name << " missing from the test's table";
    return it == types.end() ? ~0u : it->second;
}

// Parses readelf's text line by line into one Expected per ELF file. An archive's "File:
// lib.a(member)" lines start entries, a plain file's entry starts at "ELF Header:", and later
// lines fill in the last entry. Lines before any entry are skipped.
std::vector<Expected> parse_readelf(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<Expected> files;
    // Captures the member name between the parentheses.
    const std::regex file_re(R"(^File: .*\((.*)\)$)");
    const std::regex field_re(R"(^  ([A-Za-z ]+):\s+(.*)$)");
    // The name group is optional because readelf prints the null section with no name; the three
    // hex columns after the type are address, offset and size.
    const std::regex section_re(R"(^\s*\[\s*(\d+)\]\s+(?:(\S+)\s+)?([A-Z][A-Z_0-9]*)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+))");
    // Size is printed either in decimal or in hex with 0x; m[6] (visibility) is not used, m[7] is
    // Ndx and m[8] is the name, which may be empty.
    const std::regex symbol_re(R"(^\s*(\d+):\s+([0-9a-f]+)\s+(0x[0-9a-f]+|\d+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)\s?(.*)$)");
    // The hex columns are offset, virtual address, physical address, file size and memory size.
    const std::regex segment_re(R"(^\s+(LOAD|NOTE|PHDR|INTERP|DYNAMIC|GNU_STACK|ARM_EXIDX)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
    std::string line;
    bool in_symtab = false;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, file_re)) {
            files.emplace_back();
            files.back().member = m[1];
            continue;
        }
        // An entry made by a File: line still has bits 0 at its own "ELF Header:", so no second
        // entry is made for the same member.
        if (line == "ELF Header:" && (files.empty() || files.back().bits != 0)) files.emplace_back();
        if (files.empty()) continue;
        Expected& e = files.back();
        // Rows are taken only under the '.symtab' heading; another symbol table's heading switches
        // collection off until the next heading.
        if (line.rfind("Symbol table '", 0) == 0) {
            in_symtab = line.find("'.symtab'") != std::string::npos;
            continue;
        }
        if (std::regex_match(line, m, field_re)) {
            std::string key = m[1], value = m[2];
            if (key == "Class") e.bits = value == "ELF64" ? 64 : 32;
            if (key == "Data") e.big = value.find("big endian") != std::string::npos;
            // Only REL and EXEC are recognised; any other type is left as 0.
            if (key == "Type") e.type = value.rfind("REL", 0) == 0 ? ET_REL : value.rfind("EXEC", 0) == 0 ? ET_EXEC : 0;
            if (key == "Entry point address") e.entry = number(value, 16);
            if (key == "Start of section headers") e.shoff = number(value, 10);
            if (key == "Number of section headers") e.shnum = u32(number(value, 10));
            if (key == "Section header string table index") e.shstrndx = u32(number(value, 10));
            if (key == "Number of program headers") e.phnum = u32(number(value, 10));
            continue;
        }
        // A match must also contain '[' and not be the "[Nr]" heading row, so that only numbered
        // section rows are taken.
        if (std::regex_search(line, m, section_re) && line.find('[') != std::string::npos &&
            line.find("[Nr]") == std::string::npos) {
            e.sections.push_back({m[2], section_type(m[3]), number(m[4], 16), number(m[5], 16), number(m[6], 16)});
            continue;
        }
        if (in_symtab && std::regex_match(line, m, symbol_re)) {
            std::string size = m[3];
            // The size column is read in base 16 when it has a 0x prefix and in base 10 otherwise.
            e.symbols.push_back({number(m[2], 16), size.rfind("0x", 0) == 0 ? number(size, 16) : number(size, 10), m[4],
                                 m[5], m[7], m[8]});
            continue;
        }
        if (std::regex_search(line, m, segment_re)) {
            // Types other than LOAD, NOTE and PHDR are stored as ~0u.
            u32 type = m[1] == "LOAD" ? PT_LOAD : m[1] == "NOTE" ? PT_NOTE : m[1] == "PHDR" ? PT_PHDR : ~0u;
            e.segments.push_back({type, number(m[2], 16), number(m[3], 16), number(m[4], 16), number(m[5], 16),
                                  number(m[6], 16)});
        }
    }
    return files;
}

// Gives readelf's name for the binding in the high nibble; others give "?", which does not match
// readelf's text.
const char* bind_name(u8 info) {
    switch (info >> 4) {
    case STB_LOCAL: return "LOCAL";
    case STB_GLOBAL: return "GLOBAL";
    case STB_WEAK: return "WEAK";
    default: return "?";
    }
}

const char* type_name(u8 info) {
    // Gives readelf's name for the type in the low nibble, "?" for others.
    switch (info & 0xF) {
    case STT_NOTYPE: return "NOTYPE";
    case STT_OBJECT: return "OBJECT";
    case STT_FUNC: return "FUNC";
    case STT_SECTION: return "SECTION";
    case STT_FILE: return "FILE";
    default: return "?";
    }
}

// Turns the reader's 32-bit st_shndx into readelf's Ndx text: 0 is "UND", the two special values
// below are "ABS" and "COM", and anything else is its decimal number.
std::string ndx_text(u32 shndx) {
    if (shndx == SHN_UNDEF) return "UND";
    if (shndx == 0xFFFFFFF1u) return "ABS";
    if (shndx == 0xFFFFFFF2u) return "COM";
    return std::to_string(shndx);
}

// Compares the reader's view of the ELF image at the stream's position with
// what readelf said.
void compare(FILE* f, const Expected& e, const std::string& what) {
    SCOPED_TRACE(what);
    // The reader reports section offsets as positions in the stream, so for an archive member each
    // expected offset is shifted by where the member begins.
    i64 start = std::ftell(f);
    int error = 0;
    // Reads the ELF image from the stream's current position, so compare works for whole files and
    // archive members alike.
    elf_reader* r = elf_reader::fromStream(f, &error, what.c_str(), false);
    ASSERT_NE(r, nullptr) << "error " << error;
    ASSERT_NE(r->header, nullptr);
    EXPECT_EQ(r->elf_class, e.bits);
    EXPECT_EQ(r->big_endian, e.big);
    EXPECT_EQ(r->header->e_type, e.type);
    EXPECT_EQ(r->header->e_entry, e.entry);
    EXPECT_EQ(r->header->e_shoff, e.shoff);
    EXPECT_EQ(r->header->e_shnum, e.shnum);
    EXPECT_EQ(r->header->e_shstrndx, e.shstrndx);
    EXPECT_EQ(r->header->e_phnum, e.phnum);

    // The counts must agree before sections are indexed by i.
    ASSERT_EQ(r->section_count, e.sections.size());
    for (u32 i = 0; i < r->section_count; i++) {
        SCOPED_TRACE("section " + std::to_string(i));
        const Elf64_Shdr& s = r->section_headers[i];
        const char* name = r->sectionName(i);
        // A null name from the reader is compared as the empty string.
        EXPECT_EQ(std::string(name ? name : ""), e.sections[i].name);
        EXPECT_EQ(s.sh_type, e.sections[i].type);
        EXPECT_EQ(s.sh_addr, e.sections[i].addr);
        EXPECT_EQ(s.sh_offset, u64(start) + e.sections[i].offset) << "absolute in the stream";
        EXPECT_EQ(s.sh_size, e.sections[i].size);
    }

    ASSERT_NE(r->symbols, nullptr);
    // Only the static (.symtab) count is compared, since only .symtab rows were parsed.
    ASSERT_EQ(size_t(r->symbols->static_count), e.symbols.size());
    for (size_t i = 0; i < e.symbols.size(); i++) {
        SCOPED_TRACE("symbol " + std::to_string(i));
        // Symbol i is compared with readelf's row i, so both must list symbols in the same order.
        const genelf_xsymbol* s = r->symbolAt(int32_t(i));
        ASSERT_NE(s, nullptr);
        const Expected::Symbol& x = e.symbols[i];
        EXPECT_EQ(s->st_value, x.value);
        EXPECT_EQ(s->st_size, x.size);
        EXPECT_EQ(type_name(s->st_info), x.type);
        EXPECT_EQ(bind_name(s->st_info), x.bind);
        EXPECT_EQ(ndx_text(s->st_shndx), x.ndx);
        // readelf names section symbols after their section.
        if (x.type != "SECTION") {
            const char* name = r->symbolName(s);
            EXPECT_EQ(std::string(name ? name : ""), x.name);
        }
    }

    // Segments are compared only for the number of program headers readelf reported, after
    // checking that this many segment rows were parsed.
    ASSERT_EQ(e.segments.size(), e.phnum);
    for (u32 i = 0; i < e.phnum; i++) {
        // Checked inside the loop, so a file with no program headers never needs a table.
        ASSERT_NE(r->program_headers, nullptr);
        const Elf64_Phdr& p = r->program_headers[i];
        EXPECT_EQ(p.p_type, e.segments[i].type);
        EXPECT_EQ(p.p_offset, e.segments[i].offset);
        EXPECT_EQ(p.p_vaddr, e.segments[i].vaddr);
        EXPECT_EQ(p.p_paddr, e.segments[i].paddr);
        EXPECT_EQ(p.p_filesz, e.segments[i].filesz);
        EXPECT_EQ(p.p_memsz, e.segments[i].memsz);
    }
    // Frees the reader; the stream stays open for the caller.
    elf_reader::destroy(r, 3);
}

TEST(ElfAgainstReadelf, CompilerMadeFilesOfBothClassesAndByteOrders) {
    // elf32_exec is the only one with a program header, so the segment check is exercised there.
    for (const char* name : {"elf32_le.o", "elf32_be.o", "elf64_le.o", "elf64_be.o", "elf32_exec"}) {
        std::vector<Expected> expected = parse_readelf(fixture(std::string(name) + ".readelf"));
        // Each of these listings describes exactly one ELF file, and each must have sections and
        // symbols for the comparison to check anything.
        ASSERT_EQ(expected.size(), 1u) << name;
        ASSERT_FALSE(expected[0].sections.empty()) << name;
        ASSERT_FALSE(expected[0].symbols.empty()) << name;
        FILE* f = std::fopen(fixture(name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        compare(f, expected[0], name);
        // Every stream handed to the library is passed to genelf_forget_stream before it is
        // closed.
        genelf_forget_stream(f);
        std::fclose(f);
    }
}

// Files of both byte orders open at once, read in turn.
TEST(ElfAgainstReadelf, FilesOfBothByteOrdersOpenAtOnce) {
    // The parsed listings are not compared below; only the relocation tables are checked.
    std::vector<Expected> le = parse_readelf(fixture("elf64_le.o.readelf"));
    std::vector<Expected> be = parse_readelf(fixture("elf64_be.o.readelf"));
    FILE* fl = std::fopen(fixture("elf64_le.o").c_str(), "rb");
    FILE* fb = std::fopen(fixture("elf64_be.o").c_str(), "rb");
    ASSERT_TRUE(fl && fb);
    int error = 0;
    // Both readers exist before either relocation table is loaded, so reading one file's table is
    // checked with the other file of the opposite byte order also open.
    elf_reader* rl = elf_reader::fromStream(fl, &error, "le", false);
    elf_reader* rb = elf_reader::fromStream(fb, &error, "be", false);
    ASSERT_TRUE(rl && rb);
    // The relocation tables of .text are read only now, after both headers:
    // every offset lies inside .text, in either byte order.
    for (elf_reader* r : {rl, rb}) {
        u32 text = 0, rela = 0;
        ASSERT_NE(r->findSectionByName(&text, ".text"), nullptr);
        ASSERT_NE(r->findSectionByName(&rela, ".rela.text"), nullptr);
        elf_relocation_table t(r);
        ASSERT_TRUE(t.load(text));
        EXPECT_GE(t.relocations.size(), 1u);
        // These ELF64 RELA entries are 24 bytes each, so sh_size / 24 is the number of entries in
        // .rela.text and the loaded table may not hold more.
        EXPECT_LE(t.relocations.size(), r->section_headers[rela].sh_size / 24);
        for (auto* n = t.relocations.first(); n; n = t.relocations.next(n)) {
            // n->key is checked as an offset within .text, which must be below the section's size.
            EXPECT_LT(n->key, r->section_headers[text].sh_size) << (r == rl ? "le" : "be");
        }
    }
    elf_reader::destroy(rl, 3);
    elf_reader::destroy(rb, 3);
    genelf_forget_stream(fl);
    genelf_forget_stream(fb);
    std::fclose(fl);
    std::fclose(fb);
}

// What readelf -r says: each relocation section's name, file offset and
// entries (offset, info word as printed for the file's class, addend).
struct RelocSection {
    std::string name;
    // File offset of the section, from the heading's hex value.
    u64 offset = 0;
    struct Entry {
        u64 offset, info;
        i64 addend;
    };
    std::vector<Entry> entries;
};

// Parses readelf -r output: each "Relocation section" heading starts a RelocSection and the entry
// rows after it are added to it. Rows before the first heading are skipped.
std::vector<RelocSection> parse_relocs(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    const std::regex section_re(R"(^Relocation section '([^']+)' at offset 0x([0-9a-f]+) contains (\d+) entr.*$)");
    // Offset and info are 8 hex digits for ELF32 and 16 for ELF64, followed by the relocation type
    // name.
    const std::regex entry_re(R"(^([0-9a-f]{8,16})\s+([0-9a-f]{8,16})\s+R_\S+.*$)");
    // The addend at the end of a row, printed as a sign, a space and hex digits such as "- 4"; REL
    // rows have none and keep 0.
    const std::regex addend_re(R"(\s([+-]) ([0-9a-f]+)$)");
    std::vector<RelocSection> sections;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, section_re)) {
            sections.push_back({m[1], number(m[2], 16), {}});
        } else if (!sections.empty() && std::regex_match(line, m, entry_re)) {
            RelocSection::Entry e{number(m[1], 16), number(m[2], 16), 0};
            // For "- 4" the sign gives -1 and the digits 4, so the addend is -4.
            if (std::regex_search(line, m, addend_re)) e.addend = (m[1] == "-" ? -1 : 1) * i64(number(m[2], 16));
            sections.back().entries.push_back(e);
        }
    }
    return sections;
}

// Seeks and reads size bytes; a short read fails the test but the vector keeps its full size.
std::vector<u8> bytes_of(FILE* f, u64 offset, u64 size) {
    std::vector<u8> b(size);
    std::fseek(f, long(offset), SEEK_SET);
    EXPECT_EQ(std::fread(b.data(), 1, size, f), size);
    return b;
}

// Relocations of compiler-made files of both classes and byte orders, read
// into the common (ELF64) form and compared with readelf -r; then written in
// either class and read back: the ELF32 REL tables come back byte for byte,
// and the ELF64 RELA tables (negative addends among them) survive a trip
// through ELF32.
TEST(ElfAgainstReadelf, RelocationsOfBothClassesRoundTrip) {
    for (const char* name : {"elf32_le.o", "elf32_be.o", "elf64_le.o", "elf64_be.o"}) {
        SCOPED_TRACE(name);
        const std::vector<RelocSection> expected = parse_relocs(fixture(std::string(name) + ".relocs.readelf"));
        ASSERT_FALSE(expected.empty());
        FILE* f = std::fopen(fixture(name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int error = 0;
        elf_reader* r = elf_reader::fromStream(f, &error, name, false);
        ASSERT_NE(r, nullptr);
        const int bits = r->elf_class;
        // The byte order found in the file is reused below both to write the records and to read
        // them back.
        const int order = r->big_endian ? GENELF_ENDIAN_BIG : GENELF_ENDIAN_LITTLE;
        for (const RelocSection& x : expected) {
            SCOPED_TRACE(x.name);
            u32 index = 0;
            const Elf64_Shdr* s = r->findSectionByName(&index, x.name.c_str());
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->sh_offset, x.offset);
            const bool rela = s->sh_type == SHT_RELA;
            // The fixtures hold REL tables only in ELF32 files and RELA tables only in ELF64
            // files, so rela follows from the class.
            ASSERT_EQ(rela, bits == 64) << "the fixtures: ELF32 REL (ARM), ELF64 RELA";
            const u64 count = x.entries.size();
            // ELF32 REL entries are 8 bytes and ELF64 RELA entries 24, so the section's size must
            // match readelf's entry count.
            ASSERT_EQ(s->sh_size, count * (bits == 32 ? 8 : 24));
            // The raw section bytes, kept for the byte-for-byte check after writing in the file's
            // own class.
            const std::vector<u8> original = bytes_of(f, s->sh_offset, s->sh_size);

            // Read as ELF64 records: info is sym << 32 | type.
            Elf64_Rela* wide = rela ? genelf_readrela(f, nullptr, count, s->sh_offset, bits) : nullptr;
            // Only one of wide and wide_rel is read; the other stays null, and each use below is
            // chosen by rela.
            Elf64_Rel* wide_rel = rela ? nullptr : genelf_readrel(f, nullptr, count, s->sh_offset, bits);
            ASSERT_TRUE(wide || wide_rel);
            for (u64 i = 0; i < count; i++) {
                const RelocSection::Entry& e = x.entries[i];
                // readelf prints info in the file's class; ELF32 info 0x00000a02 is symbol 10 and
                // type 2, which the ELF64 form holds as 0x0000000a00000002.
                const u64 sym = bits == 32 ? e.info >> 8 : e.info >> 32;
                const u64 type = bits == 32 ? e.info & 0xFF : e.info & 0xFFFFFFFFull;
                EXPECT_EQ(rela ? wide[i].r_offset : wide_rel[i].r_offset, e.offset) << i;
                EXPECT_EQ(rela ? wide[i].r_info : wide_rel[i].r_info, sym << 32 | type) << i;
                if (rela) {
                    EXPECT_EQ(wide[i].r_addend, e.addend) << i;
                }
            }

            // Written in each class and read back.
            for (int out_bits : {32, 64}) {
                SCOPED_TRACE(out_bits);
                FILE* t = std::tmpfile();
                ASSERT_NE(t, nullptr);
                // The byte order is set before writing, so the output matches the original file's
                // order.
                genelf_set_endian(order);
                // Cleared first, so genelf_last_error reflects only this write.
                genelf_clear_error();
                const int written = rela ? genelf_writerela(t, wide, count, out_bits)
                                         : genelf_writerel(t, wide_rel, count, out_bits);
                ASSERT_EQ(written, 1);
                EXPECT_STREQ(genelf_last_error(), "") << "everything fits ELF32";
                std::fflush(t);
                // Only a write in the file's own class can match its original bytes.
                if (out_bits == bits) {
                    EXPECT_EQ(bytes_of(t, 0, original.size()), original) << "the file's own bytes";
                }
                // The temporary stream holds bare records with no ELF header, so its byte order is
                // set before it is read back.
                genelf_set_stream_endian(t, order);
                std::rewind(t);
                if (rela) {
                    Elf64_Rela* back = genelf_readrela(t, nullptr, count, 0, out_bits);
                    ASSERT_NE(back, nullptr);
                    for (u64 i = 0; i < count; i++) {
                        EXPECT_EQ(back[i].r_offset, wide[i].r_offset);
                        EXPECT_EQ(back[i].r_info, wide[i].r_info);
                        EXPECT_EQ(back[i].r_addend, wide[i].r_addend);
                    }
                    elftest::free_block(back);
                } else {
                    Elf64_Rel* back = genelf_readrel(t, nullptr, count, 0, out_bits);
                    ASSERT_NE(back, nullptr);
                    for (u64 i = 0; i < count; i++) {
                        EXPECT_EQ(back[i].r_offset, wide_rel[i].r_offset);
                        EXPECT_EQ(back[i].r_info, wide_rel[i].r_info);
                    }
                    elftest::free_block(back);
                }
                genelf_forget_stream(t);
                std::fclose(t);
            }
            elftest::free_block(wide);
            elftest::free_block(wide_rel);
        }
        elf_reader::destroy(r, 3);
        genelf_forget_stream(f);
        std::fclose(f);
    }
}

// The members of an archive made by ar, found by walking its member headers
// and read in place.
TEST(ElfAgainstReadelf, ArchiveMembers) {
    // lib.a's listing describes exactly two members.
    std::vector<Expected> expected = parse_readelf(fixture("lib.a.readelf"));
    ASSERT_EQ(expected.size(), 2u);
    FILE* f = std::fopen(fixture("lib.a").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Also checks that the archive check leaves the stream back at position 0.
    EXPECT_EQ(genelf_is_elf_archive(f, "lib.a"), 1);
    EXPECT_EQ(std::ftell(f), 0);

    // Skips the 8-byte archive magic that comes before the first member header.
    char magic[8];
    ASSERT_EQ(std::fread(magic, 1, 8, f), 8u);
    std::string long_names;
    size_t found = 0;
    char header[60];
    // Each member header is 60 bytes: the name is in the first 16 and the decimal size is in the
    // 10 bytes from offset 48.
    while (std::fread(header, 1, 60, f) == 60) {
        std::string name(header, 16);
        u64 size = number(std::string(header + 48, 10), 10);
        long at = std::ftell(f);
        // The long-name table, kept for members whose header name is "/" followed by an offset.
        if (name.rfind("// ", 0) == 0) {
            long_names.resize(size);
            ASSERT_EQ(std::fread(long_names.data(), 1, size, f), size);
        } else if (name[0] == '/' && name[1] >= '0' && name[1] <= '9') {
            u64 offset = number(name.substr(1), 10);
            std::string member = long_names.substr(offset, long_names.find("/\n", offset) - offset);
            ASSERT_LT(found, expected.size());
            EXPECT_EQ(member, expected[found].member);
            compare(f, expected[found++], member);
        } else if (name[0] != '/') {
            std::string member = name.substr(0, name.find('/'));
            ASSERT_LT(found, expected.size());
            EXPECT_EQ(member, expected[found].member);
            compare(f, expected[found++], member);
        }
        // Member data is padded to an even length, so a 1001-byte member is followed by one
        // padding byte. Seeking from the saved position also undoes any reading compare did.
        std::fseek(f, at + long(size + (size & 1)), SEEK_SET);
    }
    // Every listed member must have been found in the archive.
    EXPECT_EQ(found, expected.size());
    genelf_forget_stream(f);
    std::fclose(f);
}

}  // namespace
