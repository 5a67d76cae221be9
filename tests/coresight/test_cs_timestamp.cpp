// CoreSight timestamp state: the 128-bit ratio arithmetic, configuration from
// the timestamp items (frequencies, interpolated bits and their mask, probe
// periods), overflow freezing and its once-only reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "coresight/arm_config_items.h"
#include "coresight/cs_timestamp.h"
#include "coresight/test_reformatter_support.h"

using namespace cstest;

namespace {

TEST(CsTimestampMath, MulDivTable) {
    struct Case {
        u64 a, b, c;
        u64 expect;
        bool overflow;
    } cases[] = {
        {5, 10000, 1, 50000, false},
        {61, 480000, 61, 480000, false},
        // The product needs more than 64 bits but the quotient fits.
        {1ull << 62, 1000, 1000, 1ull << 62, false},
        {~0ull, ~0ull, ~0ull, ~0ull, false},
        // Upper half 2 is not below 2: overflow, lower half returned.
        {1ull << 63, 4, 2, 0, true},
        // A divisor of 0 always overflows instead of dividing.
        {7, 3, 0, 21, true},
        {0, 5, 0, 0, true},
    };
    for (const Case& c : cases) {
        u8 flag = 0;
        EXPECT_EQ(CoresightTimestampState::muldiv_overflow(c.a, c.b, c.c, &flag), c.expect) << c.a << "*" << c.b;
        EXPECT_EQ(flag != 0, c.overflow) << c.a << "*" << c.b << "/" << c.c;
    }
    EXPECT_EQ(CoresightTimestampState::gcd_u64(1000000000000ull, 100000000), 100000000u);
    EXPECT_EQ(CoresightTimestampState::gcd_u64(9, 0), 9u);
}

TEST(CsTimestampMath, FloatConvertOverflowAndHighValues) {
    u8 flag = 0;
    EXPECT_EQ(CoresightTimestampState::floatConvert(5, 10000.0, &flag), 50000u);
    EXPECT_EQ(flag, 0);
    // Values of 2^63 and more convert without going through a negative.
    const u64 big = CoresightTimestampState::floatConvert(1ull << 62, 3.0, &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(big, 3ull << 62);
    EXPECT_EQ(CoresightTimestampState::floatConvert(1ull << 62, 8.0, &flag), ~0ull);
    EXPECT_EQ(flag, 1);
}

class CsTimestampTest : public ReformatterTest {
protected:
    void SetUp() override {
        ReformatterTest::SetUp();
        ts.init();
    }
    TraceConfigItems& items() { return plugin->config_items; }
    void source(const char* choice) {
        items().addChoice(TCN_TIMESTAMPS_SOURCE, ARM_TS_SOURCE_COUNT, ARM_TS_SOURCE_CHOICES, choice,
                          ARM_TS_SOURCE_INTS);
    }
    void coresight(const char* freq) {
        source("CoreSight");
        items().addString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, freq);
    }
    int count(const std::string& text) {
        auto l = lines();
        return int(std::count(l.begin(), l.end(), text));
    }

    CoresightTimestampState ts{};
};

TEST_F(CsTimestampTest, CoreSightFrequencies) {
    struct Case {
        const char* freq;
        u64 num, den, ticks, time;
    } cases[] = {
        {"100MHz", 10000, 1, 5, 50000},
        {"1GHz", 1000, 1, 3, 3000},
        {"24MHz", 125000, 3, 3, 125000},
    };
    for (const Case& c : cases) {
        items().clear();
        coresight(c.freq);
        ts.configure(plugin, &items());
        EXPECT_EQ(ts.source, CS_TS_SOURCE_CORESIGHT) << c.freq;
        EXPECT_EQ(ts.hasTimestamps(), 1u);
        EXPECT_EQ(ts.tick_numerator, c.num) << c.freq;
        EXPECT_EQ(ts.tick_denominator, c.den) << c.freq;
        EXPECT_EQ(ts.convert(c.ticks, plugin), c.time) << c.freq;
        EXPECT_EQ(ts.frequency_unset, 0);
    }
    EXPECT_EQ(plugin->plugin_info.has_timestamps, 1);
    EXPECT_EQ(plugin->plugin_info.can_decode_in_parallel, 0);
}

TEST_F(CsTimestampTest, InterpolatedBitsScaleAndMaskTicks) {
    coresight("25MHz");
    items().addBool(TCN_PER_CORE_INTERPOLATED_TIMESTAMPS, true);
    items().addNum(TCN_MULTICORE_FIRST_CORE, 0);
    items().addNum(TCN_MULTICORE_LAST_CORE, 2);
    for (i32 c = 0; c < 3; c++) items().addCoreBool(TCN_ENABLE_TRACE, c != 2, c);
    // Core 2 has the most bits but is not traced.
    const u64 bits[3] = {2, 2, 5};
    for (i32 c = 0; c < 3; c++) items().addCoreNum(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, bits[c], c);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.interpolated_bits, 2);
    EXPECT_EQ(ts.tick_numerator, 10000u);
    EXPECT_EQ(ts.tick_denominator, 1u);
    EXPECT_EQ(ts.mask, 0u);
    EXPECT_EQ(ts.convert(4, plugin), 40000u);

    // The floating-point conversion gives the same time.
    gen_switch_set_number(XSW_CoresightTimestampIntegerMath, 0);
    EXPECT_EQ(ts.convert(4, plugin), 40000u);
    gen_switch_set_number(XSW_CoresightTimestampIntegerMath, 1);

    // A core with 1 bit while another traced core has 3, 48-bit width.
    items().setCoreNum(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, 1, 0);
    items().setCoreNum(TCN_CORESIGHT_TIMESTAMP_INTERPOLATED_BITS, 3, 1);
    EXPECT_EQ(CoresightTimestampState::maxInterpolatedBits(&items()), 3u);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.timestamp_width, 48);
    EXPECT_EQ(ts.mask, (1ull << 46) - 1);
    EXPECT_EQ(ts.applyMask(~0ull), (1ull << 46) - 1);

    // 64-bit timestamps widen the mask.
    items().addCoreNum(TCN_ETM4_TRCIDR0_TSSIZE, 8, 0);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.mask, (1ull << 62) - 1);
}

TEST_F(CsTimestampTest, ProbePeriodAndMarkers) {
    source("Trace Probe");
    items().addNum(TCN_TIMESTAMP_PERIOD_NUMERATOR, 480000);
    items().addNum(TCN_TIMESTAMP_PERIOD_DENOMINATOR, 61);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.source, CS_TS_SOURCE_PROBE);
    EXPECT_EQ(ts.convert(61, plugin), 480000u);
    EXPECT_EQ(ts.ticksToTime(122), 960000u);
    EXPECT_EQ(plugin->plugin_info.has_timestamps, 1);

    // The floating-point conversion gives the same times from the period.
    gen_switch_set_number(XSW_CoresightTimestampIntegerMath, 0);
    EXPECT_EQ(ts.convert(61, plugin), 480000u);
    EXPECT_EQ(ts.convert(6100, plugin), 48000000u);
    gen_switch_set_number(XSW_CoresightTimestampIntegerMath, 1);
}

TEST_F(CsTimestampTest, SourceWithoutTheItem) {
    // No period items: probe ticks are taken as they are, without an
    // overflow report.
    plugin->plugin_info.has_timestamps = 1;
    ts.configure(plugin, &items());
    ts.reset(true);
    EXPECT_EQ(ts.source, CS_TS_SOURCE_PROBE);
    EXPECT_EQ(ts.convert(3, plugin), 3u);
    EXPECT_EQ(ts.ticksToTime(7), 7u);
    EXPECT_TRUE(lines().empty());

    plugin->plugin_info.has_timestamps = 0;
    items().addNum(TCN_TIMESTAMP_PERIOD_NUMERATOR, 10);
    items().addNum(TCN_TIMESTAMP_PERIOD_DENOMINATOR, 1);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.source, CS_TS_SOURCE_NONE);
    EXPECT_EQ(ts.hasTimestamps(), 0u);
    plugin->plugin_info.has_timestamps = 1;
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.source, CS_TS_SOURCE_PROBE);
    EXPECT_EQ(ts.convert(3, plugin), 30u);
}

TEST_F(CsTimestampTest, OverflowFreezesTimeAndReportsOnce) {
    coresight("100MHz");
    ts.configure(plugin, &items());
    ts.reset(true);
    EXPECT_EQ(ts.convert(100, plugin), 1000000u);
    // 10000 x ticks exceeds 2^64 - 2^40.
    EXPECT_EQ(ts.convert(1ull << 60, plugin), 1000000u);
    EXPECT_EQ(ts.overflowed, 1);
    // Later conversions, even of small values, keep the last good time.
    EXPECT_EQ(ts.convert(1, plugin), 1000000u);
    EXPECT_EQ(count("Timestamp overflow. Disabling timestamp calculations."), 1);

    // A reset without its flag re-arms the report only.
    ts.reset(false);
    EXPECT_EQ(ts.convert(1, plugin), 1000000u);
    EXPECT_EQ(count("Timestamp overflow. Disabling timestamp calculations."), 2);
    ts.reset(true);
    EXPECT_EQ(ts.convert(1, plugin), 10000u);

    // The limit itself: just below 2^64 - 2^40 passes, above it overflows.
    items().setString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, "1000GHz");
    ts.configure(plugin, &items());
    ts.reset(true);
    EXPECT_EQ(ts.tick_numerator, 1u);
    const u64 limit = ~0ull - ((1ull << 40) - 1);
    EXPECT_EQ(ts.convert(limit, plugin), limit);
    EXPECT_EQ(ts.convert(limit + 1, plugin), limit);
}

TEST_F(CsTimestampTest, MissingFrequencyReportsOnceAndKeeps100MHz) {
    struct Case {
        const char* freq;
    } cases[] = {{""}, {"fast"}, {"0Hz"}, {"99999999999999999999999GHz"}};
    for (const Case& c : cases) {
        items().clear();
        clearOutput(*plugin);
        coresight(c.freq);
        ts.configure(plugin, &items());
        ts.reset(true);
        EXPECT_EQ(ts.frequency_unset, 1) << c.freq;
        EXPECT_EQ(ts.convert(5, plugin), 50000u) << c.freq;
        EXPECT_EQ(ts.convert(6, plugin), 60000u) << c.freq;
        EXPECT_EQ(count("CoreSight Timestamp Frequency is not set. Times assume a 100 MHz timestamp clock."), 1) << c.freq;
    }
    // The report can be switched off.
    GSwitch* sw = GSwitch_FindByName("TracePluginCoresightTimestampError");
    ASSERT_NE(sw, nullptr);
    GSwitch_Set(sw, 0);
    clearOutput(*plugin);
    ts.reset(true);
    ts.convert(1, plugin);
    EXPECT_EQ(count("CoreSight Timestamp Frequency is not set. Times assume a 100 MHz timestamp clock."), 0);
    GSwitch_Set(sw, 1);
}

TEST_F(CsTimestampTest, LocalClockToGlobal) {
    coresight("25MHz");
    items().addCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, "100MHz", 0);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.local_frequency_unset, 0);
    EXPECT_EQ(ts.local_numerator, 10000u);
    // Four local ticks per global tick.
    EXPECT_EQ(ts.localToGlobal(400), 100u);

    // Awkward frequencies whose ratio terms exceed 64 bits before reduction
    // still give the right ratio.
    items().setString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, "999999937Hz");
    items().setCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, "999999929Hz", 0);
    ts.configure(plugin, &items());
    EXPECT_EQ(ts.localToGlobal(999999929ull * 7), 999999937ull * 7);
}

}  // namespace
