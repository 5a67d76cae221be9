// The trace server's end of the TracePlugin set.
#include "trace_server_sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/gen_crash_signal.h"
#include "base/gen_mem.h"
#include "base/gen_shm.h"
#include "ide/tracesvc/tp_records.h"
#include "ide/transport/qtp_body.h"

// The set is built with the trace server's role name and its two tables: the send table lists the
// requests this end writes and the receive table what the plug-in sends back.
TraceServerSim::TraceServerSim()
    : TracePluginSet("client", kTracePluginSend, TP_SEND_COUNT, kTracePluginReceive, TP_RECEIVE_COUNT) {}

TraceServerSim::~TraceServerSim() {
    // The segment's name is unlinked before the object goes, and each kept DecodeResult has
    // freeOwned called on it here.
    releaseSegment();
    for (DecodeResult& r : responses) r.freeOwned();
}

bool TraceServerSim::sendRaw(const char* name, const QTPValue& fields, bool wait) {
    QTPStatus st;
    // The status is dropped and no reply value is asked for: callers learn only whether sendNamed
    // succeeded.
    return sendNamed(name, fields, wait, nullptr, &st);
}

bool TraceServerSim::queueRaw(const char* name, const QTPValue& fields) {
    // The message's own request field list from its spec is used, so this is queueFields with the
    // fields in their usual order; an unknown name gives false without building anything.
    for (i32 i = 0; i < sendCount(); i++)
        if (strcmp(sendRow(i)->name, name) == 0) return queueFields(name, sendSpec(i).request, fields);
    return false;
}

bool TraceServerSim::queueFields(const char* name, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    i32 index = -1;
    // The loop does not stop at a match, so with duplicate names the last row wins; index stays -1
    // for an unknown name.
    for (i32 i = 0; i < sendCount(); i++)
        if (strcmp(sendRow(i)->name, name) == 0) index = i;
    QTPTransport* t = getTransport();
    if (index < 0 || !t) return false;
    const QTPMessageEntry* row = sendRow(index);
    // A reply is requested when either the row's flag or the spec says the message has one; the
    // message is still only queued, and nothing here waits for or reads that reply.
    const bool reply = (row->flags & QTP_ROW_REPLY) != 0 || sendSpec(index).hasReplyPart;
    QTPMessage* m = t->newRequest(u32(localRN()), u32(remoteRN()), QTP_KIND_BINARY, row->id,
                                  reply ? QTP_FLAG_REPLY_REQUESTED : QTP_FLAG_ONE_WAY);
    writeFields(m, fields, record);
    QTPStatus st;
    // m is destroyed whether or not it was enqueued; a sequence number of 0 is reported as false.
    const u32 seq = t->enqueueMessage(m, &st);
    m->destroy();
    return seq != 0;
}

bool TraceServerSim::initialize(const TracePluginInitData& init, const char* exec_name, QTPValue* reply) {
    QTPValue v = QTPValue::record();
    v["init_data"] = tp_init_data_to(init);
    v["exec_name"] = tp_text_value(exec_name);
    QTPStatus st;
    // wait is true, so this blocks until the plug-in's reply arrives and copies it into reply.
    return sendNamed("Initialize", v, true, nullptr, &st, reply);
}

// A packed array of numbers.
static QTPValue numberList(const std::vector<u64>& numbers) {
    // Each u64 is packed as an 8-byte element and the count comes from the vector; an empty vector
    // gives an empty packed array.
    return QTPValue::packed(numbers.data(), numbers.size(), 8);
}

bool TraceServerSim::symbolLookupResult(const std::vector<u64>& starts, const std::vector<u64>& ends, bool wait) {
    QTPValue v = QTPValue::record();
    // The pair count comes from starts alone, so starts and ends are expected to have the same
    // length.
    v["num_address_pairs"] = QTPValue::num(starts.size());
    v["start_addresses"] = numberList(starts);
    v["end_addresses"] = numberList(ends);
    return sendRaw("SymbolLookupResult", v, wait);
}

bool TraceServerSim::configure(const TraceConfigItems& items, bool set_max_gap, u32 max_gap, QTPValue* reply) {
    QTPValue v = QTPValue::record();
    // These six options are always sent as 0; only the gap settings and the items vary between
    // calls.
    for (const char* f : {"reconstruct_gaps", "reconstruction_aggressiveness", "read_target_opcodes",
                          "abort_on_opcode_failure", "in_random_decompression", "display_raw_packets"})
        v[f] = QTPValue::num(0);
    v["set_max_gap"] = QTPValue::num(set_max_gap ? 1 : 0);
    v["max_gap"] = QTPValue::num(max_gap);
    v["tgt_options_in"] = tp_config_items_to(items);
    v["utdl_string_in"] = QTPValue::str(nullptr);
    QTPStatus st;
    return sendNamed("Configure", v, true, nullptr, &st, reply);
}

bool TraceServerSim::appInfoUpdated(const TraceAppInfo& app, QTPValue* reply) {
    QTPValue v = QTPValue::record();
    v["app_info"] = tp_app_info_to(app);
    QTPStatus st;
    return sendNamed("AppInfoUpdated", v, true, nullptr, &st, reply);
}

bool TraceServerSim::traceStarted(bool wait) { return sendRaw("TraceStarted", QTPValue::record(), wait); }

bool TraceServerSim::decode(u32 shm_key, u32 packet_offset, u32 num_packets, u32 max_packets, bool first, bool last,
                            const char* start_cookie, bool wait) {
    QTPValue v = QTPValue::record();
    v["shm_key"] = QTPValue::num(shm_key);
    v["packet_offset"] = QTPValue::num(packet_offset);
    v["num_packets"] = QTPValue::num(num_packets);
    v["max_packets"] = QTPValue::num(max_packets);
    // The trigger, end cookie, sync cookie and last timestamp are fixed at 0 or null. For example,
    // decodeWhole sends offset 0, num_packets and max_packets equal to the raw size, and first and
    // last both set.
    v["trigger_packet"] = QTPValue::num(0);
    // The target state is whatever the set holds when the request is built, not a parameter.
    v["target_state"] = tp_target_state_to(target_state());
    v["first_chunk"] = QTPValue::num(first ? 1 : 0);
    v["last_chunk"] = QTPValue::num(last ? 1 : 0);
    v["start_cookie"] = QTPValue::str(start_cookie);
    v["end_cookie"] = QTPValue::str(nullptr);
    v["secondary_sync_cookie"] = QTPValue::str(nullptr);
    v["last_timestamp"] = QTPValue::num(0);
    v["last_timestamp_set"] = QTPValue::num(0);
    return sendRaw("Decode", v, wait);
}

bool TraceServerSim::shmDone(u32 shm_key, bool wait) {
    QTPValue v = QTPValue::record();
    v["shm_key"] = QTPValue::num(shm_key);
    return sendRaw("ShmDone", v, wait);
}

bool TraceServerSim::addTaskInfo(const TraceTaskInfo& task, bool wait) {
    QTPValue v = QTPValue::record();
    v["task_info"] = tp_task_to(task);
    return sendRaw("AddTaskInfo", v, wait);
}

bool TraceServerSim::addMemoryRanges(u64 aid, const std::vector<TraceMemRange>& ranges, bool wait) {
    QTPValue v = QTPValue::record();
    v["aid"] = QTPValue::num(aid);
    v["num"] = QTPValue::num(ranges.size());
    QTPValue list = QTPValue::list();
    for (const TraceMemRange& r : ranges) list.items.push_back(tp_mem_range_to(r));
    v["mem_ranges"] = list;
    return sendRaw("AddMemoryRanges", v, wait);
}

bool TraceServerSim::loadRawHeader(const std::vector<u8>& header, bool has_timestamps, QTPValue* reply) {
    QTPValue v = QTPValue::record();
    // bytes repeats the header's length, and the header is packed with 1-byte elements, so a
    // 40-byte header gives bytes 40 and 40 elements.
    v["bytes"] = QTPValue::num(header.size());
    v["header"] = QTPValue::packed(header.data(), header.size(), 1);
    v["has_timestamps"] = QTPValue::num(has_timestamps ? 1 : 0);
    QTPStatus st;
    return sendNamed("LoadRawHeader", v, true, nullptr, &st, reply);
}

bool TraceServerSim::validateReconstructorSetup(u32 seed, const std::vector<u64>& starts, const std::vector<u64>& ends,
                                                bool wait) {
    QTPValue v = QTPValue::record();
    v["seed"] = QTPValue::num(seed);
    v["num_device_ranges"] = QTPValue::num(starts.size());
    v["device_range_start_addrs"] = numberList(starts);
    v["device_range_end_addrs"] = numberList(ends);
    return sendRaw("ValidateReconstructorSetup", v, wait);
}

void TraceServerSim::handleMessage(i32 index, const QTPValue& q, QTPValue*) {
    const char* name = receiveName(index);
    // Messages are dispatched by receive name: decode responses go to responses, task infos to
    // tasks, and every other message adds one line to commandPane, an empty one when it has no
    // "message" text. The reply pointer is ignored, so no reply fields are filled.
    if (!strcmp(name, "DecodeResponse")) {
        DecodeResult r;
        tp_decode_response_from(q, &r);
        responses.push_back(r);
    } else if (!strcmp(name, "AddTaskInfo")) {
        TraceTaskInfo t;
        tp_task_from(tp_field(q, "task_info"), &t);
        tasks.push_back(t);
    } else {
        const std::optional<std::string> m = tp_text(q, "message");
        commandPane.push_back(m ? *m : std::string());
    }
}

// ---- shared memory: the segment names are those the plug-in opens,
// "/TWK_<key>" with the key in decimal ----

u32 TraceServerSim::makeSegment(const std::vector<u8>& bytes, u32 size, mode_t mode) {
    // Any earlier segment is released first, so the object holds at most one segment at a time.
    releaseSegment();
    std::random_device rd;
    for (int attempt = 0; attempt < 100; attempt++) {
        // The fixed top byte is kept and 24 random bits are ORed in: a random value of 0x12ABCDEF
        // gives key 0x54ABCDEF and the name "/TWK_1420545519".
        const u32 key = kRawKeyBase | (rd() & 0xFFFFFF);
        const std::string name = "/TWK_" + std::to_string(key);
        // With O_EXCL, a name that is already taken fails instead of being reused, and the loop
        // tries another key; after 100 failed attempts 0 is returned.
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) continue;
        // The bits asked for, whatever the umask; none wider than its
        // owner's alone until then.
        if (fchmod(fd, mode & 0777) != 0 || ftruncate(fd, off_t(size)) != 0) {
            // When setting the mode or size fails, the half-made segment is removed and 0 is
            // returned at once, with no further attempt.
            close(fd);
            shm_unlink(name.c_str());
            return 0;
        }
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The descriptor is not needed once mapped; the mapping stays valid after close.
        close(fd);
        if (p == MAP_FAILED) {
            shm_unlink(name.c_str());
            return 0;
        }
        // At most size bytes are copied, so for a 64-byte segment given 100 bytes only the first
        // 64 are kept; the rest of the segment keeps the zeros ftruncate gave it.
        memcpy(p, bytes.data(), bytes.size() < size ? bytes.size() : size);
        // The content stays in the named segment after unmapping, for the plug-in to open by key.
        munmap(p, size);
        m_key = key;
        m_name = name;
        // A test or benchmark ended by SIGTERM or SIGINT (a time limit, a
        // Ctrl-C) or by exit() removes its segment too.
        twk_shm_remove_on_signals();
        // The handle is kept so that releaseSegment can take the name back off the clean-up list.
        m_cleanup = gen_cleanup_add_name(name.c_str(), GEN_NAME_SHM);
        return key;
    }
    return 0;
}

void TraceServerSim::releaseSegment() {
    // A clean-up that took the name first removed it already.
    if (!m_name.empty() && gen_cleanup_forget_name(m_cleanup)) shm_unlink(m_name.c_str());
    // After the reset the key is 0 and the name empty, so a second call does nothing.
    m_cleanup = nullptr;
    m_name.clear();
    m_key = 0;
}

std::vector<u8> TraceServerSim::readOutput(const DecodeResult& r, u32 record_size) {
    std::vector<u8> out;
    const std::string name = "/TWK_" + std::to_string(r.shm_key);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return out;
    const off_t size = lseek(fd, 0, SEEK_END);
    // A nonzero bytestream count is used as is; otherwise 10 packets of 32-byte records give 320
    // bytes.
    const u64 bytes = r.bytestream_bytes ? r.bytestream_bytes : u64(r.num_packets) * record_size;
    // The read happens only when [packet_offset, packet_offset + bytes) lies inside the segment,
    // summed in 64 bits; otherwise, or when opening or mapping fails, the result is empty.
    if (size > 0 && u64(r.packet_offset) + bytes <= u64(size)) {
        void* p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            const u8* b = static_cast<const u8*>(p) + r.packet_offset;
            out.assign(b, b + bytes);
            munmap(p, size_t(size));
        }
    }
    close(fd);
    return out;
}

void trace_server_put_mem_range(QTPMessage* m, const QTPGeneratedSet& set, u64 addr, u64 size) {
    // Every tag is looked up by field name in set, and the six fields are always written in this
    // order.
    bmsg_put_u64(m, set.tagOf("addr"), addr);
    bmsg_put_u64(m, set.tagOf("size"), size);
    bmsg_put_u32(m, set.tagOf("flags"), 0);
    bmsg_put_u32(m, set.tagOf("file_offset"), 0);
    bmsg_put_u64(m, set.tagOf("file_offset_64"), 0);
    bmsg_put_string(m, set.tagOf("host_exec_name"), nullptr);
}
