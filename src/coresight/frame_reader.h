// Reading CoreSight trace formatter frames: the one place that decides which
// trace ID each byte of a frame belongs to. The stream extractor and the probe
// packet reformatting both take frames apart through it.
//
// A frame is 16 bytes: slots 0 to 14 and the auxiliary byte (byte 15).
//   - Odd slots are data bytes.
//   - An even slot with bit 0 clear is a data byte whose bit 0 is the slot's
//     auxiliary bit (bit slot/2 of byte 15).
//   - An even slot with bit 0 set is an ID byte: the new trace ID is bits 1-7.
//     Its auxiliary bit clear: the new ID applies from the next byte. Set: the
//     change waits one byte, so the data byte after the ID byte still belongs
//     to the old ID.
//   - An ID byte in the last slot (14) has no data byte after it in its frame:
//     the new ID applies from the first byte of the next frame, whatever its
//     auxiliary bit says.
// The ID state carries over from frame to frame (and from chunk to chunk).
#pragma once

#include "base/gen_types.h"

// Slots of a frame that carry IDs or data; byte 15 is the auxiliary byte.
constexpr u32 CS_FRAME_SLOTS = 15;
constexpr u32 CS_FRAME_AUX = 15;
// next_id_index value of "no delayed change waiting".
constexpr u8 CS_NEXT_ID_NONE = 255;

// The trace-ID state of a reader of formatter frames. A plain record (the
// probe reformatting keeps it in its zero-initialised state record); each
// owner sets its own initial values.
struct CoreSightFrameIds {
    u8 current_id;     // ID the data bytes belong to
    u8 next_id;        // ID of a delayed change
    u8 next_id_index;  // slot at which next_id takes over; no slot (>= 15) = none

    // Takes slot `index` (0 to 14) of a frame apart: `byte` is the slot's byte
    // and `aux` the frame's auxiliary byte. A delayed change due at this slot
    // takes effect first. Returns true for a data byte (*value is the byte,
    // bit 0 restored; it belongs to current_id) and false for an ID byte
    // (*value is the new ID, and the change is recorded).
    inline bool slot(u8 byte, u8 aux, u32 index, u8* value) {
        if (next_id_index == index) {
            current_id = next_id;
            next_id_index = CS_NEXT_ID_NONE;
        }
        if (index & 1) {
            *value = byte;
            return true;
        }
        const u8 aux_bit = u8((aux >> (index / 2)) & 1);
        if ((byte & 1) == 0) {
            *value = u8(byte | aux_bit);
            return true;
        }
        const u8 id = u8(byte >> 1);
        if (aux_bit && index + 2 < CS_FRAME_SLOTS) {
            next_id = id;
            next_id_index = u8(index + 2);
        } else {
            current_id = id;
        }
        *value = id;
        return false;
    }
};
