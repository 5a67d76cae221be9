// The service event loop.
#include "ide/router/sr_eventloop.h"

#include <algorithm>
#include <ctime>

#include "ide/router/sr_proxy.h"
#include "util/idle_notifier.h"

namespace {

// Function-local statics are built on first use, so the lists exist even for an ExitCondition or
// LoopAction registered during static initialisation.
std::vector<ExitCondition*>& globalConditions() {
    static std::vector<ExitCondition*> list;
    return list;
}
std::vector<LoopAction*>& globalActions() {
    static std::vector<LoopAction*> list;
    return list;
}
SleepTime* g_sleep_time = nullptr;

// Removes only the first match: an item added twice stays once, and an item not in the list is
// ignored.
template <class T>
void removeFirst(std::vector<T>& list, T item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}

// A 64-bit monotonic tick: the repeat deadline does not break when a 32-bit
// tick wraps.
i64 nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 5 s and 250000000 ns give 5000 + 250 = 5250 ms.
    return i64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ExitCondition::ExitCondition(bool global) {
    if (global) globalConditions().push_back(this);
}

ExitCondition::~ExitCondition() { removeFirst(globalConditions(), this); }

LoopAction::LoopAction(u64 registered) : m_registered(registered) {
    if (m_registered) globalActions().push_back(this);
}

LoopAction::~LoopAction() {
    if (m_registered) removeFirst(globalActions(), this);
}

SleepTime::SleepTime(u64 registered) : m_registered(registered) {
    // The last SleepTime registered is the process-wide one; its destructor clears it only if no
    // later one has taken its place.
    if (m_registered) g_sleep_time = this;
}

SleepTime::~SleepTime() {
    if (m_registered && g_sleep_time == this) g_sleep_time = nullptr;
}

// Copies the global conditions as they are now, so a global condition made after this loop is not
// asked by it.
Svc_EventLoop::Svc_EventLoop() : m_exit_conditions(globalConditions()) {}

Svc_EventLoop::~Svc_EventLoop() {
    // Cleanups run in the order they were added, the objects before the plain functions.
    for (CleanUp* c : m_cleanups) c->cleanUp();
    for (VoidFn f : m_cleanup_functions) f();
}

void Svc_EventLoop::removeExitCondition(ExitCondition* c) { removeFirst(m_exit_conditions, c); }
void Svc_EventLoop::removeExitFunction(ExitFn f) { removeFirst(m_exit_functions, f); }
void Svc_EventLoop::removeLoopAction(LoopAction* a) { removeFirst(m_actions, a); }
void Svc_EventLoop::removeLoopFunction(VoidFn f) { removeFirst(m_loop_functions, f); }

bool Svc_EventLoop::run() {
    bool requested = false;
    i64 deadline = 0;
    while (ServiceRouter_Proxy* p = ServiceRouter_Proxy::globalIfAny()) {
        if (!p->isAlive()) break;
        loopOnce();
        // The pass may have dropped the proxy, so it is looked up again rather than reusing the
        // one from the loop head.
        p = ServiceRouter_Proxy::globalIfAny();
        if (!p) break;
        if (shouldExit()) {
            // While a request is pending, no new one goes out until DISCONNECT_REPEAT_MS (30000
            // ms) has passed; continue goes back to the proxy checks and another pass.
            if (requested && nowMs() < deadline) continue;
            p->disconnect(nullptr);
            deadline = nowMs() + DISCONNECT_REPEAT_MS;
            requested = true;
        } else {
            // Once the conditions stop agreeing, the next time they agree a request is sent at
            // once.
            requested = false;
        }
    }
    return true;
}

bool Svc_EventLoop::shouldExit() {
    bool disagree = false;
    for (ExitCondition* c : m_exit_conditions) {
        // A condition that must exit wins even after an earlier one refused; with no conditions
        // and no functions the result is true.
        if (c->mustExit()) return true;
        if (!c->canExit()) disagree = true;
    }
    if (disagree) return false;
    for (ExitFn f : m_exit_functions)
        if (!f()) return false;
    return true;
}

void Svc_EventLoop::loopOnce() {
    // Copies: an entry may take itself off while it runs.
    std::vector<LoopAction*> actions = m_actions;
    for (LoopAction* a : actions) a->act(0);
    std::vector<VoidFn> functions = m_loop_functions;
    for (VoidFn f : functions) f();
    std::vector<LoopAction*> global = globalActions();
    for (LoopAction* a : global) a->act(0);
    IdleNotifier* loop = IdleNotifier::get();
    loop->notifyIdle(false);
    loop->notifyTimers(false);
    loop->notifySocketActivity(getSleepTime(), true, true);
}

i32 Svc_EventLoop::getSleepTime() {
    // The per-loop SleepTime comes first, then the function, then the process-wide one; 1000 is
    // used when none is set.
    if (m_sleep_time) return m_sleep_time->getSleepTime();
    if (m_sleep_fn) return m_sleep_fn(this);
    if (g_sleep_time) return g_sleep_time->getSleepTime();
    return 1000;
}
