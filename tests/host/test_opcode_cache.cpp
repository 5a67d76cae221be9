// Opcode cache: block placement and lengths, reads that span blocks,
// least-recently-used eviction, address-space selection, byte order,
// pokes, and the code of a real program file.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "formats/elf/elf_reader.h"
#include "host/model/opcode_cache.h"
#include "host/model/target_model.h"

namespace {

std::vector<std::string> g_messages;

void capture_hook(u32 code, const char* format, va_list args) {
    char text[1024];
    gen_vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(std::to_string(code) + ":" + text);
}

constexpr TCS_ID AS(u64 n) { return TCS_ID(n, TCS_ENTITY_ADDRESS_SPACE); }

// The byte at offset i of a pattern file.
u8 pattern(u64 i, u8 seed) { return u8((i * 7 + (i >> 8) + seed) & 0xFF); }

class OpcodeCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = gen_message_hook;
        g_messages.clear();
        gen_message_hook = capture_hook;
        char tmpl[] = "/tmp/p4opcXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        gen_message_hook = m_old;
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_dir.c_str());
    }

    // A file of size bytes of the pattern with the seed.
    std::string makeFile(const char* name, u64 size, u8 seed) {
        std::string p = m_dir + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::vector<u8> bytes(size);
        for (u64 i = 0; i < size; i++) bytes[i] = pattern(i, seed);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        m_files.push_back(p);
        return p;
    }

    TraceAddressSpaceInfo& addSpace(u64 aid, bool isVirtual) {
        TraceAddressSpaceInfo* grown = new TraceAddressSpaceInfo[size_t(m_info.num_address_spaces) + 1];
        for (i32 i = 0; i < m_info.num_address_spaces; i++) grown[i] = m_info.as_info[i];
        grown[m_info.num_address_spaces]._aid_tcs_id = AS(aid);
        grown[m_info.num_address_spaces].is_virtual = isVirtual;
        delete[] m_info.as_info;
        m_info.as_info = grown;
        return m_info.as_info[m_info.num_address_spaces++];
    }

    static void addRange(TraceAddressSpaceInfo& as, u64 addr, u64 size, const std::string& file, u64 offset,
                         u32 flags = TRACE_MEM_RANGE_FROM_FILE) {
        TraceMemRange r;
        r.addr = addr;
        r.size = size;
        r.flags = flags;
        r.file_offset_64 = offset;
        r.host_exec_name = gen_strdup(file.c_str());
        as.addMemRanges(&r, 1);
    }

    std::string m_dir;
    std::vector<std::string> m_files;
    TraceAppInfo m_info;

private:
    gen_message_fn_t m_old = nullptr;
};

TEST_F(OpcodeCacheTest, BlocksAreAlignedAndClippedToTheirRange) {
    const std::string file = makeFile("prog.bin", 0x1000, 1);
    TraceAddressSpaceInfo& k = addSpace(0, false);
    addRange(k, 0x1010, 0x800, file, 0x20);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);

    u32 n = 4;
    const u8* p = cache.read(0x1010, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 1024u);  // block [0x1010, 0x1410)
    for (u32 i = 0; i < n; i++) ASSERT_EQ(p[i], pattern(0x20 + i, 1)) << i;

    n = 4;
    p = cache.read(0x1500, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 0x300u);  // block [0x1400, 0x1800): the range ends at 0x1810
    EXPECT_EQ(p[0], pattern(0x1500 - 0x1010 + 0x20, 1));
    EXPECT_TRUE(cache.hasBlockAt(0x1010));
    EXPECT_TRUE(cache.hasBlockAt(0x1400));
    EXPECT_EQ(cache.cachedBytes(), 0x400u + 0x400u);

    n = 4;
    p = cache.read(0x1805, &n);  // the range's tail: a short block
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 0xBu);
    EXPECT_TRUE(cache.hasBlockAt(0x1800));

    n = 1;
    EXPECT_EQ(cache.read(0x1810, &n), nullptr);  // one past the range
    EXPECT_EQ(cache.read(0x100, &n), nullptr);
    EXPECT_TRUE(g_messages.empty());  // misses are silent
}

TEST_F(OpcodeCacheTest, ReadsSpanningBlocksAreGathered) {
    const std::string file = makeFile("prog.bin", 0x3000, 2);
    TraceAddressSpaceInfo& k = addSpace(0, false);
    addRange(k, 0x1000, 0x1000, file, 0);
    addRange(k, 0x2000, 0x400, file, 0x2000);  // ends where nothing follows
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);

    u32 n = 4;
    const u8* p = cache.read(0x13FE, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 4u);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(p[i], pattern(0x3FE + i, 2));
    bool miss = true;
    const u32 expected = u32(pattern(0x3FE, 2)) | u32(pattern(0x3FF, 2)) << 8 | u32(pattern(0x400, 2)) << 16 |
                         u32(pattern(0x401, 2)) << 24;
    EXPECT_EQ(cache.peek32(0x13FE, &miss), expected);
    EXPECT_FALSE(miss);

    // A long read across several blocks.
    n = 1000;
    p = cache.read(0x1100, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(n, 1000u);
    n = 1024;
    p = cache.read(0x1A10, &n);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(n, 1024u);
    for (u32 i = 0; i < n; i++) ASSERT_EQ(p[i], pattern(0xA10 + i, 2)) << i;
    // More than the gather buffer holds: at most 1024 bytes.
    n = 3000;
    p = cache.read(0x1A10, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 1024u);

    // The second block would start outside every range: too few bytes.
    n = 4;
    p = cache.read(0x23FE, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(p[0], pattern(0x23FE, 2));
    EXPECT_EQ(cache.peek32(0x23FE, &miss), 0u);
    EXPECT_TRUE(miss);
    EXPECT_EQ(cache.peek16(0x23FE, &miss), u16(pattern(0x23FE, 2) | pattern(0x23FF, 2) << 8));
    EXPECT_FALSE(miss);
}

TEST_F(OpcodeCacheTest, LeastRecentlyUsedBlocksAreEvicted) {
    const u64 kBlocks = 4097;
    const std::string file = m_dir + "/big.bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_EQ(ftruncate(fileno(f), long(kBlocks * 1024)), 0);
    std::fclose(f);
    m_files.push_back(file);
    TraceAddressSpaceInfo& k = addSpace(0, false);
    addRange(k, 0, kBlocks * 1024, file, 0);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);

    bool miss = false;
    for (u64 b = 0; b < 4096; b++) {
        cache.peek32(b * 1024, &miss);
        ASSERT_FALSE(miss);
    }
    EXPECT_EQ(cache.cachedBytes(), 4194304u);
    EXPECT_EQ(cache.blockCount(), 4096u);
    cache.peek32(0, &miss);  // block 0 becomes the newest
    cache.peek32(4096 * 1024, &miss);
    ASSERT_FALSE(miss);
    EXPECT_EQ(cache.cachedBytes(), 4194304u);
    EXPECT_TRUE(cache.hasBlockAt(0));
    EXPECT_FALSE(cache.hasBlockAt(1024));  // the least recently used
    EXPECT_TRUE(cache.hasBlockAt(2048));
    EXPECT_TRUE(cache.hasBlockAt(4096 * 1024));
}

TEST_F(OpcodeCacheTest, AddressSpacesKeepTheirOwnBlocks) {
    const std::string kernelFile = makeFile("kernel.bin", 0x1000, 3);
    const std::string appFile = makeFile("app.bin", 0x1000, 4);
    addRange(addSpace(0, false), 0x8000, 0x1000, kernelFile, 0);
    addRange(addSpace(5, true), 0x8000, 0x1000, appFile, 0);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);

    bool miss = true;
    const u16 kernelValue = u16(pattern(0x10, 3) | pattern(0x11, 3) << 8);
    const u16 appValue = u16(pattern(0x10, 4) | pattern(0x11, 4) << 8);
    ASSERT_NE(kernelValue, appValue);
    EXPECT_EQ(cache.peek16(0x8010, &miss), kernelValue);
    EXPECT_TRUE(cache.selectAddressSpace(AS(5)));
    EXPECT_EQ(cache.currentAddressSpace()->aid(), 5u);
    EXPECT_EQ(cache.peek16(0x8010, &miss), appValue);
    EXPECT_TRUE(cache.selectAddressSpace(TSP_AID_Kernel));
    EXPECT_EQ(cache.peek16(0x8010, &miss), kernelValue);
    EXPECT_TRUE(cache.selectAddressSpace(AS(5)));
    EXPECT_EQ(cache.peek16(0x8010, &miss), appValue);
    EXPECT_EQ(cache.blockCount(), 2u);

    // An unknown ID warns each time and keeps the selection.
    EXPECT_FALSE(cache.selectAddressSpace(AS(6)));
    EXPECT_FALSE(cache.selectAddressSpace(AS(6)));
    EXPECT_EQ(g_messages, (std::vector<std::string>{"4:TraceOpcodeCache: Encountered unknown AddressSpace 0x6.",
                                                    "4:TraceOpcodeCache: Encountered unknown AddressSpace 0x6."}));
    EXPECT_EQ(cache.peek16(0x8010, &miss), appValue);
    EXPECT_EQ(cache.blockCount(), 2u);

    // A new model drops every block.
    cache.setAppInfo(&m_info, true);
    EXPECT_EQ(cache.blockCount(), 0u);
    EXPECT_EQ(cache.cachedBytes(), 0u);
    EXPECT_EQ(cache.currentAddressSpace(), &m_info.as_info[0]);
}

TEST_F(OpcodeCacheTest, ByteOrderOfPeeks) {
    const std::string file = m_dir + "/be.bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    const u8 bytes[] = {0x12, 0x34, 0x56, 0x78};
    std::fwrite(bytes, 1, 4, f);
    std::fclose(f);
    m_files.push_back(file);
    addRange(addSpace(0, false), 0x100, 4, file, 0);
    struct Case {
        bool big;
        u16 v16;
        u32 v32;
    };
    for (const Case& c : {Case{true, 0x1234, 0x12345678}, Case{false, 0x3412, 0x78563412}}) {
        TraceOpcodeCache cache;
        cache.setAppInfo(&m_info, c.big);
        EXPECT_EQ(cache.peek16(0x100), c.v16);
        EXPECT_EQ(cache.peek32(0x100), c.v32);
        EXPECT_EQ(cache.peek16(0x102), c.big ? 0x5678 : 0x7856);
        bool miss = false;
        EXPECT_EQ(cache.peek32(0x101, &miss), 0u);  // only 3 bytes there
        EXPECT_TRUE(miss);
    }
}

TEST_F(OpcodeCacheTest, MissesWithoutModelOrFile) {
    TraceOpcodeCache fresh;
    u32 n = 4;
    EXPECT_EQ(fresh.read(0x1000, &n), nullptr);  // no address space yet
    bool miss = false;
    EXPECT_EQ(fresh.peek32(0, &miss), 0u);
    EXPECT_TRUE(miss);

    // Ranges not readable from a file, or whose file is missing.
    TraceAddressSpaceInfo& k = addSpace(0, false);
    addRange(k, 0x1000, 0x100, makeFile("x.bin", 0x100, 0), 0, 0);
    addRange(k, 0x2000, 0x100, m_dir + "/no-such-file", 0);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);
    n = 4;
    EXPECT_EQ(cache.read(0x1000, &n), nullptr);
    EXPECT_EQ(cache.read(0x2000, &n), nullptr);
    EXPECT_EQ(cache.blockCount(), 0u);

    // A model without supervisor: nothing to read from.
    TraceAppInfo usersOnly;
    usersOnly.num_address_spaces = 1;
    usersOnly.as_info = new TraceAddressSpaceInfo[1];
    usersOnly.as_info[0]._aid_tcs_id = AS(3);
    usersOnly.as_info[0].is_virtual = 1;
    cache.setAppInfo(&usersOnly, false);
    EXPECT_EQ(cache.currentAddressSpace(), nullptr);
    EXPECT_EQ(cache.read(0x1000, &n), nullptr);
}

TEST_F(OpcodeCacheTest, ProgramFileFoundInTheWorkingDirectory) {
    makeFile("local.bin", 0x100, 5);
    addRange(addSpace(0, false), 0x400, 0x100, "/no/such/dir/local.bin", 0x10);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);
    u32 n = 1;
    const u8* p = cache.read(0x400, &n);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_NE(p, nullptr);
    // The file holds 0xF0 bytes from its offset on; the range's last 0x10
    // bytes lie beyond its end and are missing, not zero.
    EXPECT_EQ(n, 0xF0u);
    EXPECT_EQ(p[0], pattern(0x10, 5));
    EXPECT_EQ(p[0xEF], pattern(0xFF, 5));
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    bool miss = false;
    cache.peek16(0x4F0, &miss);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(miss);
}

// A program file that cannot supply code makes its reads misses, never code
// invented from zero bytes; the file and its problem are named once.
TEST_F(OpcodeCacheTest, ProgramFilesThatCannotSupplyCodeGiveMisses) {
    const std::string fifo = m_dir + "/fifo.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    m_files.push_back(fifo);
    // An ELF header of an x86-64 program (e_machine 62, little-endian).
    std::string x86(64, '\0');
    x86.replace(0, 7, "\x7f" "ELF\x02\x01\x01", 7);
    x86[18] = 62;
    const std::string x86_path = m_dir + "/x86.elf";
    FILE* f = std::fopen(x86_path.c_str(), "wb");
    std::fwrite(x86.data(), 1, x86.size(), f);
    std::fclose(f);
    m_files.push_back(x86_path);
    // The same header for ARM (40) is taken.
    std::string arm = x86;
    arm[18] = 40;
    const std::string arm_path = m_dir + "/arm.elf";
    f = std::fopen(arm_path.c_str(), "wb");
    std::fwrite(arm.data(), 1, arm.size(), f);
    std::fclose(f);
    m_files.push_back(arm_path);

    struct Case {
        const char* name;
        std::string file;
        u64 offset;
        const char* problem;  // null: the code is there
    } cases[] = {
        {"missing file", m_dir + "/missing.bin", 0, "does not exist"},
        {"empty file", makeFile("empty.bin", 0, 1), 0, "is empty"},
        {"a directory", m_dir, 0, "is a directory, not a regular file"},
        {"a FIFO (would block for ever)", fifo, 0, "is a FIFO, not a regular file"},
        {"range past the end of the file", makeFile("short.bin", 0x20, 2), 0,
         "is 32 bytes long, but the memory range 0x8000-0x8100 reads it up to byte 256"},
        {"offset past the end of the file", makeFile("short2.bin", 0x20, 3), 0x1000, "is 32 bytes long"},
        {"another machine's program", x86_path, 0, "is an ELF file for machine 62 (x86-64), not for 40 (ARM) or 183 (AArch64)"},
        {"an ARM program", arm_path, 0, nullptr},
    };
    const u16 arm_machines[] = {40, 183};
    TraceOpcodeCache::setExpectedElfMachines(arm_machines, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_info.clear();
        addRange(addSpace(0, false), 0x8000, 0x100, c.file, c.offset);
        TraceOpcodeCache cache;
        cache.setAppInfo(&m_info, false);
        g_messages.clear();
        bool miss = false;
        // Every instruction of the range: a miss where the file has no byte.
        u32 misses = 0;
        for (u64 a = 0x8000; a < 0x8100; a += 4) {
            cache.peek32(a, &miss);
            misses += miss ? 1 : 0;
        }
        if (c.problem == nullptr) {
            EXPECT_EQ(misses, 48u) << "64 bytes of the file supply 16 instructions";
            EXPECT_TRUE(g_messages.size() == 1 && g_messages[0].find("is 64 bytes long") != std::string::npos);
            continue;
        }
        const u32 supplied = c.offset == 0 && c.file.find("short.bin") != std::string::npos ? 8 : 0;
        EXPECT_EQ(misses, 64u - supplied);
        ASSERT_EQ(g_messages.size(), 1u) << "named once, however often it is read";
        EXPECT_EQ(g_messages[0].rfind("3:Program file " + c.file, 0), 0u) << g_messages[0];
        EXPECT_NE(g_messages[0].find(c.problem), std::string::npos) << g_messages[0];
    }
    TraceOpcodeCache::setExpectedElfMachines(nullptr, 0);
}

TEST_F(OpcodeCacheTest, PokedBytes) {
    const std::string file = makeFile("p.bin", 0x400, 6);
    TraceAddressSpaceInfo& k = addSpace(0, false);
    addRange(k, 0x1000, 0x400, file, 0);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, true);

    // Into code that no file supplies.
    cache.poke32(0x5000, 0xAABBCCDD);
    bool miss = true;
    EXPECT_EQ(cache.peek32(0x5000, &miss), 0xAABBCCDDu);
    EXPECT_FALSE(miss);
    u32 n = 1;
    const u8* p = cache.read(0x5000, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(p[0], 0xAA);  // target order: big-endian
    EXPECT_EQ(cache.cachedBytes(), 4u);

    // Matching bytes change nothing; differing ones are refused.
    const u8 same[] = {pattern(0x10, 6), pattern(0x11, 6)};
    cache.poke(0x1010, same, 2);
    EXPECT_TRUE(g_messages.empty());
    const u8 other[] = {u8(~same[0]), same[1]};
    cache.poke(0x1010, other, 2);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0],
              "4:TraceOpcodeCache::poke: attempting to poke data into the opcode cache\n"
              "which does not match existing data.\n");
    p = cache.read(0x1010, &n);
    EXPECT_EQ(p[0], same[0]);
}

// A short block superseded by a file block with the same start is dropped
// whole: the count stays exact and eviction never takes the newer block's
// map entry with it.
TEST_F(OpcodeCacheTest, SupersededBlockIsDropped) {
    const std::string file = makeFile("s.bin", 0x400, 7);
    TraceAddressSpaceInfo& k = addSpace(0, false);
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);
    const u8 four[] = {1, 2, 3, 4};
    cache.poke(0x3000, four, 4);
    EXPECT_EQ(cache.blockCount(), 1u);
    addRange(k, 0x3000, 0x400, file, 0);  // code now comes from the file
    u32 n = 1;
    const u8* p = cache.read(0x3008, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], pattern(8, 7));
    EXPECT_EQ(cache.blockCount(), 1u);
    EXPECT_EQ(cache.cachedBytes(), 0x400u);
    p = cache.read(0x3000, &n);
    EXPECT_EQ(p[0], pattern(0, 7));  // the file block holds the start now
}

// Which bytes the program cannot have written since it was loaded: those of
// a loadable ELF segment without write permission (a GNU_RELRO header over a
// writable one changes nothing, nor does a read-only segment over a writable
// one's bytes), and those of a range marked read-only; the ELF file is
// written by hand from the format.
TEST_F(OpcodeCacheTest, ReadOnlyBytesAreThoseOfSegmentsWithoutWritePermission) {
    std::vector<u8> elf(0x200, 0x5A);
    auto put = [&](size_t at, u64 v, int n) {
        for (int i = 0; i < n; i++) elf[at + size_t(i)] = u8(v >> (8 * i));
    };
    std::fill(elf.begin(), elf.begin() + 64 + 4 * 56, 0);
    const u8 ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(ident, ident + sizeof ident, elf.begin());
    put(16, 2, 2);    // e_type EXEC
    put(18, 183, 2);  // e_machine AArch64
    put(20, 1, 4);    // e_version
    put(32, 64, 8);   // e_phoff
    put(52, 64, 2);   // e_ehsize
    put(54, 56, 2);   // e_phentsize
    put(56, 4, 2);    // e_phnum
    // p_type, p_flags, p_offset, p_filesz: code R+X, data R+W, RELRO
    // (read-only after relocation) over the data's first 0x18 bytes, and a
    // read-only segment over the file bytes 0xF0 to 0x110, across the start
    // of the data.
    const u64 headers[4][4] = {
        {1, 5, 0, 0x100}, {1, 6, 0x100, 0x80}, {0x6474E552, 4, 0x100, 0x18}, {1, 4, 0xF0, 0x20}};
    for (size_t i = 0; i < 4; i++) {
        const size_t at = 64 + 56 * i;
        put(at, headers[i][0], 4);
        put(at + 4, headers[i][1], 4);
        put(at + 8, headers[i][2], 8);
        put(at + 32, headers[i][3], 8);  // p_filesz
        put(at + 40, headers[i][3], 8);  // p_memsz
    }
    const std::string path = m_dir + "/rw.elf";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(elf.data(), 1, elf.size(), f);
    std::fclose(f);
    m_files.push_back(path);
    const std::string raw = makeFile("raw.bin", 0x100, 3);

    TraceAddressSpaceInfo& as = addSpace(0, false);
    addRange(as, 0x10000, 0x100, path, 0);        // the code segment
    addRange(as, 0x20000, 0x80, path, 0x100);     // the data segment
    addRange(as, 0x30000, 0x100, path, 0x100);    // the data segment and bytes of no segment
    addRange(as, 0x70000, 0x200, path, 0);        // the whole file
    addRange(as, 0x40000, 0x100, raw, 0);         // a file without segments
    addRange(as, 0x50000, 0x100, raw, 0, TRACE_MEM_RANGE_FROM_FILE | TRACE_MEM_RANGE_READ_ONLY);
    addRange(as, 0x60000, 0x100, path, 0, 0);     // not read from the file

    struct Case {
        const char* what;
        u64 address;
        u32 length;
        bool read_only;
    };
    const Case cases[] = {
        {"code", 0x10010, 4, true},
        {"the last bytes of the code", 0x100FC, 4, true},
        {"data", 0x20040, 8, false},
        {"data under RELRO", 0x20008, 4, false},
        {"reaching past the range", 0x2007E, 4, false},
        {"in no segment", 0x30090, 4, false},
        {"code and data together", 0x700FE, 4, false},
        // Inside the read-only segment, but its last four bytes are the
        // data's first: the program may have written them.
        {"across the start of the data, in a read-only segment", 0x700FC, 8, false},
        {"the read-only segment before the data", 0x700F0, 8, true},
        {"code in a range over the whole file", 0x70020, 8, true},
        {"a file without segments", 0x40010, 4, false},
        {"a range marked read-only", 0x50010, 4, true},
        {"a range not read from its file", 0x60010, 4, false},
        {"no range", 0x80000, 4, false},
    };
    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);
    for (const Case& c : cases) EXPECT_EQ(cache.readOnly(c.address, c.length), c.read_only) << c.what;
}

TEST_F(OpcodeCacheTest, CodeOfARealProgramFile) {
    int error = 0;
    elf_reader* reader = elf_reader::open("/bin/ls", &error);
    if (reader == nullptr) GTEST_SKIP() << "/bin/ls is not readable";
    u32 index = 0;
    Elf64_Shdr* text = reader->findSectionByName(&index, ".text");
    ASSERT_NE(text, nullptr);
    const u64 textAddr = text->sh_addr, textSize = text->sh_size, textOffset = text->sh_offset;
    const u64 size = textSize < 0x3000 ? textSize : 0x3000;
    std::vector<u8> expected(size);
    ASSERT_TRUE(reader->seek_to_position(int(index), 0));
    ASSERT_EQ(reader->readBytes(size, expected.data()), size);
    elf_reader::destroy(reader, 1);
    addRange(addSpace(0, false), textAddr, textSize, "/bin/ls", textOffset);

    TraceOpcodeCache cache;
    cache.setAppInfo(&m_info, false);
    for (u64 off = 0; off + 4 <= size; off += 2) {
        bool miss = true;
        const u32 v = cache.peek32(textAddr + off, &miss);
        ASSERT_FALSE(miss) << off;
        const u32 want = u32(expected[off]) | u32(expected[off + 1]) << 8 | u32(expected[off + 2]) << 16 |
                         u32(expected[off + 3]) << 24;
        ASSERT_EQ(v, want) << off;
    }
}

}  // namespace
