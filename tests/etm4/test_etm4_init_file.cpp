// The initialisation file and the messages through the real program
// (etm4_trace_plugin): names it does not know are named on standard error and
// otherwise ignored, names it reads are never named, whoever wrote the file,
// and JSON it does not take is refused saying what it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "etm4/etm4_fixture_support.h"
#include "formats/json/js_value.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/test_temp_dir.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(ETM4_PROGRAM_DIR) + "/etm4_trace_plugin";
const std::string kFixtures = ETM4_FIXTURE_DIR;

using etm4fixture::read_text;
using etm4fixture::write_text;

// A copy of a fixture's session (and its program file) in a new directory.
std::string copySession(const std::string& fixture) {
    const std::string dir = host_test::makeTempDir("initfile");
    fs::copy(kFixtures + "/" + fixture, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return dir;
}

// Replaces the one occurrence of from in the file by to.
void edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = read_text(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << ": " << from;
    ASSERT_EQ(text.find(from, at + 1), std::string::npos) << path << ": " << from << " occurs twice";
    text.replace(at, from.size(), to);
    write_text(path, text);
}

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program in dir (where the session's init.json finds its program
// file), standard input from stdin_path or /dev/null, standard output and
// error into files of dir; ends it after 60 seconds.
ProgramRun runIn(const std::string& dir, const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null",
          const std::string& program = kProgram) {
    ProgramRun r;
    const std::string out = dir + "/run.out";
    const std::string err = dir + "/run.err";
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::vector<std::string> copy = {program};
        copy.insert(copy.end(), args.begin(), args.end());
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int in = open(stdin_path.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return r;
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << program << " did not end within 60 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

ProgramRun replay(const std::string& dir) { return runIn(dir, {"-replay", dir}); }

// The lines of text that name something as unknown.
std::vector<std::string> unknownLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("unknown") != std::string::npos) lines.push_back(line);
    return lines;
}

// The messages without the keys of the output segments, which differ from
// run to run.
std::string withoutKeys(const std::string& messages) {
    return std::regex_replace(messages, std::regex("\"shm_key\" : [0-9]+"), "\"shm_key\" : KEY");
}

// Each misspelt or extra name is named once, where it is, and the decode is
// the recorded session's: the name has no effect.
TEST(InitFileNames, UnknownNamesAreNamedAndChangeNothing) {
    const std::string clean = copySession("demo");
    const ProgramRun reference = replay(clean);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_EQ(unknownLines(reference.err), std::vector<std::string>{});
    const std::string packets = read_text(clean + "/replay_output.bin");
    ASSERT_FALSE(packets.empty());

    struct Edit {
        const char* file;
        std::string from;
        std::string to;
    };
    struct Case {
        const char* what;
        std::vector<Edit> edits;
        std::vector<std::string> named;  // the whole warning after the program's prefix, one per name
    } cases[] = {
        {"a misspelt configuration member",
         {{"init.json", "\"reconstruct_gaps\" : false", "\"reconstruct_gapz\" : true"}},
         {"Ignoring the unknown member \"config_data\": \"reconstruct_gapz\" of the initialisation file DIR/init.json"}},
        {"a misspelt target option",
         {{"init.json", "\"name\" : \"Cycle Accurate\"", "\"name\" : \"Cycle Acurate\""}},
         {"Ignoring the unknown configuration item \"Cycle Acurate\" (\"config_data\": \"tgt_options\": "
          "\"items\"[7]) of the initialisation file DIR/init.json"}},
        {"a misspelt memory-range member beside the right one",
         {{"init.json", "\"file_offset_64\" : 4096,", "\"file_offset_64\" : 4096, \"file_ofset_64\" : 0,"}},
         {"Ignoring the unknown member \"app_info\": \"as_info\"[0]: \"mem_range_info\"[0]: \"file_ofset_64\" of "
          "the initialisation file DIR/init.json"}},
        {"extra members at every level of the file",
         {{"init.json", "\"exec_name\" :", "\"exec_nam\" : 1, \"exec_name\" :"},
          {"init.json", "\"arch\" : 44,", "\"arch\" : 44, \"arc\" : 44,"},
          {"init.json", "\"gui_label\" : null", "\"gui_label\" : null, \"gui_lable\" : null"},
          {"init.json", "\"name\" : \"ARMv7a/r\",", "\"name\" : \"ARMv7a/r\", \"hiden\" : true,"},
          {"init.json", "\"first_kernel_address\" : 0", "\"first_kernel_address\" : 0, \"pv_mapp\" : []"},
          {"init.json", "\"is_virtual\" : false,", "\"is_virtual\" : false, \"is_virtul\" : {\"a\" : 1},"}},
         {"Ignoring the unknown member \"exec_nam\" of the initialisation file DIR/init.json",
          "Ignoring the unknown member \"init_data\": \"arc\" of the initialisation file DIR/init.json",
          "Ignoring the unknown member \"config_data\": \"tgt_options\": \"items\"[0]: \"hiden\" of the "
          "initialisation file DIR/init.json",
          "Ignoring the unknown member \"config_data\": \"tgt_options\": \"gui_lable\" of the initialisation file "
          "DIR/init.json",
          "Ignoring the unknown member \"app_info\": \"as_info\"[0]: \"is_virtul\" of the initialisation file "
          "DIR/init.json",
          "Ignoring the unknown member \"app_info\": \"pv_mapp\" of the initialisation file DIR/init.json"}},
        {"a misspelt numbered switch beside a known one",
         {{"init.json", "\"xswitch_names\" : [ ", "\"xswitch_names\" : [ \"TraceTSSmoothing\", \"TraceTSSmoothin\""},
          {"init.json", "\"xswitch_values\" : [ ", "\"xswitch_values\" : [ true, true"}},
         {"Ignoring the unknown numbered switch \"TraceTSSmoothin\" (\"xswitch_names\"[1]) of the initialisation file "
          "DIR/init.json"}},
        {"misspelt members of a Decode message",
         {{"messages.json", "\"sparse\"", "\"sparce\""}, {"messages.json", "\"msg\" : \"Decode\",",
                                                          "\"msg\" : \"Decode\", \"prams\" : {},"}},
         {"Ignoring the unknown member \"prams\" of the Decode message (message 1 at byte offset 0 of "
          "DIR/messages.json)",
          "Ignoring the unknown member \"params\": \"sparce\" of the Decode message (message 1 at byte offset 0 of "
          "DIR/messages.json)"}},
        // Names the program reads, however they are written, are never named.
        {"an item in its per-core form and in another case, and a label",
         {{"init.json", "\"name\" : \"Cycle Accurate\"", "\"name\" : \"Cycle Accurate (Core 0)\""},
          {"init.json", "\"name\" : \"Return Stack\"", "\"name\" : \"RETURN stack\""},
          {"init.json", "\"items\" : [ ", "\"items\" : [ { \"type\" : 4, \"name\" : \"Core 0, Any Label\" }, "}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = copySession("demo");
        for (const Edit& e : c.edits) edit(dir + "/" + e.file, e.from, e.to);
        const ProgramRun r = replay(dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> expected;
        for (std::string line : c.named) {
            if (line.find("DIR") != std::string::npos) line.replace(line.find("DIR"), 3, dir);
            expected.push_back("etm4_trace_plugin: warning: " + line);
        }
        EXPECT_EQ(unknownLines(r.err), expected);
        EXPECT_EQ(read_text(dir + "/replay_output.bin"), packets) << "the decode changed";
        EXPECT_EQ(withoutKeys(r.out), withoutKeys(reference.out));
    }
}

// The text of the "config_data" object of an initialisation file as the
// fixtures write it (up to "app_info"), which is a Configure's "params";
// empty when it is not there.
std::string configDataText(const std::string& init) {
    const std::string key = "\"config_data\" : ";
    const size_t at = init.find(key), app = init.find("\"app_info\" : {");
    if (at == std::string::npos || app == std::string::npos) return "";
    const size_t from = at + key.size(), to = init.rfind('}', app) + 1;
    return from < to ? init.substr(from, to - from) : "";
}

// Puts a Configure of params in front of the messages of the session in dir.
void prependConfigure(const std::string& dir, const std::string& params) {
    write_text(dir + "/messages.json",
               "{ \"msg\" : \"Configure\", \"params\" : " + params + " }\n" + read_text(dir + "/messages.json"));
}

// A Configure message is read as the file's "config_data": its unknown
// members and items are named as the message's.
TEST(InitFileNames, AConfigureMessageNamesItsUnknownNames) {
    const std::string dir = copySession("demo");
    std::string params = configDataText(read_text(dir + "/init.json"));
    ASSERT_FALSE(params.empty());
    params.replace(params.find("\"max_gap\""), 9, "\"max_gapp\"");
    params.replace(params.find("\"Return Stack\""), 14, "\"Return Stak\"");
    prependConfigure(dir, params);
    const ProgramRun r = replay(dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(unknownLines(r.err),
              (std::vector<std::string>{
                  "etm4_trace_plugin: warning: Ignoring the unknown configuration item \"Return Stak\" (\"params\": "
                  "\"tgt_options\": \"items\"[6]) of the Configure message (message 1 at byte offset 0 of " +
                      dir + "/messages.json)",
                  "etm4_trace_plugin: warning: Ignoring the unknown member \"params\": \"max_gapp\" of the Configure "
                  "message (message 1 at byte offset 0 of " +
                      dir + "/messages.json)"}));
    EXPECT_NE(r.out.find("DecodeResponse"), std::string::npos);
}

// Names are compared without regard to case, and only the first item of a
// name is read: "CORESIGHT SOURCE ID" 0x11 before the demo's own item is the
// source ID (1 packet), and the item after it is named as ignored beside it,
// in the initialisation file and in a Configure message.
TEST(InitFileNames, AnItemOfTheNameOfAnItemBeforeItIsNamedBesideIt) {
    const std::string dir = copySession("demo");
    const std::string before = "{ \"type\" : 2, \"name\" : \"CORESIGHT SOURCE ID\", \"value\" : \"0x11\" }, ";
    edit(dir + "/init.json", "\"items\" : [ ", "\"items\" : [ " + before);
    const std::string params = configDataText(read_text(dir + "/init.json"));
    ASSERT_FALSE(params.empty());
    prependConfigure(dir, params);
    const ProgramRun r = replay(dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& source :
         {"the initialisation file " + dir + "/init.json",
          "the Configure message (message 1 at byte offset 0 of " + dir + "/messages.json)"}) {
        const bool file = source.find("initialisation") != std::string::npos;
        EXPECT_NE(r.err.find("etm4_trace_plugin: warning: Ignoring the configuration item \"CoreSight Source ID\" (\"" +
                             std::string(file ? "config_data" : "params") + "\": \"tgt_options\": \"items\"[3]) of " +
                             source +
                             ": the item \"CORESIGHT SOURCE ID\" (\"items\"[0]) before it has the same name (names "
                             "are compared without regard to case), and only the first item of a name is read\n"),
                  std::string::npos)
            << r.err;
    }
}

// The warnings about what nothing reads (items of unknown names or of the
// name of an item before them, unknown members and switches) are bounded
// as all that is said of an input is: at most 64 KiB more than the input,
// the rest counted in one line. Before, a Configure of 300,000 unknown
// items (17.9 MB) wrote 43 MB of warnings, one per item, and an
// initialisation file of as many 55 MB.
TEST(InitFileNames, WarningsAboutIgnoredItemsAreBoundedByTheirInput) {
    const size_t n = 5000;
    std::string unknown, repeated;
    for (size_t i = 0; i < n; i++) {
        unknown += "{\"type\":2,\"name\":\"X" + std::to_string(i) + "\",\"value\":\"1\"},";
        repeated += "{\"type\":0,\"name\":\"cycle ACCURATE\",\"value\":\"Off\"},";
    }
    std::string members, switch_names, switch_values;
    for (size_t i = 0; i < n; i++) {
        members += "\"x" + std::to_string(i) + "\" : 1, ";
        switch_names += std::string(i ? "," : "") + "\"NoSuchSwitch" + std::to_string(i) + "\"";
        switch_values += i ? ",true" : "true";
    }
    struct Case {
        const char* what;
        bool in_file;  // the items are in the initialisation file, else in a Configure message
        std::string items;
        std::vector<std::pair<std::string, std::string>> file_edits;  // of the initialisation file, beside
    } cases[] = {
        {"unknown items of a Configure message", false, unknown, {}},
        {"repeated items of a Configure message", false, repeated, {}},
        {"unknown items of the initialisation file", true, unknown, {}},
        {"repeated items of the initialisation file", true, repeated, {}},
        {"unknown members of the initialisation file", true, "", {{"\"exec_name\" :", members + "\"exec_name\" :"}}},
        {"unknown switches of the initialisation file",
         true,
         "",
         {{"\"xswitch_names\" : [ ", "\"xswitch_names\" : [ " + switch_names},
          {"\"xswitch_values\" : [ ", "\"xswitch_values\" : [ " + switch_values}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = copySession("demo");
        std::string params = configDataText(read_text(dir + "/init.json"));
        ASSERT_FALSE(params.empty());
        params.replace(params.find("\"items\" : [ "), 12, "\"items\" : [ " + c.items);
        for (const auto& [from, to] : c.file_edits) edit(dir + "/init.json", from, to);
        if (c.in_file)
            edit(dir + "/init.json", "\"items\" : [ ", "\"items\" : [ " + c.items);
        else
            prependConfigure(dir, params);
        const std::string input = dir + (c.in_file ? "/init.json" : "/messages.json");
        const size_t input_size = read_text(input).size();
        const ProgramRun r = replay(dir);
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
        EXPECT_LE(r.err.size(), input_size + 65536 + 1024);
        EXPECT_GT(r.err.size(), input_size / 2) << "what fits is said";
        const std::regex counted("etm4_trace_plugin: warning: JSONMessageHandler: [0-9]+ more errors and warnings of " +
                                 std::string(c.in_file ? "the initialisation file " : "") + input +
                                 " up to byte offset [0-9]+ are not written: what is said of an input may not be "
                                 "more than 65536 bytes longer than it\n");
        EXPECT_TRUE(std::regex_search(r.err, counted)) << r.err.substr(r.err.size() > 1000 ? r.err.size() - 1000 : 0);
        EXPECT_NE(r.out.find("DecodeResponse"), std::string::npos);
    }
}

// A message that is refused is named for its mistake alone: what it holds
// beyond it was never read, so nothing is said to be unknown.
TEST(InitFileNames, ARefusedMessageNamesOnlyItsMistake) {
    const std::string dir = copySession("demo");
    edit(dir + "/messages.json", "\"num_packets\" : 128,", "\"num_packets\" : -1, \"num_packts\" : 128,");
    const ProgramRun r = replay(dir);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("\"params\": \"num_packets\" must be an integer from 0 to 4294967295, not the integer -1"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(unknownLines(r.err), std::vector<std::string>{});
}

// Every file that a tool or the program writes is read without naming any of
// its members or items as unknown: the bundled fixtures, sessions that
// etm4gen_session writes with each of its options, a session from a real
// capture by snapshot2session, and a transcript recorded with -transcript_dir.
TEST(InitFileNames, FilesTheToolsWriteHoldOnlyKnownNames) {
    std::vector<std::string> sessions;
    for (const fs::directory_entry& e : fs::directory_iterator(kFixtures))
        if (fs::exists(e.path() / "init.json")) sessions.push_back(copySession(e.path().filename().string()));
    ASSERT_GE(sessions.size(), 10u);

    const std::vector<std::vector<std::string>> options = {
        {},
        {"--aarch64", "1", "--return-stack", "1", "--cycle-counts", "1", "--maxspec", "8"},
        {"--aarch64", "1", "--data-trace", "1", "--p0-keys", "32"},
    };
    for (const std::vector<std::string>& opts : options) {
        const std::string dir = host_test::makeTempDir("initfile");
        fs::copy_file(kFixtures + "/demo/demo.elf", dir + "/demo.elf");
        std::vector<std::string> args = {"--frames",      kFixtures + "/demo/frames.bin",
                                         "--elf",         "demo.elf",
                                         "--text-start",  "0x10000",
                                         "--text-size",   "148",
                                         "--text-offset", "4096",
                                         "--trace-id",    "16",
                                         "--out",         dir};
        args.insert(args.end(), opts.begin(), opts.end());
        const ProgramRun made = runIn(dir, args, "/dev/null", ETM4GEN_SESSION_PROGRAM);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        sessions.push_back(dir);
    }

    const std::string capture = host_test::makeTempDir("initfile") + "/snap";
    fs::copy(std::string(ETM4_CAPTURE_DIR) + "/juno-uname-002", capture, fs::copy_options::recursive);
    ASSERT_EQ(std::system(("gzip -d '" + capture + "'/*.bin.gz").c_str()), 0);
    const std::string from_capture = host_test::makeTempDir("initfile") + "/session";
    const ProgramRun converted = runIn(fs::path(capture).parent_path().string(), {capture, "0x16", from_capture}, "/dev/null",
                                SNAPSHOT2SESSION_PROGRAM);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    sessions.push_back(from_capture);

    // A stand-alone run of the demo that records itself; its raw data in the
    // segment a trace server would make.
    const std::string demo = copySession("demo");
    const std::string recorded = host_test::makeTempDir("initfile");
    {
        const std::string raw = read_text(demo + "/data.bin").substr(4);
        const unsigned key = 0x40000000u + unsigned(getpid() & 0xFFFF) * 16u + 7u;
        const std::string segment = "/dev/shm/TWK_" + std::to_string(key);
        std::string padded = raw;
        padded.resize(0x200000, '\0');
        write_text(segment, padded);
        std::string request = read_text(demo + "/messages.json");
        const std::string from = "\"shm_key\" : 1,";
        request.replace(request.find(from), from.size(), "\"shm_key\" : " + std::to_string(key) + ",");
        write_text(demo + "/stdin.json", request);
        const ProgramRun live = runIn(demo, {"-init_file", demo + "/init.json", "-transcript_dir", recorded},
                               demo + "/stdin.json");
        unlink(segment.c_str());
        ASSERT_EQ(live.exit_code, 0) << live.err;
        EXPECT_EQ(unknownLines(live.err), std::vector<std::string>{});
        fs::copy_file(demo + "/demo.elf", recorded + "/demo.elf");
        sessions.push_back(recorded);
    }

    for (const std::string& dir : sessions) {
        const ProgramRun r = replay(dir);
        EXPECT_EQ(r.exit_code, 0) << dir << "\n" << r.err;
        EXPECT_EQ(unknownLines(r.err), std::vector<std::string>{}) << dir;
        EXPECT_NE(r.out.find("DecodeResponse"), std::string::npos) << dir;
    }
}

void collectNames(const JsValue* v, std::set<std::string>* names) {
    if (v == nullptr) return;
    if (v->type == JS_ARRAY)
        for (u32 i = 0; i < v->count; i++) collectNames(v->value.elements[i], names);
    if (v->type != JS_OBJECT) return;
    for (u32 i = 0; i < v->count; i++) {
        names->insert(v->value.members[i]->name);
        collectNames(v->value.members[i]->value, names);
    }
}

// The reference page of the file names every member that the tools write
// (an item's optional members included), so that it cannot fall behind
// the readers unseen.
TEST(InitFileNames, TheReferencePageNamesEveryMember) {
    const std::string page = read_text(std::string(TWK_TEST_SOURCE_DIR) + "/../docs/init-file.md");
    ASSERT_FALSE(page.empty());
    std::set<std::string> names;
    for (const char* fixture : {"demo", "a64-data", "os-a64"}) {
        UTString error;
        JsValue* v = JsParse(read_text(kFixtures + "/" + fixture + "/init.json").c_str(), &error);
        ASSERT_NE(v, nullptr) << fixture;
        collectNames(v, &names);
        JsValue_Free(v);
    }
    // One element of every array of the application information.
    TraceAppInfo app;
    app.num_map_items = app.num_tasks = app.num_exceptions = app.num_osa_commands = app.num_registers = 1;
    app.pv_map = new TracePvMapItem[1];
    app.task_info = new TraceTaskInfo[1];
    app.exceptions = new TraceExceptionInfo[1];
    app.osa_commands = new TraceOsaCommandInfo[1];
    app.registers = new TraceRegisterValue[1];
    JsValue* app_json = app.toJSON();
    collectNames(app_json, &names);
    JsValue_Free(app_json);
    TraceConfigItem item{};
    item.type = TCI_CHOICE;
    item.hidden = item.temporary = item.disabled = 1;
    for (char** text : {&item.name, &item.config_name, &item.help_key, &item.parent, &item.requires_name,
                        &item.requires_value, &item.default_value, &item.value})
        *text = const_cast<char*>("x");
    char* choices[] = {const_cast<char*>("x")};
    i32 ints[] = {1};
    item.num_choices = item.num_choice_ints = 1;
    item.choices = choices;
    item.choice_ints = ints;
    JsValue* full = TraceConfigItem_ToJson(&item);
    collectNames(full, &names);
    JsValue_Free(full);
    EXPECT_GT(names.size(), 60u);
    for (const std::string& name : names)
        EXPECT_NE(page.find("\"" + name + "\""), std::string::npos) << name << " is not described";
}

// The member of obj at a path of names; null when one is missing.
JsValue* member(JsValue* obj, std::initializer_list<const char*> path) {
    for (const char* name : path)
        if (obj == nullptr || !JsValue_ObjGet(obj, name, &obj)) return nullptr;
    return obj;
}

// Replaces (or adds) a member of obj.
void setMember(JsValue* obj, const char* name, JsValue* value) {
    JsValue_ObjRemove(obj, name, nullptr);
    JsValue_ObjAdd(obj, name, value);
}

JsValue* parsed(const std::string& text) {
    UTString error;
    JsValue* v = JsParse(text.c_str(), &error);
    EXPECT_NE(v, nullptr) << text << ": " << (error.c_str() ? error.c_str() : "");
    return v;
}

// Mistakes in the initialisation file that would change the decode without
// a word are refused, naming the item or the range: a Bool, Num or Choice
// item whose value is null (every such item of the demo), a memory range that
// reaches past 2^64, a number wider than the field the decoder keeps it in
// (an ID-register field, a WFI instruction count, the timestamp period...).
// Beside them stand what a stored session or a real capture may hold, which
// decodes as before: a range that ends at 2^64 exactly, a range of size 0,
// String and Label items without a value, the widest number a field holds.
TEST(InitFileMistakes, MistakesThatWouldChangeTheDecodeAreRefusedByName) {
    const std::string clean = copySession("demo");
    const ProgramRun reference = replay(clean);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const std::string packets = read_text(clean + "/replay_output.bin");
    ASSERT_EQ(packets.size(), 345u * 32u);

    using Change = std::function<void(JsValue* init)>;
    struct Case {
        std::string what;
        Change change;
        std::string said;  // empty: accepted, and the decode is the demo's
    };
    std::vector<Case> cases;
    auto items = [](JsValue* init) { return member(init, {"config_data", "tgt_options", "items"}); };
    auto ranges = [](JsValue* init) {
        JsValue* spaces = member(init, {"app_info", "as_info"});
        JsValue* r = nullptr;
        EXPECT_TRUE(spaces != nullptr && spaces->count > 0 &&
                    JsValue_ObjGet(spaces->value.elements[0], "mem_range_info", &r));
        return r;
    };
    auto addItem = [&](const std::string& json) {
        return [=](JsValue* init) { JsValue_ArrAdd(items(init), parsed(json)); };
    };
    auto addRange = [&](const std::string& json) {
        return [=](JsValue* init) { JsValue_ArrAdd(ranges(init), parsed(json)); };
    };
    auto setValue = [&](const char* name, const char* text) {
        return [=](JsValue* init) {
            JsValue* list = items(init);
            const char* n = nullptr;
            for (u32 i = 0; i < list->count; i++)
                if (JsValue_ObjGetStr(list->value.elements[i], "name", &n) && n && std::string(n) == name)
                    setMember(list->value.elements[i], "value", JsValue_NewString(text));
        };
    };

    // A null value for every item of the demo that needs one.
    {
        JsValue* init = parsed(read_text(clean + "/init.json"));
        ASSERT_NE(init, nullptr);
        const JsValue* list = items(init);
        ASSERT_NE(list, nullptr);
        for (u32 i = 0; i < list->count; i++) {
            const JsValue* item = list->value.elements[i];
            const char* name = nullptr;
            u32 type = 0;
            ASSERT_TRUE(JsValue_ObjGetStr(item, "name", &name) && JsValue_ObjGetUint32(item, "type", &type));
            if (type != TCI_BOOL && type != TCI_NUM && type != TCI_CHOICE) continue;
            const char* kind = type == TCI_BOOL ? "Bool" : type == TCI_NUM ? "Num" : "Choice";
            cases.push_back({std::string("null value of ") + name,
                             [i](JsValue* init) {
                                 JsValue* list = member(init, {"config_data", "tgt_options", "items"});
                                 setMember(list->value.elements[i], "value", JsValue_NewNull());
                             },
                             "\"items\"[" + std::to_string(i) + "] (\"" + name + "\"): \"value\" is null (a " + kind +
                                 " item needs one)"});
        }
        JsValue_Free(init);
        ASSERT_GE(cases.size(), 12u);
    }
    cases.push_back({"String item without a value",
                     addItem("{\"type\":1,\"name\":\"IET Output File\",\"value\":null}"), ""});
    cases.push_back({"Label item without a value", addItem("{\"type\":4,\"name\":\"Core 0, ETM\",\"value\":null}"), ""});

    // Memory ranges.
    cases.push_back({"the program's range moved to wrap past 2^64",
                     [&](JsValue* init) {
                         JsValue* r = ranges(init)->value.elements[0];
                         setMember(r, "addr", JsValue_NewUint64(0xFFFFFFFFFFFFFFF0ull));
                     },
                     "\"app_info\": \"as_info\"[0]: \"mem_range_info\"[0]: addr 0xfffffffffffffff0 and size 0x94 "
                     "reach past the end of the 64-bit address space"});
    cases.push_back({"a second range of 2^64 - 1 bytes from 2",
                     addRange("{\"addr\":2,\"size\":18446744073709551615}"),
                     "\"mem_range_info\"[1]: addr 0x2 and size 0xffffffffffffffff reach past the end"});
    cases.push_back({"a range that ends at 2^64", addRange("{\"addr\":18446744073709551600,\"size\":16}"), ""});
    cases.push_back({"a range of 2^64 - 1 bytes from 1", addRange("{\"addr\":1,\"size\":18446744073709551615}"), ""});
    cases.push_back({"a range of size 0 at the top", addRange("{\"addr\":18446744073709551615,\"size\":0}"), ""});

    // ID-register fields (every field's width is checked in the coresight
    // tests; here the decoder's own reading of a few).
    cases.push_back({"maxspec of 2^32", setValue("ETM4: trcidr8: maxspec", "0x100000000"),
                     "configuration item \"ETM4: trcidr8: maxspec\" = \"0x100000000\": ETM4: trcidr8: maxspec must be "
                     "a 32-bit number, from 0 to 0xffffffff"});
    cases.push_back({"nump0key of 2^32 + 0x20", setValue("ETM4: trcidr9: nump0key", "0x100000020"),
                     "ETM4: trcidr9: nump0key must be a 32-bit number, from 0 to 0xffffffff"});
    cases.push_back({"vmidsize of 16", setValue("ETM4: trcidr2: vmidsize", "16"),
                     "ETM4: trcidr2: vmidsize must be a 4-bit number, from 0 to 0xf"});
    cases.push_back({"a per-core commopt of 2", addItem("{\"type\":2,\"name\":\"ETM4: trcidr0: commopt (Core 0)\","
                                                       "\"value\":\"2\"}"),
                     "ETM4: trcidr0: commopt (Core 0) must be a 1-bit number, from 0 to 0x1"});
    cases.push_back({"nump0key of 0x20 written in full", setValue("ETM4: trcidr9: nump0key", "0x00000020"), ""});

    // Other items the decoder keeps in narrower fields (every one is checked
    // in the coresight tests).
    auto addNum = [&](const std::string& name, const std::string& value) {
        return addItem("{\"type\":2,\"name\":\"" + name + "\",\"value\":\"" + value + "\"}");
    };
    cases.push_back({"Instructions Before WFI of 2^32 + 20", addNum("Instructions Before WFI", "0x100000014"),
                     "configuration item \"Instructions Before WFI\" = \"0x100000014\": Instructions Before WFI "
                     "must be a 32-bit number, from 0 to 0xffffffff"});
    cases.push_back({"Timestamp Period Numerator of 2^31", addNum("Timestamp Period Numerator", "0x80000000"),
                     "Timestamp Period Numerator must be a 31-bit number, from 0 to 0x7fffffff"});
    cases.push_back({"Multicore Last Core of 0x100", addNum("Multicore Last Core", "0x100"),
                     "Multicore Last Core must be an 8-bit number, from 0 to 0xff"});
    cases.push_back({"STM CoreSight Id of 0x120", addNum("STM CoreSight Id", "0x120"),
                     "STM CoreSight Id must be an 8-bit number, from 0 to 0xff"});
    cases.push_back({"Timestamp Period Numerator of 2^31 - 1", addNum("Timestamp Period Numerator", "0x7fffffff"), ""});
    cases.push_back({"Multicore Last Core of 0xff", addNum("Multicore Last Core", "0xff"), ""});

    // A known item of a type not its own, which would be read as Off, 0 or
    // no choice and pass the checks made for its own type; an item whose
    // reader takes two types, and an item the decoder does not know, are
    // taken in either.
    // The change that edits every item of that name.
    auto editItem = [&](const char* name, const std::function<void(JsValue* item)>& edit) {
        return [=](JsValue* init) {
            JsValue* list = items(init);
            const char* n = nullptr;
            for (u32 i = 0; i < list->count; i++) {
                JsValue* item = list->value.elements[i];
                if (JsValue_ObjGetStr(item, "name", &n) && n && std::string(n) == name) edit(item);
            }
        };
    };
    auto setType = [&](const char* name, u32 type, const char* text) {
        return editItem(name, [=](JsValue* item) {
            setMember(item, "type", JsValue_NewUint64(type));
            setMember(item, "value", text ? JsValue_NewString(text) : JsValue_NewNull());
            setMember(item, "choices", JsValue_NewArray());
            setMember(item, "choice_ints", JsValue_NewArray());
        });
    };
    for (u32 type : {TCI_STRING, TCI_CHOICE, TCI_LABEL}) {
        const std::string claimed = type == TCI_STRING ? "1 (String)" : type == TCI_CHOICE ? "3 (Choice)" : "4 (Label)";
        cases.push_back({"CoreSight Source ID as type " + claimed,
                         setType("CoreSight Source ID", type, type == TCI_LABEL ? nullptr : "0x10"),
                         "\"config_data\": \"tgt_options\": \"items\"[2] (\"CoreSight Source ID\"): has type " + claimed +
                             ", but its type is 2 (Num)"});
    }
    cases.push_back({"a per-core CoreSight Source ID of 0x70 as a String",
                     addItem("{\"type\":1,\"name\":\"CoreSight Source ID (Core 0)\",\"value\":\"0x70\"}"),
                     "(\"CoreSight Source ID (Core 0)\"): has type 1 (String), but its type is 2 (Num)"});
    cases.push_back({"a per-core CoreSight Source ID of 0x70", addNum("CoreSight Source ID (Core 0)", "0x70"),
                     "CoreSight Source ID (Core 0) must be between 1 and 0x6f inclusive"});
    cases.push_back({"Trace Sink as the Num 15", setType("Trace Sink", TCI_NUM, "15"),
                     "(\"Trace Sink\"): has type 2 (Num), but its type is 3 (Choice)"});
    cases.push_back({"ARMv7a/r as the Num 1", setType("ARMv7a/r", TCI_NUM, "1"),
                     "(\"ARMv7a/r\"): has type 2 (Num), but its type is 0 (Bool)"});
    cases.push_back({"CoreSight Timestamp Clock Frequency as a Bool",
                     addItem("{\"type\":0,\"name\":\"CoreSight Timestamp Clock Frequency\",\"value\":\"On\"}"),
                     "has type 0 (Bool), but its type is 1 (String) or 3 (Choice)"});
    cases.push_back({"HSST Frame Start Bit as a Bool", addItem("{\"type\":0,\"name\":\"HSST Frame Start Bit\",\"value\":\"Off\"}"),
                     ""});
    cases.push_back({"HSST Frame Start Bit as a Num", addNum("HSST Frame Start Bit", "0"), ""});
    cases.push_back({"an unknown item as a Label", addItem("{\"type\":4,\"name\":\"Cycle Acurate\"}"), ""});

    // A Choice item that is not whole: the decoder reads "Trace Sink" by the
    // number its choice stands for (15, an on-chip buffer), which without
    // its numbers was the place of the choice (0, a probe: 67 packets, no
    // instruction, exit 0, nothing said); without choices the value was
    // warned of at every read and read as 0. An item that is read as text
    // or not at all needs no numbers.
    auto setChoices = [&](const char* name, const char* choices, const char* ints, const char* value) {
        return editItem(name, [=](JsValue* item) {
            JsValue_ObjRemove(item, "choices", nullptr);
            JsValue_ObjRemove(item, "choice_ints", nullptr);
            if (choices) setMember(item, "choices", parsed(choices));
            if (ints) setMember(item, "choice_ints", parsed(ints));
            setMember(item, "value", JsValue_NewString(value));
        });
    };
    const std::string sink = "\"config_data\": \"tgt_options\": \"items\"[12] (\"Trace Sink\"): ";
    const std::string no_numbers = "has no choice numbers (\"choice_ints\" is missing or empty) for its 1 choice: the "
                                   "decoder reads this item by the number its choice stands for";
    cases.push_back({"Trace Sink without choice numbers", setChoices("Trace Sink", "[\"ETB\"]", nullptr, "ETB"),
                     sink + no_numbers});
    cases.push_back({"Trace Sink with no choice numbers", setChoices("Trace Sink", "[\"ETB\"]", "[]", "ETB"),
                     sink + no_numbers});
    cases.push_back({"Trace Sink without choices", setChoices("Trace Sink", nullptr, nullptr, "ETB"),
                     sink + "is a Choice item without choices (\"choices\" is missing or empty), so no value can be "
                            "one of them"});
    cases.push_back({"Trace Sink with no choices", setChoices("Trace Sink", "[]", "[]", "ETB"),
                     sink + "is a Choice item without choices"});
    cases.push_back({"Trace Sink of a value not among its choices", setChoices("Trace Sink", "[\"ETB\"]", "[15]", "TPIU"),
                     sink + "\"TPIU\" is not one of its choices \"ETB\""});
    cases.push_back({"Trace Sink with two numbers for one choice", setChoices("Trace Sink", "[\"ETB\"]", "[15,3]", "ETB"),
                     "(\"Trace Sink\"): \"choice_ints\" has 2 entries for 1 choices"});
    cases.push_back({"Timestamps Source without choice numbers",
                     setChoices("Timestamps Source", "[\"None\",\"Trace Probe\",\"CoreSight\"]", nullptr, "None"),
                     "(\"Timestamps Source\"): has no choice numbers (\"choice_ints\" is missing or empty) for its 3 "
                     "choices"});
    cases.push_back({"Trace Sink of the value in another case", setChoices("Trace Sink", "[\"ETB\"]", "[15]", "etb"), ""});
    cases.push_back({"an unknown Choice item without choice numbers",
                     addItem("{\"type\":3,\"name\":\"Trace Snk\",\"value\":\"B\",\"choices\":[\"A\",\"B\"]}"), ""});
    cases.push_back({"an item read as text, a Choice without choice numbers",
                     addItem("{\"type\":3,\"name\":\"IET Output File\",\"value\":\"x\",\"choices\":[\"x\"]}"), ""});
    cases.push_back({"an unknown Choice item without choices",
                     addItem("{\"type\":3,\"name\":\"Trace Snk\",\"value\":\"B\"}"),
                     "(\"Trace Snk\"): is a Choice item without choices"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = copySession("demo");
        JsValue* init = parsed(read_text(dir + "/init.json"));
        ASSERT_NE(init, nullptr);
        c.change(init);
        UTStrBuf text;
        JsValue_Write(&text, init);
        JsValue_Free(init);
        write_text(dir + "/init.json", text.c_str());
        const ProgramRun r = replay(dir);
        if (c.said.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(read_text(dir + "/replay_output.bin"), packets) << "the decode changed";
        } else {
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find("Failed to initialize from " + dir + "/init.json: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir + "/replay_output.bin")) << "nothing was decoded";
        }
    }
}

// JSON that the program does not take is refused saying what it is: a
// number with a fraction or exponent, a byte-order mark.
TEST(InitFileNames, JsonItDoesNotTakeIsNamed) {
    struct Case {
        const char* what;
        const char* file;
        std::string from;
        std::string to;
        const char* mode;  // "replay" or "init_file"
        std::string said;
    } cases[] = {
        {"a fraction in the file", "init.json", "\"max_gap\" : 0", "\"max_gap\" : 1.5e300", "init_file",
         "not a JSON text: Error: numbers with a fraction or exponent are not accepted, got '1.5e300'"},
        {"an exponent in the file", "init.json", "\"arch\" : 44", "\"arch\" : 44e0", "init_file",
         "numbers with a fraction or exponent are not accepted, got '44e0'"},
        {"a byte-order mark before the file", "init.json", "{", "\xEF\xBB\xBF{", "init_file",
         "not a JSON text: Error: the UTF-8 byte-order mark (bytes EF BB BF) is not accepted"},
        {"a fraction in a message", "messages.json", "\"num_packets\" : 128", "\"num_packets\" : 128.0", "replay",
         "numbers with a fraction or exponent are not accepted, got '128.0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = copySession("demo");
        // The first occurrence: the file's opening brace for the mark.
        std::string text = read_text(dir + "/" + c.file);
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        write_text(dir + "/" + c.file, text);
        const ProgramRun r = std::string(c.mode) == "replay" ? replay(dir)
                                                       : runIn(dir, {"-init_file", dir + "/init.json"});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\xEF\xBB\xBF"), std::string::npos) << "the mark is quoted as bytes";
    }
}

}  // namespace
