// Shared fixtures of the probe reformatting tests: a spool state with an
// output area, a packet table and an arch reformatter that record what they
// are handed, and builders of formatter frames and 8-byte data packets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "coresight/probe_reformat.h"

namespace prtest {

using Bytes = std::vector<u8>;

// What a recording handler or arch reformatter was handed.
struct Handed {
    Bytes bytes;
    u32 flags;
    u64 tick_base;
};

inline std::vector<Handed>& handed() {
    static std::vector<Handed> list;
    return list;
}

inline void recordingHandler(SpoolState* s, const u8** packet, u8**, u64**, i32*, u32 flags) {
    handed().push_back({Bytes(*packet, *packet + 8), flags, s->tick_base});
    *packet += 8;
}

// A table that hands every data packet type to the recording handler.
inline const SpoolPacketEntry recordingTable[] = {
    {10, recordingHandler}, {12, recordingHandler}, {13, recordingHandler},
    {14, recordingHandler}, {9, recordingHandler},  {0, nullptr},
};

// An arch reformatter without an owner that records what it is handed.
class RecordingArch : public ArchReformatter {
public:
    explicit RecordingArch(const SpoolState* s = nullptr) : ArchReformatter(nullptr), state(s) {}
    void reformat(u32 length, const u8* data, u32 flags) override {
        handed().push_back({Bytes(data, data + length), flags, state ? state->tick_base : 0});
    }
    bool linkSyncError() override { return sync_error_answer; }
    int type() override { return 1; }
    const SpoolState* state;
    bool sync_error_answer = false;
};

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        handed().clear();
        memset(&s, 0, sizeof s);
        spool_reset_state(&s);
        s.period_num = 1;
        s.period_den = 1;
        s.itm_id = 0xFF;
        s.alternate_id = 0xFFFFFFFF;
        s.quiet_unhandled = 1;
        s.output_id = 0x10;
        out.assign(4096, 0xEE);
        stamps.assign(4096, 0);
        w = out.data();
        t = stamps.data();
        room = 4096;
    }
    void TearDown() override { gen_free(s.collected); }

    Bytes written() const { return Bytes(out.begin(), out.begin() + (w - out.data())); }
    std::vector<u64> stampsWritten() const { return std::vector<u64>(stamps.begin(), stamps.begin() + (t - stamps.data())); }

    SpoolState s;
    Bytes out;
    std::vector<u64> stamps;
    u8* w;
    u64* t;
    i32 room;
};

// One formatter frame of 14 data bytes of trace ID id: the ID in slot 0
// (taking effect at once), then the data; even-slot data bits 0 go to the
// auxiliary byte.
inline Bytes frameOf(u8 id, const Bytes& data14) {
    Bytes f(16, 0);
    f[0] = u8((id << 1) | 1);
    u8 aux = 0;
    for (int k = 1; k <= 14; k++) {
        const u8 d = data14[size_t(k - 1)];
        if (k % 2 == 0) {
            f[size_t(k)] = u8(d & 0xFE);
            aux = u8(aux | ((d & 1) << (k / 2)));
        } else {
            f[size_t(k)] = d;
        }
    }
    f[15] = aux;
    return f;
}

inline Bytes seq(u8 first, int n) {
    Bytes b;
    for (int i = 0; i < n; i++) b.push_back(u8(first + i));
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Cuts a byte stream of whole frames (starting with a frame) into full
// 8-byte data packets of type 10: the low nibble of the header is the offset
// of the first frame start within the packet's 7 bytes, 7 for none.
inline Bytes fullPackets(const Bytes& stream) {
    Bytes p;
    for (size_t at = 0; at < stream.size(); at += 7) {
        u8 start = 7;
        for (size_t i = 0; i < 7; i++)
            if ((at + i) % 16 == 0 && at + i < stream.size()) {
                start = u8(i);
                break;
            }
        p.push_back(u8(0xA0 | start));
        for (size_t i = 0; i < 7; i++) p.push_back(at + i < stream.size() ? stream[at + i] : 0);
    }
    return p;
}

}  // namespace prtest
