// ARM trace hardware tables and the item queries of the ETMv4 plug-in.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "coresight/test_arm_config_support.h"

using namespace arm_cfg_test;

TEST(ArmHwTables, IdRegisterFieldsNameTheirItemsAndBits) {
    // The lookup ignores case, so this mixed-case name finds the TRCIDR3 CCITMIN record.
    const EtmIdRegisterField* f = TraceConfigItems_FindIdRegisterField("etm4: TRCIDR3: CCITMIN");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->item_name, TCN_ETM4_TRCIDR3_CCITMIN);
    EXPECT_STREQ(f->field_name, "trcidr3_ccitmin");
    EXPECT_STREQ(f->register_name, "trcidr3");
    EXPECT_EQ(f->lowest_bit, 0);
    // The field covers bits 0 to 11.
    EXPECT_EQ(f->width, 12);
    EXPECT_EQ(TraceConfigItems_FindIdRegisterField("ETM4: trcidr3: nosuch"), nullptr);

    // Every record: item name = "ETM4: <reg>: <field>", field name "<reg>_<field>",
    // a field that fits its 32-bit register, and an item name defined once.
    std::set<std::string> seen;
    // For "ETM4: trcidr3: ccitmin" the prefix is "ETM4: trcidr3: ", and the field name must then
    // be "trcidr3_ccitmin".
    for (const EtmIdRegisterField& r : ETM4_ID_REGISTER_FIELDS) {
        const std::string item = r.item_name;
        const std::string reg = r.register_name;
        const std::string prefix = "ETM4: " + reg + ": ";
        // rfind at position 0 returns 0 only when the item name starts with the prefix.
        ASSERT_EQ(item.rfind(prefix, 0), 0u) << item;
        EXPECT_EQ(std::string(r.field_name), reg + "_" + item.substr(prefix.size())) << item;
        // For CCITMIN this is 0 + 12 = 12, which is no more than 32.
        EXPECT_LE(r.lowest_bit + r.width, 32) << item;
        EXPECT_TRUE(seen.insert(item).second) << item;
        // The lookup must return the table record itself, so the test compares pointers.
        EXPECT_EQ(TraceConfigItems_FindIdRegisterField(r.item_name), &r);
    }
    EXPECT_EQ(ETM4_ID_REGISTER_FIELDS[0].item_name, std::string(TCN_ETM4_TRCIDR0_INSTP0));
    EXPECT_EQ(ETM4_ID_REGISTER_FIELDS[29].item_name, std::string(TCN_ETM4_TRCIDR13_NUMCONDSPC));
    const EtmIdRegisterField* atb = TraceConfigItems_FindIdRegisterField(TCN_ETM4_TRCIDR5_ATBTRIG);
    EXPECT_EQ(atb->lowest_bit, 22);
    // The pointer difference gives the record's index in the table: ATBTRIG is record 22 and
    // starts at bit 22.
    EXPECT_EQ(atb - ETM4_ID_REGISTER_FIELDS, 22);
}

TEST(ArmHwTables, EtmTemplateByArchitecture) {
    const struct {
        u32 arch;
        const char* label;
        const char* tree;
        const char* port_mode;
        i32 port_modes;
    } cases[] = {
        {0, "ETMv1", "ETM Config", TCN_ETMV1_PORT_MODE, 3},
        {14, "ETMv3", "ETM Config", TCN_PORT_MODE, 8},
        {24, "ETM", "ETM Config", TCN_PORT_MODE, 8},
        {32, "ETMv3", "ETM Config", TCN_PORT_MODE, 8},
        {39, "PTM", "PTM Config", TCN_PORT_MODE, 8},
        {44, "ETM4", "ETM4 Config", TCN_PORT_MODE, 8},
        {50, "ETM", "ETM Config", TCN_PORT_MODE, 8},
    };
    for (const auto& k : cases) {
        TraceConfigItemTemplate tmpl{};
        // help_key is set before the call and must come back unchanged, so filling the template
        // leaves it alone.
        tmpl.help_key = "kept";
        ASSERT_TRUE(TraceConfigItems_GetEtmTemplate(k.arch, tmpl));
        EXPECT_STREQ(tmpl.gui_label, k.label) << k.arch;
        EXPECT_STREQ(tmpl.config_file_child_tree_name, k.tree) << k.arch;
        EXPECT_STREQ(tmpl.help_key, "kept");
        // Every architecture has the same number of entries; only entry 0, the port mode, differs:
        // ETMv1 uses its own item with 3 choices, and all the others have 8.
        ASSERT_EQ(tmpl.count, ETM_TEMPLATE_ENTRY_COUNT);
        EXPECT_STREQ(tmpl.entries[0].name, k.port_mode);
        EXPECT_STREQ(tmpl.entries[0].config_name, "Port Mode");
        EXPECT_EQ(tmpl.entries[0].num_choices, k.port_modes);
    }
}

TEST(ArmHwTables, EtmTemplateMapsRecordsBothWays) {
    TraceConfigItemTemplate tmpl{};
    TraceConfigItems_GetEtmTemplate(TRACE_ARCH_ETMV3, tmpl);

    // Entries fit their records and no two overlap within a record.
    for (i32 scope : {ETM_TEMPLATE_SCOPE_CONFIG, ETM_TEMPLATE_SCOPE_CAPS}) {
        bool used[128] = {};
        for (i32 i = 0; i < tmpl.count; ++i) {
            const TraceConfigItemTemplateEntry& e = tmpl.entries[i];
            if (e.scope != scope) continue;
            ASSERT_LE(e.offset + e.size, 128) << e.name;
            for (i32 b = e.offset; b < e.offset + e.size; ++b) {
                EXPECT_FALSE(used[b]) << e.name << " byte " << b;
                used[b] = true;
            }
            if (e.type == TCI_CHOICE) {
                EXPECT_LT(e.default_value, u32(e.num_choices)) << e.name;
            }
        }
    }

    TraceConfigItems items;
    // Populate makes one item from each template entry, using the entry defaults.
    ASSERT_TRUE(TraceConfigItems_Populate(&items, &tmpl));
    EXPECT_EQ(items.count, ETM_TEMPLATE_ENTRY_COUNT);
    EXPECT_STREQ(items.gui_label, "ETMv3");
    EXPECT_EQ(value(items, TCN_PORT_SIZE), "16 bit");
    EXPECT_EQ(value(items, TCN_CORESIGHT_PORT_SIZE), "16 bit");
    EXPECT_EQ(value(items, TCN_DATA_CAPTURE), "Data Addresses and Values");
    EXPECT_EQ(value(items, TCN_PREVENT_OVERFLOW_BY), "Suppressing Data Trace");
    EXPECT_EQ(value(items, TCN_BUFFER_SIZE), "0x800000");
    EXPECT_EQ(value(items, TCN_ETMV3_PACKET_INJECTION), "On");
    EXPECT_EQ(value(items, TCN_TIMESTAMPS_SUPPORTED), "On");
    EXPECT_TRUE(hidden(items, TCN_CONTEXTID_TRACED));
    EXPECT_TRUE(hidden(items, TCN_HAS_ETB));  // capability record
    EXPECT_STREQ(items.find(TCN_USE_EMBEDDED_TRACE_BUFFER)->config_name, "Use ETB");

    // Configuration record: port size byte 11, CoreSight port width byte 36,
    // ASIC control 4 bytes at 32, buffer size 4 bytes at 20.
    u8 config[128] = {};
    config[11] = 4;   // "32 bit"
    config[36] = 8;   // "8 bit"
    // Multi-byte fields are read little-endian: 0x78 at byte 32 and 0x56 at byte 33 read back as
    // 0x5678, and 0x00, 0x10 at bytes 20 and 21 read back as 0x1000.
    config[32] = 0x78;
    config[33] = 0x56;
    config[20] = 0x00;
    config[21] = 0x10;
    config[5] = 1;    // "Data Values Only"
    config[9] = 1;    // timestamps
    ASSERT_TRUE(TraceConfigItems_FromStruct(&items, ETM_TEMPLATE_SCOPE_CONFIG, config, &tmpl));
    EXPECT_EQ(value(items, TCN_PORT_SIZE), "32 bit");
    EXPECT_EQ(value(items, TCN_CORESIGHT_PORT_SIZE), "8 bit");
    EXPECT_EQ(value(items, TCN_ASIC_CONTROL), "0x5678");
    EXPECT_EQ(value(items, TCN_BUFFER_SIZE), "0x1000");
    EXPECT_EQ(value(items, TCN_DATA_CAPTURE), "Data Values Only");
    EXPECT_EQ(value(items, TCN_TIMESTAMPS), "On");

    u8 back[128] = {};
    // Writing into a zeroed record must reproduce all 128 bytes of the one just read.
    ASSERT_TRUE(TraceConfigItems_ToStruct(&items, ETM_TEMPLATE_SCOPE_CONFIG, back, &tmpl));
    EXPECT_EQ(memcmp(config, back, sizeof config), 0);

    // Capability record: the SUPPORTED_MODES_k are 2-byte fields from 74 on.
    u8 caps[128] = {};
    // Each field is 2 bytes from byte 74 on, so SUPPORTED_MODES_k starts at 74 + 2k: k = 1 is byte
    // 76 (0x3f), and k = 7 is bytes 88 and 89, where 0x01 in the high byte gives 0x100.
    caps[76] = 0x3F;
    caps[89] = 0x01;
    caps[52] = 1;
    ASSERT_TRUE(TraceConfigItems_FromStruct(&items, ETM_TEMPLATE_SCOPE_CAPS, caps, &tmpl));
    EXPECT_EQ(value(items, TCN_SUPPORTED_MODES_1), "0x3f");
    EXPECT_EQ(value(items, TCN_SUPPORTED_MODES_7), "0x100");
    EXPECT_EQ(value(items, TCN_HAS_ETB), "Off");
}

TEST(ArmHwTables, CoreTraceAndSessionQueries) {
    TraceConfigItems items;
    // A core's trace counts as disabled only when its own "(Core N)" enable item exists and is
    // Off.
    EXPECT_FALSE(TraceConfigItems_IsCoreTraceDisabled(&items, 0));  // missing: traced
    items.addBool(TCN_ENABLE_TRACE, false);                         // a plain item does not count
    EXPECT_FALSE(TraceConfigItems_IsCoreTraceDisabled(&items, 0));
    items.addCoreBool(TCN_ENABLE_TRACE, false, 1);
    items.addCoreBool(TCN_ENABLE_TRACE, true, 2);
    EXPECT_TRUE(TraceConfigItems_IsCoreTraceDisabled(&items, 1));
    EXPECT_FALSE(TraceConfigItems_IsCoreTraceDisabled(&items, 2));

    // A core is in the session only when its session flag is On and its trace is not disabled;
    // core 1 has the flag but its trace is off.
    EXPECT_FALSE(TraceConfigItems_IsCoreInSession(&items, 2));
    items.addCoreBool(TCN_LANYARD_TRACE_SESSION, true, 2);
    EXPECT_TRUE(TraceConfigItems_IsCoreInSession(&items, 2));
    items.addCoreBool(TCN_LANYARD_TRACE_SESSION, true, 1);
    EXPECT_FALSE(TraceConfigItems_IsCoreInSession(&items, 1));
}

TEST(ArmHwTables, AbsoluteTimestampsNeedEverySessionCoresPlugin) {
    // Cores 0 and 1 each get a trace enable, a session flag and an architecture, and only the ETM4
    // plug-in support flag is On.
    auto target = [](u32 arch0, u32 arch1, bool core1_in_session) {
        TraceConfigItems items;
        items.addBool(TCN_ABSOLUTE_TIMESTAMPS, true);
        items.addNum(TCN_MULTICORE_FIRST_CORE, 0);
        items.addNum(TCN_MULTICORE_LAST_CORE, 1);
        const u32 arch[2] = {arch0, arch1};
        for (int c = 0; c < 2; ++c) {
            items.addCoreBool(TCN_ENABLE_TRACE, c == 0 || core1_in_session, c);
            items.addCoreBool(TCN_LANYARD_TRACE_SESSION, true, c);
            items.addCoreNum(TCN_TRACE_ARCHITECTURE, arch[c], c);
        }
        items.addBool(TCN_ETM4_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS, true);
        items.addBool(TCN_PTM_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS, false);
        items.addBool(TCN_ETM3_PLUGIN_SUPPORTS_ABSOLUTE_TIMESTAMPS, false);
        return items;
    };
    auto usable = [&](u32 arch0, u32 arch1, bool core1_in_session) {
        const TraceConfigItems items = target(arch0, arch1, core1_in_session);
        return TraceConfigItems_AbsoluteTimestampsUsable(&items);
    };
    // With core 1 untraced, only core 0 (44) is asked about; once core 1 is traced, 39 and 23
    // block because their plug-ins answer no, while 50 has no plug-in and does not block.
    EXPECT_TRUE(usable(44, 39, false));  // the PTM core is not traced
    EXPECT_FALSE(usable(44, 39, true));
    EXPECT_FALSE(usable(44, 23, true));  // an ETMv3 version
    EXPECT_TRUE(usable(44, 50, true));   // no plug-in to ask
    EXPECT_TRUE(usable(44, 44, true));

    TraceConfigItems off = target(44, 44, true);
    // With the main switch Off the result is false, whatever the cores allow.
    off.setBool(TCN_ABSOLUTE_TIMESTAMPS, false);
    EXPECT_FALSE(TraceConfigItems_AbsoluteTimestampsUsable(&off));
}

TEST(ArmHwTables, ProbeTimestampsAndEtrBaseAddress) {
    TraceConfigItems items;
    items.addBool(TCN_TIMESTAMPS, true);
    // With only the timestamps switch present, probe timestamps are used; once a source item
    // exists, its choice decides.
    EXPECT_TRUE(TraceConfigItems_UsesProbeTimestamps(&items));
    items.addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, "CoreSight", ARM_TS_SOURCE_INTS);
    EXPECT_FALSE(TraceConfigItems_UsesProbeTimestamps(&items));  // the source decides
    items.setChoice(TCN_TIMESTAMPS_SOURCE, "Trace Probe");
    EXPECT_TRUE(TraceConfigItems_UsesProbeTimestamps(&items));

    TraceConfigItems etr;
    add_sink(etr, "ETR @ 0x20020000", 0x20020023);
    etr.addNum(TCN_ETR_BASE_ADDRESS, 0x80000000);
    EXPECT_EQ(TraceConfigItems_GetEtrBaseAddress(&etr), 0x80000000u);
    // The per-core probe item is keyed by the sink's choice int, 0x20020023, and it overrides the
    // plain base address.
    etr.addCoreNum(TCN_ETR_BASE_ADDRESS_FROM_PROBE, 0x90000000, 0x20020023);
    EXPECT_EQ(TraceConfigItems_GetEtrBaseAddress(&etr), 0x90000000u);
    etr.addNum(TCN_ETR_BASE_ADDRESS_FROM_SECTION, 0xA0000000);
    // A section address counts only with a nonzero section size beside it.
    EXPECT_EQ(TraceConfigItems_GetEtrBaseAddress(&etr), 0x90000000u);  // the section has no size
    etr.addNum(TCN_ETR_SIZE_FROM_SECTION, 0x10000);
    // Once the section size is present, the section address wins over both the probe and the plain
    // address.
    EXPECT_EQ(TraceConfigItems_GetEtrBaseAddress(&etr), 0xA0000000u);
}

TEST(ArmHwTables, MinimumBufferSizeBySink) {
    const struct {
        bool use_sink;
        const char* sink;
        bool embedded;
        u64 section, probe, etr;
        const char* minimum;
        const char* buffer;
    } cases[] = {
        {true, "ETR @ 0x20020000", false, 0x10000, 0x40000, 0x80000, "0x10000", "0x10000"},
        {true, "ETR @ 0x20020000", false, 0, 0x40000, 0x80000, "0x40000", "0x40000"},
        {true, "ETR @ 0x20020000", false, 0, 0, 0x80000, "0x80000", "0x80000"},
        // 4 GiB, the largest ETR size the checks accept, is kept whole.
        {true, "ETR @ 0x20020000", false, 0x100000000, 0, 0x80000, "0x100000000", "0x100000000"},
        {true, "ETR @ 0x20020000", false, 0, 0x100000000, 0x80000, "0x100000000", "0x100000000"},
        {true, "ETR @ 0x20020000", false, 0, 0, 0x100000000, "0x100000000", "0x100000000"},
        // No size anywhere: the buffer size is not set to nothing.
        {true, "ETR @ 0x20020000", false, 0, 0, 0, "0x200000", "0x200000"},
        {true, "TPIU", false, 0, 0, 0, "0x100000", "0x200000"},
        {true, "Trace Probe (SWO)", false, 0, 0, 0, "0x100000", "0x200000"},
        {true, "ETF @ 0x20010000", false, 0, 0, 0, "0x200000", "0x200000"},
        {false, "", true, 0, 0, 0, "0x200000", "0x200000"},
        {false, "", false, 0, 0, 0, "0x100000", "0x200000"},
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        items.addBool(TCN_USE_TRACE_SINK, k.use_sink);
        // A case with an empty sink text adds no Trace Sink item.
        if (*k.sink) add_sink(items, k.sink, 0x23);
        items.addBool(TCN_USE_EMBEDDED_TRACE_BUFFER, k.embedded);
        items.addNum(TCN_BUFFER_SIZE, 0x200000);
        items.addNum(TCN_ETR_SIZE_FROM_SECTION, k.section);
        // The probe size is keyed by 0x23, the value add_sink gave the sink.
        items.addCoreNum(TCN_ETR_SIZE_FROM_PROBE, k.probe, 0x23);
        items.addNum(TCN_ETR_SIZE, k.etr);
        TraceConfigItems_UpdateMinimumBufferSize(&items);
        const TraceConfigItem* minimum = items.find(TCN_MINIMUM_BUFFER_SIZE);
        ASSERT_NE(minimum, nullptr) << k.sink;
        // std::hex makes the failure message show the section size in hex.
        EXPECT_STREQ(minimum->value, k.minimum) << k.sink << " " << std::hex << k.section;
        EXPECT_TRUE(minimum->hidden && minimum->temporary) << k.sink;
        EXPECT_EQ(value(items, TCN_BUFFER_SIZE), k.buffer) << k.sink;
    }

    // With "Use Trace Sink" but no sink nothing is done.
    TraceConfigItems none;
    none.addBool(TCN_USE_TRACE_SINK, true);
    TraceConfigItems_UpdateMinimumBufferSize(&none);
    // Without a sink item, no minimum item is made.
    EXPECT_EQ(none.find(TCN_MINIMUM_BUFFER_SIZE), nullptr);
}

TEST(ArmHwTables, PmuEventQueries) {
    TraceConfigItems items;
    items.addCoreBool(TCN_ARMV8A, true, 0);
    items.addCoreChoice(TCN_PMU_EVENT_1, ARM_PMU_V8_COUNT, ARM_PMU_V8_CHOICES, "TLB Memory Error", ARM_PMU_V8_INTS, 0);
    items.addCoreChoice(TCN_PMU_EVENT_0, ARM_PMU_V8_COUNT, ARM_PMU_V8_CHOICES, "None", ARM_PMU_V8_INTS, 0);
    // Event 1 of core 0 holds "TLB Memory Error", which is row 26 of the ARMv8 table, with the
    // choice int 29.
    EXPECT_EQ(TraceConfigItems_GetPmuEvent(&items, 1, 0), 29);
    EXPECT_TRUE(TraceConfigItems_PmuEventSet(&items, 1, 0));
    EXPECT_TRUE(TraceConfigItems_PmuEventUnset(&items, 0, 0));
    // A missing item counts as unset, and a missing event resource reads as 0.
    EXPECT_TRUE(TraceConfigItems_PmuEventUnset(&items, 3, 0));  // no such item
    EXPECT_EQ(TraceConfigItems_GetPmuEvent(&items, 9, 0), 0);    // no such event resource

    // PmuEventIndex maps an event number back to a row of the core's table; a number with no row
    // gives row 0, "None".
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 29, 0), 26);
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 30, 0), 0);
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 4, 0), 1);
    items.addCoreBool(TCN_ARMV7AR, true, 1);
    // Core 1 is ARMv7-A/R, so its table is used: 51 gives row 42, 16 gives row 7, and 10 falls in
    // the gap of 10 to 15.
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 51, 1), 42);
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 16, 1), 7);
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 10, 1), 0);  // in the gap of the ARMv7-A/R table
    // Core 0 still uses the ARMv8 table, which has no row for 51.
    EXPECT_EQ(TraceConfigItems_PmuEventIndex(&items, 51, 0), 0);  // beyond the ARMv8-A table
}
