// The plug-in's output buffer rings: packet buffers and bytestream buffers,
// one or two of each used in turn, and their release after the client's
// ShmDone.
#include <cstring>

#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_str.h"
#include "host/decode/decode_records.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/bytestream/tbs_stream_buf.h"

void TracePlugin::createPacketRing(bool shared) {
    TS_Packet_Buf* first = new TS_Packet_Buf(plugin_info.output_buffer_size, shared, shingle != 0);
    if (shared) {
        TS_Packet_Buf* second = new TS_Packet_Buf(plugin_info.output_buffer_size, shared, shingle != 0);
        first->next = second;
        second->next = first;
    } else {
        first->next = first;
    }
    packet_ring = first;
}

void TracePlugin::createBytestreamRing(bool shared) {
    TBS_Stream_Buf* first = new TBS_Stream_Buf(plugin_info.output_buffer_size, shared);
    TBS_Stream_Buf* second = new TBS_Stream_Buf(plugin_info.output_buffer_size, shared);
    first->next = second;
    second->next = first;
    bytestream_ring = first;
}

// Deletes every buffer of a ring of one or two.
template <class Buf>
static void freeRing(Buf*& ring) {
    if (ring == nullptr) return;
    Buf* other = ring->next;
    if (other != nullptr && other != ring) delete other;
    delete ring;
    ring = nullptr;
}

void TracePlugin::freeOutputBuffers() {
    freeRing(packet_ring);
    freeRing(bytestream_ring);
}

template <class Buf>
static void releaseBuffer(Buf* current, u32 key) {
    if (current == nullptr) return;
    Buf* other = current->next != nullptr ? current->next : current;
    if (trace_replay_active) {
        // Replay has no real keys: free the current buffer first.
        if (current->inUse) {
            current->inUse = 0;
        } else {
            other->inUse = 0;
        }
        return;
    }
    // An unknown key frees the buffer that is not current.
    if (current->shmId == key) {
        current->inUse = 0;
    } else {
        other->inUse = 0;
    }
}

void TracePlugin::shmDone(u32 key) {
    if (bytestreamOutput()) {
        releaseBuffer(bytestream_ring, key);
    } else {
        releaseBuffer(packet_ring, key);
    }
}

// The error of an output segment whose space could not be reserved (new
// string).
static char* outputSpaceError(u32 key, int error) {
    char path[48];
    twk_shmseg_path(key, path, sizeof path);
    return gen_sprintf_alloc("Cannot reserve space in the output buffer %s: %s", path, strerror(error));
}

bool TracePlugin::reserveOutputSpace(TS_Packet_Buf* buf) {
    const bool failedBefore = buf->reserveError != 0;
    if (buf->reserveAhead()) return true;
    if (!failedBefore) {
        char* text = outputSpaceError(buf->shmId, buf->reserveError);
        gen_error("%s", text);
        requestStop(text);
        gen_free(text);
    }
    return false;
}

void TracePlugin::failForBytestreamSpace(DecodeResult* result) {
    const TBS_Stream_Buf* bs = bytestream_ring;
    if (bs == nullptr || bs->reserveError == 0) return;
    char* text = outputSpaceError(bs->shmId, bs->reserveError);
    gen_error("%s", text);
    result->stop_reason = DECODE_STOP_ERROR;
    gen_free(result->error_description);
    result->error_description = text;
}

u32 TracePlugin::outputRecordCount() {
    if (direct_bytestream) {
        const TBS_Stream_Buf* bs = bytestream_ring;
        return (bs != nullptr && bs->markerBase != nullptr) ? static_cast<u32>(bs->markerCur - bs->markerBase) : 0;
    }
    return packet_ring != nullptr ? packet_ring->markerCount() : 0;
}

u32 TracePlugin::outputItemCount() {
    if (direct_bytestream) {
        return bytestream_ring != nullptr ? static_cast<u32>(bytestream_ring->packetCount) : 0;
    }
    return packet_ring != nullptr ? packet_ring->packetCount() : 0;
}

bool TracePlugin::hasOutput() {
    if (direct_bytestream) return bytestream_ring != nullptr && bytestream_ring->instCount != 0;
    return packet_ring != nullptr && packet_ring->lastInst != nullptr;
}
