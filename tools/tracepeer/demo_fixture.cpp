// What the service tests share.
#include "demo_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_str.h"
#include "util/ut_strbuf.h"
#include "util/ut_string.h"

// Joins TRACEPEER_FIXTURE_DIR, the fixture and the file with slashes, so fixture_file("demo",
// "data.bin") gives "<dir>/demo/data.bin".
std::string fixture_file(const char* fixture, const char* file) {
    return std::string(TRACEPEER_FIXTURE_DIR) + "/" + fixture + "/" + file;
}

std::string demo_fixture(const char* file) { return fixture_file("demo", file); }

// Reads the whole file through stream-buffer iterators; a file that cannot be opened gives an
// empty vector rather than an error.
std::vector<u8> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the file path anew, made as the program makes its files (its
// owner's alone until it has its bits).
static void write_file_bytes(const std::string& path, const void* data, size_t size) {
    // If the file cannot be opened, nothing is written and the caller is not told, so a later read
    // finds no file or the old one.
    const int fd = gen_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return;
    gen_write_all(fd, data, size);
    close(fd);
}

// mkdtemp replaces the six X's in place, which is why the template is a writable std::string; on
// failure the result is "".
std::string make_temp_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    return d ? d : "";
}

// The empty result of a failed make_temp_dir is ignored here, so it never reaches the shell.
void remove_tree(const std::string& dir) {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Loads init.json into the inherited records, then points every address space and each of its
// memory ranges at the fixture's ELF, freeing the names they had.
bool DemoFixture::load() {
    if (!init.load(fixture_file(name.c_str(), "init.json").c_str())) return false;
    for (i32 i = 0; i < app_info.num_address_spaces; i++) {
        TraceAddressSpaceInfo& as = app_info.as_info[i];
        gen_free(as.host_exec_name);
        as.host_exec_name = gen_strdup(elf.c_str());
        for (i32 r = 0; r < as.num_mem_ranges; r++) {
            gen_free(as.mem_range_info[r].host_exec_name);
            as.mem_range_info[r].host_exec_name = gen_strdup(elf.c_str());
            // The wire carries the 32-bit offset too.
            as.mem_range_info[r].file_offset = u32(as.mem_range_info[r].file_offset_64);
        }
    }
    // data.bin: one record, a 32-bit count and the bytes.
    std::vector<u8> data = read_file_bytes(fixture_file(name.c_str(), "data.bin"));
    // data.bin holds a 4-byte count in host byte order and then the bytes; a file shorter than 4
    // bytes fails.
    if (data.size() < 4) return false;
    u32 n = 0;
    memcpy(&n, data.data(), 4);
    // The count is checked against the bytes after it, so a 100-byte file allows at most 96; any
    // bytes past the count are ignored.
    if (n > data.size() - 4) return false;
    raw.assign(data.begin() + 4, data.begin() + 4 + n);
    return true;
}

// Any non-zero status gives an empty vector, including -1 for a program that did not exit
// normally.
std::vector<u8> demo_standalone_replay(const std::string& program) {
    DemoRun run = demo_standalone_run(program, nullptr);
    return run.status == 0 ? run.output : std::vector<u8>();
}

DemoRun demo_standalone_run(const std::string& program, const std::function<void(JsValue* init)>& edit,
                            const std::string* messages, const char* fixture) {
    DemoRun run;
    // Builds a replay directory from the fixture's files, runs the program on it, collects its
    // files and removes the directory on every return after this point.
    const std::string dir = make_temp_dir("tracepeer");
    if (dir.empty()) return run;
    const std::vector<u8> init_bytes = read_file_bytes(fixture_file(fixture, "init.json"));
    std::string init(init_bytes.begin(), init_bytes.end());
    // Each quoted "demo.elf" (10 characters with its quotes) becomes the quoted full path; the
    // loop ends because in the new text a slash, not a quote, comes before demo.elf.
    for (size_t p; (p = init.find("\"demo.elf\"")) != std::string::npos;)
        init.replace(p, 10, "\"" + fixture_file(fixture, "demo.elf") + "\"");
    // With an edit, the text is parsed, edited and written back; if parsing fails the run keeps
    // status -1 and empty outputs.
    if (edit) {
        UTString error;
        JsValue* js = JsParse(init.c_str(), &error);
        if (js == nullptr) {
            remove_tree(dir);
            return run;
        }
        edit(js);
        UTStrBuf text;
        JsValue_Write(&text, js);
        JsValue_Free(js);
        init = text.c_str();
    }
    write_file_bytes(dir + "/init.json", init.data(), init.size());
    for (const char* f : {"messages.json", "data.bin"}) {
        const std::vector<u8> b = read_file_bytes(fixture_file(fixture, f));
        write_file_bytes(dir + "/" + f, b.data(), b.size());
    }
    // Given messages overwrite the copy of the fixture's messages.json just written.
    if (messages) write_file_bytes(dir + "/messages.json", messages->data(), messages->size());
    const int status = std::system(
        (program + " -replay " + dir + " >" + dir + "/answers.txt 2>" + dir + "/errors.txt").c_str());
    // Only a normal exit sets the status; a program ended by a signal leaves -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    // Output, errors and answers are read whatever the status; a file the program did not write
    // reads as empty.
    run.output = read_file_bytes(dir + "/replay_output.bin");
    const std::vector<u8> errors = read_file_bytes(dir + "/errors.txt");
    run.errors.assign(errors.begin(), errors.end());
    const std::vector<u8> answers = read_file_bytes(dir + "/answers.txt");
    run.answers.assign(answers.begin(), answers.end());
    remove_tree(dir);
    return run;
}

// Both outputs are cleared first so every failure leaves them null; on success a is the connecting
// end and b the accepted one.
bool loopback_pair(QTPTransport** a, QTPTransport** b, QTPStatus* status) {
    *a = *b = nullptr;
    int port = 0;
    const i32 lfd = QTPTransport::getListenSocketAnyPort(&port, status, true);
    // A descriptor of 0 or below counts as failure.
    if (lfd <= 0) return false;
    QTPTransport* ta = new QTPTransport;
    if (!ta->connect("127.0.0.1", port, status)) {
        close(lfd);
        ta->release();
        return false;
    }
    const i32 fd = QTPTransport::acceptClient(lfd, true, status);
    QTPTransport* tb = new QTPTransport;
    // A failed accept or bind releases both transports so that neither is leaked.
    if (fd < 0 || !tb->bindFD(fd, status)) {
        ta->release();
        tb->release();
        return false;
    }
    *a = ta;
    *b = tb;
    return true;
}
