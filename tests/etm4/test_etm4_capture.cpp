// A real capture decoded end to end and compared with an independent
// decoder.
//
// tests/etm4/captures/juno-uname-002 is a trace snapshot of `uname` on a
// Cortex-A53 (AArch64), with the memory images it ran from and another
// decoder's listing of trace ID 0x16 (see the README there). The snapshot
// is turned into a stand-alone session by tools/snapshot, replayed through
// the plug-in host, and the decoded packets are compared with the listing:
// the executed instructions and not-taken marks one by one, and the
// position (the number of instructions before it) of every exception,
// every exception return and every overflow.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "etm4/etm4_plugin.h"
#include "etm4_encoder.h"
#include "etm4_fixture_support.h"
#include "etm4_replay_support.h"
#include "host/model/event_desc.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "snapshot_session.h"

namespace {

const char* const kCapture = "juno-uname-002";

std::string capture_path(const char* file) { return std::string(ETM4_CAPTURE_DIR) + "/" + kCapture + "/" + file; }

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command; true when it ends with status 0.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string gunzip_text(const std::string& path) {
    std::string out;
    FILE* f = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

struct Inst {
    u64 address;
    bool executed;
    bool operator==(const Inst& o) const { return address == o.address && executed == o.executed; }
};

// One decode, ours or the reference: the instructions, and for each
// exception, exception return and overflow the number of instructions
// before it.
struct Decode {
    std::vector<Inst> insts;
    std::vector<size_t> exceptions;
    std::vector<size_t> exception_returns;
    std::vector<size_t> overflows;
    std::vector<size_t> trace_on_after_overflow;  // reference only
    std::vector<size_t> gaps;                     // ours: every event that breaks the flow
    std::vector<std::string> texts;               // ours: message texts
};

// The reference listing: INSTR_RANGE(exec range=0xS:[0xE] num_i(N) ... E|N
// ...) gives the instructions from S up to E (exclusive), all executed but
// the last when it is N.
Decode read_reference(const std::string& text) {
    Decode d;
    static const std::regex range(R"(exec range=0x([0-9a-f]+):\[0x([0-9a-f]+)\] num_i\((\d+)\).*\) ([EN]) )");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t k = line.find("OCSD_GEN_TRC_ELEM_");
        if (k == std::string::npos) continue;
        const std::string elem = line.substr(k + 18);
        if (elem.rfind("INSTR_RANGE", 0) == 0) {
            std::smatch m;
            const std::string body = elem + " ";
            if (!std::regex_search(body, m, range)) {
                ADD_FAILURE() << "unreadable reference line: " << line;
                continue;
            }
            const u64 start = std::stoull(m[1], nullptr, 16), end = std::stoull(m[2], nullptr, 16);
            const unsigned long n = std::stoul(m[3]);
            EXPECT_EQ((end - start) / 4, n) << line;
            for (u64 a = start; a < end; a += 4) d.insts.push_back({a, a + 4 < end || m[4] == "E"});
        } else if (elem.rfind("EXCEPTION_RET", 0) == 0) {
            d.exception_returns.push_back(d.insts.size());
        } else if (elem.rfind("EXCEPTION", 0) == 0) {
            d.exceptions.push_back(d.insts.size());
        } else if (elem.rfind("NO_SYNC( [overflow])", 0) == 0) {
            d.overflows.push_back(d.insts.size());
        } else if (elem.rfind("TRACE_ON( [overflow])", 0) == 0) {
            d.trace_on_after_overflow.push_back(d.insts.size());
        }
    }
    return d;
}

Decode read_ours(const std::string& packets) {
    TraceEventDescription table[TRACE_EVENT_TABLE_SIZE];
    std::memset(table, 0, sizeof table);
    initTSPEInfo(table, nullptr);
    Decode d;
    for (size_t off = 0; off + sizeof(TS_Packet) <= packets.size(); off += sizeof(TS_Packet)) {
        TS_Packet p;
        std::memcpy(&p, packets.data() + off, sizeof p);
        if (p.type == TS_PKT_INST) {
            d.insts.push_back({p.address, p.u.instr.executed != 0});
        } else if (p.type == TS_PKT_EVENT) {
            const u32 e = p.u.event;
            if (e >= TRACE_EVENT_TABLE_SIZE) continue;
            if (table[e].exception) d.exceptions.push_back(d.insts.size());
            if (e == 65) d.exception_returns.push_back(d.insts.size());  // Return From Exception
            if (e == TRACE_EVENT_FIFO_OVERFLOW) d.overflows.push_back(d.insts.size());
            if (table[e].discontinuity != 0) d.gaps.push_back(d.insts.size());
        } else if (p.type == TS_PKT_STRING || (p.type == TS_PKT_STRING_CONT && !d.texts.empty())) {
            const std::string piece(reinterpret_cast<const char*>(p.u.rawdata),
                                    strnlen(reinterpret_cast<const char*>(p.u.rawdata), 16));
            if (p.type == TS_PKT_STRING)
                d.texts.push_back(piece);
            else
                d.texts.back() += piece;
        }
    }
    initTSPEInfo(table, nullptr);  // releases nothing: no registered texts
    return d;
}

Decode read_ours(const std::vector<TS_Packet>& packets) {
    return read_ours(std::string(reinterpret_cast<const char*>(packets.data()), packets.size() * sizeof(TS_Packet)));
}

// Our decode of the capture is the reference's: every executed instruction
// and every not-taken mark, and every exception, exception return and
// overflow in its place.
void expect_reference(const Decode& ours, const Decode& ref) {
    ASSERT_EQ(ours.insts.size(), ref.insts.size());
    for (size_t i = 0; i < ours.insts.size(); i++) {
        if (!(ours.insts[i] == ref.insts[i])) {
            ADD_FAILURE() << "instruction " << i << ": ours 0x" << std::hex << ours.insts[i].address
                          << (ours.insts[i].executed ? " E" : " N") << ", reference 0x" << ref.insts[i].address
                          << (ref.insts[i].executed ? " E" : " N");
            break;
        }
    }
    EXPECT_EQ(ours.exceptions, ref.exceptions);
    EXPECT_EQ(ours.exception_returns, ref.exception_returns);
    EXPECT_EQ(ours.overflows, ref.overflows);
    // Every trace-on after an overflow shows as a gap in the flow.
    for (size_t at : ref.trace_on_after_overflow)
        EXPECT_NE(std::find(ours.gaps.begin(), ours.gaps.end(), at), ours.gaps.end())
            << "no gap before instruction " << at;
    for (const std::string& t : ours.texts)
        EXPECT_EQ(t.find("N Atom for unconditional branch"), std::string::npos) << t;
}

size_t count_starting(const std::vector<std::string>& texts, const std::string& start) {
    return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; }));
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/etm4capXXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
    }
    void TearDown() override {
        for (const std::string& d : {dir_, expanded_})
            if (!d.empty()) sh("rm -rf '" + d + "'");
    }

    // The snapshot as captured: the compressed files are expanded (once a
    // test, into a directory of its own; a table that edits a fresh copy a
    // row copies that).
    void unpack_snapshot(const std::string& to) {
        if (expanded_.empty()) {
            char tmpl[] = "/tmp/etm4capsnapXXXXXX";
            const char* d = mkdtemp(tmpl);
            ASSERT_NE(d, nullptr);
            expanded_ = d;
            const std::string from = std::string(ETM4_CAPTURE_DIR) + "/" + kCapture;
            ASSERT_TRUE(sh("cp '" + from + "'/*.ini '" + from + "'/*.bin '" + expanded_ + "'/"));
            for (const char* f : {"trace.bin", "libc-2.21.bin", "ld-2.21.bin"})
                ASSERT_TRUE(sh("gzip -dc '" + from + "/" + f + ".gz' > '" + expanded_ + "/" + f + "'")) << f;
        }
        std::error_code error;
        std::filesystem::create_directories(to, error);
        ASSERT_FALSE(error) << to << ": " << error.message();
        for (const auto& entry : std::filesystem::directory_iterator(expanded_)) {
            std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(), error);
            ASSERT_FALSE(error) << entry.path() << ": " << error.message();
        }
    }

    // Converts the snapshot in snap into the stand-alone session of trace ID
    // 0x16 in the existing directory out.
    void convert(const std::string& snap, const std::string& out) {
        SnapshotSessionOptions o;
        o.snapshot_dir = snap;
        o.out_dir = out;
        o.trace_id = 0x16;
        std::string error;
        EXPECT_TRUE(snapshot_to_session(o, &error)) << error;
    }

    // Makes the stand-alone session of trace ID 0x16 in the test's directory.
    void make_session() {
        const std::string snap = dir_ + "/snapshot";
        unpack_snapshot(snap);
        convert(snap, dir_);
    }

    // Makes and replays the session; the decoded packets.
    std::string decode() {
        make_session();
        etm4replay::replay_session(dir_);
        return read_text(dir_ + "/replay_output.bin");
    }

    std::string dir_;
    std::string expanded_;  // the snapshot expanded, as unpack_snapshot copies it
};

TEST_F(CaptureTest, DecodeMatchesTheIndependentDecoder) {
    const Decode ref = read_reference(gunzip_text(capture_path("reference-decode-0x16.txt.gz")));
    ASSERT_GT(ref.insts.size(), 30000u);
    ASSERT_EQ(ref.exceptions.size(), 46u);
    ASSERT_EQ(ref.exception_returns.size(), 38u);
    ASSERT_EQ(ref.overflows.size(), 43u);
    ASSERT_EQ(ref.trace_on_after_overflow.size(), 42u);

    const std::string packets = decode();
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(packets.size() % sizeof(TS_Packet), 0u);
    expect_reference(read_ours(packets), ref);
}

// tests/etm4/captures/speculative-a64: A64 code traced by a trace unit that
// traces speculatively (up to 15 uncommitted P0 elements), with Commit,
// Cancel Format 2, Discard and Exception packets, and the independent
// decoder's listing of its trace ID 0x1. At offset 140 of the buffer the
// atoms N E E E are followed by a Cancel Format 2 that carries E E, a Commit
// of 5, then an Exception whose return address only the order "the
// packet's atoms, then the Cancel, then the Mispredict of the newest atom
// left" reaches (N E E E N). With the atoms queued after the Cancel and the
// Mispredict (N E N E E) the decode put an N on an unconditional bl and gave
// 269 instructions, 8 of them on a path the program never took.
TEST(SpeculativeCaptureTest, DecodeMatchesTheIndependentDecoder) {
    const std::string from = std::string(ETM4_CAPTURE_DIR) + "/speculative-a64";
    const Decode ref = read_reference(gunzip_text(from + "/reference-decode-0x1.txt.gz"));
    ASSERT_EQ(ref.insts.size(), 261u);
    ASSERT_EQ(ref.exceptions.size(), 2u);

    char tmpl[] = "/tmp/etm4specXXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    const std::string dir = d, snap = dir + "/snapshot", session = dir + "/session";
    // The snapshot as captured: the memory images are stored compressed.
    EXPECT_TRUE(sh("mkdir -p '" + snap + "/bindir_64' '" + session + "' && cp '" + from + "'/*.ini '" + from +
                   "/cstrace.bin' '" + snap + "'/"));
    for (const char* f : {"OTHERS_exec", "VAL_NON_DET_CODE_exec"})
        EXPECT_TRUE(sh("gzip -dc '" + from + "/bindir_64/" + f + ".gz' > '" + snap + "/bindir_64/" + f + "'")) << f;
    SnapshotSessionOptions o;
    o.snapshot_dir = snap;
    o.out_dir = session;
    o.trace_id = 0x1;
    std::string error;
    EXPECT_TRUE(snapshot_to_session(o, &error)) << error;
    if (!::testing::Test::HasFailure()) {
        etm4replay::replay_session(session);
        const Decode ours = read_ours(read_text(session + "/replay_output.bin"));
        expect_reference(ours, ref);
        EXPECT_EQ(ours.texts, std::vector<std::string>{});
    }
    sh("rm -rf '" + dir + "'");
}

// The capture's instruction trace with each Address with Context packet of
// its own (not the address of an Exception packet) written as a Context
// packet and a Long Address packet of the same address and IS field (0x82,
// 0x83, 0x85, 0x86 become 0x9A, 0x9B, 0x9D, 0x9E): the information byte and
// what follows it go with the Context, the address bytes with the Long
// Address. The architecture gives both the same meaning: the context's SF
// bit says in which execution state the IS field is read. This is the form
// of trace whose state comes in Context packets: after every Trace Info the
// IS0 addresses are A64 only because the context says AArch64. The walk
// knows the packets this capture holds (TRCCONFIGR 0: no timestamps, cycle
// counts, data synchronisation or conditional packets; 8-bit VMIDs); false,
// naming the offset, at a header it does not know.
bool split_address_with_context(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, size_t* split,
                                std::string* error) {
    size_t p = 0;
    const auto context_length = [&in](size_t at) -> size_t {
        if (at >= in.size()) return 1;
        return 1 + ((in[at] & 0x40) ? 1 : 0) + ((in[at] & 0x80) ? 4 : 0);
    };
    // The length of the address packet at `at`, with its context.
    const auto address_length = [&](size_t at, bool* with_context) -> size_t {
        const uint8_t h = in[at];
        *with_context = h == 0x82 || h == 0x83 || h == 0x85 || h == 0x86;
        if (h >= 0x90 && h <= 0x92) return 1;
        if (h == 0x95 || h == 0x96) return at + 1 < in.size() && (in[at + 1] & 0x80) ? 3 : 2;
        if (h == 0x9A || h == 0x9B) return 5;
        if (h == 0x9D || h == 0x9E) return 9;
        if (h == 0x82 || h == 0x83) return 5 + context_length(at + 5);
        if (h == 0x85 || h == 0x86) return 9 + context_length(at + 9);
        return 0;
    };
    const auto payload_length = [&in](size_t at) {
        size_t n = 1;
        while (at + n - 1 < in.size() && (in[at + n - 1] & 0x80)) n++;
        return n;
    };
    const uint8_t async[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    *split = 0;
    while (p < in.size()) {
        const uint8_t h = in[p];
        size_t n = 0;
        bool with_context = false;
        if (h == 0x00) {
            n = p + 12 <= in.size() && std::equal(async, async + 12, in.begin() + long(p)) ? 12 : 2;  // A-sync, Overflow
        } else if (h == 0x01) {  // Trace Info: PLCTL, then the fields it announces
            n = 2;
            if (p + 1 < in.size())
                for (uint8_t bit = 1; bit <= 8; bit <<= 1)
                    if (in[p + 1] & bit) n += payload_length(p + n);
        } else if (h == 0x04 || h == 0x07 || h >= 0xC0 || (h >= 0x70 && h <= 0x7F) || h == 0x80) {
            n = 1;  // Trace On, Exception Return, atoms, Event, Context without information
        } else if (h == 0x81) {
            n = 1 + context_length(p + 1);
        } else if (h == 0x06) {  // Exception: one or two bytes, then its address packet
            n = 2 + (p + 1 < in.size() && (in[p + 1] & 0x80) ? 1 : 0);
            bool inner = false;
            const size_t a = p + n < in.size() ? address_length(p + n, &inner) : 1;
            if (a == 0) break;
            n += a;
        } else {
            n = address_length(p, &with_context);
            if (n == 0) break;
        }
        if (p + n > in.size()) {  // the trace ends inside the packet
            out->insert(out->end(), in.begin() + long(p), in.end());
            return true;
        }
        if (with_context) {
            const size_t address_bytes = (h & 0x04) ? 8 : 4;
            out->push_back(0x81);
            out->insert(out->end(), in.begin() + long(p + 1 + address_bytes), in.begin() + long(p + n));
            out->push_back(uint8_t(h + 0x18));
            out->insert(out->end(), in.begin() + long(p + 1), in.begin() + long(p + 1 + address_bytes));
            ++*split;
        } else {
            out->insert(out->end(), in.begin() + long(p), in.begin() + long(p + n));
        }
        p += n;
    }
    if (p >= in.size()) return true;
    char at[80];
    std::snprintf(at, sizeof at, "unknown header 0x%02x at offset %zu", in[p], p);
    *error = at;
    return false;
}

// The capture with its context given in Context packets (above) decodes as
// the independent decoder decoded the capture itself. Before, every IS0
// address after a Trace Info was taken as A32 until the next Address with
// Context: 4,656 instructions of the 31,566.
TEST_F(CaptureTest, ContextPacketsInPlaceOfAddressWithContextDecodeTheSame) {
    const Decode ref = read_reference(gunzip_text(capture_path("reference-decode-0x16.txt.gz")));
    make_session();
    const std::string data = read_text(dir_ + "/data.bin");  // a 4-byte length, then the buffer
    ASSERT_GT(data.size(), 4u);
    const std::vector<uint8_t> stream = etm4fixture::deformat({data.begin() + 4, data.end()}, 0x16);
    std::vector<uint8_t> split;
    size_t count = 0;
    std::string error;
    ASSERT_TRUE(split_address_with_context(stream, &split, &count, &error)) << error;
    // 64 right after a Trace Info, the others where the context changed.
    EXPECT_EQ(count, 143u);
    ASSERT_EQ(split.size(), stream.size() + count);
    expect_reference(read_ours(etm4fixture::decode_dir_chunks(dir_, {etm4gen::frames_one_byte_each(split, 0x16)})),
                     ref);
}

// Where the trace server cuts the capture, and whether a chunk is decoded by
// the process that decoded the chunk before or by a new one that has only
// the end cookie, changes nothing in the output: every packet, the reports
// in the trace among them, is the same as in the decode of the whole.
TEST_F(CaptureTest, ChunkedDecodesEqualTheWholeDecode) {
    make_session();
    // data.bin: a 4-byte length, then the buffer.
    const std::string data = read_text(dir_ + "/data.bin");
    ASSERT_GT(data.size(), 4u);
    const std::vector<uint8_t> raw(data.begin() + 4, data.end());

    using etm4fixture::Decoders;
    struct Case {
        size_t chunk;
        Decoders decoders;
    } cases[] = {
        {4096, Decoders::one}, {4096, Decoders::fresh_per_chunk},
        {1000, Decoders::one}, {1000, Decoders::fresh_per_chunk},  // cuts inside formatter frames
        {16 * 1723, Decoders::fresh_per_chunk},
    };
    // The whole capture, then each case.
    std::vector<etm4fixture::DecodeRow> rows = {{dir_, etm4fixture::cut(raw, 0)}};
    for (const Case& c : cases) rows.push_back({dir_, etm4fixture::cut(raw, c.chunk), c.decoders});
    const std::vector<etm4fixture::RowOutput> outs = etm4fixture::decode_rows(rows);
    const std::vector<TS_Packet>& whole = outs[0].packets;
    ASSERT_GT(whole.size(), 30000u);
    // The kernel code is not in the snapshot: every walk into it reports
    // unknown code, once until the next instruction is output.
    const Decode w = read_ours(whole);
    ASSERT_EQ(count_starting(w.texts, "Unknown opcode at 0xffffffc0"), 44u);
    ASSERT_EQ(count_starting(w.texts, "Lost address sync through unknown code."), 44u);

    for (size_t n = 0; n < std::size(cases); n++) {
        const Case& c = cases[n];
        SCOPED_TRACE("chunks of " + std::to_string(c.chunk) +
                     (c.decoders == Decoders::one ? " in one decoder" : ", a new decoder for each"));
        const std::vector<TS_Packet>& got = outs[1 + n].packets;
        size_t i = 0;
        while (i < got.size() && i < whole.size() && std::memcmp(&got[i], &whole[i], sizeof(TS_Packet)) == 0) i++;
        if (i == got.size() && i == whole.size()) continue;
        const Decode g = read_ours(got);
        ADD_FAILURE() << "packet " << i << " of " << got.size() << " (whole: " << whole.size()
                      << ") differs; texts " << g.texts.size() << " (whole: " << w.texts.size() << ")";
        for (size_t t = 0; t < g.texts.size() && t < w.texts.size(); t++)
            if (g.texts[t] != w.texts[t]) {
                ADD_FAILURE() << "text " << t << ": \"" << g.texts[t] << "\", whole: \"" << w.texts[t] << "\"";
                break;
            }
    }
}

// With the host stopping on unreadable code, the decode of the capture stops
// at the first kernel address (the kernel is not in the snapshot) with stop
// reason 3, and the error names the address with all its 64 bits.
TEST_F(CaptureTest, UnknownOpcodeErrorNamesTheWholeAddress) {
    make_session();
    const std::string init = dir_ + "/init.json";
    ASSERT_TRUE(sh("sed -i 's/\"abort_on_opcode_failure\" : false/\"abort_on_opcode_failure\" : true/' '" + init +
                   "' && grep -q '\"abort_on_opcode_failure\" : true' '" + init + "'"));
    const std::string out = dir_ + "/responses.json";
    sh(std::string("'") + ETM4_PROGRAM_DIR + "/etm4_trace_plugin' -replay '" + dir_ + "' > '" + out + "' 2>/dev/null");
    const std::string responses = read_text(out);
    EXPECT_NE(responses.find("\"stop_reason\" : 3"), std::string::npos) << responses;
    EXPECT_NE(responses.find("\"error_description\" : \"Unknown opcode at 0xffffffc00054c358\""), std::string::npos)
        << responses;
    EXPECT_NE(responses.find("\"opcode_miss_addr\" : 18446743798837199704"), std::string::npos) << responses;
}

// A memory image at an offset in its file is read from there: ld-2.21.bin
// behind 4 KiB of other code (the start of libc-2.21.bin), given with
// offset=0x1000 and no length, decodes packet for packet as the capture.
// Before, the offset was not taken: the code came from the file's start and
// the decode gave 15,723 instructions, none of them the capture's.
TEST_F(CaptureTest, AnImageAtAnOffsetInItsFileDecodesAsTheCapture) {
    const std::string captured = decode();
    ASSERT_GT(captured.size(), 30000 * sizeof(TS_Packet));

    const std::string snap = dir_ + "/moved", session = dir_ + "/moved-session";
    unpack_snapshot(snap);
    ASSERT_TRUE(
        sh("cd '" + snap + "' && head -c 4096 libc-2.21.bin > ld && cat ld-2.21.bin >> ld && mv ld ld-2.21.bin"));
    ASSERT_TRUE(sh("sed -i 's/^file=ld-2.21.bin$/&\\noffset=0x1000/; /^length=0x1eb40$/d' '" + snap + "/cpu_3.ini'"));
    ASSERT_TRUE(sh("mkdir '" + session + "'"));
    convert(snap, session);
    ASSERT_FALSE(HasFailure());
    etm4replay::replay_session(session);
    EXPECT_TRUE(read_text(session + "/replay_output.bin") == captured) << "the decode differs from the capture's";
}

TEST_F(CaptureTest, SnapshotProblemsAreNamed) {
    const std::string snap = dir_ + "/snapshot";
    unpack_snapshot(snap);
    struct Case {
        const char* what;
        std::string command;  // damages the snapshot copy
        unsigned trace_id;
        const char* error;
    } cases[] = {
        {"unknown trace ID", "true", 0x17, "no ETMv4 source with trace ID 0x17"},
        {"missing memory image", "rm '" + snap + "/vdso.bin'", 0x16, "cannot read the memory image"},
        {"missing buffer", "rm '" + snap + "/trace.bin'", 0x16, "cannot read the trace buffer"},
        {"not formatter frames", "sed -i 's/format=coresight/format=dstream/' '" + snap + "/trace.ini'", 0x16,
         "is not in CoreSight formatter frames"},
        {"broken section", "printf '[device\\n' >> '" + snap + "/device_9.ini'", 0x16, "unterminated section name"},
        {"no snapshot", "rm '" + snap + "/snapshot.ini'", 0x16, "cannot read"},
        // Reserved CoreSight IDs, refused as the plug-in refuses them even
        // where a source of the snapshot has the ID (a source without
        // TRCTRACEIDR once was taken for trace ID 0).
        {"trace ID 0", "sed -i '/^TRCTRACEIDR/d' '" + snap + "/device_9.ini'", 0,
         "trace ID 0x0: CoreSight Source ID must be between 1 and 0x6f inclusive"},
        {"trace ID 0x7f", "sed -i 's/^TRCTRACEIDR(0x010)=0x00000016$/TRCTRACEIDR(0x010)=0x7f/' '" + snap +
             "/device_9.ini'",
         0x7f, "trace ID 0x7f: CoreSight Source ID must be between 1 and 0x6f inclusive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf '" + snap + "'");
        unpack_snapshot(snap);
        ASSERT_TRUE(sh(c.command));
        const std::string out = dir_ + "/out";
        sh("rm -rf '" + out + "' && mkdir '" + out + "'");
        SnapshotSessionOptions o;
        o.snapshot_dir = snap;
        o.out_dir = out;
        o.trace_id = c.trace_id;
        std::string error;
        EXPECT_FALSE(snapshot_to_session(o, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(sh("test -e '" + out + "/init.json'")) << "nothing is written";
    }
}

// A session directory that another user put in a shared directory, here a
// link of theirs to a directory of ours, is not written into: the program
// ends with exit code 1 and says why, and the directory it leads to keeps
// its files. (Before, its init.json was replaced by the session's.) Nor is
// one that a link of ours leads to through that link of theirs, there
// already or still to be made, which names their link.
TEST_F(CaptureTest, ASessionDirectoryAnotherUserPutThereIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "names of other users need root";
    const std::string snap = dir_ + "/snapshot", ours = dir_ + "/ours", theirs = dir_ + "/session",
                      our_link = dir_ + "/ourlink", err = dir_ + "/stderr";
    unpack_snapshot(snap);
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
    etm4fixture::write_text(ours + "/init.json", "ours");
    ASSERT_EQ(symlink(ours.c_str(), theirs.c_str()), 0);
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(theirs.c_str(), our_link.c_str()), 0);
    const std::string on_way =
        theirs + " on its way is another user's in a shared directory, who can swap what lies below it";
    const struct {
        std::string out, said;
    } cases[] = {
        {theirs, "the name is taken by a link or a file not of this user's, which is left alone"},
        {our_link, on_way},
        {our_link + "/new", on_way},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const int status =
            std::system(("'" SNAPSHOT2SESSION_PROGRAM "' '" + snap + "' 0x16 '" + c.out + "' 2>'" + err + "'").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_text(err), "snapshot2session: cannot write into " + c.out + ": " + c.said + "\n");
        EXPECT_EQ(read_text(ours + "/init.json"), "ours");
        EXPECT_EQ(host_test::dirEntries(ours), std::vector<std::string>{"init.json"});
    }
}

// A session is written by its owner alone, whatever the umask (000 once
// made its files 0666), and is no more readable than the snapshot's trace
// buffer: a snapshot of private files makes a private session.
TEST_F(CaptureTest, ASessionIsItsOwnersAloneAndNoMoreReadableThanTheTraceBuffer) {
    const std::string snap = dir_ + "/snapshot";
    unpack_snapshot(snap);
    const struct {
        const char* mask;
        mode_t snapshot, files;  // the snapshot files' mode, the session files'
    } cases[] = {
        {"022", 0644, 0644},  // the control
        {"000", 0644, 0644},
        {"002", 0644, 0644},
        {"022", 0600, 0600},
        {"002", 0640, 0640},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.mask + ", snapshot files " + std::to_string(c.snapshot));
        ASSERT_TRUE(sh("chmod " + std::to_string(c.snapshot / 64) + std::to_string(c.snapshot / 8 % 8) +
                       std::to_string(c.snapshot % 8) + " '" + snap + "'/*"));
        const std::string out = dir_ + "/s" + std::to_string(n++);
        ASSERT_TRUE(sh(std::string("umask ") + c.mask + "; '" SNAPSHOT2SESSION_PROGRAM "' '" + snap + "' 0x16 '" + out +
                       "'"));
        etm4fixture::expect_session_files(out, c.files);
    }
}

// Nor is a session more readable than any INI file of the snapshot, whose
// contents its init.json carries; a memory image is only named there (the
// replay that reads its bytes keeps its own output to the image's readers).
TEST_F(CaptureTest, ASessionIsNoMoreReadableThanAnyFileOfTheSnapshotItCarries) {
    const std::string snap = dir_ + "/snapshot";
    unpack_snapshot(snap);
    const struct {
        const char* file;
        mode_t mode, files;  // that file's mode, the session files'
    } cases[] = {
        {"trace.ini", 0600, 0600},
        {"snapshot.ini", 0640, 0640},
        {"libc-2.21.bin", 0600, 0644},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
        ASSERT_TRUE(sh("chmod 644 '" + snap + "'/*"));
        ASSERT_EQ(chmod((snap + "/" + c.file).c_str(), c.mode), 0);
        const std::string out = dir_ + "/p" + std::to_string(n++);
        ASSERT_TRUE(sh("umask 022; '" SNAPSHOT2SESSION_PROGRAM "' '" + snap + "' 0x16 '" + out + "'"));
        etm4fixture::expect_session_files(out, c.files);
    }
}

// In a project directory that nobody's group may write (setgid, as a shared
// checkout is), a session made under umask 002 is not theirs to change:
// they cannot add to its init.json, though they can to a file of the
// directory that its group may write (the control).
TEST_F(CaptureTest, ASessionInAProjectDirectoryIsNotItsGroupsToChange) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "another user needs root and setpriv";
    const std::string snap = dir_ + "/snapshot", project = dir_ + "/project", out = project + "/session",
                      open_file = project + "/group.txt";
    unpack_snapshot(snap);
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    ASSERT_EQ(chown(project.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(project.c_str(), 02775), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    etm4fixture::write_text(open_file, "");
    ASSERT_EQ(chmod(open_file.c_str(), 0664), 0);
    ASSERT_TRUE(sh("umask 002; '" SNAPSHOT2SESSION_PROGRAM "' '" + snap + "' 0x16 '" + out + "'"));
    const std::string append = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo more >> \"$1\"' sh ";
    EXPECT_TRUE(sh(append + "'" + open_file + "' 2>/dev/null")) << "the control: nobody's group may write there";
    const std::string before = read_text(out + "/init.json");
    EXPECT_FALSE(sh(append + "'" + out + "/init.json' 2>/dev/null"));
    EXPECT_EQ(read_text(out + "/init.json"), before);
}

// Each mistaken value in a copy of the capture's snapshot is refused: the
// program ends with exit code 1 and one line naming the file, the section and
// the key, and the session directory it made is gone. Before, each was taken:
// an image cut to 100 bytes made a range of 100 bytes (the replay decoded 0 of
// the 31,566 instructions, and nobody said why), -1 became 2^64 - 1, a number
// of 65 bits or one with letters after it became another number. So were an
// offset (read from the file's start), a key or a section given twice (the
// later taken), dumps of one address (the first taken: a dump of libc over
// ld-2.21.bin decoded 2,096,076 instructions, none the capture's),
// TRCTRACEIDR=0x96 (taken as trace ID 0x16), and a TSSIZE or VMIDSIZE the
// architecture reserves (one of 16 or more made a session the plug-in
// refuses).
TEST_F(CaptureTest, MistakenSnapshotValuesAreRefusedWithTheirPlace) {
    const std::string snap = dir_ + "/snapshot";
    const std::string cpu = snap + "/cpu_3.ini", image = snap + "/ld-2.21.bin";
    const std::string device9 = snap + "/device_9.ini", device10 = snap + "/device_10.ini",
                      trace = snap + "/trace.ini";
    const auto edit = [](const std::string& file, const std::string& sed) {
        return "sed -i '" + sed + "' '" + file + "'";
    };
    // sed commands on cpu_3.ini: [dump3] is ld-2.21.bin, [dump4] vdso.bin.
    const auto edit_cpu = [&](const std::string& sed) { return edit(cpu, sed); };
    // What the cases edit.
    const auto edited = [&] {
        return read_text(cpu) + read_text(device9) + read_text(device10) + read_text(trace) +
               std::to_string(read_text(image).size());
    };
    const std::string dump3 = cpu + ": [dump3] ", not_address = ": not an address (a whole number of at most 64 bits)",
                      not_length = ": not a length (a whole number of bytes, at least 1)",
                      one_space = "; the session has one address space for the core and cannot hold both (the space "
                                  "of a dump is not used)",
                      reserved_plugin = " is not a trace ID: CoreSight Source ID must be between 1 and 0x6f inclusive",
                      vmidsize_reserved = ", a value the architecture reserves (it defines 0: no VMID, 1: 8 bits, 2: "
                                          "16 bits, 4: 32 bits)",
                      nul_value = ": the value holds a NUL byte, which no text of an INI file has";
    struct Case {
        const char* what;
        std::string command;  // damages the snapshot copy
        std::string message;  // after "snapshot2session: "
        const char* trace_id = "0x16";
        int status = 1;
    } cases[] = {
        {"image cut short", "truncate -s 100 '" + image + "'",
         dump3 + "length=0x1eb40: the memory image " + image +
             " holds only 100 of these 125760 bytes: an incomplete copy is not taken (length=0x64 would take what it "
             "holds)"},
        {"empty image", "truncate -s 0 '" + image + "'",
         dump3 + "file=ld-2.21.bin: the memory image " + image + " is empty"},
        {"address -1", edit_cpu("s/^address=0x7f8e58f000$/address=-1/"), dump3 + "address=-1" + not_address},
        {"address of 65 bits", edit_cpu("s/^address=0x7f8e58f000$/address=0x10000007f8e58f000/"),
         dump3 + "address=0x10000007f8e58f000" + not_address},
        {"length -1", edit_cpu("s/^length=0x1eb40$/length=-1/"), dump3 + "length=-1" + not_length},
        {"empty length", edit_cpu("s/^length=0x1eb40$/length=/"), dump3 + "length=" + not_length},
        {"length 0", edit_cpu("s/^length=0x1eb40$/length=0/"), dump3 + "length=0" + not_length},
        {"trailing garbage", edit_cpu("s/^length=0x1eb40$/length=0x1eb40garbage/"),
         dump3 + "length=0x1eb40garbage" + not_length},
        {"register wider than the register",
         "sed -i 's/^TRCTRACEIDR(0x010)=0x00000016$/TRCTRACEIDR(0x010)=0x1000000016/' '" + snap + "/device_9.ini'",
         snap + "/device_9.ini: [regs] TRCTRACEIDR(0x010)=0x1000000016: not a number of at most 32 bits, the "
                "register's width"},
        {"range past 2^64", edit_cpu("s/^address=0x7f8e5ba000$/address=0xfffffffffffff800/"),
         cpu + ": [dump4] address=0xfffffffffffff800 length=0x1000: the range 0xfffffffffffff800-0x10000000000000800 "
               "(0x1000 bytes of vdso.bin) runs past the end of the 64-bit address space"},
        {"offset -1", edit_cpu("s/^file=ld-2.21.bin$/&\\noffset=-1/"),
         dump3 + "offset=-1: not an offset (a whole number of bytes)"},
        {"offset at the end of the image", edit_cpu("s/^file=ld-2.21.bin$/&\\noffset=0x1eb40/"),
         dump3 + "offset=0x1eb40: the memory image " + image + " is only 125760 bytes long: the offset is at or past "
                 "its end"},
        {"offset leaving less than the length", edit_cpu("s/^file=ld-2.21.bin$/&\\noffset=0x10/"),
         dump3 + "offset=0x10 length=0x1eb40: the memory image " + image +
             " holds only 125744 of these 125760 bytes from the offset on: an incomplete copy is not taken "
             "(length=0x1eb30 would take what it holds)"},
        {"dumps of one range in different spaces",
         edit_cpu("s/^\\[dump1\\]$/[dump0]\\nfile=libc-2.21.bin\\naddress=0x7f8e58f000\\nlength=0x1eb40"
                  "\\nspace=S\\n\\n&/; "
                  "s/^\\[dump3\\]$/&\\nspace=N/"),
         cpu + ": [dump0] address=0x7f8e58f000 length=0x1eb40 space=S and [dump3] address=0x7f8e58f000 length=0x1eb40 "
               "space=N: both give the bytes 0x7f8e58f000-0x7f8e5adb40 (from libc-2.21.bin and ld-2.21.bin)" +
             one_space},
        {"dumps sharing one byte", edit_cpu("s/^address=0x7f8e5ba000$/address=0x7f8e5adb3f/"),
         cpu + ": [dump3] address=0x7f8e58f000 length=0x1eb40 and [dump4] address=0x7f8e5adb3f length=0x1000: both "
               "give the bytes 0x7f8e5adb3f-0x7f8e5adb40 (from ld-2.21.bin and vdso.bin)" +
             one_space},
        {"key given twice", edit_cpu("s/^address=0x7f8e58f000$/&\\naddress=0x7f8e58f100/"),
         cpu + ":25: [dump3] address=0x7f8e58f100: the key is given twice, first at line 24 (address=0x7f8e58f000)"},
        {"register given twice", edit(device9, "s/^TRCIDR8(0x060)=0x00000000$/&\\ntrcidr8=0x1/"),
         device9 + ":14: [regs] trcidr8=0x1: the key is given twice, first at line 13 (TRCIDR8(0x060)=0x00000000)"},
        {"section given twice",
         "printf '\\n[Dump3]\\nfile=vdso.bin\\naddress=0x7f8e58f000\\nlength=0x1000\\n' >> '" + cpu + "'",
         cpu + ":32: [dump3] is given twice, first at line 22"},
        {"TRCTRACEIDR with reserved bits", edit(device9, "s/^TRCTRACEIDR(0x010)=0x00000016$/TRCTRACEIDR(0x010)=0x96/"),
         device9 + ": [regs] TRCTRACEIDR(0x010)=0x96: bits 31 to 7 of TRCTRACEIDR are reserved (zero); the trace ID "
                   "is bits 6 to 0"},
        {"reserved trace ID", edit(device9, "s/^TRCTRACEIDR(0x010)=0x00000016$/TRCTRACEIDR(0x010)=0x70/"),
         "0x70" + reserved_plugin, "0x70", 2},
        {"trace ID 0", edit(device9, "/^TRCTRACEIDR/d"), "0" + reserved_plugin, "0", 2},
        {"two sources of the trace ID", edit(device10, "s/^TRCTRACEIDR(0x010)=0x00000018$/TRCTRACEIDR(0x010)=0x16/"),
         device10 + " and " + device9 + ": the ETMv4 sources ETM_4 and ETM_3 both have trace ID 0x16: whose trace it "
                                        "is is not known"},
        {"reserved VMIDSIZE of 16", edit(device9, "s/^TRCIDR2(0x07A)=0x00000488$/TRCIDR2(0x07A)=0x00004088/"),
         device9 + ": [regs] TRCIDR2(0x07A)=0x00004088: TRCIDR2.VMIDSIZE (bits 14 to 10) is 0x10" + vmidsize_reserved},
        {"reserved VMIDSIZE of 3", edit(device9, "s/^TRCIDR2(0x07A)=0x00000488$/TRCIDR2(0x07A)=0x00000C88/"),
         device9 + ": [regs] TRCIDR2(0x07A)=0x00000C88: TRCIDR2.VMIDSIZE (bits 14 to 10) is 0x3" + vmidsize_reserved},
        {"reserved TSSIZE of 0x18 with timestamps",
         edit(device9, "s/^TRCCONFIGR(0x004)=0x00000000$/TRCCONFIGR(0x004)=0x00000800/; "
                       "s/^TRCIDR0(0x078)=0x28000EA1$/TRCIDR0(0x078)=0x38000EA1/"),
         device9 + ": [regs] TRCIDR0(0x078)=0x38000EA1: TRCIDR0.TSSIZE (bits 28 to 24) is 0x18, a value the "
                   "architecture reserves (it defines 0: no global timestamps, 6: 48 bits, 8: 64 bits)"},
        {"two devices of one name", edit(device10, "s/^name=ETM_4$/name=etm_3/"),
         device9 + ": [device] name=ETM_3: " + device10 + " gives a device of this name too"},
        {"a source traced by two cores", edit(trace, "s/^cpu_0=ETM_0$/cpu_0=ETM_3/"),
         trace + ": [core_trace_sources] cpu_0=ETM_3 and cpu_3=ETM_3: a trace source traces one core"},
        {"two buffers of one name",
         "printf '\\n[buffer1]\\nname=ETB_0\\nfile=uname.bin\\nformat=coresight\\n' >> '" + trace + "'",
         trace + ": [buffer0] name=ETB_0 file=trace.bin and [buffer1] name=ETB_0 file=uname.bin: two buffers of one "
                 "name"},
        // A NUL byte once ended the text of a value: length=0x1e<NUL>b40 was
        // taken as 0x1e (the replay decoded 165 of the 32,074 packets), a
        // file name as the name before it.
        {"NUL in a length", edit_cpu("s/^length=0x1eb40$/length=0x1e\\x00b40/"),
         cpu + ":25: [dump3] length=0x1e<NUL>b40" + nul_value},
        {"NUL in an address", edit_cpu("s/^address=0x7f8e58f000$/address=0x7f8e58f000\\x000/"),
         cpu + ":24: [dump3] address=0x7f8e58f000<NUL>0" + nul_value},
        {"NUL in an offset", edit_cpu("s/^file=ld-2.21.bin$/&\\noffset=0x1\\x000/"),
         cpu + ":24: [dump3] offset=0x1<NUL>0" + nul_value},
        {"NUL in a file name", edit_cpu("s/^file=ld-2.21.bin$/file=ld-2.21.bin\\x00.gz/"),
         cpu + ":23: [dump3] file=ld-2.21.bin<NUL>.gz" + nul_value},
        {"NUL in a register value", edit(device9, "s/^TRCTRACEIDR(0x010)=0x00000016$/TRCTRACEIDR(0x010)=0x16\\x000/"),
         device9 + ":8: [regs] TRCTRACEIDR(0x010)=0x16<NUL>0" + nul_value},
        {"NUL in a section name", edit_cpu("s/^\\[dump3\\]$/[dump\\x003]/"),
         cpu + ":22: the line holds a NUL byte, which no text of an INI file has"},
        // The source of the trace ID is named with its type when that is not
        // one of ETMv4, and so are the others.
        {"source of another type", edit(device9, "s/^type=ETM4$/type=ETE/"),
         "no ETMv4 source with trace ID 0x16 in the snapshot; its trace sources are ETM_4 (" + device10 +
             ": type=ETM4, trace ID 0x18), ETM_5 (" + snap + "/device_11.ini: type=ETM4, trace ID 0x1a), ETM_0 (" +
             snap + "/device_6.ini: type=ETM4, trace ID 0x10), ETM_1 (" + snap +
             "/device_7.ini: type=ETM4, trace ID 0x12), ETM_2 (" + snap +
             "/device_8.ini: type=ETM4, trace ID 0x14), ETM_3 (" + device9 +
             ": type=ETE, trace ID 0x16) (the ETMv4 types are ETM4 and ETM4.<minor version>)"},
        {"source of a type that is no version of ETM4", edit(device9, "s/^type=ETM4$/type=ETM4x/"),
         "no ETMv4 source with trace ID 0x16 in the snapshot; its trace sources are ETM_4 (" + device10 +
             ": type=ETM4, trace ID 0x18), ETM_5 (" + snap + "/device_11.ini: type=ETM4, trace ID 0x1a), ETM_0 (" +
             snap + "/device_6.ini: type=ETM4, trace ID 0x10), ETM_1 (" + snap +
             "/device_7.ini: type=ETM4, trace ID 0x12), ETM_2 (" + snap +
             "/device_8.ini: type=ETM4, trace ID 0x14), ETM_3 (" + device9 +
             ": type=ETM4x, trace ID 0x16) (the ETMv4 types are ETM4 and ETM4.<minor version>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf '" + snap + "'");
        unpack_snapshot(snap);
        const std::string before = edited();
        ASSERT_TRUE(sh(c.command));
        ASSERT_NE(edited(), before) << "the edit changed nothing";
        const std::string out = dir_ + "/session", err = dir_ + "/stderr";
        const int status = std::system(("'" SNAPSHOT2SESSION_PROGRAM "' '" + snap + "' " + c.trace_id + " '" + out +
                                        "' 2>'" + err + "'")
                                           .c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_text(err), "snapshot2session: " + c.message + "\n");
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "no session is left behind";
    }
}

// The ID-register fields a session takes are the architecture's, of 5 bits
// each: TSSIZE, bits 28 to 24 of TRCIDR0 (taken when the trace has
// timestamps), and VMIDSIZE, bits 14 to 10 of TRCIDR2. The values it
// defines are written as they are, whatever the bits around them hold, and a
// reserved TSSIZE is of no account without timestamps (reserved values that
// are taken are refused, above).
TEST_F(CaptureTest, IdRegisterFieldsAreTakenAsTheArchitectureDefinesThem) {
    const std::string snap = dir_ + "/snapshot", device9 = snap + "/device_9.ini";
    const std::string timestamps = "s/^TRCCONFIGR(0x004)=0x00000000$/TRCCONFIGR(0x004)=0x00000800/; ";
    struct Case {
        const char* what;
        std::string sed;       // edits device_9.ini
        const char* tssize;    // the items' values; null: no item
        const char* vmidsize;
    } cases[] = {
        {"as captured", "", nullptr, "0x1"},
        {"64-bit timestamps", timestamps, "0x8", "0x1"},
        {"48-bit timestamps", timestamps + "s/^TRCIDR0(0x078)=0x28000EA1$/TRCIDR0(0x078)=0x26000EA1/", "0x6", "0x1"},
        {"reserved TSSIZE without timestamps", "s/^TRCIDR0(0x078)=0x28000EA1$/TRCIDR0(0x078)=0x38000EA1/", nullptr,
         "0x1"},
        {"32-bit VMIDs", "s/^TRCIDR2(0x07A)=0x00000488$/TRCIDR2(0x07A)=0x00001088/", nullptr, "0x4"},
        {"no VMID, every bit around it set", "s/^TRCIDR2(0x07A)=0x00000488$/TRCIDR2(0x07A)=0xFFFF83FF/", nullptr,
         "0x0"},
    };
    const auto item = [](const std::string& init, const char* name) -> std::string {
        const std::regex value("\"name\" : \"" + std::string(name) +
                               "\",\\s*\"default_value\" : \"[^\"]*\",\\s*\"value\" : \"([^\"]*)\"");
        std::smatch m;
        return std::regex_search(init, m, value) ? m[1].str() : "(none)";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf '" + snap + "' '" + dir_ + "/session'");
        unpack_snapshot(snap);
        const std::string before = read_text(device9);
        ASSERT_TRUE(sh("sed -i '" + c.sed + "' '" + device9 + "'"));
        ASSERT_TRUE(c.sed.empty() || read_text(device9) != before) << "the edit changed nothing";
        ASSERT_TRUE(sh("mkdir '" + dir_ + "/session'"));
        convert(snap, dir_ + "/session");
        const std::string init = read_text(dir_ + "/session/init.json");
        EXPECT_EQ(item(init, "ETM4: trcidr0: tssize"), c.tssize ? c.tssize : "(none)");
        EXPECT_EQ(item(init, "ETM4: trcidr2: vmidsize"), c.vmidsize);
    }
}

// The values a snapshot may rightly give are taken as given: a range that
// ends at the very top of the address space, an address in decimal, a
// length below the image file's size (the rest of the file is not used),
// no length (the whole file), an offset into the file (with a length, or
// the rest of the file), ranges that meet without sharing a byte, a
// memory space (not used), registers the session is not made from with
// values of 64 bits, one device file listed twice (also under another name,
// once refused as a second device of its name), an ETMv4 source whose type
// has the minor version (once refused as no ETMv4 source), a UTF-8
// byte-order mark, CR LF line ends and a class in capitals.
TEST_F(CaptureTest, SnapshotRangesAreTakenAsGiven) {
    const std::string snap = dir_ + "/snapshot";
    const std::string cpu = snap + "/cpu_3.ini";
    // The capture's ranges of cpu_3.ini: uname.bin, libc, ld and vdso.bin;
    // address, size and offset in the file.
    using Ranges = std::vector<std::array<u64, 3>>;
    const Ranges captured = {{0x400000, 0x69f8, 0}, {0x7f8e446000, 0x137120, 0}, {0x7f8e58f000, 0x1eb40, 0},
                             {0x7f8e5ba000, 0x1000, 0}};
    const auto with = [&](size_t i, u64 address, u64 size, u64 offset = 0) {
        Ranges r = captured;
        r[i] = {address, size, offset};
        return r;
    };
    struct Case {
        const char* what;
        std::string sed;  // edits cpu_3.ini or device_9.ini
        const char* file;
        Ranges ranges;
    } cases[] = {
        {"as captured", "", "cpu_3.ini", captured},
        {"range ending at 2^64", "s/^address=0x7f8e5ba000$/address=0xfffffffffffff000/", "cpu_3.ini",
         with(3, 0xfffffffffffff000, 0x1000)},
        {"decimal address", "s/^address=0x7f8e5ba000$/address=547849216000/", "cpu_3.ini", captured},
        {"length below the file's size", "s/^length=0x1eb40$/length=0x100/", "cpu_3.ini",
         with(2, 0x7f8e58f000, 0x100)},
        {"no length", "/^length=0x1eb40$/d", "cpu_3.ini", captured},
        {"register of 64 bits not read", "$a TRCACVR0(size:64)=0xFFFFFFC000081000", "device_9.ini", captured},
        {"32-bit register full", "s/^TRCIDR8(0x060)=0x00000000$/TRCIDR8(0x060)=0xFFFFFFFF/", "device_9.ini",
         captured},
        {"offset and length", "s/^file=ld-2.21.bin$/&\\noffset=0x1eb00/; s/^length=0x1eb40$/length=0x40/", "cpu_3.ini",
         with(2, 0x7f8e58f000, 0x40, 0x1eb00)},
        {"offset, no length", "s/^file=ld-2.21.bin$/&\\noffset=0x1eb3f/; /^length=0x1eb40$/d", "cpu_3.ini",
         with(2, 0x7f8e58f000, 1, 0x1eb3f)},
        {"offset 0", "s/^file=ld-2.21.bin$/&\\noffset=0/", "cpu_3.ini", captured},
        {"ranges that meet", "s/^address=0x7f8e5ba000$/address=0x7f8e5adb40/", "cpu_3.ini",
         with(3, 0x7f8e5adb40, 0x1000)},
        {"memory spaces", "s/^\\[dump[34]\\]$/&\\nspace=EL1N/", "cpu_3.ini", captured},
        {"one device listed twice", "/^device11=/a device12=device_9.ini", "snapshot.ini", captured},
        {"one device listed under another name", "/^device11=/a device12=./device_9.ini", "snapshot.ini", captured},
        // Types of ETMv4 sources as snapshots write them, with the minor
        // version of the architecture.
        {"source of type ETM4.4", "s/^type=ETM4$/type=ETM4.4/", "device_9.ini", captured},
        {"source of type etm4.1", "s/^type=ETM4$/type=etm4.1/", "device_9.ini", captured},
        // As an editor or a tool on another system may write the files.
        {"byte-order mark", "1s/^/\xef\xbb\xbf/", "cpu_3.ini", captured},
        {"line ends CR LF", "s/$/\r/", "cpu_3.ini", captured},
        {"class of a core in capitals", "s/^class=core$/class=Core/", "cpu_3.ini", captured},
        {"class of a source in capitals", "s/^class=trace_source$/class=TRACE_SOURCE/", "device_9.ini", captured},
    };
    static const std::regex range(
        R"("addr" : (\d+),\s*"size" : (\d+),\s*"flags" : \d+,\s*"file_offset_64" : (\d+),)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf '" + snap + "' '" + dir_ + "/session'");
        unpack_snapshot(snap);
        const std::string file = snap + "/" + c.file, before = read_text(file);
        ASSERT_TRUE(sh("sed -i '" + c.sed + "' '" + file + "'"));
        ASSERT_TRUE(c.sed.empty() || read_text(file) != before) << "the edit changed nothing";
        ASSERT_TRUE(sh("mkdir '" + dir_ + "/session'"));
        SnapshotSessionOptions o;
        o.snapshot_dir = snap;
        o.out_dir = dir_ + "/session";
        o.trace_id = 0x16;
        std::string error;
        ASSERT_TRUE(snapshot_to_session(o, &error)) << error;
        const std::string init = read_text(o.out_dir + "/init.json");
        Ranges got;
        for (std::sregex_iterator m(init.begin(), init.end(), range), end; m != end; ++m)
            got.push_back({std::stoull((*m)[1]), std::stoull((*m)[2]), std::stoull((*m)[3])});
        EXPECT_EQ(got, c.ranges);
    }
}

}  // namespace
