// Checks of a proposed change of the ARM trace configuration items, and the
// frequency and ID-list parsers they share with the timestamp and IET set-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "coresight/arm_config_internal.h"
#include "coresight/arm_config_items.h"
#include "coresight/arm_hw_tables.h"

GSWITCH_DECLARE(ReportHWTraceUnavailableKey, 1);

namespace {

// Largest "Data Analysis Size" the decoder uses (it reduces larger values to
// this), so the largest the check accepts.
constexpr u64 kMaxDataAnalysisSize = 50000000;

struct RangeRule {
    const char* name;
    u64 minimum;
    u64 maximum;
    const char* minimum_item;  // the minimum is this item's number; may be null
    u32 step;
    u8 per_core;               // matches every name that begins with `name`
    const char* message;       // formatted with the changed name (and the minimum)
};

const RangeRule kRangeRules[] = {
    {TCN_ETR_SIZE, 0x400, 0x100000000ull, nullptr, 4, 0,
     "%s must be a multiple of 4, at least 1 KiB, and no larger than 4 GiB"},
    {TCN_ETR_BASE_ADDRESS, 0, ~u64(0), nullptr, 4, 0, "%s must be a multiple of 4"},
    {TCN_ETR_AXICTL, 0, 0xFFFFFFFFu, nullptr, 1, 0, "%s must be a 32-bit number"},
    {TCN_CORESIGHT_TIMESTAMP_GENERATION_PERIOD, 0, 0xFFFF, nullptr, 1, 0,
     "%s must be a number between 0 and 0xffff"},
    {TCN_DATA_ANALYSIS_SIZE, 1000, kMaxDataAnalysisSize, nullptr, 1, 1,
     "%s must be between 1,000 and 50,000,000 inclusive"},
    {TCN_TRACE_INVASIVENESS_LEVEL, 0, 15, nullptr, 1, 1, "%s must be between 0 and 15 inclusive"},
    {TCN_CYCLE_COUNT_THRESHOLD, 0, 4000, TCN_ETM4_TRCIDR3_CCITMIN, 1, 1, "%s must be between %d and 4000 inclusive"},
    {TCN_CORE_CORESIGHT_SOURCE_ID, 1, 0x6F, nullptr, 1, 1, "%s must be between 1 and 0x6f inclusive"},
};

// Items whose numbers the decoder keeps in fields narrower than 64 bits,
// beside the ETMv4 ID-register fields (whose widths the register table
// gives): a wider number would be cut to the field without a word. The
// timestamp period, the trace server's version and the HTM core go into
// signed 32-bit fields, which hold 31 bits of a number that is never
// negative.
struct ItemWidth {
    const char* name;
    u8 width;
};

const ItemWidth kItemWidths[] = {
    {TCN_INSTRUCTIONS_BEFORE_WFI, 32},    {TCN_INSTRUCTIONS_AFTER_WFI, 32},
    {TCN_ITM_SOURCE_ID, 8},               {TCN_ITM_PID_PORT, 8},
    {TCN_STM_CORESIGHT_ID, 8},            {TCN_IET_CORESIGHT_ID, 8},
    {TCN_TIMESTAMP_PERIOD_NUMERATOR, 31}, {TCN_TIMESTAMP_PERIOD_DENOMINATOR, 31},
    {TCN_MULTICORE_FIRST_CORE, 8},        {TCN_MULTICORE_LAST_CORE, 8},
    {TCN_CORBEL_VERSION, 31},             {TCN_CORBEL_TSPE_MAX, 32},
    {TCN_HTM_CORE, 31},                   {TCN_CORESIGHT_SUPPORTED_PORT_SIZES, 32},
};

// Whether name is the item's name in its plain form or its per-core or
// per-sink form ("NAME (Core N)", "NAME (Sink 0x...)"). A name matches only
// whole: "numextin" begins "numextinsel", "IET CoreSight Id" begins "IET
// CoreSight Ids".
bool names_item(const char* name, const char* item) {
    if (!gen_strprefix_nocase(name, item)) return false;
    const char* rest = name + strlen(item);
    return *rest == '\0' || gen_strprefix_nocase(rest, " (Core") || gen_strprefix_nocase(rest, " (Sink");
}

// The number of bits of the field that holds the item named `name`: an
// ETMv4 ID-register field's width, or the item's above; 64 for any other.
u32 item_width(const char* name) {
    for (const EtmIdRegisterField& field : ETM4_ID_REGISTER_FIELDS)
        if (names_item(name, field.item_name)) return field.width;
    for (const ItemWidth& item : kItemWidths)
        if (names_item(name, item.name)) return item.width;
    return 64;
}

bool fail(char** error, char* text) {
    *error = text;
    return false;
}

// The result of the source-ID check (step 6) for one list, made once for all
// the items checked against that list: it does not depend on which per-core
// source ID changed.
struct UniqueIdsResult {
    bool made = false;
    bool ok = true;
    char* error = nullptr;
    ~UniqueIdsResult() { gen_free(error); }
};

// A clock frequency item: "<digits><unit>" between 10 kHz and 4 GHz.
bool check_frequency(const char* text, const char* item_label, char** error) {
    u64 hz = 0;
    bool overflow = false;
    if (!TraceConfigItems_ParseFrequency(text, &hz, &overflow) && !overflow)
        return fail(error, gen_sprintf_alloc("%s must be an integer followed by Hz/kHz/MHz/GHz", item_label));
    if (overflow || hz < 10000 || hz > 4000000000ull)
        return fail(error, gen_sprintf_alloc("%s must be between 10kHz and 4GHz", item_label));
    return true;
}

}  // namespace

namespace {

// TraceConfigItems_ValidateChange; with `unique`, the result of step 6 is
// made once and kept there.
bool validate_change(const char* changed, const TraceConfigItems* items, UniqueIdsResult* unique, char** error) {
    *error = nullptr;
    if (changed == nullptr) return true;

    // 1. The core a per-core item belongs to.
    i32 core = 0;
    if (const char* at = strstr(changed, "(Core")) {
        if (sscanf(at, "(Core %d)", &core) != 1)
            return fail(error, gen_sprintf_alloc("Failed to parse core number in changed option %s", changed));
    }

    // A known item of another type would be read as Off, 0 or no choice
    // (with a warning) and pass the checks below, which are made for its own.
    const TraceConfigItem* changed_item = items->find(changed);
    if (changed_item != nullptr) {
        const u32 own = TraceConfigItems_KnownTypes(changed);
        if (own != TCT_ANY && (changed_item->type >= 32 || !(own & (1u << changed_item->type))))
            return fail(error, gen_sprintf_alloc("%s %s", changed,
                                                 TraceConfigItems_TypeProblem(changed_item->type, own).c_str()));
    }

    // A Bool, Num or Choice item left without a value would read as Off, 0
    // or no choice, and pass the checks below.
    const char* kind = changed_item != nullptr ? TraceConfigItems_ValueKind(changed_item->type) : nullptr;
    if (kind != nullptr && changed_item->value == nullptr)
        return fail(error, gen_sprintf_alloc("%s has no value (a %s item needs one)", changed, kind));

    // 2. Numeric ranges.
    for (const RangeRule& rule : kRangeRules) {
        const bool match = rule.per_core ? gen_strprefix_nocase(changed, rule.name) : gen_strieq(changed, rule.name);
        if (!match) continue;
        const u64 value = items->getNum(changed);
        u64 minimum = rule.minimum;
        if (rule.minimum_item != nullptr)
            minimum = rule.per_core ? items->getCoreNum(rule.minimum_item, core) : items->getNum(rule.minimum_item);
        const bool negative =
            changed_item != nullptr && changed_item->value != nullptr && strchr(changed_item->value, '-') != nullptr;
        if (negative || value < minimum || value > rule.maximum || value % rule.step != 0)
            return fail(error, gen_sprintf_alloc(rule.message, changed, int(minimum)));
    }

    // A number holds no more bits than the field the decoder keeps it in (an
    // ID-register field no more than the register gives it): a wider one
    // would be cut without a word. (Every item that has such a field is a
    // Num item, as the type check above makes sure.)
    const u32 width = item_width(changed);
    if (changed_item != nullptr && width < 64) {
        const u64 maximum = (u64(1) << width) - 1;
        // "an 8-bit", "an 11-bit", "an 18-bit", "a 32-bit"
        const char* article = width == 8 || width == 11 || width == 18 ? "an" : "a";
        if (items->getNum(changed) > maximum)
            return fail(error, gen_sprintf_alloc("%s must be %s %u-bit number, from 0 to 0x%llx", changed, article,
                                                 unsigned(width), static_cast<unsigned long long>(maximum)));
    }

    // 3, 4. Clock frequencies.
    if (gen_strieq(changed, TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY) &&
        !check_frequency(items->getString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY),
                         TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, error))
        return false;
    if (gen_strprefix_nocase(changed, TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY) &&
        !check_frequency(items->getCoreString(TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, core),
                         TCN_LOCAL_TIMESTAMP_CLOCK_FREQUENCY, error))
        return false;

    // 5. IET trace IDs.
    if (gen_strieq(changed, TCN_IET_CORESIGHT_IDS)) {
        i32 count = 0;
        u8 ids[TRACE_CONFIG_MAX_IDS];
        if (!TraceConfigItems_ParseIdList(items->getString(TCN_IET_CORESIGHT_IDS), &count, ids))
            return fail(error,
                        gen_sprintf_alloc("IET CoreSight Ids must be a comma-separated list of at most %d numbers",
                                          TRACE_CONFIG_MAX_IDS));
        bool seen[256] = {};
        for (i32 i = 0; i < count; ++i) {
            const u8 id = ids[i];
            if (id >= 0x70)
                return fail(error, gen_sprintf_alloc(
                                       "%d is not a valid CoreSight Id. IET CoreSight Ids must be less than 0x70", id));
            if (id == 0) return fail(error, gen_strdup("IET CoreSight Ids must be non-zero"));
            if (seen[id])
                return fail(error, gen_sprintf_alloc("IET CoreSight Ids must be unique. %d is repeated", id));
            seen[id] = true;
        }
    }

    // 6. Per-core source IDs.
    if (unique == nullptr) {
        if (!TraceConfigItems_CheckUniqueSourceIds(changed, items, error)) return false;
    } else if (strstr(changed, "(Core") != nullptr && gen_strprefix_nocase(changed, TCN_CORE_CORESIGHT_SOURCE_ID)) {
        if (!unique->made) {
            unique->made = true;
            unique->ok = TraceConfigItems_CheckUniqueSourceIds(changed, items, &unique->error);
        }
        if (!unique->ok) return fail(error, gen_strdup(unique->error));
    }

    // 7. A trace sink the hardware cannot use at the moment.
    if (GSWITCH(ReportHWTraceUnavailableKey) && gen_strieq(changed, TCN_TRACE_SINK)) {
        const TraceConfigItem* reason =
            items->findCore(TCN_CORESIGHT_SINK_DISABLED_REASON, items->getChoiceInt(TCN_TRACE_SINK));
        if (reason != nullptr) return fail(error, gen_strdup(reason->value != nullptr ? reason->value : ""));
    }
    return true;
}

}  // namespace

bool TraceConfigItems_ValidateChange(const char* changed, const TraceConfigItems* items, char** error) {
    return validate_change(changed, items, nullptr, error);
}

bool TraceConfigItems_ValidateItems(const TraceConfigItems* items, i32* refused, char** error) {
    *error = nullptr;
    // A change is checked against the list brought into line with it, and
    // the rules tell only a change of the trace sink from any other: one
    // updated list for each of the two serves every item, where a copy for
    // each item would take time that grows with the square of the length.
    TraceConfigItems* updated[2] = {nullptr, nullptr};
    UniqueIdsResult unique[2];
    bool ok = true;
    for (i32 i = 0; i < items->count && ok; i++) {
        const TraceConfigItem& item = items->items[i];
        if (item.type != TCI_NUM || item.value == nullptr || item.name == nullptr) continue;
        const int k = TraceConfigItems_ChangeIsTraceSink(item.name) ? 1 : 0;
        if (updated[k] == nullptr) {
            updated[k] = new TraceConfigItems(*items);
            TraceConfigItems_UpdateDependencies(updated[k], item.name);
        }
        ok = validate_change(item.name, updated[k], &unique[k], error);
        if (!ok) *refused = i;
    }
    delete updated[0];
    delete updated[1];
    return ok;
}

bool TraceConfigItems_CheckUniqueSourceIds(const char* changed, const TraceConfigItems* items, char** error) {
    if (changed == nullptr || strstr(changed, "(Core") == nullptr ||
        !gen_strprefix_nocase(changed, TCN_CORE_CORESIGHT_SOURCE_ID))
        return true;
    const i32 first = u8(items->getNum(TCN_MULTICORE_FIRST_CORE));
    const i32 last = u8(items->getNum(TCN_MULTICORE_LAST_CORE));
    i32 holder[112];
    for (i32& h : holder) h = -1;
    for (i32 c = first; c <= last; ++c) {
        const TraceConfigItem* item = items->findCore(TCN_CORE_CORESIGHT_SOURCE_ID, c);
        if (item == nullptr) continue;
        const u32 id = u32(items->getNum(item->name));
        if (id < 1 || id > 111) continue;
        if (holder[id] >= 0)
            return fail(error, gen_sprintf_alloc("Cores %d and %d cannot both have the same %s", holder[id], c,
                                                 TCN_CORE_CORESIGHT_SOURCE_ID));
        holder[id] = c;
    }
    return true;
}

bool TraceConfigItems_ParseFrequency(const char* text, u64* hz, bool* overflow) {
    *overflow = false;
    if (text == nullptr) return false;
    u64 number = 0;
    const char* p = text;
    for (;; ++p) {
        const char ch = *p;
        if (ch == '\0') return false;  // no unit
        if (ch == ' ' || ch == '\t' || ch == '\n') continue;
        if (ch < '0' || ch > '9') break;
        const u64 digit = u64(ch - '0');
        if (number > (~u64(0) - digit) / 10) {
            *overflow = true;
            return false;
        }
        number = number * 10 + digit;
    }
    static const struct {
        const char* unit;
        u64 factor;
    } kUnits[] = {{"GHz", 1000000000ull}, {"MHz", 1000000ull}, {"kHz", 1000ull}, {"Hz", 1ull}};
    for (const auto& u : kUnits) {
        if (strcmp(p, u.unit) != 0) continue;
        if (number == 0) return false;
        if (number > ~u64(0) / u.factor) {
            *overflow = true;
            return false;
        }
        *hz = number * u.factor;
        return true;
    }
    return false;
}

bool TraceConfigItems_ParseIdList(const char* text, i32* count, u8 ids[TRACE_CONFIG_MAX_IDS]) {
    if (text == nullptr || count == nullptr || ids == nullptr) return false;
    *count = 0;
    arm_cfg::OwnedText copy(gen_strdup(text));
    char* p = const_cast<char*>(copy.get());
    while (*p != '\0') {
        char* comma = strchr(p, ',');
        if (comma != nullptr) *comma = '\0';
        if (*p != '\0') {  // empty fields between commas are skipped
            if (*count == TRACE_CONFIG_MAX_IDS) return false;  // too many numbers
            char* end = nullptr;
            const long long number = strtoll(p, &end, 0);
            if (end == p || *end != '\0') return false;
            ids[(*count)++] = u8(number);
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return true;
}
