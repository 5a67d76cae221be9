// The TracePlugin service: the per-connection endpoint through which the
// trace server drives a decoder, and the alarm that runs one decode outside
// the message handlers.
//
// The road of one chunk: Decode message -> TracePluginQTP::Decode makes a
// DecodeDelayer (which attaches the raw-data segment and parses the cookies
// at once) and returns -> at the event loop's next outer pass the alarm runs
// TracePlugin::decode, which sends the DecodeResponse -> the alarm deletes
// itself, detaching the segment. Decode alarms never fire inside a nested
// pass, so decodes run one at a time and in the order of their messages.
//
// Every message to the trace server (an answer, a reply, a pane text) is
// queued, never waited for: its connection's transport takes the trace
// server's requests only while what answers them can be queued (a trace
// server that reads slowly is held back, see ide/transport/qtp_transport.h),
// and a decode waits for the same before it runs, so that nothing is refused
// for a peer that reads slowly and the other connections are served
// meanwhile.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "host/plugin/said_of_input.h"
#include "ide/tracesvc/tp_msgset.h"
#include "util/idle_notifier.h"

class TracePluginQTP;
class TracePluginTranscript;

// One prepared decode request, due at the next outer pass of the event loop.
// Owned by the endpoint that made it until it fires (it then deletes itself)
// or the endpoint cancels it.
class DecodeDelayer : public AlarmHandler {
public:
    // The request's raw data is recorded into the connection's transcript
    // (when it has one), which the decode holds until it has gone.
    DecodeDelayer(TracePluginQTP* owner, TracePlugin* decoder, DecodeRequest* request,
                  std::shared_ptr<TracePluginTranscript> transcript);
    // Detaches the raw-data segment, frees the three cookie values.
    ~DecodeDelayer() override;
    // Due: the decode runs unless its answer cannot be queued yet (its
    // connection is held back by a trace server that reads slowly) or a
    // decode of the connection asked for before it still waits; it is due
    // again kRoomRetryMs later then. The wait ends when the queue has
    // drained, or with the connection (the endpoint lets the decode go, and
    // says so), however it ends: the trace server's or the router's end, the
    // transport's write limit, the end of the run.
    void timerExpired(int now) override;
    void alarm() override;
    static constexpr int kRoomRetryMs = 10;

    const DecodeInfo& info() const { return m_info; }
    bool attached() const { return m_segment != nullptr; }

private:
    friend class TracePluginQTP;
    TracePluginQTP* m_owner;  // null once the owner let go
    TracePlugin* m_decoder;
    void* m_segment = nullptr;
    DecodeInfo m_info;
    // What the request asked for, for the report when it goes unanswered.
    u32 m_shm_key;
    u32 m_packet_offset;
    u32 m_num_packets;
    // The connection's transcript (null: none), and the Decode message that
    // it records when the decode runs ("" when none is recorded, or once it
    // is).
    std::shared_ptr<TracePluginTranscript> m_transcript;
    std::string m_transcript_message;
    // The connection the decode is to answer on, kept open for the answer
    // when its peer has finished writing.
    QTPTransport* m_kept = nullptr;
};

class TracePluginQTP : public TracePlugin_plugin_Impl, public TracePluginInterface {
public:
    // A wait of the endpoint (none of its sends waits: each is queued) is
    // bounded by 300 s, in steps of at most 1 s of the event loop.
    static constexpr int kSendLimitMs = 300000;
    static constexpr int kSendStepMs = 1000;
    // Attaches to the transport with the two routing numbers (0: the set's
    // defaults).
    TracePluginQTP(QTPTransport* transport, i32 local_rn, i32 remote_rn);
    // Cancels the pending decodes and deletes the decoder (a decode that is
    // running holds the endpoint until it has answered).
    ~TracePluginQTP() override;

    TracePlugin* decoder() const { return m_decoder; }
    size_t pendingDecodes() const { return m_pending.size(); }

    // Each message is handled as this connection's: what is said meanwhile
    // goes to its trace server.
    void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) override;

    // The handlers.
    void Initialize(const TracePluginInitData& init_data, const char* exec_name, TPInitializeReply* out) override;
    void SymbolLookupResult(const std::vector<u64>& start_addresses, const std::vector<u64>& end_addresses) override;
    void Configure(TPConfigureArgs& in, TPConfigureReply* out) override;
    void AppInfoUpdated(const TraceAppInfo& app_info, TPAppInfoReply* out) override;
    void AddMemoryRanges(u64 aid, i32 num, TraceMemRange* mem_ranges) override;
    void AddTaskInfo(const TraceTaskInfo& task_info) override;
    void Decode(const TPDecodeArgs& in) override;
    void ShmDone(u32 shm_key) override;
    void LoadRawHeader(u32 bytes, const u8* header, u8 has_timestamps, TPItemsReply* out) override;
    void ValidateReconstructorSetup(u32 seed, const std::vector<u64>& starts, const std::vector<u64>& ends) override;
    void CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in, TPItemsReply* out) override;
    void TraceStarted() override;
    void Refused(const char* message, const std::string& why) override;
    void LeftOut(const char* message, const std::string& first, size_t others) override;

    // TracePluginInterface: each queues its message; one that cannot be
    // queued (the connection down, a frame too large, a queue that a message
    // sent without a request filled) is said on standard error.
    void sendDecodeResponse(DecodeResult* result) override;
    void printToCommandPane(bool error, const char* text) override;
    void printToCommandPaneOnce(int type, const char* text) override;
    void notifyUserOfTraceProblem(const char* message, const char* help_key) override;
    void sendAddTaskInfo(const TraceTaskInfo* task) override;
    // Also when the connection under the endpoint has died (the router's
    // socket closed), or its socket has hung up or is in error and the
    // transport has yet to read that: nothing can reach the trace server
    // then, so the process's messages go to standard error and no decode
    // runs for it. A peer that has only finished writing still reads.
    bool isDisconnected() override;

    // Each message of the trace server is counted, and its bytes, before it
    // is handled: what is said of the messages is bounded by them, and names
    // the message by its place among them.
    void handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;
    void handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;
    // A reply that could not be sent is said on the trace server's pane and
    // on standard error, naming the message and (a message of the set) its
    // place.
    void replyNotSent(u32 kind, const char* name, const std::string& why, bool answered) override;

private:
    friend class DecodeDelayer;
    // A Decode whose answer was queued and has not been written whole yet:
    // the transcript counts it as answered (its output goes into
    // output.bin) once it has been, and as not answered once its
    // connection ends first, which is said.
    struct UnwrittenAnswer {
        QTPSendMark mark;
        u32 shm_key, num_packets, packet_offset;  // of the request
        std::vector<u8> output;                   // what the answer reports
    };
    // The request being answered (for what is said of it).
    struct Answering {
        u32 shm_key = 0, num_packets = 0, packet_offset = 0;
    };
    // Settles the answers written whole or lost since (in the order queued).
    void settleAnswers();
    void forget(DecodeDelayer* delayer);
    // Whether the decode must wait (see DecodeDelayer::timerExpired).
    bool decodeMustWait(const DecodeDelayer* delayer);
    // Deletes every pending decode, each first answered with an error
    // DecodeResponse saying why.
    void cancelPending(const char* why);
    // A DecodeResponse without output: shm_key 1, nothing decoded.
    void sendEmptyResponse(u32 stop_reason, const char* error);
    // Counts the message as received and hands it on (binary or ascii),
    // with its place as the place of what is said while it is handled.
    void handleCounted(QTPMessage* message, QTPMessage* reply, i32 index, bool binary);
    // "message N at byte offset X of the trace server's messages", for the
    // message being handled.
    std::string handledMessage() const;
    // "the NAME message (...)" for the message being handled.
    std::string messageSource(const char* name) const;
    // Says that the message being handled is refused, naming it, its place
    // and the reason, as an error.
    void refuse(const char* name, const std::string& why);
    // What is said of the messages as a warning, under their bound.
    TracePlugin::SayOfMessage warning();

    TracePlugin* m_decoder = nullptr;
    std::vector<DecodeDelayer*> m_pending;
    i32 m_decoding = 0;  // decodes of this endpoint running now
    // The running decode's answer was sent, but the socket hung up on it.
    bool m_answer_lost = false;
    Answering m_answering;
    std::deque<UnwrittenAnswer> m_unwritten;
    // What is said of the trace server's messages, their count and the
    // place of the one being handled.
    SaidOfInput m_said{"TracePluginQTP", "the trace server's messages"};
    u64 m_received = 0;
    u64 m_handled_number = 0;
    u64 m_handled_start = 0;
    // The place (handledMessage) of the last message handled that has a
    // reply, which is sent when its handler has returned.
    std::string m_reply_place;

protected:
    // The recording of this connection's session (null: none is recorded).
    std::shared_ptr<TracePluginTranscript> m_transcript;
};
