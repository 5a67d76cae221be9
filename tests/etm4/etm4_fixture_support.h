// Shared by the fixture tests: reading a fixture's files, copying its
// stand-alone session into a temporary directory and decoding trace frames
// through the plug-in host in chunks, each continued from the end cookie of
// the one before, as the trace server does.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/gen_dirs.h"
#include "formats/json/js_value.h"
#include "host/decode/decode_records.h"
#include "host/decode/ts_packet.h"
#include "host/plugin/trace_plugin.h"
#include "host/standalone/direct_driver.h"
#include "util/ut_string.h"

#include "etm4/etm4_plugin.h"

namespace etm4fixture {

inline std::string fixture_path(const std::string& name, const char* file) {
    return std::string(ETM4_FIXTURE_DIR) + "/" + name + "/" + file;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Copies the session files into a fresh directory, pointing the program
// file at the fixture's ELF; edit_init, when given, changes the text of the
// initialisation file first.
inline std::string make_session_dir(const std::string& name,
                                    const std::function<void(std::string&)>& edit_init = {}) {
    char tmpl[] = "/tmp/etm4fixXXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d)
        return "";
    const std::string dir = d;
    std::string init = read_text(fixture_path(name, "init.json"));
    const std::string elf = fixture_path(name, "demo.elf");
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
        init.replace(p, 10, "\"" + elf + "\"");
    if (edit_init)
        edit_init(init);
    std::ofstream(dir + "/init.json") << init;
    std::ofstream(dir + "/messages.json") << read_text(fixture_path(name, "messages.json"));
    std::vector<uint8_t> data = read_bytes(fixture_path(name, "data.bin"));
    std::ofstream(dir + "/data.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                             std::streamsize(data.size()));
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

// Stands between the decoder and the stand-alone client: keeps the end
// cookie of each decode for the next one and passes everything on.
class CookieKeeper : public TracePluginInterface {
public:
    explicit CookieKeeper(TracePluginDirect* c) : client(c) {}
    void sendDecodeResponse(DecodeResult* r) override {
        cookie = r->end_cookie_str ? r->end_cookie_str : "";
        client->sendDecodeResponse(r);
    }
    void printToCommandPane(bool error, const char* text) override { client->printToCommandPane(error, text); }
    void printToCommandPaneOnce(int type, const char* text) override { client->printToCommandPaneOnce(type, text); }
    void notifyUserOfTraceProblem(const char* m, const char* key) override { client->notifyUserOfTraceProblem(m, key); }
    void sendAddTaskInfo(const TraceTaskInfo* task) override { client->sendAddTaskInfo(task); }
    TracePluginDirect* client;
    std::string cookie;
};

// Decodes the raw frames through the host in a child process (the host ends
// the process on a fatal error), in chunks of `chunk` bytes (0: one chunk),
// each chunk after the first starting from the end cookie of the one before
// as the trace server does; the output packets of all chunks in order.
// edit_init as for make_session_dir.
inline std::vector<TS_Packet> decode_in_chunks(const std::string& name, const std::vector<uint8_t>& raw, size_t chunk,
                                               const std::function<void(std::string&)>& edit_init = {}) {
    const std::string dir = make_session_dir(name, edit_init);
    EXPECT_FALSE(dir.empty());
    EXPECT_EXIT(
        {
            gen_setprogdir(ETM4_PROGRAM_DIR);
            etm4_register_plugin();
            TracePluginDirect* client = TracePluginDirect::createFromInitFile(
                (dir + "/init.json").c_str(), UT_NO_HANDLE, open("/dev/null", O_WRONLY), UT_NO_HANDLE);
            if (client == nullptr)
                std::exit(2);
            client->setOutputFile((dir + "/out.bin").c_str());
            CookieKeeper keeper(client);
            client->plugin->interface = &keeper;
            client->plugin->plugin_info.can_decode_in_parallel = 1;
            const size_t step = chunk ? chunk : raw.size();
            for (size_t at = 0; at < raw.size(); at += step) {
                DecodeInfo info;
                info.raw_data = raw.data() + at;
                info.raw_length = u32(std::min(step, raw.size() - at));
                info.first_chunk = info.real_first_chunk = at == 0;
                info.last_chunk = at + step >= raw.size();
                UTString error;
                info.start_cookie = at == 0 ? nullptr : JsParse(keeper.cookie.c_str(), &error);
                client->plugin->decode(&info);
                info.freeCookies();
            }
            std::exit(0);  // the exit handlers remove the output buffers' segments
        },
        testing::ExitedWithCode(0), "");
    std::vector<TS_Packet> packets = read_packets(dir + "/out.bin");
    std::system(("rm -rf '" + dir + "'").c_str());
    return packets;
}

}  // namespace etm4fixture
