// Message sets: spec-string parser, dictionary, table-driven bodies.
#include "ide/transport/qtp_msgset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/kitel.h"
#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_body.h"
#include "ide/transport/qtp_retry.h"

// ---------------------------------------------------------------------------
// Spec-string parser
// ---------------------------------------------------------------------------

namespace {

// Recursive-descent parser over a spec string such as "a:%u4% r:{x:%u1% y:%str%} | ok:%u4%".
// Fields are separated only by spaces, and p moves forward through the text as it is consumed.
struct Parser {
    const char* p;
    std::string* err;

    void skip() {
        while (*p == ' ') p++;
    }
    // Only the first failure is kept, followed by up to 20 characters from where parsing stopped.
    // It always returns false, so a caller can write return fail(...).
    bool fail(const char* what) {
        if (err && err->empty()) *err = std::string(what) + " at \"" + std::string(p).substr(0, 20) + "\"";
        return false;
    }
    // The text must match exactly at p; p moves only when it does.
    bool eat(const char* s) {
        size_t n = strlen(s);
        if (strncmp(p, s, n) != 0) return false;
        p += n;
        return true;
    }
    // A name runs up to any delimiter character, so a comma between fields ends the name empty and
    // gives "field name expected".
    bool ident(std::string* out) {
        const char* s = p;
        while (*p && *p != ':' && *p != ' ' && *p != ')' && *p != ',' && *p != '}' && *p != '|' && *p != '(' &&
               *p != '[' && *p != ']')
            p++;
        out->assign(s, size_t(p - s));
        return !out->empty();
    }
    bool scalar(QTPSpecField* f) {
        static const struct {
            const char* text;
            QTPFieldType type;
        } kTypes[] = {{"%u1%", QTPFieldType::U1},  {"%u2%", QTPFieldType::U2},   {"%u4%", QTPFieldType::U4},
                      {"%u8%", QTPFieldType::U8},  {"%num%", QTPFieldType::Num}, {"%str%", QTPFieldType::Str},
                      {"%fn%", QTPFieldType::FileName}};
        for (const auto& t : kTypes)
            if (eat(t.text)) {
                f->type = t.type;
                return true;
            }
        return false;
    }
    // Fields up to '}' (inside a record) or the end / '|' (top level).
    bool fields(std::vector<QTPSpecField>* out, bool inRecord) {
        while (true) {
            skip();
            // A record ends at its '}' and the top level ends at the end of the text or at '|'. A
            // stray '}' at the top level is not an end, so it fails as a field name.
            if (inRecord && *p == '}') return true;
            if (!inRecord && (*p == 0 || *p == '|')) return true;
            // Only inside a record can the text run out; that means a '}' is missing.
            if (*p == 0) return fail("missing '}'");
            QTPSpecField f;
            if (!ident(&f.name)) return fail("field name expected");
            if (!eat(":")) return fail("':' expected");
            if (!type(&f)) return false;
            out->push_back(std::move(f));
        }
    }
    bool type(QTPSpecField* f) {
        if (scalar(f)) return true;
        if (eat("{")) {
            skip();
            // "{}" (spaces allowed inside) is an opaque entity field, not an empty record.
            if (eat("}")) {
                f->type = QTPFieldType::Opaque;
                return true;
            }
            f->type = QTPFieldType::Record;
            if (!fields(&f->fields, true)) return false;
            // fields() returned true inside the record only at '}', so this step passes over that
            // brace.
            p++;  // '}'
            return true;
        }
        if (eat("*(")) {
            f->type = QTPFieldType::Star;
            // The form is "*(count)[element]", with no spaces allowed between ")" and "[".
            // countField names a sibling field that holds the element count.
            if (!ident(&f->countField) || !eat(")[")) return fail("star array: \"(count)[\" expected");
            f->element = std::make_unique<QTPSpecField>();
            if (!type(f->element.get())) return false;
            // Lists of lists are refused. The element may be a scalar, a record or an opaque
            // field.
            if (f->element->type == QTPFieldType::Star || f->element->type == QTPFieldType::Dar ||
                f->element->type == QTPFieldType::StrList)
                return fail("star array: unsupported element type");
            skip();
            if (!eat("]")) return fail("star array: ']' expected");
            return true;
        }
        if (eat("%dar%(")) {
            f->type = QTPFieldType::Dar;
            skip();
            if (!ident(&f->countField) || !eat(",")) return fail("%dar%: \"(count, \" expected");
            skip();
            QTPSpecField e;
            if (!scalar(&e)) return fail("%dar%: element type expected");
            // Only 1-, 4- and 8-byte elements are accepted. %u2%, %num% and texts are refused here
            // even though scalar() reads them.
            if (e.type == QTPFieldType::U1)
                f->elementSize = 1;
            else if (e.type == QTPFieldType::U4)
                f->elementSize = 4;
            else if (e.type == QTPFieldType::U8)
                f->elementSize = 8;
            else
                return fail("%dar%: element type must be %u1%, %u4% or %u8%");
            skip();
            if (!eat(")")) return fail("%dar%: ')' expected");
            return true;
        }
        // A string list must be written exactly "[%str%]", with no spaces inside.
        if (eat("[%str%]")) {
            f->type = QTPFieldType::StrList;
            return true;
        }
        return fail("unknown type");
    }
};

// Names are taken from every nesting level, including the fields of list elements; duplicates are
// kept here and removed by the caller.
void collectNames(const std::vector<QTPSpecField>& fields, std::vector<std::string>* out) {
    for (const QTPSpecField& f : fields) {
        out->push_back(f.name);
        collectNames(f.fields, out);
        if (f.element) collectNames(f.element->fields, out);
    }
}

QTPValue zeroOf(const QTPSpecField& f);

// The forms of the records of the fields (inner ones first: their zeros are
// records of their own form).
void makeForms(std::vector<QTPSpecField>* fields) {
    for (QTPSpecField& f : *fields) {
        // A field gets a form when it is a record, or when it is a star array whose element is a
        // record. %dar% and string lists have no element, so they are skipped.
        QTPSpecField* record = f.type == QTPFieldType::Record ? &f : f.element.get();
        if (!record || record->type != QTPFieldType::Record) continue;
        // Inner records are done first, so that zeroOf on an inner record field gives a sparse
        // zero of that inner form.
        makeForms(&record->fields);
        auto form = std::make_shared<QTPRecordForm>();
        // Names and zeros follow the field order, so a name's index in the form equals its place
        // among the fields.
        for (const QTPSpecField& inner : record->fields) {
            form->names.push_back(inner.name);
            form->zeros.push_back(zeroOf(inner));
        }
        record->form = std::move(form);
    }
}

// Each list's count field, by its place among the fields of its record.
void linkCounts(std::vector<QTPSpecField>* fields) {
    for (QTPSpecField& f : *fields) {
        // Nested records and element records are linked inside their own field lists, because a
        // count field is looked up among siblings only.
        linkCounts(&f.fields);
        if (f.element) linkCounts(&f.element->fields);
        if (f.countField.empty()) continue;
        // With several siblings of the same name, the last one becomes the count. A count name
        // that matches no sibling leaves countIndex unchanged.
        for (size_t i = 0; i < fields->size(); i++)
            if ((*fields)[i].name == f.countField) f.countIndex = i32(i);
    }
}

}  // namespace

bool qtp_spec_parse(const char* spec, QTPSpecMessage* out, std::string* error) {
    *out = QTPSpecMessage();
    if (error) error->clear();
    // A null spec is a valid message with no fields and no reply part.
    if (!spec) return true;
    Parser ps{spec, error};
    if (!ps.fields(&out->request, false)) return false;
    // The request stopped at '|', so a reply part follows; the reply's own fields() stops only at
    // the end of the text or at another '|'.
    if (*ps.p == '|') {
        ps.p++;
        out->hasReplyPart = true;
        if (!ps.fields(&out->reply, false)) return false;
        if (*ps.p) return ps.fail("second '|'");
    }
    // Forms and count links are made only after both parts parse. On failure *out keeps whatever
    // was parsed up to then.
    makeForms(&out->request);
    makeForms(&out->reply);
    linkCounts(&out->request);
    linkCounts(&out->reply);
    return true;
}

std::vector<std::string> qtp_spec_dictionary(const QTPMessageEntry* const* tables, const i32* counts, int n) {
    std::vector<std::string> names;
    for (int t = 0; t < n; t++) {
        for (i32 i = 0; i < counts[t]; i++) {
            QTPSpecMessage m;
            // Rows whose spec does not parse add no names and are skipped without a warning.
            if (!qtp_spec_parse(tables[t][i].spec, &m, nullptr)) continue;
            collectNames(m.request, &names);
            collectNames(m.reply, &names);
        }
    }
    // Names are sorted with strcmp, the same byte order that dictionaryIndex searches with, so a
    // name's tag is its place in this list.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    // Duplicates are removed so each name gets one tag. Example: names b, a, b give ["a", "b"],
    // with tag 0 for a and 1 for b.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

QTPValue QTPValue::num(u64 v) {
    QTPValue r;
    // Only the number is set; the kind stays the default one.
    r.number = v;
    return r;
}

QTPValue QTPValue::str(const char* s) {
    QTPValue r;
    r.kind = Text;
    // A null text gives an absent value, which differs from ""; the log prints both as "".
    r.absent = s == nullptr;
    if (s) r.text = s;
    return r;
}

QTPValue QTPValue::record() {
    QTPValue r;
    r.kind = Record;
    return r;
}

QTPValue QTPValue::list() {
    QTPValue r;
    r.kind = List;
    return r;
}

QTPValue QTPValue::packed(const void* elements, size_t count, int size) {
    QTPValue r;
    r.kind = Packed;
    // number holds the element size and text holds count * size raw bytes. A null pointer or a
    // zero count keeps the size but no bytes.
    r.number = u64(size);
    if (elements && count) r.text.assign(static_cast<const char*>(elements), count * size_t(size));
    return r;
}

i32 QTPRecordForm::indexOf(const char* name) const {
    // Linear search; with duplicate names the first one wins.
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name) return i32(i);
    return -1;
}

namespace {

// The place in a sparse record's values of field `at`, -1 when it lacks it.
i64 sparsePlace(u64 mask, i32 at) {
    // A sparse record stores only the fields whose bits are set, in field order, so a field's
    // place is the number of set bits below it. Example: mask 0b1011 and at 3 give popcount(0b011)
    // = 2, so items[2]; at 2 has its bit clear and gives -1. Indexes of 63 and above always give
    // -1.
    if (at >= 63 || !(mask & (u64(1) << at))) return -1;
    return std::popcount(mask & ((u64(1) << at) - 1));
}

}  // namespace

void QTPValue::makeDense() {
    // Only a sparse record with a form is changed; for any other value this does nothing.
    if (kind != Record || !(number & kSparse) || !form) return;
    std::vector<QTPValue> all;
    all.reserve(form->names.size());
    size_t next = 0;
    for (size_t i = 0; i < form->names.size(); i++)
        all.push_back(sparsePlace(number, i32(i)) >= 0 ? std::move(items[next++]) : form->zeros[i]);
    items = std::move(all);
    // Clearing number drops the sparse flag and the mask, so the record now holds one value for
    // each name of its form.
    number = 0;
}

QTPValue& QTPValue::operator[](const char* name) {
    kind = Record;
    if (form) {
        const i32 at = form->indexOf(name);
        if (at >= 0) {
            makeDense();
            // A known name gives a reference to its stored value after the record is made dense,
            // so writing through the reference changes the record.
            if (size_t(at) < items.size()) return items[size_t(at)];
        }
    }
    // An unknown name is appended with a default value, which extends the record's form, and a
    // reference to the new item is returned.
    add(name, QTPValue());
    return items.back();
}

std::shared_ptr<QTPRecordForm> QTPRecordForm::extended(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Extensions are remembered for each parent form under its lock, so records that add the same
    // names in the same order share one chain of forms. Each form lives as long as the form it
    // came from.
    for (const auto& e : m_extensions)
        if (e.first == name) return e.second;
    auto next = std::make_shared<QTPRecordForm>();
    next->names = names;
    next->names.push_back(name);
    next->zeros = zeros;
    // The new name's zero is a default value.
    next->zeros.emplace_back();
    m_extensions.emplace_back(name, next);
    return next;
}

void QTPValue::add(const std::string& name, QTPValue v) {
    kind = Record;
    makeDense();
    // Records built field by field start from the form of no names (kept
    // for the program's life, as the forms grown from it).
    static const std::shared_ptr<QTPRecordForm>* noNames = new std::shared_ptr<QTPRecordForm>(
        std::make_shared<QTPRecordForm>());
    if (!form) form = *noNames;
    // A dense record holds a value for each name of its form.
    const i32 at = form->indexOf(name.c_str());
    // An existing name is overwritten in place and the form stays the same.
    if (at >= 0 && size_t(at) < items.size()) {
        items[size_t(at)] = std::move(v);
        return;
    }
    // A new name extends the form by one name and appends one item, so the items keep matching the
    // form's names one to one. Example: adding a then b goes root, then {a}, then {a, b}.
    form = form->extended(name);
    items.push_back(std::move(v));
}

const QTPValue* QTPValue::find(const char* name) const {
    if (!form) return nullptr;
    const i32 at = form->indexOf(name);
    // Null only when the record has no form or the form lacks the name. A known field that the
    // record does not hold gives the form's shared zero.
    if (at < 0) return nullptr;
    if (number & kSparse) {
        const i64 place = sparsePlace(number, at);
        return place >= 0 ? &items[size_t(place)] : &form->zeros[size_t(at)];
    }
    return size_t(at) < items.size() ? &items[size_t(at)] : &form->zeros[size_t(at)];
}

bool QTPValue::has(const char* name) const {
    const QTPValue* v = find(name);
    // True only when the value is stored in the record itself, found by comparing its address with
    // the form's zero. A stored value that equals zero still counts as held.
    return v != nullptr && v != &form->zeros[size_t(form->indexOf(name))];
}

const std::string& QTPValue::nameOf(const QTPValue& value) const {
    static const std::string none;
    // The name is found from the value's address, so only a reference into this record's items
    // gives a name; any other gives "".
    if (!form || &value < items.data() || &value >= items.data() + items.size()) return none;
    size_t place = size_t(&value - items.data());
    if (number & kSparse) {
        // The place-th field that the record holds.
        for (size_t i = 0; i < form->names.size() && i < 63; i++)
            if (sparsePlace(number, i32(i)) == i64(place)) return form->names[i];
        return none;
    }
    return place < form->names.size() ? form->names[place] : none;
}

size_t QTPValue::count() const {
    // A packed value counts its bytes divided by the element size, a list counts its items, and
    // every other kind counts 0.
    if (kind == Packed) return number ? text.size() / size_t(number) : 0;
    return kind == List ? items.size() : 0;
}

u64 QTPValue::element(size_t i) const {
    if (kind != Packed) return kind == List && i < items.size() ? items[i].number : 0;
    const size_t size = size_t(number);
    // An index past the end, or a size of 0, gives 0.
    if (size == 0 || (i + 1) * size > text.size()) return 0;
    const char* at = text.data() + i * size;
    // Elements are copied in the machine's byte order. A 2-byte size is read here although %dar%
    // only makes 1, 4 or 8.
    switch (size) {
        case 1:
            return u8(*at);
        case 2: {
            u16 x;
            memcpy(&x, at, 2);
            return x;
        }
        case 4: {
            u32 x;
            memcpy(&x, at, 4);
            return x;
        }
        case 8: {
            u64 x;
            memcpy(&x, at, 8);
            return x;
        }
        default:  // not an element size
            return 0;
    }
}

std::vector<u64> QTPValue::numbers() const {
    std::vector<u64> out(count());
    for (size_t i = 0; i < out.size(); i++) out[i] = element(i);
    return out;
}

// Builds without NDEBUG stop on the assertion; others report through gen_error and go on.
void qtp_field_name_error(const char* what, const char* name) {
#ifdef NDEBUG
    gen_error("%s: no field named \"%s\"", what, name ? name : "(null)");
#else
    GEN_ASSERT(false, "%s: no field named \"%s\"", what, name ? name : "(null)");
#endif
}

const QTPValue& QTPValue::at(const char* name) const {
    // An unknown name is reported and then read as a default value, so the caller still gets a
    // value back.
    static const QTPValue zero;
    const QTPValue* v = find(name);
    if (!v) {
        qtp_field_name_error("reading a message record", name);
        return zero;
    }
    return *v;
}

u64 QTPValue::numberOf(const char* name) const { return at(name).number; }

const char* QTPValue::textOf(const char* name) const {
    const QTPValue& v = at(name);
    // A non-text or absent value gives null, while an empty text gives "".
    return v.kind == Text && !v.absent ? v.text.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// Generated set
// ---------------------------------------------------------------------------

namespace {

void parseRows(const QTPMessageEntry* rows, i32 count, std::vector<QTPSpecMessage>* out) {
    out->resize(size_t(count > 0 ? count : 0));
    for (i32 i = 0; i < count; i++) {
        std::string err;
        if (!qtp_spec_parse(rows[i].spec, &(*out)[size_t(i)], &err)) {
            // A row whose spec is bad still takes its place in the table as a message with no
            // fields, so indexes keep matching the table's rows.
            gen_warning("message %s: bad spec string: %s", rows[i].name, err.c_str());
            (*out)[size_t(i)] = QTPSpecMessage();
        }
    }
}

// Logged for a field whose name the record's form does not know.
const QTPValue kZero;


}  // namespace

namespace {

QTPValue zeroOf(const QTPSpecField& f) {
    switch (f.type) {
        case QTPFieldType::Str:
        case QTPFieldType::FileName:
            return QTPValue::str(nullptr);
        case QTPFieldType::Record:
            if (f.form) {
                // Every field of the form at its zero.
                QTPValue r = QTPValue::record();
                r.form = f.form;
                r.number = QTPValue::kSparse;
                return r;
            }
            // A record without a form is built dense, one zero value for each field.
            return QTPGeneratedSet::zeroed(f.fields);
        case QTPFieldType::Star:
        case QTPFieldType::Dar:
        case QTPFieldType::StrList:
            return QTPValue::list();
        case QTPFieldType::Opaque: {
            QTPValue v;
            v.kind = QTPValue::Entity;
            // An opaque field's zero is an entity of the default id.
            return v;
        }
        default:
            return QTPValue::num(0);
    }
}

// A reason found inside a field is said at its place: the places around it
// are put in front as the reader leaves them (before: whether the message
// was noted malformed before the field was read).
void placeReason(QTPMessage* m, bool before, const std::string& place) {
    // Only a reason that appeared while this field was read gets the prefix, so each outer scope
    // adds its name as the readers return. Example: an error in element 2 of list xs inside record
    // r reads "\"r\": \"xs\"[2]: ...".
    if (!before && !m->malformed.empty()) m->malformed = place + m->malformed;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The lists of a record read from a message against the fields that count
// them (found: bit i set when the message has field i; a record of more
// fields than the mask holds has them all): a count field that the message
// lacks where its list has elements, or one that says another number than
// its list has, makes the message malformed. Lists that one field counts
// (pairs of arrays) and that differ among themselves are left to what reads
// them as pairs, which refuses them by their lengths.
void checkCounts(QTPMessage* m, const std::vector<QTPSpecField>& fields, const QTPValue& record, u64 found) {
    // Fields at index 64 and above have no bit in found, so they are taken as present.
    auto has = [&](size_t i) { return i >= 64 || (found >> i & 1); };
    auto elements = [&](size_t i) {
        const QTPValue* v = has(i) ? record.find(fields[i].name.c_str()) : nullptr;
        return v ? v->count() : 0;
    };
    // Checking stops at the first reason, so only one count problem is reported.
    for (size_t i = 0; i < fields.size() && m->malformed.empty(); i++) {
        const i32 c = fields[i].countIndex;
        if (c < 0) continue;
        const size_t n = elements(i);
        const bool counted = has(size_t(c));
        // find cannot return null here, because the field's name is in the record's form.
        const u64 said = counted ? record.find(fields[size_t(c)].name.c_str())->number : 0;
        // A list passes when its count field equals its length, or when the count field is missing
        // and the list is empty. Example: n says 3 and xs holds 2 gives "\"n\" says 3 elements but
        // \"xs\" has 2".
        if (counted ? said == n : n == 0) continue;
        bool paired = true;
        // If another list counted by the same field has a different length, the pair is left to
        // its reader and no reason is noted here.
        for (size_t j = 0; j < fields.size(); j++)
            if (j != i && fields[j].countIndex == c) paired = paired && elements(j) == n;
        if (!paired) continue;
        const std::string counter = quoted(fields[size_t(c)].name);
        bmsg_note_malformed(m, counted ? counter + " says " + std::to_string(said) + " elements but " +
                                             quoted(fields[i].name) + " has " + std::to_string(n)
                                       : "missing member " + counter);
    }
}

u64 maskOf(QTPFieldType t, u64 v) {
    // Values are cut to the field's width before they are written as text; %num% is 32 bits wide.
    switch (t) {
        case QTPFieldType::U1:
            return v & 0xFF;
        case QTPFieldType::U2:
            return v & 0xFFFF;
        case QTPFieldType::U4:
        case QTPFieldType::Num:
            return v & 0xFFFFFFFFu;
        default:
            return v;
    }
}

}  // namespace

namespace {

// The index of a name in a dictionary sorted byte-wise, -1 when not in it.
i32 dictionaryIndex(const std::vector<std::string>& dict, const std::string& name) {
    // The dictionary must be sorted with strcmp, as qtp_spec_dictionary sorts it.
    auto it = std::lower_bound(dict.begin(), dict.end(), name, [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    return it != dict.end() && *it == name ? i32(it - dict.begin()) : -1;
}

void setTags(std::vector<QTPSpecField>* fields, const std::vector<std::string>& dict) {
    for (QTPSpecField& f : *fields) {
        f.tag = dictionaryIndex(dict, f.name);
        // The dictionary's address is kept with the tag, so that tagOf can tell whether the tag
        // was found in this set's own dictionary.
        f.tagDictionary = &dict;
        setTags(&f.fields, dict);
        if (f.element) setTags(&f.element->fields, dict);
    }
}

}  // namespace

QTPValue QTPGeneratedSet::zeroed(const std::vector<QTPSpecField>& fields) {
    QTPValue r = QTPValue::record();
    // Built with add, so the record uses forms grown from the shared root rather than the field's
    // own form.
    for (const QTPSpecField& f : fields) r.add(f.name, zeroOf(f));
    return r;
}

std::shared_ptr<const QTPGeneratedSet::Parsed> QTPGeneratedSet::parsedTables(BodyForm form,
                                                                            const QTPMessageEntry* receive,
                                                                            i32 receive_count,
                                                                            const QTPMessageEntry* send,
                                                                            i32 send_count) {
    // Known while a set of those tables lives: tables a caller made for a
    // while (in tests) may be replaced by others at the same place later.
    using Key = std::tuple<BodyForm, const QTPMessageEntry*, i32, const QTPMessageEntry*, i32>;
    static std::mutex lock;
    // Weak entries: a parse lives only while some set holds it, and expired entries are removed on
    // every call, so new tables at an old address are parsed again.
    static std::map<Key, std::weak_ptr<const Parsed>> known;
    const Key key{form, receive, receive_count, send, send_count};
    std::lock_guard<std::mutex> hold(lock);
    std::erase_if(known, [](const auto& entry) { return entry.second.expired(); });
    auto it = known.find(key);
    if (it != known.end())
        if (std::shared_ptr<const Parsed> p = it->second.lock()) return p;
    // Parsing happens while the lock is held, so two sets created at once for the same tables
    // share one parse.
    auto p = std::make_shared<Parsed>();
    parseRows(receive, receive_count, &p->recv);
    parseRows(send, send_count, &p->send);
    if (form == Binary) {
        const QTPMessageEntry* tables[2] = {receive, send};
        i32 counts[2] = {receive_count, send_count};
        p->dict = qtp_spec_dictionary(tables, counts, 2);
        // These pointers refer to the strings in dict, which is not changed afterwards, so they
        // stay valid as long as the Parsed object lives.
        for (const std::string& name : p->dict) p->dictPtrs.push_back(name.c_str());
        // Each field's tag, looked up once rather than for every value read.
        for (auto* rows : {&p->recv, &p->send})
            for (QTPSpecMessage& row : *rows)
                for (auto* part : {&row.request, &row.reply}) setTags(part, p->dict);
    }
    known[key] = p;
    return p;
}

QTPGeneratedSet::QTPGeneratedSet(const char* group, const char* role, BodyForm form, const QTPMessageEntry* receive,
                                 i32 receive_count, const QTPMessageEntry* send, i32 send_count)
    : m_form(form), m_parsed(parsedTables(form, receive, receive_count, send, send_count)) {
    setGroup(group, role, "1", 0);
    m_class_name = std::string(group ? group : "") + "_" + (role ? role : "") + "_Impl";
    if (form == Binary) setDictionary(m_parsed->dictPtrs.data(), i32(m_parsed->dictPtrs.size()));
    setReceiveTable(receive, receive_count);
    setSendTable(send, send_count);
}

QTPGeneratedSet::~QTPGeneratedSet() {}

// A binary search of the dictionary on each call.
i32 QTPGeneratedSet::tagOf(const std::string& name) const { return dictionaryIndex(m_parsed->dict, name); }

i32 QTPGeneratedSet::tagOf(const QTPSpecField& f) const {
    // The stored tag is used only when it was set against this set's dictionary; in every other
    // case the name is looked up again.
    return f.tagDictionary == &m_parsed->dict ? f.tag : tagOf(f.name);
}

i32 QTPGeneratedSet::readTag(const QTPSpecField& f, bool peer) const {
    const i32 own = tagOf(f);
    // For a message from the peer, the set's own tag is mapped into the peer's numbering. A name
    // the set does not know gives -1.
    if (!peer) return own;
    return own < 0 ? -1 : peerTag(own);
}

// ---- binary ----

void QTPGeneratedSet::putBinary(QTPMessage* m, const QTPSpecField& f, i32 tag, const QTPValue& v,
                                const QTPValue& record) {
    switch (f.type) {
        case QTPFieldType::U1:
            // Number fields are cut to their width by the cast.
            bmsg_put_u8(m, tag, u8(v.number));
            break;
        case QTPFieldType::U2:
            bmsg_put_u16(m, tag, u16(v.number));
            break;
        case QTPFieldType::U4:
        case QTPFieldType::Num:
            bmsg_put_u32(m, tag, u32(v.number));
            break;
        case QTPFieldType::U8:
            bmsg_put_u64(m, tag, v.number);
            break;
        case QTPFieldType::Str:
            bmsg_put_string(m, tag, v.kind == QTPValue::Text && !v.absent ? v.text.c_str() : nullptr);
            break;
        case QTPFieldType::FileName: {
            if (v.kind != QTPValue::Text || v.absent) {
                bmsg_put_string(m, tag, nullptr);
            } else {
                // A file name is sent as an absolute path when gen_abs_path gives one, and as
                // written otherwise.
                char* abs = gen_abs_path(v.text.c_str());
                bmsg_put_string(m, tag, abs ? abs : v.text.c_str());
                gen_free(abs);
            }
            break;
        }
        case QTPFieldType::Record: {
            i32 pos = 0;
            // pos marks the start of the record's scope, which bmsg_end_scope closes once its
            // fields have been written.
            bmsg_begin_struct(m, tag, &pos);
            writeFields(m, f.fields, v);
            bmsg_end_scope(m, pos);
            break;
        }
        case QTPFieldType::Opaque:
            putOpaque(m, f, tag, v);
            break;
        case QTPFieldType::Star: {
            // A star array writes no field under its own tag: first a count, then each element,
            // all under the fixed star tags.
            bmsg_put_u32(m, QTP_TAG_STAR_COUNT, u32(v.items.size()));
            for (const QTPValue& e : v.items) putBinary(m, *f.element, QTP_TAG_STAR_ELEMENT, e, record);
            break;
        }
        case QTPFieldType::Dar: {
            // A packed array of the field's element size goes as it is;
            // others (a list of numbers) are packed first.
            if (v.kind == QTPValue::Packed && v.number == u64(f.elementSize)) {
                bmsg_put_counted_array(m, tag, v.text.data(), i32(v.count()), f.elementSize);
                break;
            }
            const size_t n = v.count();
            // A list, or a packed array of another size, is packed again to the field's element
            // size; each element is cut to that width and stored in the machine's byte order.
            std::vector<u8> bytes(n * size_t(f.elementSize));
            for (size_t i = 0; i < n; i++) {
                const u64 x = v.element(i);
                if (f.elementSize == 1)
                    bytes[i] = u8(x);
                else if (f.elementSize == 4) {
                    u32 w = u32(x);
                    memcpy(&bytes[i * 4], &w, 4);
                } else
                    memcpy(&bytes[i * 8], &x, 8);
            }
            bmsg_put_counted_array(m, tag, bytes.data(), i32(n), f.elementSize);
            break;
        }
        case QTPFieldType::StrList:
            // Not a binary form; written as a star array of texts.
            bmsg_put_u32(m, QTP_TAG_STAR_COUNT, u32(v.items.size()));
            for (const QTPValue& e : v.items)
                bmsg_put_string(m, QTP_TAG_STAR_ELEMENT, e.absent ? nullptr : e.text.c_str());
            break;
    }
}

bool QTPGeneratedSet::getBinary(QTPMessage* m, const QTPSpecField& f, i32 tag, QTPValue* v, bool peer) {
    // *v is a new value (a number 0): numbers and texts become their zeros
    // in place, as records of many fields have many of them.
    if (f.type == QTPFieldType::Str || f.type == QTPFieldType::FileName) {
        // Texts start absent, so a text field missing from the message reads as absent rather than
        // "".
        v->kind = QTPValue::Text;
        v->absent = true;
    } else if (f.type != QTPFieldType::U1 && f.type != QTPFieldType::U2 && f.type != QTPFieldType::U4 &&
               f.type != QTPFieldType::Num && f.type != QTPFieldType::U8) {
        *v = zeroOf(f);
    }
    switch (f.type) {
        case QTPFieldType::U1:
        case QTPFieldType::U2:
        case QTPFieldType::U4:
        case QTPFieldType::Num:
        case QTPFieldType::U8:
            // One search: the value is read where findTag leaves the reader
            // (as the bmsg_get_ readers do).
            if (!findTag(m, tag)) return false;
            v->number = f.type == QTPFieldType::U1   ? m->body.getU8()
                        : f.type == QTPFieldType::U2 ? m->body.getU16()
                        : f.type == QTPFieldType::U8 ? m->body.getU64()
                                                     : m->body.getU32();
            return true;
        case QTPFieldType::Str:
        case QTPFieldType::FileName: {
            // The reader returns its own copy of the text, which is freed here once it has been
            // copied into the value.
            char* s = bmsg_get_string(m, tag);
            const bool found = s != nullptr;
            if (found) {
                v->absent = false;
                v->text = s;
            }
            gen_free(s);
            return found;
        }
        case QTPFieldType::Record: {
            QTPBodyScope saved;
            // bmsg_close_struct runs even when the record was not found, so the scope saved here
            // is always restored.
            const bool found = bmsg_open_struct(m, &saved, tag);
            if (found) {
                const bool before = !m->malformed.empty();
                // A field with a form is read sparse, keeping only the fields that are there;
                // without a form, every field is stored.
                if (f.form)
                    readPresent(m, f, v, peer);
                else
                    readFields(m, f.fields, v, peer);
                // A list's element has no name of its own: its list names it.
                if (!f.name.empty()) placeReason(m, before, quoted(f.name) + ": ");
            }
            bmsg_close_struct(m, saved);
            return found;
        }
        case QTPFieldType::Opaque: {
            // Looked for first: a record that lacks it holds no value for it.
            const bool found = bmsg_has_field(m, tag);
            getOpaque(m, f, tag, v);
            return found;
        }
        case QTPFieldType::Star:
        case QTPFieldType::StrList: {
            // A list is there when its count is.
            const bool listed = findTag(m, QTP_TAG_STAR_COUNT) != 0;
            // Without a count field, the list is missing and holds no elements.
            const u32 count = listed ? m->body.getU32() : 0;
            // The count comes from the peer: it may not say more elements
            // than the rest of the scope holds, and room is made only for
            // those that are there (a list grown by doubling would hold up
            // to three times its elements while it moves).
            auto carries = [&](size_t n) {
                bmsg_note_malformed(m, quoted(f.name) + ": a list of " + std::to_string(count) +
                                           " elements that carries " + std::to_string(n));
            };
            // The count is checked against the element fields that are really there before any
            // room is reserved. Example: a count of 1000000 with 3 element fields notes "a list of
            // 1000000 elements that carries 3" and reads none.
            const u32 carried = bmsg_count_fields(m, QTP_TAG_STAR_ELEMENT, count);
            if (carried < count) {
                carries(carried);
                return listed;
            }
            QTPSpecField textField;
            textField.type = QTPFieldType::Str;
            const QTPSpecField& ef = f.type == QTPFieldType::Star ? *f.element : textField;
            // The elements up to the first missing one. A text that is
            // absent is an element (its search cannot tell), so a text is
            // looked for first; other elements are found by reading them.
            const bool text = ef.type == QTPFieldType::Str || ef.type == QTPFieldType::FileName;
            v->items.reserve(count);
            for (u32 i = 0; i < count; i++) {
                // A text element that is not found reads as absent, so the loop first checks that
                // another element field is there.
                if (text && !bmsg_has_field(m, QTP_TAG_STAR_ELEMENT)) break;
                // Read in its place.
                const bool before = !m->malformed.empty();
                v->items.emplace_back();
                // A missing non-text element ends the list. A text element is kept even when it
                // reads as absent.
                if (!getBinary(m, ef, QTP_TAG_STAR_ELEMENT, &v->items.back(), peer) && !text) {
                    v->items.pop_back();
                    break;
                }
                placeInList(m, before, f, i, v->items.back());
                // Reading stops at the first element that makes the message malformed.
                if (!before && !m->malformed.empty()) break;
            }
            // A list that ends early is noted as carrying fewer elements than its count said.
            if (v->items.size() < count) carries(v->items.size());
            return listed;
        }
        case QTPFieldType::Dar: {
            // The elements stay one packed array of their own size.
            i32 count = 0;
            const bool before = !m->malformed.empty();
            void* a = bmsg_get_counted_array(m, tag, &count, f.elementSize);
            // A reason noted by the array reader gets the field's name in front of it.
            placeReason(m, before, quoted(f.name) + ": ");
            *v = QTPValue::packed(a, a ? size_t(count) : 0, f.elementSize);
            gen_free(a);
            return a != nullptr;
        }
    }
    return false;
}

void QTPGeneratedSet::readPresent(QTPMessage* m, const QTPSpecField& f, QTPValue* record, bool peer) {
    *record = QTPValue::record();
    record->form = f.form;
    // A record of more fields than a mask holds keeps them all.
    const bool sparse = f.fields.size() < 63;
    if (sparse) record->number = QTPValue::kSparse;
    u64 found = 0;
    for (size_t i = 0; i < f.fields.size(); i++) {
        const QTPSpecField& inner = f.fields[i];
        QTPValue v;
        const bool there = getBinary(m, inner, readTag(inner, peer), &v, peer);
        // found is kept whether or not the record is sparse, because checkCounts needs it in both
        // cases.
        if (there && i < 64) found |= u64(1) << i;
        // A sparse record skips missing fields, which then read as the form's zeros. A dense
        // record stores them at the zero getBinary left.
        if (!there && sparse) continue;
        if (sparse) record->number |= u64(1) << i;
        record->items.push_back(std::move(v));
    }
    checkCounts(m, f.fields, *record, found);
}

void QTPGeneratedSet::placeInList(QTPMessage* m, bool before, const QTPSpecField& f, size_t i,
                                  const QTPValue& element) const {
    // Only the element during which the reason appeared adds its place. Example: "\"items\"[4]
    // (\"x\"): " when elementLabel gives x.
    if (before || m->malformed.empty()) return;
    std::string place = quoted(f.name) + "[" + std::to_string(i) + "]";
    if (const std::string label = elementLabel(f, element); !label.empty()) place += " (" + quoted(label) + ")";
    placeReason(m, false, place + ": ");
}

// ---- ascii ----

void QTPGeneratedSet::putAscii(QTPMessage* m, const QTPSpecField& f, const char* name, const QTPValue& v) {
    switch (f.type) {
        case QTPFieldType::U1:
        case QTPFieldType::U2:
        case QTPFieldType::U4:
        case QTPFieldType::Num:
            // With no name, the value is written as an array element.
            if (name)
                ascii_put_field_u32(m, name, u32(maskOf(f.type, v.number)));
            else
                ascii_put_u32(m, u32(maskOf(f.type, v.number)));
            break;
        case QTPFieldType::U8:
            if (name)
                ascii_put_field_u64(m, name, v.number);
            else
                ascii_put_u64(m, v.number);
            break;
        case QTPFieldType::Str:
        case QTPFieldType::FileName: {
            const char* s = v.kind == QTPValue::Text && !v.absent ? v.text.c_str() : nullptr;
            // A file name is sent as an absolute path when gen_abs_path gives one, and as written
            // otherwise.
            char* abs = s && f.type == QTPFieldType::FileName ? gen_abs_path(s) : nullptr;
            if (abs) s = abs;
            if (name)
                ascii_put_field_string(m, name, s);
            else
                ascii_put_string(m, s);
            gen_free(abs);
            break;
        }
        case QTPFieldType::Record:
        // In the text form, an opaque field is written as an empty struct, without its entity id.
        case QTPFieldType::Opaque:
            if (name)
                ascii_begin_field_struct(m, name);
            else
                ascii_begin_struct(m);
            if (f.type == QTPFieldType::Record) writeFields(m, f.fields, v);
            ascii_end_struct(m);
            break;
        case QTPFieldType::Star:
        case QTPFieldType::Dar:
        case QTPFieldType::StrList: {
            // %dar% counts its packed elements; star arrays and string lists count their items.
            i32 count = i32(f.type == QTPFieldType::Dar ? v.count() : v.items.size());
            if (name)
                ascii_begin_array(m, name, count);
            else
                ascii_begin_array_value(m, count);
            QTPSpecField num;
            // %dar% elements are written as U8 when 8 bytes wide and as U4 otherwise, including
            // 1-byte elements.
            num.type = f.elementSize == 8 ? QTPFieldType::U8 : QTPFieldType::U4;
            QTPSpecField text;
            text.type = QTPFieldType::Str;
            const QTPSpecField& ef =
                f.type == QTPFieldType::Star ? *f.element : (f.type == QTPFieldType::Dar ? num : text);
            if (f.type == QTPFieldType::Dar)
                for (size_t i = 0; i < v.count(); i++) putAscii(m, ef, nullptr, QTPValue::num(v.element(i)));
            else
                for (const QTPValue& e : v.items) putAscii(m, ef, nullptr, e);
            ascii_end_array(m);
            break;
        }
    }
}

bool QTPGeneratedSet::getAscii(QTPMessage* m, const QTPSpecField& f, const char* name, QTPValue* v) {
    *v = zeroOf(f);
    switch (f.type) {
        case QTPFieldType::U1:
        case QTPFieldType::U2:
        case QTPFieldType::U4:
        case QTPFieldType::Num:
        case QTPFieldType::U8: {
            // A field is read where its search leaves the reader.
            if (name && !ascii_find_field(m, name)) return false;
            v->number = maskOf(f.type, f.type == QTPFieldType::U8 ? ascii_read_u64(m) : ascii_read_u32(m));
            return true;
        }
        case QTPFieldType::Str:
        case QTPFieldType::FileName: {
            char* s = name ? ascii_get_string(m, name) : ascii_read_string(m);
            *v = QTPValue::str(s);
            gen_free(s);
            // Only texts report whether they were found. Numbers report it above, and records and
            // lists always return true at the end.
            return s != nullptr;
        }
        case QTPFieldType::Record:
        case QTPFieldType::Opaque: {
            i32 saved = 0;
            if (name)
                ascii_get_struct(m, &saved, name);
            else
                ascii_open_struct(m, &saved);
            const bool before = !m->malformed.empty();
            // An opaque field read from text keeps its zero entity, because only records read
            // inner fields.
            if (f.type == QTPFieldType::Record) readFields(m, f.fields, v, false);
            if (name) placeReason(m, before, quoted(name) + ": ");
            ascii_close_struct(m, saved);
            break;
        }
        case QTPFieldType::Star:
        case QTPFieldType::Dar:
        case QTPFieldType::StrList: {
            i32 saved = 0;
            u32 said = 0;
            // said is the count part as the peer wrote it; for string lists it is not used.
            const u32 count = name ? ascii_get_array(m, &saved, name, &said) : ascii_open_array(m, &saved, &said);
            QTPSpecField num;
            num.type = f.elementSize == 8 ? QTPFieldType::U8 : QTPFieldType::U4;
            QTPSpecField text;
            text.type = QTPFieldType::Str;
            const QTPSpecField& ef =
                f.type == QTPFieldType::Star ? *f.element : (f.type == QTPFieldType::Dar ? num : text);
            // Without a count part: elements up to the closing bracket.
            const bool counted = f.type != QTPFieldType::StrList;
            // The count part comes from the peer: the elements are read up to
            // the closing bracket whatever it says, and it may not say more.
            for (u32 i = 0; (!counted || i < count) && ascii_next_element(m); i++) {
                const bool before = !m->malformed.empty();
                QTPValue e;
                getAscii(m, ef, nullptr, &e);
                v->items.push_back(std::move(e));
                placeInList(m, before, f, i, v->items.back());
                if (!before && !m->malformed.empty()) break;
            }
            // A counted list that holds fewer elements than said makes the message malformed.
            if (counted && v->items.size() < said)
                bmsg_note_malformed(m, quoted(f.name) + ": a list of " + std::to_string(said) +
                                           " elements that carries " + std::to_string(v->items.size()));
            ascii_close_array(m, saved);
            break;
        }
    }
    return true;
}

void QTPGeneratedSet::writeFields(QTPMessage* m, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    // A value whose name is not a field of the spec is reported; since only spec fields are
    // written below, it is not sent.
    for (const QTPValue& v : record.items) {
        const std::string& n = record.nameOf(v);
        bool known = false;
        for (const QTPSpecField& f : fields) known = known || f.name == n;
        if (!known) qtp_field_name_error("writing a message record", n.c_str());
    }
    for (const QTPSpecField& f : fields) {
        // A field the record does not hold is written as its zero, so every spec field goes out in
        // spec order.
        const QTPValue* v = record.find(f.name.c_str());
        QTPValue z;
        if (!v) {
            z = zeroOf(f);
            v = &z;
        }
        if (m_form == Binary)
            putBinary(m, f, tagOf(f), *v, record);
        else
            putAscii(m, f, f.name.c_str(), *v);
    }
}

void QTPGeneratedSet::readFields(QTPMessage* m, const std::vector<QTPSpecField>& fields, QTPValue* record, bool peer) {
    *record = QTPValue::record();
    u64 found = 0;
    for (size_t i = 0; i < fields.size(); i++) {
        const QTPSpecField& f = fields[i];
        QTPValue v;
        const bool there =
            m_form == Binary ? getBinary(m, f, readTag(f, peer), &v, peer) : getAscii(m, f, f.name.c_str(), &v);
        if (there && i < 64) found |= u64(1) << i;
        // The record is dense, holding every field in spec order, including those found missing.
        record->add(f.name, std::move(v));
    }
    checkCounts(m, fields, *record, found);
}

// ---- logging ----

namespace {

void logValue(QTPLog* log, const QTPSpecField& f, const QTPValue& v);

void logRecord(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    bool first = true;
    for (const QTPSpecField& f : fields) {
        if (!first) log->append(", ");
        first = false;
        log->append(f.name.c_str());
        log->append(":");
        const QTPValue* v = record.find(f.name.c_str());
        // kZero is logged only for a name the record's form does not know; find gives the form's
        // zero for other missing fields.
        logValue(log, f, v ? *v : kZero);
    }
}

void logValue(QTPLog* log, const QTPSpecField& f, const QTPValue& v) {
    switch (f.type) {
        case QTPFieldType::U8:
            log->hexWords64(v.number, false);
            break;
        case QTPFieldType::U1:
        case QTPFieldType::U2:
        case QTPFieldType::U4:
        case QTPFieldType::Num:
            // Fields of 32 bits and narrower are printed as 32-bit hex.
            log->hexWords(u32(v.number), false);
            break;
        case QTPFieldType::Str:
        case QTPFieldType::FileName:
            log->append("\"");
            if (v.kind == QTPValue::Text && !v.absent) log->append(v.text.c_str());
            log->append("\"");
            break;
        case QTPFieldType::Record:
            log->append("{ ");
            logRecord(log, f.fields, v);
            log->append(" }");
            break;
        case QTPFieldType::Opaque: {
            char buf[96];
            gen_snprintf(buf, sizeof buf, "{ type:0x%x, number:0x%I64x, uniquifier:0x%x }", v.entity.type,
                         v.entity.number, v.entity.uniquifier);
            log->append(buf);
            break;
        }
        case QTPFieldType::Star:
        case QTPFieldType::Dar:
        case QTPFieldType::StrList: {
            QTPSpecField num;
            num.type = f.elementSize == 8 ? QTPFieldType::U8 : QTPFieldType::U4;
            QTPSpecField text;
            text.type = QTPFieldType::Str;
            const QTPSpecField& ef =
                f.type == QTPFieldType::Star ? *f.element : (f.type == QTPFieldType::Dar ? num : text);
            log->append("[");
            // A line cut at its end takes nothing more.
            if (f.type == QTPFieldType::Dar) {
                // Once a cut line is full, isCut ends the walk, so a huge array is not gone
                // through for nothing.
                for (size_t i = 0; i < v.count() && !log->isCut(); i++) {
                    logValue(log, ef, QTPValue::num(v.element(i)));
                    // Each element is followed by ", ", including the last, as in "[0x1, 0x2, ]".
                    log->append(", ");
                }
            } else {
                for (const QTPValue& e : v.items) {
                    if (log->isCut()) break;
                    logValue(log, ef, e);
                    log->append(", ");
                }
            }
            log->append("]");
            break;
        }
    }
}

}  // namespace

void QTPGeneratedSet::putOpaque(QTPMessage* m, const QTPSpecField&, i32 tag, const QTPValue& v) {
    // The entity id is written and read through the tcs_id field functions under the field's tag.
    tcs_id_put_field(m, tag, v.entity);
}

void QTPGeneratedSet::getOpaque(QTPMessage* m, const QTPSpecField&, i32 tag, QTPValue* v) {
    tcs_id_get_field(m, tag, &v->entity);
}

void QTPGeneratedSet::logFields(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    logRecord(log, fields, record);
    // The line feed ends the line; logEnd keeps it rather than adding another.
    log->append("\n");
}

// ---- send routine ----

bool QTPGeneratedSet::sendNamed(const char* name, const QTPValue& request, bool wait, RetryHandler** rt,
                                QTPStatus* status, QTPValue* reply) {
    QTPStatus local;
    // Callers that pass no status still get a status filled in, and the status tells noteUnsent
    // below whether to warn.
    QTPStatus* st = status ? status : &local;
    st->clear();
    i32 index = -1;
    // Rows are searched in order, and the last row with a matching name is used.
    for (i32 i = 0; i < sendCount(); i++)
        if (strcmp(sendRow(i)->name, name) == 0) index = i;
    if (index < 0) {
        st->set(QTP_ERR_STATE, "[send]: no such message in the send table");
        return false;
    }
    QTPMessageEntry* row = sendRow(index);
    const QTPSpecMessage& spec = m_parsed->send[size_t(index)];
    bool withReply = (row->flags & QTP_ROW_REPLY) != 0 || spec.hasReplyPart;
    // The static table says which form the message has; negotiation may
    // replace the row's flags by the peer's, which says the same.
    if (withReply) wait = true;
    RetryHandler* localRt = nullptr;
    // A caller that passes no retry handler gets a local one for this send only.
    if (!rt) rt = &localRt;

    // Referenced during the whole send and released at the end, so the set stays alive while this
    // call runs.
    ref();
    QTP_RetryCondition* cond = new QTP_RetryCondition(this);
    // The reply is set to zeros first, so it holds zeros for every way this send can fail before a
    // reply is taken.
    if (reply) *reply = zeroed(spec.reply);
    bool ok = false;
    // Only when send() accepts the row is the message built and sent; otherwise ok stays false.
    if (send(row, wait, rt, cond, st)) {
        KITEL_EnterScope(&KITEL_StackScope, sendLabel(index));
        if (QTPLog* log = sendLog(); log && !(row->flags & QTP_ROW_NOT_LOGGED)) {
            logMessageFields(log, spec.request, request);
            log->logEnd(this);
        }
        u32 flags = withReply ? QTP_FLAG_REPLY_REQUESTED : QTP_FLAG_ONE_WAY;
        if (row->flags & QTP_ROW_IMMEDIATE) flags |= QTP_FLAG_IMMEDIATE_ROW;
        QTPTransport* t = getTransport();
        QTPMessage* m =
            t->newRequest(u32(localRN()), u32(remoteRN()), m_form == Binary ? QTP_KIND_BINARY : QTP_KIND_ASCII,
                          row->id, flags);
        // A text message starts with its row name; handleAsciiMessage reads that token to find the
        // row.
        if (m_form == Ascii) ascii_put_token(m, row->name);
        writeFields(m, spec.request, request);
        u32 seq;
        const QTPSendName named(qtp_interned_name(row->name));
        // A message that needs a reply, or one sent with waiting, goes through sendMessage. Other
        // one-way messages are queued, and flushed right away when m_flush_on_send is set.
        if (withReply || wait)
            seq = t->sendMessage(m, *rt, st);
        else if (m_flush_on_send)
            seq = t->enqueueAndFlush(m, kFlushAttempts, st);
        else
            seq = t->enqueueMessage(m, st);
        // The message object is destroyed here whatever the outcome of sending it.
        m->destroy();
        // A sequence is passed only when a reply is expected; 0xFFFFFFFF is passed otherwise.
        logSendFailure(row, wait, *rt, cond, withReply ? seq : 0xFFFFFFFFu);
        ok = seq != 0;
        // Only callers that passed no status get the warning.
        if (!ok && !status) noteUnsent(index, *st);
        if (withReply && seq != 0) {
            // An extra QTPSpecClass reference is held while waiting for the reply and released
            // after it.
            QTPSpecClass::ref();
            // busy count is raised by the check and lowered by logSendFailure;
            // the wait keeps its own.
            QTPMessage* r = t->awaitResponse(seq, *rt, cond, st);
            if (r) {
                ok = takeReply(index, r, reply, st);
                r->destroy();
            } else {
                ok = false;
            }
            QTPSpecClass::release();
        }
        KITEL_LeaveScope(&KITEL_StackScope);
    }
    delete cond;
    release();
    return ok;
}

void QTPGeneratedSet::noteUnsent(i32 index, const QTPStatus& st) {
    // Connection and closed errors are not warned of here.
    if (st.code == QTP_ERR_CONNECTION || st.code == QTP_ERR_CLOSED) return;
    // One flag per send row, made the first time a warning is needed, so each row is warned of at
    // most once.
    if (m_unsent_said.size() < size_t(sendCount())) m_unsent_said.resize(size_t(sendCount()));
    if (m_unsent_said[size_t(index)]) return;
    m_unsent_said[size_t(index)] = true;
    gen_warning("%s: %s could not be sent: %s.", m_class_name.c_str(), sendRow(index)->name, st.text);
}

bool QTPGeneratedSet::takeReply(i32 index, QTPMessage* r, QTPValue* reply, QTPStatus* status) {
    const QTPMessageEntry& row = *sendRow(index);
    const QTPSpecMessage& spec = m_parsed->send[size_t(index)];
    markIncoming();
    QTPValue got;
    // Reply tags are mapped from the peer's numbering.
    readFields(r, spec.reply, &got, true);
    // The reply is logged before it is checked, so an error reply or a malformed reply still
    // appears in the log.
    if (QTPLog* log = receiveLog(); log && !(row.flags & QTP_ROW_NOT_LOGGED)) logRow(log, "RECV: ", row, spec.reply, got);
    bool ok = true;
    const char* field = m_form == Binary ? errorReplyField() : nullptr;
    const i32 own = field ? tagOf(std::string(field)) : -1;
    // Only a binary set that names an error reply field looks for it, under the peer's tag for
    // that name.
    if (const char* text = own < 0 ? nullptr : bmsg_get_string_in_place(r, peerTag(own))) {
        // The peer could not send the reply: what it says instead is the
        // reply's only field.
        got[field] = QTPValue::str(text);
        if (status)
            status->set(QTP_ERR_STATE, "[awaitResponse]: the peer could not send its reply and answered with an "
                                       "error");
        ok = false;
    } else if (!r->malformed.empty()) {
        // Taken for nothing, as a request of that form is: the reply fields
        // stay zero.
        gen_warning("%s: the reply to %s refused: %s\n", m_class_name.c_str(), row.name, r->malformed.c_str());
        if (status) status->set(QTP_ERR_STATE, "[send]: the reply cannot be taken");
        // Returning here leaves *reply at the zeros sendNamed set.
        return false;
    }
    if (reply) *reply = std::move(got);
    return ok;
}

// ---- receive dispatch ----

void QTPGeneratedSet::logRow(QTPLog* log, const char* direction, const QTPMessageEntry& row,
                             const std::vector<QTPSpecField>& fields, const QTPValue& record) {
    // One complete line: direction, row name, ": " and the fields.
    log->logStart(this);
    log->append(direction);
    log->append(row.name);
    log->append(": ");
    logMessageFields(log, fields, record);
    log->logEnd(this);
}

void QTPGeneratedSet::dispatchReceived(QTPMessage* message, QTPMessage* reply, i32 index, bool binary) {
    const QTPSpecMessage& spec = m_parsed->recv[size_t(index)];
    const QTPMessageEntry& row = receiveTable()[index];
    QTPValue request;
    // Binary requests come from the peer, so their tags are mapped from its numbering; the binary
    // flag serves as that peer flag.
    readFields(message, spec.request, &request, binary);
    // A malformed request is neither logged as RECV nor handed to the handler.
    if (!message->malformed.empty()) {
        // Taken for nothing: a request that has a reply gets its zeros (a
        // result of 0), so that its sender does not wait in vain.
        refuseMessage(index, message->malformed);
        if (reply) writeFields(reply, spec.reply, zeroed(spec.reply));
        return;
    }
    KITEL_EnterScope(&KITEL_StackScope, receiveLabel(index));
    if (QTPLog* log = receiveLog(); log && !(row.flags & QTP_ROW_NOT_LOGGED))
        logRow(log, "RECV: ", row, spec.request, request);
    // The handler fills in a reply that starts as zeros, so a reply field it does not set goes out
    // as 0.
    QTPValue out = zeroed(spec.reply);
    // A handler may handle messages of its own while it waits.
    QTPValue* const outer = m_request;
    // The outer request is saved and put back, so a message handled during the handler does not
    // change the request seen by releaseRequest.
    m_request = &request;
    handleMessage(index, request, &out);
    m_request = outer;
    // The reply is written and logged only when the caller supplied a reply message.
    if (reply) {
        writeFields(reply, spec.reply, out);
        if (QTPLog* log = sendLog(); log && !(row.flags & QTP_ROW_NOT_LOGGED))
            logRow(log, "REPLY: ", row, spec.reply, out);
    }
    KITEL_LeaveScope(&KITEL_StackScope);
}

void QTPGeneratedSet::releaseRequest() {
    // Empties the request of the handler now running; the pointer stays set until dispatchReceived
    // puts the outer one back.
    if (m_request) *m_request = QTPValue();
}

void QTPGeneratedSet::writeErrorReply(QTPMessage* e, u32 kind, i32 index, const std::string& text) {
    const char* field = errorReplyField();
    // Written only for a binary message with a valid receive index, and only when the set names an
    // error reply field. The field goes under the set's own tag for that name.
    if (kind == QTP_KIND_BINARY && index >= 0 && index < receiveCount() && field)
        bmsg_put_string(e, tagOf(std::string(field)), text.c_str());
}

void QTPGeneratedSet::refuseMessage(i32 index, const std::string& why) {
    gen_warning("%s: %s refused: %s\n", m_class_name.c_str(), receiveTable()[index].name, why.c_str());
}

void QTPGeneratedSet::handleBinaryMessage(QTPMessage* message, QTPMessage* reply, i32 index) {
    // An index outside the receive table is logged if there is a receive log, and no reply is
    // written.
    if (index < 0 || index >= receiveCount()) {
        if (QTPLog* log = receiveLog()) {
            log->logStart(this);
            log->printf("RECV: %s: Received unknown message ID: %d\n", m_class_name.c_str(), index);
            log->logEnd(this);
        }
        return;
    }
    dispatchReceived(message, reply, index, true);
}

void QTPGeneratedSet::handleAsciiMessage(QTPMessage* message, QTPMessage* reply, i32 index) {
    int n = 0;
    // The name token is always read first, which moves the reader past it; an index of -1 means
    // the row is found by that token.
    const char* tok = ascii_read_token(message, &n);
    if (index == -1 && tok) index = receiveIndex(tok, n);
    // An unknown row is dropped without a log line.
    if (index < 0 || index >= receiveCount()) return;
    dispatchReceived(message, reply, index, false);
}
