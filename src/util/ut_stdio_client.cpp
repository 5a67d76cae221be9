// Clients of the asynchronous readers and writers: the common part, the
// standard streams and the pipes of a child process.
#include "util/ut_stdio_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "util/ut_command.h"

// ---------------------------------------------------------------------------
// CommonIOListener
// ---------------------------------------------------------------------------

CommonIOListener::CommonIOListener() {
    _pending = (PendingRead*)gen_calloc_checked(1, sizeof(PendingRead));
}

CommonIOListener::~CommonIOListener() {
    gen_free(_pending);
}

// Idle handlers run first, then timers, then socket activity; the waiting loops in this class
// re-check their exit conditions after each such pass.
void CommonIOListener::runOnePass(IdleNotifier* notifier) {
    notifier->notifyIdle(false);
    notifier->notifyTimers(true);
    notifier->notifySocketActivity(500, true, true);
}

bool CommonIOListener::onInput(GenericIOInputListener* listener, const char* data, i32 length) {
    // Only a delivery from the reader that a blocking read is waiting on is taken; any other
    // returns false so that the subclass passes it on to its own handlers.
    if (!_pending->listener || _pending->listener != listener) return false;
    // An empty delivery is claimed but changes nothing, so the blocking read keeps waiting.
    if (length <= 0) return true;
    // A delivery never exceeds what is wanted (the reader's largest delivery
    // is kept at it); should one do so anyway, the rest is not written past
    // the caller's buffer.
    i32 n = length < _pending->wanted ? length : _pending->wanted;
    // Example: readBlocking with size 10 receives 4 bytes, so wanted becomes 6 and got becomes 4.
    memcpy(_pending->buffer + _pending->got, data, (size_t)n);
    _pending->wanted -= n;
    _pending->got += n;
    if (_pending->wanted > 0) {
        // The reader's largest delivery is lowered to what is still wanted, which keeps later
        // deliveries within the caller's buffer.
        listener->setMaxRead(_pending->wanted);
        if (!listener->atEnd()) return true;
    }
    // Releasing the read once the buffer is full or the reader has ended sends later deliveries to
    // the subclass handlers again.
    _pending->listener = nullptr;
    return true;
}

i32 CommonIOListener::readBlocking(GenericIOInputListener* listener, void* buffer, i32 size) {
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier || !listener || !buffer || size <= 0) return 0;
    _pending->buffer = (char*)buffer;
    _pending->wanted = size;
    _pending->got = 0;
    _pending->listener = listener;
    // The reader's previous largest delivery is saved so that it can be restored once this read is
    // over.
    i32 old = listener->setMaxRead(size);
    // The loop stops at the first delivery, so a read can return fewer bytes than size: in the
    // example above it returns 4 although 10 were asked for.
    while (_pending->listener == listener && _pending->got == 0) {
        if (listener->atEnd()) break;
        runOnePass(notifier);
    }
    // The listener may have been deleted by a handler meanwhile only if the
    // caller arranged it; the read no longer waits either way.
    listener->setMaxRead(old);
    // Resetting the record clears the buffer pointer, so a later delivery cannot write into a
    // buffer whose read has already returned.
    i32 got = _pending->got;
    _pending->listener = nullptr;
    _pending->buffer = nullptr;
    _pending->wanted = 0;
    _pending->got = 0;
    return got;
}

void CommonIOListener::waitForWriter(GenericIOOutputWriter* writer) {
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier || !writer) return;
    while (writer->isBusy() && !writer->hasEnded()) runOnePass(notifier);
}

// The base ignores end notices; UTCommandListener overrides this to detect when both of a
// command's outputs have ended.
void CommonIOListener::onInputAtEnd(GenericIOInputListener*) {}

// ---------------------------------------------------------------------------
// StdIOListener
// ---------------------------------------------------------------------------

StdIOListener::StdIOListener() : StdIOListener(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO) {}

StdIOListener::StdIOListener(UTHandle in, UTHandle out, UTHandle err) {
    _streams = (Streams*)gen_calloc_checked(1, sizeof(Streams));
    // A stream is created only for a real descriptor, and every method below checks its stream for
    // null, so for a missing stream writes do nothing and reads return 0.
    if (in != UT_NO_HANDLE) _streams->in = new GenericIOInputListener(in, this, false);
    if (out != UT_NO_HANDLE) _streams->out = new GenericIOOutputWriter(out, this, false);
    if (err != UT_NO_HANDLE) _streams->err = new GenericIOOutputWriter(err, this, false);
}

StdIOListener::~StdIOListener() {
    delete _streams->in;
    delete _streams->out;
    delete _streams->err;
    gen_free(_streams);
}

void StdIOListener::writeTo(GenericIOOutputWriter* writer, const void* data, i32 length) {
    // Without a writer the data are dropped silently.
    if (writer) writer->write(data, length);
}

void StdIOListener::writeToAndWait(GenericIOOutputWriter* writer, const void* data, i32 length, bool runLoop) {
    if (!writer) return;
    // With runLoop the data are queued and event-loop passes run until the writer is done;
    // otherwise the writer's own blocking write is used.
    if (runLoop) {
        writer->write(data, length);
        waitForWriter(writer);
    } else {
        writer->writeBlocking(data, length);
    }
}

void StdIOListener::writeString(const char* text) {
    if (text) writeTo(_streams->out, text, (i32)strlen(text));
}

void StdIOListener::writeData(const void* data, i32 length) {
    writeTo(_streams->out, data, length);
}

void StdIOListener::writeStringAndWait(const char* text, bool runLoop) {
    if (text) writeDataAndWait(text, (i32)strlen(text), runLoop);
}

void StdIOListener::writeDataAndWait(const void* data, i32 length, bool runLoop) {
    writeToAndWait(_streams->out, data, length, runLoop);
}

void StdIOListener::writeStderrString(const char* text) {
    if (text) writeTo(_streams->err, text, (i32)strlen(text));
}

void StdIOListener::writeStderrData(const void* data, i32 length) {
    writeTo(_streams->err, data, length);
}

void StdIOListener::writeStderrStringAndWait(const char* text, bool runLoop) {
    if (text) writeStderrDataAndWait(text, (i32)strlen(text), runLoop);
}

void StdIOListener::writeStderrDataAndWait(const void* data, i32 length, bool runLoop) {
    writeToAndWait(_streams->err, data, length, runLoop);
}

int StdIOListener::outputFailure() const {
    // A missing stream reports no failure, and a missing input counts as already at its end.
    return _streams->out ? _streams->out->failure() : 0;
}

int StdIOListener::inputFailure() const {
    return _streams->in ? _streams->in->readFailure() : 0;
}

int StdIOListener::finishOutput() {
    return _streams->out ? _streams->out->finish() : 0;
}

bool StdIOListener::inputAtEnd() {
    return _streams->in ? _streams->in->atEnd() : true;
}

void StdIOListener::setInputReady(bool ready) {
    if (_streams->in) _streams->in->setReady(ready);
}

bool StdIOListener::onInput(GenericIOInputListener* listener, const char* data, i32 length) {
    // Every delivery is accepted: data that no blocking read took go to handleInput.
    if (!CommonIOListener::onInput(listener, data, length)) handleInput(data, length);
    return true;
}

i32 StdIOListener::readStdin(void* buffer, i32 size, bool runLoop) {
    if (!_streams->in) return 0;
    // The non-looping path asks the reader directly and does not use the pending-read record.
    return runLoop ? readBlocking(_streams->in, buffer, size) : _streams->in->read(buffer, size);
}

// ---------------------------------------------------------------------------
// UTCommandListener
// ---------------------------------------------------------------------------

UTCommandListener::UTCommandListener() {
    // The braces apply the member initializers of Parts, so every pointer is null and logging is
    // off until attach or setLogFile change them.
    _parts = new Parts{};
}

UTCommandListener::~UTCommandListener() {
    // The readers and the writer are deleted before the command whose handles they were built on.
    delete _parts->out;
    delete _parts->err;
    delete _parts->in;
    delete _parts->command;
    gen_output_close(&_parts->log);
    delete _parts;
}

bool UTCommandListener::attach(UTCommand* command) {
    // A command that is not executing is refused, and nothing is kept from it.
    if (!command || !command->isExecuting()) return false;
    _parts->command = command;
    // A reader or writer is made only for each pipe the command actually has.
    if (command->stdoutHandle()) _parts->out = new GenericIOInputListener(command->stdoutHandle()->osHandle(), this, true);
    if (command->stderrHandle()) _parts->err = new GenericIOInputListener(command->stderrHandle()->osHandle(), this, true);
    if (command->stdinHandle()) _parts->in = new GenericIOOutputWriter(command->stdinHandle()->osHandle(), this, true);
    command->stopWaitingForOutput();
    return true;
}

void UTCommandListener::setLogFile(bool on, const char* path) {
    // A request that matches the current state does nothing, so turning logging on twice keeps the
    // first file and ignores the second path.
    if (on == _parts->logging) return;
    if (on) {
        // If the file cannot be opened, logging stays off.
        if (!gen_output_open(&_parts->log, path, "the command input log")) return;
        _parts->logging = true;
    } else {
        gen_output_close(&_parts->log);
        _parts->logging = false;
    }
}

void UTCommandListener::logData(const void* data, i32 length) {
    if (!_parts->logging || !data || length <= 0) return;
    gen_output_write(&_parts->log, data, (size_t)length);
}

void UTCommandListener::writeString(const char* text) {
    if (text) writeData(text, (i32)strlen(text));
}

void UTCommandListener::writeData(const void* data, i32 length) {
    // Without an input pipe nothing is written and nothing is logged.
    if (!_parts->in) return;
    // The data are logged before the write starts.
    logData(data, length);
    _parts->in->write(data, length);
}

void UTCommandListener::writeStringAndWait(const char* text, bool runLoop) {
    if (text) writeDataAndWait(text, (i32)strlen(text), runLoop);
}

void UTCommandListener::writeDataAndWait(const void* data, i32 length, bool runLoop) {
    if (!_parts->in) return;
    logData(data, length);
    if (runLoop) {
        _parts->in->write(data, length);
        waitForWriter(_parts->in);
    } else {
        _parts->in->writeBlocking(data, length);
    }
}

bool UTCommandListener::inputAtEnd() {
    // Either output ending is enough: if standard output has ended this is true even while
    // standard error still runs, and with no pipes at all it is false.
    if (_parts->out && _parts->out->atEnd()) return true;
    return _parts->err ? _parts->err->atEnd() : false;
}

void UTCommandListener::setInputReady(bool ready) {
    if (_parts->out) _parts->out->setReady(ready);
    if (_parts->err) _parts->err->setReady(ready);
}

bool UTCommandListener::onInput(GenericIOInputListener* listener, const char* data, i32 length) {
    if (CommonIOListener::onInput(listener, data, length)) return true;
    if (listener == _parts->out) {
        // Standard output goes to handleInput and standard error to handleError; a delivery from
        // any other reader is dropped.
        handleInput(data, length);
    } else if (listener == _parts->err) {
        handleError(data, length);
    }
    return true;
}

void UTCommandListener::onInputAtEnd(GenericIOInputListener*) {
    // The flag makes onFinished run only once, and only after every reader that exists has reached
    // its end.
    if (_finished) return;
    if (_parts->out && !_parts->out->atEnd()) return;
    if (_parts->err && !_parts->err->atEnd()) return;
    _finished = true;
    onFinished();
}

// Does nothing by default; subclasses override it to react when the command's output is complete.
void UTCommandListener::onFinished() {}

i32 UTCommandListener::readFrom(GenericIOInputListener* listener, void* buffer, i32 size, bool runLoop) {
    if (!listener) return 0;
    // A null listener reads nothing and returns 0.
    return runLoop ? readBlocking(listener, buffer, size) : listener->read(buffer, size);
}

i32 UTCommandListener::readStdout(void* buffer, i32 size, bool runLoop) {
    return readFrom(_parts->out, buffer, size, runLoop);
}

i32 UTCommandListener::readStderr(void* buffer, i32 size, bool runLoop) {
    return readFrom(_parts->err, buffer, size, runLoop);
}
