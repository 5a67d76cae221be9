// The frame source for captures of the high-speed serial trace probe: a
// stream of 32-byte packets; byte 0 is the header.
//   0x00-0x7F  trace data (see extract_data)
//   0x80       probe record in bytes 4-11
//   0x83       16-bit timestamp deltas: byte 31 = count, delta i is the
//              big-endian u16 of bytes 2i+1, 2i+2
//   0x84       56-bit timestamp deltas: byte 31 = count, value i is the
//              big-endian 56-bit number of bytes 7i+3 to 7i+9
//   0xC0       flush after trigger (bytes 1-7 are 00 DE AD BE EF 00 00)
// A header with bit 3 set and bit 7 clear also marks a trigger.
// A chunk may end inside a packet; its beginning is held until the next
// chunk completes it (as in every probe format).
#pragma once

#include "coresight/probe_frame_source.h"

constexpr u32 HSST_PACKET_SIZE = 32;

class HSST_CoreSight_Reformatter : public QTP_CoreSight_Reformatter {
public:
    explicit HSST_CoreSight_Reformatter(TracePluginReformatter* owner = nullptr);
    ~HSST_CoreSight_Reformatter() override;

    bool extract_frame() override;
    void extract_timestamp(const u8* packet) override;
    // The common state plus "hsst_buf_count" and "hsst_buf".
    JsValue* save() const override;
    bool load(const JsValue* obj) override;

    // Takes the trace bytes of a data packet (header below 0x80): returns
    // the bytes taken.
    u8 extract_data(const u8* packet);
};
