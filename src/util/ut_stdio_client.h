// Clients of the asynchronous readers and writers (util/async_io.h).
//
// CommonIOListener owns readers and writers, receives their data, end notices
// and error texts, and reads and writes in three styles: without waiting,
// waiting with passes of the event loop (runLoop true), and waiting for
// completions only (runLoop false).
//
// StdIOListener binds it to the process's standard input, output and error
// (through worker threads); UTCommandListener binds it to the pipes of a child
// process (UTCommand, util/ut_command.h), used directly.
#pragma once

#include "base/gen_io.h"
#include "base/gen_types.h"
#include "util/async_io.h"

class UTCommand;

// One waiting blocking read.
struct PendingRead {
    char* buffer;                      // where the data go
    i32 wanted;                        // bytes still wanted
    i32 got;                           // bytes got
    GenericIOInputListener* listener;  // the reader awaited; null when no read waits
};

class CommonIOListener {
public:
    CommonIOListener();
    virtual ~CommonIOListener();

    CommonIOListener(const CommonIOListener&) = delete;
    CommonIOListener& operator=(const CommonIOListener&) = delete;

    // Data of the primary input that no blocking read took.
    virtual void handleInput(const char* data, i32 length) = 0;
    // Writing to the primary output without waiting.
    virtual void writeString(const char* text) = 0;
    virtual void writeData(const void* data, i32 length) = 0;
    // Writing and waiting until written.
    virtual void writeStringAndWait(const char* text, bool runLoop) = 0;
    virtual void writeDataAndWait(const void* data, i32 length, bool runLoop) = 0;
    // An error text of a reader or writer.
    virtual void reportError(const char* text) = 0;
    virtual bool inputAtEnd() = 0;
    virtual void setInputReady(bool ready) = 0;

    // Gives the data to a waiting blocking read; true if it took them.
    virtual bool onInput(GenericIOInputListener* listener, const char* data, i32 length);
    // Runs passes of the event loop until the first delivery of the listener;
    // returns the bytes got (at most size). 0 at once when the listener is at
    // end, when size is not positive, or without an event loop.
    virtual i32 readBlocking(GenericIOInputListener* listener, void* buffer, i32 size);
    // Runs passes of the event loop while the writer is busy and has not ended.
    virtual void waitForWriter(GenericIOOutputWriter* writer);
    virtual void onInputAtEnd(GenericIOInputListener* listener);

    const PendingRead* pendingRead() const { return _pending; }

protected:
    // One pass of the event loop of at most 500 ms, for the waits above.
    static void runOnePass(IdleNotifier* notifier);

    PendingRead* _pending;
};

// The process's standard input, output and error.
class StdIOListener : public CommonIOListener {
public:
    struct Streams {
        GenericIOInputListener* in;
        GenericIOOutputWriter* out;
        GenericIOOutputWriter* err;
    };

    StdIOListener();
    // Builds on the given descriptors instead of 0, 1 and 2 (each may be
    // UT_NO_HANDLE for none).
    StdIOListener(UTHandle in, UTHandle out, UTHandle err);
    ~StdIOListener() override;

    void writeString(const char* text) override;
    void writeData(const void* data, i32 length) override;
    void writeStringAndWait(const char* text, bool runLoop) override;
    void writeDataAndWait(const void* data, i32 length, bool runLoop) override;
    bool inputAtEnd() override;
    void setInputReady(bool ready) override;
    bool onInput(GenericIOInputListener* listener, const char* data, i32 length) override;

    void writeStderrString(const char* text);
    void writeStderrData(const void* data, i32 length);
    void writeStderrStringAndWait(const char* text, bool runLoop);
    void writeStderrDataAndWait(const void* data, i32 length, bool runLoop);
    // runLoop true: readBlocking on standard input; false: the reader's
    // synchronous read. 0 without a reader.
    i32 readStdin(void* buffer, i32 size, bool runLoop);

    const Streams& streams() const { return *_streams; }
    // errno of the first failed write to standard output (0: none so far).
    int outputFailure() const;
    // errno of the read of standard input that failed and so ended it (0:
    // none; the input ended at its end or goes on).
    int inputFailure() const;
    // Writes out what is waiting for standard output and closes the writer
    // (nothing more is written to it); returns outputFailure, now final.
    int finishOutput();

private:
    void writeTo(GenericIOOutputWriter* writer, const void* data, i32 length);
    void writeToAndWait(GenericIOOutputWriter* writer, const void* data, i32 length, bool runLoop);

    Streams* _streams;
};

// The pipes of a started child process.
class UTCommandListener : public CommonIOListener {
public:
    struct Parts {
        UTCommand* command = nullptr;
        bool logging = false;
        gen_output_file log;  // the copy of the command's input, while logging
        GenericIOInputListener* out = nullptr;
        GenericIOInputListener* err = nullptr;
        GenericIOOutputWriter* in = nullptr;
    };

    UTCommandListener();
    ~UTCommandListener() override;

    void writeString(const char* text) override;
    void writeData(const void* data, i32 length) override;
    void writeStringAndWait(const char* text, bool runLoop) override;
    void writeDataAndWait(const void* data, i32 length, bool runLoop) override;
    bool inputAtEnd() override;
    void setInputReady(bool ready) override;
    bool onInput(GenericIOInputListener* listener, const char* data, i32 length) override;
    void onInputAtEnd(GenericIOInputListener* listener) override;
    // Data of the command's standard error that no blocking read took.
    virtual void handleError(const char* data, i32 length) = 0;
    // Both outputs of the command have ended (called once).
    virtual void onFinished();

    // Takes over a started command (and from then on owns it): readers on its
    // output and error pipes, a writer on its input pipe. False, keeping
    // nothing, when the command has not been started.
    bool attach(UTCommand* command);
    // Copies everything written to the command's input into a file (created
    // and truncated through gen_open_output; a failure to create or write it
    // is reported once with the file and the reason) while on.
    void setLogFile(bool on, const char* path);
    i32 readStdout(void* buffer, i32 size, bool runLoop);
    i32 readStderr(void* buffer, i32 size, bool runLoop);

    bool finished() const { return _finished; }
    UTCommand* command() const { return _parts->command; }
    const Parts& parts() const { return *_parts; }

private:
    void logData(const void* data, i32 length);
    i32 readFrom(GenericIOInputListener* listener, void* buffer, i32 size, bool runLoop);

    Parts* _parts;
    bool _finished = false;
};
