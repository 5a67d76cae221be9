// The plug-in's output buffer rings: packet buffers and bytestream buffers,
// one or two of each used in turn, and their release after the client's
// ShmDone.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_str.h"
#include "host/decode/decode_records.h"
#include "host/decode/packet_buffer.h"
#include "host/plugin/trace_plugin.h"
#include "host/bytestream/tbs_stream_buf.h"

namespace {

// Reads the next line of the replay's key file as a key; false with the
// reason when there is none or it is no key.
bool readRecordedKey(FILE* in, u32* key, std::string* why) {
    char line[32];
    if (fgets(line, sizeof line, in) == nullptr) {
        *why = ferror(in) ? std::string("it cannot be read: ") + strerror(errno != 0 ? errno : EIO)
                          : std::string("it ends before it");
        return false;
    }
    u64 value = 0;
    size_t i = 0;
    while (line[i] >= '0' && line[i] <= '9' && i < 10) value = value * 10 + u64(line[i++] - '0');
    if (i == 0 || line[i] != '\n' || value > 0xFFFFFFFFu) {
        *why = "its line is not a key (a decimal number below 2^32 on a line of its own)";
        return false;
    }
    *key = u32(value);
    return true;
}

}  // namespace

void TracePlugin::noteBufferMade(u32 shm_id, u32* client_key) {
    // A heap buffer is never named to the client.
    if (shm_id == 0xFFFFFFFFu) return;
    OutputKeysFile& keys = xscript_output_keys;
    if (!trace_replay_active) {
        if (keys.out.isOpen()) gen_output_printf(&keys.out, "%u\n", shm_id);
        return;
    }
    if (keys.in == nullptr || keys.failed) return;
    std::string why;
    if (readRecordedKey(keys.in, client_key, &why)) {
        keys.taken++;
        return;
    }
    keys.failed = true;
    gen_error("Cannot take the key of output buffer %u of the recorded session from %s: %s; ShmDone does not "
              "free this replay's buffers as it freed the session's from here on",
              keys.taken + 1, keys.path.c_str(), why.c_str());
}

void TracePlugin::createPacketRing(bool shared) {
    TS_Packet_Buf* first = new TS_Packet_Buf(plugin_info.output_buffer_size, shared, shingle != 0);
    noteBufferMade(first->shmId, &first->clientKey);
    if (shared) {
        TS_Packet_Buf* second = new TS_Packet_Buf(plugin_info.output_buffer_size, shared, shingle != 0);
        noteBufferMade(second->shmId, &second->clientKey);
        first->next = second;
        second->next = first;
    } else {
        first->next = first;
    }
    packet_ring = first;
}

void TracePlugin::createBytestreamRing(bool shared) {
    TBS_Stream_Buf* first = new TBS_Stream_Buf(plugin_info.output_buffer_size, shared);
    noteBufferMade(first->shmId, &first->clientKey);
    TBS_Stream_Buf* second = new TBS_Stream_Buf(plugin_info.output_buffer_size, shared);
    noteBufferMade(second->shmId, &second->clientKey);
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
    if (trace_replay_active && xscript_output_keys.in == nullptr) {
        // A transcript without its session's keys: free the buffer in use
        // first.
        if (current->inUse) {
            current->inUse = 0;
        } else {
            other->inUse = 0;
        }
        return;
    }
    // An unknown key frees the buffer that is not current.
    if (current->clientKey == key) {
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

// The buffer of a ring of one or two that the client knows by the key, or
// null.
template <class Buf>
static const Buf* bufferOfKey(const Buf* ring, u32 key) {
    if (ring == nullptr) return nullptr;
    if (ring->clientKey == key) return ring;
    if (ring->next != nullptr && ring->next->clientKey == key) return ring->next;
    return nullptr;
}

// length bytes from offset on of a buffer's block, as far as they were
// written (up to the cursor).
template <class Buf>
static TracePlugin::AnsweredOutput writtenBytes(const Buf* buf, u32 offset, u64 length) {
    TracePlugin::AnsweredOutput out;
    if (buf == nullptr || buf->cursor < buf->allocation || offset > u64(buf->cursor - buf->allocation)) return out;
    const u64 written = u64(buf->cursor - buf->allocation) - offset;
    out.bytes = buf->allocation + offset;
    out.length = size_t(length < written ? length : written);
    return out;
}

TracePlugin::AnsweredOutput TracePlugin::answeredOutput(const DecodeResult& result) const {
    if (result.bytestream_bytes != 0)
        return writtenBytes(bufferOfKey<TBS_Stream_Buf>(bytestream_ring, result.shm_key), result.packet_offset,
                            result.bytestream_bytes);
    return writtenBytes(bufferOfKey<TS_Packet_Buf>(packet_ring, result.shm_key), result.packet_offset,
                        u64(result.num_packets) * sizeof(TS_Packet));
}
