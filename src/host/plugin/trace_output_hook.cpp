// The process-wide message output of the plug-in: once a client is connected
// every warning and error goes to its command pane (of the client being
// served, where one is), before that to the library's default routine
// (standard error). The reason the run ends goes
// to standard error in any case (gen_message_ends_run): the client whose
// pane would have it may be one that cannot act on it, or about to go.
#include <cerrno>
#include <cstring>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_str.h"
#include "host/plugin/trace_plugin.h"

TracePlugin* current_plugin = nullptr;
thread_local TracePluginInterface* trace_served_client = nullptr;

static const char* const message_prefix[7] = {nullptr, "disaster", "fatal", "error", "warning", "info", nullptr};

// Set while a message is on its way to the client: a message that the
// client's own output raises goes to the default routine instead of looping.
static thread_local bool routing_to_client = false;

void trace_output_route(TracePluginInterface* client, u32 code, const char* format, va_list args) {
    if (!client || routing_to_client || !client->diagnosticsToClient() || client->isDisconnected()) {
        gen_domessage(code, format, args);
        return;
    }
    const int saved_errno = errno;
    // Written to standard error first, and counted there.
    const bool counted = gen_message_ends_run != 0;
    if (counted) {
        va_list copy;
        va_copy(copy, args);
        gen_domessage(code, format, copy);
        va_end(copy);
        errno = saved_errno;
    }
    const bool plain = code == GEN_MSG_PLAIN;
    bool with_error_text = false;
    if (code > GEN_MSG_ERRNO) {
        with_error_text = true;
        code -= GEN_MSG_ERRNO;
    }
    const char* prefix = nullptr;
    if (code < 7) {
        prefix = message_prefix[code];
        if (!counted) {
            gen_error_count[code]++;
            if (code < 4) gen_error_total++;
        }
    }

    const char* progname = gen_getprogname();
    char* body = gen_vsprintf_alloc(format ? format : "", args);
    const char* tail = nullptr;
    if (with_error_text && saved_errno != 0) {
        tail = strerror(saved_errno);
        errno = 0;
    } else {
        errno = saved_errno;
    }
    // The text, not the format, tells whether the line is ended already
    // ("%s" may bring the newline).
    const size_t body_length = strlen(body);
    const bool add_newline = !tail && !plain && format && (body_length == 0 || body[body_length - 1] != '\n');
    char* text = gen_strcat6(progname && *progname && !plain ? progname : nullptr,
                             progname && *progname && !plain ? ": " : nullptr, prefix,
                             prefix ? ": " : nullptr, body, nullptr);
    if (tail) text = gen_strcat6_free(text, ": ", tail, nullptr, nullptr, nullptr);
    if (add_newline) text = gen_strcat2_free(text, "\n");

    routing_to_client = true;
    client->printToCommandPane(code < 4, text);
    routing_to_client = false;
    gen_free(text);
    gen_free(body);
}

void trace_output_hook(u32 code, const char* format, va_list args) {
    TracePlugin* plugin = current_plugin;
    TracePluginInterface* client = trace_served_client ? trace_served_client : plugin ? plugin->interface : nullptr;
    trace_output_route(client, code, format, args);
}
