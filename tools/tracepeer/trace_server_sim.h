// The trace server's end of the TracePlugin set, for tests and the router
// peer: sends the twelve requests the plug-in receives (built with the same
// record converters), keeps what the plug-in sends back, and serves raw
// trace from a POSIX shared-memory segment of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ide/tracesvc/tp_msgset.h"

struct gen_cleanup_name;  // base/gen_crash_signal.h

class TraceServerSim : public TracePluginSet {
public:
    TraceServerSim();
    ~TraceServerSim() override;

    // Requests with a reply wait for it (false when the send or the wait
    // failed); one-way requests are queued unless wait is set.
    bool initialize(const TracePluginInitData& init, const char* exec_name, QTPValue* reply);
    bool symbolLookupResult(const std::vector<u64>& starts, const std::vector<u64>& ends, bool wait = false);
    // Configure with the items; set_max_gap / max_gap as given.
    bool configure(const TraceConfigItems& items, bool set_max_gap, u32 max_gap, QTPValue* reply);
    bool appInfoUpdated(const TraceAppInfo& app, QTPValue* reply);
    bool traceStarted(bool wait = false);
    bool decode(u32 shm_key, u32 packet_offset, u32 num_packets, u32 max_packets, bool first, bool last,
                const char* start_cookie, bool wait = false);
    bool shmDone(u32 shm_key, bool wait = false);
    bool addTaskInfo(const TraceTaskInfo& task, bool wait = false);
    bool addMemoryRanges(u64 aid, const std::vector<TraceMemRange>& ranges, bool wait = false);
    bool loadRawHeader(const std::vector<u8>& header, bool has_timestamps, QTPValue* reply);
    bool validateReconstructorSetup(u32 seed, const std::vector<u64>& starts, const std::vector<u64>& ends,
                                    bool wait = false);
    bool sendRaw(const char* name, const QTPValue& fields, bool wait);
    // Queues a request, one with a reply too (which is then left unread),
    // without waiting: messages queued so reach the plug-in in one piece
    // with the next one sent (while the plug-in is held, for instance).
    bool queueRaw(const char* name, const QTPValue& fields);
    // The same with the message's fields as given (some left out, another
    // order, fields of other messages), the record holding their values.
    bool queueFields(const char* name, const std::vector<QTPSpecField>& fields, const QTPValue& record);

    // The raw-data segment: a new segment of `size` bytes holding bytes at
    // its start, with the permission bits mode; its key. Removed by the
    // destructor (or releaseSegment).
    u32 makeSegment(const std::vector<u8>& bytes, u32 size = TS_TRANSFER_BUF_SIZE, mode_t mode = 0600);
    void releaseSegment();
    // Whether a key is of the kind makeSegment makes (in this or any other
    // process): a fixed top byte over 24 random bits, so its low 16 bits say
    // nothing about which process made it.
    static bool isRawSegmentKey(u32 key) { return (key & 0xFF000000u) == kRawKeyBase; }
    // The packets (or bytestream bytes) a DecodeResponse names, read from the
    // plug-in's output segment.
    static std::vector<u8> readOutput(const DecodeResult& r, u32 record_size = 32);

    // What came from the plug-in, in order.
    std::vector<DecodeResult> responses;
    std::vector<std::string> commandPane;   // PrintToCommandPane(Once) and NotifyUserOfTraceProblem texts
    std::vector<TraceTaskInfo> tasks;       // AddTaskInfo

    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;

private:
    static constexpr u32 kRawKeyBase = 0x54000000u;
    u32 m_key = 0;
    std::string m_name;
    gen_cleanup_name* m_cleanup = nullptr;  // m_name's entry among the names removed on exit or a signal
};

// Writes the fields of a whole memory range [addr, addr + size) (no file,
// flags 0) into the list element being built in m, tagged as set tags them:
// an AddMemoryRanges element as it goes on the wire, for messages written
// field by field.
void trace_server_put_mem_range(QTPMessage* m, const QTPGeneratedSet& set, u64 addr, u64 size);
