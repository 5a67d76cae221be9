// Shared fixture of the operating-system trace helper tests: a minimal
// decoder on one heap packet buffer, symbol and task set-up, and readers of
// the packets produced.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "host/ostrace/os_trace_helper.h"
#include "host/decode/packet_buffer.h"
#include "host/model/target_model.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"

namespace ostest {

class TestPlugin : public TracePlugin {
public:
    explicit TestPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "test"; }
    const char* getTargetDescription() override { return "test"; }
    u32 getBytesPerUnit() override { return 1; }
    void decodeChunk(DecodeInfo*, DecodeResult*) override {}
};

// Messages of the library captured while a test runs.
inline std::vector<std::string>& messages() {
    static std::vector<std::string> m;
    return m;
}
inline void capture_hook(u32 code, const char* format, va_list args) {
    char* text = gen_vsprintf_alloc(format, args);
    messages().push_back(std::to_string(code) + ":" + (text ? text : ""));
    gen_free(text);
}

class OsTraceTest : public testing::Test {
protected:
    void SetUp() override {
        gen_switch_table_init();
        messages().clear();
        saved_hook = gen_message_hook;
        gen_message_hook = capture_hook;
        init.cpu_type.cpuMajorType = 24;
        init.corbel_tspe_max = 255;  // the trace server knows every event
    }
    void TearDown() override {
        tp.reset();
        gen_message_hook = saved_hook;
        removeFiles();
        if (!dir.empty()) rmdir(dir.c_str());
    }
    // Removes the files (and directories) the test placed so far.
    void removeFiles() {
        for (const std::string& f : files) std::remove(f.c_str());
        files.clear();
    }

    // The plug-in, with the kernel's AddressSpace and task ids on.
    void make() {
        tp = std::make_unique<TestPlugin>(&init);
        tp->plugin_info.output_buffer_size = 1024 * 32;
        tp->createPacketRing(false);
        tp->packet_ring->reset();
        tp->last_inst_timestamp = TS_NO_TIMESTAMP;
        tp->trigger_packet_idx = 0xFFFFFFFFu;
        tp->curr_tid = 0xFFFFFFFF;
        tp->plugin_info.has_tids = 1;
        tp->corbel_version = 7;  // raw text packets are understood
        addSpace(0, "kernel", nullptr, false);
        addTask(0, 0xFFFFFFFE, "System");
    }

    // Appends an AddressSpace (the model is copied to keep its arrays whole).
    TraceAddressSpaceInfo* addSpace(u64 aid, const char* name, const char* exec, bool isVirtual) {
        TraceAppInfo info;
        info.copy(tp->app_info);
        TraceAddressSpaceInfo* spaces = new TraceAddressSpaceInfo[info.num_address_spaces + 1];
        for (i32 i = 0; i < info.num_address_spaces; i++) spaces[i] = info.as_info[i];
        TraceAddressSpaceInfo& as = spaces[info.num_address_spaces];
        as._aid_tcs_id = TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE);
        as.name = gen_strdup(name);
        as.host_exec_name = exec ? gen_strdup(exec) : nullptr;
        as.is_virtual = isVirtual ? 1 : 0;
        delete[] info.as_info;
        info.as_info = spaces;
        info.num_address_spaces++;
        tp->app_info.copy(info);
        return &tp->app_info.as_info[tp->app_info.num_address_spaces - 1];
    }
    void addTask(u64 aid, u64 tid, const char* name = "task") {
        TraceTaskInfo t;
        t.set(aid, tid, 0, name, false);
        tp->app_info.addTask(t);
    }
    const TraceTaskInfo* task(u64 tid) const { return tp->app_info.findTask(TCS_ID(tid, TCS_ENTITY_THREAD)); }

    // Gives a registered symbol (registering it when needed) its address.
    void resolve(const char* name, u64 address, u64 size = 0) {
        TracePluginSymbol* s = find(name);
        if (s == nullptr) {
            tp->addSymbolToLookup(name);
            s = find(name);
        }
        s->address = address;
        s->size = size;
    }
    TracePluginSymbol* find(const char* name) {
        for (TracePluginSymbol* s = tp->symbols_to_lookup; s; s = s->next)
            if (gen_strieq(s->name, name)) return s;
        return nullptr;
    }
    // Registered symbol names, oldest first.
    std::vector<std::string> symbolNames() {
        std::vector<std::string> v;
        for (TracePluginSymbol* s = tp->symbols_to_lookup; s; s = s->next) v.insert(v.begin(), s->name);
        return v;
    }

    std::vector<TS_Packet> out() const {
        const TS_Packet_Buf* b = tp->packet_ring;
        return std::vector<TS_Packet>(b->packets(), b->packets() + b->packetCount());
    }
    // A compact trace of the packets: "P<tid hex>" for PID packets (low 32
    // bits), "E<n>" for events, "S" for strings, "R" for raw text; others
    // left out.
    std::string trace() const {
        std::string s;
        for (const TS_Packet& p : out()) {
            char buf[40];
            buf[0] = 0;
            if (p.type == TS_PKT_PID)
                std::snprintf(buf, sizeof buf, "P%llx ", static_cast<unsigned long long>(p.u.pid.tid & 0xFFFFFFFFu));
            else if (p.type == TS_PKT_EVENT)
                std::snprintf(buf, sizeof buf, "E%u ", p.u.event);
            else if (p.type == TS_PKT_STRING)
                std::snprintf(buf, sizeof buf, "S ");
            else if (p.type == TS_PKT_RAW_TRACE && (p.u.raw_trace_packet.size & TS_RAW_FIRST_PIECE))
                std::snprintf(buf, sizeof buf, "R ");
            s += buf;
        }
        if (!s.empty()) s.pop_back();
        return s;
    }
    // The texts of the String packets, pieces joined.
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        for (const TS_Packet& p : out()) {
            const char* d = reinterpret_cast<const char*>(p.u.rawdata);
            if (p.type == TS_PKT_STRING) v.emplace_back(d, strnlen(d, 16));
            if (p.type == TS_PKT_STRING_CONT && !v.empty()) v.back().append(d, strnlen(d, 16));
        }
        return v;
    }
    void clearOutput() { tp->packet_ring->reset(); }

    static TS_Packet inst(u64 address, u8 is16 = 0, u32 opcode = 0) {
        TS_Packet p{};
        p.type = TS_PKT_INST;
        p.address = address;
        p.u.instr.is16bit = is16;
        p.u.instr.opcode = opcode;
        p.u.instr.executed = 1;
        return p;
    }
    void run(OSTraceHelper* h, u64 address) {
        TS_Packet p = inst(address);
        h->instructionExecuted(&p);
    }

    // Sets a feature switch by name (it must be declared in the library).
    // The lookup only sees registered records: register the linked ones
    // first, as the program start-up does, so that the result does not
    // depend on whether an earlier test happened to read a switch.
    static void setSwitch(const char* name, u8 value) {
        GSwitch_RegisterAll();
        GSwitch* sw = GSwitch_FindByName(name);
        ASSERT_NE(sw, nullptr) << name;
        GSwitch_Set(sw, value);
    }

    // The errors (code 3) among the messages.
    static std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& m : messages())
            if (m.rfind("3:", 0) == 0) out.push_back(m);
        return out;
    }

    bool hasMessage(const char* part) const {
        for (const std::string& m : messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

    // A file of the test, removed at the end; returns its path.
    std::string writeFile(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        files.push_back(path);
        return path;
    }
    // A configuration file that is there but cannot be used, in each of its
    // shapes, and the reason the helpers' error gives for it.
    enum class Unusable { Empty, CommentsOnly, Directory, Fifo };
    struct UnusableShape {
        Unusable shape;
        const char* what;
        const char* reason;
    };
    static constexpr UnusableShape kUnusable[] = {
        {Unusable::Empty, "empty", "it holds no settings"},
        {Unusable::CommentsOnly, "comments only", "it holds no settings"},
        {Unusable::Directory, "a directory", "is a directory, not a regular file"},
        {Unusable::Fifo, "a FIFO", "is a FIFO, not a regular file"},
    };
    // Puts such a file at path, removed at the end; returns the path.
    std::string placeUnusable(const std::string& path, Unusable shape) {
        switch (shape) {
        case Unusable::Empty: return writeFile(path, "");
        case Unusable::CommentsOnly: return writeFile(path, "# nothing\n\n   # here either\n");
        case Unusable::Directory: EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path; break;
        case Unusable::Fifo: EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
        }
        files.push_back(path);
        return path;
    }
    // A fresh directory-unique stem for the program ELF of the test.
    std::string stem(const char* name) {
        return testing::TempDir() + "ostrace_" + std::to_string(getpid()) + "_" + name;
    }
    // A directory of this process (with a trailing '/'), removed at the end:
    // for files the plug-in looks for beside the program ELF under fixed
    // names, which other test processes running at the same time must not
    // see or remove.
    std::string privateDir() {
        if (dir.empty()) {
            dir = testing::TempDir() + "ostrace_" + std::to_string(getpid()) + "_dir";
            EXPECT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
        }
        return dir + "/";
    }

    TracePluginInitData init;
    std::unique_ptr<TestPlugin> tp;
    gen_message_fn_t saved_hook{};
    std::vector<std::string> files;
    std::string dir;  // privateDir(), once made
};

}  // namespace ostest
