// What a driver says of its input: the refusals of what the input holds and
// the warnings of what is ignored in it, as the stand-alone driver says them
// of its JSON messages and the router's endpoint of the trace server's
// messages. What is said may not outgrow the input, so that many small things
// refused do not write many times the input: beyond kAllowance bytes more
// than the input read so far, what is said is counted, not written, and the
// count is said before the next thing said that fits and at the end of the
// input.
#pragma once

#include <string>

#include "base/gen_types.h"

class SaidOfInput {
public:
    // How much more than the input what is said of it may be.
    static constexpr u64 kAllowance = 64u << 10;

    // who begins the note of what was not said ("JSONMessageHandler"), input
    // names the input in it ("standard input").
    SaidOfInput(std::string who, std::string input) : m_who(std::move(who)), m_input(std::move(input)) {}

    // The bytes of the input that what is said from now on is said of.
    void setRead(u64 bytes) { m_read = bytes; }
    void addRead(u64 bytes) { m_read += bytes; }
    u64 read() const { return m_read; }
    const std::string& input() const { return m_input; }
    void setInput(const std::string& input) { m_input = input; }

    // Says the text as an error, or (warning) as a warning, unless it would
    // take what is said past the bound: it is then counted.
    void say(const std::string& text, bool warning);
    // Says how many texts were not said, if any (as an error when one of
    // them was).
    void sayUnsaid();
    // A new input: its bytes read and said count from 0 (what was not said of
    // the last one is said first).
    void restart();

private:
    std::string m_who;
    std::string m_input;
    u64 m_read = 0;
    u64 m_said = 0;
    u64 m_unsaid = 0;
    bool m_unsaid_error = false;
};
