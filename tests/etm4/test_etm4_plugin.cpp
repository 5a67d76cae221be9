// The ETMv4 decoder object: factory, names, capability JSON, registered
// event descriptions and PMU names, return-stack helper.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_process.h"
#include "base/gen_tmp.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"
#include "formats/json/js_value.h"
#include "formats/test_preproc_helpers.h"
#include "host/standalone/direct_driver.h"
#include "host/standalone/plugin_main.h"

namespace {

// Fills in only the architecture and the minor CPU type; every other field keeps its default, so
// each test states just what decides its case.
TracePluginInitData make_init(i32 arch, u32 minor) {
    TracePluginInitData init;
    init.arch = arch;
    init.cpu_type.cpuMinorType = minor;
    return init;
}

}  // namespace

TEST(Etm4Plugin, FactoryServesOnlyArchitecture44) {
    TracePluginInitData other = make_init(43, 0);
    // Architecture 43 is refused, and so is a null init block: the factory returns null rather
    // than a decoder. A null client is accepted below when the architecture is 44.
    EXPECT_EQ(createTracePluginETM4(nullptr, &other), nullptr);
    EXPECT_EQ(createTracePluginETM4(nullptr, nullptr), nullptr);

    TracePluginInitData init = make_init(44, 0);
    TracePlugin* p = createTracePluginETM4(nullptr, &init);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getArchName(), "ETMv4");
    // The description string is freed by the caller with gen_free, so the const is cast away only
    // to release it.
    char* desc = const_cast<char*>(p->getTargetDescription());
    EXPECT_STREQ(desc, "ETM v4 target");
    gen_free(desc);
    EXPECT_EQ(p->getBytesPerUnit(), 1u);
    delete p;
}

TEST(Etm4Plugin, HostCreatesItThroughTheRegisteredFactory) {
    // Registration must come before trace_decoder_create, which finds the ETMv4 factory through
    // it; architecture 7 matches no registered factory and yields null.
    etm4_register_plugin();
    TracePluginInitData init = make_init(44, 0);
    TracePlugin* p = trace_decoder_create(nullptr, &init);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(dynamic_cast<TracePluginETM4*>(p), nullptr);
    delete p;
    TracePluginInitData other = make_init(7, 0);
    EXPECT_EQ(trace_decoder_create(nullptr, &other), nullptr);
}

TEST(Etm4Plugin, CapabilityJsonHasExactlyTheFiveMembers) {
    etm4_register_plugin();
    // Registration also installs capabilities as the host's version-info provider, which is why
    // that pointer is compared here.
    ASSERT_EQ(version_info_provider, &TracePluginETM4::capabilities);
    JsValue* caps = TracePluginETM4::capabilities();
    ASSERT_NE(caps, nullptr);
    ASSERT_EQ(caps->count, 5u);
    const char* names[5] = {"ETM4 Plugin Supports Always Enable QTP Timestamps",
                            "ETM4 Plugin Supports Separate Streams", "ETM4 Plugin Supports 2MB Buffers",
                            "Plugin Separate Streams Version", "Plugin Supports ZP700 Periodic Flush"};
    // Members are checked by index, so their order is part of what is tested, not just their
    // presence.
    for (u32 i = 0; i < 5; i++) EXPECT_STREQ(caps->value.members[i]->name, names[i]);
    u8 b = 0;
    EXPECT_TRUE(JsValue_ObjGetBool(caps, "ETM4 Plugin Supports Separate Streams", &b));
    EXPECT_EQ(b, 1);
    u32 version = 0;
    EXPECT_TRUE(JsValue_ObjGetUint32(caps, "Plugin Separate Streams Version", &version));
    EXPECT_EQ(version, 1u);
    // The lookup checks the member's type: asking for a boolean from the numeric version member
    // fails instead of converting it.
    EXPECT_FALSE(JsValue_ObjGetBool(caps, "Plugin Separate Streams Version", &b));  // a number, not a boolean
    JsValue_Free(caps);
}

TEST(Etm4Plugin, PmuNamesByMinorCpuType) {
    struct Case {
        u32 minor;
        u32 count;
        const char* first;
        const char* last;
    } cases[] = {
        {65, 42, "Software Increment", "Data Cache High Priority Dependent Stall"},
        {73, 26, "L1 Inst Cache Refill", "TLB Memory Error"},
        {64, 26, "L1 Inst Cache Refill", "TLB Memory Error"},
        {66, 0, nullptr, nullptr},
    };
    // Minor types 73 and 64 share one 26-name table, 65 has 42 names and 66 has none. The code
    // table is read from index 1 to index count, so it holds count + 1 entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minor);
        TracePluginInitData init = make_init(44, c.minor);
        TracePluginETM4* p = new TracePluginETM4(nullptr, &init);
        // The event table takes the registered descriptions when the host
        // initialises the plug-in (whether a trace CPU loads does not matter).
        p->initialize();
        EXPECT_EQ(p->pmu_event_count, c.count);
        EXPECT_EQ(p->pmu_event_codes[0], 0);  // "None" is never registered
        if (c.count != 0) {
            // Index 1 is the first registered name and index count the last, because slot 0 is
            // kept at code 0 for "None".
            char* first = TraceEventTable_Text(p->events, u32(p->pmu_event_codes[1]));
            char* last = TraceEventTable_Text(p->events, u32(p->pmu_event_codes[c.count]));
            EXPECT_STREQ(first, c.first);
            EXPECT_STREQ(last, c.last);
            gen_free(first);
            gen_free(last);
        }
        delete p;
    }
}

TEST(Etm4Plugin, ConstructionDefaults) {
    TracePluginInitData init = make_init(44, 0);
    TracePluginETM4 p(nullptr, &init);
    EXPECT_EQ(p.num_cond_keys, 32u);
    EXPECT_EQ(p.cond_key_modulus, 32u);
    EXPECT_EQ(p.plugin_info.has_64bit_addrs, 1);
    EXPECT_EQ(p.trace_clock_loss_is_error, 1);
    // Two separate sentinel elements with the same type value; the tests tell them apart by
    // pointer only.
    ASSERT_NE(p.cancelled_sentinel, nullptr);
    ASSERT_NE(p.lost_sentinel, nullptr);
    EXPECT_NE(p.cancelled_sentinel, p.lost_sentinel);
    EXPECT_EQ(p.cancelled_sentinel->type, 22);
    EXPECT_EQ(p.lost_sentinel->type, 22);
    // Registered descriptions reach the event table when the host initialises
    // the plug-in.
    p.initialize();
    // Exception kinds are registered as exceptions, in their order.
    char* text = TraceEventTable_Text(p.events, u32(p.ev_exception[5]));
    EXPECT_STREQ(text, "Alignment");
    gen_free(text);
    // The event table is indexed by event code, and its exception flag separates exception kinds
    // from resource events.
    EXPECT_TRUE(p.events[p.ev_exception[0]].exception);
    EXPECT_FALSE(p.events[p.ev_resource[0]].exception);
}

TEST(Etm4Plugin, ClearReturnStackOnlyWhenEnabled) {
    TracePluginInitData init = make_init(44, 0);
    TracePluginETM4 p(nullptr, &init);
    // A return stack of four entries with a non-zero PC in the top slot. While return_stack_on is
    // 0, clear_return_stack leaves it untouched.
    p.stack_pcs[3] = 0x1000;
    p.stacksize = 4;
    p.sp = 4;
    p.clear_return_stack();
    EXPECT_EQ(p.stacksize, 4);  // disabled: kept
    p.return_stack_on = 1;
    p.clear_return_stack();
    EXPECT_EQ(p.stacksize, 0);
    EXPECT_EQ(p.sp, 0);
    // Clearing zeroes the stored PCs as well as the size and the stack pointer.
    EXPECT_EQ(p.stack_pcs[3], 0u);
}

TEST(Etm4Plugin, BranchDumpIsNamedPerProcessAndCreatedFresh) {
    // Two decoders (processes) never share a dump. A stale file of this
    // user's under the name is replaced; a link planted there is neither
    // followed nor removed: the dump is left out, said once, and not tried
    // again at the next first chunk.
    char tmpl[] = "/tmp/etm4dumpXXXXXX";
    // mkdtemp gives a fresh private directory. The temporary-directory hook is pointed at it so
    // the dump name lands there, and the old hook is put back at the end.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const gen_tmpdir_fn_t saved = gen_tmpdir_hook;
    static std::string s_dir;
    s_dir = dir;
    // The hook is a plain function pointer, so a capture-free lambda is needed; the directory
    // reaches it through the static string.
    gen_tmpdir_hook = [](const char*) { return s_dir.c_str(); };
    pptest::MessageCatcher messages;
    auto text_of = [](const std::string& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string path = etm4_branch_dump_path();
    EXPECT_EQ(path, dir + "/bbtest_" + std::to_string(gen_getpid()) + ".txt");
    // Each run opens the dump, writes one atom and one exception, and flushes. It then opens again
    // as a later first chunk would, and returns whether the dump is still open after that second
    // call.
    auto dump_once = [&] {
        TracePluginInitData init = make_init(44, 0);
        TracePluginETM4 p(nullptr, &init);
        p.openBranchDump();
        p.dumpAtom(true);
        p.dumpException(0x1000, 14);
        gen_output_flush(&p.branch_dump);
        p.openBranchDump();  // the next first chunk
        const bool open = p.branch_dump.isOpen();
        gen_output_close(&p.branch_dump);
        return open;
    };

    std::ofstream(path) << "stale, longer than the dump\n";
    EXPECT_TRUE(dump_once());
    // The stale text is longer than the dump, so this exact match shows the file was truncated.
    // Exception type 14 is printed in hex as 0xe.
    EXPECT_EQ(text_of(path), "E\nX 0x1000 0xe\n");
    EXPECT_TRUE(pptest::messages().empty());
    ASSERT_EQ(unlink(path.c_str()), 0);

    const std::string victim = dir + "/victim.txt";
    std::ofstream(victim) << "keep\n";
    // A symbolic link now holds the dump's name, pointing at a file that must survive unchanged.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_FALSE(dump_once());
    EXPECT_EQ(text_of(victim), "keep\n");
    struct stat st;
    EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    // Only one message, although openBranchDump ran twice: the refusal is remembered and the link
    // is not tried again.
    ASSERT_EQ(pptest::messages().size(), 1u);
    EXPECT_EQ(pptest::messages()[0].code, 3u);
    EXPECT_EQ(pptest::messages()[0].text, "Cannot create the branch dump file " + path +
                                              ": the name is taken by a link or a file not of this user's, which is "
                                              "left alone");
    gen_tmpdir_hook = saved;
    // The hook is restored before the directory and everything in it are removed.
    std::system(("rm -rf '" + dir + "'").c_str());
}
