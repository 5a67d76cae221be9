// Recording a stand-alone session into a transcript directory, and
// replaying one without a trace server.
#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_textfile.h"
#include "base/gen_walk.h"
#include "base/gen_xswitch.h"
#include "host/decode/decode_records.h"
#include "base/gen_input_file.h"
#include "host/standalone/direct_driver.h"
#include "host/standalone/transcript.h"
#include "host/plugin/trace_plugin.h"

namespace {

// Largest piece of "messages.json" fed to the driver at once.
constexpr u32 kReplayPiece = 1024;

// What the messages about transcript files call them.
const char* const kTranscriptFile = "the transcript file";

// The transcript being recorded (its directory and mark), and whether the
// copy of the initialisation file went well.
TranscriptDir g_recording;
bool g_init_copied = false;

// Writes the initialisation file's text, as the run read and checked it,
// into the transcript (a failure is reported); true when the copy is whole.
// The file itself is not read again: it may have changed since. The copy is
// no more readable than the file read (read, when known).
bool copyInitFile(const std::string& text, const struct stat* read) {
    gen_output_file f;
    if (transcript_open_file(g_recording, &f, "init.json", GEN_OUTPUT_WHOLE)) {
        if (read != nullptr) gen_output_readable_as(&f, read->st_mode, read->st_gid);
        gen_output_write(&f, text.data(), text.size());
    }
    return gen_output_close(&f);
}

}  // namespace

void TracePlugin::setupTranscript(const char* directory, const std::string& init_text, TracePluginInterface* client,
                                  const struct stat* init_read, const struct stat* input_read) {
    // Every file of the transcript is written through a checked output file:
    // one that cannot be made or written is reported (once) and not written
    // from then on, and the run ends with a failure; the decoding goes on.
    // The raw-data file then ends after its last whole record, so that a
    // replay of the transcript stops at the first decode it lacks.
    //
    // The transcript is marked incomplete first; a transcript that cannot be
    // marked is not recorded at all, since nothing would then tell a cut
    // one from a whole one. Its directory is walked to once and held: every
    // file is made in it through that descriptor.
    if (!transcript_mark_incomplete(directory, &g_recording)) return;

    g_init_copied = copyInitFile(init_text, init_read);

    // A file that carries the bytes of an input is its owner's alone until
    // its close, which makes it no more readable than each of them: the
    // messages than the input they were read from, the raw-data file than
    // each segment recorded into it (TracePlugin::prepareDecode), the
    // output copy than those segments and every program file read.
    TracePluginDirect* direct = dynamic_cast<TracePluginDirect*>(client);
    if (direct) direct->setTranscriptFile(g_recording.fd, directory, "messages.json", input_read);

    gen_output_close(&xscript_rawdata_out);
    transcript_open_file(g_recording, &xscript_rawdata_out, "data.bin", GEN_OUTPUT_SOURCED);

    gen_output_close(&xscript_output_keys.out);
    transcript_open_file(g_recording, &xscript_output_keys.out, kOutputKeysFile);

    if (GEN_XSWITCH(XSW_TraceDecodeTranscriptFull) && direct)
        direct->setOutputFile(g_recording.fd, directory, "output.bin", kTranscriptFile, GEN_OUTPUT_OWNER_WRITES);
}

bool TracePlugin::finishTranscript(TracePluginInterface* client) {
    if (!g_recording.recording()) return true;
    const TracePluginDirect* direct = dynamic_cast<TracePluginDirect*>(client);
    const bool keys_whole = gen_output_close(&xscript_output_keys.out);
    const bool whole = g_init_copied && keys_whole && xscript_rawdata_out.error == 0 &&
                       (!direct || direct->outputFilesWhole());
    return transcript_finish(&g_recording, whole);
}

void TracePlugin::setupReplay(const char* directory) {
    // From now on each decode takes its raw data from the next record of
    // "data.bin", and the output buffers take the keys of the session's.
    trace_replay_active = true;

    // The session's directory is opened once, by a walk of its path that
    // judges every level on the way and every link (gen_walk_dir), and every
    // file the replay reads is opened from that descriptor: nothing is opened
    // by its name again, so a name swapped meanwhile (a directory of someone
    // else's for a file, or back) changes nothing. A walk that fails for any
    // reason refuses the replay. A directory that another user put in a
    // shared directory (or one on its way there, or where a link leads) is
    // theirs to fill and to swap for one of their choosing, and the output
    // written there holds what was decoded from program files that they may
    // not read.
    gen_walk_result walk;
    const int dir_fd = gen_walk_dir(directory, GEN_WALK_EXISTING, 0, &walk);
    if (dir_fd < 0) {
        char why[sizeof walk.level + 128];
        if (walk.refused)
            snprintf(why, sizeof why, "%s %s", walk.level, gen_planted_level_reason);
        else
            gen_walk_explain(&walk, why, sizeof why);
        gen_fatal(-1, "Cannot replay %s: %s", directory, why);
    }
    // What a replay killed outright (SIGKILL) left under the output's
    // temporary name goes, as its writer no longer lives.
    gen_output_remove_leftovers_at(dir_fd, "replay_output.bin");

    // In a directory that others can write (the user's own too), only files
    // and links of the user's own, of root's or of the directory's owner are
    // taken, a link judged again where it leads: anyone else could have put
    // one there, naming a program file only this user may read, whose decode
    // the output would then hold. The marks, whose presence alone counts,
    // are judged alike: one that is not to be taken refuses the replay
    // rather than be honoured.
    std::string why;
    const auto openInput = [&](const char* name) { return open_input_file_at(dir_fd, name, &why); };
    // A transcript marked incomplete says so here too (cut, below, is set
    // once the mark itself has been judged).
    std::string cut;
    const auto refuseMark = [&](const char* name) {
        char* path = gen_path_join(directory, name);
        gen_fatal(-1, "Cannot replay %s: %s %s%s", directory, path, why.c_str(), cut.c_str());
    };
    // A transcript whose recording was cut before a file was written says
    // so beside what is missing.
    const int marked = transcript_marked_incomplete(dir_fd, &why);
    if (marked < 0) refuseMark(kIncompleteMark);
    const bool incomplete = marked > 0;
    cut = incomplete ? std::string("; the transcript ") + directory +
                           " is incomplete (it is marked \"incomplete\": its recording could not write every file "
                           "or did not end)"
                     : std::string();

    char* init_path = gen_path_join(directory, "init.json");
    FILE* init_file = openInput("init.json");
    TracePluginDirect* client = init_file ? TracePluginDirect::createFromInitFile(init_file, init_path, &why) : nullptr;
    if (!client) gen_fatal(-1, "Failed to initialize from %s: %s%s", init_path, why.c_str(), cut.c_str());
    gen_free(init_path);
    // Replay reads its messages from the transcript only.
    client->setInputReady(false);
    // A session made from a trace by a tool holds one decode of the whole
    // trace, which may need more than one output buffer; a recording is
    // replayed as recorded, its own continuing decodes among its messages.
    std::string decode_to_end_found;
    const int to_end = session_decodes_to_end(dir_fd, directory, &decode_to_end_found, &why);
    if (to_end < 0) refuseMark(kDecodeToEndFile);
    client->setContinueFullDecodes(to_end > 0, decode_to_end_found);

    // Only regular files: a FIFO would hold the replay for ever.
    char* messages_path = gen_path_join(directory, "messages.json");
    FILE* messages_file = openInput("messages.json");
    if (!messages_file) gen_fatal(-1, "Failed to open %s: %s%s", messages_path, why.c_str(), cut.c_str());
    // A message refused there is named by its place in the file; as in the
    // recorded session, it takes no record of "data.bin".
    client->setInputName(messages_path);
    const int messages = fileno(messages_file);

    char* data_path = gen_path_join(directory, "data.bin");
    // The stream stays open (its descriptor is read) until the process ends.
    FILE* data_file = openInput("data.bin");
    if (!data_file) gen_fatal(-1, "Failed to open %s: %s%s", data_path, why.c_str(), cut.c_str());
    gen_free(data_path);
    if (xscript_rawdata_file > 0) close(xscript_rawdata_file);
    xscript_rawdata_file = fileno(data_file);

    // The session's output buffer keys, when the transcript holds them.
    char* keys_path = gen_path_join(directory, kOutputKeysFile);
    struct stat keys_st;
    const int keys_there = gen_input_mark_at(dir_fd, kOutputKeysFile, &keys_st, &why);
    if (keys_there < 0) refuseMark(kOutputKeysFile);
    if (keys_there > 0) {
        xscript_output_keys.path = keys_path;
        xscript_output_keys.in = openInput(kOutputKeysFile);
        if (xscript_output_keys.in == nullptr)
            gen_error("The output buffer keys of the recorded session, %s, %s: every ShmDone of the replay frees "
                      "the buffer in use first, as it may not have in the session",
                      keys_path, why.c_str());
    }
    gen_free(keys_path);

    // The output takes its name when the replay has written it whole; a
    // write that fails, or a replay that cannot go on (exit 255), leaves
    // whatever had the name before. It is made in the session's directory
    // that the files were read from, through its descriptor, never by its
    // path again: it takes its name there, whatever is renamed in the
    // directory's place meanwhile. It is no more readable than the raw
    // trace it is decoded from.
    client->setOutputFile(dir_fd, directory, "replay_output.bin", "the replay output file",
                          GEN_OUTPUT_WHOLE | GEN_OUTPUT_OWNER_WRITES, xscript_rawdata_file);
    close(dir_fd);

    char piece[kReplayPiece];
    int read_failure = 0;
    // Until the end of the messages, a read of them that fails, or the first
    // decode whose raw data the data file lacks.
    while (trace_replay_stopped.empty()) {
        const ssize_t n = read(messages, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_failure = errno;
        if (n <= 0) break;
        client->feed(piece, static_cast<u32>(n));
    }
    fclose(messages_file);
    if (read_failure != 0)
        gen_error("Cannot read %s after its first %llu bytes: %s; the replay stops there", messages_path,
                  static_cast<unsigned long long>(client->inputOffset()), strerror(read_failure));
    gen_free(messages_path);
    const bool stopped = !trace_replay_stopped.empty();
    // A stopped replay leaves the rest of the messages unread; one whose
    // messages could not be read to their end has none to compare.
    const bool read_whole = !stopped && read_failure == 0;
    if (read_whole) client->finishInput();
    // Each Decode of the messages that got as far as its raw data took one
    // record (a refused one where the raw data could not be read), as it
    // did when it was recorded (a Decode message refused for its members,
    // and any other message that was refused, take none): records left over
    // mean that the two files do not belong together (or the messages stop
    // early, as when recording could not write them all, which leaves the
    // mark).
    char extra = 0;
    ssize_t left = 0;
    while (read_whole) {
        left = read(xscript_rawdata_file, &extra, 1);
        if (left >= 0 || errno != EINTR) break;
    }
    // A recording that failed (or never ended) left its mark: the files may
    // stop at the same decode and so look whole. A transcript without the
    // mark whose data file lacks a decode's record is damaged.
    if (incomplete)
        gen_error("Transcript %s is incomplete: its recording could not write every file or did not end (it is "
                  "marked \"incomplete\"); only what was recorded is replayed%s%s",
                  directory, stopped ? ", up to the first decode without raw data: " : "",
                  trace_replay_stopped.c_str());
    else if (stopped)
        gen_error("Transcript %s is damaged: its data file %s/data.bin does not hold every decode's raw data: %s; the "
                  "replay stops at that decode",
                  directory, directory, trace_replay_stopped.c_str());
    else if (left > 0)
        gen_error("Transcript %s is inconsistent: data.bin holds raw data of more decodes than the Decodes of "
                  "messages.json took (a Decode message refused for its members takes no record)",
                  directory);
    else if (read_whole && xscript_output_keys.in != nullptr && !xscript_output_keys.failed &&
             fgetc(xscript_output_keys.in) != EOF)
        gen_error("Transcript %s is inconsistent: %s holds the keys of more output buffers than the replay made (%u)",
                  directory, xscript_output_keys.path.c_str(), xscript_output_keys.taken);
    client->finishOutputs();
    // The output file holds the packets of the decodes as far as they went:
    // one that stopped before the end of its trace must not pass for the
    // whole decode.
    if (!stopped) client->reportEarlyStop(directory);
}
