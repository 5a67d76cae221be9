// Fuzz target: what the stand-alone driver takes from outside. The first byte
// chooses the input: even, the rest is an initialisation file (read, and when
// it reads, its configuration handed to a decoder); odd, the rest is the
// message stream of standard input, fed in two pieces split where the second
// byte says, and then ended. Nothing may end the process: every mistake is
// refused with a message, and no request reads outside its segment. The
// message splitter hands on the same messages and says the same errors, in
// the same order, whether the stream comes in one piece or in two.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "formats/json/js_value.h"
#include "host/model/config_items.h"
#include "host/model/target_model.h"
#include "host/standalone/direct_driver.h"
#include "host/standalone/transcript.h"
#include "host/test_direct_driver_decoder.h"
#include "util/ut_strbuf.h"

namespace {

// The errors said while a splitter runs, when they are kept.
std::string* g_said = nullptr;

void silent(u32 code, const char* format, va_list args) {
    if (!g_said) return;
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    *g_said += std::to_string(code) + ": " + text + '\n';
}

void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    gen_message_hook = silent;
    gen_assert_message_hook = silent;
    gen_switch_table_init();
}

struct Client {
    TracePluginDirect* client;
    driver_test::DriverTestDecoder* decoder;
    Client() {
        client = new TracePluginDirect(UT_NO_HANDLE, UT_NO_HANDLE, UT_NO_HANDLE);
        TracePluginInitData init;
        init.arch = driver_test::kTestArch;
        decoder = new driver_test::DriverTestDecoder(nullptr, &init);
        decoder->interface = client;
        client->plugin = decoder;
        decoder->initialize();
        // Requests name segments by the ids this process holds, so that no
        // key can reach a segment of another process.
        decoder->plugin_info.use_shmid = 1;
    }
    ~Client() {
        decoder->interface = nullptr;
        client->plugin = nullptr;
        delete decoder;
        delete client;
    }
};

void initFile(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TracePluginInitRecords records;
    std::string error;
    if (!records.init.loadText(text.c_str(), &error)) return;
    Client c;
    c.client->configure(&records.init.config, &error);
    c.decoder->app_info.copy(records.app_info);
    c.decoder->appInfoUpdated();
}

// The messages a splitter hands on, one compact text a line, and the
// errors it says between them.
struct Splitter : JSONMessageHandler {
    std::string seen;
    Splitter() { g_said = &seen; }
    ~Splitter() override { g_said = nullptr; }
    void handleMsg(JsValue* message) override {
        UTStrBuf text;
        JsValue_Write(&text, message);
        seen += text.c_str() ? text.c_str() : "";
        seen += '\n';
    }
};

void messages(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t split = data[0] % (size + 1);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    Client c;
    const size_t first = split < length ? split : length;
    c.client->feed(text, u32(first));
    c.client->feed(text + first, u32(length - first));
    c.client->finishInput();

    std::string whole;
    {
        Splitter one;
        one.feed(text, u32(length));
        one.finishInput();
        whole = one.seen;
    }
    Splitter two;
    two.feed(text, u32(first));
    two.feed(text + first, u32(length - first));
    two.finishInput();
    if (whole != two.seen) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    setUpOnce();
    if (data[0] % 2 == 0)
        initFile(data + 1, size - 1);
    else
        messages(data + 1, size - 1);
    return 0;
}
