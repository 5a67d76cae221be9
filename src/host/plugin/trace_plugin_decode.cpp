// The decode frame: TracePlugin::decode runs one decode from a prepared
// DecodeInfo around the decoder's decodeChunk and sends the DecodeResult.
//
// Before the chunk it chooses the output (packet buffer, or bytestream buffer
// with the packets as an intermediate form on the heap) and resets per-trace
// and per-decode state; after the chunk it settles the stop reason, adds the
// closing events and task packets, finishes the bytestream, records the last
// marker for the next overlap decode, fills the result and sends it.
#include <cstring>
#include <string>

#include <vector>

#include "base/gen_dirs.h"
#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_process.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "base/kitel.h"
#include "formats/json/js_value.h"
#include "host/bytestream/bytestream_decoder.h"
#include "host/bytestream/bytestream_encoder.h"
#include "host/bytestream/bytestream_opcode_cache.h"
#include "host/bytestream/tbs_stream_buf.h"
#include "host/cpu/trace_cpu.h"
#include "host/model/event_desc.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/decode/ts_packet.h"
#include "host/ostrace/os_trace_helper.h"
#include "util/ut_log.h"
#include "util/ut_strbuf.h"

GSWITCH_DECLARE(TracePluginDirectBytestream, 0);
GSWITCH_DECLARE(TraceRawPacketsToFile, 1);

namespace {

constexpr int kEventTraceDisabled = 1;
constexpr int kEventCouldNotReadOpcode = 47;
constexpr int kEventError = 63;
constexpr int kEventTraceMissing = 73;

// Trace servers from this version on never overwrite a buffer they hold.
constexpr i32 kStrictBufferVersion = 8;

// The switch TraceDisplayChunkBoundaries (default off) is declared by the
// marker code; a switch has one declaring file, so it is read here by name.
bool displayChunkBoundaries() {
    GSwitch* sw = GSwitch_FindByName("TraceDisplayChunkBoundaries");
    return sw != nullptr && GSwitch_Get(sw);
}

// Compact JSON text of a cookie value (new string), which is then freed.
char* takeCookieText(JsValue** cookie) {
    if (*cookie == nullptr) return nullptr;
    UTStrBuf text;
    JsValue_Write(&text, *cookie);
    char* s = gen_strdup(text.c_str() != nullptr ? text.c_str() : "");
    JsValue_Free(*cookie);
    *cookie = nullptr;
    return s;
}

}  // namespace

bool TracePlugin::bytestreamOutput() {
    return GEN_XSWITCH(XSW_TraceBytestreamInPlugin) && plugin_info.can_output_bytestream &&
           init_data.corbel_can_accept_bytestream && shingle;
}

bool TracePlugin::directBytestream() {
    return bytestreamOutput() && GSWITCH(TracePluginDirectBytestream) && direct_bytestream_capable;
}

void TracePlugin::answerDecodeError(const char* text) {
    gen_error("Decode request refused: %s", text);
    DecodeResult result;
    result.reset();
    result.stop_reason = DECODE_STOP_ERROR;
    result.error_description = gen_strdup(text);
    result.trigger_packet_idx = 0xFFFFFFFFu;
    if (interface != nullptr) interface->sendDecodeResponse(&result);
    result.freeOwned();
}

void TracePlugin::answerNothingToDecode(bool last_chunk) {
    DecodeResult result;
    result.reset();
    result.shm_key = 1;
    result.stop_reason = last_chunk ? DECODE_STOP_FINISHED : DECODE_STOP_NORMAL;
    result.trigger_packet_idx = 0xFFFFFFFFu;
    if (interface != nullptr) interface->sendDecodeResponse(&result);
}

void TracePlugin::decode(DecodeInfo* info) {
    if (info->error != nullptr) {
        answerDecodeError(info->error);
        return;
    }
    static LogSpamControl spam("void TracePlugin::decode(DecodeInfo *)",
                               "Stats__void TracePlugin::decode(DecodeInfo *)", 25, 100);
    LogStackScope scope("void TracePlugin::decode(DecodeInfo *)", spam.allow());

    const bool bs = bytestreamOutput();
    direct_bytestream = directBytestream() ? 1 : 0;

    // Output buffers: the packets lie on the heap when they are only the
    // intermediate form of the bytestream, in shared memory otherwise.
    if (packet_ring != nullptr && (packet_ring->kind != TS_Packet_Buf::KIND_HEAP) == bs) freeOutputBuffers();

    // A trace server from version 8 on never gets a buffer it still holds:
    // with every buffer held (no ShmDone came), the request is refused.
    if (corbel_version >= kStrictBufferVersion) {
        const bool held = bs ? bytestream_ring != nullptr && bytestream_ring->inUse && bytestream_ring->next->inUse
                             : packet_ring != nullptr && packet_ring->inUse && packet_ring->next->inUse;
        if (held) {
            answerDecodeError("every output buffer is still held by the client: a ShmDone must release one first");
            return;
        }
    }
    if (packet_ring == nullptr) createPacketRing(!bs);

    if (bs) {
        if (encoder == nullptr) {
            encoder = new TraceBytestreamEncoder(init_data.has_address_spaces != 0, plugin_info.has_tids != 0,
                                                 kernel_aid, init_data.cpu_type, trace_cpu,
                                                 direct_bytestream != 0);
        } else if (info->first_chunk) {
            encoder->forgetTask();
        }
        if (bytestream_ring == nullptr) createBytestreamRing(true);
        if (bytestream_ring->inUse) bytestream_ring = bytestream_ring->next;
        encoder->out = bytestream_ring;
        encoder->keepEncoded(direct_bytestream && GEN_XSWITCH(XSW_TraceBytestreamInPluginCheck));
        bytestream_ring->inUse = 1;
        if (GEN_XSWITCH(XSW_TraceBytestreamStats) && (info->raw_length != 0 || info->timestamp_length != 0)) {
            gen_info("%lu bytes raw trace data, %lu bytes timestamp data", static_cast<unsigned long>(info->raw_length),
                     static_cast<unsigned long>(info->timestamp_length));
        }
    } else {
        if (packet_ring->inUse) packet_ring = packet_ring->next;
        packet_ring->inUse = 1;
    }

    resetOutput();

    // A late PID packet may have to go in front of everything decoded.
    if (shingle && (plugin_info.has_tids || init_data.has_address_spaces)) {
        packet_ring->holdFrontSlot();
    } else {
        packet_ring->releaseFrontSlot();
    }
    // The first chunk of a shared buffer's space (its marker area with it) is
    // reserved before anything is written; where it cannot be had, the decode
    // stops at once and is answered as failed.
    if (packet_ring->cursor >= packet_ring->reserveMark) reserveOutputSpace(packet_ring);
    // So is the bytestream buffer's; its failure is answered once the
    // decode is done.
    if (bs) bytestream_ring->spaceReserved();

    if (info->first_chunk) {
        output_suppressed = 0;
        pid_put = 0;
        reset_output_at_first_pid = 0;
        prevpid_fixup_pending = 0;
        unknown_opcode_reported = 0;
        markers_last_decode = 0;
        packets_without_marker = 0;
        last_inst_timestamp = TS_NO_TIMESTAMP;
        fix_have_last = 0;
        fix_last_time = 0;
    }

    if (overlap_merge_pending && (info->first_chunk || !shingle)) {
        overlap_merge_pending = 0;
        overlap_marker_count = 0;
        gen_free(overlap_markers);
        overlap_markers = overlap_marker_pos = nullptr;
    }
    const bool overlap = overlap_merge_pending != 0;

    restoreCookieState(info->start_cookie);

    const u8* const originalRaw = info->raw_data;
    u8* rawCopy = nullptr;
    if (in_random_decompression) {
        rawCopy = static_cast<u8*>(gen_calloc_checked(info->raw_length != 0 ? info->raw_length : 1, 1));
        if (info->raw_length != 0 && originalRaw != nullptr) std::memcpy(rawCopy, originalRaw, info->raw_length);
        info->raw_data = rawCopy;
        rawDataCopied(info);
    }

    if (shingle) {
        // The dynamic threshold stays off until the next configuration.
        wfi_adjust_dynamic = 0;
        if ((display_raw_packets || displayChunkBoundaries()) && overlap) {
            addTextPackets("%s", "Shingle overlap start");
        }
    }

    if (info->first_chunk) {
        trace_problem_notified = 0;
        missing_opcode_reported = 0;
        gap_reconstruction_refused_reported = 0;
        if (os_helper) os_helper->decodeStarted(info);
        if (display_raw_packets) {
            // The version stamp is a fixed-size field padded with blanks.
            std::string version = version_stamp(2) != nullptr ? version_stamp(2) : "";
            version.erase(version.find_last_not_of(' ') + 1);
            addTextPackets("%s, %s", gen_getprogname(), version.c_str());
        }
    }

    closeRawPacketsFile();
    raw_packets_write_failed = 0;
    if (display_raw_packets && shingle && GSWITCH(TraceRawPacketsToFile)) {
        if (raw_packets_text_dir == nullptr || raw_packets_text_dir[0] == 0) {
            addMessage(kEventError, "raw_packets_text_dir is not valid");
        } else {
            char* name = gen_sprintf_alloc("debug_trace_core%d_pid%d_bte%I64d%s.txt", init_data.core_num,
                                           gen_getpid(), info->bytes_to_end, overlap ? "_overlap" : "");
            char* path = gen_path_join(raw_packets_text_dir, name);
            // Text written a line at a time: gathered in a stream buffer.
            // It carries the decode's raw trace and the code of the program
            // files read: a file made here is its owner's alone until its
            // close, and no more readable than those (one appended to is
            // narrowed before this decode's text goes in).
            if (gen_output_open_how(&raw_packets_file, path, "the raw packets text file",
                                    GEN_OUTPUT_APPEND | GEN_OUTPUT_BUFFERED | GEN_OUTPUT_QUIET_OPEN |
                                        GEN_OUTPUT_SOURCED)) {
                info->limitReaders(&raw_packets_file);
                gen_judged_inputs_watch(gen_output_source_seen, &raw_packets_file);
                KITEL_LogString("Decoder Debug Text", path);
            } else {
                gen_warning("Cannot open the raw packets text file %s: %s", path,
                            gen_open_output_reason(raw_packets_file.error));
            }
            gen_free(path);
            gen_free(name);
        }
    }

    resetTimestampSmoothing(false);
    decode_insts = decode_insts_stopped = 0;
    if (info->first_chunk) time_stopped_said = 0;
    wfi_position = nullptr;
    cycle_run_start = nullptr;
    cycle_run_count = 0;
    if (plugin_info.can_decode_in_parallel || info->first_chunk) resetWfiTimestampAdjust(true);

    DecodeResult result;
    result.reset();
    current_decode = info;
    decodeChunk(info, &result);
    current_decode = nullptr;

    TS_Packet_Buf* const buf = packet_ring;
    // Packets beyond what the decoder considers valid are dropped.
    if (result.num_packets < buf->packetCount()) {
        buf->cursor = buf->base + static_cast<size_t>(result.num_packets) * sizeof(TS_Packet);
        if (buf->lastInst != nullptr && reinterpret_cast<u8*>(buf->lastInst) >= buf->cursor) buf->lastInst = nullptr;
    }

    if (stop_requested) {
        stop_requested = 0;
        if (stop_message != nullptr) {
            result.stop_reason = DECODE_STOP_ERROR;
            gen_free(result.error_description);
            result.error_description = stop_message;
            stop_message = nullptr;
        } else {
            result.stop_reason = DECODE_STOP_NORMAL;
        }
    } else {
        const u32 reason = result.stop_reason;
        if (reason == DECODE_STOP_FINISHED ||
            (reason == DECODE_STOP_NORMAL && (info->last_chunk || overlap))) {
            if (overlap && (pending_holds != 0 || info->last_chunk)) {
                result.stop_reason = DECODE_STOP_NORMAL;
            } else {
                result.stop_reason = DECODE_STOP_FINISHED;
                if (overlap && result.num_packets != 0) {
                    addEventPacket(kEventTraceMissing);
                    result.num_packets = buf->packetCount();
                }
            }
            if ((info->last_chunk || overlap) && (shingle || bs) && (buf->lastInst != nullptr || pid_put) &&
                (plugin_info.has_tids || init_data.has_address_spaces)) {
                addPrevPidPacket(false);
                result.num_packets = buf->packetCount();
            }
        } else if (bs && reason == DECODE_STOP_ERROR) {
            addEventPacket(kEventError);
            if (result.error_description != nullptr) addTextPackets("%s", result.error_description);
            if (shingle) addEventPacket(kEventTraceDisabled);
            result.num_packets = buf->packetCount();
        } else if (bs && reason == DECODE_STOP_OPCODE_MISS) {
            if (read_target_opcodes) {
                gen_warning("Reading opcodes from target not supported with bytestream.");
            } else {
                addEventPacket(kEventCouldNotReadOpcode);
                addTextPackets("Opcode at 0x%I64x not available. Aborting decoding.", result.opcode_miss_addr);
                result.num_packets = buf->packetCount();
            }
        }
    }

    if (!pid_put && reset_output_at_first_pid) {
        if (shingle) {
            addPrevPidPacket(true);
            result.num_packets = buf->packetCount();
        } else {
            resetOutput();
            result.num_packets = 0;
        }
    }

    pending_holds = 0;
    // An emptied response stays empty whatever the output kind.
    const bool emptied = GEN_XSWITCH(XSW_TracePluginZeroOutput) || result.end_cookie_not_valid;
    if (emptied) result.num_packets = 0;
    if (rawCopy != nullptr) {
        info->raw_data = originalRaw;
        gen_free(rawCopy);
    }

    if (shingle) {
        const TracePacketMarker* newest = nullptr;
        if (direct_bytestream) {
            if (bytestream_ring->markerCount() != 0) newest = bytestream_ring->markerCur - 1;
        } else if (buf->markerCount() != 0) {
            newest = buf->markerCur - 1;
        }
        const u32 produced = outputItemCount();
        if (newest != nullptr) {
            markers_last_decode = 1;
            last_marker = *newest;
            packets_after_last_marker = produced - static_cast<u32>(newest->start_pnum);
            packets_without_marker = 0;
        } else {
            packets_without_marker += produced;
        }
    }

    buf->lastInst = nullptr;

    if (bs && !direct_bytestream) {
        const u32 count = buf->packetCount() < result.num_packets ? buf->packetCount() : result.num_packets;
        // Only the markers that lie within the packets sent go along.
        u32 markers = 0;
        while (markers < buf->markerCount() && buf->markerBase[markers].start_pnum <= count) markers++;
        fixTimestamps(buf->packets(), count);
        encoder->opcodeCache = bytestream_opcode_cache;
        encoder->encodePackets(buf->packets(), count, markers != 0 ? buf->markerBase : nullptr, markers);
        result.num_packets = static_cast<u32>(bytestream_ring->packetCount);
        if (prevpid_fixup_pending && bytestream_ring->prevPidOffset != 0) {
            prevpid_fixup_pending = 0;
            result.fixup_prevpid_offset = static_cast<i32>(bytestream_ring->prevPidOffset);
        }
    } else if (direct_bytestream) {
        encoder->finish(bytestream_ring);
        result.num_packets = emptied ? 0 : static_cast<u32>(bytestream_ring->packetCount);
    }
    if (bs) failForBytestreamSpace(&result);

    result.start_cookie_str = takeCookieText(&result.start_cookie);
    result.end_cookie_str = takeCookieText(&result.end_cookie);

    if (bs) {
        result.shm_key = bytestream_ring->clientKey;
        result.bytestream_bytes = emptied && direct_bytestream ? 0 : bytestream_ring->streamBytes();
    } else {
        result.shm_key = buf->clientKey;
        result.bytestream_bytes = 0;
    }
    result.opcode_miss_aid = curr_aid;

    if (bs) {
        if (GEN_XSWITCH(XSW_TraceBytestreamInPluginCheck) && !validate_reconstruction) {
            // The source: the packet array, or in direct encoding the copy of
            // what the encoder was given (there is no array).
            const TS_Packet* source = buf->packets();
            u32 count = buf->packetCount() < result.num_packets ? buf->packetCount() : result.num_packets;
            if (direct_bytestream) {
                const std::vector<TS_Packet>& encoded = encoder->encodedPackets();
                source = encoded.data();
                count = emptied ? 0 : static_cast<u32>(encoded.size());
            }
            if (bytestream_ring->packetCount != count) {
                gen_error("bytestream has %ld packets, but packet stream has %ld packets",
                          static_cast<long>(bytestream_ring->packetCount), static_cast<long>(count));
            }
            static TraceBytestreamDecoder reader;
            reader.setup(kernel_aid, bytestream_opcode_cache, trace_cpu, init_data.cpu_type,
                         &inst_info_maps.size_limit, inst_info_maps.maps);
            reader.reset();
            TraceBytestreamReaderOptions options;
            options.trackAddressSpaces = init_data.has_address_spaces;
            options.hasTids = plugin_info.has_tids;
            // Every instruction's executed flag is kept, whether or not the
            // trace reports conditional instructions.
            reader.checkAgainstPackets(options, source, source + count, bytestream_ring, 0, count, true,
                                       !direct_bytestream);
        }
        result.num_markers = direct_bytestream ? outputRecordCount() : bytestream_ring->markerCount();
        result.packet_offset = bytestream_ring->streamOffset();
        result.num_pids = bytestream_ring->pidCount();
        KITEL_Printf("Bytestream", "response: %ld packets (offset=%ld), %ld markers, %ld pids",
                     static_cast<long>(result.num_packets), static_cast<long>(result.packet_offset),
                     static_cast<long>(result.num_markers), static_cast<long>(result.num_pids));
    } else {
        result.num_markers = outputRecordCount();
        result.packet_offset = buf->packetOffset();
        result.num_pids = 0;
    }

    // The rest of the text goes out now; a failure is reported here.
    closeRawPacketsFile();

    result.trigger_packet_idx = trigger_packet_idx;
    sayStoppedTime();

    if (interface != nullptr) interface->sendDecodeResponse(&result);
    result.freeOwned();
}
