// The TracePlugin service: handlers, decode alarms, client interface.
#include "ide/tracesvc/tp_service.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_str.h"
#include "etm4/etm4_plugin.h"
#include "formats/json/js_value.h"
#include "host/decode/json_checks.h"
#include "ide/tracesvc/tp_said.h"
#include "ide/tracesvc/tp_transcript.h"
#include "ide/transport/qtp_retry.h"
#include "util/ut_strbuf.h"

namespace {

// The copy of plugin_info that goes to the trace server: delaying
// timestamps cannot be switched off when there are no timestamps to delay.
plugin_info replyInfo(const plugin_info& info) {
    plugin_info copy = info;
    if (copy.dont_delay_timestamps && !copy.has_timestamps && !copy.timestamps_from_cycle_counts)
        copy.dont_delay_timestamps = 0;
    return copy;
}

// A 32-bit file offset stands in for a missing 64-bit one.
void fillFileOffsets(TraceMemRange* ranges, i32 n) {
    for (i32 i = 0; i < n; i++)
        if (ranges[i].file_offset_64 == 0) ranges[i].file_offset_64 = ranges[i].file_offset;
}

// Watches, while a message is handled, how a decode's preparation reads its
// raw data (the unit size, the timestamps behind the units, segments named
// by id): a message that changes it is named to the transcript, which cannot
// replay a decode prepared before it and run after it as the session did.
class RawLayoutWatch {
public:
    RawLayoutWatch(TracePlugin* decoder, TracePluginTranscript* transcript, const char* message)
        : m_decoder(decoder), m_transcript(transcript), m_message(message), m_before(layout(decoder)) {}
    ~RawLayoutWatch() {
        if (m_transcript && layout(m_decoder) != m_before) m_transcript->noteRawLayoutChanged(m_message);
    }
    RawLayoutWatch(const RawLayoutWatch&) = delete;
    RawLayoutWatch& operator=(const RawLayoutWatch&) = delete;

private:
    static std::tuple<u32, bool, bool> layout(TracePlugin* p) {
        return {p->getBytesPerUnit(), p->usesTimestampBuffer(), p->plugin_info.use_shmid != 0};
    }
    TracePlugin* m_decoder;
    TracePluginTranscript* m_transcript;
    const char* m_message;
    std::tuple<u32, bool, bool> m_before;
};

// A Decode request whose connection has gone is named, not passed over, on
// standard error (its trace server's pane can no longer have it).
void warnUnanswered(TracePluginInterface* client, u32 shm_key, u32 num_packets, u32 packet_offset) {
    const Serving serving(client);
    const SaidOnStandardError said;
    gen_warning("The Decode request for segment %u (%u units from offset %u) was not answered: the connection to "
                "the trace server is gone.",
                shm_key, num_packets, packet_offset);
}

// A Decode whose DecodeResponse was queued but never written whole (the
// connection ended first: its peer reset it, the write limit, the end of the
// run) was not answered: said on standard error.
void warnNotWritten(TracePluginInterface* client, u32 shm_key, u32 num_packets, u32 packet_offset, const char* why) {
    const Serving serving(client);
    const SaidOnStandardError said;
    gen_warning("The Decode request for segment %u (%u units from offset %u) was not answered: its DecodeResponse "
                "was not written before the connection to the trace server ended (%s).",
                shm_key, num_packets, packet_offset, why);
}

// A DecodeResponse that could not be sent leaves its Decode unanswered: said.
void warnResponseNotSent(const QTPStatus& st) {
    gen_warning("A Decode request was not answered: its DecodeResponse could not be sent: %s.", st.text);
}
void warnResponseNotSent(TracePluginInterface* client, u32 shm_key, u32 num_packets, u32 packet_offset,
                         const QTPStatus& st) {
    const Serving serving(client);
    const SaidOnStandardError said;
    gen_warning("The Decode request for segment %u (%u units from offset %u) was not answered: its DecodeResponse "
                "could not be sent: %s.",
                shm_key, num_packets, packet_offset, st.text);
}

// A text for the trace server's pane that could not be sent there (a peer
// that does not read, a connection going down) is not lost: standard error
// has it, unless it is there already.
void textNotSent(const QTPStatus& st, const char* text, bool on_standard_error_already) {
    if (st.ok() || !text || on_standard_error_already) return;
    const size_t n = strlen(text);
    fputs(text, stderr);
    if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
    fflush(stderr);
}

// Whether the connection's socket can no longer take what is sent to it
// (hung up, or in error) though the transport has not read that yet. A peer
// that has only finished writing (shutdown SHUT_WR) still reads: it is not
// gone. One that has closed its socket shows it once something is sent to
// it (it answers with a reset, on loopback before the send returns).
bool peerHasHungUp(const QTPTransport* t) {
    if (t->isDirect() || !t->isConnected()) return false;
    pollfd p{t->waitSocket(), 0, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The names of a decoder's name list (symbolsToLookup, osaCommandNames: a
// new array of new copies, its length through the int*), as strings; the
// array and its copies are freed. The list is asked for here, before its
// length is read: read first, the length would be 0, the reply would name
// nothing and the copies would be lost.
template <class NameList>
std::vector<std::string> takeNames(NameList list) {
    int count = 0;
    char** names = list(&count);
    std::vector<std::string> out;
    for (int i = 0; names && i < count; i++) {
        out.push_back(names[i] ? names[i] : "");
        gen_free(names[i]);
    }
    gen_free(names);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DecodeDelayer
// ---------------------------------------------------------------------------

DecodeDelayer::DecodeDelayer(TracePluginQTP* owner, TracePlugin* decoder, DecodeRequest* request,
                             std::shared_ptr<TracePluginTranscript> transcript)
    : AlarmHandler(0),
      m_owner(owner),
      m_decoder(decoder),
      m_shm_key(request->shm_key),
      m_packet_offset(request->packet_offset),
      m_num_packets(request->num_packets),
      m_transcript(std::move(transcript)) {
    m_segment = m_transcript ? m_transcript->prepareDecode(decoder, request, &m_info)
                             : decoder->prepareDecode(request, &m_info);
    m_kept = owner ? owner->getTransport() : nullptr;
    if (m_kept) {
        m_kept->ref();
        m_kept->keepOpen();
    }
}

DecodeDelayer::~DecodeDelayer() {
    if (m_owner) m_owner->forget(this);
    if (m_kept) {
        m_kept->letClose();
        m_kept->release();
    }
    if (m_transcript && !m_transcript_message.empty()) m_transcript->noteDecodeDropped(m_transcript_message);
    if (m_segment) twk_shmseg_detach(m_segment);
    m_info.freeCookies();
}

void DecodeDelayer::timerExpired(int now) {
    if (m_owner && m_owner->decodeMustWait(this)) {
        if (IdleNotifier* n = IdleNotifier::get()) n->resetTimer(this, kRoomRetryMs);
        return;
    }
    AlarmHandler::timerExpired(now);
}

void DecodeDelayer::alarm() {
    // From now on the decode belongs to this pass: the endpoint no longer
    // counts it as pending, and stays alive (with its decoder) until the
    // decode has answered.
    TracePluginQTP* owner = m_owner;
    m_owner = nullptr;
    if (owner) {
        owner->forget(this);
        // The connection ended after the request came (its end is seen by
        // the loop's next socket pass, which lets the endpoint go), or its
        // socket hung up or failed behind the request: the answer could
        // reach nobody, so nothing is decoded for it, and the transcript
        // says that the session did not decode it. A peer that only
        // finished writing is answered.
        if (owner->isDisconnected()) {
            warnUnanswered(owner, m_shm_key, m_num_packets, m_packet_offset);
            return;
        }
        owner->ref();
        owner->m_decoding++;
    }
    // Whatever the decoder took while this decode waited comes before it in
    // the transcript, as it came before it for the decoder.
    if (m_transcript) m_transcript->noteDecodeRun(m_transcript_message);
    m_transcript_message.clear();
    // Whether the decoder has anything to decode is its state now, which is
    // what the replay of the transcript finds at this place: a Configure
    // taken while the decode waited may have turned its trace off (or on).
    {
        const Serving serving(owner);
        if (owner) {
            owner->m_answer_lost = false;
            owner->m_answering = {m_shm_key, m_num_packets, m_packet_offset};
        }
        if (m_decoder->nothingToDecode())
            m_decoder->answerNothingToDecode(m_info.last_chunk != 0);
        else if (m_transcript)
            m_transcript->runDecode(m_decoder, &m_info);
        else
            m_decoder->decode(&m_info);
    }
    // The socket hung up on the answer (its peer had closed it behind the
    // request): nobody was answered.
    if (owner && owner->m_answer_lost) warnUnanswered(owner, m_shm_key, m_num_packets, m_packet_offset);
    if (owner) {
        owner->m_decoding--;
        owner->release();
    }
}

// ---------------------------------------------------------------------------
// Endpoint
// ---------------------------------------------------------------------------

TracePluginQTP::TracePluginQTP(QTPTransport* transport, i32 local_rn, i32 remote_rn)
    : m_transcript(TracePluginTranscript::forConnection()) {
    if (m_transcript) m_transcript->setClient(this);
    attach(transport, local_rn, remote_rn, 0);
    setHandler(new IdleConnRetryHandler(this, kSendLimitMs, kSendStepMs));
}

TracePluginQTP::~TracePluginQTP() {
    // What was not said of the trace server's messages is counted at their
    // end.
    m_said.sayUnsaid();
    // Answers written whole go into the transcript; those the connection
    // ended on are said. One still queued on a connection that lives on
    // (the router's, which the trace server's connection shared) is counted
    // as answered: the decoder goes now, and the transport says it if it
    // is lost after all.
    settleAnswers();
    for (UnwrittenAnswer& u : m_unwritten)
        if (m_transcript) m_transcript->noteOutputBytes(u.output);
    m_unwritten.clear();
    // The connection is gone: pending decodes have no one to answer, and
    // that is said rather than passed over.
    for (DecodeDelayer* d : std::vector<DecodeDelayer*>(m_pending)) {
        warnUnanswered(this, d->m_shm_key, d->m_num_packets, d->m_packet_offset);
        d->m_owner = nullptr;
        delete d;
    }
    m_pending.clear();
    // The recording ends with the connection (the decodes that were to
    // run noted), while this endpoint is there to be named as the one whose
    // trace server is told of it.
    if (m_transcript) {
        m_transcript->finish();
        m_transcript->setClient(nullptr);
    }
    if (m_decoder) {
        // The decoder serves this connection alone and goes with it, with
        // its output segments; what it says while it goes is said on
        // standard error. The memory it held (tens of MB once it has
        // decoded) is given back to the system, so that a process serving
        // one connection after another keeps its size.
        m_decoder->interface = nullptr;
        delete m_decoder;
        m_decoder = nullptr;
        gen_release_free_memory();
    }
}

void TracePluginQTP::handleMessage(i32 index, const QTPValue& request, QTPValue* reply) {
    const Serving serving(this);
    TracePlugin_plugin_Impl::handleMessage(index, request, reply);
}

void TracePluginQTP::forget(DecodeDelayer* delayer) {
    m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), delayer), m_pending.end());
}

void TracePluginQTP::settleAnswers() {
    QTPTransport* t = getTransport();
    while (!m_unwritten.empty()) {
        UnwrittenAnswer& u = m_unwritten.front();
        const QTPSendState state = t ? t->sendState(u.mark) : QTPSendState::Lost;
        if (state == QTPSendState::Queued) return;
        if (state == QTPSendState::Written) {
            if (m_transcript) m_transcript->noteOutputBytes(u.output);
        } else {
            if (m_transcript) m_transcript->noteAnswerLost();
            const QTPStatus& why = t ? t->closeStatus() : QTPStatus();
            warnNotWritten(this, u.shm_key, u.num_packets, u.packet_offset,
                           t && !why.ok() ? why.text : "the connection was closed");
        }
        m_unwritten.pop_front();
    }
}

bool TracePluginQTP::decodeMustWait(const DecodeDelayer* delayer) {
    // Decodes run in the order they were asked for.
    if (!m_pending.empty() && m_pending.front() != delayer) return true;
    // Nor does one run while the answer before it waits to be written: the
    // transcript takes that answer's output when it has been (or says it
    // was lost), and keeps no more than one answer's output meanwhile.
    settleAnswers();
    if (!m_unwritten.empty() && !isDisconnected()) return true;
    // A connection that has gone lets the decode run at once: it finds
    // nobody to answer, and says so.
    QTPTransport* t = getTransport();
    return t && t->isHeldBack() && !isDisconnected();
}

void TracePluginQTP::cancelPending(const char* why) {
    for (DecodeDelayer* d : std::vector<DecodeDelayer*>(m_pending)) {
        sendEmptyResponse(DECODE_STOP_ERROR, why);
        delete d;  // forgets itself
    }
}

void TracePluginQTP::sendEmptyResponse(u32 stop_reason, const char* error) {
    DecodeResult r;
    r.reset();
    r.fixup_prevpid_offset = 0;
    r.shm_key = 1;
    r.stop_reason = stop_reason;
    r.error_description = const_cast<char*>(error);
    QTPStatus st;
    if (!send_DecodeResponse(r, false, nullptr, &st)) warnResponseNotSent(st);
}

void TracePluginQTP::handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) {
    handleCounted(message, reply, index, true);
}

void TracePluginQTP::handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index) {
    handleCounted(message, reply, index, false);
}

void TracePluginQTP::handleCounted(QTPMessage* message, QTPMessage* reply, i32 index, bool binary) {
    // A message handled while another one's handler waits (for a send to be
    // written) has its own place; the other's is its again afterwards.
    const u64 number = m_handled_number;
    const u64 start = m_handled_start;
    m_handled_number = ++m_received;
    m_handled_start = m_said.read();
    m_said.addRead(u64(message->frameBytes()));
    if (binary)
        TracePlugin_plugin_Impl::handleBinaryMessage(message, reply, index);
    else
        TracePlugin_plugin_Impl::handleAsciiMessage(message, reply, index);
    if (reply) m_reply_place = handledMessage();
    m_handled_number = number;
    m_handled_start = start;
}

void TracePluginQTP::replyNotSent(u32 kind, const char* name, const std::string& why, bool answered) {
    // Said on standard error as well, and whatever was said of the message
    // before (the bound on that would hide it): the trace server's pane may
    // be gone, or be the very thing that does not read.
    const Serving serving(this);
    const SaidOnStandardError said;
    const char* outcome = answered             ? "; the request itself was handled, and the trace server is answered "
                                                 "with an error instead"
                          : !isDisconnected() ? "; the request itself was handled, but no error answer can reach "
                                                "the trace server either"
                                              : "";
    // Messages of the set have their place; control messages are not counted.
    const std::string place = kind == QTP_KIND_BINARY || kind == QTP_KIND_ASCII ? " (" + m_reply_place + ")" : "";
    gen_error("The reply to %s%s cannot be sent: %s%s.", name, place.c_str(), why.c_str(), outcome);
}

std::string TracePluginQTP::handledMessage() const {
    return "message " + std::to_string(m_handled_number) + " at byte offset " + std::to_string(m_handled_start) +
           " of " + m_said.input();
}

std::string TracePluginQTP::messageSource(const char* name) const {
    return std::string("the ") + name + " message (" + handledMessage() + ")";
}

void TracePluginQTP::refuse(const char* name, const std::string& why) {
    m_said.say(std::string(name) + " refused: " + why + " (" + handledMessage() + ")", false);
}

TracePlugin::SayOfMessage TracePluginQTP::warning() {
    return [this](const std::string& text) { m_said.say(text, true); };
}

void TracePluginQTP::Initialize(const TracePluginInitData& init_data, const char* exec_name, TPInitializeReply* out) {
    // The new decoder is made and initialised beside the one the connection
    // has, which it replaces only once it is initialised: a refused
    // Initialize leaves the connection as it was, with no half-made decoder.
    std::string why;
    TracePlugin* made = nullptr;
    if (m_decoding) {
        // This message came while a decode of the decoder runs (handled in
        // a nested pass of the loop): the decoder cannot go now.
        why = "a decode of the connection is running";
    } else if (!(made = createTracePluginETM4(this, &init_data))) {
        why = "\"init_data\": \"arch\" " + std::to_string(init_data.arch) +
              " is no trace architecture this program decodes";
    } else {
        gen_free(made->exec_name);
        made->exec_name = gen_strdup(exec_name);
        if (!made->initialize()) why = made->initializeError();
    }
    if (!why.empty()) {
        delete made;
        // Made last, it was the current plug-in: the connection's own takes
        // its place.
        if (!current_plugin) current_plugin = m_decoder;
        return refuse("Initialize",
                      why + "; " +
                          (m_decoder ? "the connection keeps the decoder it had, as it was"
                                     : "the connection has no decoder: its Decodes are answered with an error, and "
                                       "its other messages ignored, until an Initialize is taken"));
    }
    if (m_decoder) {
        // Decodes still waiting belong to the decoder that goes now.
        cancelPending("The decoder was initialised again before this request was decoded");
        delete m_decoder;
    }
    m_decoder = made;
    if (m_transcript) m_transcript->noteInitialize(init_data, exec_name);

    out->symbols_to_lookup = takeNames([this](int* count) { return m_decoder->symbolsToLookup(count); });
    out->version = 0;
    out->arch_name = m_decoder->getArchName();
    if (m_decoder->event_descriptions) {
        UTStrBuf text;
        JsValue_Write(&text, m_decoder->event_descriptions);
        out->event_descriptions = text.c_str();
    }
    out->result = 1;
}

void TracePluginQTP::SymbolLookupResult(const std::vector<u64>& start_addresses,
                                        const std::vector<u64>& end_addresses) {
    if (!m_decoder) return;
    // An answer the decoder refuses (arrays of different lengths, a pair
    // whose end lies below its start) is named, and neither taken nor
    // recorded: the symbols keep what they had, in this session and in the
    // replay of its transcript.
    const char* const name = "SymbolLookupResult";
    std::string why;
    if (!m_decoder->putSymbolRanges(start_addresses.data(), start_addresses.size(), end_addresses.data(),
                                    end_addresses.size(), "\"start_addresses\"", "\"end_addresses\"",
                                    messageSource(name).c_str(), &why, warning()))
        return refuse(name, why);
    if (m_transcript) m_transcript->noteSymbols(i32(start_addresses.size()), start_addresses.data(), end_addresses.data());
}

void TracePluginQTP::Configure(TPConfigureArgs& in, TPConfigureReply* out) {
    if (!m_decoder) return;
    // Items that the checks of every driver refuse (a value missing or not
    // of its type, an item of a type not its own, a value the decoder's
    // rules refuse) refuse the message (result 0), naming the item, and the
    // decoder keeps the configuration it had; the items nothing reads are
    // named. As stand-alone takes its Configure.
    const char* const name = "Configure";
    TracePlugin* p = m_decoder;
    TracePlugin::ConfigureSettings settings;
    settings.reconstruct_gaps = in.reconstruct_gaps;
    settings.reconstruction_aggressiveness = in.reconstruction_aggressiveness;
    settings.read_target_opcodes = in.read_target_opcodes;
    settings.abort_on_opcode_failure = in.abort_on_opcode_failure;
    settings.in_random_decompression = in.in_random_decompression;
    settings.display_raw_packets = in.display_raw_packets;
    settings.max_gap_set = in.set_max_gap;
    settings.max_gap = in.max_gap;
    settings.items = &in.tgt_options_in;
    settings.utdl_string = in.utdl_string_in ? in.utdl_string_in->c_str() : nullptr;
    const RawLayoutWatch watch(p, m_transcript.get(), name);
    std::string why;
    bool configured = false;
    if (!p->takeConfiguration(settings, "\"tgt_options_in\"", messageSource(name).c_str(), &why, warning(),
                              &configured))
        return refuse(name, why);
    if (m_transcript) m_transcript->noteConfigure(in, p);
    if (!configured) return;

    out->tgt_options_out.assign(p->config_items);
    if (p->utdl_string) out->utdl_string_out = p->utdl_string;
    out->trigger_caps.assign(p->trigger_caps);
    out->plugin_info = replyInfo(p->plugin_info);
    if (char* description = const_cast<char*>(p->getTargetDescription())) {
        out->info_string = description;
        gen_free(description);
    }
    out->raw_packet_size = p->getBytesPerUnit();
    out->osa_commands = takeNames([p](int* count) { return p->osaCommandNames(count); });
    int registers = 0;
    if (u32* regs = p->registersToRead(&registers)) {
        out->registers.assign(regs, regs + std::max(registers, 0));
        gen_free(regs);
    }
    out->result = 1;
}

void TracePluginQTP::AppInfoUpdated(const TraceAppInfo& app_info, TPAppInfoReply* out) {
    if (!m_decoder) return;
    TraceAppInfo app;
    app.copy(app_info);
    for (i32 i = 0; i < app.num_address_spaces; i++)
        fillFileOffsets(app.as_info[i].mem_range_info, app.as_info[i].num_mem_ranges);
    // A memory range that reaches past 2^64 refuses the message, as it does
    // stand-alone: it is named, the reply has no plugin_info, and nothing of
    // the message is taken or recorded (the decoder keeps what it had).
    std::string why;
    const RawLayoutWatch watch(m_decoder, m_transcript.get(), "AppInfoUpdated");
    if (!m_decoder->updateAppInfo(app, &why)) return refuse("AppInfoUpdated", why);
    if (m_transcript) m_transcript->noteAppInfo(std::move(app));
    out->plugin_info = replyInfo(m_decoder->plugin_info);
    out->have_plugin_info = 1;
}

void TracePluginQTP::AddMemoryRanges(u64 aid, i32 num, TraceMemRange* mem_ranges) {
    if (!m_decoder) return;
    fillFileOffsets(mem_ranges, num);
    // A range that reaches past 2^64 refuses the message, as it does
    // stand-alone: it is named, and nothing of the message is taken or
    // recorded.
    const char* const name = "AddMemoryRanges";
    std::string why;
    if (!m_decoder->addMemoryRanges(aid, mem_ranges, num, messageSource(name).c_str(), &why, warning()))
        return refuse(name, why);
    if (m_transcript) m_transcript->noteAddMemoryRanges(aid, num, mem_ranges);
}

void TracePluginQTP::Refused(const char* message, const std::string& why) {
    // Said as the handler would say it, with or without a decoder (an
    // Initialize refused so makes none): nothing of the message is taken or
    // recorded.
    refuse(message, why);
}

void TracePluginQTP::LeftOut(const char* message, const std::string& first, size_t others) {
    m_said.say(members_left_out_text(messageSource(message), first, others), true);
}

void TracePluginQTP::AddTaskInfo(const TraceTaskInfo& task_info) {
    if (!m_decoder) return;
    if (m_transcript) m_transcript->noteAddTaskInfo(task_info);
    m_decoder->addTaskIfNew(task_info);
}

void TracePluginQTP::Decode(const TPDecodeArgs& in) {
    if (!m_decoder) {
        // Nothing can decode it; the trace server still gets its answer.
        sendEmptyResponse(DECODE_STOP_ERROR, "Decode request before a decoder was initialised");
        return;
    }
    DecodeRequest request;
    request.shm_key = in.shm_key;
    request.packet_offset = in.packet_offset;
    request.num_packets = in.num_packets;
    request.max_packets = in.max_packets;
    request.trigger_packet = in.trigger_packet;
    request.target_state = in.target_state;
    request.first_chunk = in.first_chunk;
    request.real_first_chunk = in.first_chunk;
    request.last_chunk = in.last_chunk;
    request.shingle = 0;
    request.sparse = 0;
    request.start_cookie = in.start_cookie ? gen_strdup(in.start_cookie->c_str()) : nullptr;
    request.end_cookie = in.end_cookie ? gen_strdup(in.end_cookie->c_str()) : nullptr;
    request.secondary_sync_cookie = in.secondary_sync_cookie ? gen_strdup(in.secondary_sync_cookie->c_str()) : nullptr;
    request.last_timestamp = in.last_timestamp;
    request.last_timestamp_set = in.last_timestamp_set;
    request.bytes_to_end = 0;
    // The transcript begins (its raw-data file among its files) before the
    // preparation records the request's raw data.
    std::string noted;
    if (m_transcript) noted = m_transcript->noteDecode(request);
    if (m_decoder->nothingToDecode() && m_pending.empty() && m_decoding == 0) {
        // Answered at once, as stand-alone answers it (and the replay of the
        // transcript, which holds the request): no raw data is read. Behind
        // decodes still waiting to run (or running), it waits its turn, so
        // that the answers (and the transcript) keep the order of the
        // requests, and is answered so if the decoder still has nothing to
        // decode then (see DecodeDelayer::alarm).
        if (m_transcript) {
            m_transcript->passOverRawData(m_decoder);
            m_transcript->noteDecodeRun(noted);
        } else {
            m_decoder->passOverRawData();
        }
        m_answering = {in.shm_key, in.num_packets, in.packet_offset};
        m_decoder->answerNothingToDecode(in.last_chunk != 0);
        return;
    }
    DecodeDelayer* delayer = new DecodeDelayer(this, m_decoder, &request, m_transcript);
    delayer->m_transcript_message = std::move(noted);
    m_pending.push_back(delayer);
}

void TracePluginQTP::ShmDone(u32 shm_key) {
    if (!m_decoder) return;
    if (m_transcript) m_transcript->noteShmDone(shm_key);
    m_decoder->shmDone(shm_key);
}

void TracePluginQTP::LoadRawHeader(u32 bytes, const u8* header, u8 has_timestamps, TPItemsReply* out) {
    if (!m_decoder) return;
    // A header the decoder refuses (result 0) is said, and neither taken nor
    // recorded.
    const RawLayoutWatch watch(m_decoder, m_transcript.get(), "LoadRawHeader");
    std::string why;
    if (m_decoder->takeRawHeader(header, bytes, has_timestamps != 0, &why)) {
        out->result = 1;
        if (m_transcript) m_transcript->noteLoadRawHeader(bytes, header, has_timestamps);
    } else {
        refuse("LoadRawHeader", why);
    }
    out->items_out.assign(m_decoder->config_items);
}

void TracePluginQTP::ValidateReconstructorSetup(u32 seed, const std::vector<u64>& starts,
                                                const std::vector<u64>& ends) {
    if (!m_decoder) return;
    const char* const name = "ValidateReconstructorSetup";
    const RawLayoutWatch watch(m_decoder, m_transcript.get(), name);
    std::string why;
    if (!m_decoder->startReconstructionCheck(seed, starts.data(), starts.size(), ends.data(), ends.size(),
                                             "\"device_range_start_addrs\"", "\"device_range_end_addrs\"", &why))
        return refuse(name, why);
    if (m_transcript) m_transcript->noteValidate(seed, u32(starts.size()), starts.data(), ends.data());
}

void TracePluginQTP::CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in,
                                           TPItemsReply* out) {
    if (!m_decoder) return;
    char* error = nullptr;
    out->result = m_decoder->checkConfigItemChange(changed_item_name, &items_in, &out->items_out, &error) ? 1 : 0;
    if (error) {
        out->error_string = error;
        gen_free(error);
    }
}

void TracePluginQTP::TraceStarted() {
    if (m_decoder) m_decoder->started_items.assign(m_decoder->config_items);
}

// ---------------------------------------------------------------------------
// Client interface
// ---------------------------------------------------------------------------

bool TracePluginQTP::isDisconnected() {
    QTPTransport* t = getTransport();
    return QTPSpecClass::isDisconnected() || !t || t->isDead() || peerHasHungUp(t);
}

void TracePluginQTP::sendDecodeResponse(DecodeResult* result) {
    QTPStatus st;
    send_DecodeResponse(*result, false, nullptr, &st);
    // The answer was taken unless it could not be queued or the socket hung
    // up on it; it was answered once it has been written whole. The
    // transcript holds only what the trace server was answered: the output
    // of an answer written at once is taken from its buffer now; that of
    // one still queued (behind what the trace server has yet to read) is
    // kept until it is written, or its connection ends first.
    const bool taken = st.ok() && !isDisconnected();
    QTPTransport* t = getTransport();
    if (taken && t && t->sendState(t->lastQueuedMark()) == QTPSendState::Queued) {
        UnwrittenAnswer u{t->lastQueuedMark(), m_answering.shm_key, m_answering.num_packets,
                          m_answering.packet_offset, {}};
        if (m_transcript && m_decoder) {
            const TracePlugin::AnsweredOutput out = m_decoder->answeredOutput(*result);
            if (out.length != 0) u.output.assign(out.bytes, out.bytes + out.length);
        }
        m_unwritten.push_back(std::move(u));
    } else if (m_transcript) {
        // Written at once, so were the answers before it (in the order
        // queued).
        settleAnswers();
        if (taken)
            m_transcript->noteOutput(m_decoder, *result);
        else
            m_transcript->noteAnswerLost();
    }
    if (!st.ok())
        warnResponseNotSent(this, m_answering.shm_key, m_answering.num_packets, m_answering.packet_offset, st);
    else if (!taken)
        m_answer_lost = true;
}

void TracePluginQTP::printToCommandPane(bool error, const char* text) {
    QTPStatus st;
    send_PrintToCommandPane(error ? 1 : 0, text, false, nullptr, &st);
    // What ends the run was written to standard error before it came here.
    textNotSent(st, text, gen_message_ends_run != 0);
}

void TracePluginQTP::printToCommandPaneOnce(int type, const char* text) {
    QTPStatus st;
    send_PrintToCommandPaneOnce(u32(type), text, false, nullptr, &st);
    textNotSent(st, text, false);
}

void TracePluginQTP::notifyUserOfTraceProblem(const char* message, const char* help_key) {
    QTPStatus st;
    send_NotifyUserOfTraceProblem(message, help_key, false, nullptr, &st);
    textNotSent(st, message, false);
}

void TracePluginQTP::sendAddTaskInfo(const TraceTaskInfo* task) {
    QTPStatus st;
    if (task && !send_AddTaskInfo(*task, false, nullptr, &st))
        gen_warning("The trace server was not told of the task %s: its AddTaskInfo could not be sent: %s.",
                    task->name ? task->name : "(no name)", st.text);
}
