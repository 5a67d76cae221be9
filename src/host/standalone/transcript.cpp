// The initialisation file of the stand-alone modes: the configuration record
// and TracePluginInit with their JSON forms.
#include "host/standalone/transcript.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gen_num.h"
#include "base/gen_file.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_walk.h"
#include "formats/json/js_audit.h"
#include "formats/json/js_out.h"
#include "formats/json/js_record.h"
#include "formats/json/js_value.h"
#include "host/model/config_items.h"
#include "host/decode/decode_records.h"
#include "host/decode/json_checks.h"
#include "base/gen_input_file.h"
#include "host/model/target_model.h"
#include "host/standalone/direct_driver.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

// ---------------------------------------------------------------------------
// Configuration record

#define CONFIG_FIELD(kind, member, name) JSON_RECORD_FIELD(config_data, kind, member, name)

static const JsonFieldDescriptor config_fields[] = {
    CONFIG_FIELD(JSON_FIELD_STRING, utdl_string, "utdl_string"),
    CONFIG_FIELD(JSON_FIELD_BOOL, reconstruct_gaps, "reconstruct_gaps"),
    CONFIG_FIELD(JSON_FIELD_U8, reconstruction_aggressiveness, "reconstruction_aggressiveness"),
    CONFIG_FIELD(JSON_FIELD_BOOL, read_target_opcodes, "read_target_opcodes"),
    CONFIG_FIELD(JSON_FIELD_BOOL, abort_on_opcode_failure, "abort_on_opcode_failure"),
    CONFIG_FIELD(JSON_FIELD_BOOL, in_random_decompression, "in_random_decompression"),
    CONFIG_FIELD(JSON_FIELD_BOOL, display_raw_packets, "display_raw_packets"),
    CONFIG_FIELD(JSON_FIELD_BOOL, max_gap_set, "max_gap_set"),
    CONFIG_FIELD(JSON_FIELD_U32, max_gap, "max_gap"),
    CONFIG_FIELD(JSON_FIELD_STRING, raw_packets_text_dir, "raw_packets_text_dir"),
};
static const JsonRecordTable config_table = {(u32)(sizeof(config_fields) / sizeof(config_fields[0])), config_fields,
                                             nullptr};

config_data::~config_data() {
    gen_free(utdl_string);
    gen_free(raw_packets_text_dir);
}

bool config_data::fromJSON(const JsValue* obj) {
    // The reader stores new texts over the pointers: release the old ones.
    gen_free(utdl_string);
    utdl_string = nullptr;
    gen_free(raw_packets_text_dir);
    raw_packets_text_dir = nullptr;
    if (!json_deserialize(obj, &config_table, this)) return false;
    JsValue* items = nullptr;
    if (!JsValue_ObjGet(obj, "tgt_options", &items)) return false;
    if (!tgt_options) return false;
    return TraceConfigItems_FromJson(tgt_options, items);
}

void config_data::writeJSON(JsOut& out) const {
    out.beginObject();
    json_write_members(out, &config_table, this);
    if (tgt_options) {
        out.name("tgt_options");
        TraceConfigItems_WriteJson(out, tgt_options);
    }
    out.end();
}

// ---------------------------------------------------------------------------
// TracePluginInit

// Reading keeps a count per array (see load); writing takes each pair's
// common count for both arrays.
#define INIT_ARRAY(member, name, count, kind, size) \
    JSON_RECORD_ARRAY(TracePluginInit, member, count, name, size, nullptr, kind)

static const JsonFieldDescriptor init_read_fields[] = {
    JSON_RECORD_FIELD(TracePluginInit, JSON_FIELD_STRING, exec_name, "exec_name"),
    INIT_ARRAY(symbol_start_addrs, "symbol_start_addrs", num_symbols, JSON_FIELD_U64, sizeof(u64)),
    INIT_ARRAY(symbol_end_addrs, "symbol_end_addrs", num_symbol_ends, JSON_FIELD_U64, sizeof(u64)),
    INIT_ARRAY(xswitch_names, "xswitch_names", num_xswitches, JSON_FIELD_STRING, sizeof(char*)),
    INIT_ARRAY(xswitch_values, "xswitch_values", num_xswitch_values, JSON_FIELD_BOOL, sizeof(u8)),
};
static const JsonRecordTable init_read_table = {
    (u32)(sizeof(init_read_fields) / sizeof(init_read_fields[0])), init_read_fields, nullptr};

static const JsonFieldDescriptor init_write_fields[] = {
    JSON_RECORD_FIELD(TracePluginInit, JSON_FIELD_STRING, exec_name, "exec_name"),
    INIT_ARRAY(symbol_start_addrs, "symbol_start_addrs", num_symbols, JSON_FIELD_U64, sizeof(u64)),
    INIT_ARRAY(symbol_end_addrs, "symbol_end_addrs", num_symbols, JSON_FIELD_U64, sizeof(u64)),
    INIT_ARRAY(xswitch_names, "xswitch_names", num_xswitches, JSON_FIELD_STRING, sizeof(char*)),
    INIT_ARRAY(xswitch_values, "xswitch_values", num_xswitches, JSON_FIELD_BOOL, sizeof(u8)),
};
static const JsonRecordTable init_write_table = {
    (u32)(sizeof(init_write_fields) / sizeof(init_write_fields[0])), init_write_fields, nullptr};

TracePluginInit::~TracePluginInit() {
    freeOwned();
}

void TracePluginInit::freeOwned() {
    gen_free(exec_name);
    exec_name = nullptr;
    gen_free(symbol_start_addrs);
    gen_free(symbol_end_addrs);
    symbol_start_addrs = symbol_end_addrs = nullptr;
    num_symbols = num_symbol_ends = 0;
    // The name array holds num_xswitches entries as read (load may have
    // lowered the count to the values' length; the names beyond stay set).
    if (xswitch_names) {
        const u32 slots = xswitch_name_slots > num_xswitches ? xswitch_name_slots : num_xswitches;
        for (u32 i = 0; i < slots; i++) gen_free(xswitch_names[i]);
    }
    gen_free(xswitch_names);
    gen_free(xswitch_values);
    xswitch_names = nullptr;
    xswitch_values = nullptr;
    num_xswitches = num_xswitch_values = xswitch_name_slots = 0;
}

// Reads the whole file; null with the reason when it cannot be opened, is not
// a regular file, is larger than a message may be, or cannot be read. The
// size is checked before anything is read, so that a huge (or sparse) file
// takes no memory.
static char* readWholeFile(FILE* f, std::string* error) {
    if (!f) return nullptr;
    char* text = nullptr;
    bool ok = false;
    do {
        if (gen_fseek64(f, 0, SEEK_END) != 0) break;
        const i64 size = gen_ftell64(f);
        if (size < 0) break;
        if (size > (i64)JSONMessageHandler::kMaxMessageBytes) {
            *error = "is " + std::to_string(size) + " bytes long, more than the " +
                     std::to_string(JSONMessageHandler::kMaxMessageBytes) + " bytes an initialisation file may hold";
            fclose(f);
            return nullptr;
        }
        if (gen_fseek64(f, 0, SEEK_SET) != 0) break;
        text = static_cast<char*>(gen_calloc_checked(static_cast<u64>(size) + 1, 1));
        if (size > 0 && fread(text, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) break;
        // The parser reads up to the first NUL byte.
        if (memchr(text, 0, static_cast<size_t>(size)) != nullptr) {
            *error = "holds a NUL byte: not a JSON text";
            fclose(f);
            gen_free(text);
            return nullptr;
        }
        ok = true;
    } while (false);
    if (!ok) *error = std::string("cannot be read: ") + strerror(errno != 0 ? errno : EIO);
    fclose(f);
    if (!ok) {
        gen_free(text);
        return nullptr;
    }
    return text;
}

bool config_data::checkJSON(const JsValue* obj, const char* where, std::string* error) {
    if (!json_check_record(obj, &config_table, where, error)) return false;
    JsValue* items = nullptr;
    const std::string place = std::string(where ? where : "config_data") + ": \"tgt_options\"";
    if (!JsValue_ObjGet(obj, "tgt_options", &items)) {
        *error = std::string(where ? where : "config_data") + ": missing member \"tgt_options\"";
        return false;
    }
    return TraceConfigItems_CheckJson(items, place.c_str(), error);
}

bool TracePluginInit::load(const char* path, std::string* why, std::string* text_read) {
    std::string scratch;
    return load(open_input_file(path, why != nullptr ? why : &scratch), path, why, text_read);
}

bool TracePluginInit::load(FILE* opened, const char* path, std::string* why, std::string* text_read) {
    std::string scratch;
    std::string& error = why != nullptr ? *why : scratch;
    char* text = readWholeFile(opened, &error);
    if (!text) return false;
    if (text_read) text_read->assign(text);
    const std::string source = std::string("the initialisation file ") + path;
    const bool ok = loadText(text, &error, source.c_str());
    gen_free(text);
    return ok;
}

bool TracePluginInit::loadText(const char* text, std::string* why, const char* source) {
    std::string scratch;
    std::string& error = why != nullptr ? *why : scratch;
    // Every member that the checks and readers below look up is known; the
    // others are named once everything was read.
    JsMemberAudit audit;
    UTString parse_error;
    JsValue* js = JsParse(text, &parse_error);
    if (js == nullptr) {
        error = std::string("not a JSON text: ") + (parse_error.c_str() ? parse_error.c_str() : "");
        return false;
    }
    // Everything is checked before anything is read, so that a mistake is
    // named instead of silently becoming some other value.
    bool ok = json_check_record(js, &init_read_table, nullptr, &error);
    JsValue* init_part = nullptr;
    JsValue* config_part = nullptr;
    JsValue* app_part = nullptr;
    // What an Initialize must hold (in router mode too).
    if (ok) error = json_required_missing("Initialize", js);
    if (ok && !error.empty()) ok = false;
    if (ok) JsValue_ObjGet(js, "init_data", &init_part);
    if (ok) ok = TracePluginInitData::checkJSON(init_part, "\"init_data\"", &error);
    if (ok && !JsValue_ObjGet(js, "config_data", &config_part)) {
        error = "missing member \"config_data\"";
        ok = false;
    }
    // The two are objects, or null where the file gives none.
    const auto objectOrNull = [&error](const JsValue* part, const char* place) {
        if (part->type == JS_OBJECT || part->type == JS_NULL) return true;
        error = std::string(place) + ": must be an object or null, not " + json_describe(part);
        return false;
    };
    if (ok) ok = objectOrNull(config_part, "\"config_data\"");
    const bool config_given = ok && config_part->type != JS_NULL;
    if (config_given) ok = config_data::checkJSON(config_part, "\"config_data\"", &error);
    if (ok && !JsValue_ObjGet(js, "app_info", &app_part)) {
        error = "missing member \"app_info\"";
        ok = false;
    }
    if (ok) ok = objectOrNull(app_part, "\"app_info\"");
    const bool app_info_given = ok && app_part->type != JS_NULL;
    if (app_info_given) ok = TraceAppInfo::checkJSON(app_part, "\"app_info\"", &error);
    if (ok && (!init_data || !app_info)) {
        error = "internal: the records to fill are missing";
        ok = false;
    }
    if (!ok) {
        JsValue_Free(js);
        return false;
    }

    freeOwned();
    json_deserialize(js, &init_read_table, this);
    // The switch arrays describe one list: never read past the shorter. The
    // symbol arrays keep their lengths: the decoder refuses arrays of
    // different lengths when they are handed to it (putSymbolRanges).
    xswitch_name_slots = num_xswitches;
    if (num_xswitch_values != num_xswitches) {
        gen_warning("TracePluginInit::load: %u switch names but %u switch values; using %u", num_xswitches,
                    num_xswitch_values, num_xswitches < num_xswitch_values ? num_xswitches : num_xswitch_values);
        if (num_xswitch_values < num_xswitches) num_xswitches = num_xswitch_values;
    }
    init_data->fromJSON(init_part);
    has_config = config_given;
    if (has_config) config.fromJSON(config_part);
    has_app_info = app_info_given;
    if (has_app_info) app_info->fromJSON(app_part);
    // A memory range without its address or size is taken (0 for it), as
    // files stored before may hold one, and said.
    const std::string file = source != nullptr ? source : "the initialisation file";
    for (const std::string& text : json_members_left_out("AppInfoUpdated", has_app_info ? js : nullptr, file)) {
        if (left_out != nullptr)
            left_out->push_back(text);
        else
            gen_warning("%s", gen_escape_controls(text).c_str());
    }
    // A newer peer may write members that this program does not know: they
    // are accepted, but named, so that a misspelt one does not pass unseen.
    for (const std::string& place : audit.unread(js)) {
        if (unread != nullptr)
            unread->push_back(place);
        else
            gen_warning("%s", gen_escape_controls("Ignoring the unknown member " + place + " of " +
                                                  (source != nullptr ? source : "the initialisation file"))
                                  .c_str());
    }
    JsValue_Free(js);
    return true;
}

bool TracePluginInit::save(const char* path) const {
    gen_output_file f;
    if (!gen_output_open_how(&f, path, "the initialisation file", GEN_OUTPUT_WHOLE | GEN_OUTPUT_OWNER_WRITES)) return false;
    if (!save(&f)) {
        gen_output_discard(&f);
        return false;
    }
    return gen_output_close(&f);
}

bool TracePluginInit::save(gen_output_file* f) const {
    if (!init_data) {
        gen_error("TracePluginInit::save js_init_data NULL");
        return false;
    }
    if (has_app_info && !app_info) {
        gen_error("TracePluginInit::save js_app_info NULL");
        return false;
    }
    GEN_ASSERT(!has_config || config.tgt_options != nullptr, "js_tgt_options != NULL");
    // What the file does not give is null.
    return transcript_write_record(f, 2, "", [this](JsOut& out) {
        out.beginObject();
        json_write_members(out, &init_write_table, this);
        out.member("init_data", init_data->toJSON());
        out.name("config_data");
        if (has_config)
            config.writeJSON(out);
        else
            out.value(JsValue_NewNull());
        out.name("app_info");
        if (has_app_info)
            app_info->writeJSON(out);
        else
            out.value(JsValue_NewNull());
        out.end();
    });
}

// ---------------------------------------------------------------------------
// Records of a transcript's files

namespace {

// Hands a piece of a record's text to its file.
bool emitToFile(void* file, const char* bytes, size_t count) {
    return gen_output_write(static_cast<gen_output_file*>(file), bytes, count);
}

// Ends the record of f that began at start: one that was not written whole
// is cut off again.
bool endRecord(gen_output_file* f, u64 start, bool whole) {
    if (!whole && f->isOpen()) gen_output_truncate(f, start);
    return whole;
}

}  // namespace

bool transcript_write_record(gen_output_file* f, i32 indent, const char* behind,
                             const std::function<void(JsOut&)>& make) {
    // A file that failed takes nothing more: the record is not even made.
    if (!f->isOpen() || f->error != 0) return false;
    const u64 start = f->written;
    bool whole;
    {
        JsTextOut out(emitToFile, f, indent);
        make(out);
        whole = out.finish();
    }
    return endRecord(f, start, whole && gen_output_write(f, behind, std::strlen(behind)));
}

bool transcript_write_record(gen_output_file* f, const std::string& text, const char* behind) {
    if (!f->isOpen() || f->error != 0) return false;
    const u64 start = f->written;
    return endRecord(f, start, gen_output_write(f, text.data(), text.size()) &&
                                   gen_output_write(f, behind, std::strlen(behind)));
}

// ---------------------------------------------------------------------------
// The "incomplete" mark

namespace {

// Lets go of the directory of t and of its mark.
void let_go(TranscriptDir* t) {
    if (t->fd >= 0) close(t->fd);
    t->fd = -1;
    if (t->mark_fd >= 0) close(t->mark_fd);
    t->mark_fd = -1;
}

}  // namespace

TranscriptDir::~TranscriptDir() { let_go(this); }

int transcript_hold_dir(const char* directory) {
    // Made when it is missing (one level, mode 0755 less the umask: its
    // owner alone may write it, whatever the umask, so that nobody else can
    // put a file of theirs under a name the replay reads) by a walk of its
    // path (gen_walk_dir), which judges every level on the way, every link
    // and where each leads. A directory, or a link of this user's to one, is
    // taken as it is, unless another user put it, a directory on its way, or
    // a link or directory where a link leads, in a shared directory: the
    // transcript would then be written where they chose, or be theirs to
    // change before it is replayed. Anything else (a file, a link that leads
    // nowhere) is refused.
    gen_walk_result walk;
    const int fd = gen_walk_dir(directory, GEN_WALK_MAKE_LAST, 0755, &walk);
    if (fd >= 0) return fd;
    char why[sizeof walk.level + 128];
    gen_walk_explain(&walk, why, sizeof why);
    gen_error("Cannot record the transcript in %s: %s", directory, why);
    return -1;
}

int transcript_hold_dir_in(int parent_fd, const char* parent, const char* name) {
    const bool made = gen_mkdir_at(parent_fd, name, 0755) == 0;
    int err = made || errno == EEXIST ? 0 : errno;
    // The name as it stands: a link is no directory made here.
    const int fd = err == 0 ? openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st;
    if (err == 0 && (fd < 0 || fstat(fd, &st) != 0)) err = errno == ELOOP ? ENOTDIR : errno;
    if (err == 0 && gen_name_planted_at(parent_fd, name, &st)) err = EEXIST;
    if (err == 0) return fd;
    if (fd >= 0) close(fd);
    char* directory = gen_path_join(parent, name);
    gen_error("Cannot record the transcript in %s: %s", directory,
              err == ENOTDIR ? "it is not a directory" : gen_open_output_reason(err));
    gen_delete(directory);
    return -1;
}

bool transcript_mark_incomplete(int dir_fd, const char* directory, TranscriptDir* t) {
    let_go(t);
    t->path = directory;
    t->fd = dir_fd;
    if (t->fd < 0) return false;
    // Held open until the end (see TranscriptDir): that is what knows it.
    t->mark_fd = gen_open_output_at(t->fd, kIncompleteMark, GEN_OUTPUT_OWNER_WRITES);
    if (t->mark_fd < 0) {
        const int err = errno;
        char* mark = gen_path_join(directory, kIncompleteMark);
        gen_error("Cannot record the transcript in %s: its mark %s cannot be made: %s", directory, mark,
                  gen_open_output_reason(err));
        gen_delete(mark);
        let_go(t);
        return false;
    }
    t->mark_lost = false;
    return true;
}

bool transcript_mark_incomplete(const char* directory, TranscriptDir* t) {
    return transcript_mark_incomplete(transcript_hold_dir(directory), directory, t);
}

bool transcript_open_file(const TranscriptDir& t, gen_output_file* f, const char* name, int how, const char* what) {
    return gen_output_open_at(f, t.fd, t.path.c_str(), name, what, how | GEN_OUTPUT_OWNER_WRITES);
}

bool transcript_finish(TranscriptDir* t, bool whole) {
    if (!t->recording()) return true;
    // Only the mark this recording made is removed, in the directory it was
    // made in: one that someone else removed, or put another file in the
    // place of, leaves nothing to tell whether the transcript there is whole.
    char* mark = gen_path_join(t->path.c_str(), kIncompleteMark);
    struct stat st, held;
    const int found = fstatat(t->fd, kIncompleteMark, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    const bool known = fstat(t->mark_fd, &held) == 0;
    std::string problem;  // what is wrong with the mark, "" when it is the one made
    if (found == ENOENT)
        problem = "is gone, removed while the transcript was recorded";
    else if (found != 0)
        problem = std::string("cannot be looked at: ") + strerror(found);
    else if (!known)
        problem = std::string("cannot be told from another file: ") + strerror(errno);
    else if (st.st_dev != held.st_dev || st.st_ino != held.st_ino)
        problem = "is no longer the mark this recording made (it was replaced while the transcript was recorded), "
                  "and is left as it is";
    t->mark_lost = found == 0 ? !problem.empty() : found == ENOENT;
    if (whole && !problem.empty()) {
        gen_error("Cannot remove the mark %s of the whole transcript: it %s", mark, problem.c_str());
        whole = false;
    } else if (whole && unlinkat(t->fd, kIncompleteMark, 0) != 0) {
        gen_error_errno("Cannot remove the mark %s of the whole transcript", mark);
        whole = false;
    } else if (found == ENOENT) {
        // Cut, and without its mark: it would pass for whole.
        gen_error("The mark %s of the transcript that could not be recorded whole %s: nothing says that it is "
                  "incomplete",
                  mark, problem.c_str());
    }
    gen_delete(mark);
    let_go(t);
    return whole;
}

int transcript_marked_incomplete(int dir_fd, std::string* refused) {
    struct stat st;
    return gen_input_mark_at(dir_fd, kIncompleteMark, &st, refused);
}

bool transcript_marked_incomplete(const char* directory) {
    const int dir_fd = gen_walk_dir(directory, GEN_WALK_EXISTING, 0, nullptr);
    if (dir_fd < 0) return false;
    std::string refused;
    const bool marked = transcript_marked_incomplete(dir_fd, &refused) > 0;
    close(dir_fd);
    return marked;
}

int session_decodes_to_end(int dir_fd, const char* directory, std::string* found, std::string* refused) {
    // Only its presence counts, so where links are followed a link to a
    // regular file serves as well.
    struct stat st;
    const int there = gen_input_mark_at(dir_fd, kDecodeToEndFile, &st, refused);
    if (there < 0) return -1;
    std::string what;
    if (there > 0 && S_ISLNK(st.st_mode) && fstatat(dir_fd, kDecodeToEndFile, &st, 0) != 0)
        what = errno == ENOENT  ? "is a symbolic link that leads nowhere"
               : errno == ELOOP ? "is a symbolic link in a loop of links"
                                : std::string("is a symbolic link that cannot be followed: ") + strerror(errno);
    else if (there > 0 && !S_ISREG(st.st_mode))
        what = gen_not_regular_reason(st.st_mode);
    if (!what.empty()) {
        char* path = gen_path_join(directory, kDecodeToEndFile);
        gen_warning("%s %s: the session's decodes are replayed as recorded, not continued to the end of their trace",
                    path, what.c_str());
        gen_delete(path);
    }
    if (found != nullptr) *found = what;
    return there > 0 && what.empty() ? 1 : 0;
}
