// The bound on what is said of an input.
#include "host/plugin/said_of_input.h"

#include <cstring>

#include "base/gen_num.h"
#include "base/gen_msg.h"

namespace {
// What a text said takes on standard error: "<program>: warning: text\n" at
// the most.
u64 saidBytes(const std::string& text) {
    const char* program = gen_getprogname();
    return (program ? strlen(program) : 0) + strlen(": warning: ") + text.size() + 1;
}
}  // namespace

void SaidOfInput::say(const std::string& what, bool warning) {
    // What is said of an input quotes it (names, values, notes): said with
    // its control characters escaped, so that the input neither commands
    // the terminal nor starts a line of its own.
    const std::string text = gen_escape_controls(what);
    const u64 bytes = saidBytes(text);
    // Once something was not said, saying resumes only half the allowance
    // further on, so that the counts do not come between every few texts.
    const u64 room = m_unsaid != 0 ? kAllowance / 2 : kAllowance;
    if (m_said + bytes > m_read + room) {
        m_unsaid++;
        m_unsaid_error = m_unsaid_error || !warning;
        return;
    }
    sayUnsaid();
    m_said += bytes;
    if (warning)
        gen_warning("%s", text.c_str());
    else
        gen_error("%s", text.c_str());
}

void SaidOfInput::sayUnsaid() {
    if (m_unsaid == 0) return;
    const std::string note = m_who + ": " + std::to_string(m_unsaid) + " more errors and warnings of " + m_input +
                             " up to byte offset " + std::to_string(m_read) +
                             " are not written: what is said of an input may not be more than " +
                             std::to_string(kAllowance) + " bytes longer than it";
    m_said += saidBytes(note);
    m_unsaid = 0;
    // An error among them fails the run as it would have.
    if (m_unsaid_error)
        gen_error("%s", note.c_str());
    else
        gen_warning("%s", note.c_str());
    m_unsaid_error = false;
}

void SaidOfInput::restart() {
    sayUnsaid();
    m_read = m_said = 0;
}
