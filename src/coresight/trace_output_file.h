// STMFileWriter: writes the System Trace and IET streams that the decoder
// passes on into one output file for a separate decoder, either wrapped in
// CoreSight formatter frames (each stream under its own trace ID) or as bare
// bytes.
//
// Beside the output file it keeps a marker file, the output path with
// ".ready" appended, that exists only while the file holds a complete trace:
// it is removed when a new trace starts and created once the trace's last
// chunk has been written whole. Every write is checked: the first failure is
// reported once with the file and the reason, the rest of that trace is not
// written, and no marker claims it complete.
//
// Frame layout: 16 bytes; bytes 0-14 carry data and ID bytes, byte 15 is the
// auxiliary byte. An even byte 2k is either an ID byte (bit 0 set, bits 7-1
// the new ID) or a data byte whose bit 0 lives in auxiliary bit k; odd bytes
// are always data. For an ID byte, auxiliary bit k set means the data byte
// after it still belongs to the previous ID.
//
// Bytes arrive one at a time. A byte that would start an even position is
// written one position later and the even slot before it is held back: the
// next call turns that slot into an ID byte (ID change) or moves the byte back
// into it (same ID). So an ID byte always lands on an even position and a
// frame is never written while a slot is held.
#pragma once

#include "base/gen_io.h"
#include "base/gen_types.h"

constexpr u32 STM_FRAME_SIZE = 16;
constexpr u32 STM_FRAME_DATA = 15;  // bytes 0-14; byte 15 is the auxiliary byte

class STMFileWriter {
public:
    explicit STMFileWriter(const char* path);
    ~STMFileWriter();
    STMFileWriter(const STMFileWriter&) = delete;
    STMFileWriter& operator=(const STMFileWriter&) = delete;

    // Opens the path for writing (gen_open_output: truncating, a planted link
    // is not followed). On failure the file stays closed and, unless switched
    // off, "Unable to open %s" is reported with the reason. The caller tests
    // isOpen() afterwards.
    void open();
    bool isOpen() const { return out.isOpen(); }
    // A new trace starts: forget the frame position and the current ID and
    // remove the marker file. A file whose writes failed is closed, so that
    // the new trace's first byte opens it afresh.
    void clearReady();
    // The trace is complete: close the file (the next byte reopens and
    // truncates it) and, when every write of it succeeded, create or touch the
    // marker file.
    void markReady();
    // Appends bytes of one trace ID to the frames.
    void writeFrame(const u8* bytes, u32 count, u8 id);
    // Pads the frame under construction with 0x00 bytes of ID 0 until it is
    // written, then flushes the file's buffers.
    void flush();
    // Writes bytes unframed (dropped while no file is open).
    void writeRaw(const u8* bytes, u32 count);

    const char* getPath() const { return path; }
    // Path of the marker file (owned by the writer).
    const char* readyPath() const { return ready_path; }

    // ===== State =====
    u8 waiting_for_id{};
    u8 current_id{};
    u8 reserved_slot{};
    u8 frame[STM_FRAME_SIZE]{};
    u8 fill{};
    gen_output_file out;  // the output file
    char* path{};
    char* ready_path{};

private:
    // Writes the frame when a file is open, then starts an empty one.
    void emitFrame();
    void setAux(u32 pos, u8 bit);
};
