// The decode frame: output choice and buffer rotation, the settling of the
// stop reason, closing events, dropped surplus packets, emptied responses,
// cookies, the raw-data copy, the carried marker and the raw-packets file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "util/ut_string.h"
#include "test_decode_frame_support.h"

namespace {

constexpr u32 kBufferBytes = 0x10000;  // room for 766 packets behind a marker area

// Fixture that wires a ScriptPlugin to a RecordingClient; each test puts a lambda in tp->script,
// which tp->decode runs to produce packets and fill the DecodeResult, and then checks the response
// the client recorded together with the plugin's fields afterwards.
class DecodeFrameTest : public testing::Test {
protected:
    void SetUp() override {
        gen_switch_table_init();
        init.corbel_tspe_max = 75;  // the trace server knows every fixed event
        // The plugin keeps a pointer to init, so BytestreamFrameTest sets
        // corbel_can_accept_bytestream before calling this SetUp, so the flag is already set when
        // the plugin is created.
        tp = std::make_unique<ScriptPlugin>(&init);
        tp->interface = &client;
        tp->setBufferSize(kBufferBytes);
        // Version 8 is the trace server that gets a refusal when both output buffers are still
        // held; OldTraceServerGetsABusyBufferOverwritten lowers it to 7 to get reuse of a busy
        // buffer instead.
        tp->corbel_version = 8;
    }
    void TearDown() override { tp.reset(); }

    // Runs one decode and answers its response.
    RecordedResponse decode(bool first, bool last, JsValue* startCookie = nullptr) {
        DecodeInfo info;
        info.first_chunk = first;
        info.last_chunk = last;
        info.raw_data = raw;
        info.raw_length = sizeof raw;
        info.start_cookie = startCookie;
        // Counting responses before the call lets the check below confirm that every decode,
        // refused ones included, sends exactly one response.
        const size_t before = client.responses.size();
        tp->decode(&info);
        // Cookies attached to info are released here, after the decode, so a caller passing
        // startCookie hands over ownership of it.
        info.freeCookies();
        EXPECT_EQ(client.responses.size(), before + 1);
        // When nothing was recorded an empty RecordedResponse comes back, so the test goes on
        // after the failed expectation instead of reading back() of an empty vector.
        return client.responses.empty() ? RecordedResponse{} : client.responses.back();
    }
    // Frees the buffer the trace server read (as its ShmDone does).
    void done(const RecordedResponse& r) { tp->shmDone(r.shm_key); }

    // The six input bytes every decode() call passes; only
    // RandomDecompressionWorksOnACopyOfTheRawData looks at their contents, comparing them with the
    // plugin's copy.
    u8 raw[6] = {1, 2, 3, 4, 5, 6};
    TracePluginInitData init;
    RecordingClient client;
    std::unique_ptr<ScriptPlugin> tp;
};

TEST_F(DecodeFrameTest, StopReasonOfAPlainDecode) {
    struct Case {
        bool last;
        u32 decoderReason;
        u32 expected;
    };
    // Only a normal end on the last chunk is changed (0 becomes 1); every other decoder reason
    // reaches the response as given, whether or not the chunk is last.
    const Case cases[] = {
        {false, 0, 0}, {true, 0, 1},  // the last chunk that ends normally finishes the sequence
        {false, 1, 1}, {true, 4, 4}, {true, 2, 2}, {true, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "last=" << c.last << " reason=" << c.decoderReason);
        // The lambda captures the loop's case by reference and is replaced on every pass, so each
        // decode sees its own reason.
        tp->script = [&](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
            p.insts(2, 10);
            p.finish(r, c.decoderReason);
        };
        RecordedResponse r = decode(true, c.last);
        EXPECT_EQ(r.stop_reason, c.expected);
        EXPECT_EQ(r.num_packets, 2u);
        // Packet output: no closing events are added outside bytestream mode.
        EXPECT_TRUE(eventsOf(bufferPackets(*tp)).empty());
        // Releasing the buffer on every pass keeps one buffer free; without it the third case
        // would be refused, as in NewTraceServerWithBothBuffersInUseGetsAnError.
        done(r);
    }
}

TEST_F(DecodeFrameTest, PacketOutputUsesSharedBuffersInTurn) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(3, 5);
        p.finish(r, 0);
    };
    RecordedResponse a = decode(true, false);
    RecordedResponse b = decode(false, false);
    // Neither decode may report the all-ones key, and the two held buffers must have distinct
    // keys.
    EXPECT_NE(a.shm_key, 0xFFFFFFFFu);
    EXPECT_NE(b.shm_key, 0xFFFFFFFFu);
    EXPECT_NE(a.shm_key, b.shm_key);
    EXPECT_EQ(tp->packet_ring->kind, TS_Packet_Buf::KIND_SHM_SIZED);
    EXPECT_EQ(b.packet_offset, 0u);  // no marker area outside shingle decoding
    EXPECT_EQ(b.num_markers, 0u);

    // After ShmDone for the first buffer the next decode takes it again.
    done(a);
    // Only a was released, so c getting a's key shows the free buffer is chosen, not simply the
    // next one in turn.
    RecordedResponse c = decode(false, false);
    EXPECT_EQ(c.shm_key, a.shm_key);
}

TEST_F(DecodeFrameTest, OldTraceServerGetsABusyBufferOverwritten) {
    tp->corbel_version = 7;
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(1, 5);
        p.finish(r, 0);
    };
    RecordedResponse a = decode(true, false);
    RecordedResponse b = decode(false, false);
    // With version 7 this third request is not refused: it reuses a's buffer while that is still
    // held and runs the script, giving one packet.
    RecordedResponse c = decode(false, false);  // both buffers in use
    EXPECT_EQ(c.shm_key, a.shm_key);
    EXPECT_EQ(c.num_packets, 1u);
    // chunks counts decodes that actually ran: 3 here, against 2 in the refused case below.
    EXPECT_EQ(tp->chunks, 3);
    (void)b;
}

TEST_F(DecodeFrameTest, NewTraceServerWithBothBuffersInUseGetsAnError) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(1, 5);
        p.finish(r, 0);
    };
    RecordedResponse a = decode(true, false);
    RecordedResponse b = decode(false, false);
    // Both buffers are held: refused, nothing decoded, neither buffer touched.
    testing::internal::CaptureStderr();
    RecordedResponse c = decode(false, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.stop_reason, DECODE_STOP_ERROR);
    EXPECT_NE(c.error.find("every output buffer is still held by the client"), std::string::npos) << c.error;
    EXPECT_NE(err.find("Decode request refused"), std::string::npos) << err;
    EXPECT_EQ(c.num_packets, 0u);
    // chunks stays at 2, so the refused request never ran the script.
    EXPECT_EQ(tp->chunks, 2);
    // Once one is released the next request takes it.
    done(a);
    RecordedResponse d = decode(false, false);
    EXPECT_EQ(d.shm_key, a.shm_key);
    EXPECT_EQ(d.stop_reason, DECODE_STOP_NORMAL);
    (void)b;
}

TEST_F(DecodeFrameTest, SurplusPacketsAreDropped) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(5, 7);
        p.finish(r, 0);
        // The script makes five packets and then reports three; the check on packetCount shows the
        // ring itself is cut back to three, not just the count in the response.
        r->num_packets = 3;
    };
    RecordedResponse r = decode(true, false);
    EXPECT_EQ(r.num_packets, 3u);
    EXPECT_EQ(tp->packet_ring->packetCount(), 3u);
}

TEST_F(DecodeFrameTest, StopRequestOverridesTheDecodersReason) {
    struct Case {
        const char* message;
        u32 decoderReason;
        u32 expected;
    };
    // A stop request with text wins over decoder reasons 2 and 4 and gives 3; a stop without text
    // gives 0 even when the decoder said 3 or 1.
    const Case cases[] = {
        {"lost sync", 2, 3},
        {"lost sync", 4, 3},
        {nullptr, 3, 0},  // a stop without text ends the chunk normally
        {nullptr, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message=" << (c.message ? c.message : "null") << " reason=" << c.decoderReason);
        tp->script = [&](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
            p.insts(1, 1);
            p.requestStop(c.message);
            p.finish(r, c.decoderReason);
            // Set after finish so the test shows the requested stop message, not this decoder
            // text, ends up in r.error.
            r->error_description = gen_strdup("decoder text");
        };
        RecordedResponse r = decode(true, true);
        EXPECT_EQ(r.stop_reason, c.expected);
        if (c.message != nullptr) {
            EXPECT_EQ(r.error, c.message);
        }
        // The stop request and its message are cleared after each decode, so one case's request
        // cannot leak into the next.
        EXPECT_EQ(tp->stop_requested, 0);
        EXPECT_EQ(tp->stop_message, nullptr);
        done(r);
    }
}

TEST_F(DecodeFrameTest, InvalidEndCookieEmptiesTheResponseButKeepsCookiesAndKey) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(4, 9);
        p.saveCookieState(r);
        p.finish(r, 0);
        // With the end cookie marked invalid the four packets are dropped, yet the response still
        // names a buffer and carries the cookie saveCookieState stored.
        r->end_cookie_not_valid = 1;
    };
    RecordedResponse r = decode(true, false);
    EXPECT_EQ(r.num_packets, 0u);
    EXPECT_NE(r.shm_key, 0u);
    EXPECT_NE(r.end_cookie.find("\"curr_tid\""), std::string::npos);
}

TEST_F(DecodeFrameTest, ZeroOutputSwitchEmptiesEveryResponse) {
    gen_switch_values[XSW_TracePluginZeroOutput] = 1;
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(4, 9);
        p.finish(r, 0);
    };
    EXPECT_EQ(decode(true, false).num_packets, 0u);
    // The switch is a global table entry; putting it back to 0 keeps it from emptying the
    // responses of later tests, and EXPECT_EQ above does not abort, so this always runs.
    gen_switch_values[XSW_TracePluginZeroOutput] = 0;
}

TEST_F(DecodeFrameTest, CookiesTravelAsCompactText) {
    tp->script = [](ScriptPlugin&, DecodeInfo*, DecodeResult* r) {
        r->start_cookie = JsValue_NewObject();
        JsValue_ObjAddInt32(r->start_cookie, "a", 1);
        r->end_cookie = JsValue_NewObject();
        JsValue_ObjAddStr(r->end_cookie, "b", "x");
    };
    RecordedResponse r = decode(true, false);
    // The expected text goes through canonicalJson rather than being compared as a literal.
    EXPECT_EQ(r.start_cookie, canonicalJson("{\"a\":1}"));
    EXPECT_EQ(r.end_cookie, canonicalJson("{\"b\":\"x\"}"));
}

TEST_F(DecodeFrameTest, StartCookieRestoresTaskStateBeforeTheChunk) {
    UTString err;
    // curr_tid 7 and last_tid_write_address_value 9 are the values looked for below; curr_aid is
    // part of the same cookie.
    JsValue* cookie = JsParse("{\"curr_tid\":7,\"curr_aid\":0,\"last_tid_write_address_value\":9}", &err);
    ASSERT_NE(cookie, nullptr);
    u64 seenTid = 0;
    tp->script = [&](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        // Read inside the script, so seeing 7 proves the cookie was applied before the chunk was
        // decoded, not after.
        seenTid = p.curr_tid;
        p.finish(r, 0);
    };
    decode(false, false, cookie);  // decode() frees the cookie
    EXPECT_EQ(seenTid, 7u);
    EXPECT_EQ(tp->last_tid_write_address_value, 9u);
    EXPECT_NE(tp->restored_cookie, nullptr);

    // Without a cookie the task is unknown.
    decode(false, false);
    // A later decode without a start cookie leaves curr_tid at all-ones.
    EXPECT_EQ(tp->curr_tid, 0xFFFFFFFFu);
}

TEST_F(DecodeFrameTest, RandomDecompressionWorksOnACopyOfTheRawData) {
    tp->in_random_decompression = 1;
    const u8* seen = nullptr;
    // Records the pointer the script was given, to compare with the plugin's copy after the call.
    tp->script = [&](ScriptPlugin&, DecodeInfo* info, DecodeResult*) { seen = info->raw_data; };
    DecodeInfo info;
    info.first_chunk = 1;
    info.raw_data = raw;
    info.raw_length = sizeof raw;
    // Called directly rather than through decode(), so no response count is checked here.
    tp->decode(&info);
    ASSERT_NE(tp->copied_from, nullptr);
    EXPECT_NE(tp->copied_from, raw);
    EXPECT_EQ(seen, tp->copied_from);
    EXPECT_EQ(tp->copied_bytes, std::vector<u8>(raw, raw + sizeof raw));
    // The caller's view is handed back once the copy is gone.
    EXPECT_EQ(info.raw_data, raw);
}

TEST_F(DecodeFrameTest, OutputResetAtFirstPidWithoutAnyPidEmptiesThePlainDecode) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.reset_output_at_first_pid = 1;
        p.insts(3, 1);
        p.finish(r, 0);
    };
    RecordedResponse r = decode(true, false);
    // In a plain decode, packets made while waiting for a first PID that never comes are all
    // discarded; ShingleFrameTest below shows the opposite in a shingle decode.
    EXPECT_EQ(r.num_packets, 0u);
    EXPECT_EQ(tp->packet_ring->packetCount(), 0u);
}

TEST_F(DecodeFrameTest, TriggerIndexAndPerTraceStateAreReset) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(2, 1);
        // Added after two instruction packets, so its zero-based index is 2, which
        // trigger_packet_idx reports.
        p.addEventPacket(0);  // Trigger
        p.output_suppressed = 1;
        p.finish(r, 0);
    };
    RecordedResponse r = decode(true, false);
    EXPECT_EQ(r.trigger_packet_idx, 2u);
    EXPECT_EQ(tp->output_suppressed, 1);

    // The script is replaced before the buffer is released, so both following decodes make no
    // packets and no trigger.
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) { p.finish(r, 0); };
    done(r);
    r = decode(false, false);
    // A chunk with no trigger reports all-ones as the index.
    EXPECT_EQ(r.trigger_packet_idx, 0xFFFFFFFFu);
    EXPECT_EQ(tp->output_suppressed, 1);  // kept within a trace
    done(r);
    decode(true, false);
    EXPECT_EQ(tp->output_suppressed, 0);  // cleared by a new trace
}

// --- shingle decodes (packet output with a marker area) ---

class ShingleFrameTest : public DecodeFrameTest {
protected:
    void SetUp() override {
        DecodeFrameTest::SetUp();
        // Shingle decoding puts a marker area in front of the packets, so packet_offset becomes
        // TRACE_MARKER_AREA_BYTES in these tests.
        tp->shingle = 1;
    }
    // Expects the markers of an overlap merge.
    void expectOverlap() {
        // Puts the plugin in the state of a pending overlap merge with one marker;
        // NewTraceDropsPendingOverlapMarkers shows a first chunk clears these fields again,
        // setting the marker pointer to null.
        tp->overlap_merge_pending = 1;
        tp->overlap_marker_count = 1;
        tp->overlap_markers = static_cast<TracePacketMarker*>(gen_calloc_checked(1, sizeof(TracePacketMarker)));
        tp->overlap_markers[0].timestamp = 0xABCDEF;
        tp->overlap_marker_pos = tp->overlap_markers;
    }
};

TEST_F(ShingleFrameTest, OverlapDecodeEndingBeforeItsBoundary) {
    struct Case {
        bool holds;
        u32 packets;
        u32 expectedReason;
        bool expectMissingEvent;
    };
    // Worked case: three packets and no holds give reason 1 plus one added event, so num_packets
    // is 3 + 1 = 4.
    const Case cases[] = {
        {false, 3, 1, true},   // trace may be missing after it
        {false, 0, 1, false},  // nothing output: nothing to warn about
        {true, 3, 0, false},   // a stop still waits for held-back output
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "holds=" << c.holds << " packets=" << c.packets);
        // Each case starts with a first-chunk decode so the overlap decode after it continues a
        // running trace; its buffer is released at once so the next decode gets one.
        decode(true, false);  // a trace is running
        done(client.responses.back());
        expectOverlap();
        tp->script = [&](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
            p.insts(static_cast<int>(c.packets), 3);
            if (c.holds) p.pending_holds = STOP_HOLD_TS_SMOOTHING;
            p.finish(r, 0);
        };
        RecordedResponse r = decode(false, false);
        // Cleared so the next case's opening decode runs without this case's script.
        tp->script = nullptr;
        EXPECT_EQ(r.stop_reason, c.expectedReason);
        const auto v = bufferPackets(*tp);
        if (c.expectMissingEvent) {
            ASSERT_EQ(eventsOf(v), std::vector<u32>{73});
            EXPECT_EQ(r.num_packets, c.packets + 1);
        } else {
            EXPECT_TRUE(eventsOf(v).empty());
            EXPECT_EQ(r.num_packets, c.packets);
        }
        // pending_holds is cleared by the decode in all three cases, including the one whose hold
        // kept the stop reason at 0.
        EXPECT_EQ(tp->pending_holds, 0u);
        done(r);
    }
}

TEST_F(ShingleFrameTest, NewTraceDropsPendingOverlapMarkers) {
    expectOverlap();
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) { p.finish(r, 0); };
    RecordedResponse r = decode(true, false);
    // A first chunk ends the overlap state, so the decode ends normally with reason 0.
    EXPECT_EQ(r.stop_reason, 0u);  // no longer an overlap decode
    EXPECT_EQ(tp->overlap_merge_pending, 0);
    EXPECT_EQ(tp->overlap_markers, nullptr);
    EXPECT_EQ(tp->overlap_marker_count, 0u);
}

TEST_F(ShingleFrameTest, LastMarkerIsCarriedToTheNextDecode) {
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        // Worked numbers: 3 packets, a marker, 2 packets, a marker, 4 packets; the second marker
        // starts at packet 3 + 2 = 5 and is followed by 4 packets, and both markers go into the
        // response.
        p.insts(3, 10);
        p.addMarker(0x500);
        p.insts(2, 20);
        p.addMarker(0x600);
        p.insts(4, 30);
        p.finish(r, 0);
    };
    RecordedResponse r = decode(true, false);
    EXPECT_EQ(r.num_markers, 2u);
    EXPECT_EQ(r.packet_offset, TRACE_MARKER_AREA_BYTES);
    EXPECT_EQ(tp->markers_last_decode, 1);
    EXPECT_EQ(tp->last_marker.timestamp, 0x600u);
    EXPECT_EQ(tp->last_marker.start_pnum, 5u);
    EXPECT_EQ(tp->packets_after_last_marker, 4u);
    EXPECT_EQ(tp->packets_without_marker, 0u);

    // Decodes without markers add up their packets.
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.insts(6, 40);
        p.finish(r, 0);
    };
    done(r);
    r = decode(false, false);
    done(r);
    decode(false, false);
    // Two marker-less decodes of six packets each add up to 12, while the carried marker from the
    // first decode is left as it was.
    EXPECT_EQ(tp->packets_without_marker, 12u);
    EXPECT_EQ(tp->last_marker.timestamp, 0x600u);
}

TEST_F(ShingleFrameTest, OutputWaitingForAFirstPidIsKeptInShingleDecodes) {
    // With has_tids set, the packets made while waiting for a first PID are kept in a shingle
    // decode, unlike the plain case in OutputResetAtFirstPidWithoutAnyPidEmptiesThePlainDecode.
    tp->plugin_info.has_tids = 1;
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        p.reset_output_at_first_pid = 1;
        p.insts(2, 5);
        p.finish(r, 0);
    };
    RecordedResponse r = decode(true, false);
    EXPECT_EQ(bufferPackets(*tp).size(), 2u);
    EXPECT_EQ(r.num_packets, 2u);
    // The slot held in front of the packets for a late PID stays empty.
    EXPECT_EQ(r.packet_offset, TRACE_MARKER_AREA_BYTES + sizeof(TS_Packet));
}

TEST_F(ShingleFrameTest, RawPacketsFileIsWrittenForTheDecode) {
    char dirTemplate[] = "/tmp/p5rawXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    tp->display_raw_packets = 1;
    tp->raw_packets_text_dir = gen_strdup(dirTemplate);
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        // The file is open only while the decode runs; the check after decode shows it is closed
        // again.
        ASSERT_TRUE(p.rawPacketsFileOpen());
        p.addInstPacket(0x2000, 0xAB, 4, 1, 3, 77, 0);
        p.info("decoded %d bytes", 6);
        p.finish(r, 0);
    };
    DecodeInfo info;
    info.first_chunk = 1;
    // bytes_to_end appears in the file name as bte1234, alongside core 0 and the process id, as
    // rebuilt below.
    info.bytes_to_end = 1234;
    tp->decode(&info);
    EXPECT_FALSE(tp->rawPacketsFileOpen());  // closed with the decode

    char* expectedName = gen_sprintf_alloc("debug_trace_core%d_pid%d_bte1234.txt", 0, (int)getpid());
    const std::string path = std::string(dirTemplate) + "/" + expectedName;
    gen_free(expectedName);
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // Not every argument of addInstPacket shows in the line: the 4 and the trailing 0 are absent
    // from the expected text.
    EXPECT_NE(s.find("Inst, 0x2000, 0xab, 1, 3, 77\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Info, decoded 6 bytes\n"), std::string::npos) << s;
    // The file is removed first because rmdir succeeds only on an empty directory.
    unlink(path.c_str());
    rmdir(dirTemplate);
}

// Collects messages sent through gen_message_hook; captureWarning formats each one, copies it into
// a std::string and frees the formatted buffer, ignoring the u32 argument.
std::vector<std::string> g_frame_warnings;
void captureWarning(u32, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    g_frame_warnings.push_back(text);
    gen_free(text);
}

// The raw-packets text file is the program's own to create: a link planted
// under its name is not followed (its target keeps its bytes), the warning
// says why, and the decode goes on without the file.
TEST_F(ShingleFrameTest, RawPacketsFileRefusesAPlantedLink) {
    char dirTemplate[] = "/tmp/p5rawXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string victim = dir + "/victim.txt";
    std::ofstream(victim) << "keep";
    char* name = gen_sprintf_alloc("debug_trace_core%d_pid%d_bte1234.txt", 0, (int)getpid());
    const std::string path = dir + "/" + name;
    gen_free(name);
    // The link is made under the exact name the plugin will try to open, pointing at a file that
    // holds "keep".
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    tp->display_raw_packets = 1;
    tp->raw_packets_text_dir = gen_strdup(dirTemplate);
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        EXPECT_FALSE(p.rawPacketsFileOpen());
        p.addInstPacket(0x2000, 0xAB, 4, 1, 3, 77, 0);
        p.finish(r, 0);
    };
    DecodeInfo info;
    info.first_chunk = 1;
    info.bytes_to_end = 1234;
    g_frame_warnings.clear();
    // The hook is swapped in around this one decode and restored right after, so only messages
    // from this decode are captured.
    const gen_message_fn_t saved = gen_message_hook;
    gen_message_hook = captureWarning;
    tp->decode(&info);
    gen_message_hook = saved;
    ASSERT_EQ(client.responses.size(), 1u);
    EXPECT_GE(client.responses.back().num_packets, 1u) << "the decode goes on";
    // Exactly one warning is expected, naming the full path and the reason the file was not
    // opened.
    ASSERT_EQ(g_frame_warnings.size(), 1u);
    EXPECT_EQ(g_frame_warnings[0],
              "Cannot open the raw packets text file " + path + ": it is a symbolic link, which is not followed");
    std::ifstream in(victim);
    std::stringstream text;
    text << in.rdbuf();
    // The link target still holds its original bytes, so nothing was written through the link.
    EXPECT_EQ(text.str(), "keep");
    unlink(path.c_str());
    unlink(victim.c_str());
    rmdir(dirTemplate);
}

TEST_F(ShingleFrameTest, RawPacketsWithoutDirectoryIsReportedInTheTrace) {
    tp->display_raw_packets = 1;
    tp->script = [](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
        EXPECT_FALSE(p.rawPacketsFileOpen());
        p.finish(r, 0);
    };
    decode(true, false);
    const auto v = bufferPackets(*tp);
    // Without raw_packets_text_dir the decode reports the problem inside the trace as an event
    // with text, instead of opening a file.
    EXPECT_EQ(eventsOf(v), std::vector<u32>{63});
    const auto t = texts(v);
    ASSERT_EQ(t.size(), 2u);  // the program and version text of a new trace, then the report
    EXPECT_EQ(t[1], "raw_packets_text_dir is not valid");
    // The version text without the blanks that pad the version stamp's field.
    ASSERT_FALSE(t[0].empty());
    EXPECT_NE(t[0].back(), ' ') << "[" << t[0] << "]";
    EXPECT_LT(t[0].size(), 80u) << "[" << t[0] << "]";
    // Counting continuation packets bounds how many string packets the version text spilled into,
    // so left-over padding would show here as well as in the length check.
    size_t continuations = 0;
    for (const TS_Packet& p : v) continuations += p.type == TS_PKT_STRING_CONT;
    EXPECT_LE(continuations, 6u);
}

// --- bytestream output (packets on the heap, encoded at the end) ---

class BytestreamFrameTest : public DecodeFrameTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, because the plugin is created there from init.
        init.corbel_can_accept_bytestream = 1;
        DecodeFrameTest::SetUp();
        tp->shingle = 1;
        tp->plugin_info.can_output_bytestream = 1;
    }
};

TEST_F(BytestreamFrameTest, ErrorsAndMissingOpcodesAreReportedInTheTrace) {
    struct Case {
        u32 reason;
        const char* description;
        bool readTargetOpcodes;
        std::vector<u32> events;
        std::vector<std::string> texts;
    };
    // Reason 3 adds events 63 and 1, with the description text only when one is given; reason 2
    // reports the missing opcode at opcode_miss_addr unless read_target_opcodes is set; reason 4
    // adds nothing.
    const Case cases[] = {
        {3, "bad packet", false, {63, 1}, {"bad packet"}},
        {3, nullptr, false, {63, 1}, {}},
        {2, nullptr, false, {47}, {"Opcode at 0x8004 not available. Aborting decoding."}},
        {2, nullptr, true, {}, {}},  // only a warning
        {4, nullptr, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reason=" << c.reason);
        tp->read_target_opcodes = c.readTargetOpcodes;
        tp->script = [&](ScriptPlugin& p, DecodeInfo*, DecodeResult* r) {
            p.finish(r, c.reason);
            // Set for every case, but only reason 2 without read_target_opcodes turns it into the
            // message text with 0x8004.
            r->opcode_miss_addr = 0x8004;
            if (c.description) r->error_description = gen_strdup(c.description);
        };
        RecordedResponse r = decode(true, false);
        EXPECT_TRUE(tp->bytestreamOutput());
        EXPECT_EQ(tp->packet_ring->kind, TS_Packet_Buf::KIND_HEAP);
        EXPECT_EQ(r.stop_reason, c.reason);
        const auto v = bufferPackets(*tp);
        EXPECT_EQ(eventsOf(v), c.events);
        EXPECT_EQ(texts(v), c.texts);
        // Bytestream output keeps the marker area in front of the packets, just as shingle packet
        // output does.
        EXPECT_EQ(r.packet_offset, TRACE_MARKER_AREA_BYTES);
        done(r);
    }
}

}  // namespace
