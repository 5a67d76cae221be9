// A small reader of event-log dumps and live logs for the tests: walks the
// records backwards from the write position (each ends with its type word)
// and returns them oldest first.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/kitel.h"
#include "base/kitel_internal.h"

namespace kitel_test {

struct Record {
    u32 type = 0;
    u64 ts = 0;            // full counter value (high word from the walk)
    std::string channel;
    bool has_text = false;
    std::string text;
    u64 value = 0;         // value words, address, raw value, or high word for type 3
    u32 depth = 0;
    u32 channel_bytes = 0;
    u32 text_bytes = 0;
    size_t size = 0;       // bytes of the record
};

struct Log {
    bool ok = false;
    std::string error;
    std::vector<u8> header;
    u64 write_pos = 0, ring_start = 0, limit = 0, wrap_end = 0;
    u32 high_word = 0, thread_id = 0;
    std::vector<u8> ring;  // the ring bytes as dumped
    std::vector<Record> records;
};

inline u32 word_at(const std::vector<u8>& b, size_t off) {
    u32 w;
    memcpy(&w, b.data() + off, 4);
    return w;
}

inline u64 u64_at(const std::vector<u8>& b, size_t off) {
    u64 w;
    memcpy(&w, b.data() + off, 8);
    return w;
}

// A string field: the characters up to the NUL; checks that the last byte is 0.
inline bool field(const std::vector<u8>& b, size_t off, u32 bytes, std::string& out) {
    if (bytes == 0 || bytes % 4 || off + bytes > b.size() || b[off + bytes - 1] != 0) return false;
    out.assign(reinterpret_cast<const char*>(b.data() + off));
    return out.size() < bytes;
}

// Walks records backwards from pos down to floor, appending them newest first.
inline bool walk(Log& log, size_t pos, size_t floor, u32& high, std::vector<Record>& out) {
    const std::vector<u8>& b = log.ring;
    while (pos > floor) {
        if (pos - floor < 8) return false;
        u32 type = word_at(b, pos - 4);
        size_t size = 0;
        u32 cb = 0, tb = 0;
        switch (type) {
        case 1: case 2: size = 16; break;
        case 3: size = 8; break;
        case 20: case 21: size = 12; break;
        case 4: case 5: {
            if (pos - floor < 12) return false;
            u32 len = word_at(b, pos - 8);
            cb = len & 0xffff;
            tb = len >> 16;
            size = 4 + cb + tb + 8;
            break;
        }
        case 6: case 7: case 8: case 9: case 10: case 11:
            cb = word_at(b, pos - 8);
            size = 4 + cb + 4 + 8;
            break;
        case 12: case 13: case 14: case 15: case 16: case 17:
            cb = word_at(b, pos - 8);
            size = 4 + cb + 8 + 8;
            break;
        case 18: case 19: {
            if (pos - floor < 16) return false;
            u32 len = word_at(b, pos - 12);
            cb = len & 0xffff;
            tb = len >> 16;
            size = 4 + cb + tb + 12;
            break;
        }
        default:
            return false;
        }
        if (size > pos - floor) return false;
        size_t at = pos - size;
        Record r;
        r.type = type;
        r.size = size;
        r.channel_bytes = cb;
        r.text_bytes = tb;
        if (type == 3) {
            r.value = word_at(b, at);
            out.push_back(r);
            high = static_cast<u32>(r.value);  // older records carry this high word
            pos = at;
            continue;
        }
        r.ts = (static_cast<u64>(high) << 32) | word_at(b, at);
        size_t f = at + 4;
        switch (type) {
        case 1: case 2:
            r.value = word_at(b, f) | static_cast<u64>(word_at(b, f + 4)) << 32;
            break;
        case 20: case 21:
            r.value = word_at(b, f);
            break;
        case 4: case 5: case 18: case 19:
            if (!field(b, f, cb, r.channel)) return false;
            if (tb) {
                r.has_text = true;
                if (!field(b, f + cb, tb, r.text)) return false;
            }
            if (type >= 18) r.depth = word_at(b, pos - 8);
            break;
        case 6: case 7: case 8: case 9: case 10: case 11:
            if (!field(b, f, cb, r.channel)) return false;
            r.value = word_at(b, f + cb);
            break;
        default:
            if (!field(b, f, cb, r.channel)) return false;
            r.value = word_at(b, f + cb) | static_cast<u64>(word_at(b, f + cb + 4)) << 32;
            break;
        }
        out.push_back(r);
        pos = at;
    }
    return true;
}

// Parses a dump file's bytes (header + ring part).
inline Log parse(const std::vector<u8>& file) {
    Log log;
    if (file.size() < KITEL_HEADER_SIZE) {
        log.error = "short file";
        return log;
    }
    log.header.assign(file.begin(), file.begin() + KITEL_HEADER_SIZE);
    log.ring.assign(file.begin() + KITEL_HEADER_SIZE, file.end());
    if (file[0] != 0x12 || file[1] != 2 || file[2] != 'D') {
        log.error = "bad format bytes";
        return log;
    }
    log.write_pos = u64_at(file, 16);
    log.ring_start = u64_at(file, 32);
    log.limit = u64_at(file, 40);
    log.high_word = word_at(file, 48);
    log.thread_id = word_at(file, 52);
    log.wrap_end = u64_at(file, 56);
    size_t wp = log.write_pos - log.ring_start;
    if (wp > log.ring.size()) {
        log.error = "write position beyond the dumped ring";
        return log;
    }
    u32 high = log.high_word;
    std::vector<Record> newer, older;
    if (!walk(log, wp, 0, high, newer)) {
        log.error = "bad record in the newer part";
        return log;
    }
    if (log.wrap_end) {
        size_t we = log.wrap_end - log.ring_start;
        if (we > log.ring.size()) {
            log.error = "wrap end beyond the dumped ring";
            return log;
        }
        // Older records lie between the write position and the wrap end; the
        // oldest of them may have been overwritten, so stop at the first
        // record that does not parse.
        if (we > wp) walk(log, we, wp, high, older);
    }
    for (auto it = older.rbegin(); it != older.rend(); ++it) log.records.push_back(*it);
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) log.records.push_back(*it);
    log.ok = true;
    return log;
}

inline std::vector<u8> read_file(const std::string& path) {
    std::vector<u8> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// A live log read from memory in the same form as a dump.
inline Log read_live(KITEL_Handle handle) {
    kitel::LogHeader* h = kitel::header_of(handle);
    std::vector<u8> bytes(reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + KITEL_HEADER_SIZE);
    u8* end = h->write_pos;
    if (h->wrap_end && h->wrap_end > end) end = h->wrap_end;
    bytes.insert(bytes.end(), h->ring_start, end);
    return parse(bytes);
}

}  // namespace kitel_test
