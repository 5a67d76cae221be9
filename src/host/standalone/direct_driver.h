// The stand-alone JSON driver: without a service router the plug-in reads
// JSON messages on standard input and answers with JSON messages on standard
// output, one compact object per line.
//
// JSONMessageHandler splits a byte stream into JSON objects by counting
// braces and queues the parsed messages; TracePluginDirect is the client of
// the decoder in that mode: it implements TracePluginInterface by writing
// messages, listens on standard input through the event loop and handles
// the input messages by their "msg" member.
//
// Input:  "Decode", "NextDecodeIsOverlapMerge", "ShmDone", "AddMemoryRanges",
//         "ValidateReconstructorSetup", "AppInfoUpdated", "Configure",
//         "SymbolLookupResult" (the answer as the initialisation file's
//         "symbol_start_addrs" and "symbol_end_addrs"), "AddTaskInfo",
//         "LoadRawHeader", and the "Unrecorded" note of a recorded
//         transcript (see transcript.h).
// Output: "DecodeResponse", "PrintToCommandPane", "PrintToCommandPaneOnce",
//         "NotifyUserOfTraceProblem", "ReportMissingOpcode", "AddTaskInfo".
#pragma once

#include <string>

#include "base/gen_io.h"
#include "base/gen_types.h"
#include "host/plugin/said_of_input.h"
#include "host/plugin/trace_plugin.h"
#include "util/ut_stdio_client.h"

struct JsValue;
struct config_data;

// ---------------------------------------------------------------------------
// Decoder factories by trace architecture number. The decoder layer
// registers its factory during static initialisation (the ETMv4 decoder for
// architecture 44); the stand-alone driver and the router-side client create
// decoders through them.

// Creates a decoder for the initialisation record; owner is the client (or
// null, the client is then set afterwards). Null when it cannot.
typedef TracePlugin* (*TraceDecoderFactory)(TracePluginInterface* owner, const TracePluginInitData* init);

// Registers (or, with a null factory, removes) the factory of an
// architecture; a later registration of the same number replaces the earlier.
void trace_decoder_register(i32 arch, TraceDecoderFactory factory);
// The decoder for the record's architecture, or null when none is
// registered for it or its factory gives none.
TracePlugin* trace_decoder_create(TracePluginInterface* owner, const TracePluginInitData* init);

// ---------------------------------------------------------------------------
// Splits a byte stream into JSON objects. A message begins with an opening
// brace outside any message and is complete when the brace that closes it
// arrives; with the string rule (feature switch
// JSONMessageHandlerCurlyBraceInStringFix, default on) braces inside JSON
// strings do not count. A UTF-8 byte-order mark that begins the input is
// passed over.
//
// Whatever cannot be taken is refused on its own, named by its place in the
// input, and nothing of it is acted on:
// - a message that does not parse (named by its number and the byte offset
//   of its opening brace); the scan goes on right behind it when what comes
//   next, white space aside, is the next message's '{';
// - text outside any message other than white space, a '}' among it: each
//   stretch of it, up to the next message, is named once with its place and
//   length. An object or array behind a ':' there is a member's value, of a
//   message that ended too early (a string that held its closing brace):
//   it and what follows are skipped as the rest of a message is (below);
// - a message with a string that a line end cuts (a JSON string holds none):
//   refused at that line end.
// Where a message that was cut, or that did not parse and is followed by
// other text, ends cannot be known, so its rest is skipped (and named once,
// as a stretch) up to a place that begins a message: a '{' that is the first
// byte other than white space of its line and that no value of the refused
// message can be: a value follows ':' (a member's), '[' or ',' (an array's
// element). A string that a line end cuts ends in its own text, so its last
// character is none of these, and the next line may begin a message. One
// message a line (indented or not), the next line begins the next message;
// a pretty-printed message's nested objects lie behind ':', '[' or ',' (or
// not at the start of a line) and are skipped with it.
// Every good message is handled, however the input is cut into pieces: the
// same bytes give the same messages and the same errors, in the order of the
// input.
//
// What is said of the input (the refusals above, and what the handler of
// the messages says of them through sayOfInput) may not outgrow it
// (SaidOfInput): beyond kSaidAllowance bytes more than the input, what is
// said is counted, not written, and the count is said before the next thing
// said that fits and at the end of the input.
class JSONMessageHandler {
public:
    // The longest message taken (64 MiB, far more than any message of the
    // set needs). A longer one is refused as an error and its bytes are
    // skipped up to its closing brace; the messages behind it are handled.
    static constexpr u32 kMaxMessageBytes = 64u << 20;
    // The room for the text of a message that is kept for the next: a
    // larger one, made for a large message, is given back when it is parsed.
    static constexpr u32 kKeptPendingBytes = 1u << 20;
    // The longest piece of refused text quoted in its error.
    static constexpr u32 kQuotedTextBytes = 40;
    // How much more than the input what is said of it may be (see above).
    static constexpr u64 kSaidAllowance = SaidOfInput::kAllowance;

    JSONMessageHandler();
    virtual ~JSONMessageHandler();
    JSONMessageHandler(const JSONMessageHandler&) = delete;
    JSONMessageHandler& operator=(const JSONMessageHandler&) = delete;

    // Called once per complete message, in order of arrival; the value is
    // freed afterwards.
    virtual void handleMsg(JsValue* message) = 0;

    // Scans the bytes, queues every message they complete and every refusal
    // of what they hold that cannot be taken, and, unless a message is being
    // handled already (a handler fed more input), handles the queue in
    // order: messages are handed to handleMsg, refusals reported as errors.
    // False when some of the bytes were refused or skipped (a stretch of
    // skipped text is named once, when it ends: where the next message
    // begins, or at the end of the input).
    bool feed(const char* bytes, u32 length);

    // At the end of the input: false (reported as an error) when it ends
    // inside a message, which is then cut short, or in skipped text; the
    // scan starts afresh. What was not said of the input is counted then.
    bool finishInput();

    // Says text of the input, an error or (warning) a warning, unless what
    // is said of it would outgrow it (see above).
    void sayOfInput(const std::string& text, bool warning = false);
    // Says how many texts of the input were not said, if any were.
    void sayUnsaid();
    // From beginOtherInput to endOtherInput, sayOfInput says things of
    // another input, read whole before the messages: the initialisation
    // file named name, of length bytes. What is said of it is bounded as
    // above, on its own, and what was not said is counted at its end.
    void beginOtherInput(const std::string& name, u64 length);
    void endOtherInput();

    // What the errors call the input ("standard input", a file's path);
    // "the input" until set.
    void setInputName(const char* name) {
        input_name = name ? name : "the input";
        said_of_messages.setInput(input_name);
    }

    // Copies every byte fed from now on to the file (gen_open_output: created
    // with mode 0666 when missing, emptied otherwise, never through a link).
    // A file that cannot be opened or written is reported, once, and not
    // written (from then on); false when it cannot be opened.
    bool setTranscriptFile(const char* path);
    // The same for name in the directory open on dir_fd (named dir in
    // messages), which the transcript's writer holds (gen_output_open_at).
    // It is its owner's alone until its close, and then no more readable
    // than the input, where input (its fstat) is a regular file whose bytes
    // are fed (gen_output_readable_as); a pipe, terminal or socket carries
    // what a process writes, which its own bits say nothing of.
    bool setTranscriptFile(int dir_fd, const char* dir, const char* name, const struct stat* input = nullptr);

    // For tests and diagnostics.
    u32 pendingLength() const { return pending_length; }
    u32 queuedCount() const { return queue_count; }
    u32 braceDepth() const { return depth; }
    bool stringRule() const { return string_rule; }
    // Messages begun so far (the number of the last one), and the bytes fed.
    u64 messagesBegun() const { return message_count; }
    u64 inputOffset() const { return input_offset; }

protected:
    // A queued message (value) or refusal (note, an error text).
    struct QueueNode {
        JsValue* value;
        char* note;
        u64 at;  // the bytes of the input scanned when it was queued
        // A message's number and the byte offset of its first byte.
        u64 number;
        u64 start;
        QueueNode* next;
    };

    // Appends n bytes to the pending text.
    void appendPending(const char* bytes, u32 n);
    // Queues a message, or (value null) the refusal that note says.
    void enqueue(JsValue* value, const std::string& note);
    // Hands the queued messages to handleMsg and reports the queued
    // refusals, in order, unless a message is being handled already.
    void dispatchQueue();
    // Parses pending text + bytes[0, n) as the current message and queues it
    // (or its refusal); false when it does not parse.
    bool completeMessage(const char* bytes, u32 n);
    // Refuses the current message as too long and drops its text.
    void refuseOversized();
    // What the scan of a byte inside a message found.
    enum class Scanned { Byte, Cut, Closed };
    // Follows the braces and strings of a message by one byte: Cut for a
    // line end inside a string, Closed for the brace that closes the message.
    Scanned scanByte(char c);
    // Skips what follows as the rest of message of (0: as text outside any
    // message), see above.
    void skipRest(u64 of);
    // Follows the strings of a line of the rest being skipped by one byte,
    // when the line was followed from its start: a string that its line end
    // cuts leaves no last character other than white space behind it.
    void followRestLine(char c);
    // Adds the byte at offset at to the stretch of skipped text, which a byte
    // other than white space begins; false when the byte is such a byte.
    bool skipByte(u64 at, char c);
    // Queues the note of the stretch of skipped text, if any; false when
    // there was one.
    bool endStretch();
    // "byte offset X of <input>".
    std::string placeOf(u64 at) const;
    // "message N at byte offset X of <input>" for the current message.
    std::string currentMessage() const;
    // The same for the message being handled (handleMsg).
    std::string handledMessage() const;

    char* pending = nullptr;
    u32 pending_length = 0;
    u32 pending_capacity = 0;
    u32 depth = 0;
    u8 in_string = 0;
    u8 escape = 0;
    u8 oversized = 0;  // inside a message refused for its size
    // The rest of a message whose end cannot be known is being skipped.
    u8 skipping = 0;
    // A message did not parse: what follows it is looked at (see above).
    u8 check_behind = 0;
    // Nothing but white space so far on the current line; the last byte
    // other than white space (0 for none).
    u8 line_blank = 1;
    char last_visible = 0;
    // The current line of the rest being skipped was followed from its
    // start; inside a string of it; a backslash before, in that string.
    u8 rest_line_known = 0;
    u8 rest_in_string = 0;
    u8 rest_escape = 0;
    // Bytes of a byte-order mark matched at the start of the input; 3 once
    // the start is past.
    u8 bom_matched = 0;
    QueueNode* queue_head = nullptr;
    QueueNode* queue_tail = nullptr;
    u32 queue_count = 0;
    u8 dispatching = 0;
    gen_output_file transcript;
    bool string_rule;
    std::string input_name = "the input";
    // Bytes scanned before the current piece; number and place of the
    // message being collected (or the last one).
    u64 input_offset = 0;
    u64 message_count = 0;
    u64 message_at = 0;
    // The stretch of skipped text being gathered (up to the next message):
    // its place, its length up to its last byte other than white space, its
    // first kQuotedTextBytes bytes, and the number of the message whose
    // rest it is (0: text outside any message).
    // The bytes of the input scanned so far, and those scanned when what is
    // being handled (or reported) was queued: what is said of it is measured
    // against the latter, so that the same bytes, however cut, have the same
    // things said of them. The bytes said of the input so far; the texts not
    // said since the last count, and whether an error is among them.
    u64 scanned = 0;
    SaidOfInput said_of_messages{"JSONMessageHandler", "the input"};
    // What is said of another input (beginOtherInput), and which of the two
    // is said of now.
    SaidOfInput said_of_other{"JSONMessageHandler", ""};
    SaidOfInput* saying = &said_of_messages;
    // The messages' name while another input is said of.
    std::string messages_name;
    // The number and first byte of the message being handled.
    u64 handled_number = 0;
    u64 handled_start = 0;
    bool stretch = false;
    u64 stretch_at = 0;
    u64 stretch_length = 0;
    std::string stretch_text;
    u64 stretch_of = 0;
};

// ---------------------------------------------------------------------------
// The client of a decoder in the stand-alone mode.
class TracePluginDirect : public TracePluginInterface, public StdIOListener, public JSONMessageHandler {
public:
    // On the process's standard streams.
    TracePluginDirect();
    // On the given descriptors (UT_NO_HANDLE for none).
    TracePluginDirect(UTHandle in, UTHandle out, UTHandle err);
    ~TracePluginDirect() override;

    // Builds the decoder and its client from an initialisation file: null,
    // with the reason in *error when given, when the file cannot be read or
    // holds a mistake, no decoder exists for its architecture, the decoder
    // does not initialise or its configuration items are refused. With
    // init_text, *init_text gets the text of the file as it was read (for
    // the transcript's copy).
    static TracePluginDirect* createFromInitFile(const char* path, std::string* error = nullptr,
                                                 std::string* init_text = nullptr);
    static TracePluginDirect* createFromInitFile(const char* path, UTHandle in, UTHandle out, UTHandle err,
                                                 std::string* error = nullptr, std::string* init_text = nullptr,
                                                 FILE* opened = nullptr);
    // The same from the initialisation file opened already (see
    // TracePluginInit::load), named path.
    static TracePluginDirect* createFromInitFile(FILE* opened, const char* path, std::string* error);

    // --- TracePluginInterface: each writes one message ---
    void sendDecodeResponse(DecodeResult* result) override;
    void printToCommandPane(bool error, const char* text) override;
    void printToCommandPaneOnce(int type, const char* text) override;
    void notifyUserOfTraceProblem(const char* message, const char* help_key) override;
    void reportMissingOpcode(u64 address) override;
    void sendAddTaskInfo(const TraceTaskInfo* task) override;
    // True once standard input has ended.
    bool isDisconnected() override;

    // --- StdIOListener ---
    void handleInput(const char* data, i32 length) override;
    void reportError(const char* text) override;
    void onInputAtEnd(GenericIOInputListener* listener) override;

    // --- JSONMessageHandler ---
    void handleMsg(JsValue* message) override;

    void Decode(JsValue* message);
    // Takes the record's options and items and configures the decoder
    // (TracePlugin::takeConfiguration), naming the items that nothing reads
    // through sayOfInput. Items of a type not their own, whose values do not
    // fit their types, or that the decoder refuses (checkConfigItems),
    // refuse the whole record: false with the reason in *error when given,
    // and nothing changes. place is where the items are in their source,
    // source the message or file, for what is said.
    bool configure(::config_data* record, std::string* error = nullptr, const char* place = "\"tgt_options\"",
                   const char* source = "a Configure message");
    // What is said of the input's messages as a warning, through sayOfInput.
    TracePlugin::SayOfMessage warningOfInput();

    // Diagnostics of the stand-alone modes go to standard error, whatever
    // the state of standard input; standard output carries only messages.
    bool diagnosticsToClient() override { return false; }

    // Copies the output of every decode to the file (gen_output_open_how with
    // the GEN_OUTPUT_ flags of how). A file that cannot be opened or written
    // is reported, once, naming it as what ("the replay output file"), and
    // not written; false when it cannot be opened. The copy is its owner's
    // alone until its close, and then no more readable than made_from_fd
    // (the raw data's file) and than every program file the run read
    // (gen_output_readable_as), whose code its Inst packets carry.
    bool setOutputFile(const char* path, const char* what = "the decode output file", int how = 0,
                       int made_from_fd = -1);
    // The same for name in the directory open on dir_fd (named dir in
    // messages), which the writer holds: a replay's output goes into the
    // session directory it read from (gen_output_open_at).
    bool setOutputFile(int dir_fd, const char* dir, const char* name, const char* what, int how,
                       int made_from_fd = -1);
    int outputFile() const { return output_copy.fd; }

    // At the end of the run: writes out what waits for standard output,
    // closes the output copy and transcript files and reports a failure of
    // any (once). Nothing is written to them afterwards.
    void finishOutputs();
    // No write to (or close of) the transcript or output copy file has
    // failed so far.
    bool outputFilesWhole() const { return transcript.error == 0 && output_copy.error == 0; }

    // Replay of a session that asks to be decoded to its end (a session
    // made by the session tools): a decode whose output buffer fills is
    // continued as a trace server continues it, with ShmDone and the next
    // decode of the rest of the same raw data from the answer's end offset
    // and end cookie (first_chunk false), until the trace is decoded or the
    // decode stops for another reason. Off: each decode is answered once,
    // as recorded. not_asking_file, when off, is what stood under the name
    // of the file that asks for it instead (session_decodes_to_end), for the
    // message of a replay that stopped early.
    void setContinueFullDecodes(bool on, const std::string& not_asking_file = "") {
        continue_full = on;
        decode_to_end_found = not_asking_file;
    }
    // At the end of a replay: when the last decode that ran stopped before
    // the end of its trace (output full and not continued, an opcode miss,
    // an error), says so as an error naming the stop, the packets written
    // and the bytes decoded of those given; false then.
    bool reportEarlyStop(const char* directory);

    TracePlugin* plugin = nullptr;

private:
    // Decodes the prepared chunk, and continues it while it stops with a
    // full output and continuing is on.
    void decodeToEnd(DecodeInfo* info);
    // Hands the full output buffer back (ShmDone) and moves info on to the
    // rest of its chunk behind the last answer's end offset, with the
    // answer's end cookie as the start cookie; "" then. Otherwise why the
    // decode cannot be continued, and nothing changes.
    std::string moveToRest(DecodeInfo* info);
    // Writes the message's compact text and a newline to standard output,
    // then frees the message.
    void writeMessage(JsValue* message);
    // Reports, once, that writing to standard output has failed.
    void checkOutput();
    void copyDecodeOutput(const DecodeResult* result);
    // Handles the message named name (its "msg").
    void handleKnownMsg(const char* name, JsValue* js);
    // Reports a message that cannot be handled, naming it, its place and
    // the reason.
    void refuse(const char* name, const std::string& why);
    // "the NAME message (message N at byte offset X of INPUT)", for the
    // message being handled.
    std::string messageSource(const char* name) const;
    void handleOverlapMarkers(JsValue* js);
    void handleAddMemoryRanges(JsValue* js);
    void handleValidateReconstructorSetup(JsValue* js);
    void handleSymbolLookupResult(JsValue* js);
    void handleAddTaskInfo(JsValue* js);
    void handleLoadRawHeader(JsValue* js);
    void handleUnrecorded(JsValue* js);

    // The end of setOutputFile: the copy no more readable than the raw
    // data's file and the program files; false when it was not opened.
    bool outputOpened(bool opened, int made_from_fd);

    gen_output_file output_copy;
    bool output_failure_reported = false;
    // The message being handled was refused (its unknown members are then
    // not named).
    bool message_refused = false;
    // The last response sent had stop reason 3 (Error), with this text.
    bool decode_failed = false;
    std::string decode_error;

    // The last answer sent, as far as continuing and reporting need it.
    struct Answer {
        bool sent = false;
        u32 stop_reason = 0;
        u32 end_offset = 0;
        u32 shm_key = 0;
        u32 num_packets = 0;
        u64 opcode_miss_addr = 0;
        bool has_end_cookie = false;
        std::string end_cookie;
        std::string error;
    };
    Answer last_answer;
    bool continue_full = false;
    std::string decode_to_end_found;
    // Output packets copied to the output file (whole 32-byte packets, or
    // the bytestream's packet counts).
    u64 packets_copied = 0;
    // The last decode that ran (not refused before its raw data): the bytes
    // of trace its request gave, those its answers say were decoded, and
    // why it was not continued when its output filled ("" when it was not
    // to be continued).
    bool decode_ran = false;
    // The replay has continued a decode itself; a Decode of the messages
    // that continues a trace was then said to decode it twice.
    bool continued_any = false;
    bool twice_said = false;
    u64 bytes_given = 0;
    u64 bytes_decoded = 0;
    std::string not_continued;
};
