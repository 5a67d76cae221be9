// Shared helpers of the ARM configuration-item tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "coresight/arm_config_items.h"
#include "host/model/config_items.h"

namespace arm_cfg_test {

// Collects the warnings written while it lives.
class WarningCapture {
public:
    // The previous hook is saved so the destructor can put it back, and the static pointer lets
    // the plain-function hook reach this object.
    WarningCapture() : saved_(gen_message_hook) {
        current() = this;
        gen_message_hook = &WarningCapture::hook;
    }
    ~WarningCapture() {
        gen_message_hook = saved_;
        current() = nullptr;
    }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    // A function-local static holds the capture the hook writes to, and it is null while no
    // capture lives.
    static WarningCapture*& current() {
        static WarningCapture* instance = nullptr;
        return instance;
    }
    // Every message is formatted and then freed, but only codes whose last two decimal digits
    // equal GEN_MSG_WARNING are kept (code 1234 gives 34); nothing is passed on to the saved hook.
    static void hook(u32 code, const char* format, va_list args) {
        char* text = gen_vsprintf_alloc(format, args);
        if (current() != nullptr && code % 100 == GEN_MSG_WARNING) current()->texts_.push_back(text);
        gen_free(text);
    }
    gen_message_fn_t saved_;
    std::vector<std::string> texts_;
};

// core("Cycle Accurate", 12) gives "Cycle Accurate (Core 12)", the per-core name form.
inline std::string core(const char* name, int c) { return std::string(name) + " (Core " + std::to_string(c) + ")"; }

// from skips the items stored before the call under test.
inline std::vector<std::string> names(const TraceConfigItems& items, int from = 0) {
    std::vector<std::string> out;
    for (int i = from; i < items.count; ++i) out.emplace_back(items.items[i].name);
    return out;
}

inline std::vector<std::string> choices(const TraceConfigItem* item) {
    std::vector<std::string> out;
    if (item != nullptr)
        for (int i = 0; i < item->num_choices; ++i) out.emplace_back(item->choices[i]);
    return out;
}

inline std::string value(const TraceConfigItems& items, const std::string& name) {
    const TraceConfigItem* item = items.find(name.c_str());
    return item != nullptr && item->value != nullptr ? item->value : "<none>";
}

// A missing item counts as not hidden.
inline bool hidden(const TraceConfigItems& items, const std::string& name) {
    const TraceConfigItem* item = items.find(name.c_str());
    return item != nullptr && item->hidden;
}

// A missing item counts as not disabled.
inline bool disabled(const TraceConfigItems& items, const std::string& name) {
    const TraceConfigItem* item = items.find(name.c_str());
    return item != nullptr && item->disabled;
}

inline void add_choice(TraceConfigItems& items, const char* name, i32 count, const char* const* table,
                       const i32* ints, const char* value) {
    // The arguments are put back into addChoice's order, with the value before the ints.
    items.addChoice(name, count, table, value, ints);
}

// A "Trace Sink" choice item whose single choice stands for the sink value.
inline void add_sink(TraceConfigItems& items, const char* text, u32 sink_value) {
    const char* choice[] = {text};
    const i32 ints[] = {i32(sink_value)};
    // The choice int is the sink value, and the tests use the same number to key per-sink items
    // such as ETR sizes and base addresses.
    items.addChoice(TCN_TRACE_SINK, 1, choice, text, ints);
}

}  // namespace arm_cfg_test
