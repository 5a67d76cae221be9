// Reading a probe capture through a probe frame source in two chunks cut at
// a given byte offset, the source's state carried from the first chunk to the
// second through its saved state (a new source restores it), as a decoder
// does between two decodes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresight/probe_frame_source.h"
#include "coresight/test_reformatter_support.h"
#include "formats/json/js_value.h"

namespace cstest {

struct ProbeRead {
    std::vector<std::vector<u8>> frames;
    std::vector<std::vector<u64>> deltas;
    std::vector<std::string> calls;  // what the decoder was told, in order

    bool operator==(const ProbeRead& o) const { return frames == o.frames && deltas == o.deltas && calls == o.calls; }
};

// Every frame of the capture, read in chunks [0, cut) and [cut, end) (one
// chunk when cut is 0).
template <class Source>
ProbeRead readCutAt(TestReformatter* plugin, const std::vector<u8>& capture, size_t cut, bool probe_timestamps) {
    ProbeRead r;
    plugin->calls.clear();
    JsValue* saved = nullptr;
    const size_t bounds[3] = {0, cut == 0 ? capture.size() : cut, capture.size()};
    for (int part = 0; part < 2 && bounds[part] < capture.size(); part++) {
        Source source(plugin);
        if (saved != nullptr) {
            EXPECT_TRUE(source.load(saved)) << source.load_error;
            JsValue_Free(saved);
        }
        source.init(capture.data() + bounds[part], u32(bounds[part + 1] - bounds[part]), probe_timestamps, false,
                    plugin, false, nullptr);
        for (;;) {
            const u8* f = nullptr;
            u64* ts = nullptr;
            u32 pos = 0;
            source.GetNextCoresightFrame(&f, &ts, &pos);
            if (f == nullptr) break;
            r.frames.emplace_back(f, f + 16);
            r.deltas.emplace_back(ts, ts + 16);
        }
        saved = source.save();
    }
    JsValue_Free(saved);
    r.calls = plugin->calls;
    return r;
}

// The capture cut at every byte offset reads as it does whole.
template <class Source>
void expectSameAtEveryCut(TestReformatter* plugin, const std::vector<u8>& capture, bool probe_timestamps) {
    const ProbeRead whole = readCutAt<Source>(plugin, capture, 0, probe_timestamps);
    ASSERT_FALSE(whole.frames.empty());
    for (size_t cut = 1; cut < capture.size(); cut++) {
        const ProbeRead got = readCutAt<Source>(plugin, capture, cut, probe_timestamps);
        ASSERT_TRUE(got == whole) << "cut at " << cut << ": " << got.frames.size() << " frames, "
                                  << whole.frames.size() << " whole";
    }
}

}  // namespace cstest
