// TracePluginSTMSupport: the System Trace (STM) and IET streams of a
// CoreSight trace. The decoder does not interpret them; it passes them on to
// an output file for a separate decoder (STMFileWriter), either
//   - output mode 0: after finding the MIPI System Trace Protocol (v2)
//     synchronisation, every packet re-emitted nibble by nibble (stream output
//     form 0, framed under the stream's trace ID) or only the data payloads as
//     bare bytes (output form 1), or
//   - output mode 1: the stream bytes exactly as they arrived, framed.
//
// The streams are pulled byte by byte from the decoder's stream extractor.
// Per stream a fixed 64-nibble ring buffers the protocol's nibbles; packets
// are decoded only when 60 nibbles are buffered (so every packet is complete)
// or when the stream is drained at the end of a trace.
#pragma once

#include "base/gen_types.h"
#include "coresight/trace_output_file.h"

struct DecodeInfo;

class CoreSight_Stream_Extractor;
class TraceConfigItems;
class TracePluginSTMSupport;

constexpr u32 STM_MAX_STREAMS = 32;
constexpr u32 STM_RING_SIZE = 64;
// Packets are decoded while at least this many nibbles are buffered.
constexpr u32 STM_DECODE_THRESHOLD = 60;
// 0xF nibbles needed before the 0x0 nibble of an ASYNC sequence.
constexpr u32 STM_ASYNC_F_COUNT = 21;
// Architecture code of the primary trace unit wanted for IET output.
constexpr u64 STM_ARCH_ETM4 = 44;
constexpr u64 STM_ARCH_VARIANT = 48;

// The state of one output stream.
struct STMStream {
    u8 trace_id{};
    u8 synchronised{};
    u32 output_form{};     // 0 every nibble, framed; 1 data payloads only, bare bytes
    u32 f_count{};         // consecutive 0xF nibbles while looking for ASYNC
    u8 pending{};          // half byte waiting for its partner; bit 4 = valid
    u8 ring[STM_RING_SIZE]{};
    u8 read_idx{};         // counts modulo 256; ring position = index % 64
    u8 write_idx{};
    u64 running_ts{};      // the protocol timestamp
    TracePluginSTMSupport* owner{};
    u8 exhausted{};        // a read found the ring empty (packet abandoned)

    // Starts the stream for a new trace.
    void init(u32 form);
    // Buffers the byte's nibbles (low first) and decodes at most two packets
    // while 60 or more nibbles are buffered.
    void pushByte(u8 byte);
    // Decodes one packet; false when the ring ran empty or sync was lost.
    bool decodePacket();
    // Decodes the buffered nibbles to the end and completes a pending half byte.
    void drain();
    // Empties the ring and drops a pending half byte.
    void clearRing();
    u32 fill() const { return u8(write_idx - read_idx); }

private:
    bool readNibble(u8& n);
    void outNibble(u8 n);
    // Reads (and outputs, as form 0 / data) count nibbles; false when cut off.
    bool copyNibbles(u32 count, bool data);
    bool timestampField();
    bool sizedField();
    void loseSync();
    // After a loss of synchronisation: looks for ASYNC among the nibbles
    // still in the ring.
    void rescan();
};

class TracePluginSTMSupport {
public:
    // The extractor is the decoder's; the support pulls the streams from it.
    explicit TracePluginSTMSupport(CoreSight_Stream_Extractor* extractor);
    ~TracePluginSTMSupport();
    TracePluginSTMSupport(const TracePluginSTMSupport&) = delete;
    TracePluginSTMSupport& operator=(const TracePluginSTMSupport&) = delete;

    // Sets up the streams and the writer from the items. The caller sets the
    // stream count to 0 first. `shingle` is cleared whenever an output is
    // configured (the file must see the trace in order).
    void configure(const TraceConfigItems& items, i32 core, bool variant, u8& shingle);
    // The first stream record of the ID, or null.
    STMStream* findStream(u8 id);
    // Consumes one byte of the stream from the extractor and passes it on.
    void run(STMStream* stream);
    // Opens the writer's file when needed; on failure the writer is destroyed.
    bool ensureOpen();
    // A decode of the raw data of info starts: the file, which carries its
    // bytes, is no more readable than the segment that holds them, now and
    // when it is opened in this decode (DecodeInfo::limitReaders).
    void decodeStarts(const DecodeInfo* info);
    // Largest running timestamp of the configured streams.
    u64 lastTimestamp() const;
    // Drops every stream's pending half byte (a discontinuity restarts them).
    void clearPending();
    void destroyWriter();

    CoreSight_Stream_Extractor* getExtractor() const { return extractor; }

    u8 output_mode{};
    STMFileWriter* writer{};
    // The bits and group of the raw data of the decode in progress
    // (decodeStarts), when it came from a segment or file.
    bool source_known{};
    u32 source_mode{};
    u32 source_gid{};
    CoreSight_Stream_Extractor* extractor{};
    u8 stream_count{};
    u8 stream_ids[STM_MAX_STREAMS]{};
    STMStream streams[STM_MAX_STREAMS];
};

// Path of the secondary IET output: "_2" before the file name's extension
// ("trace.bin" -> "trace_2.bin"), or appended when it has none ("/tmp/iet"
// -> "/tmp/iet_2"). New text (gen_free).
char* stm_secondary_path(const char* path);
