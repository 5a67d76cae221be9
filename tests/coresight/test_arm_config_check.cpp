// Checks of a proposed change of the ARM trace configuration items and the
// frequency and ID-list parsers.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"
#include "coresight/test_arm_config_support.h"

using namespace arm_cfg_test;

namespace {

// Runs the check; returns "" when accepted, else the error text.
std::string check(const TraceConfigItems& items, const std::string& changed) {
    char* error = nullptr;
    const bool ok = TraceConfigItems_ValidateChange(changed.c_str(), &items, &error);
    std::string text = error != nullptr ? error : "";
    gen_free(error);
    EXPECT_EQ(ok, text.empty()) << changed;
    return text;
}

// A Num item holding a raw value text.
void add_num_text(TraceConfigItems& items, const std::string& name, const char* text) {
    items.addItem(TCI_NUM, name.c_str(), text, false);
}

}  // namespace

TEST(ArmConfigCheck, NumericRangesStepsAndNegativeTexts) {
    const std::string etr_msg = "ETR Size must be a multiple of 4, at least 1 KiB, and no larger than 4 GiB";
    const struct {
        std::string name;
        const char* text;
        std::string error;
    } cases[] = {
        {"ETR Size", "0x3ff", etr_msg},
        {"ETR Size", "0x402", etr_msg},
        {"ETR Size", "0x100000004", etr_msg},
        {"ETR Size", "0x400", ""},
        {"ETR Size", "0x100000000", ""},
        {"etr size", "0x3ff", "etr size must be a multiple of 4, at least 1 KiB, and no larger than 4 GiB"},
        {"ETR Base Address", "0xfffffffffffffffc", ""},
        {"ETR Base Address", "0x2", "ETR Base Address must be a multiple of 4"},
        {"ETR AXICTL", "0x100000000", "ETR AXICTL must be a 32-bit number"},
        {"CoreSight Timestamp Generation Period", "0x10000",
         "CoreSight Timestamp Generation Period must be a number between 0 and 0xffff"},
        {"Trace Invasiveness Level (Core 1)", "0x10", "Trace Invasiveness Level (Core 1) must be between 0 and 15 inclusive"},
        {"Trace Invasiveness Level (Core 1)", "15", ""},
        {"CoreSight Source ID (Core 3)", "0x70", "CoreSight Source ID (Core 3) must be between 1 and 0x6f inclusive"},
        {"CoreSight Source ID (Core 3)", "0", "CoreSight Source ID (Core 3) must be between 1 and 0x6f inclusive"},
        {"CoreSight Source ID (Core 3)", "0x6f", ""},
        {"CoreSight Source ID", "0x70", "CoreSight Source ID must be between 1 and 0x6f inclusive"},
        // A '-' in the text is rejected even where the number would pass.
        {"ETR Base Address", "-4", "ETR Base Address must be a multiple of 4"},
        {"Trace Invasiveness Level", "0x-1", "Trace Invasiveness Level must be between 0 and 15 inclusive"},
        // The upper bound of the data analysis size is the decoder's largest size.
        {"Data Analysis Size (Core 0)", "50000000", ""},
        {"Data Analysis Size (Core 0)", "50000001",
         "Data Analysis Size (Core 0) must be between 1,000 and 50,000,000 inclusive"},
        {"Data Analysis Size (Core 0)", "999",
         "Data Analysis Size (Core 0) must be between 1,000 and 50,000,000 inclusive"},
        // Items no rule names pass.
        {"Buffer Size", "-1", ""},
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        add_num_text(items, k.name, k.text);
        EXPECT_EQ(check(items, k.name), k.error) << k.name << " = " << k.text;
    }
}

// Every number the decoder keeps in a field narrower than 64 bits holds no
// more bits than the field: each ETMv4 ID-register field item, and the items
// below. The largest such number passes, one more is refused naming the item
// and the range, in the plain item and in the per-core (and per-sink) forms.
TEST(ArmConfigCheck, NumbersHoldNoMoreBitsThanTheirField) {
    struct Field {
        std::string name;
        unsigned width;
        std::string qualified;  // the item's per-core or per-sink form
    };
    std::vector<Field> fields;
    for (const EtmIdRegisterField& field : ETM4_ID_REGISTER_FIELDS)
        fields.push_back({field.item_name, field.width, core(field.item_name, 2)});
    // The WFI instruction counts are u32; the ITM and STM/IET IDs, the ITM
    // port and the multicore range bytes; the timestamp period, the trace
    // server's version and the HTM core signed 32-bit; the port sizes a
    // 32-bit mask.
    const Field others[] = {
        {TCN_INSTRUCTIONS_BEFORE_WFI, 32, ""},
        {TCN_INSTRUCTIONS_AFTER_WFI, 32, ""},
        {TCN_ITM_SOURCE_ID, 8, ""},
        {TCN_ITM_PID_PORT, 8, ""},
        {TCN_STM_CORESIGHT_ID, 8, ""},
        {TCN_IET_CORESIGHT_ID, 8, ""},
        {TCN_TIMESTAMP_PERIOD_NUMERATOR, 31, ""},
        {TCN_TIMESTAMP_PERIOD_DENOMINATOR, 31, ""},
        {TCN_MULTICORE_FIRST_CORE, 8, ""},
        {TCN_MULTICORE_LAST_CORE, 8, ""},
        {TCN_CORBEL_VERSION, 31, ""},
        {TCN_CORBEL_TSPE_MAX, 32, ""},
        {TCN_HTM_CORE, 31, core(TCN_HTM_CORE, 3)},
        {TCN_CORESIGHT_SUPPORTED_PORT_SIZES, 32, "CORESIGHT_SUPPORTED_PORT_SIZES (Sink 0x00000023)"},
    };
    fields.insert(fields.end(), std::begin(others), std::end(others));
    for (const Field& field : fields) {
        const u64 largest = (u64(1) << field.width) - 1;
        char range[64];
        snprintf(range, sizeof range, " must be %s %u-bit number, from 0 to 0x%llx", field.width == 8 ? "an" : "a",
                 field.width, static_cast<unsigned long long>(largest));
        for (const std::string& name : {field.name, field.qualified}) {
            if (name.empty()) continue;
            SCOPED_TRACE(name);
            TraceConfigItems items;
            items.addNum(name.c_str(), largest);
            EXPECT_EQ(check(items, name), "");
            items.setNum(name.c_str(), largest + 1);
            EXPECT_EQ(check(items, name), name + range);
            // A 64-bit number is not cut to the field either.
            items.setNum(name.c_str(), (u64(1) << 32) | (u64(1) << 63));
            EXPECT_EQ(check(items, name), name + range);
        }
    }
    // A name is matched whole: "numextin" begins "numextinsel" (3 bits), and
    // no field's or item's name begins an item that has none.
    TraceConfigItems items;
    items.addNum(TCN_ETM4_TRCIDR5_NUMEXTINSEL, 0xFF);
    items.addNum("ETM4: trcidr8: maxspecx", u64(1) << 40);
    items.addNum("ITM PID Ports", 0x1000);
    EXPECT_EQ(check(items, TCN_ETM4_TRCIDR5_NUMEXTINSEL),
              std::string(TCN_ETM4_TRCIDR5_NUMEXTINSEL) + " must be a 3-bit number, from 0 to 0x7");
    EXPECT_EQ(check(items, "ETM4: trcidr8: maxspecx"), "");
    EXPECT_EQ(check(items, "ITM PID Ports"), "");
}

// A change that leaves a Bool, Num or Choice item without a value (it would
// read as Off, 0 or no choice) is refused naming it; a String or Label item
// may have none.
TEST(ArmConfigCheck, AChangeLeavingAnItemWithoutAValueIsRefused) {
    const struct {
        u32 type;
        const char* name;
        std::string error;
    } cases[] = {
        {TCI_BOOL, "Timestamps", "Timestamps has no value (a Bool item needs one)"},
        {TCI_NUM, "Buffer Size", "Buffer Size has no value (a Num item needs one)"},
        {TCI_NUM, "CoreSight Source ID (Core 1)", "CoreSight Source ID (Core 1) has no value (a Num item needs one)"},
        {TCI_CHOICE, "Trace Sink", "Trace Sink has no value (a Choice item needs one)"},
        {TCI_STRING, "IET Output File", ""},
        {TCI_LABEL, "Core 0, ETM", ""},
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        items.addItem(k.type, k.name, nullptr, false);
        EXPECT_EQ(check(items, k.name), k.error) << k.name;
    }
}

TEST(ArmConfigCheck, CycleCountThresholdMinimumComesFromTheCoresIdRegister) {
    TraceConfigItems items;
    items.addCoreNum(TCN_ETM4_TRCIDR3_CCITMIN, 4, 0);
    items.addCoreNum(TCN_ETM4_TRCIDR3_CCITMIN, 0x100, 1);
    items.addCoreNum(TCN_CYCLE_COUNT_THRESHOLD, 0x20, 0);
    items.addCoreNum(TCN_CYCLE_COUNT_THRESHOLD, 0x20, 1);
    EXPECT_EQ(check(items, core(TCN_CYCLE_COUNT_THRESHOLD, 0)), "");
    EXPECT_EQ(check(items, core(TCN_CYCLE_COUNT_THRESHOLD, 1)),
              "Cycle Count Threshold (Core 1) must be between 256 and 4000 inclusive");
    items.setCoreNum(TCN_CYCLE_COUNT_THRESHOLD, 4001, 0);
    EXPECT_EQ(check(items, core(TCN_CYCLE_COUNT_THRESHOLD, 0)),
              "Cycle Count Threshold (Core 0) must be between 4 and 4000 inclusive");
}

TEST(ArmConfigCheck, UnreadableCoreNumberIsRejected) {
    TraceConfigItems items;
    EXPECT_EQ(check(items, "Cycle Count Threshold (Core x)"),
              "Failed to parse core number in changed option Cycle Count Threshold (Core x)");
}

TEST(ArmConfigCheck, FrequencyParser) {
    const struct {
        const char* text;
        bool ok;
        u64 hz;
        bool overflow;
    } cases[] = {
        {"10kHz", true, 10000, false},
        {"4GHz", true, 4000000000ull, false},
        {"1 0 kHz", true, 10000, false},  // white space among the digits
        {" 25\tMHz", true, 25000000, false},
        {"7Hz", true, 7, false},
        {"10 khz", false, 0, false},  // the unit's case matters
        {"10kHz ", false, 0, false},
        {"1000", false, 0, false},
        {"0Hz", false, 0, false},
        {"GHz", false, 0, false},
        {"", false, 0, false},
        {"12abc", false, 0, false},
        {"18446744073709551615Hz", true, ~u64(0), false},
        {"18446744073709551616Hz", false, 0, true},
        {"20000000000GHz", false, 0, true},
    };
    for (const auto& k : cases) {
        u64 hz = 0;
        bool overflow = false;
        EXPECT_EQ(TraceConfigItems_ParseFrequency(k.text, &hz, &overflow), k.ok) << k.text;
        EXPECT_EQ(overflow, k.overflow) << k.text;
        if (k.ok) {
            EXPECT_EQ(hz, k.hz) << k.text;
        }
    }
    u64 hz = 0;
    bool overflow = true;
    EXPECT_FALSE(TraceConfigItems_ParseFrequency(nullptr, &hz, &overflow));
    EXPECT_FALSE(overflow);
}

TEST(ArmConfigCheck, ClockFrequencyItems) {
    const std::string format = " must be an integer followed by Hz/kHz/MHz/GHz";
    const std::string range = " must be between 10kHz and 4GHz";
    const struct {
        const char* text;
        const char* suffix;
    } cases[] = {
        {"10kHz", ""},       {"4GHz", ""},           {"9999Hz", range.c_str()},
        {"4001MHz", range.c_str()}, {"12345678901234567890GHz", range.c_str()},
        {"10 khz", format.c_str()}, {"10kHz ", format.c_str()}, {"1000", format.c_str()},
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        items.addString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, k.text);
        const std::string expected = *k.suffix ? std::string(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY) + k.suffix : "";
        EXPECT_EQ(check(items, TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY), expected) << k.text;

        // The local clock of an auxiliary core, per core.
        TraceConfigItems aux;
        aux.addCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, "1MHz", 0);
        aux.addCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, k.text, 2);
        const std::string local = *k.suffix ? std::string(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY) + k.suffix : "";
        EXPECT_EQ(check(aux, core(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, 2)), local) << k.text;
        EXPECT_EQ(check(aux, core(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, 0)), "");
    }
    // A missing frequency item cannot be parsed.
    TraceConfigItems empty;
    EXPECT_EQ(check(empty, TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY),
              std::string(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY) + format);
}

TEST(ArmConfigCheck, IdListParser) {
    i32 count = -1;
    u8 ids[TRACE_CONFIG_MAX_IDS] = {};
    ASSERT_TRUE(TraceConfigItems_ParseIdList("0x10, 0x20,0x30", &count, ids));
    ASSERT_EQ(count, 3);
    EXPECT_EQ(ids[0], 0x10);
    EXPECT_EQ(ids[1], 0x20);
    EXPECT_EQ(ids[2], 0x30);

    ASSERT_TRUE(TraceConfigItems_ParseIdList(",,010,,+7,", &count, ids));  // empty fields skipped, octal
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 8);
    EXPECT_EQ(ids[1], 7);
    ASSERT_TRUE(TraceConfigItems_ParseIdList("0x1ff", &count, ids));  // low 8 bits
    EXPECT_EQ(ids[0], 0xff);
    ASSERT_TRUE(TraceConfigItems_ParseIdList("", &count, ids));
    EXPECT_EQ(count, 0);

    EXPECT_FALSE(TraceConfigItems_ParseIdList("1,2x", &count, ids));
    EXPECT_FALSE(TraceConfigItems_ParseIdList("1, ", &count, ids));
    EXPECT_FALSE(TraceConfigItems_ParseIdList(nullptr, &count, ids));
    EXPECT_FALSE(TraceConfigItems_ParseIdList("1", nullptr, ids));

    std::string list;
    for (int i = 1; i <= 32; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
    ASSERT_TRUE(TraceConfigItems_ParseIdList(list.c_str(), &count, ids));
    EXPECT_EQ(count, 32);
    EXPECT_EQ(ids[31], 32);
    EXPECT_FALSE(TraceConfigItems_ParseIdList((list + ",33").c_str(), &count, ids));
    EXPECT_TRUE(TraceConfigItems_ParseIdList((list + ",,").c_str(), &count, ids));  // no 33rd number
}

TEST(ArmConfigCheck, IetCoreSightIds) {
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"0x10, 0x20,0x30", ""},
        {"16,16", "IET CoreSight Ids must be unique. 16 is repeated"},
        {"5,0", "IET CoreSight Ids must be non-zero"},
        {"0x70", "112 is not a valid CoreSight Id. IET CoreSight Ids must be less than 0x70"},
        {"1,2x", "IET CoreSight Ids must be a comma-separated list of at most 32 numbers"},
        {"0x110,0x10", "IET CoreSight Ids must be unique. 16 is repeated"},  // 8-bit IDs
    };
    for (const auto& k : cases) {
        TraceConfigItems items;
        items.addString(TCN_IET_CORESIGHT_IDS, k.text);
        EXPECT_EQ(check(items, TCN_IET_CORESIGHT_IDS), k.error) << k.text;
    }
}

TEST(ArmConfigCheck, PerCoreSourceIdsMustBeUnique) {
    TraceConfigItems items;
    items.addNum(TCN_MULTICORE_FIRST_CORE, 0);
    items.addNum(TCN_MULTICORE_LAST_CORE, 2);
    items.addCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, 5, 0);
    items.addCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, 5, 1);
    items.addCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, 7, 2);
    items.addNum(TCN_CORESIGHT_SOURCE_ID, 5);
    const std::string dup = "Cores 0 and 1 cannot both have the same CoreSight Source ID";
    EXPECT_EQ(check(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 1)), dup);
    EXPECT_EQ(check(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 2)), dup);  // any per-core change looks at all
    EXPECT_EQ(check(items, TCN_CORESIGHT_SOURCE_ID), "");                 // not for the plain item

    // Only cores of the range count, and only IDs from 1 to 111.
    items.setNum(TCN_MULTICORE_FIRST_CORE, 1);
    EXPECT_EQ(check(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 1)), "");
    items.setNum(TCN_MULTICORE_FIRST_CORE, 0x100);  // cut to 8 bits: core 0 again
    EXPECT_EQ(check(items, core(TCN_CORE_CORESIGHT_SOURCE_ID, 1)), dup);
    items.setCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, 0x1000000070, 0);
    items.setCoreNum(TCN_CORE_CORESIGHT_SOURCE_ID, 0x70, 1);
    char* error = nullptr;
    EXPECT_TRUE(TraceConfigItems_CheckUniqueSourceIds(core(TCN_CORE_CORESIGHT_SOURCE_ID, 1).c_str(), &items, &error));
    EXPECT_EQ(error, nullptr);
}

TEST(ArmConfigCheck, UnavailableSinkReportsItsReason) {
    TraceConfigItems items;
    add_sink(items, "ETR", 0x23);
    EXPECT_EQ(check(items, TCN_TRACE_SINK), "");
    items.addCoreString(TCN_CORESIGHT_SINK_DISABLED_REASON, "The ETR is powered down", 0x23);
    EXPECT_EQ(check(items, TCN_TRACE_SINK), "The ETR is powered down");
    EXPECT_EQ(check(items, "trace SINK"), "The ETR is powered down");
}

// A known item given with another type than its own is refused before any
// check, naming both types: read for its own type it would be 0, Off or no
// choice, and pass the checks made for that type ("CoreSight Source ID (Core
// 0)" of 0x70 as a String passed the range check that refuses it as a Num).
TEST(ArmConfigCheck, KnownItemsOfAnotherTypeAreRefusedBeforeAnyCheck) {
    const struct {
        u32 type;
        const char* name;
        const char* text;
        std::string error;
    } cases[] = {
        {TCI_STRING, "CoreSight Source ID (Core 0)", "0x70",
         "CoreSight Source ID (Core 0) has type 1 (String), but its type is 2 (Num)"},
        {TCI_BOOL, "ETR Size", "On", "ETR Size has type 0 (Bool), but its type is 2 (Num)"},
        {TCI_LABEL, "ETM4: trcidr8: maxspec", nullptr,
         "ETM4: trcidr8: maxspec has type 4 (Label), but its type is 2 (Num)"},
        {TCI_NUM, "Trace Sink", "15", "Trace Sink has type 2 (Num), but its type is 3 (Choice)"},
        {TCI_NUM, "CoreSight Timestamp Clock Frequency", "10",
         "CoreSight Timestamp Clock Frequency has type 2 (Num), but its type is 1 (String) or 3 (Choice)"},
        {7, "Timestamps", "On", "Timestamps has type 7, but its type is 0 (Bool)"},
        // Their own types, and a name the decoder does not read.
        {TCI_NUM, "CoreSight Source ID (Core 0)", "0x6f", ""},
        {TCI_BOOL, "HSST Frame Start Bit", "On", ""},
        {TCI_NUM, "HSST Frame Start Bit", "1", ""},
        {TCI_STRING, "Cycle Period", "fast", ""},
    };
    for (const auto& c : cases) {
        TraceConfigItems items;
        items.addItem(c.type, c.name, c.text, false);
        EXPECT_EQ(check(items, c.name), c.error) << c.name;
    }
}

// The check of a whole list gives what the check of each Num item against its
// own copy of the list, brought into line with its change, gives: the same
// first item refused, with the same reason, and the same warnings (each once
// where the copies repeat them). Random lists of known and unknown items,
// duplicate names in other cases, per-core source IDs that collide, a trace
// sink with a reason it cannot be used, numbers in and out of their ranges.
TEST(ArmConfigCheck, WholeListCheckGivesWhatEachItemsOwnCheckGives) {
    u64 seed = 0x9E3779B97F4A7C15ull;
    auto next = [&](u32 n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return u32(seed % n);
    };
    // Known Num items with a number their checks take, and unknown ones.
    const struct {
        const char* name;
        const char* good;
    } nums[] = {{"ETR Size", "0x400"},
                {"ETR Base Address", "0x1000"},
                {"CoreSight Timestamp Generation Period", "0x20"},
                {"Trace Invasiveness Level (Core 1)", "15"},
                {"Cycle Count Threshold (Core 0)", "0x20"},
                {"ETM4: trcidr3: ccitmin (Core 0)", "4"},
                {"CoreSight Source ID (Core 0)", "1"},
                {"CoreSight Source ID (Core 1)", "2"},
                {"coresight source id (Core 2)", "3"},
                {"CoreSight Source ID", "0x10"},
                {"Multicore First Core", "0"},
                {"Multicore Last Core", "2"},
                {"Trace Architecture (Core 1)", "44"},
                {"ETM4: trcidr8: maxspec", "0x20"},
                {"STM CoreSight Id", "0x20"},
                {"Data Analysis Size (Core 0)", "1000"},
                {"Instructions After WFI", "0x100"},
                {"Extra", "0x100000000"}};
    const char* const values[] = {"0", "1", "2", "5", "0x20", "0x6f", "0x70", "0x3ff", "0x400", "1000", "0x100",
                                  "0xffffffff", "0x100000000", "44", "15"};
    const char* const sinks[] = {"ETB", "TPIU", "ETR"};
    const i32 sink_ints[] = {15, 0, 3};
    int refused = 0;
    for (int round = 0; round < 120; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        TraceConfigItems items;
        const int n = round == 0 ? 800 : 1 + int(next(60));
        for (int i = 0; i < n; i++) {
            switch (next(8)) {
            case 0:
                items.addItem(TCI_BOOL, next(2) ? "Enable Trace (Core 0)" : "Hands Off Trace", next(2) ? "On" : "Off",
                              false);
                break;
            case 1: {
                TraceConfigItem* sink = items.addChoice("Trace Sink", 3, sinks, sinks[next(3)], sink_ints);
                (void)sink;
                break;
            }
            case 2:
                items.addItem(TCI_STRING, "CoreSight Sink Disabled Reason (Core 3)", "the ETR is busy", false);
                break;
            default: {
                const auto& num = nums[next(sizeof nums / sizeof nums[0])];
                std::string name = num.name;
                if (next(4) == 0) name += " #" + std::to_string(next(3));  // an unknown name
                // Now and then a number its checks may refuse (none in the
                // long list, which is compared to its end).
                const bool any = round != 0 && next(40) == 0;
                items.addItem(TCI_NUM, name.c_str(), any ? values[next(sizeof values / sizeof values[0])] : num.good,
                              false);
                break;
            }
            }
        }
        // Each item as its own change, against its own copy.
        i32 want_at = -1;
        std::string want;
        std::set<std::string> want_warnings;
        {
            WarningCapture warnings;
            for (i32 i = 0; i < items.count && want_at < 0; i++) {
                const TraceConfigItem& item = items.items[i];
                if (item.type != TCI_NUM || item.value == nullptr || item.name == nullptr) continue;
                TraceConfigItems proposed(items);
                TraceConfigItems_UpdateDependencies(&proposed, item.name);
                char* error = nullptr;
                if (!TraceConfigItems_ValidateChange(item.name, &proposed, &error)) {
                    want_at = i;
                    want = error != nullptr ? error : "";
                }
                gen_free(error);
            }
            want_warnings.insert(warnings.texts().begin(), warnings.texts().end());
        }
        i32 at = -1;
        char* error = nullptr;
        std::set<std::string> got_warnings;
        bool ok = false;
        {
            WarningCapture warnings;
            ok = TraceConfigItems_ValidateItems(&items, &at, &error);
            got_warnings.insert(warnings.texts().begin(), warnings.texts().end());
        }
        EXPECT_EQ(ok, want_at < 0);
        if (!ok) {
            EXPECT_EQ(at, want_at);
        }
        EXPECT_EQ(error != nullptr ? std::string(error) : std::string(), want);
        EXPECT_EQ(got_warnings, want_warnings);
        gen_free(error);
        refused += ok ? 0 : 1;
    }
    // Both outcomes are compared, many times.
    EXPECT_GT(refused, 10);
    EXPECT_LT(refused, 100);
}

