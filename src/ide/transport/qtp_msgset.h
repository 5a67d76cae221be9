// Message sets: the field-list language of message spec strings, in which
// every message's fields are written; the field-name dictionary of binary
// sets; and QTPGeneratedSet, the table-driven base of the message-set
// classes: it writes and reads message bodies (binary or ascii) from those
// field lists, logs "SEND: ", "RECV: " and
// "REPLY: " lines, and runs the send routine and the receive dispatch.
//
// Spec strings: field specs each followed by one space, "| " between the
// request and the reply fields. A field spec is name ':' type:
//   %u1% %u2% %u4% %u8%   unsigned numbers      %num%  32-bit number (ascii)
//   %str%                 text, may be absent   %fn%   file name (made absolute)
//   {a:%u4% b:%str% }     nested record         {}     entity id (TCS_ID)
//   *(count)[%str%]       star array of a type or a {record}, counted by the
//                         earlier field count
//   %dar%(count, %u4%)    counted array of %u1%, %u4% or %u8%
//   [%str%]               list of texts without a count (ascii)
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gen_types.h"
#include "ide/tcs/tcs_id.h"
#include "ide/transport/qtp_endpoint.h"

enum class QTPFieldType { U1, U2, U4, U8, Num, Str, FileName, Record, Opaque, Star, Dar, StrList };

struct QTPRecordForm;

// One field of a spec string.
struct QTPSpecField {
    std::string name;
    QTPFieldType type = QTPFieldType::U4;
    std::vector<QTPSpecField> fields;        // Record; the element record of a Star
    std::unique_ptr<QTPSpecField> element;   // Star: the element (its name is empty)
    std::string countField;                  // Star, Dar
    // Star, Dar: the place of the count field in the same field list (-1:
    // none there).
    i32 countIndex = -1;
    int elementSize = 0;                     // Dar: 1, 4 or 8
    // Record: the form that every record of these fields read from a
    // message shares (made by qtp_spec_parse).
    std::shared_ptr<QTPRecordForm> form;
    // The field's tag in the dictionary `tagDictionary` (set by the message
    // set whose tables these fields are; null: look the name up).
    i32 tag = -1;
    const void* tagDictionary = nullptr;
};

struct QTPSpecMessage {
    std::vector<QTPSpecField> request;
    std::vector<QTPSpecField> reply;
    bool hasReplyPart = false;
};

// Parses a spec string; false with a description of the first error.
bool qtp_spec_parse(const char* spec, QTPSpecMessage* out, std::string* error);

// Every distinct field name of the specs of the rows, sorted byte-wise.
std::vector<std::string> qtp_spec_dictionary(const QTPMessageEntry* const* tables, const i32* counts, int n);

// A field value: a number, a text (absent or not), a record of named
// values, a list of values, a packed array of numbers, or an entity id.
//
// What a value read from a message costs is what it carries: the elements
// of a counted (%dar%) array stay one packed array, and the records of a
// list share the names of their fields (their form) and hold only the
// fields that the message has.
struct QTPValue {
    enum Kind : u8 { Number, Text, Record, List, Entity, Packed };
    Kind kind = Number;
    bool absent = false;  // Text: the absent string
    // Packed: the size of an element (1, 2, 4 or 8). Record: kSparse and
    // the fields it holds (bit i: the form's field i), or 0 when it holds
    // every field of its form.
    u64 number = 0;
    std::string text;  // Packed: the elements, numbers of the host
    // List: the elements. Record: the values of its fields, in the order of
    // their names in the form.
    std::vector<QTPValue> items;
    std::shared_ptr<QTPRecordForm> form;  // Record: the names of its fields
    TCS_ID entity;

    // A record that holds only some fields of its form (at most 63).
    static constexpr u64 kSparse = u64(1) << 63;

    static QTPValue num(u64 v);
    static QTPValue str(const char* s);  // null: absent
    static QTPValue record();
    static QTPValue list();
    // A packed array of count elements of size bytes (1, 2, 4 or 8) each.
    static QTPValue packed(const void* elements, size_t count, int size);

    // Record fields: the named field (added when missing) / null when missing.
    QTPValue& operator[](const char* name);
    void add(const std::string& name, QTPValue v);
    // A record read from a message gives the value a field has when the
    // message lacks it (zero, absent or empty): find is null only for a name
    // that the record's fields do not have.
    const QTPValue* find(const char* name) const;
    // Whether the record holds a value of its own for the field: a record
    // read from a message holds the numbers, records and arrays that the
    // message has and the texts that are not absent.
    bool has(const char* name) const;
    // The name of one of the record's values (an element of items).
    const std::string& nameOf(const QTPValue& value) const;
    // A record that holds only some fields is made to hold them all.
    void makeDense();
    // A field that must be there: a name the record lacks is a misspelling
    // and fails loudly (qtp_field_name_error); the result is then a zero.
    const QTPValue& at(const char* name) const;
    u64 numberOf(const char* name) const;
    // The text of a field that must be there; null when absent.
    const char* textOf(const char* name) const;

    // List or Packed: the number of elements, and element i as a number.
    size_t count() const;
    u64 element(size_t i) const;
    // The elements of a List of numbers or of a Packed array.
    std::vector<u64> numbers() const;
};

// The names of a record's fields and the value each field has where a
// record read from a message lacks it. A form never changes once records
// use it: a record that gains a field moves to the form of its names and
// that one (extended), which every record that gains the same names in the
// same order shares.
struct QTPRecordForm {
    std::vector<std::string> names;
    std::vector<QTPValue> zeros;  // parallel to names
    i32 indexOf(const char* name) const;
    // The form of these names and then name (made once, kept with this one).
    std::shared_ptr<QTPRecordForm> extended(const std::string& name);

private:
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::shared_ptr<QTPRecordForm>>> m_extensions;
};

// A record field named that is not in its message's field list: an assert
// in debug builds, an error message in release builds.
void qtp_field_name_error(const char* what, const char* name);

class QTPGeneratedSet : public QTPSpecClass {
public:
    enum BodyForm { Binary, Ascii };

    // Tables sorted by name byte-wise; they must outlive the set. Rows whose
    // spec fails to parse are treated as messages without fields (the
    // error goes to the message output as a warning).
    QTPGeneratedSet(const char* group, const char* role, BodyForm form, const QTPMessageEntry* receive, i32 receive_count,
                    const QTPMessageEntry* send, i32 send_count);
    ~QTPGeneratedSet() override;

    i32 defaultLocalRN() override { return 1; }
    i32 defaultRemoteRN() override { return 2; }
    void handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;
    void handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index) override;

    // The send routine of the named send row: the request fields in a record
    // (missing fields are written as 0 or absent; a field the message does
    // not have fails loudly, qtp_field_name_error). A one-way message is sent
    // and waited for when wait is set, else only queued (and written at once
    // as far as the socket takes it, see setFlushOnSend); a message with a
    // reply always waits and fills *reply (cleared first). false when the
    // send failed (see status).
    bool sendNamed(const char* name, const QTPValue& request, bool wait, RetryHandler** rt, QTPStatus* status,
                   QTPValue* reply = nullptr);
    // Reads the reply r to a request of send row index into *reply (when
    // given) and logs it: false, with the status set, for an error reply
    // (errorReplyField), whose text *reply then holds under that field.
    bool takeReply(i32 index, QTPMessage* r, QTPValue* reply, QTPStatus* status);

    // The handler operation of receive row index: the request fields, and
    // the reply fields (zeroed) to fill.
    virtual void handleMessage(i32 index, const QTPValue& request, QTPValue* reply) = 0;
    // Receive row index arrived in a form that cannot be taken (why says
    // what and names the field): it takes no effect, and a reply it has
    // holds zeros. A warning unless a set tells its peer its own way. A
    // list or counted array whose count says more elements than it carries,
    // and a count field that the message lacks where its list has elements
    // or that says another number than the list has, make a form that
    // cannot be taken.
    virtual void refuseMessage(i32 index, const std::string& why);
    // What names element i of a list in the reasons (a place
    // "\"list\"[i]" is followed by " (\"LABEL\")"); empty: nothing.
    virtual std::string elementLabel(const QTPSpecField& /*list*/, const QTPValue& /*element*/) const {
        return std::string();
    }

    // The text field, a name of the set's dictionary that no reply carries,
    // that holds what an error reply says (null: the set's error replies
    // say nothing). An error reply stands in for a reply that could not be
    // sent (QTPSpecClass::writeErrorReply): it holds this field alone, so a
    // reader of the message's reply fields finds each absent (zero, like
    // the reply of a refused message). sendNamed reads it: a reply that
    // holds it fails the send, the text in the reply record under the
    // field's name.
    virtual const char* errorReplyField() const { return nullptr; }
    void writeErrorReply(QTPMessage* error_reply, u32 kind, i32 index, const std::string& text) override;

    // "<group>_<role>_Impl".
    const char* className() const { return m_class_name.c_str(); }
    const std::vector<std::string>& dictionary() const { return m_parsed->dict; }
    // Own dictionary index of a field name, -1 when not in the dictionary.
    i32 tagOf(const std::string& name) const;
    // The same for a field of the set's tables (looked up once).
    i32 tagOf(const QTPSpecField& f) const;
    const QTPSpecMessage& receiveSpec(i32 index) const { return m_parsed->recv[size_t(index)]; }
    const QTPSpecMessage& sendSpec(i32 index) const { return m_parsed->send[size_t(index)]; }

    // Body writing and reading (also used directly by tests and tools).
    // Reading: peer true translates own tags through the peer tag map.
    void writeFields(QTPMessage* m, const std::vector<QTPSpecField>& fields, const QTPValue& record);
    void readFields(QTPMessage* m, const std::vector<QTPSpecField>& fields, QTPValue* record, bool peer);
    static void logFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record);
    // The field text of the set's SEND, RECV and REPLY lines (logFields
    // unless a set prints some fields its own way).
    virtual void logMessageFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
        logFields(log, fields, record);
    }
    // An "{}" field in a binary body: an entity id of four words unless a
    // set gives some of its "{}" fields another form.
    virtual void putOpaque(QTPMessage* m, const QTPSpecField& f, i32 tag, const QTPValue& v);
    virtual void getOpaque(QTPMessage* m, const QTPSpecField& f, i32 tag, QTPValue* v);
    // A record with every field zero or absent.
    static QTPValue zeroed(const std::vector<QTPSpecField>& fields);

protected:
    // On: a one-way message sent without waiting is written at once after it
    // is queued, as far as the socket takes it without blocking (as a reply
    // is), so that what answers a request leaves with it and a peer that has
    // gone is found at once; a failed write is in the send's status. Off (the
    // default): it is only queued, and leaves with the next write.
    void setFlushOnSend(bool on) { m_flush_on_send = on; }
    // Frees the request of the message being handled (handleMessage's
    // request is empty then): a handler that has taken what it needs from a
    // long request calls it before it acts, so that the request does not
    // stay beside what was made of it.
    void releaseRequest();

private:
    void putBinary(QTPMessage* m, const QTPSpecField& f, i32 tag, const QTPValue& v, const QTPValue& record);
    // Reads a field into *v, a new value (its zero when missing): whether
    // the message has it (a text: whether it is there and not absent).
    bool getBinary(QTPMessage* m, const QTPSpecField& f, i32 tag, QTPValue* v, bool peer);
    // The record of f (whose form its parse made) with the fields that the
    // message has.
    void readPresent(QTPMessage* m, const QTPSpecField& f, QTPValue* record, bool peer);
    void putAscii(QTPMessage* m, const QTPSpecField& f, const char* name, const QTPValue& v);
    // Whether the message has the field, for numbers and texts (the others:
    // true).
    bool getAscii(QTPMessage* m, const QTPSpecField& f, const char* name, QTPValue* v);
    // Element i of list f was just read: a reason found in it is said at its
    // place (before: whether the message was noted malformed before it).
    void placeInList(QTPMessage* m, bool before, const QTPSpecField& f, size_t i, const QTPValue& element) const;
    i32 readTag(const QTPSpecField& f, bool peer) const;
    // Handles receive row index (checked already): reads the request, logs
    // it, calls handleMessage and writes and logs the reply.
    void dispatchReceived(QTPMessage* message, QTPMessage* reply, i32 index, bool binary);
    // Send row index could not be queued and its sender asked for no
    // status: said here, once per message of the set (a peer that does not
    // read would have every later one said too). A connection that is down
    // is told of by its loss.
    void noteUnsent(i32 index, const QTPStatus& st);
    // One "RECV: " or "REPLY: " line of a logged row.
    void logRow(QTPLog* log, const char* direction, const QTPMessageEntry& row,
                const std::vector<QTPSpecField>& fields, const QTPValue& record);

    // What a set makes of its tables: the parsed field lists of its rows and
    // the dictionary. It never changes, so every set of the same tables
    // shares one (a service makes a set per connection).
    struct Parsed {
        std::vector<std::string> dict;
        std::vector<const char*> dictPtrs;
        std::vector<QTPSpecMessage> recv;
        std::vector<QTPSpecMessage> send;
    };
    static std::shared_ptr<const Parsed> parsedTables(BodyForm form, const QTPMessageEntry* receive,
                                                      i32 receive_count, const QTPMessageEntry* send, i32 send_count);

    BodyForm m_form;
    std::string m_class_name;
    QTPValue* m_request = nullptr;  // of the message being handled
    std::shared_ptr<const Parsed> m_parsed;
    std::vector<bool> m_unsent_said;  // per send row: noteUnsent said it
    bool m_flush_on_send = false;
};
