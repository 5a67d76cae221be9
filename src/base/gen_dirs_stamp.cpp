// The program's version stamps and build record.
//
// Each stamp is a blank-padded text field that begins with the what-string
// marker "@(#)", by which a file scanner finds it in the binary; beside it
// lies its template, the same text as built without the marker. A tool may
// patch a stamp in the built binary (the customer stamp is meant for that);
// the "changed" accessors compare a stamp with its template to tell.
#include <cstring>

#include "base/gen_dirs.h"

namespace {

#if defined(__has_attribute)
#if __has_attribute(retain)
#define GEN_STAMP_RETAIN_ __attribute__((used, retain))
#endif
#endif
#ifndef GEN_STAMP_RETAIN_
#define GEN_STAMP_RETAIN_ __attribute__((used))
#endif

struct StampField {
    char text[GEN_STAMP_FIELD_SIZE];
};
struct StampTemplate {
    char text[GEN_STAMP_TEMPLATE_SIZE];
};

// Copies the pieces one after the other into out from position at, then pads
// with blanks up to size - 1 and terminates.
constexpr void fill(char* out, int size, int at, const char* a, const char* b = "", int b_len = -1) {
    for (const char* p = a; *p != '\0' && at < size - 1; ++p) out[at++] = *p;
    for (int i = 0; b[i] != '\0' && (b_len < 0 || i < b_len) && at < size - 1; ++i) out[at++] = b[i];
    while (at < size - 1) out[at++] = ' ';
    out[size - 1] = '\0';
}

constexpr StampField make_field(const char* a, const char* b = "", int b_len = -1) {
    StampField f{};
    f.text[0] = '@';
    f.text[1] = '(';
    f.text[2] = '#';
    f.text[3] = ')';
    fill(f.text, GEN_STAMP_FIELD_SIZE, 4, a, b, b_len);
    return f;
}

constexpr StampTemplate make_template(const char* a, const char* b = "", int b_len = -1) {
    StampTemplate t{};
    fill(t.text, GEN_STAMP_TEMPLATE_SIZE, 0, a, b, b_len);
    return t;
}

// The product name occupies the 22 characters before the version number.
constexpr const char kProduct[] = "TWK Trace Plugin ETM4 Version 1.0.0";
constexpr const char kCustomer[] = "Customer:";
constexpr const char kDirectory[] = "Built from ";
constexpr const char kVcInfo[] = "Version control: not recorded";

// Length of the directory part of the path of this source file.
constexpr int dir_length(const char* path) {
    int last = 0;
    for (int i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/' || path[i] == '\\') last = i;
    }
    return last;
}

constexpr int kSourceDirLength = dir_length(__FILE__);

// Build time from the compiler's date and time texts ("Mmm dd yyyy",
// "hh:mm:ss"), taken as UTC, in seconds since 1970.
constexpr int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

constexpr int month_of(const char* d) {
    const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (int m = 0; m < 12; ++m) {
        if (names[3 * m] == d[0] && names[3 * m + 1] == d[1] && names[3 * m + 2] == d[2]) return m + 1;
    }
    return 1;
}

constexpr long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr u32 build_day(const char* date) {
    int day = digit(date[4]) * 10 + digit(date[5]);
    int year = digit(date[7]) * 1000 + digit(date[8]) * 100 + digit(date[9]) * 10 + digit(date[10]);
    return static_cast<u32>(days_from_civil(year, static_cast<unsigned>(month_of(date)), static_cast<unsigned>(day)) *
                            86400);
}

constexpr u32 build_time(const char* date, const char* time) {
    return build_day(date) + static_cast<u32>((digit(time[0]) * 10 + digit(time[1])) * 3600 +
                                              (digit(time[3]) * 10 + digit(time[4])) * 60 +
                                              digit(time[6]) * 10 + digit(time[7]));
}

struct BuildRecord {
    u8 bytes[GEN_BUILD_RECORD_SIZE];
};

// Slot i is the big-endian word at bytes 36 - 4i to 39 - 4i. Slot 0 holds the
// build time, slot 1 the start of the build day; the others are zero.
constexpr BuildRecord make_record(u32 slot0, u32 slot1) {
    BuildRecord r{};
    const u32 slots[2] = {slot0, slot1};
    for (int s = 0; s < 2; ++s) {
        int at = 36 - 4 * s;
        r.bytes[at] = static_cast<u8>(slots[s] >> 24);
        r.bytes[at + 1] = static_cast<u8>(slots[s] >> 16);
        r.bytes[at + 2] = static_cast<u8>(slots[s] >> 8);
        r.bytes[at + 3] = static_cast<u8>(slots[s]);
    }
    return r;
}

static_assert(make_field(kProduct).text[GEN_STAMP_VERSION_OFFSET] == 'V',
              "the version number must start at its fixed position");
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);

}  // namespace

extern "C" {

// The stamps and their templates are writable data, so that a patched binary
// is read as patched.
GEN_STAMP_RETAIN_ constinit StampField twk_version_stamp = make_field(kProduct);
GEN_STAMP_RETAIN_ constinit StampTemplate twk_version_stamp_template = make_template(kProduct);
GEN_STAMP_RETAIN_ constinit StampField twk_customer_stamp = make_field(kCustomer);
GEN_STAMP_RETAIN_ constinit StampTemplate twk_customer_stamp_template = make_template(kCustomer);
GEN_STAMP_RETAIN_ constinit StampField twk_directory_stamp = make_field(kDirectory, __FILE__, kSourceDirLength);
GEN_STAMP_RETAIN_ constinit StampTemplate twk_directory_stamp_template =
    make_template(kDirectory, __FILE__, kSourceDirLength);
GEN_STAMP_RETAIN_ constinit StampField twk_vcinfo_stamp = make_field(kVcInfo);
GEN_STAMP_RETAIN_ constinit StampTemplate twk_vcinfo_stamp_template = make_template(kVcInfo);
GEN_STAMP_RETAIN_ constinit BuildRecord twk_build_record =
    make_record(build_time(__DATE__, __TIME__), build_day(__DATE__));

const char* version_stamp_changed(const char* stamp, const char* tmpl, int offset) {
    if (stamp == nullptr || tmpl == nullptr) return nullptr;
    for (int i = 4; i <= GEN_STAMP_FIELD_SIZE - 2; ++i) {
        char s = stamp[i];
        char t = tmpl[i - 4];
        if (s == t) {
            // Both texts end here: no difference, and nothing beyond to read.
            if (s == '\0') return nullptr;
            continue;
        }
        if (s != '\0') return stamp + offset;
        // The stamp ends early: unchanged when the template has only a blank
        // (or its end) at the same place.
        return t == ' ' || t == '\0' ? nullptr : stamp + offset;
    }
    return nullptr;
}

const char* version_stamp(int selector) {
    const char* field = twk_version_stamp.text;
    switch (selector) {
        case 1:
            return field + 4;
        case 2:
            return field + GEN_STAMP_VERSION_OFFSET;
        case 3:
            return version_stamp_changed(field, twk_version_stamp_template.text, GEN_STAMP_VERSION_OFFSET);
        default:
            return field;
    }
}

static const char* other_stamp(const StampField& field, const StampTemplate& tmpl, int selector) {
    switch (selector) {
        case 1:
            return field.text + 4;
        case 3:
            return version_stamp_changed(field.text, tmpl.text, 4);
        default:
            return field.text;
    }
}

const char* version_customer_stamp(int selector) {
    return other_stamp(twk_customer_stamp, twk_customer_stamp_template, selector);
}

const char* version_directory_stamp(int selector) {
    return other_stamp(twk_directory_stamp, twk_directory_stamp_template, selector);
}

const char* version_vcinfo_stamp(int selector) {
    return other_stamp(twk_vcinfo_stamp, twk_vcinfo_stamp_template, selector);
}

u32 version_field(int slot) {
    if (slot < 0 || slot > 9) return 0xFFFFFFFFu;
    const u8* b = twk_build_record.bytes + (36 - 4 * slot);
    return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | u32(b[3]);
}

}  // extern "C"
