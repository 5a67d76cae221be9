// A replay of a session made from a trace by the session tools decodes the
// whole trace however many output buffers it fills: each decode that stops
// with a full buffer is continued as a trace server continues it (ShmDone,
// then the rest of the same raw data from the answer's end offset and end
// cookie), and every packet lands in replay_output.bin in order. A recorded
// transcript is replayed as recorded. A replay whose last decode stops
// before the end of its trace says so and ends with exit code 1.
//
// The programs run as a user runs them: etm4gen_session makes the long
// session, the plug-in replays it; what the decode must give is the flow the
// test made, which no decoder had a part in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "a64_loop.h"
#include "base/gen_mem.h"
#include "base/full_targets.h"
#include "base/test_child_run.h"
#include "etm4_encoder.h"
#include "etm4_fixture_support.h"
#include "host/standalone/transcript.h"
#include "host/test_temp_dir.h"

namespace {

using etm4fixture::read_packets;
using etm4fixture::read_text;
using etm4fixture::write_text;

// Packets of one full 64 MiB output buffer (the room the decoder keeps free
// at its end aside).
constexpr size_t kOneBuffer = 2096898;

// Whether shared memory (/dev/shm) can hold a full output buffer beside the
// program's other segments at all: a container's is often 64 MiB, where the
// program says "No space left on device" when its buffer fills. Empty when
// it can, else why not.
std::string shm_too_small_for_a_buffer() {
    constexpr unsigned long long kNeeded = 80ull << 20;
    struct statvfs st;
    if (statvfs("/dev/shm", &st) != 0) return "";
    const unsigned long long size = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    if (size >= kNeeded) return "";
    return "/dev/shm holds " + std::to_string(size >> 20) + " MiB, less than the " + std::to_string(kNeeded >> 20) +
           " MiB that a full 64 MiB output buffer and the program's other segments take";
}

struct Replay {
    int exit_code = -1;  // -1: it did not exit by itself
    std::string err;
    std::vector<int> stops;  // the stop reason of each answer, in order
    long peak_rss_kib = 0;
};

// Replays dir with the plug-in, its answers into responses (by default in
// dir); under the 20-second watchdog of test_child::run.
Replay replay(const std::string& dir, std::string responses = "") {
    if (responses.empty()) responses = dir + "/responses.json";
    const test_child::Run r = test_child::run([&] {
        const int fd = open(responses.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(96);
        execl(ETM4_PROGRAM_DIR "/etm4_trace_plugin", "etm4_trace_plugin", "-replay", dir.c_str(), (char*)nullptr);
        _exit(97);
    });
    Replay out;
    out.exit_code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    out.err = r.err;
    out.peak_rss_kib = r.peak_rss_kib;
    const std::string text = read_text(responses);
    const std::string key = "\"stop_reason\" : ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.stops.push_back(std::atoi(text.c_str() + at + key.size()));
    return out;
}

size_t count(const std::vector<int>& stops, int reason) {
    size_t n = 0;
    for (int s : stops) n += s == reason;
    return n;
}

void replace(std::string* text, const std::string& from, const std::string& to) {
    const size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text->replace(at, from.size(), to);
}

// The long A64 loop as a session of etm4gen_session: some 4.5 million
// instructions, a little more than two output buffers; the flow's
// instructions (address and executed flag, 16 bytes each) in expected.bin
// are the oracle. Made once for the test program.
struct LongSession {
    std::string dir;
    std::string error;

    LongSession() {
        dir = host_test::makeTempDir("decode_to_end");
        if (!make_trace()) return;
        // What the encoder took goes back to the system: a replay this
        // process starts is measured from its size at the start.
        malloc_trim(0);
        const std::string size = std::to_string(read_text(dir + "/code.bin").size());
        mkdir((dir + "/session").c_str(), 0700);
        const test_child::Run r = test_child::run([&] {
            execl(ETM4GEN_SESSION_PROGRAM, "etm4gen_session", "--frames", (dir + "/frames.bin").c_str(), "--elf",
                  (dir + "/code.bin").c_str(), "--aarch64", "1", "--return-stack", "1", "--text-start", "0x400000",
                  "--text-size", size.c_str(), "--text-offset", "0", "--out", (dir + "/session").c_str(),
                  (char*)nullptr);
            _exit(97);
        });
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) error = "etm4gen_session failed: " + r.err;
    }
    std::string session() const { return dir + "/session"; }

    // Writes the trace's frames, the program image and the oracle.
    bool make_trace() {
        const etm4gen::Program prog = etm4gen::make_loop_program(190000);
        etm4gen::Options o;
        o.ts_every = 64;
        o.return_stack = true;
        etm4gen::Encoder enc(o);
        if (!enc.encode(prog.flow)) {
            error = "the long trace cannot be encoded: " + enc.error();
            return false;
        }
        std::string expected;
        expected.reserve(enc.expectedInsts().size() * 16);
        for (const etm4gen::ExpectedInst& e : enc.expectedInsts()) {
            const uint64_t record[2] = {e.addr, e.executed ? 1u : 0u};
            expected.append(reinterpret_cast<const char*>(record), sizeof record);
        }
        write_text(dir + "/expected.bin", expected);
        const std::vector<uint8_t> frames = enc.frames();
        write_text(dir + "/frames.bin", std::string(frames.begin(), frames.end()));
        write_text(dir + "/code.bin", std::string(prog.image.begin(), prog.image.end()));
        return true;
    }
    size_t expected_count() const {
        struct stat st;
        return stat((dir + "/expected.bin").c_str(), &st) == 0 ? size_t(st.st_size) / 16 : 0;
    }
};

const LongSession& long_session() {
    static const LongSession s;
    return s;
}

// Compares the Inst packets of a replay output with the first `limit`
// instructions of expected.bin, a block at a time; "" when they agree,
// else what differs.
std::string compare_instructions(const std::string& output, const std::string& expected, size_t limit) {
    FILE* out = fopen(output.c_str(), "rb");
    FILE* want = fopen(expected.c_str(), "rb");
    std::string verdict;
    size_t n = 0;
    TS_Packet p;
    uint64_t record[2];
    while (out && want && verdict.empty() && fread(&p, sizeof p, 1, out) == 1) {
        if (p.type != TS_PKT_INST) continue;
        if (n == limit || fread(record, sizeof record, 1, want) != 1) {
            verdict = "more instructions decoded than the flow holds";
        } else if (p.address != record[0] || (p.u.instr.executed != 0) != (record[1] != 0)) {
            char text[120];
            snprintf(text, sizeof text, "instruction %zu: 0x%llx decoded, 0x%llx executed", n,
                     (unsigned long long)p.address, (unsigned long long)record[0]);
            verdict = text;
        }
        n++;
    }
    if (verdict.empty() && n != limit) verdict = std::to_string(n) + " instructions decoded, not " + std::to_string(limit);
    if (out) fclose(out);
    if (want) fclose(want);
    return verdict;
}

// The tools' session decodes to its end through every buffer it fills, in
// a process that keeps its size; without "decode_to_end", as a recorded
// transcript, the replay answers the one decode once and says that it
// stopped at the full buffer.
TEST(DecodeToEnd, ALongSessionOfTheToolsDecodesWholeThroughEveryBuffer) {
    if (const std::string why = shm_too_small_for_a_buffer(); !why.empty()) GTEST_SKIP() << why;
    const LongSession& s = long_session();
    ASSERT_EQ(s.error, "");
    const size_t all = s.expected_count();
    ASSERT_GT(all, 2 * kOneBuffer);
    ASSERT_LT(all, 3 * kOneBuffer);
    EXPECT_EQ(host_test::dirEntries(s.session()),
              (std::vector<std::string>{"data.bin", "decode_to_end", "init.json", "messages.json"}));
    struct Case {
        bool continued;
        int exit_code;
        std::vector<int> stops;
        size_t instructions;
        std::vector<std::string> said;  // on standard error (nothing at all when empty)
    };
    const Case cases[] = {
        {true, 0, {4, 4, 1}, all, {}},
        {false, 1, {4}, kOneBuffer,
         {"The replay of " + s.session() + " stopped before the end of its trace: its last decode ended with stop "
          "reason 4 (Output Full: the output buffer has no room), and the session does not ask for its decodes to "
          "be continued (it has no \"decode_to_end\" file",
          "2096898 packets were written to " + s.session() + "/replay_output.bin"}},
    };
    const std::string mark = s.session() + "/decode_to_end";
    const std::string mark_text = read_text(mark);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.continued ? "continued" : "as recorded");
        if (c.continued)
            write_text(mark, mark_text);
        else
            unlink(mark.c_str());
        const Replay r = replay(s.session(), s.dir + "/responses.json");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.stops, c.stops);
        if (c.said.empty()) {
            EXPECT_EQ(r.err, "");
        }
        for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        EXPECT_EQ(compare_instructions(s.session() + "/replay_output.bin", s.dir + "/expected.bin", c.instructions),
                  "");
        // Some 140 MB of packets go through one 64 MiB buffer: the process
        // never holds more than that buffer and its own code (as far as a
        // build without AddressSanitizer can tell: its shadow memory and the
        // quarantine of freed memory count too).
        if (!GEN_ADDRESS_SANITIZER) {
            EXPECT_LT(r.peak_rss_kib, 112L * 1024) << "KiB";
        }
    }
    write_text(mark, mark_text);
}

// The init.json of a fixture's session copy with every full-output stop of
// the decoder test switch ETM4ReturnFullRandomly (a stop wherever the room
// left in the buffer is a multiple of 20 packets).
void stop_often(const std::string& dir) {
    std::string init = read_text(dir + "/init.json");
    replace(&init, "\"xswitch_names\" : [ \n\n  ]", "\"xswitch_names\" : [\"ETM4ReturnFullRandomly\"]");
    replace(&init, "\"xswitch_values\" : [ \n\n  ]", "\"xswitch_values\" : [true]");
    write_text(dir + "/init.json", init);
}

void ask_to_decode_to_end(const std::string& dir) { write_text(dir + "/decode_to_end", kDecodeToEndText); }

// However often the decoder stops with a full buffer, the continued decode
// gives the packets of the decode in one piece, byte for byte, for every
// kind of trace the fixtures hold.
TEST(DecodeToEnd, ContinuingAtEveryStopGivesWhatOneDecodeGives) {
    for (const char* name : {"demo", "demo-commit", "a64", "a64-spec", "a64-cycles", "a64-overflow", "a64-ts64",
                             "a64-data", "a64-hash", "a64-tree-O2"}) {
        SCOPED_TRACE(name);
        const std::string whole = etm4fixture::make_session_dir(name);
        const Replay one = replay(whole);
        ASSERT_EQ(one.exit_code, 0) << one.err;
        ASSERT_EQ(one.stops, std::vector<int>{1});
        const std::string pieces = etm4fixture::make_session_dir(name);
        stop_often(pieces);
        ask_to_decode_to_end(pieces);
        const Replay many = replay(pieces);
        EXPECT_EQ(many.exit_code, 0) << many.err;
        EXPECT_EQ(many.err, "");
        EXPECT_GE(count(many.stops, 4), 1u);
        EXPECT_EQ(many.stops.back(), 1);
        const std::string packets = read_text(whole + "/replay_output.bin");
        EXPECT_GT(packets.size(), 300u * sizeof(TS_Packet));
        EXPECT_TRUE(read_text(pieces + "/replay_output.bin") == packets);
    }
}

// A session copy of a64 whose decode stops often; edit changes it further.
std::string often_stopped_a64(const std::function<void(const std::string&)>& edit) {
    const std::string dir = etm4fixture::make_session_dir("a64");
    stop_often(dir);
    ask_to_decode_to_end(dir);
    edit(dir);
    return dir;
}

void edit_file(const std::string& path, const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = read_text(path);
    for (const auto& c : changes) replace(&text, c.first, c.second);
    write_text(path, text);
}

// The a64 program's code range cut to 400 of its 500 bytes: the trace
// reaches code at 0x400190 that is missing, after some stops of a full
// buffer.
void cut_code(const std::string& dir) {
    edit_file(dir + "/init.json", {{"\"size\" : 500,", "\"size\" : 400,"}});
}

// A continued decode that stops for another reason than a full buffer is
// not continued: the replay names the stop, the packets written and the
// bytes decoded of those given, and ends with exit code 1.
TEST(DecodeToEnd, ADecodeThatStopsForAnotherReasonIsNotContinuedAndSaysSo) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> edit;
        int last_stop;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"missing code, decoding aborted",
         [](const std::string& dir) {
             cut_code(dir);
             edit_file(dir + "/init.json",
                       {{"\"abort_on_opcode_failure\" : false", "\"abort_on_opcode_failure\" : true"}});
         },
         3,
         {"Decode failed: Unknown opcode at 0x00400190",
          "its last decode ended with stop reason 3 (Error: Unknown opcode at 0x00400190); it decoded 208 of the 336 "
          "bytes of trace it was given, and 339 packets were written to "}},
        {"missing code, read from the target",
         [](const std::string& dir) {
             cut_code(dir);
             edit_file(dir + "/init.json", {{"\"read_target_opcodes\" : false", "\"read_target_opcodes\" : true"}});
         },
         2,
         {"its last decode ended with stop reason 2 (Opcode Miss: the code at 0x400190 is missing); it decoded 208 "
          "of the 336 bytes of trace it was given, and 339 packets were written to "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = often_stopped_a64(c.edit);
        const Replay r = replay(dir);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        ASSERT_FALSE(r.stops.empty());
        EXPECT_GE(count(r.stops, 4), 2u) << "it stops mid-way, after continued decodes";
        EXPECT_EQ(r.stops.back(), c.last_stop);
        for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        EXPECT_EQ(read_packets(dir + "/replay_output.bin").size(), 339u);
    }
}

// A trace whose data end inside a frame or a packet is continued to its end
// as it is decoded in one piece: the same packets, the same end.
TEST(DecodeToEnd, ATraceThatEndsInsideAPacketEndsAsInOneDecode) {
    for (const int length : {200, 208, 301}) {
        SCOPED_TRACE(length);
        const auto cut = [length](const std::string& dir) {
            const std::string n = std::to_string(length);
            edit_file(dir + "/messages.json", {{"\"num_packets\" : 336, \"max_packets\" : 336",
                                                "\"num_packets\" : " + n + ", \"max_packets\" : " + n}});
            const std::string data = read_text(dir + "/data.bin");
            const char count[4] = {char(length & 0xFF), char(length >> 8), 0, 0};
            write_text(dir + "/data.bin", std::string(count, 4) + data.substr(4, size_t(length)));
        };
        const std::string whole = etm4fixture::make_session_dir("a64");
        cut(whole);
        const Replay one = replay(whole);
        const std::string pieces = often_stopped_a64(cut);
        const Replay many = replay(pieces);
        EXPECT_GE(count(many.stops, 4), 1u);
        EXPECT_EQ(many.stops.back(), one.stops.back());
        EXPECT_EQ(many.exit_code, one.exit_code) << many.err;
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(read_text(pieces + "/replay_output.bin") == read_text(whole + "/replay_output.bin"));
    }
}

// A JSON string of text.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A recorded transcript that holds the trace server's own continuing
// decodes (ShmDone, then the next Decode of the rest from the end offset and
// end cookie of each answer with a full buffer) is replayed as recorded:
// one answer to each of its Decodes, nothing continued behind them, and the
// packets of the continued replay.
TEST(DecodeToEnd, ATranscriptThatContinuesItsOwnDecodesIsReplayedAsRecorded) {
    const std::string continued = often_stopped_a64([](const std::string&) {});
    const Replay first = replay(continued);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_GE(count(first.stops, 4), 2u);

    // The transcript a trace server that continued the same decode records.
    const std::string recorded = etm4fixture::make_session_dir("a64");
    stop_often(recorded);
    const std::string request = read_text(recorded + "/messages.json");
    const std::string data = read_text(recorded + "/data.bin");
    std::string messages = request, records = data;
    UTString error;
    const std::string answers = read_text(continued + "/responses.json");
    u32 offset = 0, length = 336;
    for (size_t at = 0, end; (end = answers.find('\n', at)) != std::string::npos; at = end + 1) {
        JsValue* answer = JsParse(answers.substr(at, end - at).c_str(), &error);
        ASSERT_NE(answer, nullptr) << answers.substr(at, end - at);
        JsValue* params = nullptr;
        u32 stop = 0, rest = 0, key = 0;
        const char* cookie = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(answer, "params", &params));
        JsValue_ObjGetUint32(params, "stop_reason", &stop);
        JsValue_ObjGetUint32(params, "end_offset", &rest);
        JsValue_ObjGetUint32(params, "shm_key", &key);
        JsValue_ObjGetStr(params, "end_cookie_str", &cookie);
        if (stop == 4) {
            offset += length - rest;
            length = rest;
            std::string next = request;
            replace(&next, "\"packet_offset\" : 0, \"num_packets\" : 336",
                    "\"packet_offset\" : " + std::to_string(offset) + ", \"num_packets\" : " + std::to_string(length));
            replace(&next, "\"first_chunk\" : true, \"real_first_chunk\" : true",
                    "\"first_chunk\" : false, \"real_first_chunk\" : false");
            replace(&next, "\"start_cookie\" : null", "\"start_cookie\" : " + json_string(cookie ? cookie : ""));
            messages += "{\"msg\":\"ShmDone\",\"shm_key\":" + std::to_string(key) + "}\n" + next;
            records += data;  // each decode records the whole segment
        }
        JsValue_Free(answer);
    }
    write_text(recorded + "/messages.json", messages);
    write_text(recorded + "/data.bin", records);

    const Replay again = replay(recorded);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.stops, first.stops) << "one answer to each recorded Decode";
    EXPECT_TRUE(read_text(recorded + "/replay_output.bin") == read_text(continued + "/replay_output.bin"));

    // With a decode_to_end file as well, the first Decode is continued to
    // the end and the recorded continuations decode their parts again: the
    // replay says so and fails.
    ask_to_decode_to_end(recorded);
    const Replay twice = replay(recorded);
    EXPECT_EQ(twice.exit_code, 1) << twice.err;
    EXPECT_NE(twice.err.find("continues a trace (\"first_chunk\" false), but the session also asks for its decodes "
                             "to be continued to the end of their trace (its \"decode_to_end\" file) and the replay "
                             "did so: the replay output holds that part of the trace twice"),
              std::string::npos)
        << twice.err;
}

// The demo session as a trace server that decodes in parallel sets it up:
// the decoder then writes and reads state cookies.
const std::vector<std::string> kDemoWithCookies = {etm4fixture::bool_item("Timestamps", false),
                                                   etm4fixture::text_item("corbel version", "0x8", 2),
                                                   etm4fixture::bool_item("VORNE-43219", true)};

// A recorded session of the demo trace in two Decodes, the second from the
// end cookie of the first (as the trace server answered it) with its stream
// made to hold `total` bytes, Ignore packets before its own.
std::string demo_in_two_decodes(size_t total) {
    const std::string first = etm4fixture::make_session_dir("demo", kDemoWithCookies);
    edit_file(first + "/messages.json", {{"\"num_packets\" : 128", "\"num_packets\" : 48"},
                                         {"\"last_chunk\" : true", "\"last_chunk\" : false"}});
    const Replay r = replay(first);
    EXPECT_EQ(r.stops, std::vector<int>{0}) << r.err;
    const std::string answer = read_text(first + "/responses.json");
    UTString error;
    JsValue* msg = JsParse(answer.c_str(), &error);
    JsValue* params = nullptr;
    const char* text = nullptr;
    EXPECT_TRUE(msg && JsValue_ObjGet(msg, "params", &params) && JsValue_ObjGetStr(params, "end_cookie_str", &text))
        << answer;
    JsValue* cookie = JsParse(text ? text : "", &error);
    JsValue_Free(msg);
    EXPECT_TRUE(cookie && etm4fixture::hold_ignores(cookie, total));
    UTStrBuf written;
    JsValue_Write(&written, cookie);
    JsValue_Free(cookie);

    const std::string dir = etm4fixture::make_session_dir("demo", kDemoWithCookies);
    const std::string whole = read_text(dir + "/messages.json");
    std::string second = whole;
    replace(&second, "\"packet_offset\" : 0, \"num_packets\" : 128", "\"packet_offset\" : 48, \"num_packets\" : 80");
    replace(&second, "\"first_chunk\" : true, \"real_first_chunk\" : true",
            "\"first_chunk\" : false, \"real_first_chunk\" : false");
    replace(&second, "\"start_cookie\" : null", "\"start_cookie\" : " + json_string(written.c_str()));
    write_text(dir + "/messages.json", read_text(first + "/messages.json") + second);
    const std::string data = read_text(dir + "/data.bin");
    write_text(dir + "/data.bin", data + data);  // each decode records the whole segment
    return dir;
}

// The replay of a recorded session whose second Decode's start cookie hands
// a formatter-frame stream more than its 256 bytes refuses the cookie: it
// says so in the trace, naming the stream's bytes and the most it holds, and
// goes on from nothing; one of 256 bytes decodes as the whole trace in one
// Decode. (2,400,000 bytes used to be taken and decoded for more than 300 s;
// here the replay's watchdog ends it after 20 s.)
TEST(DecodeToEnd, ARecordedStartCookieHoldsNoMoreOfAStreamThanItsModeHolds) {
    const std::string whole = etm4fixture::make_session_dir("demo", kDemoWithCookies);
    const Replay one = replay(whole);
    ASSERT_EQ(one.stops, std::vector<int>{1}) << one.err;
    for (const size_t total : {size_t(256), size_t(257), size_t(2400000)}) {
        SCOPED_TRACE(std::to_string(total) + " bytes");
        const std::string dir = demo_in_two_decodes(total);
        const Replay r = replay(dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.stops, (std::vector<int>{0, 1}));
        const std::vector<std::string> said = etm4fixture::texts(read_packets(dir + "/replay_output.bin"));
        if (total == 256) {
            EXPECT_TRUE(read_text(dir + "/replay_output.bin") == read_text(whole + "/replay_output.bin"));
            continue;
        }
        EXPECT_THAT(said, testing::Contains(testing::MatchesRegex(
                              "Invalid start cookie \\(\"buf\": the stream of trace ID 0x[0-9a-f]+ holds " +
                              std::to_string(total) + " bytes \\(\"rewind_buffer\", \"rewind_size\"\\), more than the "
                              "256 bytes a stream holds in formatter frames\\); decoding resynchronises")));
    }
}

// A request's end cookie says where in the chunk the decode of the chunk
// after it synchronised: "frame_start_buffer_offset" counts the bytes from
// the start of that frame to the chunk's end, "frame_offset" the bytes of the
// frame before that point. The demo's 128 bytes are eight whole frames, so
// the positions a decode can have written are 16, 32, ... 128 (the last
// frame to the first). One that names no frame of the chunk (0: a frame at
// the chunk's end; past the chunk's start; between frames; a tail shorter
// than a frame; not an unsigned 32-bit number) or an index past a frame
// used to stop the decode silently at its start or not at all; it is
// refused, in the trace and on standard error, and the chunk is decoded
// whole. A cookie that fits ends the decode early, with a prefix of the
// whole chunk's flow. One replay, a Decode a row.
TEST(DecodeToEnd, AnEndCookieThatNamesNoFrameOfItsChunkIsRefusedAndTheChunkDecodedWhole) {
    const struct {
        const char* position;  // "frame_start_buffer_offset", as JSON
        int index;             // "frame_offset"
        const char* refusal;   // what the refusal names; null: the cookie fits
    } rows[] = {
        {"16", 0, nullptr},   // the last frame
        {"112", 7, nullptr},  // inside the second frame
        {"128", 8, nullptr},  // inside the first frame
        {"0", 0, "\"frame_start_buffer_offset\" 0 names no frame of this chunk of 128 bytes"},
        {"129", 0, "\"frame_start_buffer_offset\" 129 names no frame of this chunk of 128 bytes"},
        {"4294967295", 0, "\"frame_start_buffer_offset\" 4294967295 names no frame of this chunk of 128 bytes"},
        {"-1", 0, "\"frame_start_buffer_offset\" is out of range (-1)"},
        {"4294967296", 0, "\"frame_start_buffer_offset\" is out of range (4294967296)"},
        {"120", 0, "\"frame_start_buffer_offset\" 120 names no frame of this chunk of 128 bytes"},
        {"8", 0, "\"frame_start_buffer_offset\" 8 names no frame of this chunk of 128 bytes"},
        {"16", 16, "\"frame_offset\" is out of range (16)"},
        {"\"16\"", 0, "\"frame_start_buffer_offset\" is not an integer"},
    };
    const std::string dir = etm4fixture::make_session_dir("demo", kDemoWithCookies);
    const std::string decode = read_text(dir + "/messages.json");
    const std::string record = read_text(dir + "/data.bin");
    // The whole chunk first, without a cookie: what a refused cookie gives.
    std::string messages = decode, data = record;
    for (const auto& row : rows) {
        std::string next = decode;
        const std::string cookie = "{\"frame_offset\": " + std::to_string(row.index) +
                                   ", \"frame_start_buffer_offset\": " + row.position + "}";
        replace(&next, "\"end_cookie\" : null", "\"end_cookie\" : " + json_string(cookie));
        // The replay's ShmDone frees the buffer in use whatever its key.
        messages += "{\"msg\":\"ShmDone\",\"shm_key\":1}\n" + next;
        data += record;
    }
    write_text(dir + "/messages.json", messages);
    write_text(dir + "/data.bin", data);
    const Replay r = replay(dir);
    ASSERT_EQ(r.stops.size(), std::size(rows) + 1) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The packets of each decode, by the counts of the answers.
    const std::string answers = read_text(dir + "/responses.json");
    const std::vector<TS_Packet> all = read_packets(dir + "/replay_output.bin");
    std::vector<std::vector<TS_Packet>> decodes;
    size_t at = 0;
    const std::string key = "\"num_packets\" : ";
    for (size_t p = answers.find(key); p != std::string::npos; p = answers.find(key, p + 1)) {
        const size_t n = std::strtoul(answers.c_str() + p + key.size(), nullptr, 10);
        ASSERT_LE(at + n, all.size());
        decodes.emplace_back(all.begin() + at, all.begin() + at + n);
        at += n;
    }
    ASSERT_EQ(decodes.size(), std::size(rows) + 1);
    const auto insts = [](const std::vector<TS_Packet>& packets) {
        std::vector<u64> out;
        for (const TS_Packet& p : packets)
            if (p.type == TS_PKT_INST) out.push_back(p.address);
        return out;
    };
    const std::vector<u64> whole = insts(decodes[0]);
    ASSERT_GT(whole.size(), 300u);
    std::string refusals;
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(std::string("frame_start_buffer_offset ") + rows[i].position + ", frame_offset " +
                     std::to_string(rows[i].index));
        const std::vector<u64> got = insts(decodes[i + 1]);
        const std::vector<std::string> said = etm4fixture::texts(decodes[i + 1]);
        if (rows[i].refusal == nullptr) {
            EXPECT_LT(got.size(), whole.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << "not a prefix of the whole flow";
            for (const std::string& text : said) EXPECT_EQ(text.find("Invalid end cookie"), std::string::npos) << text;
            continue;
        }
        const std::string text =
            std::string("Invalid end cookie (") + rows[i].refusal + "); the chunk is decoded without it";
        EXPECT_EQ(got, whole);
        EXPECT_THAT(said, testing::Contains(text));
        refusals += "etm4_trace_plugin: warning: " + text + "\n";
    }
    EXPECT_EQ(r.err, refusals);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A file system that fills while the long decode is continued: the failed
// write is named, the decode is not continued for nothing, the replay says
// how far it got and that nothing was written, ends with exit code 1, and
// leaves no replay_output.bin, no part of one.
TEST(DecodeToEnd, AFileSystemThatFillsHalfwayLeavesNoOutputAndSaysSo) {
    if (const std::string why = shm_too_small_for_a_buffer(); !why.empty()) GTEST_SKIP() << why;
    const LongSession& s = long_session();
    ASSERT_EQ(s.error, "");
    const std::string dir = host_test::makeTempDir("decode_to_end_fs");
    // Room for the session and one buffer's packets, not for two.
    SmallFilesystem fs(dir, 72u << 20);
    if (!fs.ok()) GTEST_SKIP() << "a small file system needs root";
    const std::vector<std::string> files = {"data.bin", "decode_to_end", "init.json", "messages.json"};
    for (const std::string& f : files) write_text(fs.path() + "/" + f, read_text(s.session() + "/" + f));
    const Replay r = replay(fs.path(), dir + "/responses.json");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.stops, (std::vector<int>{4, 4})) << "the decode is not continued once nothing can be written";
    for (const std::string& text :
         {std::string("No space left on device"),
          "The replay of " + fs.path() + " stopped before the end of its trace: its last decode ended with stop "
          "reason 4 (Output Full: the output buffer has no room), not continued: the replay output file cannot be "
          "written; it decoded ",
          std::string("and the replay output file could not be written (see above)")})
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(host_test::dirEntries(fs.path()), files);
}

}  // namespace

namespace {

// Only a regular file (or a link to one) asks for the decodes to be
// continued; anything else under the name is named for what it is, in the
// warning and in the message of the replay that stops at a full buffer, and
// the session is replayed as recorded.
TEST(DecodeToEnd, ADecodeToEndThatIsNoRegularFileIsNamedAndNotTaken) {
    struct Case {
        const char* what;  // as the messages say it, after "decode_to_end"
        std::function<void(const std::string&)> plant;
        bool continued;
    };
    const Case cases[] = {
        {"is a directory, not a regular file", [](const std::string& mark) { mkdir(mark.c_str(), 0700); }, false},
        {"is a FIFO, not a regular file", [](const std::string& mark) { EXPECT_EQ(mkfifo(mark.c_str(), 0600), 0); },
         false},
        {"is a symbolic link that leads nowhere",
         [](const std::string& mark) { EXPECT_EQ(symlink("nowhere", mark.c_str()), 0); }, false},
        {"is a symbolic link in a loop of links",
         [](const std::string& mark) { EXPECT_EQ(symlink("decode_to_end", mark.c_str()), 0); }, false},
        {"a link to a regular file",
         [](const std::string& mark) {
             write_text(mark + ".text", kDecodeToEndText);
             EXPECT_EQ(symlink((mark + ".text").c_str(), mark.c_str()), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = etm4fixture::make_session_dir("a64");
        stop_often(dir);
        c.plant(dir + "/decode_to_end");
        const Replay r = replay(dir);
        ASSERT_FALSE(r.stops.empty());
        if (c.continued) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.stops.back(), 1);
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_EQ(r.stops, std::vector<int>{4});
            for (const std::string& text :
                 {dir + "/decode_to_end " + c.what + ": the session's decodes are replayed as recorded",
                  "and the session does not ask for its decodes to be continued (its \"decode_to_end\" " +
                      std::string(c.what) + ", where a regular file asks for that)"})
                EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("has no \"decode_to_end\" file"), std::string::npos) << r.err;
        }
    }
}

}  // namespace

namespace {

// The replay writes its output into the session's directory as its own
// user. A directory that another user put in a shared directory (sticky and
// writable by all, as /tmp), or one on the way to the session, is theirs to
// read and to swap: root replaying such a session wrote replay_output.bin
// there (mode 0644), the decode of program files that user may not read.
// The replay refuses it before it decodes anything, naming the level, and
// writes nothing there. Beside it: a directory of this user's in the shared
// directory, and one of the other user's in a directory that is not shared,
// are replayed as before.
TEST(DecodeToEnd, TheReplayDoesNotWriteWhereAnotherUserCanSwapTheDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "directories of another user need root";
    const std::string top = host_test::makeTempDir("replay_place");
    const std::string shared = top + "/shared", plain = top + "/plain";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    const uid_t them = 65534;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, uid_t>> dirs;  // made in order, with their owners; the last holds it
        std::string level;                                // the level named, empty: replayed
    };
    const Case cases[] = {
        {"another user's directory in a shared one", {{shared + "/theirs", them}}, shared + "/theirs"},
        {"a directory below another user's in a shared one",
         {{shared + "/theirs2", them}, {shared + "/theirs2/session", them}},
         shared + "/theirs2"},
        {"this user's directory in a shared one", {{shared + "/ours", geteuid()}}, ""},
        {"another user's directory in one not shared", {{plain + "/theirs", them}}, ""},
    };
    const std::string source = etm4fixture::make_session_dir("demo");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [dir, owner] : c.dirs) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
            ASSERT_EQ(chown(dir.c_str(), owner, owner), 0);
        }
        const std::string session = c.dirs.back().first;
        for (const char* file : {"init.json", "messages.json", "data.bin"})
            write_text(session + "/" + file, read_text(source + "/" + file));
        const Replay r = replay(session, top + "/responses" + std::to_string(n++) + ".json");
        const std::string output = session + "/replay_output.bin";
        struct stat st;
        if (c.level.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            ASSERT_EQ(stat(output.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 345 * 32);
        } else {
            EXPECT_EQ(r.exit_code, 255) << r.err;
            EXPECT_EQ(r.err, "etm4_trace_plugin: fatal: Cannot replay " + session + ": " + c.level +
                                 " on its way is another user's in a shared directory, who can swap what lies "
                                 "below it\n");
            EXPECT_TRUE(r.stops.empty()) << "nothing was decoded";
            EXPECT_NE(stat(output.c_str(), &st), 0) << "the output was written";
            EXPECT_EQ(host_test::dirEntries(session), (std::vector<std::string>{"data.bin", "init.json", "messages.json"}));
        }
    }
    std::system(("rm -rf '" + top + "' '" + source + "'").c_str());
}

// A replay killed outright (SIGKILL) while it writes its output leaves the
// output under its temporary name; the next replay of the session removes
// that leftover once it has not changed for 30 seconds, but never the file
// of a replay still running, however old. The replay that is killed is held
// by its standard output, a full pipe that nobody reads, with its output
// file open.
TEST(DecodeToEnd, WhatAKilledReplayLeftIsRemovedByTheNext) {
    const std::string dir = etm4fixture::make_session_dir("demo");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string fill(4096, 'x');
    while (write(out[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
    const pid_t held = fork();
    ASSERT_GE(held, 0);
    if (held == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(out[1], 1) < 0 || dup2(null, 2) < 0) _exit(96);
        execl(ETM4_PROGRAM_DIR "/etm4_trace_plugin", "etm4_trace_plugin", "-replay", dir.c_str(), (char*)nullptr);
        _exit(97);
    }
    close(out[1]);
    // The temporary names of the output in the session directory.
    auto temps = [&] {
        std::vector<std::string> names;
        for (const std::string& e : host_test::dirEntries(dir))
            if (e.rfind(".replay_output.bin.", 0) == 0) names.push_back(e);
        return names;
    };
    auto age = [&](const std::string& name) {
        struct timespec t[2];
        clock_gettime(CLOCK_REALTIME, &t[0]);
        t[0].tv_sec -= 60;
        t[1] = t[0];
        EXPECT_EQ(utimensat(AT_FDCWD, (dir + "/" + name).c_str(), t, 0), 0);
    };
    for (int i = 0; i < 2000 && temps().empty(); ++i) usleep(10000);
    const std::vector<std::string> writing = temps();
    ASSERT_EQ(writing.size(), 1u);
    age(writing[0]);
    const Replay beside = replay(dir, dir + "/beside.json");
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
    EXPECT_EQ(temps(), writing) << "the running replay's file was removed";

    kill(held, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(held, &status, 0), held);
    host_test::removeSegmentsMadeBy(held);  // its output buffers, which it could not remove
    close(out[0]);
    EXPECT_EQ(temps(), writing) << "a killed replay leaves its output";
    EXPECT_EQ(utimensat(AT_FDCWD, (dir + "/" + writing[0]).c_str(), nullptr, 0), 0);  // changed just now
    const Replay young = replay(dir, dir + "/young.json");
    EXPECT_EQ(young.exit_code, 0) << young.err;
    EXPECT_EQ(temps(), writing) << "a leftover that changed lately stays";
    age(writing[0]);
    const Replay next = replay(dir, dir + "/next.json");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(temps(), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat((dir + "/replay_output.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 345 * 32);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A session named through a link of this user's own is judged where the
// link leads: a link outside the shared directory, or in it, to another
// user's directory there is refused as that directory is, naming it, and
// nothing is written there; so is a link to another user's link there, even
// one that leads to this user's own directory (they can re-point it at any
// time). A link to this user's own directory there is replayed as before.
TEST(DecodeToEnd, TheReplayJudgesTheDirectoryALinkOfItsOwnLeadsTo) {
    if (geteuid() != 0) GTEST_SKIP() << "directories of another user need root";
    const std::string top = host_test::makeTempDir("replay_link");
    const std::string shared = top + "/shared", theirs = shared + "/theirs", ours = shared + "/ours";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string source = etm4fixture::make_session_dir("demo");
    for (const std::string& dir : {theirs, ours}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const char* file : {"init.json", "messages.json", "data.bin"})
            write_text(dir + "/" + file, read_text(source + "/" + file));
    }
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string their_link = shared + "/their_link";
    ASSERT_EQ(symlink(ours.c_str(), their_link.c_str()), 0);
    ASSERT_EQ(lchown(their_link.c_str(), 65534, 65534), 0);
    struct Case {
        std::string link, to;
        bool replayed;
        std::string level;  // named when refused
        std::string holds;  // the directory that must keep only the session's files
    } cases[] = {
        {top + "/outside", theirs, false, theirs, theirs},
        {shared + "/inside", theirs, false, theirs, theirs},
        {top + "/to_their_link", their_link, false, their_link, ours},
        {top + "/to_ours", ours, true, "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(symlink(c.to.c_str(), c.link.c_str()), 0);
        const Replay r = replay(c.link, top + "/responses" + std::to_string(n++) + ".json");
        struct stat st;
        if (c.replayed) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            ASSERT_EQ(stat((c.to + "/replay_output.bin").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 345 * 32);
        } else {
            EXPECT_EQ(r.exit_code, 255) << r.err;
            EXPECT_EQ(r.err, "etm4_trace_plugin: fatal: Cannot replay " + c.link + ": " + c.level +
                                 " on its way is another user's in a shared directory, who can swap what lies "
                                 "below it\n");
            EXPECT_TRUE(r.stops.empty()) << "nothing was decoded";
            EXPECT_EQ(host_test::dirEntries(c.holds),
                      (std::vector<std::string>{"data.bin", "init.json", "messages.json"}));
        }
    }
    std::system(("rm -rf '" + top + "' '" + source + "'").c_str());
}

}  // namespace
