// Shared by the fixture tests: reading a fixture's files, copying its
// stand-alone session into a temporary directory and decoding trace frames
// through the plug-in host in chunks, each continued from the end cookie of
// the one before, as the trace server does.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/decode/ts_packet.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/direct_driver.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

#include "etm4/etm4_plugin.h"
#include "host/test_temp_dir.h"

namespace etm4fixture {

// A numbered switch at a value for the life of the object (the decode runs
// in a child that inherits it). The test programs do not load the switch
// table's defaults: the switches the decode depends on are set here.
class SwitchValue {
public:
    SwitchValue(i32 n, u8 value) : n_(n), was_(gen_switch_values[n]) { gen_switch_values[n] = value; }
    ~SwitchValue() { gen_switch_values[n_] = was_; }
    SwitchValue(const SwitchValue&) = delete;
    SwitchValue& operator=(const SwitchValue&) = delete;

private:
    i32 n_;
    u8 was_;
};

// The times of the Inst packets, in order.
inline std::vector<uint64_t> inst_times(const std::vector<TS_Packet>& packets) {
    std::vector<uint64_t> times;
    for (const TS_Packet& p : packets)
        if (p.type == TS_PKT_INST) times.push_back(p.u.instr.timetag);
    return times;
}

// How many of the instruction times `got` differ from `want` (as far as both
// go), and the first that does, for a failure message.
inline std::string times_differing(const std::vector<uint64_t>& got, const std::vector<uint64_t>& want) {
    const size_t n = std::min(got.size(), want.size());
    size_t differ = 0, first = n;
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i] && differ++ == 0) first = i;
    if (differ == 0) return "";
    return std::to_string(differ) + " of " + std::to_string(n) + " instruction times differ, the first of instruction " +
           std::to_string(first) + ": " + std::to_string(got[first]) + " for " + std::to_string(want[first]);
}

// A FIFO made at path whose reader is there when a writer opens it and goes
// at the writer's first bytes without reading them: a write of more than
// the pipe holds (4 KiB) then finds no reader (EPIPE, or SIGPIPE). The
// reader waits 60 seconds at the most for a writer.
class FifoReaderThatLeaves {
public:
    explicit FifoReaderThatLeaves(const std::string& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        // Not handed to the program under test, which would read it itself.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path;
        fcntl(fd_, F_SETPIPE_SZ, 4096);
        reader_ = std::thread([fd = fd_] {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 60000);
            close(fd);
        });
    }
    ~FifoReaderThatLeaves() { reader_.join(); }
    FifoReaderThatLeaves(const FifoReaderThatLeaves&) = delete;
    FifoReaderThatLeaves& operator=(const FifoReaderThatLeaves&) = delete;

private:
    int fd_ = -1;
    std::thread reader_;
};

inline std::string fixture_path(const std::string& name, const char* file) {
    return std::string(ETM4_FIXTURE_DIR) + "/" + name + "/" + file;
}

#ifdef ETM4_CAPTURE_DIR
// The snapshot of the real capture, unpacked into to.
inline void unpack_capture_snapshot(const std::string& to) {
    const std::string from = std::string(ETM4_CAPTURE_DIR) + "/juno-uname-002";
    ASSERT_EQ(std::system(("mkdir -p '" + to + "' && cp '" + from + "'/*.ini '" + from + "'/*.bin '" + to + "'/").c_str()),
              0);
    for (const char* f : {"trace.bin", "libc-2.21.bin", "ld-2.21.bin"})
        ASSERT_EQ(std::system(("gzip -dc '" + from + "/" + f + ".gz' > '" + to + "/" + f + "'").c_str()), 0) << f;
}
#endif

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Checks that a session that a tool wrote into dir holds its four files,
// each of the permission bits mode.
inline void expect_session_files(const std::string& dir, mode_t mode) {
    const std::vector<std::string> files = {"data.bin", "decode_to_end", "init.json", "messages.json"};
    ASSERT_EQ(host_test::dirEntries(dir), files);
    for (const std::string& f : files) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << f;
    }
}

// Configuration items as the initialisation file holds them (JSON objects).
inline std::string bool_item(const std::string& name, bool on) {
    const char* v = on ? "On" : "Off";
    return std::string("{\"type\":0,\"scope\":0,\"name\":\"") + name + "\",\"default_value\":\"" + v +
           "\",\"value\":\"" + v + "\"}";
}
inline std::string text_item(const std::string& name, const std::string& value, int type = 1) {
    return "{\"type\":" + std::to_string(type) + ",\"scope\":0,\"name\":\"" + name + "\",\"default_value\":\"" +
           value + "\",\"value\":\"" + value + "\"}";
}
// "Timestamps Source": "None" [0], "Trace Probe" [1], "CoreSight" [2].
inline std::string timestamps_source_item(const std::string& value) {
    return "{\"type\":3,\"scope\":0,\"name\":\"Timestamps Source\",\"default_value\":\"" + value +
           "\",\"value\":\"" + value +
           "\",\"choices\":[\"None\",\"Trace Probe\",\"CoreSight\"],\"choice_ints\":[0,1,2]}";
}

// The initialisation text with the given items: an item of the same name is
// replaced, any other is added.
inline std::string with_items(const std::string& init, const std::vector<std::string>& items) {
    if (items.empty())
        return init;
    UTString error;
    JsValue* root = JsParse(init.c_str(), &error);
    JsValue *config = nullptr, *options = nullptr, *list = nullptr;
    EXPECT_TRUE(root && JsValue_ObjGet(root, "config_data", &config) && JsValue_ObjGet(config, "tgt_options", &options) &&
                JsValue_ObjGet(options, "items", &list) && JsValue_IsArray(list));
    if (list == nullptr) {
        JsValue_Free(root);
        return init;
    }
    for (const std::string& text : items) {
        JsValue* item = JsParse(text.c_str(), &error);
        const char* name = nullptr;
        EXPECT_TRUE(item && JsValue_ObjGetStr(item, "name", &name)) << text;
        bool replaced = false;
        for (u32 i = 0; i < list->count && !replaced; i++) {
            const char* have = nullptr;
            if (JsValue_ObjGetStr(list->value.elements[i], "name", &have) && std::strcmp(have, name) == 0) {
                JsValue_Free(list->value.elements[i]);
                list->value.elements[i] = item;
                replaced = true;
            }
        }
        if (!replaced)
            JsValue_ArrAdd(list, item);
    }
    UTStrBuf out;
    JsValue_Write(&out, root);
    JsValue_Free(root);
    return out.c_str();
}

// Copies the session files into a fresh directory, pointing the program
// file at the fixture's ELF; `items` replace or add configuration items.
// The directory is removed at the end of the test program at the latest,
// also when a failed assertion leaves the test before it removes it.
inline std::string make_session_dir(const std::string& name, const std::vector<std::string>& items = {}) {
    const std::string dir = host_test::makeTempDir("etm4fix");
    std::string init = read_text(fixture_path(name, "init.json"));
    const std::string elf = fixture_path(name, "demo.elf");
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
        init.replace(p, 10, "\"" + elf + "\"");
    std::ofstream(dir + "/init.json") << with_items(init, items);
    std::ofstream(dir + "/messages.json") << read_text(fixture_path(name, "messages.json"));
    std::vector<uint8_t> data = read_bytes(fixture_path(name, "data.bin"));
    std::ofstream(dir + "/data.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                             std::streamsize(data.size()));
    return dir;
}

// The session directory of make_session_dir with "reconstruct_gaps" turned
// on (the fixtures are made with it off).
inline std::string make_reconstructing_session_dir(const std::string& name,
                                                   const std::vector<std::string>& items = {}) {
    const std::string dir = make_session_dir(name, items);
    std::string init = read_text(dir + "/init.json");
    const std::string off = "\"reconstruct_gaps\" : false";
    const size_t p = init.find(off);
    EXPECT_NE(p, std::string::npos);
    if (p != std::string::npos) init.replace(p, off.size(), "\"reconstruct_gaps\" : true");
    write_text(dir + "/init.json", init);
    return dir;
}

inline std::vector<TS_Packet> read_packets(const std::string& path) {
    const std::vector<uint8_t> out = read_bytes(path);
    EXPECT_EQ(out.size() % sizeof(TS_Packet), 0u);
    std::vector<TS_Packet> packets(out.size() / sizeof(TS_Packet));
    if (!packets.empty())
        std::memcpy(packets.data(), out.data(), packets.size() * sizeof(TS_Packet));
    return packets;
}

// The texts of the String messages among the packets, in order.
inline std::vector<std::string> texts(const std::vector<TS_Packet>& packets) {
    std::vector<std::string> out;
    for (const TS_Packet& p : packets) {
        const std::string piece(reinterpret_cast<const char*>(p.u.rawdata),
                                strnlen(reinterpret_cast<const char*>(p.u.rawdata), sizeof p.u.rawdata));
        if (p.type == TS_PKT_STRING)
            out.push_back(piece);
        else if (p.type == TS_PKT_STRING_CONT && !out.empty())
            out.back() += piece;
    }
    return out;
}

// Stands between the decoder and the stand-alone client: keeps the end
// cookie of each decode for the next one and passes everything on.
class CookieKeeper : public TracePluginInterface {
public:
    explicit CookieKeeper(TracePluginDirect* c) : client(c) {}
    void sendDecodeResponse(DecodeResult* r) override {
        cookie = r->end_cookie_str ? r->end_cookie_str : "";
        start_cookie = r->start_cookie_str ? r->start_cookie_str : "";
        start_offset = r->start_offset;
        stop_reason = int(r->stop_reason);
        error_description = r->error_description ? r->error_description : "";
        end_offset = r->end_offset;
        num_packets = r->num_packets;
        client->sendDecodeResponse(r);
    }
    void printToCommandPane(bool error, const char* text) override { client->printToCommandPane(error, text); }
    void printToCommandPaneOnce(int type, const char* text) override { client->printToCommandPaneOnce(type, text); }
    void notifyUserOfTraceProblem(const char* m, const char* key) override { client->notifyUserOfTraceProblem(m, key); }
    void sendAddTaskInfo(const TraceTaskInfo* task) override { client->sendAddTaskInfo(task); }
    TracePluginDirect* client;
    std::string cookie, start_cookie;
    u32 start_offset = 0;
    int stop_reason = -1;
    std::string error_description;
    u32 end_offset = 0;
    u32 num_packets = 0;
};

// Makes the instruction stream of a decoder's end cookie (the first of
// "buf") hold `total` bytes: Ignore packets (0x70) in front of the bytes it
// held from its committed start, read first by a decode that starts from
// the cookie and adding no packet. False when the cookie has no stream or
// its stream holds more already.
inline bool hold_ignores(JsValue* cookie, size_t total) {
    JsValue *buf = nullptr, *streams = nullptr, *bytes = nullptr, *deltas = nullptr;
    if (!JsValue_ObjGet(cookie, "buf", &buf) || !JsValue_ObjGet(buf, "streams", &streams) ||
        !JsValue_IsArray(streams) || streams->count == 0)
        return false;
    JsValue* inst = streams->value.elements[0];
    u32 size = 0, start = 0, tstamp = 0;
    JsValue_ObjGetUint32(inst, "rewind_size", &size);
    JsValue_ObjGetUint32(inst, "start_idx", &start);
    JsValue_ObjGetUint32(inst, "start_tstamp_idx", &tstamp);
    std::vector<u8> held(size);
    std::vector<u64> times(size);
    if (size != 0 &&
        (!JsValue_ObjGet(inst, "rewind_buffer", &bytes) || !JsValue_ObjGet(inst, "rewind_tstamp_buffer", &deltas) ||
         !JsValue_ArrGetUint8s(bytes, 0, held.data(), size) || !JsValue_ArrGetUint64s(deltas, 0, times.data(), size)))
        return false;
    if (start > size || size - start > total) return false;
    const size_t pad = total - (size - start);
    std::vector<u8> now(pad, 0x70);
    now.insert(now.end(), held.begin() + start, held.end());
    std::vector<u64> now_times(pad, 0);
    now_times.insert(now_times.end(), times.begin() + start, times.end());
    JsValue* b = JsValue_NewArray();
    JsValue_ArrAddUint8s(b, now.data(), u32(now.size()));
    JsValue* d = JsValue_NewArray();
    JsValue_ArrAddUint64s(d, now_times.data(), u32(now_times.size()));
    JsValue_ObjSet(inst, "rewind_buffer", b);
    JsValue_ObjSet(inst, "rewind_tstamp_buffer", d);
    JsValue_ObjSet(inst, "rewind_size", JsValue_NewUint64(now.size()));
    JsValue_ObjSet(inst, "rewind_idx", JsValue_NewUint64(0));
    JsValue_ObjSet(inst, "start_idx", JsValue_NewUint64(0));
    JsValue_ObjSet(inst, "start_tstamp_idx", JsValue_NewUint64(pad + (tstamp > start ? tstamp - start : 0)));
    return true;
}

// A stand-alone client of the session in `dir` (its init.json), with state
// cookies on, whose output packets go to <tag>out<n>.bin there; the
// decoding child ends with status 2 when there is none.
inline TracePluginDirect* open_session_client(const std::string& dir, size_t n, const std::string& tag = "") {
    TracePluginDirect* client = TracePluginDirect::createFromInitFile((dir + "/init.json").c_str(), UT_NO_HANDLE,
                                                                      open("/dev/null", O_WRONLY), UT_NO_HANDLE);
    if (client == nullptr)
        std::exit(2);
    client->setOutputFile((dir + "/" + tag + "out" + std::to_string(n) + ".bin").c_str());
    client->plugin->plugin_info.can_decode_in_parallel = 1;
    return client;
}

// One Decode of `size` bytes by the client; `keeper` receives its answer.
// The cookies (either may be null) are the request's and are freed.
inline void decode_one_chunk(TracePluginDirect* client, CookieKeeper& keeper, const uint8_t* data, size_t size,
                             bool first, bool last, JsValue* start_cookie, JsValue* end_cookie = nullptr) {
    client->plugin->interface = &keeper;
    DecodeInfo info;
    info.raw_data = data;
    info.raw_length = u32(size);
    info.first_chunk = info.real_first_chunk = first;
    info.last_chunk = last;
    info.start_cookie = start_cookie;
    info.end_cookie = end_cookie;
    client->plugin->decode(&info);
    info.freeCookies();
    client->plugin->interface = client;
}

// Ends a client; what waits is written out.
inline void close_session_client(TracePluginDirect* client) {
    TracePlugin* plugin = client->plugin;
    delete client;
    delete plugin;
}

// The packets of <tag>out0.bin, <tag>out1.bin, ... in dir, up to
// <tag>out<n-1>.bin.
inline std::vector<TS_Packet> read_outputs(const std::string& dir, size_t n, const std::string& tag = "") {
    std::vector<TS_Packet> packets;
    for (size_t i = 0; i < n; i++) {
        const std::string out = dir + "/" + tag + "out" + std::to_string(i) + ".bin";
        if (!std::ifstream(out).good())
            continue;
        const std::vector<TS_Packet> some = read_packets(out);
        packets.insert(packets.end(), some.begin(), some.end());
    }
    return packets;
}

// How the chunks of a chunked decode meet: one decoder takes them all, or
// every chunk gets a new decoder that knows only the end cookie of the chunk
// before, as when the trace server starts a new plug-in process; or two
// chunks are decoded side by side, as a trace server that decodes the chunks
// of a trace at the same time does: the second first, by a new decoder
// without a start cookie, which answers where it first synchronised and what
// became of the P0 elements it saw before that (its start cookie); then the
// first, by a decoder of its own, with the bytes of the second up to that
// point and that start cookie as its end cookie.
enum class Decoders { one, fresh_per_chunk, side_by_side };

// What the decoder answered to one chunk.
struct ChunkResult {
    int stop_reason;
    std::string error_description;
};

// One row of a table of decodes: the chunks of a trace, decoded with the
// session of `dir` (its init.json; the decoded packets go to files in it),
// each chunk after the first starting from the end cookie of the one before
// as the trace server does (of the last chunk not refused). `before_chunk`
// runs before the decode of each chunk with the chunk's offset (injecting
// what a probe would); `edit_cookie` changes each start cookie after the
// first (a trace server's state as a test wants it). With `continue_full`,
// a decode answered Output Full is followed, as a trace server follows it,
// by a decode of the rest of its chunk (from the answer's end offset) that
// starts from its end cookie (with a decoder of its own when each chunk
// gets one), until a decode gives neither a byte nor a packet. A row decoded
// side by side has two chunks, and neither `edit_cookie` nor `continue_full`.
struct DecodeRow {
    std::string dir;
    std::vector<std::vector<uint8_t>> chunks;
    Decoders decoders = Decoders::one;
    std::function<void(TracePlugin*, size_t)> before_chunk = {};
    std::function<void(JsValue*)> edit_cookie = {};
    bool continue_full = false;
};

// A `before_chunk` for rows whose decodes each output fewer than 16,384
// packets: outputs of that size (a decode that outputs more stops with
// Output Full, which the row then shows). A decoder's two output buffers are
// otherwise 64 MiB each, made (and their memory given) for every decoder of
// every row, which is most of what a short decode costs.
inline void small_outputs(TracePlugin* plugin, size_t) { plugin->setBufferSize(16384 * sizeof(TS_Packet)); }

// What a row gave: the output packets of all its chunks in order, the
// answer to each decode (in the chunks' order), what its decodes wrote to
// standard error (the host's warnings), and the end cookie of the decode it
// made last (side by side: of the first chunk).
struct RowOutput {
    std::vector<TS_Packet> packets;
    std::vector<ChunkResult> results;
    std::string err;
    std::string end_cookie;
};

namespace detail {

// The prefix of the files row `n` of a table writes in its directory.
inline std::string row_tag(size_t n) { return n == 0 ? "" : "row" + std::to_string(n) + "-"; }

// Decodes a row of two chunks side by side in the decoding child (see
// Decoders::side_by_side): the output packets of the first go to
// <tag>out0.bin, those of the second to <tag>out1.bin; the answers go to
// `answers` in the chunks' order. The end cookie of the first chunk. The
// child ends, saying why, with status 5 for a row of another number of
// chunks and with status 3 when the second chunk gives no start cookie.
inline std::string decode_side_by_side_in_child(const DecodeRow& row, const std::string& tag,
                                                std::ofstream& answers) {
    if (row.chunks.size() != 2) {
        std::fprintf(stderr, "a row decoded side by side has %zu chunks, not 2\n", row.chunks.size());
        std::exit(5);
    }
    const std::vector<uint8_t>& first = row.chunks[0];
    const std::vector<uint8_t>& second = row.chunks[1];
    TracePluginDirect* later = open_session_client(row.dir, 1, tag);
    CookieKeeper later_answer(later);
    if (row.before_chunk)
        row.before_chunk(later->plugin, first.size());
    decode_one_chunk(later, later_answer, second.data(), second.size(), false, true, nullptr);
    close_session_client(later);
    if (later_answer.start_cookie.empty() || later_answer.start_offset > second.size()) {
        std::fprintf(stderr, "the second chunk of a row decoded side by side gave no start cookie within it\n");
        std::exit(3);
    }
    std::vector<uint8_t> bytes = first;
    bytes.insert(bytes.end(), second.begin(), second.begin() + later_answer.start_offset);
    TracePluginDirect* earlier = open_session_client(row.dir, 0, tag);
    CookieKeeper earlier_answer(earlier);
    if (row.before_chunk)
        row.before_chunk(earlier->plugin, 0);
    UTString error;
    decode_one_chunk(earlier, earlier_answer, bytes.data(), bytes.size(), true, false, nullptr,
                     JsParse(later_answer.start_cookie.c_str(), &error));
    close_session_client(earlier);
    answers << earlier_answer.stop_reason << " " << earlier_answer.error_description << "\n";
    answers << later_answer.stop_reason << " " << later_answer.error_description << "\n";
    return earlier_answer.cookie;
}

// Decodes one row in the decoding child: its output packets go to
// <tag>out<n>.bin, one file a decode, its answers to <tag>results.txt and
// the end cookie of its last decode to <tag>cookie.txt. Its decoder is
// closed at its end (which writes out what waits), so that a table holds one
// decoder at a time, whatever its rows.
inline void decode_row_in_child(const DecodeRow& row, const std::string& tag) {
    TracePluginDirect* client = nullptr;
    std::string cookie;
    std::ofstream answers(row.dir + "/" + tag + "results.txt");
    if (row.decoders == Decoders::side_by_side) {
        std::ofstream(row.dir + "/" + tag + "cookie.txt") << decode_side_by_side_in_child(row, tag, answers);
        return;
    }
    size_t at = 0;
    size_t decodes = 0;
    std::string last_cookie;
    for (size_t n = 0; n < row.chunks.size(); at += row.chunks[n].size(), n++) {
        const std::vector<uint8_t>& chunk = row.chunks[n];
        // The part of the chunk not decoded yet.
        size_t from = 0;
        for (bool more = true; more; decodes++) {
            if (client == nullptr)
                client = open_session_client(row.dir, decodes, tag);
            CookieKeeper keeper(client);
            UTString error;
            JsValue* start_cookie = decodes == 0 ? nullptr : JsParse(cookie.c_str(), &error);
            if (start_cookie != nullptr && row.edit_cookie)
                row.edit_cookie(start_cookie);
            if (row.before_chunk)
                row.before_chunk(client->plugin, at + from);
            decode_one_chunk(client, keeper, chunk.data() + from, chunk.size() - from, n == 0 && from == 0,
                             n + 1 == row.chunks.size(), start_cookie);
            // A refused chunk (an error and no end cookie) took none of its
            // bytes: the next one goes on from the cookie before it, as a
            // trace server that sends the bytes again does.
            if (!(keeper.stop_reason == DECODE_STOP_ERROR && keeper.cookie.empty()))
                cookie = keeper.cookie;
            last_cookie = keeper.cookie;
            answers << keeper.stop_reason << " " << keeper.error_description << "\n";
            if (row.decoders == Decoders::fresh_per_chunk) {
                close_session_client(client);
                client = nullptr;
            }
            const size_t rest = std::min<size_t>(keeper.end_offset, chunk.size() - from);
            const size_t used = chunk.size() - from - rest;
            more = row.continue_full && keeper.stop_reason == DECODE_STOP_OUTPUT_FULL &&
                   (used != 0 || keeper.num_packets != 0);
            from += used;
        }
    }
    if (client != nullptr)
        close_session_client(client);
    std::ofstream(row.dir + "/" + tag + "cookie.txt") << last_cookie;
}

// What the child left of one row.
inline RowOutput read_row(const std::string& dir, const std::string& tag) {
    RowOutput row;
    std::ifstream in(dir + "/" + tag + "results.txt");
    ChunkResult r;
    while (in >> r.stop_reason) {
        in.get();
        std::getline(in, r.error_description);
        row.results.push_back(r);
    }
    row.packets = read_outputs(dir, row.results.size(), tag);
    row.end_cookie = read_text(dir + "/" + tag + "cookie.txt");
    return row;
}

// What the rows of a child that failed wrote to standard error, for the
// failure message (the child's own holds only what it wrote outside them).
inline std::string rows_stderr(const std::vector<DecodeRow>& rows) {
    std::string said;
    for (size_t n = 0; n < rows.size(); n++)
        said += read_text(rows[n].dir + "/" + row_tag(n) + "stderr.txt");
    return said.empty() ? "" : "\nThe rows' standard error:\n" + said;
}

}  // namespace detail

// Decodes every row of a table one after another through the host in one
// child process (the host ends the process on a fatal error, and a child
// for the whole table costs what one costs, where a child a row would cost
// a fork and an exit of the test program each); what each row gave, in the
// rows' order. Rows may share a directory: each writes files of its own
// there. What the child writes to its standard error (the host's
// warnings), its rows' in order, must match `child_stderr`; each row's is in
// its RowOutput. Rows see what the rows before them
// left in the process (a switch a `before_chunk` set stays set).
inline std::vector<RowOutput> decode_rows(const std::vector<DecodeRow>& rows,
                                          const testing::Matcher<const std::string&>& child_stderr = testing::_) {
    std::string rest;  // what the child wrote to standard error outside its rows
    for (size_t n = 0; n < rows.size(); n++)  // what an earlier decode left
        for (const char* pattern : {"out*.bin", "results.txt", "stderr.txt", "cookie.txt"}) {
            glob_t found;
            if (glob((rows[n].dir + "/" + detail::row_tag(n) + pattern).c_str(), 0, nullptr, &found) == 0)
                for (size_t i = 0; i < found.gl_pathc; i++) unlink(found.gl_pathv[i]);
            globfree(&found);
        }
    EXPECT_EXIT(
        {
            gen_setprogdir(ETM4_PROGRAM_DIR);
            etm4_register_plugin();
            // No transparent huge pages: the decoders ask for them for their
            // large tables, and a table of many short decodes would have the
            // kernel compact memory and clear 2 MiB pages for every decoder.
            prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
            const int child_err = dup(2);
            for (size_t n = 0; n < rows.size(); n++) {
                // Each row's standard error to a file of its own.
                const std::string err = rows[n].dir + "/" + detail::row_tag(n) + "stderr.txt";
                const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0 || child_err < 0)
                    std::exit(4);
                std::fflush(stderr);
                dup2(fd, 2);
                close(fd);
                detail::decode_row_in_child(rows[n], detail::row_tag(n));
                std::fflush(stderr);
                dup2(child_err, 2);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Truly([&rest](const std::string& said) {
            rest = said;
            return true;
        }))
        << detail::rows_stderr(rows);
    std::vector<RowOutput> outputs;
    std::string said;
    for (size_t n = 0; n < rows.size(); n++) {
        outputs.push_back(detail::read_row(rows[n].dir, detail::row_tag(n)));
        outputs.back().err = read_text(rows[n].dir + "/" + detail::row_tag(n) + "stderr.txt");
        said += outputs.back().err;
    }
    EXPECT_THAT(said + rest, child_stderr) << "on the standard error of the decodes";
    return outputs;
}

// One row decoded alone (see DecodeRow): its output packets; `results`,
// when given, receives the answer to each decode.
inline std::vector<TS_Packet> decode_dir_chunks(const std::string& dir, const std::vector<std::vector<uint8_t>>& chunks,
                                                Decoders decoders = Decoders::one,
                                                const std::function<void(TracePlugin*, size_t)>& before_chunk = {},
                                                std::vector<ChunkResult>* results = nullptr,
                                                const testing::Matcher<const std::string&>& child_stderr = testing::_,
                                                const std::function<void(JsValue*)>& edit_cookie = {},
                                                bool continue_full = false) {
    std::vector<RowOutput> out =
        decode_rows({DecodeRow{dir, chunks, decoders, before_chunk, edit_cookie, continue_full}}, child_stderr);
    if (results != nullptr)
        *results = out[0].results;
    return std::move(out[0].packets);
}

// The raw frames cut into chunks of `chunk` bytes (0: one chunk).
inline std::vector<std::vector<uint8_t>> cut(const std::vector<uint8_t>& raw, size_t chunk) {
    const size_t step = chunk ? chunk : std::max<size_t>(raw.size(), 1);
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at < raw.size(); at += step)
        chunks.emplace_back(raw.begin() + at, raw.begin() + std::min(raw.size(), at + step));
    return chunks;
}

// A table of decodes on copies of fixtures' sessions: the rows of one
// fixture and configuration share a copy (each row writes files of its
// own), and the copies are removed with the table.
class FixtureRows {
public:
    FixtureRows() = default;
    FixtureRows(const FixtureRows&) = delete;
    FixtureRows& operator=(const FixtureRows&) = delete;
    ~FixtureRows() {
        for (const auto& [key, dir] : dirs_) std::system(("rm -rf '" + dir + "'").c_str());
    }

    // A row decoding `raw` cut into chunks of `chunk` bytes (0: whole) with
    // fixture `name`'s session, whose configuration items `items` replace or
    // add; its index among the rows.
    size_t add(const std::string& name, const std::vector<uint8_t>& raw, size_t chunk,
               const std::vector<std::string>& items = {}, Decoders decoders = Decoders::one,
               const std::function<void(TracePlugin*, size_t)>& before_chunk = {}) {
        std::string key = name;
        for (const std::string& item : items) key += "\n" + item;
        const std::string& dir = session(key, [&] { return make_session_dir(name, items); });
        return add(DecodeRow{dir, cut(raw, chunk), decoders, before_chunk});
    }

    // The session directory that `make` makes for `key`: made at the first
    // call of the key, removed with the table.
    const std::string& session(const std::string& key, const std::function<std::string()>& make) {
        auto it = dirs_.find(key);
        if (it == dirs_.end()) {
            it = dirs_.emplace(key, make()).first;
            EXPECT_FALSE(it->second.empty());
        }
        return it->second;
    }

    // A row of the caller's making (its directory the caller's too); its
    // index among the rows.
    size_t add(DecodeRow row) {
        rows_.push_back(std::move(row));
        return rows_.size() - 1;
    }

    // What each row gave, in the rows' order (see decode_rows).
    std::vector<RowOutput> decode(const testing::Matcher<const std::string&>& child_stderr = testing::_) const {
        return decode_rows(rows_, child_stderr);
    }

private:
    std::map<std::string, std::string> dirs_;  // the copy of each fixture and configuration
    std::vector<DecodeRow> rows_;
};

// The bytes of one trace ID in 16-byte formatter frames (an ID switched
// with the delayed flag takes effect after the byte that follows it).
inline std::vector<uint8_t> deformat(const std::vector<uint8_t>& frames, uint8_t id) {
    std::vector<uint8_t> out;
    uint8_t cur = 0;
    for (size_t f = 0; f + 16 <= frames.size(); f += 16) {
        const uint8_t* fr = &frames[f];
        int delayed = -1;
        for (int i = 0; i < 15; i++) {
            if (delayed >= 0 && i == delayed + 2) {
                cur = uint8_t(fr[delayed] >> 1);
                delayed = -1;
            }
            uint8_t b = fr[i];
            if (!(i & 1) && (b & 1)) {
                if ((fr[15] >> (i / 2)) & 1)
                    delayed = i;
                else
                    cur = uint8_t(b >> 1);
                continue;
            }
            uint8_t v = (i & 1) ? b : uint8_t((b & 0xFE) | ((fr[15] >> (i / 2)) & 1));
            if (cur == id)
                out.push_back(v);
        }
    }
    return out;
}

// Separate streams: a trace probe hands the decoder the trace bytes of each
// stream in buffers of length-prefixed sections instead of formatter frames.
// A separate-streams buffer: the events, the instruction-stream bytes, the
// data-stream bytes and the instruction-stream timestamps, each a
// little-endian u32 length and its bytes. The first buffer of a trace has
// the probe's absolute timestamp at its first byte (0xFF 0x00, advance 0,
// then the probe's 8-byte record: type 6 and a 56-bit big-endian time),
// without which the decoder does not start.
inline const std::vector<uint8_t> kAbsoluteTimestampAtStart = {0xFF, 0x00, 0x00, 0x06, 0, 0, 0, 0, 0, 0x03, 0xE8};

// A separate-streams buffer with the given instruction-stream bytes and
// timestamp packets.
inline std::vector<uint8_t> separate_streams_buffer(const std::vector<uint8_t>& inst, const std::vector<uint8_t>& ts,
                                                    const std::vector<uint8_t>& events = {}) {
    std::vector<uint8_t> out;
    auto section = [&out](const std::vector<uint8_t>& bytes) {
        const uint32_t n = uint32_t(bytes.size());
        for (int i = 0; i < 4; i++) out.push_back(uint8_t(n >> (8 * i)));
        // Byte by byte: g++ -O3 takes an insert of a section that may be
        // empty for an overflow.
        for (const uint8_t b : bytes) out.push_back(b);
    };
    section(events);
    section(inst);
    section({});
    section(ts);
    return out;
}

// The events of a separate-streams buffer: `count` probe records at
// `offset` of the buffer's instruction-stream bytes, each the 4 bytes of
// `head` (record type, ..., as the probe's 8-byte record begins) and a 32-bit
// value (big-endian), the values rising from `value`.
inline std::vector<uint8_t> probe_records(uint32_t offset, const std::vector<uint8_t>& head, uint32_t count = 1,
                                          uint32_t value = 0) {
    std::vector<uint8_t> out;
    out.reserve(size_t(count) * 12);
    for (uint32_t n = 0; n < count; n++) {
        const uint32_t v = value + n;
        for (int i = 0; i < 4; i++) out.push_back(uint8_t(offset >> (8 * i)));
        out.insert(out.end(), head.begin(), head.begin() + 4);
        for (int i = 3; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
    }
    return out;
}

// Records of the probe's injected event `code` (record type 4); code 11 is
// an injected discontinuity, whose value is its offset in the data stream.
inline std::vector<uint8_t> probe_events(uint32_t offset, uint8_t code, uint32_t count = 1, uint32_t value = 0) {
    return probe_records(offset, {0x04, 0, code, 0}, count, value);
}

inline std::vector<uint8_t> separate_streams_buffer(const std::vector<uint8_t>& inst, bool first) {
    return separate_streams_buffer(inst, first ? kAbsoluteTimestampAtStart : std::vector<uint8_t>{});
}

// Items of a probe that separates the streams (sink 12, a trace probe).
inline const std::vector<std::string> kSeparateStreamsProbe = {
    bool_item("ETM Separate Streams", true),
    "{\"type\":3,\"scope\":0,\"name\":\"Trace Sink\",\"default_value\":\"DSTREAM\",\"value\":\"DSTREAM\","
    "\"choices\":[\"DSTREAM\"],\"choice_ints\":[12]}"};

}  // namespace etm4fixture
