// A JSON value made piece by piece, in the order of its text: into a value
// tree (JsTreeOut) or straight into its text (JsTextOut), which is handed on
// in pieces of bounded size as it is made. One conversion of a record serves
// both, and the text of a value of any size is written without its tree:
// only the pieces handed over at once (a list element, say) are trees.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/gen_types.h"
#include "formats/json/js_value.h"

class JsOut {
public:
    JsOut() = default;
    virtual ~JsOut() = default;
    JsOut(const JsOut&) = delete;
    JsOut& operator=(const JsOut&) = delete;
    // Opens an object or an array as the next value (begin: an object when
    // object is true).
    void beginObject() { begin(true); }
    void beginArray() { begin(false); }
    virtual void begin(bool object) = 0;
    // The name of the next member of the object open (the caller's, until
    // its value follows).
    virtual void name(const char* name) = 0;
    // v as the next value (taken; null is written as null).
    virtual void value(JsValue* v) = 0;
    // Closes the object or array opened last.
    virtual void end() = 0;

    // A member: name, then v (taken).
    void member(const char* member_name, JsValue* v) {
        name(member_name);
        value(v);
    }
    // Each member of obj (taken) as a member of the object open, in order.
    void members(JsValue* obj);
};

// Makes a tree: what JsValue_New... and JsValue_ObjAdd/ArrAdd would make.
class JsTreeOut : public JsOut {
public:
    JsTreeOut() = default;
    ~JsTreeOut() override;

    void begin(bool object) override;
    void name(const char* name) override;
    void value(JsValue* v) override;
    void end() override;
    // The value made (the caller owns it); null when none was.
    JsValue* take();

private:
    // Puts v in its place (freed when it has none); false then.
    bool place(JsValue* v);
    void open(JsValue* container);

    JsValue* m_root = nullptr;
    // The containers open, innermost last (null: one that had no place, all
    // that goes into it is dropped).
    std::vector<JsValue*> m_open;
    const char* m_name = nullptr;  // the next member's name (the caller's)
};

// Writes the text that JsValue_WritePretty(indent, depth, tight) writes of
// the same value (JsValue_Write's with indent 0, depth 0, tight false),
// handing it to emit in pieces of at most kBlock bytes, so that the text
// takes no more memory than that however long it is. Once emit has failed
// (returned false) nothing more is handed to it.
class JsTextOut : public JsOut {
public:
    static constexpr size_t kBlock = 64 * 1024;
    using Emit = bool (*)(void* context, const char* bytes, size_t count);

    JsTextOut(Emit emit, void* context, i32 indent = 0, i32 depth = 0, bool tight = false);
    // Hands on what is left (finish).
    ~JsTextOut() override;

    void begin(bool object) override;
    void name(const char* name) override;
    void value(JsValue* v) override;
    void end() override;
    // Hands on what is left; false when emit failed at any time.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> m;
};
