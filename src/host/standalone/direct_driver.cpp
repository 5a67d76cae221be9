// The stand-alone JSON driver: the message splitter, the stand-alone client
// of a decoder and the decoder factories by architecture.
#include "host/standalone/direct_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_input_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_shm.h"
#include "base/gen_sort.h"
#include "base/gen_str.h"
#include "base/gen_switch.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_audit.h"
#include "formats/json/js_value.h"
#include "host/decode/json_checks.h"
#include "host/decode/ts_packet.h"
#include "host/standalone/transcript.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

GSWITCH_DECLARE(JSONMessageHandlerCurlyBraceInStringFix, 1);

// ---------------------------------------------------------------------------
// Decoder factories

namespace {

struct FactoryEntry {
    i32 arch;
    TraceDecoderFactory factory;
};

constexpr u32 kMaxFactories = 16;
FactoryEntry g_factories[kMaxFactories];
u32 g_factory_count = 0;

// The clients alive in this process. Their output goes to standard output
// through a worker thread, and the process ends without destroying them
// (the decoder and its client live as long as the process); so that nothing
// they wrote is lost, the clients still alive at exit are destroyed then,
// which writes out what is waiting.
constexpr u32 kMaxClients = 8;
// A process made by fork has none of the worker threads of the clients it
// copied, so only the process that made them destroys them.
TracePluginDirect* g_clients[kMaxClients];
u32 g_client_count = 0;
bool g_exit_hook_installed = false;
pid_t g_clients_pid = 0;

void destroyClientsAtExit() {
    if (g_clients_pid != getpid()) return;
    while (g_client_count > 0) {
        TracePluginDirect* client = g_clients[g_client_count - 1];
        delete client;  // the destructor removes it from the table
    }
}

void addClient(TracePluginDirect* client) {
    if (g_client_count == 0) g_clients_pid = getpid();
    if (g_client_count < kMaxClients) g_clients[g_client_count++] = client;
    if (!g_exit_hook_installed) {
        g_exit_hook_installed = true;
        atexit(destroyClientsAtExit);
    }
}

void removeClient(TracePluginDirect* client) {
    for (u32 i = 0; i < g_client_count; i++) {
        if (g_clients[i] == client) {
            for (u32 j = i + 1; j < g_client_count; j++) g_clients[j - 1] = g_clients[j];
            g_client_count--;
            return;
        }
    }
}

}  // namespace

void trace_decoder_register(i32 arch, TraceDecoderFactory factory) {
    for (u32 i = 0; i < g_factory_count; i++) {
        if (g_factories[i].arch != arch) continue;
        if (factory) {
            g_factories[i].factory = factory;
        } else {
            for (u32 j = i + 1; j < g_factory_count; j++) g_factories[j - 1] = g_factories[j];
            g_factory_count--;
        }
        return;
    }
    if (!factory) return;
    GEN_ASSERT(g_factory_count < kMaxFactories, "too many decoder factories");
    g_factories[g_factory_count++] = FactoryEntry{arch, factory};
}

TracePlugin* trace_decoder_create(TracePluginInterface* owner, const TracePluginInitData* init) {
    if (!init) return nullptr;
    for (u32 i = 0; i < g_factory_count; i++) {
        if (g_factories[i].arch == init->arch) return g_factories[i].factory(owner, init);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// JSONMessageHandler

namespace {
// The UTF-8 byte-order mark, passed over where it begins the input.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// JSON's white space.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Follows the strings of JSON text by one byte (a line end is the caller's):
// true when the byte is a string's, its quotes among them.
bool followString(u8* in_string, u8* escape, char c) {
    if (!*in_string) {
        *in_string = c == '"';
        return *in_string;
    }
    if (*escape) {
        *escape = 0;
    } else if (c == '"') {
        *in_string = 0;
    } else if (c == '\\') {
        *escape = 1;
    }
    return true;
}
}  // namespace

JSONMessageHandler::JSONMessageHandler() : string_rule(GSWITCH(JSONMessageHandlerCurlyBraceInStringFix)) {}

JSONMessageHandler::~JSONMessageHandler() {
    gen_output_close(&transcript);
    gen_free(pending);
    while (queue_head) {
        QueueNode* next = queue_head->next;
        JsValue_Free(queue_head->value);
        gen_free(queue_head->note);
        gen_free(queue_head);
        queue_head = next;
    }
    queue_tail = nullptr;
    queue_count = 0;
}

bool JSONMessageHandler::setTranscriptFile(const char* path) {
    gen_output_close(&transcript);
    return gen_output_open_how(&transcript, path, "the transcript file", GEN_OUTPUT_OWNER_WRITES);
}

bool JSONMessageHandler::setTranscriptFile(int dir_fd, const char* dir, const char* name, const struct stat* input) {
    gen_output_close(&transcript);
    if (!gen_output_open_at(&transcript, dir_fd, dir, name, "the transcript file",
                            GEN_OUTPUT_OWNER_WRITES | GEN_OUTPUT_SOURCED))
        return false;
    if (input != nullptr && S_ISREG(input->st_mode)) gen_output_readable_as(&transcript, input->st_mode, input->st_gid);
    return true;
}

void JSONMessageHandler::appendPending(const char* bytes, u32 n) {
    if (n == 0) return;
    // Callers keep the pending text within kMaxMessageBytes, so the sizes
    // below stay far from the 32-bit limit; the arithmetic is 64-bit all the
    // same, and the capacity stops at what is needed.
    const u64 need = (u64)pending_length + n + 1;
    GEN_ASSERT(need <= (u64)kMaxMessageBytes + 1, "pending JSON text beyond the message size limit");
    if (need > pending_capacity) {
        u64 capacity = pending_capacity ? pending_capacity : 256;
        while (capacity < need) capacity *= 2;
        if (capacity > (u64)kMaxMessageBytes + 1) capacity = (u64)kMaxMessageBytes + 1;
        pending = static_cast<char*>(gen_realloc_checked(pending, (i64)capacity));
        pending_capacity = (u32)capacity;
    }
    memcpy(pending + pending_length, bytes, n);
    pending_length += n;
    pending[pending_length] = 0;
}

void JSONMessageHandler::enqueue(JsValue* value, const std::string& note) {
    QueueNode* node = static_cast<QueueNode*>(gen_calloc_checked(1, sizeof(QueueNode)));
    node->value = value;
    node->at = scanned;
    node->number = message_count;
    node->start = message_at;
    if (!value) node->note = gen_strdup(note.c_str());
    if (queue_tail) {
        queue_tail->next = node;
    } else {
        queue_head = node;
    }
    queue_tail = node;
    queue_count++;
}

std::string JSONMessageHandler::placeOf(u64 at) const {
    return "byte offset " + std::to_string(at) + " of " + input_name;
}

std::string JSONMessageHandler::currentMessage() const {
    return "message " + std::to_string(message_count) + " at " + placeOf(message_at);
}

std::string JSONMessageHandler::handledMessage() const {
    return "message " + std::to_string(handled_number) + " at " + placeOf(handled_start);
}

bool JSONMessageHandler::completeMessage(const char* bytes, u32 n) {
    // The message's text: what was pending, then the bytes up to the brace.
    // A message begun in an earlier piece is parsed where it was gathered
    // (the caller keeps it within kMaxMessageBytes), so that a large one is
    // held once, not twice; one within this piece is copied to be
    // terminated.
    char* copy = nullptr;
    const char* text;
    if (pending_length != 0) {
        appendPending(bytes, n);
        text = pending;
    } else {
        copy = static_cast<char*>(gen_calloc_checked((u64)n + 1, 1));
        memcpy(copy, bytes, n);
        text = copy;
    }
    pending_length = 0;

    UTString error;
    JsValue* value = JsParse(text, &error);
    gen_free(copy);
    if (pending_capacity > kKeptPendingBytes) {
        // Not kept for the messages after a large one: while it is handled,
        // its value tree is what it takes.
        gen_free(pending);
        pending = nullptr;
        pending_capacity = 0;
    }
    if (!value) {
        enqueue(nullptr, "JSONMessageHandler: " + currentMessage() + " refused: JsParse error: " +
                             (error.c_str() ? error.c_str() : ""));
        return false;
    }
    enqueue(value, std::string());
    return true;
}

bool JSONMessageHandler::skipByte(u64 at, char c) {
    const bool blank = isJsonSpace(c);
    if (blank && !stretch) return true;
    if (!stretch) {
        stretch = true;
        stretch_at = at;
        stretch_text.clear();
    }
    if (c != 0 && stretch_text.size() < kQuotedTextBytes) stretch_text += c;
    if (!blank) stretch_length = at + 1 - stretch_at;
    return blank;
}

bool JSONMessageHandler::endStretch() {
    if (!stretch) return true;
    stretch = false;
    // Quoted without the white space that ends it, cut at kQuotedTextBytes.
    std::string quoted = stretch_text.substr(0, (size_t)std::min<u64>(stretch_text.size(), stretch_length));
    UTStrBuf text;
    JsValue_WriteQuoted(&text, quoted.c_str());
    std::string note = "JSONMessageHandler: ";
    if (stretch_of != 0)
        note += "the rest of message " + std::to_string(stretch_of) + " (refused above) at ";
    else if (quoted[0] == '}')
        note += "mismatched '}' outside any message at ";
    else
        note += "text outside any message at ";
    note += placeOf(stretch_at) + ", skipped: " + text.c_str();
    if (stretch_length > quoted.size()) note += "... (" + std::to_string(stretch_length) + " bytes)";
    enqueue(nullptr, note);
    stretch_text.clear();
    return false;
}

JSONMessageHandler::Scanned JSONMessageHandler::scanByte(char c) {
    if (string_rule) {
        if (in_string && c == '\n') {
            // A JSON string holds no line end: a quote was left out (or one
            // too many put) somewhere on this line.
            in_string = escape = 0;
            return Scanned::Cut;
        }
        if (followString(&in_string, &escape, c)) return Scanned::Byte;
    }
    if (c == '{') {
        // Only a message refused for its size, which no limit then bounds,
        // could take it so far.
        if (depth < UINT32_MAX) depth++;
    } else if (c == '}') {
        if (depth > 0 && --depth == 0) return Scanned::Closed;
    }
    return Scanned::Byte;
}

void JSONMessageHandler::skipRest(u64 of) {
    skipping = 1;
    stretch_of = of;
    depth = 0;
    in_string = escape = 0;
    pending_length = 0;
    // Begun inside a line: where its strings lie is not known.
    rest_line_known = rest_in_string = rest_escape = 0;
}

void JSONMessageHandler::followRestLine(char c) {
    if (c == '\n') {
        // A string that the line end cuts ends in its own text: its last
        // character is no ':', ',' or '[' of the refused message.
        if (rest_line_known && rest_in_string) last_visible = 0;
        rest_line_known = 1;
        rest_in_string = rest_escape = 0;
    } else if (rest_line_known) {
        followString(&rest_in_string, &rest_escape, c);
    }
}

bool JSONMessageHandler::feed(const char* bytes, u32 length) {
    if (transcript.isOpen() && length > 0) gen_output_write(&transcript, bytes, length);

    bool whole = true;  // nothing refused or skipped
    u32 start = 0;      // the current message's first byte in this piece
    for (u32 i = 0; i < length; i++) {
        const char c = bytes[i];
        const u64 at = input_offset + i;
        scanned = at + 1;
        // Whether only white space comes before c on its line, and the last
        // byte other than white space before c.
        const bool begins_line = line_blank;
        const char before = last_visible;
        if (!isJsonSpace(c)) {
            line_blank = 0;
            last_visible = c;
        } else if (c == '\n') {
            line_blank = 1;
        }
        if (bom_matched < 3) {
            // A UTF-8 byte-order mark that begins the input is no part of
            // it; the bytes of one begun but not finished are text.
            if (c == kByteOrderMark[bom_matched]) {
                if (++bom_matched == 3) {
                    line_blank = 1;
                    last_visible = 0;
                }
                continue;
            }
            for (u8 k = 0; k < bom_matched; k++) whole = skipByte(k, kByteOrderMark[k]) && whole;
            bom_matched = 3;
        }
        if (depth == 0) {
            // A message that did not parse and is followed by anything but
            // white space or the next message was framed wrongly (a quote
            // left out that turned a brace of a string into its end): its
            // rest is skipped.
            if (check_behind && !isJsonSpace(c)) {
                check_behind = 0;
                if (c != '{') skipRest(message_count);
            }
            // An object or array behind a ':' outside any message is a
            // member's value, of a message that ended too early (a string
            // whose quote is missing held its closing brace): it and what
            // follows are that message's rest.
            if (!skipping && before == ':' && (c == '{' || c == '[')) skipRest(0);
            // A '{' begins a message outside any message, but within the
            // rest of a message whose end cannot be known only where it is
            // the first byte of its line other than white space and no value
            // (behind ':', ',' or '['). What is not taken is skipped up to
            // the next message, and named once for the whole stretch.
            const bool value = before == ':' || before == ',' || before == '[' || !begins_line;
            if (c != '{' || (skipping && value)) {
                if (skipping && string_rule) followRestLine(c);
                whole = skipByte(at, c) && whole;
                continue;
            }
            endStretch();
            skipping = 0;
            stretch_of = 0;
            depth = 1;
            in_string = escape = 0;
            start = i;
            message_at = at;
            message_count++;
            continue;
        }
        const Scanned found = scanByte(c);
        if (found == Scanned::Cut) {
            // Refused at the line end. Where it ends cannot be known, so its
            // rest is skipped (see above), so that nothing of it, a nested
            // object above all, is taken for a message.
            if (!oversized)
                enqueue(nullptr, "JSONMessageHandler: " + currentMessage() +
                                     " refused: a string in it is not closed before the line end at " + placeOf(at));
            whole = false;
            oversized = 0;
            skipRest(message_count);
            // The cut string's last character is its own text, not where a
            // value of the message begins (a ':', ',' or '[' of it); the
            // next line is followed from its start.
            last_visible = 0;
            rest_line_known = 1;
        } else if (found == Scanned::Closed) {
            if (oversized) {
                // The end of a message refused for its size: its bytes were
                // not kept; the scan goes on behind it.
                oversized = 0;
            } else if ((u64)pending_length + (i + 1 - start) > kMaxMessageBytes) {
                refuseOversized();
                oversized = 0;
                whole = false;
            } else if (!completeMessage(bytes + start, i + 1 - start)) {
                whole = false;
                check_behind = 1;
            }
        }
    }
    // The rest of a message that goes on in the next piece.
    if (depth > 0 && !oversized) {
        if ((u64)pending_length + (length - start) > kMaxMessageBytes) {
            refuseOversized();
            whole = false;
        } else {
            appendPending(bytes + start, length - start);
        }
    }
    input_offset += length;
    dispatchQueue();
    return whole;
}

void JSONMessageHandler::refuseOversized() {
    enqueue(nullptr, "JSONMessageHandler: a message longer than " + std::to_string(kMaxMessageBytes) +
                         " bytes is refused; its bytes are skipped up to its end (" + currentMessage() + ")");
    gen_free(pending);
    pending = nullptr;
    pending_length = pending_capacity = 0;
    // Until the message's closing brace nothing more is kept (or reported).
    oversized = 1;
}

void JSONMessageHandler::dispatchQueue() {
    // A handler that fed more input only queues it; the outer call handles it.
    if (dispatching) return;
    dispatching = 1;
    while (queue_head) {
        QueueNode* node = queue_head;
        queue_head = node->next;
        if (!queue_head) queue_tail = nullptr;
        queue_count--;
        JsValue* value = node->value;
        char* note = node->note;
        said_of_messages.setRead(node->at);
        handled_number = node->number;
        handled_start = node->start;
        gen_free(node);
        if (value) {
            handleMsg(value);
            JsValue_Free(value);
        } else {
            sayOfInput(note);
            gen_free(note);
        }
    }
    dispatching = 0;
}

void JSONMessageHandler::sayOfInput(const std::string& text, bool warning) { saying->say(text, warning); }

void JSONMessageHandler::sayUnsaid() { saying->sayUnsaid(); }

void JSONMessageHandler::beginOtherInput(const std::string& name, u64 length) {
    sayUnsaid();
    messages_name = input_name;
    input_name = name;
    said_of_other = SaidOfInput("JSONMessageHandler", name);
    said_of_other.setRead(length);
    saying = &said_of_other;
}

void JSONMessageHandler::endOtherInput() {
    said_of_other.sayUnsaid();
    saying = &said_of_messages;
    input_name = messages_name;
}

bool JSONMessageHandler::finishInput() {
    scanned = input_offset;
    // A byte-order mark begun but not finished is text.
    for (u8 k = 0; k < bom_matched && bom_matched < 3; k++) skipByte(k, kByteOrderMark[k]);
    bool complete = endStretch();
    if (depth > 0) {
        // A message refused for its size was reported when it was refused.
        if (!oversized)
            enqueue(nullptr, "JSONMessageHandler: the input ends inside a message (" + currentMessage() + "; " +
                                 std::to_string(input_offset - message_at) + " bytes of it arrived)");
        complete = false;
    }
    pending_length = 0;
    depth = 0;
    in_string = 0;
    escape = 0;
    oversized = 0;
    skipping = 0;
    check_behind = 0;
    line_blank = 1;
    last_visible = 0;
    rest_line_known = rest_in_string = rest_escape = 0;
    bom_matched = 0;
    stretch_of = 0;
    dispatchQueue();
    sayUnsaid();
    input_offset = 0;
    message_count = 0;
    scanned = 0;
    said_of_messages.restart();
    return complete;
}

// ---------------------------------------------------------------------------
// TracePluginDirect: construction

TracePluginDirect::TracePluginDirect() : TracePluginDirect(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO) {}

TracePluginDirect::TracePluginDirect(UTHandle in, UTHandle out, UTHandle err) : StdIOListener(in, out, err) {
    if (in == STDIN_FILENO) setInputName("standard input");
    addClient(this);
}

TracePluginDirect::~TracePluginDirect() {
    removeClient(this);
    gen_judged_inputs_unwatch(gen_output_source_seen, &output_copy);
    gen_output_close(&output_copy);
    // The decoder outlives its client only at process exit; it must not
    // send its last messages to a client that is gone.
    if (plugin && plugin->interface == this) plugin->interface = nullptr;
}

TracePluginDirect* TracePluginDirect::createFromInitFile(const char* path, std::string* error,
                                                         std::string* init_text) {
    return createFromInitFile(path, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, error, init_text);
}

TracePluginDirect* TracePluginDirect::createFromInitFile(FILE* opened, const char* path, std::string* error) {
    return createFromInitFile(path, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, error, nullptr, opened);
}

TracePluginDirect* TracePluginDirect::createFromInitFile(const char* path, UTHandle in, UTHandle out, UTHandle err,
                                                         std::string* why, std::string* init_text, FILE* opened) {
    std::string scratch;
    std::string& error = why != nullptr ? *why : scratch;
    TracePluginInitRecords records;
    TracePluginInit& init = records.init;
    const TracePluginInitData& init_data = records.init_data;
    // The text read, whose length bounds what is said of it: the members,
    // switches and items of the file that are ignored are named through the
    // client, under the bound of what is said of an input.
    std::string own_text;
    std::string& text = init_text != nullptr ? *init_text : own_text;
    std::vector<std::string> unread, left_out;
    init.unread = &unread;
    init.left_out = &left_out;
    if (!(opened ? init.load(opened, path, &error, &text) : init.load(path, &error, &text))) return nullptr;
    const std::string source = std::string("the initialisation file ") + path;
    TracePluginDirect* client = new TracePluginDirect(in, out, err);
    client->beginOtherInput(source, text.size());
    for (const std::string& place : unread) client->sayOfInput("Ignoring the unknown member " + place + " of " + source, true);
    for (const std::string& text : left_out) client->sayOfInput(text, true);

    if (init.num_xswitches > 0) {
        for (u32 i = 0; i < init.num_xswitches; i++) {
            if (init.xswitch_names[i] == nullptr) continue;
            const i32 n = gen_switch_lookup(init.xswitch_names[i]);
            if (n > 0 && n <= GEN_SWITCH_MAX)
                gen_switch_values[n] = init.xswitch_values[i];
            else
                client->sayOfInput(std::string("Ignoring the unknown numbered switch \"") + init.xswitch_names[i] +
                                       "\" (\"xswitch_names\"[" + std::to_string(i) + "]) of " + source,
                                   true);
        }
        gen_switch_apply_implications();
    }

    TracePlugin* plugin = trace_decoder_create(nullptr, &init_data);
    if (!plugin) {
        error = "\"init_data\": \"arch\" " + std::to_string(init_data.arch) +
                " is no trace architecture this program decodes";
        client->endOtherInput();
        delete client;
        return nullptr;
    }
    plugin->interface = client;
    client->plugin = plugin;
    gen_free(plugin->exec_name);
    plugin->exec_name = init.exec_name;
    init.exec_name = nullptr;

    bool ok = plugin->initialize();
    if (!ok) error = plugin->initializeError();

    // The file's arrays of symbol addresses, when it has any, are the
    // answer to the decoder's symbol look-up.
    if (ok && (init.num_symbols > 0 || init.num_symbol_ends > 0))
        ok = plugin->putSymbolRanges(init.symbol_start_addrs, init.num_symbols, init.symbol_end_addrs,
                                     init.num_symbol_ends, "\"symbol_start_addrs\"", "\"symbol_end_addrs\"",
                                     source.c_str(), &error, client->warningOfInput());

    // A file whose configuration or application information is null leaves
    // the decoder without.
    if (ok && init.has_config)
        ok = client->configure(&init.config, &error, "\"config_data\": \"tgt_options\"", source.c_str());
    client->endOtherInput();
    if (ok && init.has_app_info) ok = plugin->updateAppInfo(records.app_info, &error);
    if (!ok) {
        // Neither is used again; the decoder goes first so that it does not
        // reach its client while it is destroyed.
        plugin->interface = nullptr;
        client->plugin = nullptr;
        delete plugin;
        delete client;
        return nullptr;
    }

    return client;
}

// ---------------------------------------------------------------------------
// TracePluginDirect: output messages

void TracePluginDirect::writeMessage(JsValue* message) {
    UTStrBuf text;
    JsValue_Write(&text, message);
    text.appendChar('\n');
    JsValue_Free(message);
    // Waiting until the text is written keeps the output in order with the
    // output copy file, and works without passes of the event loop (replay).
    writeDataAndWait(text.c_str(), text.length(), false);
    checkOutput();
}

void TracePluginDirect::checkOutput() {
    if (output_failure_reported) return;
    const int failure = outputFailure();
    if (failure == 0) return;
    output_failure_reported = true;
    gen_error("Cannot write the messages to standard output: %s; the messages from here on are lost",
              strerror(failure));
}

void TracePluginDirect::finishOutputs() {
    // A replay that stopped early has not ended its input.
    sayUnsaid();
    StdIOListener::finishOutput();
    checkOutput();
    // A close that fails is reported like a failed write, before the run
    // decides its exit code.
    gen_output_close(&output_copy);
    gen_output_close(&transcript);
}

void TracePluginDirect::sendDecodeResponse(DecodeResult* result) {
    if (result->stop_reason == DECODE_STOP_ERROR) {
        decode_failed = true;
        decode_error = result->error_description ? result->error_description : "(no description)";
    }
    last_answer.sent = true;
    last_answer.stop_reason = result->stop_reason;
    last_answer.end_offset = result->end_offset;
    last_answer.shm_key = result->shm_key;
    last_answer.num_packets = result->num_packets;
    last_answer.opcode_miss_addr = result->opcode_miss_addr;
    last_answer.has_end_cookie = result->end_cookie_str != nullptr && *result->end_cookie_str != 0;
    last_answer.end_cookie = last_answer.has_end_cookie ? result->end_cookie_str : "";
    last_answer.error = result->error_description ? result->error_description : "";
    JsValue* message = JsValue_NewObject();
    JsValue_ObjAddStr(message, "msg", "DecodeResponse");
    JsValue_ObjAdd(message, "params", result->toJSON());
    writeMessage(message);
    copyDecodeOutput(result);
}

void TracePluginDirect::copyDecodeOutput(const DecodeResult* result) {
    if (!output_copy.isOpen() || !plugin) return;
    // What the answer reports, not what the buffer holds: a refused decode
    // leaves the previous decode's packets there, an emptied answer its own.
    const TracePlugin::AnsweredOutput out = plugin->answeredOutput(*result);
    if (out.length == 0) return;
    gen_output_write(&output_copy, out.bytes, out.length);
    packets_copied += result->bytestream_bytes != 0 ? result->num_packets : out.length / sizeof(TS_Packet);
}

void TracePluginDirect::printToCommandPane(bool error, const char* text) {
    JsValue* message = JsValue_NewObject();
    JsValue_ObjAddStr(message, "msg", "PrintToCommandPane");
    JsValue_ObjAddBool(message, "error", error ? 1 : 0);
    JsValue_ObjAddStr(message, "message", text ? text : "");
    writeMessage(message);
}

void TracePluginDirect::printToCommandPaneOnce(int type, const char* text) {
    JsValue* message = JsValue_NewObject();
    JsValue_ObjAddStr(message, "msg", "PrintToCommandPaneOnce");
    JsValue_ObjAddInt32(message, "type", type);
    JsValue_ObjAddStr(message, "message", text ? text : "");
    writeMessage(message);
}

void TracePluginDirect::notifyUserOfTraceProblem(const char* text, const char* help_key) {
    JsValue* message = JsValue_NewObject();
    JsValue_ObjAddStr(message, "msg", "NotifyUserOfTraceProblem");
    JsValue_ObjAddStr(message, "message", text ? text : "");
    if (help_key) JsValue_ObjAddStr(message, "help_key", help_key);
    writeMessage(message);
}

void TracePluginDirect::reportMissingOpcode(u64 address) {
    JsValue* message = JsValue_NewObject();
    JsValue_ObjAddStr(message, "msg", "ReportMissingOpcode");
    JsValue_ObjAddUint64(message, "addr", address);
    // JSON numbers are decimal: for a reader the address also in hex, as
    // the program writes addresses everywhere else.
    char hex[24];
    snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
    JsValue_ObjAddStr(message, "addr_hex", hex);
    writeMessage(message);
}

void TracePluginDirect::sendAddTaskInfo(const TraceTaskInfo* task) {
    JsValue* message = JsValue_NewObject();
    JsValue_ObjAddStr(message, "msg", "AddTaskInfo");
    JsValue_ObjAdd(message, "task_info", task ? task->toJSON() : JsValue_NewNull());
    writeMessage(message);
}

bool TracePluginDirect::isDisconnected() {
    return inputAtEnd();
}

// ---------------------------------------------------------------------------
// TracePluginDirect: input

void TracePluginDirect::handleInput(const char* data, i32 length) {
    if (length > 0) feed(data, static_cast<u32>(length));
}

void TracePluginDirect::onInputAtEnd(GenericIOInputListener*) {}

void TracePluginDirect::reportError(const char* text) {
    // An error of the output writer must not be reported through the same
    // writer again.
    static bool reporting = false;
    if (reporting) return;
    reporting = true;
    gen_error("%s", text ? text : "");
    reporting = false;
}

// The copy's code comes from program files read as the decodes go: it is
// its owner's alone until its close gives it its bits (GEN_OUTPUT_SOURCED).
bool TracePluginDirect::setOutputFile(const char* path, const char* what, int how, int made_from_fd) {
    gen_output_close(&output_copy);
    return outputOpened(gen_output_open_how(&output_copy, path, what, how | GEN_OUTPUT_SOURCED), made_from_fd);
}

bool TracePluginDirect::setOutputFile(int dir_fd, const char* dir, const char* name, const char* what, int how,
                                      int made_from_fd) {
    gen_output_close(&output_copy);
    return outputOpened(gen_output_open_at(&output_copy, dir_fd, dir, name, what, how | GEN_OUTPUT_SOURCED),
                        made_from_fd);
}

bool TracePluginDirect::outputOpened(bool opened, int made_from_fd) {
    if (!opened) return false;
    struct stat source;
    if (made_from_fd >= 0 && fstat(made_from_fd, &source) == 0)
        gen_output_readable_as(&output_copy, source.st_mode, source.st_gid);
    // And no more readable than each program file the run read, before and
    // from now on.
    gen_judged_inputs_unwatch(gen_output_source_seen, &output_copy);
    gen_judged_inputs_watch(gen_output_source_seen, &output_copy);
    return true;
}

void TracePluginDirect::refuse(const char* name, const std::string& why) {
    message_refused = true;
    sayOfInput(std::string(name) + " message refused: " + why + " (" + handledMessage() + ")");
}

std::string TracePluginDirect::messageSource(const char* name) const {
    return std::string("the ") + name + " message (" + handledMessage() + ")";
}

TracePlugin::SayOfMessage TracePluginDirect::warningOfInput() {
    return [this](const std::string& text) { sayOfInput(text, true); };
}

void TracePluginDirect::handleMsg(JsValue* js) {
    // A replay that stopped (see Decode) handles nothing more.
    if (!trace_replay_stopped.empty()) return;
    // Every member that the checks and readers of the message look up is
    // known. The others are accepted, since a newer trace server may send
    // more, but named, so that a misspelt one does not pass unseen. A
    // refused message was not read to its end: its refusal says enough.
    JsMemberAudit audit;
    JsValue* member = nullptr;
    if (!JsValue_ObjGet(js, "msg", &member) || member->type != JS_STRING || member->value.string == nullptr) {
        sayOfInput(std::string("JSON message refused: it needs a string member \"msg\" naming the message") +
                   (member ? ", not " + json_describe(member) : ""));
        return;
    }
    if (!plugin) return;
    message_refused = false;
    handleKnownMsg(member->value.string, js);
    if (message_refused) return;
    for (const std::string& place : audit.unread(js))
        sayOfInput("Ignoring the unknown member " + place + " of " + messageSource(member->value.string), true);
}

void TracePluginDirect::handleKnownMsg(const char* name, JsValue* js) {
    // A message without a member it needs is refused before anything of it
    // is read (a Decode is answered, see Decode). An Initialize comes only
    // as the initialisation file: the message is unknown here.
    std::string why;
    if (strcmp(name, "Decode") != 0 && strcmp(name, "Initialize") != 0) why = json_required_missing(name, js);
    if (!why.empty()) return refuse(name, why);
    if (!strcmp(name, "Decode")) {
        Decode(js);
    } else if (!strcmp(name, "NextDecodeIsOverlapMerge")) {
        handleOverlapMarkers(js);
    } else if (!strcmp(name, "ShmDone")) {
        u32 key = 0;
        if (!json_check_uint(js, "shm_key", 0xFFFFFFFFu, nullptr, &why)) return refuse(name, why);
        JsValue_ObjGetUint32(js, "shm_key", &key);
        plugin->shmDone(key);
    } else if (!strcmp(name, "AddMemoryRanges")) {
        handleAddMemoryRanges(js);
    } else if (!strcmp(name, "ValidateReconstructorSetup")) {
        handleValidateReconstructorSetup(js);
    } else if (!strcmp(name, "SymbolLookupResult")) {
        handleSymbolLookupResult(js);
    } else if (!strcmp(name, "AddTaskInfo")) {
        handleAddTaskInfo(js);
    } else if (!strcmp(name, "LoadRawHeader")) {
        handleLoadRawHeader(js);
    } else if (!strcmp(name, kUnrecordedMessage)) {
        handleUnrecorded(js);
    } else if (!strcmp(name, "AppInfoUpdated")) {
        JsValue* js_app_info = nullptr;
        JsValue_ObjGet(js, "app_info", &js_app_info);
        if (!TraceAppInfo::checkJSON(js_app_info, "\"app_info\"", &why)) return refuse(name, why);
        // Read onto a copy of the record it replaces, as onto the record
        // itself: the addresses a message leaves out keep their values.
        TraceAppInfo app;
        app.copy(plugin->app_info);
        app.fromJSON(js_app_info);
        if (!plugin->updateAppInfo(app, &why)) return refuse(name, why);
        for (const std::string& text : json_members_left_out(name, js, messageSource(name))) sayOfInput(text, true);
    } else if (!strcmp(name, "Configure")) {
        JsValue* params = nullptr;
        JsValue_ObjGet(js, "params", &params);
        if (!::config_data::checkJSON(params, "\"params\"", &why)) return refuse(name, why);
        TraceConfigItems items;
        ::config_data record;
        record.tgt_options = &items;
        record.fromJSON(params);
        if (!configure(&record, &why, "\"params\": \"tgt_options\"", messageSource(name).c_str()))
            return refuse(name, why);
    } else {
        message_refused = true;
        sayOfInput(std::string("unknown message \"") + name + "\" refused");
    }
}

void TracePluginDirect::handleOverlapMarkers(JsValue* js) {
    const char* const name = "NextDecodeIsOverlapMerge";
    JsValue* arr = nullptr;
    JsValue_ObjGet(js, "overlap_markers", &arr);
    if (!JsValue_IsArray(arr))
        return refuse(name, "\"overlap_markers\" must be an array, not " + json_describe(arr));
    std::string why;
    for (u32 i = 0; i < arr->count; i++) {
        const std::string place = "\"overlap_markers\"[" + std::to_string(i) + "]";
        if (!overlap_marker_check_json(arr->value.elements[i], place.c_str(), &why)) return refuse(name, why);
    }
    gen_free(plugin->overlap_markers);
    plugin->overlap_markers = nullptr;
    plugin->overlap_marker_pos = nullptr;
    plugin->overlap_merge_pending = 1;
    plugin->overlap_marker_count = arr->count;
    if (arr->count > 0) {
        plugin->overlap_markers =
            static_cast<TracePacketMarker*>(gen_calloc_checked(arr->count, sizeof(TracePacketMarker)));
        for (u32 i = 0; i < arr->count; i++) overlap_marker_from_json(arr->value.elements[i], &plugin->overlap_markers[i]);
    }
    plugin->overlap_marker_pos = plugin->overlap_markers;
}

void TracePluginDirect::handleAddMemoryRanges(JsValue* js) {
    const char* const name = "AddMemoryRanges";
    std::string why;
    if (!json_check_uint(js, "aid", ~0ull, nullptr, &why)) return refuse(name, why);
    JsValue* arr = nullptr;
    JsValue_ObjGet(js, "mem_ranges", &arr);
    if (!JsValue_IsArray(arr)) return refuse(name, "\"mem_ranges\" must be an array, not " + json_describe(arr));
    for (u32 i = 0; i < arr->count; i++) {
        const std::string place = "\"mem_ranges\"[" + std::to_string(i) + "]";
        if (!TraceMemRange::checkJSON(arr->value.elements[i], place.c_str(), &why)) return refuse(name, why);
    }
    u64 aid = 0;
    JsValue_ObjGetUint64(js, "aid", &aid);
    std::vector<TraceMemRange> ranges(arr->count);
    for (u32 i = 0; i < arr->count; i++) ranges[i].fromJSON(arr->value.elements[i]);
    if (!plugin->addMemoryRanges(aid, ranges.data(), static_cast<i32>(ranges.size()), messageSource(name).c_str(), &why,
                                 warningOfInput()))
        refuse(name, why);
}

namespace {

// A member of a message that holds an array of unsigned integers of at
// most max each, described as each (an address, a byte) in the reason:
// its values go to values. False with the reason when it is not there or
// not such an array.
template <class T>
bool readUintArray(const JsValue* js, const char* member, u64 max, const char* each, std::vector<T>* values,
                   std::string* why) {
    JsValue* arr = nullptr;
    if (!JsValue_ObjGet(js, member, &arr)) {
        *why = std::string("missing member \"") + member + "\"";
        return false;
    }
    if (!JsValue_IsArray(arr)) {
        *why = std::string("\"") + member + "\" must be an array, not " + json_describe(arr);
        return false;
    }
    values->assign(arr->count, 0);
    for (u32 i = 0; i < arr->count; i++) {
        const JsValue* e = arr->value.elements[i];
        // An integer past 2^63 is held negative and marked unsigned.
        if (e->type != JS_INT || (e->value.integer < 0 && !JsValue_IsUnsignedInt(e)) ||
            u64(e->value.integer) > max) {
            *why = std::string("\"") + member + "\"[" + std::to_string(i) + "] must be " + each + ", not " +
                   json_describe(e);
            return false;
        }
        (*values)[i] = T(e->value.integer);
    }
    return true;
}

// The two members of a message that hold the start and the end addresses of
// ranges: arrays of unsigned integers (whose pairs the decoder checks).
// False with the reason when they are not.
bool readAddressRanges(const JsValue* js, const char* start_member, const char* end_member, std::vector<u64>* starts,
                       std::vector<u64>* ends, std::string* why) {
    const char* const address = "an address (an unsigned integer)";
    return readUintArray(js, start_member, ~0ull, address, starts, why) &&
           readUintArray(js, end_member, ~0ull, address, ends, why);
}

}  // namespace

void TracePluginDirect::handleSymbolLookupResult(JsValue* js) {
    // The answer as the initialisation file holds it, for a trace server that
    // answers again later (a recorded router session does so): the same
    // members and the same conversion.
    const char* const name = "SymbolLookupResult";
    std::string why;
    std::vector<u64> starts, ends;
    if (!readAddressRanges(js, "symbol_start_addrs", "symbol_end_addrs", &starts, &ends, &why)) return refuse(name, why);
    if (!plugin->putSymbolRanges(starts.data(), starts.size(), ends.data(), ends.size(), "\"symbol_start_addrs\"",
                                 "\"symbol_end_addrs\"", messageSource(name).c_str(), &why, warningOfInput()))
        refuse(name, why);
}

void TracePluginDirect::handleValidateReconstructorSetup(JsValue* js) {
    const char* const name = "ValidateReconstructorSetup";
    std::string why;
    if (!json_check_uint(js, "seed", 0xFFFFFFFFu, nullptr, &why)) return refuse(name, why);
    std::vector<u64> starts, ends;
    if (!readAddressRanges(js, "device_range_start_addrs", "device_range_end_addrs", &starts, &ends, &why))
        return refuse(name, why);
    u32 seed = 0;
    JsValue_ObjGetUint32(js, "seed", &seed);
    if (!plugin->startReconstructionCheck(seed, starts.data(), starts.size(), ends.data(), ends.size(),
                                          "\"device_range_start_addrs\"", "\"device_range_end_addrs\"", &why))
        refuse(name, why);
}

void TracePluginDirect::handleAddTaskInfo(JsValue* js) {
    const char* const name = "AddTaskInfo";
    std::string why;
    JsValue* task_json = nullptr;
    JsValue_ObjGet(js, "task_info", &task_json);
    if (!TraceTaskInfo::checkJSON(task_json, "\"task_info\"", &why)) return refuse(name, why);
    TraceTaskInfo task;
    task.fromJSON(task_json);
    plugin->addTaskIfNew(task);
}

void TracePluginDirect::handleLoadRawHeader(JsValue* js) {
    const char* const name = "LoadRawHeader";
    JsValue* flag = nullptr;
    JsValue_ObjGet(js, "has_timestamps", &flag);
    if (!flag || flag->type != JS_BOOL) return refuse(name, "\"has_timestamps\" must be true or false, not " + json_describe(flag));
    std::string why;
    std::vector<u8> header;
    if (!readUintArray(js, "header", 0xFF, "a byte (0 to 255)", &header, &why)) return refuse(name, why);
    u8 has_timestamps = 0;
    JsValue_ObjGetBool(js, "has_timestamps", &has_timestamps);
    if (!plugin->takeRawHeader(header.data(), u32(header.size()), has_timestamps != 0, &why)) refuse(name, why);
}

void TracePluginDirect::handleUnrecorded(JsValue* js) {
    // A recording that could not hold what its session did says so at the
    // place where it happened; the replay goes on, but is a failure. Said
    // as any other error of the input, under the bound of what is said of it.
    JsValue* what = nullptr;
    JsValue* why = nullptr;
    const bool named = JsValue_ObjGet(js, "message", &what) && what->type == JS_STRING && what->value.string;
    const bool told = JsValue_ObjGet(js, "reason", &why) && why->type == JS_STRING && why->value.string;
    sayOfInput(input_name + ": the recorded session's " + (named ? what->value.string : "(unnamed)") +
               " message could not be recorded as the session took it: " +
               (told ? why->value.string : "(no reason given)") +
               "; what is replayed from here on may differ from what the session decoded");
}

void TracePluginDirect::Decode(JsValue* js) {
    JsValue* params = nullptr;
    std::string why = json_required_missing("Decode", js);
    if (why.empty() && JsValue_ObjGet(js, "params", &params)) DecodeRequest::checkJSON(params, "\"params\"", &why);
    if (!why.empty()) {
        // The trace server waits for an answer to every Decode.
        message_refused = true;
        plugin->answerDecodeError(why.c_str());
        return;
    }

    DecodeRequest request;
    request.fromJSON(params);
    if (plugin->nothingToDecode()) {
        // Answered at once, as the router's endpoint answers it: no raw data
        // is read (a recording keeps an empty record for it, a replay passes
        // over its record), and nothing is left undecoded. A replay whose
        // data file lacks the record stops here, as at any decode without one.
        request.freeCookies();
        decode_ran = false;
        bytes_given = bytes_decoded = 0;
        not_continued.clear();
        if (plugin->passOverRawData()) plugin->answerNothingToDecode(request.last_chunk != 0);
        return;
    }
    DecodeInfo info;
    void* view = plugin->prepareDecode(&request, &info);
    request.freeCookies();
    // The output copy holds what is decoded from the segment.
    info.limitReaders(&output_copy);
    if (!trace_replay_stopped.empty()) {
        // The transcript lacks this decode's raw data: the replay stops here,
        // without an answer, as the recorded session could not go on.
        info.freeCookies();
        return;
    }

    if (request.shingle != plugin->shingle) {
        // The buffers are made again, with or without a marker area.
        plugin->shingle = request.shingle;
        plugin->freeOutputBuffers();
    }
    plugin->sparse = request.sparse;

    decodeToEnd(&info);

    info.freeCookies();
    if (view) twk_shmseg_detach(view);
}

void TracePluginDirect::decodeToEnd(DecodeInfo* info) {
    decode_ran = info->error == nullptr;
    // A session that holds its own continuing decodes (a recording) has no
    // business asking for them to be continued as well: the part of the
    // trace the replay continued into is then decoded again.
    if (continue_full && continued_any && decode_ran && !info->first_chunk && !twice_said) {
        twice_said = true;
        gen_error("A Decode of %s continues a trace (\"first_chunk\" false), but the session also asks for its "
                  "decodes to be continued to the end of their trace (its \"%s\" file) and the replay did so: the "
                  "replay output holds that part of the trace twice (a recorded transcript has no such file)",
                  input_name.c_str(), kDecodeToEndFile);
    }
    bytes_given = info->raw_length;
    bytes_decoded = 0;
    not_continued.clear();
    u64 before = 0;  // bytes of the request's chunk in front of info's
    for (;;) {
        // A decode that fails is an error of the run (its exit code tells),
        // and is said on standard error unless the refusal was reported
        // already.
        const u32 errors_before = gen_error_total;
        decode_failed = false;
        last_answer.sent = false;
        plugin->decode(info);
        if (decode_failed && gen_error_total == errors_before) gen_error("Decode failed: %s", decode_error.c_str());
        if (!decode_ran || !last_answer.sent) return;
        // The answer's end offset counts the bytes of the chunk left over.
        const u32 rest = last_answer.end_offset < info->raw_length ? last_answer.end_offset : info->raw_length;
        bytes_decoded = before + (info->raw_length - rest);
        if (!continue_full || last_answer.stop_reason != DECODE_STOP_OUTPUT_FULL) return;
        const u32 length = info->raw_length;
        not_continued = moveToRest(info);
        if (!not_continued.empty()) return;
        before += length - info->raw_length;
    }
}

std::string TracePluginDirect::moveToRest(DecodeInfo* info) {
    // Every continuation has to make progress (bytes read or packets
    // written), so that the decode ends however the decoder answers.
    const Answer& a = last_answer;
    const u32 unit = plugin->getBytesPerUnit();
    if (output_copy.error != 0) return "the replay output file cannot be written";
    if (!a.has_end_cookie) return "its answer has no end cookie to continue from";
    if (a.end_offset > info->raw_length)
        return "its answer's end offset " + std::to_string(a.end_offset) + " lies beyond the " +
               std::to_string(info->raw_length) + " bytes of trace it was given";
    const u32 used = info->raw_length - a.end_offset;
    if (unit == 0 || used % unit != 0)
        return "its answer's end offset " + std::to_string(a.end_offset) + " is not at a trace unit's boundary";
    if (used == 0 && a.num_packets == 0) return "it decoded nothing further, neither a byte of trace nor a packet";
    UTString error;
    JsValue* cookie = JsParse(a.end_cookie.c_str(), &error);
    if (cookie == nullptr) return std::string("its answer's end cookie is not a JSON text: ") + error.c_str();

    // The trace server has read the full buffer: it hands it back, then asks
    // for the rest of the same raw data, continuing from the end cookie.
    plugin->shmDone(a.shm_key);
    continued_any = true;
    const u32 units = used / unit;
    info->raw_data += used;
    info->raw_length -= used;
    if (info->timestamps != nullptr) {
        const u32 skipped = info->timestamp_length / 8 < units ? info->timestamp_length / 8 : units;
        info->timestamps += skipped;
        info->timestamp_length -= 8 * skipped;
    }
    info->first_chunk = 0;
    info->real_first_chunk = 0;
    JsValue_Free(info->start_cookie);
    info->start_cookie = cookie;
    return "";
}

bool TracePluginDirect::reportEarlyStop(const char* directory) {
    if (!decode_ran || !last_answer.sent) return true;
    const Answer& a = last_answer;
    std::string stop;
    char text[64];
    switch (a.stop_reason) {
        case DECODE_STOP_OUTPUT_FULL:
            stop = "4 (Output Full: the output buffer has no room)";
            if (!continue_full && !decode_to_end_found.empty())
                stop += ", and the session does not ask for its decodes to be continued (its \"" +
                        std::string(kDecodeToEndFile) + "\" " + decode_to_end_found +
                        ", where a regular file asks for that)";
            else if (!continue_full)
                stop += ", and the session does not ask for its decodes to be continued (it has no \"" +
                        std::string(kDecodeToEndFile) + "\" file: a recorded transcript holds its own continuing decodes)";
            else if (!not_continued.empty())
                stop += ", not continued: " + not_continued;
            break;
        case DECODE_STOP_OPCODE_MISS:
            snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(a.opcode_miss_addr));
            stop = std::string("2 (Opcode Miss: the code at ") + text + " is missing)";
            break;
        case DECODE_STOP_ERROR:
            stop = "3 (Error: " + (a.error.empty() ? std::string("no description") : a.error) + ")";
            break;
        case DECODE_STOP_FINISHED:
            // A decode that finished its trace took all of it: bytes its
            // answer leaves over were never decoded.
            if (bytes_decoded >= bytes_given) return true;
            stop = "1 (Finished), yet its answer's end offset leaves " + std::to_string(bytes_given - bytes_decoded) +
                   " bytes of the trace undecoded";
            break;
        default:
            return true;
    }
    const std::string written =
        output_copy.error != 0 ? std::string("the replay output file could not be written (see above)")
                               : std::to_string(packets_copied) + " packets were written to " + directory +
                                     "/replay_output.bin";
    gen_error("The replay of %s stopped before the end of its trace: its last decode ended with stop reason %s; it "
              "decoded %llu of the %llu bytes of trace it was given, and %s",
              directory, stop.c_str(), static_cast<unsigned long long>(bytes_decoded),
              static_cast<unsigned long long>(bytes_given), written.c_str());
    return false;
}

bool TracePluginDirect::configure(::config_data* record, std::string* why, const char* place, const char* source) {
    TracePlugin* p = plugin;
    std::string scratch;
    std::string& error = why != nullptr ? *why : scratch;
    TracePlugin::ConfigureSettings settings;
    settings.reconstruct_gaps = record->reconstruct_gaps;
    settings.reconstruction_aggressiveness = record->reconstruction_aggressiveness;
    settings.read_target_opcodes = record->read_target_opcodes;
    settings.abort_on_opcode_failure = record->abort_on_opcode_failure;
    settings.in_random_decompression = record->in_random_decompression;
    settings.display_raw_packets = record->display_raw_packets;
    settings.max_gap_set = record->max_gap_set;
    settings.max_gap = record->max_gap;
    settings.items = record->tgt_options;
    settings.utdl_string = record->utdl_string;
    bool configured = false;
    if (!p->takeConfiguration(settings, place, source, &error, warningOfInput(), &configured)) return false;
    // Read when a decode writes its raw-packets file, not by the
    // configuration.
    gen_free(p->raw_packets_text_dir);
    p->raw_packets_text_dir = record->raw_packets_text_dir;
    record->raw_packets_text_dir = nullptr;
    return true;
}
