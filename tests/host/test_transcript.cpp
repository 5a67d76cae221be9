// The initialisation file (its records, reading and writing), building a
// decoder and its stand-alone client from it, and a session recorded into a
// transcript and replayed, run as a real process (tools/hostfix).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_shm.h"
#include "base/gen_str.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/standalone/direct_driver.h"
#include "host/test_direct_driver_decoder.h"
#include "host/test_temp_dir.h"
#include "host/standalone/transcript.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

using driver_test::DriverTestDecoder;

namespace {

std::string tempDir() { return host_test::makeTempDir("xscripttest"); }

std::string readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string compact(const JsValue* v) {
    UTStrBuf text;
    JsValue_Write(&text, v);
    return text.c_str() ? text.c_str() : "";
}

// An application information with one address space 5 holding one range.
const char* kAppInfoJson =
    "{\"tid_write_address\":4660,\"as_info\":[{\"_aid_tcs_id.num\":5,\"_aid_tcs_id.type\":8,\"name\":\"kernel\","
    "\"mem_range_info\":[{\"addr\":4096,\"size\":256}]}]}";

// A complete record with every owned part filled.
struct FullRecord {
    TracePluginInitData init;
    TraceConfigItems items;
    TraceAppInfo app;
    TracePluginInit rec;

    explicit FullRecord(i32 arch = driver_test::kTestArch) {
        init.arch = arch;
        init.core_num = 2;
        init.os_config_name = gen_strdup("os.cfg");
        init.corbel_tspe_max = 9;
        init.scheduler_end_addr = 0xFFFF000000001000ull;
        items.addNum("Test Base", 0x4000);
        items.addBool("Flag", true);
        UTString error;
        JsValue* js = JsParse(kAppInfoJson, &error);
        EXPECT_TRUE(js && app.fromJSON(js));
        JsValue_Free(js);
        rec.init_data = &init;
        rec.app_info = &app;
        rec.config.tgt_options = &items;
        rec.config.utdl_string = gen_strdup("utdl text");
        rec.config.reconstruction_aggressiveness = 2;
        rec.config.display_raw_packets = 1;
        rec.config.max_gap_set = 1;
        rec.config.max_gap = 77;
        rec.config.raw_packets_text_dir = gen_strdup("/tmp/raw");
        rec.exec_name = gen_strdup("prog.elf");
        rec.num_symbols = 1;
        rec.symbol_start_addrs = static_cast<u64*>(gen_calloc_checked(1, sizeof(u64)));
        rec.symbol_end_addrs = static_cast<u64*>(gen_calloc_checked(1, sizeof(u64)));
        rec.symbol_start_addrs[0] = 0x2000;
        rec.symbol_end_addrs[0] = 0x2010;
    }
    void setSwitches(const std::vector<std::pair<const char*, bool>>& settings) {
        rec.num_xswitches = (u32)settings.size();
        rec.xswitch_names = static_cast<char**>(gen_calloc_checked(settings.size(), sizeof(char*)));
        rec.xswitch_values = static_cast<u8*>(gen_calloc_checked(settings.size(), 1));
        for (size_t i = 0; i < settings.size(); i++) {
            rec.xswitch_names[i] = gen_strdup(settings[i].first);
            rec.xswitch_values[i] = settings[i].second ? 1 : 0;
        }
    }
};

TEST(TracePluginInitTest, SavedFileLoadsBackWhole) {
    const std::string dir = tempDir();
    const std::string path = dir + "/init.json";
    FullRecord full;
    full.setSwitches({{"TraceDecodeTranscriptFull", true}, {"TraceTSSmoothing", false}});
    ASSERT_TRUE(full.rec.save(path.c_str()));
    const std::string text = readFile(path);
    EXPECT_NE(text.find('\n'), std::string::npos) << "written in indented form";

    TracePluginInitRecords records;
    TracePluginInit& back = records.init;
    const TracePluginInitData& init = records.init_data;
    const TraceConfigItems& items = records.items;
    const TraceAppInfo& app = records.app_info;
    ASSERT_TRUE(back.load(path.c_str()));

    EXPECT_STREQ(back.exec_name, "prog.elf");
    ASSERT_EQ(back.num_symbols, 1u);
    EXPECT_EQ(back.symbol_start_addrs[0], 0x2000u);
    EXPECT_EQ(back.symbol_end_addrs[0], 0x2010u);
    ASSERT_EQ(back.num_xswitches, 2u);
    EXPECT_STREQ(back.xswitch_names[1], "TraceTSSmoothing");
    EXPECT_EQ(back.xswitch_values[0], 1);
    EXPECT_EQ(back.xswitch_values[1], 0);

    EXPECT_EQ(init.arch, driver_test::kTestArch);
    EXPECT_EQ(init.core_num, 2);
    EXPECT_STREQ(init.os_config_name, "os.cfg");
    EXPECT_EQ(init.scheduler_end_addr, 0xFFFF000000001000ull);
    EXPECT_EQ(init.corbel_is_x86_64, 1) << "set on reading";

    EXPECT_STREQ(back.config.utdl_string, "utdl text");
    EXPECT_STREQ(back.config.raw_packets_text_dir, "/tmp/raw");
    EXPECT_EQ(back.config.reconstruction_aggressiveness, 2);
    EXPECT_EQ(back.config.display_raw_packets, 1);
    EXPECT_EQ(back.config.max_gap_set, 1);
    EXPECT_EQ(back.config.max_gap, 77u);
    EXPECT_TRUE(items.equals(full.items));

    JsValue* a = app.toJSON();
    JsValue* b = full.app.toJSON();
    EXPECT_EQ(compact(a), compact(b));
    JsValue_Free(a);
    JsValue_Free(b);
}

TEST(TracePluginInitTest, UnreadableFilesAndWritesFail) {
    const std::string dir = tempDir();
    TracePluginInitRecords records;
    TracePluginInit& rec = records.init;
    EXPECT_FALSE(rec.load((dir + "/missing.json").c_str()));
    EXPECT_FALSE(rec.load(dir.c_str())) << "a directory cannot be read as a file";

    FullRecord full;
    EXPECT_FALSE(full.rec.save((dir + "/no/such/dir/init.json").c_str()));
    full.rec.init_data = nullptr;
    EXPECT_FALSE(full.rec.save((dir + "/init.json").c_str()));
}

// Switch arrays that differ in length are used up to the shorter; symbol
// arrays keep their lengths.
TEST(TracePluginInitTest, SwitchArraysOfDifferentLengthsUseTheShorterSymbolArraysKeepTheirLengths) {
    const std::string dir = tempDir();
    const std::string path = dir + "/init.json";
    writeFile(path,
              "{\"symbol_start_addrs\":[1,2,3],\"symbol_end_addrs\":[9],\"xswitch_names\":[\"A\"],"
              "\"xswitch_values\":[true,false],\"init_data\":{\"arch\":5},\"config_data\":{\"tgt_options\":"
              "{\"gui_label\":null}},\"app_info\":{}}");
    TracePluginInitRecords records;
    TracePluginInit& rec = records.init;
    const TracePluginInitData& init = records.init_data;
    ASSERT_TRUE(rec.load(path.c_str()));
    // The decoder refuses symbol arrays of different lengths when they are
    // handed to it (which end belongs to which start is not known): both
    // lengths are kept for it.
    EXPECT_EQ(rec.num_symbols, 3u);
    EXPECT_EQ(rec.num_symbol_ends, 1u);
    EXPECT_EQ(rec.symbol_end_addrs[0], 9u);
    EXPECT_EQ(rec.num_xswitches, 1u);
    EXPECT_EQ(init.arch, 5);
}

// A mistake in an initialisation file is refused with a reason that names it;
// nothing is read, and the process goes on (no assertion, no dump).
TEST(TracePluginInitTest, MistakesAreRefusedWithTheirReason) {
    const std::string dir = tempDir();
    const std::string fifo = dir + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good_config = "\"config_data\":{\"tgt_options\":{\"gui_label\":null}}";
    struct Case {
        const char* name;
        std::string text;  // written to a file, unless path is given
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"no such file", "", dir + "/missing.json", "does not exist"},
        {"a directory", "", dir, "is a directory, not a regular file"},
        {"a FIFO (would block for ever)", "", fifo, "is a FIFO, not a regular file"},
        {"a device", "", "/dev/null", "is a character device, not a regular file"},
        {"empty file", "", "", "not a JSON text"},
        {"truncated JSON", "{\"init_data\":", "", "not a JSON text"},
        {"not an object", "[1,2]", "", "must be an object, not an array"},
        {"missing init_data", "{" + good_config + ",\"app_info\":{}}", "", "missing member \"init_data\""},
        {"missing config_data", "{\"init_data\":{},\"app_info\":{}}", "", "missing member \"config_data\""},
        {"config_data without items", "{\"init_data\":{},\"config_data\":{\"max_gap\":1},\"app_info\":{}}", "",
         "\"config_data\": missing member \"tgt_options\""},
        {"missing app_info", "{\"init_data\":{}," + good_config + "}", "", "missing member \"app_info\""},
        {"arch as a string", "{\"init_data\":{\"arch\":\"44\"}," + good_config + ",\"app_info\":{}}", "",
         "\"init_data\": \"arch\" must be an integer from -2147483648 to 2147483647, not the string \"44\""},
        {"core_num too large", "{\"init_data\":{\"core_num\":1099511627776}," + good_config + ",\"app_info\":{}}", "",
         "\"core_num\" must be an integer"},
        {"flag as a number", "{\"init_data\":{\"bigendian\":1}," + good_config + ",\"app_info\":{}}", "",
         "\"bigendian\" must be true or false"},
        {"negative max_gap",
         "{\"init_data\":{},\"config_data\":{\"max_gap\":-1,\"tgt_options\":{\"gui_label\":null}},\"app_info\":{}}", "",
         "\"config_data\": \"max_gap\" must be an integer from 0 to 4294967295, not the integer -1"},
        {"item without a name",
         "{\"init_data\":{},\"config_data\":{\"tgt_options\":{\"gui_label\":null,\"items\":[{\"type\":2}]}},"
         "\"app_info\":{}}",
         "", "\"items\"[0]: missing member \"name\""},
        {"item value as a number",
         "{\"init_data\":{},\"config_data\":{\"tgt_options\":{\"gui_label\":null,\"items\":[{\"type\":2,\"name\":"
         "\"CoreSight Source ID\",\"value\":16}]}},\"app_info\":{}}",
         "", "(\"CoreSight Source ID\"): \"value\" must be a string, not the integer 16"},
        // The escape of a NUL once was dropped: the item's value was read as
        // "0x10" (and a kept NUL would have cut it to "0x1").
        {"item value holding a NUL",
         "{\"init_data\":{},\"config_data\":{\"tgt_options\":{\"gui_label\":null,\"items\":[{\"type\":2,\"name\":"
         "\"CoreSight Source ID\",\"value\":\"0x1\\u00000\"}]}},\"app_info\":{}}",
         "", "\\u0000 (a NUL character) is not accepted in a string, got '\"0x1\\u00000\"'"},
        {"symbol address as a string",
         "{\"symbol_start_addrs\":[\"0x10\"],\"init_data\":{}," + good_config + ",\"app_info\":{}}", "",
         "\"symbol_start_addrs\"[0] must be an integer"},
        {"memory range address as a string",
         "{\"init_data\":{}," + good_config + ",\"app_info\":{\"as_info\":[{\"mem_range_info\":[{\"addr\":\"0\"}]}]}}", "",
         "\"app_info\": \"as_info\"[0]: \"mem_range_info\"[0]: \"addr\" must be an integer"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path;
        if (path.empty()) {
            path = dir + "/bad" + std::to_string(i++) + ".json";
            writeFile(path, c.text);
        }
        TracePluginInitRecords records;
        TracePluginInit& rec = records.init;
        const TracePluginInitData& init = records.init_data;
        const TraceConfigItems& items = records.items;
        std::string why;
        EXPECT_FALSE(rec.load(path.c_str(), &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(init.arch, 0) << "nothing is read";
        EXPECT_EQ(items.count, 0);
    }
}

// ---------------------------------------------------------------------------
// Building the client from an initialisation file

TEST(CreateFromInitFileTest, UnknownArchitectureGivesNoClientButAppliesSwitches) {
    const std::string dir = tempDir();
    const std::string path = dir + "/init.json";
    FullRecord full(44);  // no decoder for it in this program
    full.setSwitches({{"NoSuchSwitchName", true}, {"TraceDecodeTranscriptFull", true}});
    ASSERT_TRUE(full.rec.save(path.c_str()));
    gen_switch_table_init();  // the switch names
    gen_switch_values[XSW_TraceDecodeTranscriptFull] = 0;
    EXPECT_EQ(TracePluginDirect::createFromInitFile(path.c_str(), UT_NO_HANDLE, UT_NO_HANDLE, UT_NO_HANDLE), nullptr);
    EXPECT_EQ(gen_switch_values[XSW_TraceDecodeTranscriptFull], 1) << "the known switch after the unknown one is set";
    gen_switch_values[XSW_TraceDecodeTranscriptFull] = 0;

    EXPECT_EQ(TracePluginDirect::createFromInitFile((dir + "/missing.json").c_str(), UT_NO_HANDLE, UT_NO_HANDLE,
                                                    UT_NO_HANDLE),
              nullptr);
}

TEST(CreateFromInitFileTest, BuildsAConfiguredDecoderWithItsClient) {
    driver_test::registerDriverTestDecoder();
    const std::string dir = tempDir();
    const std::string path = dir + "/init.json";
    FullRecord full;
    ASSERT_TRUE(full.rec.save(path.c_str()));

    TracePluginDirect* client =
        TracePluginDirect::createFromInitFile(path.c_str(), UT_NO_HANDLE, UT_NO_HANDLE, UT_NO_HANDLE);
    ASSERT_NE(client, nullptr);
    DriverTestDecoder* decoder = dynamic_cast<DriverTestDecoder*>(client->plugin);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->interface, client);
    EXPECT_STREQ(decoder->exec_name, "prog.elf");
    EXPECT_EQ(decoder->init_data.core_num, 2);
    // Configured from "config_data".
    EXPECT_GE(decoder->configure_count, 1);
    EXPECT_EQ(decoder->config_items.getNum("Test Base"), 0x4000u);
    EXPECT_STREQ(decoder->utdl_string, "utdl text");
    EXPECT_EQ(decoder->max_gap, 77u);
    // The symbol answers: start address, and the size from the end address.
    u64 size = 0;
    EXPECT_EQ(decoder->getSymbolAddr("test_symbol", &size), 0x2000u);
    EXPECT_EQ(size, 0x10u);
    // The application information, with its update announced.
    EXPECT_GE(decoder->app_info_updates, 1);
    ASSERT_EQ(decoder->app_info.num_address_spaces, 1);
    EXPECT_EQ(decoder->app_info.tid_write_address, 4660u);

    delete client;
    delete decoder;
}

// The transcript's "init.json" is the text the client was built from, even
// when the file is replaced after it was read: by another initialisation
// file, or by one larger than a message may be (sparse, 3 GiB), which is
// neither read nor copied.
TEST(CreateFromInitFileTest, TranscriptKeepsTheTextThatWasRead) {
    driver_test::registerDriverTestDecoder();
    struct Case {
        const char* replacement;
        bool huge;
    };
    for (const Case& c : {Case{"another initialisation file", false}, Case{"a 3 GiB sparse file", true}}) {
        SCOPED_TRACE(c.replacement);
        const std::string dir = tempDir();
        const std::string path = dir + "/init.json";
        const std::string xscript = dir + "/transcript";
        ASSERT_EQ(mkdir(xscript.c_str(), 0700), 0);
        FullRecord full;
        ASSERT_TRUE(full.rec.save(path.c_str()));
        const std::string original = readFile(path);

        std::string text;
        std::string why;
        TracePluginDirect* client =
            TracePluginDirect::createFromInitFile(path.c_str(), UT_NO_HANDLE, UT_NO_HANDLE, UT_NO_HANDLE, &why, &text);
        ASSERT_NE(client, nullptr) << why;
        EXPECT_EQ(text, original);

        const std::string other = dir + "/other.json";
        if (c.huge) {
            writeFile(other, original);
            ASSERT_EQ(truncate(other.c_str(), off_t(3) << 30), 0);
        } else {
            full.rec.config.max_gap = 78;
            ASSERT_TRUE(full.rec.save(other.c_str()));
        }
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);

        TracePlugin::setupTranscript(xscript.c_str(), text, client);
        client->finishOutputs();
        gen_output_close(&xscript_rawdata_out);
        EXPECT_TRUE(TracePlugin::finishTranscript(client));
        EXPECT_EQ(readFile(xscript + "/init.json"), original);
        EXPECT_NE(access((xscript + "/incomplete").c_str(), F_OK), 0);

        TracePlugin* decoder = client->plugin;
        delete client;
        delete decoder;
        unlink(path.c_str());  // the sparse file is not left to the clean-up
    }
}

// ---------------------------------------------------------------------------
// Recording and replay as a real process

#ifdef HOSTFIX_PLUGIN_PATH

struct RawSegment {
    u32 key = 0;
    u8* base = nullptr;
    explicit RawSegment(const std::vector<u8>& bytes) {
        const i32 id = twk_shmseg_create(&key, TS_TRANSFER_BUF_SIZE, 1);
        EXPECT_GE(id, 0);
        base = static_cast<u8*>(twk_shmseg_attach(id, 0));
        EXPECT_NE(base, nullptr);
        if (base) memcpy(base, bytes.data(), bytes.size());
    }
    ~RawSegment() {
        if (base) twk_shmseg_detach(base);
    }
};

std::string decodeMessage(u32 key, u32 count, bool first) {
    char text[512];
    snprintf(text, sizeof text,
             "{\"msg\":\"Decode\",\"params\":{\"shm_key\":%u,\"packet_offset\":0,\"num_packets\":%u,"
             "\"max_packets\":%u,\"first_chunk\":%s,\"real_first_chunk\":%s,\"last_chunk\":false}}\n",
             key, count, count, first ? "true" : "false", first ? "true" : "false");
    return text;
}

// The lines of the program's standard output, each message without the
// output buffer's segment key (a new segment, so a new key, in every run).
std::vector<std::string> messagesWithoutKeys(const std::string& out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        UTString error;
        JsValue* v = JsParse(line.c_str(), &error);
        EXPECT_NE(v, nullptr) << line;
        if (!v) continue;
        JsValue* params = nullptr;
        if (JsValue_ObjGet(v, "params", &params)) JsValue_ObjRemove(params, "shm_key", nullptr);
        lines.push_back(compact(v));
        JsValue_Free(v);
    }
    return lines;
}

int run(const std::string& command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TranscriptReplayTest, ReplayReproducesTheRecordedSession) {
    const std::string dir = tempDir();
    const std::string init_path = dir + "/start.json";
    const std::string xscript = dir + "/transcript";
    ASSERT_EQ(mkdir(xscript.c_str(), 0700), 0);
    FullRecord full;
    full.setSwitches({{"TraceDecodeTranscriptFull", true}});
    full.rec.config.display_raw_packets = 0;
    ASSERT_TRUE(full.rec.save(init_path.c_str()));

    std::string messages;
    {
        RawSegment first({1, 2, 3, 0xFE});
        RawSegment second({7, 0xFD, 9});
        messages += decodeMessage(first.key, 4, true);
        messages += "{\"msg\":\"ShmDone\",\"shm_key\":0}\n";
        // Split messages and one without a newline behind it.
        messages += "{\"msg\":\"Configure\",\"params\":{\"tgt_options\":{\"items\":[{\"type\":2,\"name\":\"Test Base\","
                    "\"value\":\"0x9000\"}],\"gui_label\":null}}}";
        messages += "{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":[{\"_aid_tcs_id.num\":1,"
                    "\"_aid_tcs_id.type\":8},{\"_aid_tcs_id.num\":2,\"_aid_tcs_id.type\":8}]}}\n";
        messages += decodeMessage(second.key, 3, false);
        writeFile(dir + "/input.json", messages);

        ASSERT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -init_file " + init_path + " -transcript_dir " + xscript +
                      " < " + dir + "/input.json > " + dir + "/recorded.txt 2> " + dir + "/recorded.err"),
                  0);
    }
    // The segments are gone now: replay needs only the transcript, which
    // was written whole and so carries no "incomplete" mark.
    EXPECT_NE(access((xscript + "/incomplete").c_str(), F_OK), 0);

    const std::string recorded = readFile(dir + "/recorded.txt");
    const std::vector<std::string> recorded_lines = messagesWithoutKeys(recorded);
    ASSERT_EQ(recorded_lines.size(), 4u) << recorded << readFile(dir + "/recorded.err");
    EXPECT_NE(recorded_lines[0].find("NotifyUserOfTraceProblem"), std::string::npos);
    EXPECT_NE(recorded_lines[1].find("DecodeResponse"), std::string::npos);
    EXPECT_NE(recorded_lines[2].find("PrintToCommandPane"), std::string::npos);
    EXPECT_NE(recorded_lines[3].find("DecodeResponse"), std::string::npos);

    // The transcript: the initialisation file, the input as received, one
    // raw-data record per decode and the output of both decodes.
    EXPECT_EQ(readFile(xscript + "/init.json"), readFile(init_path));
    EXPECT_EQ(readFile(xscript + "/messages.json"), messages);
    const std::string data = readFile(xscript + "/data.bin");
    ASSERT_GE(data.size(), 8u);
    const u32 first_count = (u8)data[0] | ((u8)data[1] << 8) | ((u8)data[2] << 16) | ((u32)(u8)data[3] << 24);
    ASSERT_GE(data.size(), 4u + first_count + 4u);
    EXPECT_EQ(data.substr(4, 4), std::string("\x01\x02\x03\xFE", 4));
    const u32 second_count = (u8)data[4 + first_count] | ((u8)data[5 + first_count] << 8);
    EXPECT_EQ(data.size(), 8u + first_count + second_count);
    EXPECT_EQ(data.substr(8 + first_count, 3), std::string("\x07\xFD\x09", 3));

    const std::string output = readFile(xscript + "/output.bin");
    ASSERT_EQ(output.size(), 7 * sizeof(TS_Packet));
    const TS_Packet* packets = reinterpret_cast<const TS_Packet*>(output.data());
    EXPECT_EQ(packets[0].address, 0x4000u + 0x2000u + 0x100u + 4u * 1);
    // After Configure and AppInfoUpdated: the new base and two address spaces.
    EXPECT_EQ(packets[4].address, 0x9000u + 0x2000u + 0x200u + 4u * 7);

    // Replay: the same messages and the same output, byte for byte.
    ASSERT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + xscript + " < /dev/null > " + dir +
                  "/replayed.txt 2> " + dir + "/replayed.err"),
              0)
        << readFile(dir + "/replayed.err");
    EXPECT_EQ(messagesWithoutKeys(readFile(dir + "/replayed.txt")), recorded_lines);
    EXPECT_EQ(readFile(xscript + "/replay_output.bin"), output);
}

TEST(TranscriptReplayTest, ModesReportAnUnusableStart) {
    const std::string dir = tempDir();
    // An initialisation file for an architecture without a decoder.
    FullRecord full(44);
    ASSERT_TRUE(full.rec.save((dir + "/init.json").c_str()));
    EXPECT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -init_file " + dir + "/init.json < /dev/null > " + dir +
                  "/out.txt 2> " + dir + "/err.txt"),
              1);
    EXPECT_EQ(readFile(dir + "/err.txt"), "Failed to initialize from " + dir +
                                              "/init.json: \"init_data\": \"arch\" 44 is no trace architecture "
                                              "this program decodes\n");
    EXPECT_EQ(readFile(dir + "/out.txt"), "");

    // Replay of such a transcript, and of a directory without the files.
    EXPECT_NE(run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + dir + " < /dev/null > /dev/null 2> " + dir +
                  "/err.txt"),
              0);
    EXPECT_NE(readFile(dir + "/err.txt").find("Failed to initialize from " + dir + "/init.json"), std::string::npos);

    FullRecord usable;
    const std::string xscript = dir + "/partial";
    ASSERT_EQ(mkdir(xscript.c_str(), 0700), 0);
    ASSERT_TRUE(usable.rec.save((xscript + "/init.json").c_str()));
    EXPECT_NE(run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + xscript + " < /dev/null > " + dir + "/out2.txt 2> " +
                  dir + "/err2.txt"),
              0);
    // Diagnostics of the stand-alone modes always go to standard error.
    EXPECT_NE(readFile(dir + "/err2.txt").find("Failed to open " + xscript + "/messages.json: does not exist"),
              std::string::npos);
    EXPECT_EQ(readFile(dir + "/out2.txt"), "");
}

// The output buffer keys of a recorded session ("output_keys.txt", one a
// buffer made): a replay whose file cannot be used says so, naming it and
// what is wrong, and ends with exit code 1; one without the file replays as
// transcripts recorded before it were (ShmDone frees the buffer in use
// first), and one whose file holds the keys replays as the session went.
TEST(TranscriptReplayTest, AnUnusableFileOfOutputKeysIsNamed) {
    const std::string dir = tempDir();
    const std::string init_path = dir + "/start.json";
    const std::string xscript = dir + "/transcript";
    FullRecord full;
    full.setSwitches({{"TraceDecodeTranscriptFull", true}});
    full.rec.config.display_raw_packets = 0;
    ASSERT_TRUE(full.rec.save(init_path.c_str()));
    {
        RawSegment raw({1, 2, 3});
        writeFile(dir + "/input.json", decodeMessage(raw.key, 3, true) + decodeMessage(raw.key, 3, true));
        ASSERT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -init_file " + init_path + " -transcript_dir " + xscript +
                      " < " + dir + "/input.json > /dev/null 2> " + dir + "/recorded.err"),
                  0)
            << readFile(dir + "/recorded.err");
    }
    const std::string keys = xscript + "/output_keys.txt";
    const std::string recorded = readFile(keys);
    // The two packet buffers, made at the first decode.
    ASSERT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 2) << recorded;
    const std::string first = recorded.substr(0, recorded.find('\n') + 1);
    struct Case {
        const char* what;
        std::function<void()> make;
        int exit_code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"as recorded", [] {}, 0, ""},
        {"missing", [&] { unlink(keys.c_str()); }, 0, ""},
        {"a line that is no key", [&] { writeFile(keys, first + "12x\n"); }, 1,
         "Cannot take the key of output buffer 2 of the recorded session from " + keys +
             ": its line is not a key (a decimal number below 2^32 on a line of its own)"},
        {"a key past 2^32", [&] { writeFile(keys, "4294967296\n" + first); }, 1,
         "Cannot take the key of output buffer 1 of the recorded session from " + keys + ": its line is not a key"},
        {"one key short", [&] { writeFile(keys, first); }, 1,
         "Cannot take the key of output buffer 2 of the recorded session from " + keys + ": it ends before it"},
        {"a key left over", [&] { writeFile(keys, recorded + first); }, 1,
         "is inconsistent: " + keys + " holds the keys of more output buffers than the replay made (2)"},
        {"a FIFO", [&] {
             unlink(keys.c_str());
             ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
         },
         1,
         "The output buffer keys of the recorded session, " + keys + ", is a FIFO, not a regular file"},
    };
    const std::string output = readFile(xscript + "/output.bin");
    ASSERT_EQ(output.size(), 6 * sizeof(TS_Packet));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(keys.c_str());
        writeFile(keys, recorded);
        c.make();
        EXPECT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + xscript + " < /dev/null > /dev/null 2> " + dir +
                      "/replayed.err"),
                  c.exit_code)
            << readFile(dir + "/replayed.err");
        if (!c.said.empty()) {
            EXPECT_NE(readFile(dir + "/replayed.err").find(c.said), std::string::npos) << readFile(dir + "/replayed.err");
        }
        // The decodes themselves are replayed all the same.
        EXPECT_EQ(readFile(xscript + "/replay_output.bin"), output);
    }
    unlink(keys.c_str());
}

// A replay whose last decode answers Finished but leaves bytes of its trace
// over in the answer's end offset says that it stopped before the end of its
// trace, naming the bytes left, and ends with exit code 1; one that takes
// every byte ends as usual.
TEST(TranscriptReplayTest, FinishedDecodeThatLeavesTraceOverIsNamed) {
    struct Case {
        std::string raw;
        int exit_code;
        std::string said;
    } cases[] = {
        {std::string("\x01\x02\x03\x04\x05", 5), 0, ""},
        {std::string("\x01\x02\x03\xFC\x05", 5), 1,
         "stopped before the end of its trace: its last decode ended with stop reason 1 (Finished), yet its answer's "
         "end offset leaves 2 bytes of the trace undecoded; it decoded 3 of the 5 bytes of trace it was given, and 3 "
         "packets were written to "},
    };
    for (const Case& c : cases) {
        const std::string dir = tempDir();
        FullRecord full;
        full.rec.config.display_raw_packets = 0;
        ASSERT_TRUE(full.rec.save((dir + "/init.json").c_str()));
        writeFile(dir + "/messages.json",
                  "{\"msg\":\"Decode\",\"params\":{\"shm_key\":1,\"packet_offset\":0,\"num_packets\":5,"
                  "\"max_packets\":5,\"first_chunk\":true,\"real_first_chunk\":true,\"last_chunk\":true}}\n");
        writeFile(dir + "/data.bin", std::string("\x05\x00\x00\x00", 4) + c.raw);
        EXPECT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + dir + " < /dev/null > " + dir + "/out.txt 2> " +
                      dir + "/err.txt"),
                  c.exit_code)
            << readFile(dir + "/err.txt");
        const std::string err = readFile(dir + "/err.txt");
        if (c.said.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find("The replay of " + dir + " " + c.said + dir + "/replay_output.bin"), std::string::npos)
                << err;
        EXPECT_NE(readFile(dir + "/out.txt").find("\"stop_reason\" : 1"), std::string::npos);
    }
}

// A link planted at the name of a file that recording or replay writes is
// never written through. A hard link to a file elsewhere is replaced by the
// new file, which is then the same as in a run without the link; a symbolic
// link is refused (named on standard error, exit code 1) and left as it is.
// The file elsewhere keeps its bytes, and no temporary file stays behind.
TEST(TranscriptReplayTest, LinksPlantedAtOutputNamesAreNeverWrittenThrough) {
    const std::string dir = tempDir();
    const std::string init_path = dir + "/start.json";
    FullRecord full;
    full.setSwitches({{"TraceDecodeTranscriptFull", true}});
    full.rec.config.display_raw_packets = 0;
    ASSERT_TRUE(full.rec.save(init_path.c_str()));
    RawSegment raw({1, 2, 3, 0xFE});
    writeFile(dir + "/input.json", decodeMessage(raw.key, 4, true));
    const std::string plugin = HOSTFIX_PLUGIN_PATH;
    auto record = [&](const std::string& xscript) {
        return run(plugin + " -init_file " + init_path + " -transcript_dir " + xscript + " < " + dir +
                   "/input.json > /dev/null 2> " + xscript + ".err");
    };
    auto replay = [&](const std::string& xscript) {
        return run(plugin + " -replay " + xscript + " < /dev/null > /dev/null 2> " + xscript + ".err");
    };

    // What the files hold when no link is in the way.
    const std::string clean = dir + "/clean";
    ASSERT_EQ(record(clean), 0) << readFile(clean + ".err");
    ASSERT_EQ(replay(clean), 0) << readFile(clean + ".err");
    const std::vector<std::string> recorded = {"data.bin", "init.json", "messages.json", "output.bin",
                                               "output_keys.txt"};
    ASSERT_EQ(host_test::dirEntries(clean), (std::vector<std::string>{"data.bin", "init.json", "messages.json", "output.bin",
                                                        "output_keys.txt", "replay_output.bin"}));
    // The keys of the output buffers differ from run to run, their number
    // does not.
    auto same = [](const std::string& f, const std::string& a, const std::string& b) {
        if (f != "output_keys.txt") return a == b;
        return std::count(a.begin(), a.end(), '\n') == std::count(b.begin(), b.end(), '\n');
    };
    ASSERT_GT(readFile(clean + "/output.bin").size(), 0u);

    const std::string elsewhere = tempDir();
    const std::string outside = elsewhere + "/outside";
    int n = 0;
    for (const char* name : {"init.json", "messages.json", "data.bin", "output.bin", "output_keys.txt", "incomplete",
                             "replay_output.bin"}) {
        const bool replaying = strcmp(name, "replay_output.bin") == 0;
        for (bool hard : {true, false}) {
            SCOPED_TRACE(std::string(name) + (hard ? ", hard link" : ", symbolic link"));
            const std::string xscript = dir + "/t" + std::to_string(n++);
            ASSERT_EQ(mkdir(xscript.c_str(), 0700), 0);
            if (replaying) {
                for (const std::string& f : recorded) writeFile(xscript + "/" + f, readFile(clean + "/" + f));
            }
            writeFile(outside, "outside bytes");
            const std::string planted = xscript + "/" + name;
            ASSERT_EQ(hard ? link(outside.c_str(), planted.c_str()) : symlink(outside.c_str(), planted.c_str()), 0);

            const int code = replaying ? replay(xscript) : record(xscript);
            const std::string err = readFile(xscript + ".err");
            EXPECT_EQ(readFile(outside), "outside bytes");
            struct stat st;
            ASSERT_EQ(stat(outside.c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u) << "the planted hard link is gone";
            if (hard) {
                EXPECT_EQ(code, 0) << err;
                for (const std::string& f : recorded)
                    EXPECT_TRUE(same(f, readFile(xscript + "/" + f), readFile(clean + "/" + f))) << f;
                if (replaying) {
                    EXPECT_EQ(readFile(xscript + "/replay_output.bin"), readFile(clean + "/replay_output.bin"));
                }
                std::vector<std::string> expected = recorded;
                if (replaying) expected.push_back("replay_output.bin");
                EXPECT_EQ(host_test::dirEntries(xscript), expected) << "the mark is gone, no temporary file stays";
            } else {
                EXPECT_EQ(code, 1) << err;
                EXPECT_NE(err.find(planted), std::string::npos) << err;
                EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
                ASSERT_EQ(lstat(planted.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays as it was";
                for (const std::string& f : host_test::dirEntries(xscript)) EXPECT_NE(f[0], '.') << f << " left behind";
            }
            unlink(outside.c_str());
        }
    }
}

// -transcript_dir makes its directory when it is missing (mode 0755 less the
// umask: its owner alone may write it) and records into it; a regular file or a link
// that leads nowhere in its place is refused, named on standard error with
// exit code 1, and nothing is made through the link.
TEST(TranscriptReplayTest, AMissingTranscriptDirectoryIsMade) {
    const std::string dir = tempDir();
    const std::string init_path = dir + "/start.json";
    FullRecord full;
    ASSERT_TRUE(full.rec.save(init_path.c_str()));
    const std::string input = "{\"msg\":\"ShmDone\",\"shm_key\":0}\n";
    writeFile(dir + "/input.json", input);
    auto record = [&](const std::string& xscript) {
        return run(std::string(HOSTFIX_PLUGIN_PATH) + " -init_file " + init_path + " -transcript_dir " + xscript +
                   " < " + dir + "/input.json > /dev/null 2> " + dir + "/err.txt");
    };

    const std::string made = dir + "/made";
    ASSERT_EQ(record(made), 0) << readFile(dir + "/err.txt");
    struct stat st;
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    EXPECT_EQ(readFile(made + "/init.json"), readFile(init_path));
    EXPECT_EQ(readFile(made + "/messages.json"), input);
    EXPECT_EQ(host_test::dirEntries(made),
              (std::vector<std::string>{"data.bin", "init.json", "messages.json", "output_keys.txt"}));

    const std::string file = dir + "/file";
    writeFile(file, "a file");
    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {file, "it is not a directory"},
        {dangling, "it is a symbolic link that leads nowhere"},
        {dir + "/missing/deeper", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(record(c.path), 1);
        EXPECT_NE(readFile(dir + "/err.txt").find("Cannot record the transcript in " + c.path + ": " + c.why),
                  std::string::npos)
            << readFile(dir + "/err.txt");
    }
    EXPECT_EQ(readFile(file), "a file");
    EXPECT_NE(lstat((dir + "/nowhere").c_str(), &st), 0) << "nothing made through the link";
    EXPECT_NE(lstat((dir + "/missing").c_str(), &st), 0);
}

// The permission bits of path (07777 when it cannot be read).
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A transcript of an initialisation file (with the bits init_mode, when
// given) and one ShmDone read from a file (with the bits input_mode)
// recorded by the test decoder into dir (made, or recorded again, under the
// shell command prefix): the program's exit code.
int recordSmallTranscript(const std::string& work, const std::string& dir, const std::string& prefix = "",
                          mode_t init_mode = 0, mode_t input_mode = 0644) {
    const std::string init_path = work + "/start.json";
    FullRecord full;
    EXPECT_TRUE(full.rec.save(init_path.c_str()));
    if (init_mode != 0) {
        EXPECT_EQ(chmod(init_path.c_str(), init_mode), 0);
    }
    writeFile(work + "/input.json", "{\"msg\":\"ShmDone\",\"shm_key\":0}\n");
    EXPECT_EQ(chmod((work + "/input.json").c_str(), input_mode), 0);
    return run(prefix + HOSTFIX_PLUGIN_PATH + " -init_file " + init_path + " -transcript_dir " + dir + " < " + work +
               "/input.json > /dev/null 2> " + work + "/record.err");
}

// The transcript's directory, where the recording makes it, and every file
// of the transcript (and the replay's output beside them) may be written by
// their owner alone whatever the umask, also where a recording replaces a
// file of the owner's that others could write. With umask 000 a transcript
// was once open to all (its directory 0777, its files 0666), so that another
// user could put an init.json of theirs in it for the owner's replay.
TEST(TranscriptReplayTest, ATranscriptIsWritableByItsOwnerAloneWhateverTheUmask) {
    const std::string dir = tempDir();
    const std::vector<std::string> recorded = {"data.bin", "init.json", "messages.json", "output_keys.txt"};
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "umask %03o; ", unsigned(mask));
        SCOPED_TRACE(prefix);
        const std::string xscript = dir + "/umask" + std::to_string(mask);
        ASSERT_EQ(recordSmallTranscript(dir, xscript, prefix), 0) << readFile(dir + "/record.err");
        ASSERT_EQ(run(std::string(prefix) + HOSTFIX_PLUGIN_PATH + " -replay " + xscript + " < /dev/null > /dev/null 2> " +
                      dir + "/replay.err"),
                  0)
            << readFile(dir + "/replay.err");
        EXPECT_EQ(modeOf(xscript), 0755 & ~mask);
        std::vector<std::string> files = recorded;
        files.push_back("replay_output.bin");
        EXPECT_EQ(host_test::dirEntries(xscript), files);
        for (const std::string& f : files) EXPECT_EQ(modeOf(xscript + "/" + f), 0644 & ~mask) << f;

        // Recorded again over files of the owner's that all may write.
        for (const std::string& f : files) ASSERT_EQ(chmod((xscript + "/" + f).c_str(), 0666), 0);
        ASSERT_EQ(recordSmallTranscript(dir, xscript, prefix), 0) << readFile(dir + "/record.err");
        for (const std::string& f : recorded) EXPECT_EQ(modeOf(xscript + "/" + f), 0644u) << f;
    }
}

// The transcript's copies of the files the run read are no more readable
// than those files: "init.json" than the initialisation file, and
// "messages.json" than the file standard input was read from (it once
// ended 0644 whatever that file's bits). A private one stays private, and
// one its group may read gives its group no more.
TEST(TranscriptReplayTest, ATranscriptsCopiesAreNoMoreReadableThanTheFilesRead) {
    const std::string dir = tempDir();
    const struct {
        mode_t init, input;
    } cases[] = {{0644, 0644}, {0640, 0644}, {0600, 0644}, {0644, 0640}, {0644, 0600}, {0640, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "initialisation file " << std::oct << c.init << ", input " << c.input);
        const std::string xscript = dir + "/init" + std::to_string(c.init) + "_input" + std::to_string(c.input);
        ASSERT_EQ(recordSmallTranscript(dir, xscript, "umask 022; ", c.init, c.input), 0)
            << readFile(dir + "/record.err");
        EXPECT_EQ(modeOf(xscript + "/init.json"), c.init);
        EXPECT_EQ(modeOf(xscript + "/messages.json"), c.input);
        EXPECT_EQ(modeOf(xscript + "/data.bin"), 0644u) << "made from no segment";
    }
}

// In a transcript directory that others than its owner can write (the
// user's own too, as umask 000 once made it), a replay reads no file or
// link that another user put there: anyone who may write the directory may
// have put one there, naming as its program file one that only this user
// may read, whose decode the replay would write out. Files and links of its
// user's own are read, a link followed. Where only the owner may write the
// directory, any file in it is read as before. Each refusal names the file
// and why (exit code 255: the replay does not start).
TEST(TranscriptReplayTest, AReplayReadsNoFileOfAnotherUsersWhereOthersCanWrite) {
    const std::string dir = tempDir();
    const std::string original = dir + "/original";
    ASSERT_EQ(recordSmallTranscript(dir, original), 0) << readFile(dir + "/record.err");
    const bool root = geteuid() == 0;
    enum Kind { Own, Link, Nobody, NobodysLink };
    const std::string someone = "in a directory that others can write, who may have put it there";
    const std::string link = "is a symbolic link of user nobody's (uid 65534) in a directory that others can write, "
                             "which is not followed";
    struct Case {
        const char* what;
        mode_t dir_mode;
        const char* file;
        Kind kind;
        std::string refusal;  // "" when the replay runs
    } cases[] = {
        {"own files where all may write", 0777, "init.json", Own, ""},
        {"own files where the group may write", 0770, "data.bin", Own, ""},
        {"a link to an own file as init.json where all may write", 0777, "init.json", Link, ""},
        {"nobody's link to an own file as init.json where all may write", 0777, "init.json", NobodysLink,
         "Failed to initialize from %/init.json: " + link},
        {"a link to an own file as messages.json where the owner alone writes", 0755, "messages.json", Link, ""},
        {"nobody's init.json where all may write", 0777, "init.json", Nobody,
         "Failed to initialize from %/init.json: is user "},
        {"nobody's data.bin where the group may write", 0775, "data.bin", Nobody,
         "Failed to open %/data.bin: is user "},
        {"nobody's init.json where the owner alone writes", 0755, "init.json", Nobody, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.kind == Nobody || c.kind == NobodysLink) && !root) continue;  // a file of another user needs root
        const std::string copy = dir + "/copy" + std::to_string(n++);
        ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
        for (const std::string& f : host_test::dirEntries(original)) writeFile(copy + "/" + f, readFile(original + "/" + f));
        const std::string path = copy + "/" + c.file;
        if (c.kind == Link || c.kind == NobodysLink) {
            ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
            ASSERT_EQ(symlink((std::string(c.file) + ".real").c_str(), path.c_str()), 0);
            if (c.kind == NobodysLink) {
                ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
            }
        } else if (c.kind == Nobody) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(copy.c_str(), c.dir_mode), 0);
        const int status =
            run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + copy + " < /dev/null > /dev/null 2> " + dir + "/err.txt");
        const std::string err = readFile(dir + "/err.txt");
        if (c.refusal.empty()) {
            EXPECT_EQ(status, 0) << err;
            continue;
        }
        EXPECT_EQ(status, 255) << err;
        std::string refusal = c.refusal;
        refusal.replace(refusal.find('%'), 1, copy);
        EXPECT_NE(err.find(refusal), std::string::npos) << err;
        if (c.kind == Nobody) {
            EXPECT_NE(err.find("65534"), std::string::npos) << err;
            EXPECT_NE(err.find(someone), std::string::npos) << err;
        }
        EXPECT_NE(access((copy + "/replay_output.bin").c_str(), F_OK), 0) << "no output is made";
    }
}

// A replay of a transcript whose recording was cut before its files were
// written (it keeps its "incomplete" mark) says that the transcript is
// incomplete beside the file that is missing (exit code 255); one without
// the mark only names the file. It once said only that init.json did not
// exist.
TEST(TranscriptReplayTest, AReplayOfATranscriptCutBeforeItsFilesSaysItIsIncomplete) {
    const std::string dir = tempDir();
    FullRecord full;
    struct Case {
        const char* what;
        bool marked, init;
        const char* says;  // after the directory
    } cases[] = {
        {"marked, nothing else", true, false, "/init.json: does not exist; the transcript "},
        {"marked, init.json alone", true, true, "/messages.json: does not exist; the transcript "},
        {"nothing at all", false, false, "/init.json: does not exist\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string xscript = dir + "/cut" + std::to_string(n++);
        ASSERT_EQ(mkdir(xscript.c_str(), 0700), 0);
        if (c.marked) writeFile(xscript + "/incomplete", "");
        if (c.init) {
            ASSERT_TRUE(full.rec.save((xscript + "/init.json").c_str()));
        }
        EXPECT_EQ(run(std::string(HOSTFIX_PLUGIN_PATH) + " -replay " + xscript + " < /dev/null > /dev/null 2> " + dir +
                      "/err.txt"),
                  255);
        const std::string err = readFile(dir + "/err.txt");
        EXPECT_NE(err.find(xscript + c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("is incomplete") != std::string::npos, c.marked) << err;
    }
}

#endif  // HOSTFIX_PLUGIN_PATH

}  // namespace
