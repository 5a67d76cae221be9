// What the records of a session hold of its answers. The real program is run
// as a trace server runs it, in router mode (tools/tracepeer: router,
// whiteboard server and trace server on loopback) and stand-alone (JSON on
// its standard input, the raw data in a shared-memory segment, the answers
// read from its output segments), each recorded with -transcript_dir and
// then replayed. The packets the trace server was answered, the
// transcript's "output.bin" and the replay's "replay_output.bin" are the
// same bytes in both modes, five ways; a refused decode and an emptied
// answer add none, the replay frees output buffers as the session did, and
// it refuses each Decode that the session refused, in the same words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/test_temp_dir.h"
#include "ide/tracesvc/tp_records.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"
#include "demo_fixture.h"
#include "trace_session.h"

namespace {

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";

// A key under which no segment exists (the trace servers' keys have another
// top byte, the program's carry its process id).
constexpr u32 kNoSegment = 0x7FFFFFF3u;
// A key no output buffer was given: ShmDone names it.
constexpr u32 kNeverGiven = 0x7A7A7A7Au;

// What the trace server was answered, as far as the session needs it.
struct Answer {
    u32 shm_key = 0;
    u32 num_packets = 0;
    u32 bytestream_bytes = 0;
    u32 stop_reason = 0;
    std::string error;  // the error description
    std::string end_cookie;
    std::vector<u8> output;  // read from the output segment the answer names
};

// The answer of a DecodeResponse line of the stand-alone driver (its output
// left unread): 1, 0 for a line of another message, -1 for one that is no
// JSON.
int answerOfLine(const std::string& line, Answer* out, u32* packet_offset = nullptr) {
    UTString error;
    JsValue* v = JsParse(line.c_str(), &error);
    if (v == nullptr) return -1;
    const char* name = nullptr;
    JsValue* r = nullptr;
    const bool answer = JsValue_ObjGetStr(v, "msg", &name) && name && !strcmp(name, "DecodeResponse") &&
                        JsValue_ObjGet(v, "params", &r);
    if (answer) {
        const char* text = nullptr;
        JsValue_ObjGetUint32(r, "shm_key", &out->shm_key);
        JsValue_ObjGetUint32(r, "num_packets", &out->num_packets);
        JsValue_ObjGetUint32(r, "stop_reason", &out->stop_reason);
        JsValue_ObjGetUint32(r, "bytestream_bytes", &out->bytestream_bytes);
        if (packet_offset) JsValue_ObjGetUint32(r, "packet_offset", packet_offset);
        if (JsValue_ObjGetStr(r, "end_cookie_str", &text) && text) out->end_cookie = text;
        if (JsValue_ObjGetStr(r, "error_description", &text) && text) out->error = text;
    }
    JsValue_Free(v);
    return answer ? 1 : 0;
}

// The texts of the refused Decodes in what the program said, in order.
std::vector<std::string> refusalsSaid(const std::string& said) {
    const std::string refused = "Decode request refused: ";
    std::vector<std::string> out;
    for (size_t at = said.find(refused); at != std::string::npos; at = said.find(refused, at)) {
        at += refused.size();
        out.push_back(said.substr(at, said.find('\n', at) - at));
    }
    return out;
}

// One step of a session: a Decode of units [offset, offset + count) of the
// session's segment of max units, from the last answer's end cookie with
// cookie (or of a key of its own, not 0, with a max_packets of its own with
// own_max and a start cookie text of its own); or a ShmDone of the key of
// answer `answer` (-1: the last one), or of a key never given out (-2); or
// (configure) a Configure of the session's items with "CoreSight Source
// ID" given source_id (0: as it was) and the item of the JSON text item
// (null: none) added, read as far as it goes (a name of null is none); or
// (look) a look at the transcript's files as they are at that moment.
struct Step {
    bool decode;
    u32 offset = 0, count = 0;
    bool first = true, last = true, cookie = false;
    int answer = -1;
    bool configure = false;
    u64 source_id = 0;
    const char* item = nullptr;
    u32 key = 0;
    bool own_max = false;
    u32 max = 0;
    const char* start_cookie = nullptr;
    bool look = false;
};

Step decodeStep(u32 offset, u32 count, bool first = true, bool last = true, bool cookie = false) {
    Step s{true};
    s.offset = offset;
    s.count = count;
    s.first = first;
    s.last = last;
    s.cookie = cookie;
    return s;
}
Step missingStep(u32 count) {
    Step s = decodeStep(0, count);
    s.key = kNoSegment;
    return s;
}
// A Decode of units [offset, offset + count) of the segment of key (0: the
// session's) that has room for max units.
Step ownDecodeStep(u32 key, u32 offset, u32 count, u32 max, const char* start_cookie = nullptr) {
    Step s = decodeStep(offset, count);
    s.key = key;
    s.own_max = true;
    s.max = max;
    s.start_cookie = start_cookie;
    return s;
}
Step shmDoneStep(int answer = -1) {
    Step s{false};
    s.answer = answer;
    return s;
}
Step lookStep() {
    Step s{false};
    s.look = true;
    return s;
}
Step configureStep(u64 source_id, const char* item) {
    Step s{false};
    s.configure = true;
    s.source_id = source_id;
    s.item = item;
    return s;
}

// The session's items as a configure step gives them.
void configuredItems(const TraceConfigItems& base, const Step& step, TraceConfigItems* out) {
    out->assign(base);
    if (step.source_id != 0) out->setNum("CoreSight Source ID", step.source_id);
    if (step.item == nullptr) return;
    UTString error;
    JsValue* js = JsParse(step.item, &error);
    ASSERT_NE(js, nullptr) << step.item;
    TraceConfigItem item;
    TraceConfigItem_FromJson(&item, js);  // as far as it goes, as a message may carry it
    out->addCopy(&item);
    TraceConfigItem_Release(&item);
    JsValue_Free(js);
}

// A trace server's side of one mode.
class Driver {
public:
    virtual ~Driver() = default;
    virtual bool decode(u32 key, const Step& step, u32 max, const std::string& cookie, Answer* out) = 0;
    virtual bool shmDone(u32 key) = 0;
    virtual bool configure(const Step& step) = 0;
};

// Runs the steps (a look calls look); the answers in order.
bool runSteps(Driver& d, const std::vector<Step>& steps, u32 key, u32 max, std::vector<Answer>* answers,
              const std::function<void()>& look = nullptr) {
    for (const Step& step : steps) {
        if (step.look) {
            if (look) look();
        } else if (step.configure) {
            if (!d.configure(step)) return false;
        } else if (step.decode) {
            Answer a;
            std::string cookie = step.cookie && !answers->empty() ? answers->back().end_cookie : "";
            if (step.start_cookie) cookie = step.start_cookie;
            if (!d.decode(step.key != 0 ? step.key : key, step, step.own_max ? step.max : max, cookie, &a))
                return false;
            answers->push_back(a);
        } else {
            u32 k = kNeverGiven;
            if (step.answer == -1 && !answers->empty()) k = answers->back().shm_key;
            if (step.answer >= 0 && size_t(step.answer) < answers->size()) k = (*answers)[size_t(step.answer)].shm_key;
            if (!d.shmDone(k)) return false;
        }
    }
    return true;
}

// The output an answer names, as the trace server reads it.
std::vector<u8> answeredOutput(u32 key, u32 num_packets, u32 packet_offset, u32 bytestream_bytes) {
    DecodeResult r;
    r.reset();
    r.shm_key = key;
    r.num_packets = num_packets;
    r.packet_offset = packet_offset;
    r.bytestream_bytes = bytestream_bytes;
    return num_packets == 0 && bytestream_bytes == 0 ? std::vector<u8>() : TraceServerSim::readOutput(r);
}

// The trace server of router mode (its Configures give the items its
// decoder was set up with, changed as each step says).
class RouterDriver : public Driver {
public:
    RouterDriver(TraceSession& s, TraceServerSim& t, const TraceConfigItems* items = nullptr)
        : m_s(s), m_t(t), m_items(items) {}
    bool configure(const Step& step) override {
        if (m_items == nullptr) return false;
        TraceConfigItems items;
        configuredItems(*m_items, step, &items);
        QTPValue reply;
        return m_t.configure(items, false, 0, &reply);
    }
    bool decode(u32 key, const Step& step, u32 max, const std::string& cookie, Answer* out) override {
        TraceServerSim& t = m_t;
        const size_t before = t.responses.size();
        if (!t.decode(key, step.offset, step.count, max, step.first, step.last, cookie.empty() ? nullptr : cookie.c_str(),
                      true))
            return false;
        if (!m_s.pumpUntil([&] { return t.responses.size() > before; }, TraceSession::kWaitMs)) return false;
        const DecodeResult& r = t.responses.back();
        out->shm_key = r.shm_key;
        out->num_packets = r.num_packets;
        out->stop_reason = r.stop_reason;
        out->error = r.error_description ? r.error_description : "";
        out->end_cookie = r.end_cookie_str ? r.end_cookie_str : "";
        out->output = answeredOutput(r.shm_key, r.num_packets, r.packet_offset, r.bytestream_bytes);
        return true;
    }
    bool shmDone(u32 key) override { return m_t.shmDone(key, true); }

private:
    TraceSession& m_s;
    TraceServerSim& m_t;
    const TraceConfigItems* m_items;
};

// The trace server of the stand-alone mode: the program with its standard
// input and output on pipes.
class StandaloneDriver : public Driver {
public:
    // Decodes with overlap markers ("shingle"), which with a trace server
    // that accepts it gives bytestream output.
    bool shingle = false;
    // The "config_data" its Configures give (JSON text), changed as each
    // step says.
    std::string config;
    bool configure(const Step& step) override {
        UTString error;
        JsValue* params = JsParse(config.c_str(), &error);
        if (params == nullptr) return false;
        JsValue* options = nullptr;
        JsValue* items = nullptr;
        if (!JsValue_ObjGet(params, "tgt_options", &options) || !JsValue_ObjGet(options, "items", &items)) {
            JsValue_Free(params);
            return false;
        }
        for (u32 i = 0; i < items->count && step.source_id != 0; i++) {
            const char* name = nullptr;
            if (JsValue_ObjGetStr(items->value.elements[i], "name", &name) && name &&
                !strcmp(name, "CoreSight Source ID"))
                JsValue_ObjSet(items->value.elements[i], "value", JsValue_NewString(std::to_string(step.source_id).c_str()));
        }
        if (step.item != nullptr) {
            JsValue* item = JsParse(step.item, &error);
            if (item == nullptr) {
                JsValue_Free(params);
                return false;
            }
            JsValue_ArrAdd(items, item);
        }
        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "Configure");
        JsValue_ObjAdd(message, "params", params);
        return send(message);
    }
    ~StandaloneDriver() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
    }
    bool start(const std::vector<std::string>& args, const std::string& errors) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }
    bool decode(u32 key, const Step& step, u32 max, const std::string& cookie, Answer* out) override {
        JsValue* params = JsValue_NewObject();
        JsValue_ObjAddUint32(params, "shm_key", key);
        JsValue_ObjAddUint32(params, "packet_offset", step.offset);
        JsValue_ObjAddUint32(params, "num_packets", step.count);
        JsValue_ObjAddUint32(params, "max_packets", max);
        JsValue_ObjAddBool(params, "first_chunk", step.first);
        JsValue_ObjAddBool(params, "real_first_chunk", step.first);
        JsValue_ObjAddBool(params, "last_chunk", step.last);
        if (!cookie.empty()) JsValue_ObjAddStr(params, "start_cookie", cookie.c_str());
        JsValue_ObjAddBool(params, "shingle", shingle);
        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "Decode");
        JsValue_ObjAdd(message, "params", params);
        if (!send(message)) return false;
        for (;;) {
            std::string line;
            if (!readLine(&line)) return false;
            u32 offset = 0;
            const int answer = answerOfLine(line, out, &offset);
            if (answer < 0) return false;
            if (answer > 0) {
                out->output = answeredOutput(out->shm_key, out->num_packets, offset, out->bytestream_bytes);
                return true;
            }
        }
    }
    bool shmDone(u32 key) override {
        JsValue* message = JsValue_NewObject();
        JsValue_ObjAddStr(message, "msg", "ShmDone");
        JsValue_ObjAddUint32(message, "shm_key", key);
        return send(message);
    }
    // Ends the input and waits for the program: its exit code (-1 when it
    // did not end by itself).
    int finish() {
        close(m_in);
        m_in = -1;
        std::string rest;
        while (readLine(&rest)) {
        }
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool send(JsValue* message) {
        UTStrBuf text;
        JsValue_Write(&text, message);
        JsValue_Free(message);
        text.appendChar('\n');
        const char* p = text.c_str();
        size_t left = size_t(text.length());
        while (left > 0) {
            const ssize_t n = write(m_in, p, left);
            if (n <= 0) return false;
            p += n;
            left -= size_t(n);
        }
        return true;
    }
    bool readLine(std::string* line) {
        line->clear();
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                *line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, TraceSession::kWaitMs) <= 0) return false;
            char piece[65536];
            const ssize_t n = read(m_out, piece, sizeof piece);
            if (n <= 0) return false;
            m_buffer.append(piece, size_t(n));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

// A session and how it went in one mode.
struct Session {
    Session(const char* what_, std::vector<Step> steps_, u32 corbel_version_ = 0, u32 repeat_ = 1)
        : what(what_), steps(std::move(steps_)), corbel_version(corbel_version_), repeat(repeat_) {}
    const char* what;
    std::vector<Step> steps;
    u32 corbel_version = 0;  // 0: the item is not given
    u32 repeat = 1;          // the fixture's trace this many times over, in one segment
    // Stand-alone only: the trace server accepts the bytestream and the
    // Decodes ask for overlap markers, so that the output is a bytestream.
    bool bytestream = false;
    // The permission bits of a copy of the fixture's program file that the
    // session reads in its place (0: the fixture's own), and of its
    // raw-data segment.
    mode_t program_mode = 0;
    mode_t segment_mode = 0600;
};

struct ModeRun {
    std::vector<Answer> answers;
    std::vector<u8> live;      // every answer's output, in order
    std::vector<u8> recorded;  // the transcript's output.bin
    std::vector<u8> replayed;  // the replay's replay_output.bin
    int live_status = -1;      // stand-alone: the program's exit code
    int replay_status = -1;
    std::string replay_errors;
    std::vector<Answer> replay_answers;  // the replay's DecodeResponses (their output unread)
    u64 data_bytes = 0;  // the transcript's data.bin
    bool ran = false;
    // What the program said of the session: the trace server's command pane
    // in router mode, standard error stand-alone.
    std::string said;
    // The transcript's files and their permission bits at the end (with the
    // replay's output), and at each look of the session.
    std::map<std::string, mode_t> modes;
    std::vector<std::map<std::string, mode_t>> looks;
};

// The files in dir and their permission bits.
std::map<std::string, mode_t> modesIn(const std::string& dir) {
    std::map<std::string, mode_t> out;
    for (const std::string& name : host_test::dirEntries(dir)) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0) out[name] = st.st_mode & 07777;
    }
    return out;
}

// Permission bits as they are written ("644").
std::string octal(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%o", unsigned(mode));
    return text;
}
std::map<std::string, std::string> inOctal(const std::map<std::string, mode_t>& modes) {
    std::map<std::string, std::string> out;
    for (const auto& [name, mode] : modes) out[name] = octal(mode);
    return out;
}

// The fixture, its program file a copy in dir with the session's bits
// where it asks for one.
void loadFixture(const Session& c, const std::string& dir, DemoFixture* f) {
    if (c.program_mode != 0) {
        const std::vector<u8> code = read_file_bytes(f->elf);
        f->elf = dir + "/demo.elf";
        std::ofstream(f->elf, std::ios::binary).write(reinterpret_cast<const char*>(code.data()),
                                                      std::streamsize(code.size()));
        ASSERT_EQ(chmod(f->elf.c_str(), c.program_mode), 0);
    }
    ASSERT_TRUE(f->load());
}

std::vector<u8> sessionTrace(const DemoFixture& f, u32 repeat) {
    std::vector<u8> raw;
    for (u32 i = 0; i < repeat; i++) raw.insert(raw.end(), f.raw.begin(), f.raw.end());
    return raw;
}

void replay(const std::string& dir, ModeRun* run) {
    run->recorded = read_file_bytes(dir + "/output.bin");
    struct stat st;
    run->data_bytes = stat((dir + "/data.bin").c_str(), &st) == 0 ? u64(st.st_size) : 0;
    const std::string errors = dir + ".replay.err";
    const std::string answers = dir + ".replay.out";
    const int status = std::system((kProgram + " -replay " + dir + " >" + answers + " 2>" + errors).c_str());
    run->replay_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream lines(answers);
    for (std::string line; std::getline(lines, line);) {
        Answer a;
        if (answerOfLine(line, &a) > 0) run->replay_answers.push_back(a);
    }
    run->replayed = read_file_bytes(dir + "/replay_output.bin");
    const std::vector<u8> said = read_file_bytes(errors);
    run->replay_errors.assign(said.begin(), said.end());
    for (const Answer& a : run->answers) run->live.insert(run->live.end(), a.output.begin(), a.output.end());
    run->modes = modesIn(dir);
    run->ran = true;
}

// A trace server's set-up of its decoder for the fixture, configured with
// items.
void setUpDecoder(TraceServerSim& t, const DemoFixture& f, const TraceConfigItems& items) {
    QTPValue reply;
    ASSERT_TRUE(t.initialize(f.init_data, f.elf.c_str(), &reply));
    ASSERT_EQ(reply.numberOf("result"), 1u);
    const size_t n = tp_items(reply, "symbols_to_lookup").size();
    ASSERT_TRUE(t.symbolLookupResult(std::vector<u64>(n, 0), std::vector<u64>(n, 0)));
    ASSERT_TRUE(t.configure(items, false, 0, &reply));
    ASSERT_EQ(reply.numberOf("result"), 1u);
    ASSERT_TRUE(t.appInfoUpdated(f.app_info, &reply));
    ASSERT_TRUE(t.traceStarted(true));
}

void runRouter(const Session& c, ModeRun* run) {
    const std::string tmp = host_test::makeTempDir("sessionrecords");
    DemoFixture f;
    ASSERT_NO_FATAL_FAILURE(loadFixture(c, tmp, &f));
    const std::string dir = tmp + "/router";
    TraceSession s;
    ASSERT_TRUE(s.start(kProgram, {"-transcript_dir", dir})) << s.programOutput();
    ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
    TraceServerSim& t = *s.trace;
    TraceConfigItems items;
    items.assign(f.items);
    if (c.corbel_version != 0) items.setNum("corbel version", c.corbel_version);
    setUpDecoder(t, f, items);
    const std::vector<u8> raw = sessionTrace(f, c.repeat);
    const u32 key = t.makeSegment(raw, TS_TRANSFER_BUF_SIZE, c.segment_mode);
    RouterDriver d(s, t, &items);
    ASSERT_TRUE(runSteps(d, c.steps, key, u32(raw.size()), &run->answers, [&] { run->looks.push_back(modesIn(dir)); }))
        << s.programOutput();
    ASSERT_TRUE(s.dropTraceServer());
    ASSERT_EQ(s.waitExit(), 0) << s.programOutput();
    for (const std::string& line : t.commandPane) run->said += line + "\n";
    replay(dir, run);
}

void runStandalone(const Session& c, ModeRun* run) {
    const std::string tmp = host_test::makeTempDir("sessionrecords");
    DemoFixture f;
    ASSERT_NO_FATAL_FAILURE(loadFixture(c, tmp, &f));
    const std::string dir = tmp + "/standalone";
    // The fixture's initialisation file with its program file named by its
    // full path, the version of the trace server and the output recorded.
    const std::vector<u8> text = read_file_bytes(demo_fixture("init.json"));
    UTString error;
    JsValue* init = JsParse(std::string(text.begin(), text.end()).c_str(), &error);
    ASSERT_NE(init, nullptr);
    JsValue_ObjSet(init, "exec_name", JsValue_NewString(f.elf.c_str()));
    JsValue* app = nullptr;
    JsValue* spaces = nullptr;
    JsValue* ranges = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(init, "app_info", &app) && JsValue_ObjGet(app, "as_info", &spaces));
    for (u32 i = 0; i < spaces->count; i++)
        if (JsValue_ObjGet(spaces->value.elements[i], "mem_range_info", &ranges))
            for (u32 k = 0; k < ranges->count; k++) {
                const char* name = nullptr;
                if (JsValue_ObjGetStr(ranges->value.elements[k], "host_exec_name", &name) && name)
                    JsValue_ObjSet(ranges->value.elements[k], "host_exec_name", JsValue_NewString(f.elf.c_str()));
            }
    if (c.bytestream) {
        JsValue* init_data = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(init, "init_data", &init_data));
        JsValue_ObjSet(init_data, "corbel_can_accept_bytestream", JsValue_NewBool(1));
        JsValue_ObjSet(init_data, "corbel_min_bytestream_version", JsValue_NewInt64(6));
        JsValue_ObjSet(init_data, "corbel_max_bytestream_version", JsValue_NewInt64(6));
    }
    JsValue* names = JsValue_NewArray();
    JsValue_ArrAdd(names, JsValue_NewString("TraceDecodeTranscriptFull"));
    JsValue* values = JsValue_NewArray();
    JsValue_ArrAdd(values, JsValue_NewBool(1));
    JsValue_ObjSet(init, "xswitch_names", names);
    JsValue_ObjSet(init, "xswitch_values", values);
    if (c.corbel_version != 0) {
        JsValue* config = nullptr;
        JsValue* options = nullptr;
        JsValue* list = nullptr;
        ASSERT_TRUE(JsValue_ObjGet(init, "config_data", &config) && JsValue_ObjGet(config, "tgt_options", &options) &&
                    JsValue_ObjGet(options, "items", &list));
        const std::string item =
            "{\"type\": 2, \"name\": \"corbel version\", \"value\": \"" + std::to_string(c.corbel_version) + "\"}";
        JsValue* js = JsParse(item.c_str(), &error);
        ASSERT_NE(js, nullptr);
        JsValue_ArrAdd(list, js);
    }
    UTStrBuf written;
    JsValue_Write(&written, init);
    UTStrBuf config_text;
    JsValue* config = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(init, "config_data", &config));
    JsValue_Write(&config_text, config);
    JsValue_Free(init);
    std::ofstream(tmp + "/init.json") << written.c_str();

    const std::vector<u8> raw = sessionTrace(f, c.repeat);
    // The trace server's raw-data segment (an endpoint of its own, which
    // serves no connection here).
    TraceServerSim* segments = new TraceServerSim;
    const u32 key = segments->makeSegment(raw, TS_TRANSFER_BUF_SIZE, c.segment_mode);
    StandaloneDriver d;
    d.shingle = c.bytestream;
    d.config = config_text.c_str();
    bool ran = d.start({kProgram, "-init_file", tmp + "/init.json", "-transcript_dir", dir}, tmp + "/live.err");
    ran = ran && runSteps(d, c.steps, key, u32(raw.size()), &run->answers,
                          [&] { run->looks.push_back(modesIn(dir)); });
    run->live_status = d.finish();
    segments->releaseSegment();
    segments->release();
    const std::vector<u8> said = read_file_bytes(tmp + "/live.err");
    run->said.assign(said.begin(), said.end());
    ASSERT_TRUE(ran) << run->said;
    replay(dir, run);
}

// The session run in both modes; whether both ran.
bool runBothModes(const Session& c, ModeRun* router, ModeRun* standalone) {
    runRouter(c, router);
    runStandalone(c, standalone);
    return router->ran && standalone->ran;
}

// Every file of a recording, in either mode, is no more readable than each
// input whose bytes it carries, and ends as its replay's output does:
// data.bin no more than the raw-data segment it copies, output.bin no more
// than that segment and the program file whose code its Inst packets copy.
// The others carry what the trace server sent (stand-alone through a pipe)
// and the keys the program chose, and end with the umask's bits. While the
// session runs, before any segment is read (a Decode of a segment nobody
// made is answered first) and after, no file is more readable than it ends:
// one that carries an input's bytes is its owner's alone until the end,
// and is never narrowed. data.bin once ended 0644 with a private segment in
// both modes, and output.bin in router mode with a private program file.
TEST(SessionRecords, EveryFileRecordedIsNoMoreReadableThanTheInputsWhoseBytesItCarries) {
    DemoFixture f;
    ASSERT_TRUE(f.load());
    const u32 n = u32(f.raw.size());
    struct Case {
        const char* what;
        mode_t program, segment;
        mode_t data, output;  // the bits data.bin and output.bin end with
    } cases[] = {
        {"program file and segment for all", 0644, 0644, 0644, 0644},
        {"a private program file", 0600, 0644, 0644, 0600},
        {"a private segment", 0644, 0600, 0600, 0600},
        {"both private", 0600, 0600, 0600, 0600},
        {"both for the group", 0640, 0640, 0640, 0640},
        {"the program file for the group, the segment for all", 0640, 0644, 0644, 0640},
        {"the segment for the group, the program file private", 0600, 0640, 0640, 0600},
    };
    const host_test::ScopedUmask mask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session{c.what, {missingStep(n), lookStep(), decodeStep(0, n), lookStep(), shmDoneStep(),
                                 decodeStep(0, n)}};
        session.program_mode = c.program;
        session.segment_mode = c.segment;
        ModeRun router, standalone;
        ASSERT_TRUE(runBothModes(session, &router, &standalone));
        const std::map<std::string, mode_t> expected = {
            {"data.bin", c.data},         {"init.json", 0644},       {"messages.json", 0644},
            {"output.bin", c.output},     {"output_keys.txt", 0644}, {"replay_output.bin", c.output},
        };
        for (const ModeRun* run : {&router, &standalone}) {
            SCOPED_TRACE(run == &router ? "router mode" : "stand-alone");
            EXPECT_FALSE(run->replayed.empty()) << run->replay_errors;
            EXPECT_EQ(inOctal(run->modes), inOctal(expected));
            ASSERT_EQ(run->looks.size(), 2u);
            for (size_t i = 0; i < run->looks.size(); i++) {
                SCOPED_TRACE("look " + std::to_string(i + 1));
                for (const auto& [name, end] : expected) {
                    if (name == "replay_output.bin") continue;  // made by the replay
                    EXPECT_EQ(run->looks[i].count(name), 1u) << name;
                }
                for (const auto& [name, now] : run->looks[i]) {
                    if (name == kIncompleteMark) continue;  // gone at the end
                    const auto end = run->modes.find(name);
                    ASSERT_NE(end, run->modes.end()) << name;
                    EXPECT_EQ(now & ~end->second, 0u) << name << " was " << octal(now) << ", ended " << octal(end->second);
                }
            }
        }
    }
}

// Every session's records hold what each answer reported, in both modes.
TEST(SessionRecords, TheOutputRecordedAndReplayedIsWhatEachAnswerReported) {
    DemoFixture f;
    ASSERT_TRUE(f.load());
    const u32 n = u32(f.raw.size());
    struct Case {
        Session session;
        // Packets answered by each Decode; a refused one is answered with
        // stop reason 3 and none.
        std::vector<u32> packets;
        int status;  // the exit code of the stand-alone run and of every replay
    };
    const u32 whole = 345;  // the fixture's packets
    const std::vector<Case> cases = {
        {{"a Decode refused for a chunk past its segment (129 > 128 units)",
          {decodeStep(0, n), shmDoneStep(), decodeStep(0, n + 1), decodeStep(0, n)}},
         {whole, 0, whole},
         1},
        {{"a Decode naming a missing segment", {decodeStep(0, n), shmDoneStep(), missingStep(n), decodeStep(0, n)}},
         {whole, 0, whole},
         1},
        {{"the second half without its cookie: the answer is emptied",
          {decodeStep(0, n / 2, true, false), shmDoneStep(), decodeStep(n / 2, n - n / 2, false, true)}},
         {153, 0},
         0},
        {{"version 8: a ShmDone of a key never given out frees nothing",
          {decodeStep(0, n), shmDoneStep(-2), decodeStep(0, n), decodeStep(0, n)},
          8},
         {whole, whole, 0},
         1},
        {{"version 8: a key released twice frees one buffer",
          {decodeStep(0, n), decodeStep(0, n), shmDoneStep(0), shmDoneStep(0), decodeStep(0, n), decodeStep(0, n)},
          8},
         {whole, whole, whole, 0},
         1},
        {{"version 8: each buffer released in turn",
          {decodeStep(0, n), decodeStep(0, n), shmDoneStep(0), decodeStep(0, n), shmDoneStep(1), decodeStep(0, n),
           decodeStep(0, n)},
          8},
         {whole, whole, whole, whole, 0},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session.what);
        ModeRun router, standalone;
        ASSERT_TRUE(runBothModes(c.session, &router, &standalone));
        for (const ModeRun* run : {&router, &standalone}) {
            SCOPED_TRACE(run == &router ? "router mode" : "stand-alone");
            ASSERT_EQ(run->answers.size(), c.packets.size());
            for (size_t i = 0; i < c.packets.size(); i++) {
                EXPECT_EQ(run->answers[i].num_packets, c.packets[i]) << "answer " << i;
                if (c.packets[i] == 0 && c.status != 0) {
                    EXPECT_EQ(run->answers[i].stop_reason, 3u) << "answer " << i;
                }
            }
            EXPECT_TRUE(run->recorded == run->live)
                << run->recorded.size() << " bytes recorded, " << run->live.size() << " answered";
            EXPECT_TRUE(run->replayed == run->live)
                << run->replayed.size() << " bytes replayed, " << run->live.size() << " answered";
            EXPECT_EQ(run->replay_status, c.status) << run->replay_errors;
        }
        EXPECT_EQ(standalone.live_status, c.status);
        EXPECT_TRUE(router.live == standalone.live) << router.live.size() << " bytes, " << standalone.live.size();
    }
}

// A Decode refused in the session, for each reason the program refuses one
// before it has the raw data (and for a cookie that is no JSON, refused
// behind them), between two decodes of the session's segment: the replay of
// each mode's transcript answers every Decode as the session did (packets,
// stop reason, error text), refuses the same Decodes in the same words as
// the session said them (standard error stand-alone, the trace server's
// pane in router mode), writes the output that was answered and exits as
// the stand-alone session did (1: a Decode was refused). A refusal was
// recorded as an empty record of raw data, which the replay decoded (a
// Decode of no units: 1 packet, stop reason 1, exit code 0) or refused for
// want of raw data ("the transcript record holds 0").
TEST(SessionRecords, EveryDecodeRefusedInTheSessionIsRefusedAlikeByItsReplay) {
    DemoFixture f;
    ASSERT_TRUE(f.load());
    const u32 n = u32(f.raw.size());
    // What has the keys' names in /dev/shm, removed however the test ends.
    const u32 base = 0xE3000000u | ((u32(getpid()) & 0xFFFFF) << 4);
    host_test::ShmPlants plants;
    // A segment the trace server made and gave back before its Decode.
    TraceServerSim* other = new TraceServerSim;
    const u32 handed_back = other->makeSegment(f.raw);
    other->releaseSegment();
    other->release();
    struct Case {
        std::string what;
        Step refused;
        std::string text;  // in the error text of its answer
    };
    std::vector<Case> cases = {
        {"no segment, no units asked for", ownDecodeStep(kNoSegment, 0, 0, 0), "names no shared-memory segment"},
        {"no segment, room for the trace", ownDecodeStep(kNoSegment, 0, 0, n), "names no shared-memory segment"},
        {"a segment given back", ownDecodeStep(handed_back, 0, n, n), ": No such file or directory"},
        {"a FIFO", ownDecodeStep(plants.plant(base | 1, S_IFIFO), 0, n, n), " is a FIFO, not a regular file"},
        {"a directory", ownDecodeStep(plants.plant(base | 2, S_IFDIR), 0, n, n), " is a directory, not a regular file"},
        {"an empty segment", ownDecodeStep(plants.plant(base | 3, S_IFREG), 0, 0, 0), "names no shared-memory segment"},
        {"a chunk past max_packets", ownDecodeStep(0, 0, n + 1, n), "reaches past \"max_packets\""},
        {"max_packets past the segment's bytes", ownDecodeStep(0, 0, 1, 0x200001),
         "needs 2097153 bytes of raw data, but the shared-memory segment holds 2097152"},
        {"a start cookie that is no JSON", ownDecodeStep(0, 0, n, n, "{\"curr_tid\":"),
         "\"start_cookie\" is not a JSON text"},
    };
    if (geteuid() == 0)
        cases.push_back({"another user's segment",
                         ownDecodeStep(plants.plant(base | 4, S_IFREG, f.raw, 65534), 0, n, n), " is owned by user "});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Session session{c.what.c_str(), {decodeStep(0, n), shmDoneStep(), c.refused, decodeStep(0, n)}};
        ModeRun router, standalone;
        ASSERT_TRUE(runBothModes(session, &router, &standalone));
        for (const ModeRun* run : {&router, &standalone}) {
            SCOPED_TRACE(run == &router ? "router mode" : "stand-alone");
            ASSERT_EQ(run->answers.size(), 3u);
            EXPECT_EQ(run->answers[1].num_packets, 0u);
            EXPECT_EQ(run->answers[1].stop_reason, 3u);
            EXPECT_NE(run->answers[1].error.find(c.text), std::string::npos) << run->answers[1].error;
            ASSERT_EQ(run->replay_answers.size(), run->answers.size()) << run->replay_errors;
            for (size_t i = 0; i < run->answers.size(); i++) {
                SCOPED_TRACE("answer " + std::to_string(i));
                EXPECT_EQ(run->replay_answers[i].num_packets, run->answers[i].num_packets);
                EXPECT_EQ(run->replay_answers[i].stop_reason, run->answers[i].stop_reason);
                EXPECT_EQ(run->replay_answers[i].error, run->answers[i].error);
            }
            EXPECT_EQ(refusalsSaid(run->replay_errors), std::vector<std::string>{run->answers[1].error})
                << run->replay_errors;
            EXPECT_EQ(refusalsSaid(run->said), refusalsSaid(run->replay_errors)) << run->said;
            EXPECT_TRUE(run->recorded == run->live)
                << run->recorded.size() << " bytes recorded, " << run->live.size() << " answered";
            EXPECT_TRUE(run->replayed == run->live)
                << run->replayed.size() << " bytes replayed, " << run->live.size() << " answered";
            EXPECT_EQ(run->replay_status, 1) << run->replay_errors;
        }
        EXPECT_EQ(standalone.live_status, 1) << standalone.said;
        EXPECT_EQ(router.answers[1].error, standalone.answers[1].error);
        EXPECT_TRUE(router.live == standalone.live) << router.live.size() << " bytes, " << standalone.live.size();
    }
}

// A Configure between the two halves of a trace, with "CoreSight Source ID"
// 0x11 (no source of the trace: the second half then decodes to nothing)
// and an item beside it. An item of a type other than 0 to 4, one whose
// name is no string, and a Choice item with a choice that is no string
// refuse the message in router mode as they refuse it stand-alone, for the
// same reason: both decode the second half with the configuration they had,
// and each transcript replays to what was answered (the stand-alone one
// refuses the message again, exit 1; the router one never took it). Router
// mode once took them (4,896 bytes against stand-alone's 11,040), with a
// warning at most, and its transcript replayed the refusal (11,040 bytes,
// exit 1).
TEST(SessionRecords, AConfigureRefusedStandaloneIsRefusedInRouterModeForTheSameReason) {
    DemoFixture f;
    ASSERT_TRUE(f.load());
    const u32 n = u32(f.raw.size());
    struct Case {
        const char* what;
        u64 source_id;
        const char* item;
        const char* refusal;  // null: taken
    } cases[] = {
        {"the same items again", 0, nullptr, nullptr},
        {"Source ID 0x11", 0x11, nullptr, nullptr},
        {"Source ID 0x11 and an item of type 7", 0x11, R"({"type": 7, "scope": 0, "name": "Zork"})",
         "(\"Zork\"): \"type\" must be an integer from 0 to 4, not the integer 7"},
        {"Source ID 0x11 and an item whose name is null", 0x11, R"({"type": 1, "scope": 0, "name": null})",
         "]: \"name\" must be a string, not null"},
        {"Source ID 0x11 and a Choice item with a null choice", 0x11,
         R"({"type": 3, "scope": 0, "name": "Zork", "value": "A", "choices": ["A", null]})",
         "(\"Zork\"): \"choices\"[1] must be a string, not null"},
    };
    std::vector<u8> unchanged;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Session session{c.what,
                              {decodeStep(0, n / 2, true, false), shmDoneStep(), configureStep(c.source_id, c.item),
                               decodeStep(n / 2, n - n / 2, false, true, true), shmDoneStep()}};
        ModeRun router, standalone;
        ASSERT_TRUE(runBothModes(session, &router, &standalone));
        ASSERT_EQ(router.answers.size(), 2u);
        EXPECT_TRUE(router.live == standalone.live) << router.live.size() << " bytes in router mode, "
                                                    << standalone.live.size() << " stand-alone";
        for (const ModeRun* run : {&router, &standalone}) {
            SCOPED_TRACE(run == &router ? "router mode" : "stand-alone");
            EXPECT_TRUE(run->recorded == run->live)
                << run->recorded.size() << " bytes recorded, " << run->live.size() << " answered";
            EXPECT_TRUE(run->replayed == run->live)
                << run->replayed.size() << " bytes replayed, " << run->live.size() << " answered";
        }
        EXPECT_EQ(router.replay_status, 0) << router.replay_errors;
        if (c.source_id == 0) unchanged = router.live;
        if (c.refusal == nullptr) {
            EXPECT_EQ(standalone.live_status, 0) << standalone.said;
            EXPECT_EQ(standalone.replay_status, 0) << standalone.replay_errors;
            EXPECT_EQ(router.said.find("refused"), std::string::npos) << router.said;
            if (c.source_id != 0) {
                EXPECT_LT(router.live.size(), unchanged.size()) << "the new Source ID is taken";
            }
            continue;
        }
        EXPECT_TRUE(router.live == unchanged) << router.live.size() << " bytes, " << unchanged.size() << " unchanged";
        EXPECT_NE(router.said.find(std::string("Configure refused: \"tgt_options_in\": \"items\"[")),
                  std::string::npos)
            << router.said;
        EXPECT_NE(router.said.find(c.refusal), std::string::npos) << router.said;
        EXPECT_NE(standalone.said.find("Configure message refused: "), std::string::npos) << standalone.said;
        EXPECT_NE(standalone.said.find(c.refusal), std::string::npos) << standalone.said;
        EXPECT_EQ(standalone.live_status, 1);
        EXPECT_EQ(standalone.replay_status, 1) << standalone.replay_errors;
        EXPECT_NE(standalone.replay_errors.find(c.refusal), std::string::npos) << standalone.replay_errors;
    }
}

// With bytestream output (stand-alone: router mode decodes without overlap
// markers) the records hold the stream bytes each answer reported, never
// the packets the stream was encoded from: a refused Decode and an emptied
// answer add none.
TEST(SessionRecords, TheBytestreamRecordedAndReplayedIsWhatEachAnswerReported) {
    DemoFixture f;
    ASSERT_TRUE(f.load());
    const u32 n = u32(f.raw.size());
    struct Case {
        Session session;
        std::vector<bool> output;  // whether each answer reports a stream
        int status;
    };
    std::vector<Case> cases = {
        {{"a Decode refused for a chunk past its segment",
          {decodeStep(0, n), shmDoneStep(), decodeStep(0, n + 1), decodeStep(0, n)}},
         {true, false, true},
         1},
        {{"the second half without its cookie: the answer is emptied",
          {decodeStep(0, n / 2, true, false), shmDoneStep(), decodeStep(n / 2, n - n / 2, false, true)}},
         {true, false},
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.session.what);
        c.session.bytestream = true;
        ModeRun run;
        runStandalone(c.session, &run);
        ASSERT_TRUE(run.ran);
        ASSERT_EQ(run.answers.size(), c.output.size());
        for (size_t i = 0; i < c.output.size(); i++)
            EXPECT_EQ(run.answers[i].bytestream_bytes != 0, c.output[i]) << "answer " << i;
        EXPECT_TRUE(run.recorded == run.live) << run.recorded.size() << " bytes recorded, " << run.live.size()
                                              << " answered";
        EXPECT_TRUE(run.replayed == run.live) << run.replayed.size() << " bytes replayed, " << run.live.size()
                                              << " answered";
        EXPECT_EQ(run.replay_status, c.status) << run.replay_errors;
        EXPECT_EQ(run.live_status, c.status);
    }
}

// A trace continued over one segment in four Decodes (each from the last
// answer's end cookie) is recorded once: the transcript's data.bin grows
// with the trace, not with the Decodes, and still replays to what was
// answered, in both modes.
TEST(SessionRecords, ATraceContinuedOverOneSegmentIsRecordedOnce) {
    DemoFixture f;
    ASSERT_TRUE(f.load());
    const u32 repeat = (192u << 10) / u32(f.raw.size());
    const u32 n = repeat * u32(f.raw.size());
    const u32 q = n / 4;
    Session session{"four Decodes of quarters of one segment", {}, 0, repeat};
    for (u32 i = 0; i < 4; i++) {
        session.steps.push_back(decodeStep(i * q, i == 3 ? n - 3 * q : q, i == 0, i == 3, i != 0));
        session.steps.push_back(shmDoneStep());
    }
    ModeRun router, standalone;
    ASSERT_TRUE(runBothModes(session, &router, &standalone));
    for (const ModeRun* run : {&router, &standalone}) {
        SCOPED_TRACE(run == &router ? "router mode" : "stand-alone");
        ASSERT_EQ(run->answers.size(), 4u);
        EXPECT_GT(run->live.size(), 0u);
        // The segment once (its count and bytes), and for each of the three
        // other Decodes no more than its block offsets.
        EXPECT_GE(run->data_bytes, 4u + n);
        EXPECT_LE(run->data_bytes, 4u + n + 3 * 1024) << "data.bin";
        EXPECT_TRUE(run->recorded == run->live) << run->recorded.size() << " bytes recorded, " << run->live.size();
        EXPECT_TRUE(run->replayed == run->live) << run->replayed.size() << " bytes replayed, " << run->live.size();
        EXPECT_EQ(run->replay_status, 0) << run->replay_errors;
    }
    EXPECT_EQ(standalone.live_status, 0);
    EXPECT_TRUE(router.live == standalone.live);
}

// "Corbel TSPE_MAX" (the trace server's event count) is read once per
// process: of two trace servers served by one router-mode program, only the
// decoder configured first takes it. Each server's transcript still replays
// alone, in a process of its own, to what that server was answered.
TEST(SessionRecords, TwoTraceServersTranscriptsReplayAloneWhereTheEventCountIsReadOncePerProcess) {
    DemoFixture f("a64");  // its trace has events that an event count of 1 turns into text
    ASSERT_TRUE(f.load());
    const u32 n = u32(f.raw.size());
    struct Case {
        const char* what;
        u64 first_count, second_count;  // the item's value in each server's Configure (0: not given)
        // The second server sends AppInfoUpdated before Configure: its
        // transcript holds the Configure as a message, not in init.json.
        bool second_app_info_first;
        bool answered_alike;  // the two servers were answered the same output
    };
    const std::vector<Case> cases = {
        {"both servers give 1: the first takes it", 1, 1, false, false},
        {"only the second gives 1: nobody takes it", 0, 1, false, true},
        {"both give 1, the second configures after its recording began", 1, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = host_test::makeTempDir("sessionrecords") + "/router";
        TraceSession s;
        ASSERT_TRUE(s.start(kProgram, {"-transcript_dir", dir})) << s.programOutput();
        ASSERT_TRUE(s.connectTraceServer()) << s.programOutput();
        constexpr u32 kRequester = TraceSession::kTraceServerPluginId + 9;
        constexpr i32 kRN = 0x400;
        // The second trace server (released, with its segment, however the
        // case ends).
        struct Second {
            TraceServerSim* sim = new TraceServerSim;
            ~Second() { sim->release(); }
        } held;
        TraceServerSim* second = held.sim;
        ASSERT_EQ(s.connectClient(second, kRequester, kRN), 1) << s.programOutput();
        TraceConfigItems first_items, second_items;
        first_items.assign(f.items);
        second_items.assign(f.items);
        if (c.first_count != 0) first_items.setNum("Corbel TSPE_MAX", c.first_count);
        if (c.second_count != 0) second_items.setNum("Corbel TSPE_MAX", c.second_count);
        ModeRun runs[2];
        RouterDriver first_driver(s, *s.trace), second_driver(s, *second);
        // The first server is set up and decodes first: it takes the item
        // where it gives one, and its recording the directory.
        setUpDecoder(*s.trace, f, first_items);
        const std::vector<Step> steps = {decodeStep(0, n), shmDoneStep()};
        ASSERT_TRUE(runSteps(first_driver, steps, s.trace->makeSegment(f.raw), n, &runs[0].answers))
            << s.programOutput();
        if (c.second_app_info_first) {
            QTPValue reply;
            ASSERT_TRUE(second->initialize(f.init_data, f.elf.c_str(), &reply));
            const size_t symbols = tp_items(reply, "symbols_to_lookup").size();
            ASSERT_TRUE(second->symbolLookupResult(std::vector<u64>(symbols, 0), std::vector<u64>(symbols, 0)));
            ASSERT_TRUE(second->appInfoUpdated(f.app_info, &reply));
            ASSERT_TRUE(second->configure(second_items, false, 0, &reply));
            ASSERT_EQ(reply.numberOf("result"), 1u);
            ASSERT_TRUE(second->traceStarted(true));
        } else {
            setUpDecoder(*second, f, second_items);
        }
        ASSERT_TRUE(runSteps(second_driver, steps, second->makeSegment(f.raw), n, &runs[1].answers))
            << s.programOutput();
        ASSERT_TRUE(s.dropClient(kRN));
        ASSERT_TRUE(s.dropTraceServer());
        ASSERT_EQ(s.waitExit(), 0) << s.programOutput();
        replay(dir, &runs[0]);
        replay(dir + "/connection-2", &runs[1]);
        for (const ModeRun& run : runs) {
            SCOPED_TRACE(&run == runs ? "the first server" : "the second server");
            EXPECT_FALSE(run.live.empty());
            EXPECT_TRUE(run.recorded == run.live) << run.recorded.size() << " bytes recorded, " << run.live.size()
                                                  << " answered";
            EXPECT_TRUE(run.replayed == run.live) << run.replayed.size() << " bytes replayed, " << run.live.size()
                                                  << " answered";
            EXPECT_EQ(run.replay_status, 0) << run.replay_errors;
        }
        EXPECT_EQ(runs[0].live == runs[1].live, c.answered_alike);
    }
}

}  // namespace
