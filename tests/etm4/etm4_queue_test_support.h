// Test support for the element-queue tests: an ETMv4 decoder whose reports
// into the trace are recorded, and a compact way to fill a queue.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "etm4/etm4_element.h"
#include "etm4/etm4_plugin.h"

class RecordingETM4 : public TracePluginETM4 {
public:
    explicit RecordingETM4(const TracePluginInitData* init) : TracePlugin(nullptr, init), TracePluginETM4(nullptr, init) {}

    void reportMessage(int code, const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        char* text = gen_vsprintf_alloc(fmt, ap);
        va_end(ap);
        reports.push_back({code, text});
        gen_free(text);
    }

    bool reported(const std::string& text, int code = ETM4_MSG_PROTOCOL_ERROR) const {
        for (const auto& r : reports)
            if (r.code == code && r.text == text) return true;
        return false;
    }

    struct Report {
        int code;
        std::string text;
    };
    std::vector<Report> reports;
};

inline std::unique_ptr<RecordingETM4> make_etm4() {
    TracePluginInitData init;
    init.arch = ETM4_ARCH_CODE;
    auto p = std::make_unique<RecordingETM4>(&init);
    p->inst_state->set_queue_size(64);
    p->inst_state->max_spec_depth = 100;
    p->max_p0_key = 64;
    p->spec_depth_sync = 1;
    return p;
}

// Appends elements to the instruction queue, one character each:
// E/N atom executed/not executed, X exception, P placeholder, a address,
// c context, v event (number = position), t trace state with the timestamp
// flag, s trace state with the A-sync flag, f conditional flush (quiet).
inline std::vector<ETM4Element*> fill_queue(TracePluginETM4* p, const char* spec) {
    ETM4InstructionState* s = p->inst_state;
    std::vector<ETM4Element*> out;
    u8 n = 0;
    for (const char* c = spec; *c; ++c, ++n) {
        ETM4Element* e = nullptr;
        switch (*c) {
        case 'E': e = s->add_atom_element(1, 0); break;
        case 'N': e = s->add_atom_element(0, 0); break;
        case 'X': e = s->add_exception_element(0x1000, 0, 3, 0); break;
        case 'P': e = s->add_placeholder_element(); break;
        case 'a': e = s->add_address_element(0x2000 + n, 0, 0, 0); break;
        case 'c': e = s->add_context_element(0, 7, 0, 0); break;
        case 'v': e = s->add_event_element(n); break;
        case 't': e = s->add_trace_state_element(ETM4_SYNC_TIMESTAMP, 0); break;
        case 's': e = s->add_trace_state_element(ETM4_SYNC_ASYNC, 0); break;
        case 'f': e = s->add_conditional_flush_element(true); break;
        default: break;
        }
        out.push_back(e);
    }
    return out;
}

// The spec states of the queue, oldest first, as digits.
inline std::string spec_states(ETM4StreamState* s) {
    std::string r;
    for (ETM4Element* e = s->oldest_element(); e; e = s->next_element(e)) r += static_cast<char>('0' + e->spec_state);
    return r;
}

// The element types of the queue, oldest first.
inline std::vector<int> queue_types(ETM4StreamState* s) {
    std::vector<int> r;
    for (ETM4Element* e = s->oldest_element(); e; e = s->next_element(e)) r.push_back(e->type);
    return r;
}
