// The initialisation file of the stand-alone modes, and the records read
// from it: the configuration record (the option fields of a Configure
// message) and TracePluginInit, which gathers everything the Initialize,
// Configure and AppInfoUpdated messages would otherwise bring.
//
// Recording a session into a transcript directory and replaying it are
// TracePlugin::setupTranscript and TracePlugin::setupReplay
// (trace_plugin_transcript.cpp). A transcript directory holds:
//   "init.json"          the initialisation file as the recording read it
//   "messages.json"      every byte received on standard input, unchanged
//   "data.bin"           per decode: u32 little-endian byte count n, then
//                        n bytes of the raw-data segment; or a shared
//                        record of the blocks that differ from the record
//                        before it (trace_plugin_input.cpp)
//   "output.bin"         with switch TraceDecodeTranscriptFull: the output
//                        of every decode, without framing
//   "replay_output.bin"  written by replay in the form of "output.bin"
//   "output_keys.txt"    the keys of the output buffers the session made,
//                        in the order made, one decimal number a line: the
//                        replay's buffers take them, so that each ShmDone
//                        frees the buffer it freed in the session (see
//                        OutputKeysFile; a transcript recorded before the
//                        file was kept is replayed without it)
//   "incomplete"         while the transcript is recorded, and afterwards
//                        when its recording could not write every file
//                        whole or never ended: an empty file
// A session that a tool made from a trace (not a recording) also holds
//   "decode_to_end"      a line of text saying what it asks for: replay
//                        continues each of its decodes whose output buffer
//                        fills, as a trace server would, until its trace
//                        is decoded (a recording never has the file, so
//                        its decodes are replayed as recorded)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/gen_types.h"

#include "host/decode/decode_records.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"

struct gen_output_file;  // base/gen_io.h

class JsOut;
struct JsValue;

// The option fields of a Configure message that the stand-alone driver
// takes over. The two texts are owned by the record (released by its
// destructor unless taken over); the item list belongs to whoever made the
// record.
struct config_data {
    char* utdl_string = nullptr;
    u8 reconstruct_gaps = 0;
    u8 reconstruction_aggressiveness = 0;
    u8 read_target_opcodes = 0;
    u8 abort_on_opcode_failure = 0;
    u8 in_random_decompression = 0;
    u8 display_raw_packets = 0;
    u8 max_gap_set = 0;
    u32 max_gap = 0;
    char* raw_packets_text_dir = nullptr;
    TraceConfigItems* tgt_options = nullptr;

    config_data() = default;
    config_data(const config_data&) = delete;
    config_data& operator=(const config_data&) = delete;
    ~config_data();

    // Reads the members present into the record and "tgt_options" into the
    // item list (which must be set). False when "tgt_options" is missing or
    // unreadable, or the list is missing.
    bool fromJSON(const JsValue* obj);
    // Whether obj's members have the types and ranges of the record's fields
    // and its "tgt_options" is a well-formed item list (for input from
    // outside, before fromJSON); false with a text naming the first problem,
    // placed by where.
    static bool checkJSON(const JsValue* obj, const char* where, std::string* error);
    // Its JSON form made into out: an object, "tgt_options" left out when
    // there is no item list.
    void writeJSON(JsOut& out) const;
};

// Everything an initialisation file holds. The initialisation record, the
// item list of the configuration and the application information are
// linked in by the caller and stay the caller's; the other members are
// owned by the record.
struct TracePluginInit {
    TracePluginInitData* init_data = nullptr;
    char* exec_name = nullptr;
    ::config_data config;
    TraceAppInfo* app_info = nullptr;
    // Whether the file configures the decoder and gives it its application
    // information. A file whose "config_data" or "app_info" is null leaves
    // the decoder without (a router session's transcript whose decoder had
    // not taken them when its recording began: its messages give them).
    bool has_config = true;
    bool has_app_info = true;
    // Symbol address ranges, in the order of the decoder's symbol list.
    u32 num_symbols = 0;
    u64* symbol_start_addrs = nullptr;
    u64* symbol_end_addrs = nullptr;
    // Numbered-switch settings by name.
    u32 num_xswitches = 0;
    char** xswitch_names = nullptr;
    u8* xswitch_values = nullptr;
    // When set, the places of the members that no check or reader looks up
    // go here, for the caller to name, in place of loadText's warnings.
    std::vector<std::string>* unread = nullptr;
    // The same for what is said of the members that the file's records may
    // leave out (json_members_left_out), which are taken without them.
    std::vector<std::string>* left_out = nullptr;

    // Element counts of the second array of each pair as read; load makes
    // each pair's count the smaller of the two lengths, so that an
    // initialisation file with arrays of different lengths is never read
    // past the end of the shorter one.
    u32 num_symbol_ends = 0;
    u32 num_xswitch_values = 0;
    // Entries of the name array as allocated (released by freeOwned).
    u32 xswitch_name_slots = 0;

    TracePluginInit() = default;
    TracePluginInit(const TracePluginInit&) = delete;
    TracePluginInit& operator=(const TracePluginInit&) = delete;
    ~TracePluginInit();

    // Reads the initialisation file at path into the record (the linked
    // records must be set). False, with the reason in *error when given, when
    // the file cannot be read, is not a regular file, is no JSON text, or a
    // member is missing or of the wrong type or range; nothing is read then.
    // With text, *text gets the text that was read (also when it is refused
    // after reading), so that a copy of the file holds what was used even
    // when the file changes later.
    bool load(const char* path, std::string* error = nullptr, std::string* text = nullptr);
    // The same for the file opened already (null: nothing is read, *error
    // says why it was not opened), named path; it is closed.
    bool load(FILE* opened, const char* path, std::string* error = nullptr, std::string* text = nullptr);
    // The same for the text of an initialisation file. A member that no
    // check or reader looks up is accepted and named in a warning, "Ignoring
    // the unknown member <place> of <source>" (source by default "the
    // initialisation file"; load gives its path).
    bool loadText(const char* text, std::string* error = nullptr, const char* source = nullptr);
    // Writes the record as an initialisation file (indented JSON, written as
    // it is made: see transcript_write_record).
    bool save(const char* path) const;
    // Writes it into an open output (which the caller closes).
    bool save(gen_output_file* f) const;

    // Releases the owned arrays and the exec name.
    void freeOwned();
};

// A TracePluginInit with records of its own linked in, for reading an
// initialisation file whose content is then used through this object.
struct TracePluginInitRecords {
    TracePluginInitData init_data;
    TraceConfigItems items;
    TraceAppInfo app_info;
    TracePluginInit init;

    TracePluginInitRecords() {
        init.init_data = &init_data;
        init.config.tgt_options = &items;
        init.app_info = &app_info;
    }
    TracePluginInitRecords(const TracePluginInitRecords&) = delete;
    TracePluginInitRecords& operator=(const TracePluginInitRecords&) = delete;
};

// Appends one record to the transcript file f (a message of messages.json,
// the initialisation file): the JSON text of the value that make makes into
// its JsOut (indent spaces per level; 0: on one line, as JsValue_Write
// writes it), then behind. The text goes to the file as it is made, through
// a buffer of bounded size, so that a record of any size takes no more
// memory than the pieces make hands over. A record that cannot be written
// whole (the failure is reported once, and the file takes nothing more) is
// cut off again, so that the file ends after its last whole record; false
// then, and when f had failed before (make is not called).
bool transcript_write_record(gen_output_file* f, i32 indent, const char* behind,
                             const std::function<void(JsOut&)>& make);
// The same for a record whose text was made before.
bool transcript_write_record(gen_output_file* f, const std::string& text, const char* behind);

// Every file of a transcript, and its directory where the recording makes
// it, may be written by its owner alone (GEN_OUTPUT_OWNER_WRITES), whatever
// the umask: a replay takes them as its owner's input.
//
// The "incomplete" mark of a transcript: made before any other file of the
// transcript and removed only once every file was written and closed without
// a failure. A transcript whose files all stop at the same decode (a full disk
// can cut them at one message boundary) therefore still says that it is
// incomplete, and so does one whose recording never ended. An empty file
// needs no room for bytes, so a nearly full disk still takes it.
//
// The directory a transcript is recorded into and its mark. The directory
// is walked to once (gen_walk_dir), made when missing, and held while the
// transcript is recorded: every file of the transcript is made in it
// through that descriptor (transcript_open_file), and the mark is removed
// there, so that all of them land in the one directory that was judged,
// whatever is renamed in its place meanwhile.
//
// The mark this recording made is held open while it records: a file that
// is open keeps its inode, and no other file of its file system can take
// its number meanwhile (one removed and made again at once may take the
// number of a file that is gone, as ext4 gives it). So the name leads to
// the mark made exactly when it leads to the device and inode number of
// the file held. A birth time would not tell them apart (its clock may
// tick more slowly than a file is removed and made again), nor would a
// token written into the mark (it needs room on a disk that may be full,
// and anyone who reads the mark can copy it).
struct TranscriptDir {
    int fd = -1;       // the directory (O_PATH), held while recording; -1: none
    std::string path;  // the directory as named, for messages
    int mark_fd = -1;  // the mark this recording made, held open while it records; -1: none
    bool mark_lost = false;  // transcript_finish found the mark gone or replaced

    TranscriptDir() = default;
    TranscriptDir(const TranscriptDir&) = delete;
    TranscriptDir& operator=(const TranscriptDir&) = delete;
    ~TranscriptDir();
    bool recording() const { return fd >= 0; }
};
// Walks to a transcript's directory, making it when it is missing (a file
// or a link that leads nowhere in its place is refused, and so is one that
// another user may have swapped), and returns its descriptor (O_PATH), or
// -1 with the refusal reported.
int transcript_hold_dir(const char* directory);
// The same for the directory name (made when missing) in the directory
// open on parent_fd, named parent in messages: anything but a directory
// under the name is refused, and so is a directory that another user put
// there in a directory that others can write.
int transcript_hold_dir_in(int parent_fd, const char* parent, const char* name);
// Marks the transcript in the directory open on dir_fd (from
// transcript_hold_dir, named directory in messages; *t takes it over,
// closing it on failure) as incomplete. False, with the failure reported,
// when the mark cannot be made: the transcript is then not to be recorded,
// since nothing would tell a cut one from a whole one.
bool transcript_mark_incomplete(int dir_fd, const char* directory, TranscriptDir* t);
// transcript_hold_dir and then the mark.
bool transcript_mark_incomplete(const char* directory, TranscriptDir* t);
// Opens the transcript's file name in its directory (gen_output_open_at,
// with GEN_OUTPUT_OWNER_WRITES and the flags of how), called what in
// messages; a failure is reported.
bool transcript_open_file(const TranscriptDir& t, gen_output_file* f, const char* name, int how = 0,
                          const char* what = "the transcript file");
// At the end of the recording: removes the mark when whole and lets go of
// the directory. True when the mark this recording made is gone by its
// removal; a mark that cannot be removed, or that is gone already or is no
// longer the one made (removed or replaced by someone else while the
// transcript was recorded), is reported naming it, and the transcript
// counts as not whole.
bool transcript_finish(TranscriptDir* t, bool whole);
// The transcript in the directory open on dir_fd carries the mark: 1, or 0;
// -1 with the reason in *refused when what has the mark's name is not to be
// taken (in a directory that others than its owner can write, anything but
// a regular file that may be trusted there: see gen_input_mark_at).
int transcript_marked_incomplete(int dir_fd, std::string* refused);
// The same for the transcript in directory, reached by a walk of its path
// (gen_walk_dir); false when it cannot be reached or the mark is refused.
bool transcript_marked_incomplete(const char* directory);

// The note that a recording writes into "messages.json" at the place where
// it could not hold what its session did, so that the replay says so rather
// than decode something else in silence: {"msg": "Unrecorded", "message":
// the name of the session's message, "reason": a text}. The replay names it
// as an error and goes on.
constexpr const char* kUnrecordedMessage = "Unrecorded";

// The mark of a transcript that is incomplete (see above).
constexpr const char* kIncompleteMark = "incomplete";

// The transcript's file of output buffer keys (see above).
constexpr const char* kOutputKeysFile = "output_keys.txt";

// The file that asks a replay to decode the session's traces to their ends,
// and the text the session tools write into it.
constexpr const char* kDecodeToEndFile = "decode_to_end";
constexpr const char* kDecodeToEndText =
    "A replay of this session continues each decode whose output buffer fills (ShmDone, then the next decode "
    "of the rest of the trace from the end offset and end cookie of the answer) until the trace is decoded.\n";
// The session in the directory open on dir_fd, named directory in messages,
// holds the file: 1 (a regular file, or where only its owner may write the
// directory, a link to one), else 0. Where only its owner may write the
// directory, anything else under its name is not taken: it is named in a
// warning that says what it is, which also goes to *found when given ("is a
// FIFO, not a regular file", "is a symbolic link that leads nowhere", ...;
// empty when nothing has the name or the file is taken). Where others can
// write it, anything but a regular file that may be trusted there is refused
// (gen_input_mark_at): -1 with the reason in *refused.
int session_decodes_to_end(int dir_fd, const char* directory, std::string* found, std::string* refused);
