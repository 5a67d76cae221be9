// STMFileWriter: framed and bare output of the System Trace / IET streams.
#include "coresight/trace_output_file.h"

#include <cstring>

#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_viewpath.h"

GSWITCH_DECLARE(CoreSightFileWriterErrorOnFailedOpen, 1);

STMFileWriter::STMFileWriter(const char* p) {
    path = gen_strdup(p != nullptr ? p : "");
    ready_path = gen_sprintf_alloc("%s.ready", path);
}

STMFileWriter::~STMFileWriter() {
    gen_output_close(&out);
    gen_free(path);
    gen_free(ready_path);
}

void STMFileWriter::open() {
    if (isOpen()) return;
    // Frames are 16 bytes: they are gathered in the stream's buffer. The
    // file carries trace bytes: it is its owner's alone until the trace is
    // complete, and then no more readable than the segments they came from
    // (told by the decodes, gen_output_readable_as).
    if (!gen_output_open_how(&out, path, "the STM output file",
                             GEN_OUTPUT_BUFFERED | GEN_OUTPUT_QUIET_OPEN | GEN_OUTPUT_SOURCED) &&
        GSWITCH(CoreSightFileWriterErrorOnFailedOpen))
        gen_error("Unable to open %s: %s", path, gen_open_output_reason(out.error));
}

void STMFileWriter::clearReady() {
    waiting_for_id = 0;
    current_id = 0;
    fill = 0;
    gen_vp_unlink(ready_path);  // a missing marker is no error
    if (out.error != 0) {
        gen_output_close(&out);
        out.error = 0;
    }
}

void STMFileWriter::markReady() {
    // A trace that could not be written whole is not marked complete (its
    // failure was reported when it happened).
    if (gen_output_close(&out)) gen_touch(ready_path);
}

void STMFileWriter::setAux(u32 pos, u8 bit) {
    const u8 mask = u8(1u << (pos / 2));
    if (bit)
        frame[STM_FRAME_DATA] |= mask;
    else
        frame[STM_FRAME_DATA] &= u8(~mask);
}

void STMFileWriter::emitFrame() {
    if (isOpen()) gen_output_write(&out, frame, STM_FRAME_SIZE);
    memset(frame, 0, sizeof frame);
    fill = 0;
}

void STMFileWriter::writeFrame(const u8* bytes, u32 n, u8 id) {
    if (bytes == nullptr || n == 0) return;
    // 1. Settle the trace ID before the first byte.
    if (waiting_for_id) {
        waiting_for_id = 0;
        const u32 slot = reserved_slot;
        if (id != current_id) {
            // The byte already written after the slot keeps the previous ID.
            frame[slot] = u8((id << 1) | 1);
            setAux(slot, 1);
        } else {
            // Same ID: the byte after the slot moves back into it.
            const u8 b = frame[slot + 1];
            frame[slot] = u8(b & 0xFE);
            setAux(slot, b & 1);
            frame[slot + 1] = 0;
            fill--;
        }
    } else if (id != current_id) {
        // The new ID applies from the next byte (auxiliary bit stays 0).
        frame[fill] = u8((id << 1) | 1);
        fill++;
    }
    current_id = id;
    if (fill == STM_FRAME_DATA) emitFrame();

    // 2. The bytes.
    for (u32 i = 0; i < n; i++) {
        if (i == n - 1 && fill % 2 == 0 && fill != STM_FRAME_DATA - 1) {
            reserved_slot = fill;
            fill++;
            waiting_for_id = 1;
        }
        const u8 b = bytes[i];
        if (fill % 2 == 0) {
            frame[fill] = u8(b & 0xFE);
            setAux(fill, b & 1);
        } else {
            frame[fill] = b;
        }
        fill++;
        if (fill == STM_FRAME_DATA) emitFrame();
    }
}

void STMFileWriter::flush() {
    static const u8 zero = 0;
    while (fill != 0) writeFrame(&zero, 1, 0);
    if (isOpen()) gen_output_flush(&out);
}

void STMFileWriter::writeRaw(const u8* bytes, u32 count) {
    if (!isOpen() || bytes == nullptr || count == 0) return;
    gen_output_write(&out, bytes, count);
}
