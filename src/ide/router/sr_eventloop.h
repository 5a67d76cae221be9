// Svc_EventLoop: a ready-made main loop for service plug-ins. It runs event
// loop passes while the service-router proxy is alive, runs the registered
// actions on every pass and, once every exit condition agrees (or one says
// it must), asks the router to disconnect, again every 30 seconds until the
// connection is gone.
#pragma once

#include <vector>

#include "base/gen_types.h"

class ExitCondition {
public:
    // global: every Svc_EventLoop made later asks it too.
    explicit ExitCondition(bool global = false);
    virtual ~ExitCondition();
    virtual bool canExit() = 0;
    virtual bool mustExit() = 0;
};

class LoopAction {
public:
    explicit LoopAction(u64 registered = 0);  // non-zero: run by every loop
    virtual ~LoopAction();
    virtual void act(int argument) = 0;

private:
    u64 m_registered;
};

class SleepTime {
public:
    explicit SleepTime(u64 registered = 0);  // non-zero: the process-wide sleep time
    virtual ~SleepTime();
    virtual i32 getSleepTime() = 0;

private:
    u64 m_registered;
};

class Svc_EventLoop {
public:
    typedef bool (*ExitFn)();
    typedef void (*VoidFn)();
    typedef i32 (*SleepFn)(Svc_EventLoop* loop);
    class CleanUp {
    public:
        virtual ~CleanUp() {}
        virtual void cleanUp() = 0;
    };

    Svc_EventLoop();
    virtual ~Svc_EventLoop();
    Svc_EventLoop(const Svc_EventLoop&) = delete;
    Svc_EventLoop& operator=(const Svc_EventLoop&) = delete;

    virtual bool run();
    virtual bool shouldExit();
    virtual void loopOnce();
    virtual i32 getSleepTime();

    void addExitCondition(ExitCondition* c) { m_exit_conditions.push_back(c); }
    void removeExitCondition(ExitCondition* c);
    void addExitFunction(ExitFn f) { m_exit_functions.push_back(f); }
    void removeExitFunction(ExitFn f);
    void addCleanUp(CleanUp* c) { m_cleanups.push_back(c); }
    void addCleanUpFunction(VoidFn f) { m_cleanup_functions.push_back(f); }
    void addLoopAction(LoopAction* a) { m_actions.push_back(a); }
    void removeLoopAction(LoopAction* a);
    void addLoopFunction(VoidFn f) { m_loop_functions.push_back(f); }
    void removeLoopFunction(VoidFn f);
    void setSleepTime(SleepTime* s) { m_sleep_time = s; }
    void setSleepFunction(SleepFn f) { m_sleep_fn = f; }

    // How long the last run waited between disconnect requests (tests).
    enum { DISCONNECT_REPEAT_MS = 30000 };

private:
    std::vector<ExitCondition*> m_exit_conditions;
    std::vector<ExitFn> m_exit_functions;
    std::vector<CleanUp*> m_cleanups;
    std::vector<VoidFn> m_cleanup_functions;
    std::vector<LoopAction*> m_actions;
    std::vector<VoidFn> m_loop_functions;
    SleepTime* m_sleep_time = nullptr;
    SleepFn m_sleep_fn = nullptr;
};
