// The compact log form of message fields.
#include "ide/transport/qtp_field_log.h"

#include "ide/tcs/tcs_id.h"

namespace {

// Writes a record's fields to a log as one compact line. qtp_log_fields_compact writes the
// top-level fields separated by ", " and ends the line. logRecordBody writes each field as
// "name:value", and logValue picks the value's form from the field's type. Nested records go back
// through logRecordBody with single spaces between their fields. The caller's form can take over
// opaque values and can choose decimal output for numbers.
void logValue(QTPLog* log, const char* parent, const QTPSpecField& f, const QTPValue& v, const QTPFieldLogForm& form);

// A value that is absent or not text still prints as an empty pair of quotes.
void logText(QTPLog* log, const QTPValue& v) {
    log->append("\"");
    if (v.kind == QTPValue::Text && !v.absent) log->append(v.text.c_str());
    log->append("\"");
}

void logRecordBody(QTPLog* log, const char* name, const std::vector<QTPSpecField>& fields, const QTPValue& rec,
                   const char* separator, const QTPFieldLogForm& form) {
    bool first = true;
    for (const QTPSpecField& f : fields) {
        if (!first) log->append(separator);
        first = false;
        log->append(f.name.c_str());
        log->append(":");
        // (Both sides lvalues: the value is not copied.)
        static const QTPValue none;
        // A field missing from the record is logged from the default value, so every spec field
        // appears in spec order.
        const QTPValue* v = rec.find(f.name.c_str());
        logValue(log, name, f, v ? *v : none, form);
    }
}

void logValue(QTPLog* log, const char* parent, const QTPSpecField& f, const QTPValue& v, const QTPFieldLogForm& form) {
    switch (f.type) {
        case QTPFieldType::Str:
        case QTPFieldType::FileName:
            logText(log, v);
            break;
        case QTPFieldType::Record:
            log->append("{");
            logRecordBody(log, f.name.c_str(), f.fields, v, " ", form);
            log->append("}");
            break;
        case QTPFieldType::Opaque:
            if (form.opaque) {
                form.opaque(log, f, v);
            } else {
                char text[64];
                log->append(TCS_ID::formatText(v.entity, text, sizeof text));
            }
            break;
        case QTPFieldType::StrList:
            log->append("[ ");
            // There is no cut check here, so every item is written; two items log as [ "a" "b"  ].
            for (const QTPValue& e : v.items) {
                logText(log, e);
                log->append(" ");
            }
            log->append(" ]");
            break;
        case QTPFieldType::Dar:
            // Each element is written in hex with a trailing ", ", even the last one, and writing
            // stops once the log is cut.
            for (size_t i = 0; i < v.count() && !log->isCut(); i++) {
                log->printf("0x%llx", (unsigned long long)v.element(i));
                log->append(", ");
            }
            break;
        case QTPFieldType::Star:
            for (const QTPValue& e : v.items) {
                if (log->isCut()) break;
                // Record elements get the star field's own name as their parent, which is passed
                // on to form.decimal.
                if (f.element->type == QTPFieldType::Record) {
                    log->append("{");
                    logRecordBody(log, f.name.c_str(), f.element->fields, e, " ", form);
                    log->append("}");
                } else if (f.element->type == QTPFieldType::Str || f.element->type == QTPFieldType::FileName) {
                    logText(log, e);
                } else {
                    log->printf("0x%llx", (unsigned long long)e.number);
                }
                log->append(", ");
            }
            break;
        default:
            // Only the low 32 bits are printed, as a signed number, so 0xffffffff logs as -1.
            if (form.decimal && form.decimal(parent, f))
                log->printf("%d", i32(u32(v.number)));
            else
                log->printf("0x%llx", (unsigned long long)v.number);
            break;
    }
}

}  // namespace

void qtp_log_fields_compact(QTPLog* log, const std::vector<QTPSpecField>& fields, const QTPValue& record,
                            const QTPFieldLogForm& form) {
    // Top-level fields have an empty parent name.
    logRecordBody(log, "", fields, record, ", ", form);
    log->append("\n");
}
