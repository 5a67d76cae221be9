// Event log: records, per-thread logs, formatting, scopes, dumps and resizing.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/gen_shm.h"
#include "base/kitel.h"
#include "base/kitel_internal.h"
#include "base/test_child_run.h"
#include "base/test_kitel_reader.h"
#include "host/test_temp_dir.h"

using kitel_test::Log;
using kitel_test::Record;

namespace {

u32 my_tid() { return static_cast<u32>(syscall(SYS_gettid)); }

// Runs fn on a new thread, so that it writes into a log of its own.
void on_new_thread(const std::function<void()>& fn) {
    std::thread t(fn);
    t.join();
}

std::string dump_path(const std::string& dir, u32 tid) {
    return dir + "/" + std::to_string(getpid()) + "_" + std::to_string(tid) + ".rne";
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The records written after a given point of the calling thread's log.
std::vector<Record> records_since(size_t before) {
    Log log = kitel_test::read_live(KITEL_ThreadLog());
    EXPECT_TRUE(log.ok) << log.error;
    std::vector<Record> out;
    for (size_t i = before; i < log.records.size(); ++i)
        if (log.records[i].type != KITEL_REC_HIGH_WORD) out.push_back(log.records[i]);
    return out;
}

size_t record_count() { return kitel_test::read_live(KITEL_ThreadLog()).records.size(); }

class KitelDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/twk_kitel_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        KITEL_SetDumpDirectory(nullptr);
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string dir;
};

}  // namespace

// Every record type written by a thread comes back, in order and with its
// values, from the dump file; the file is exactly header + used ring.
TEST_F(KitelDir, DumpRoundTripsEveryRecordType) {
    u32 tid = 0;
    u64 used = 0;
    KITEL_Scope* scope = KITEL_CreateScope("Work");
    on_new_thread([&] {
        tid = my_tid();
        KITEL_LogString("chan", "hello");
        KITEL_LogStringEx("chan", nullptr);
        KITEL_LogInt32("i32", 0xFFFFFFFEu);
        KITEL_LogInt32Ex("i32x", 7);
        KITEL_LogUInt32("u32", 8);
        KITEL_LogUInt32Ex("u32x", 9);
        KITEL_LogFloat("f", 1.5f);
        KITEL_LogFloatEx("fx", -2.0f);
        KITEL_LogInt64("i64", 0x1122334455667788ull);
        KITEL_LogInt64Ex("i64x", 13);
        KITEL_LogUInt64("u64", 14);
        KITEL_LogUInt64Ex("u64x", 15);
        KITEL_LogDouble("d", 0.25);
        KITEL_LogDoubleEx("dx", 3.0);
        KITEL_LogPrintf("fmt", "%d-%s-%I64x", 42, "x", static_cast<u64>(0xABCDEF012345ull));
        KITEL_LogPrintfEx("fmtx", "%zx", static_cast<size_t>(255));
        KITEL_EnterScope(scope, "enter");
        KITEL_EnterScopePrintf(scope, "inner %d", 2);
        KITEL_LeaveScopeText(scope, "bye");
        KITEL_LeaveScope(scope);
        KITEL_LogRaw(0xDEADBEEF, 1);
        KITEL_LogRaw(5, 0);
        KITEL_FunctionEntry();
        KITEL_FunctionExitAddress(reinterpret_cast<const void*>(0x123456789ull));
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        used = static_cast<u64>(h->write_pos - h->ring_start);
        EXPECT_EQ(h->wrap_end, nullptr);
        KITEL_DumpAllRNEFiles(dir.c_str());
    });
    KITEL_DestroyScope(scope);

    std::string path = dump_path(dir, tid);
    std::vector<u8> bytes = kitel_test::read_file(path);
    ASSERT_EQ(bytes.size(), KITEL_HEADER_SIZE + used);
    Log log = kitel_test::parse(bytes);
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_EQ(log.thread_id, tid);
    EXPECT_EQ(bytes[72], 1) << "dumping byte is set in the dumped header";
    EXPECT_NE(kitel_test::u64_at(bytes, 88), 0u) << "dump time";
    EXPECT_NE(kitel_test::u64_at(bytes, 104), 0u) << "dump counter";
    EXPECT_EQ(bytes[73], 1) << "call-site flag copied at the dump";
    EXPECT_EQ(bytes[64], 1) << "valid";
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data() + 120), exe);
    for (size_t i = 3; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;

    struct Want {
        u32 type;
        const char* channel;
        const char* text;  // null: no text field
        u64 value;
        u32 depth;
    };
    u32 fbits, fxbits;
    float f = 1.5f, fx = -2.0f;
    memcpy(&fbits, &f, 4);
    memcpy(&fxbits, &fx, 4);
    u64 dbits, dxbits;
    double d = 0.25, dx = 3.0;
    memcpy(&dbits, &d, 8);
    memcpy(&dxbits, &dx, 8);
    const Want want[] = {
        {4, "chan", "hello", 0, 0},
        {5, "chan", nullptr, 0, 0},
        {6, "i32", nullptr, 0xFFFFFFFEu, 0},
        {7, "i32x", nullptr, 7, 0},
        {8, "u32", nullptr, 8, 0},
        {9, "u32x", nullptr, 9, 0},
        {10, "f", nullptr, fbits, 0},
        {11, "fx", nullptr, fxbits, 0},
        {12, "i64", nullptr, 0x1122334455667788ull, 0},
        {13, "i64x", nullptr, 13, 0},
        {14, "u64", nullptr, 14, 0},
        {15, "u64x", nullptr, 15, 0},
        {16, "d", nullptr, dbits, 0},
        {17, "dx", nullptr, dxbits, 0},
        {4, "fmt", "42-x-abcdef012345", 0, 0},
        {5, "fmtx", "ff", 0, 0},
        {18, "Work", "enter", 0, 1},
        {18, "Work", "inner 2", 0, 2},
        {19, "Work", "bye", 0, 2},
        {19, "Work", nullptr, 0, 1},
        {20, "", nullptr, 0xDEADBEEF, 0},
        {21, "", nullptr, 5, 0},
    };
    std::vector<Record> recs;
    for (const Record& r : log.records)
        if (r.type != KITEL_REC_HIGH_WORD) recs.push_back(r);
    ASSERT_EQ(recs.size(), std::size(want) + 2);
    u64 prev_ts = 0;
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const Record& r = recs[i];
        EXPECT_EQ(r.type, want[i].type);
        EXPECT_EQ(r.channel, want[i].channel);
        EXPECT_EQ(r.has_text, want[i].text != nullptr);
        if (want[i].text) {
            EXPECT_EQ(r.text, want[i].text);
        }
        EXPECT_EQ(r.value, want[i].value);
        EXPECT_EQ(r.depth, want[i].depth);
        EXPECT_GE(r.ts, prev_ts) << "time stamps never go back";
        prev_ts = r.ts;
    }
    // Call-site records: a return address inside this program, then the
    // explicit address cut to its low 32 bits.
    EXPECT_EQ(recs[std::size(want)].type, 1u);
    EXPECT_NE(recs[std::size(want)].value, 0u);
    EXPECT_EQ(recs[std::size(want) + 1].type, 2u);
    EXPECT_EQ(recs[std::size(want) + 1].value, 0x23456789u);
}

// A dump over an older, longer file replaces it completely.
TEST_F(KitelDir, DumpOverLongerFileLeavesNoStaleTail) {
    u32 tid = 0;
    u64 used = 0;
    on_new_thread([&] {
        tid = my_tid();
        std::string path = dump_path(dir, tid);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> junk(1 << 20, 'J');
        fwrite(junk.data(), 1, junk.size(), f);
        fclose(f);
        KITEL_LogString("a", "b");
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        used = static_cast<u64>(h->write_pos - h->ring_start);
        KITEL_DumpThreadLog(dir.c_str());
    });
    std::string path = dump_path(dir, tid);
    EXPECT_EQ(file_size(path), static_cast<off_t>(KITEL_HEADER_SIZE + used));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    Log log = kitel_test::parse(kitel_test::read_file(path));
    ASSERT_TRUE(log.ok) << log.error;
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back().text, "b");
}

// A new dump file is private to the owner.
TEST_F(KitelDir, DumpFileIsOwnerOnly) {
    KITEL_LogString("a", "b");
    KITEL_DumpAllRNEFiles(dir.c_str());
    struct stat st;
    ASSERT_EQ(stat(dump_path(dir, my_tid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each thread writes its own ring; a thread's dump holds only its records.
TEST_F(KitelDir, EachThreadHasItsOwnLog) {
    KITEL_LogString("main", "main thread");
    KITEL_Handle main_log = KITEL_ThreadLog();
    constexpr int kThreads = 4;
    u32 tids[kThreads] = {};
    KITEL_Handle logs[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = my_tid();
            for (int n = 0; n < 1000; ++n) KITEL_LogUInt32(("t" + std::to_string(i)).c_str(), n);
            logs[i] = KITEL_ThreadLog();
            KITEL_DumpAllRNEFiles(dir.c_str());
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(logs[i], main_log);
        Log log = kitel_test::parse(kitel_test::read_file(dump_path(dir, tids[i])));
        ASSERT_TRUE(log.ok) << log.error;
        EXPECT_EQ(log.thread_id, tids[i]);
        std::vector<Record> recs;
        for (const Record& r : log.records)
            if (r.type != KITEL_REC_HIGH_WORD) recs.push_back(r);
        ASSERT_EQ(recs.size(), 1000u);
        for (u32 n = 0; n < 1000; ++n) {
            ASSERT_EQ(recs[n].channel, "t" + std::to_string(i));
            ASSERT_EQ(recs[n].value, n);
        }
    }
    // The main thread's log is untouched by the others.
    EXPECT_EQ(records_since(record_count() - 1).back().text, "main thread");
}

// Channel and text fields: a word more than the characters, cut at 255 and
// 16383 characters; the largest record is 16656 bytes.
TEST(KitelFields, FieldSizesAndCutting) {
    struct Case {
        size_t channel_len;
        size_t text_len;
        u32 channel_bytes;
        u32 text_bytes;
    } cases[] = {
        {0, 0, 4, 4},     {3, 1, 4, 4},        {4, 4, 8, 8},
        {7, 8, 8, 12},    {255, 100, 256, 104}, {300, 16383, 256, 16384},
        {1, 20000, 4, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel_len << "/" << c.text_len);
        std::string chan(c.channel_len, 'c');
        std::string text(c.text_len, 't');
        size_t before = record_count();
        KITEL_LogString(chan.c_str(), text.c_str());
        std::vector<Record> recs = records_since(before);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].channel_bytes, c.channel_bytes);
        EXPECT_EQ(recs[0].text_bytes, c.text_bytes);
        EXPECT_EQ(recs[0].channel, chan.substr(0, 255));
        EXPECT_EQ(recs[0].text, text.substr(0, 16383));
        EXPECT_EQ(recs[0].size, 4 + c.channel_bytes + c.text_bytes + 8);
    }
    // The largest record: a scope record with the longest channel and text.
    KITEL_Scope* s = KITEL_CreateScope(std::string(300, 'c').c_str());
    size_t before = record_count();
    KITEL_LogString(s->name, std::string(20000, 't').c_str());
    KITEL_EnterScope(s, std::string(20000, 't').c_str());
    KITEL_LeaveScope(s);
    std::vector<Record> recs = records_since(before);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].size, 16652u);
    EXPECT_EQ(recs[1].size, static_cast<size_t>(KITEL_MAX_RECORD));
    EXPECT_EQ(recs[2].size, 4u + 256 + 12);
    KITEL_DestroyScope(s);
}

// A null channel is logged as an empty one instead of crashing.
TEST(KitelFields, NullChannelIsEmpty) {
    size_t before = record_count();
    KITEL_LogString(nullptr, "text");
    KITEL_LogInt32(nullptr, 3);
    std::vector<Record> recs = records_since(before);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].channel, "");
    EXPECT_EQ(recs[0].text, "text");
    EXPECT_EQ(recs[1].value, 3u);
}

// Formatting: the stack buffer up to 127 characters, the heap beyond, null
// and "%s" formats, long expansions cut at 16383 characters.
TEST(KitelPrintf, FormattingCases) {
    std::string t127(127, 'a'), t128(128, 'b'), t20000(20000, 'z');
    struct Case {
        const char* format;
        const char* arg;
        std::string want;
    } cases[] = {
        {"%s", "100% literal %d", "100% literal %d"},
        {"<%s>", t127.c_str() + 2, "<" + t127.substr(2) + ">"},
        {"%s!", t127.c_str(), t127 + "!"},
        {"%s", t128.c_str(), t128},
        {"x%s", t20000.c_str(), ("x" + t20000).substr(0, 16383)},
        {"%%%s%%", "p", "%p%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        size_t before = record_count();
        KITEL_LogPrintf("p", c.format, c.arg);
        std::vector<Record> recs = records_since(before);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].type, 4u);
        EXPECT_EQ(recs[0].text, c.want);
    }
    size_t before = record_count();
    KITEL_LogPrintf("p", nullptr);
    KITEL_LogPrintf("p", "%I64d|%I64u|%zu", static_cast<i64>(-5), static_cast<u64>(1) << 40, static_cast<size_t>(7));
    std::vector<Record> recs = records_since(before);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "(null)");
    EXPECT_EQ(recs[1].text, "-5|1099511627776|7");
}

// Writing keeps errno: on the plain path, the heap path and log creation.
TEST(KitelErrno, ErrnoIsPreserved) {
    on_new_thread([] {
        errno = EDOM;
        KITEL_LogString("c", "creates the log");
        EXPECT_EQ(errno, EDOM);
        errno = ERANGE;
        KITEL_LogPrintf("c", "%s%d", std::string(5000, 'x').c_str(), 1);
        EXPECT_EQ(errno, ERANGE);
        errno = EINTR;
        KITEL_DumpAllRNEFiles("/nonexistent/dir/for/kitel");
        KITEL_EnterScopePrintf(&KITEL_StackScope, "%s", "x");
        KITEL_LeaveScope(&KITEL_StackScope);
        EXPECT_EQ(errno, EINTR);
    });
}

// Scope depth: enter raises it, leave writes the current depth then lowers
// it, leave at depth 0 writes nothing; null scopes are ignored.
TEST(KitelScopes, DepthRules) {
    KITEL_Scope* s = KITEL_CreateScope("S");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(KITEL_CreateScope(nullptr), nullptr);
    size_t before = record_count();
    KITEL_LeaveScope(s);
    EXPECT_EQ(s->depth, 0u);
    EXPECT_EQ(record_count(), before) << "leave at depth 0 writes nothing";
    KITEL_EnterScope(nullptr, "x");
    KITEL_LeaveScope(nullptr);
    KITEL_EnterScope(s, nullptr);
    KITEL_EnterScope(s, "two");
    KITEL_LeaveScopePrintf(s, "%d", 2);
    KITEL_LeaveScope(s);
    KITEL_LeaveScope(s);
    EXPECT_EQ(s->depth, 0u);
    std::vector<Record> recs = records_since(before);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].type, 18u);
    EXPECT_FALSE(recs[0].has_text);
    EXPECT_EQ(recs[0].depth, 1u);
    EXPECT_EQ(recs[1].depth, 2u);
    EXPECT_EQ(recs[2].type, 19u);
    EXPECT_EQ(recs[2].depth, 2u);
    EXPECT_EQ(recs[2].text, "2");
    EXPECT_EQ(recs[3].depth, 1u);
    EXPECT_EQ(recs[3].channel, "S");
    KITEL_DestroyScope(s);
    KITEL_DestroyScope(nullptr);
}

// With the mute byte set only call-site records are written, and scope
// depths still change.
TEST(KitelMute, OnlyCallSiteRecordsWhileMuted) {
    KITEL_Scope* s = KITEL_CreateScope("M");
    size_t before = record_count();
    KITEL_MuteByte = 1;
    KITEL_LogString("c", "muted");
    KITEL_LogPrintf("c", "%d", 1);
    KITEL_LogRaw(1, 1);
    KITEL_EnterScope(s, "muted");
    KITEL_FunctionEntry();
    KITEL_MuteByte = 0;
    EXPECT_EQ(s->depth, 1u);
    std::vector<Record> recs = records_since(before);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, 1u);
    KITEL_DestroyScope(s);
}

// A record begun while the log is busy (a nested write on the same thread)
// is dropped.
TEST(KitelBusy, NestedWriteIsDropped) {
    kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
    u8* wp = h->write_pos;
    h->busy = 1;
    KITEL_LogString("c", "dropped");
    h->busy = 0;
    EXPECT_EQ(h->write_pos, wp);
    KITEL_LogString("c", "kept");
    EXPECT_NE(h->write_pos, wp);
}

// When the counter's high word differs from the header's, a type-3 record
// carrying the old high word comes first.
TEST(KitelRecords, HighWordChangeWritesMarker) {
    kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
    KITEL_LogString("c", "before");
    u32 fake = h->high_word ^ 0x5A5A;
    h->high_word = fake;
    size_t before = record_count();
    KITEL_LogString("c", "after");
    Log log = kitel_test::read_live(KITEL_ThreadLog());
    ASSERT_TRUE(log.ok) << log.error;
    ASSERT_GE(log.records.size(), before + 1);
    const Record& marker = log.records[log.records.size() - 2];
    ASSERT_EQ(marker.type, 3u);
    EXPECT_EQ(marker.value, fake);
    EXPECT_EQ(marker.size, 8u);
    EXPECT_NE(h->high_word, fake);
    EXPECT_EQ(log.records.back().ts >> 32, h->high_word);
    EXPECT_EQ(log.records[log.records.size() - 3].ts >> 32, fake) << "older records take the marker's word";
}

// Resizing: sizes below 16656 are ignored; a valid size empties the log and
// becomes the ring size of later logs.
TEST(KitelResize, RewriteEmptiesAndSetsRingSize) {
    on_new_thread([] {
        KITEL_LogString("c", "one");
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        u8* wp = h->write_pos;
        u32 size = KITEL_RingSize();
        KITEL_RewriteMappedLogs(16655);
        EXPECT_EQ(h->write_pos, wp);
        EXPECT_EQ(KITEL_RingSize(), size);
        KITEL_RewriteMappedLogs(u64{1} << 33);  // beyond 32 bits: ignored
        EXPECT_EQ(KITEL_RingSize(), size);
        KITEL_RewriteMappedLogs(65536);
        EXPECT_EQ(KITEL_RingSize(), 65536u);
        EXPECT_EQ(h->write_pos, h->ring_start);
        EXPECT_EQ(h->wrap_end, nullptr);
        EXPECT_EQ(h->limit, h->ring_start + 65536 - 16664);
        EXPECT_EQ(h->busy, 0);
        EXPECT_EQ(h->valid, 1);
        KITEL_LogString("c", "two");
        std::vector<Record> recs = records_since(0);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].text, "two");
    });
    on_new_thread([] {
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        EXPECT_EQ(h->limit, h->ring_start + 65536 - 16664) << "later logs take the new size";
    });
    // The smallest accepted size still holds the largest record behind the
    // limit without running past the ring.
    on_new_thread([] {
        KITEL_RewriteMappedLogs(16656);
        KITEL_Scope* s = KITEL_CreateScope(std::string(300, 'c').c_str());
        for (int i = 0; i < 4; ++i) KITEL_EnterScope(s, std::string(20000, 't').c_str());
        KITEL_DestroyScope(s);
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        EXPECT_LE(h->write_pos, h->ring_start + 16664);
        Log log = kitel_test::read_live(KITEL_ThreadLog());
        ASSERT_TRUE(log.ok) << log.error;
        ASSERT_FALSE(log.records.empty());
        EXPECT_EQ(log.records.back().size, 16656u);
    });
    on_new_thread([] { KITEL_RewriteMappedLogs(KITEL_DEFAULT_RING_SIZE); });
}

// Wrapping: past the limit the writer records the wrap end and starts at the
// ring start; the dump holds the older records behind the write position and
// the newest ones, also when the writer has passed the old wrap end.
TEST_F(KitelDir, WrappedLogDumpsOldAndNewRecords) {
    u32 tid = 0;
    u64 dumped = 0;
    on_new_thread([&] {
        tid = my_tid();
        KITEL_RewriteMappedLogs(65536);
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        u32 n = 0;
        // Small records until the first wrap: the wrap end lies just past the limit.
        while (h->wrap_end == nullptr) KITEL_LogUInt32("seq", n++);
        u8* first_wrap_end = h->wrap_end;
        EXPECT_GT(first_wrap_end, h->limit);
        EXPECT_LE(first_wrap_end, h->limit + 32);
        // Fill up to near the limit, then one large record that ends beyond the
        // old wrap end without wrapping again.
        while (h->write_pos + 64 <= h->limit) KITEL_LogUInt32("seq", n++);
        KITEL_LogString("big", std::string(12000, 'B').c_str());
        ASSERT_EQ(h->wrap_end, first_wrap_end);
        ASSERT_GT(h->write_pos, h->wrap_end);
        dumped = static_cast<u64>(h->write_pos - h->ring_start);
        KITEL_DumpAllRNEFiles(dir.c_str());
        ASSERT_GT(n, 100u);
    });
    std::vector<u8> bytes = kitel_test::read_file(dump_path(dir, tid));
    ASSERT_EQ(bytes.size(), KITEL_HEADER_SIZE + dumped);
    Log log = kitel_test::parse(bytes);
    ASSERT_TRUE(log.ok) << log.error;
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back().channel, "big");
    EXPECT_EQ(log.records.back().text.size(), 12000u);
    // The sequence before it is consecutive.
    std::vector<u64> seq;
    for (const Record& r : log.records)
        if (r.channel == "seq") seq.push_back(r.value);
    ASSERT_GT(seq.size(), 100u);
    for (size_t i = 1; i < seq.size(); ++i) ASSERT_EQ(seq[i], seq[i - 1] + 1) << i;

    // A second log that wraps and stops before the old wrap end keeps the
    // older records behind its write position.
    on_new_thread([&] {
        tid = my_tid();
        KITEL_RewriteMappedLogs(65536);
        kitel::LogHeader* h = kitel::header_of(KITEL_ThreadLog());
        u32 n = 0;
        while (h->wrap_end == nullptr) KITEL_LogUInt32("seq", n++);
        for (int i = 0; i < 100; ++i) KITEL_LogUInt32("seq", n++);
        dumped = static_cast<u64>(h->wrap_end - h->ring_start);
        KITEL_DumpAllRNEFiles(dir.c_str());
    });
    bytes = kitel_test::read_file(dump_path(dir, tid));
    ASSERT_EQ(bytes.size(), KITEL_HEADER_SIZE + dumped);
    log = kitel_test::parse(bytes);
    ASSERT_TRUE(log.ok) << log.error;
    seq.clear();
    for (const Record& r : log.records)
        if (r.channel == "seq") seq.push_back(r.value);
    ASSERT_GT(seq.size(), 1000u) << "older records behind the write position are read";
    for (size_t i = 1; i < seq.size(); ++i) ASSERT_EQ(seq[i], seq[i - 1] + 1) << i;
    on_new_thread([] { KITEL_RewriteMappedLogs(KITEL_DEFAULT_RING_SIZE); });
}

// A thread that ends with a dump directory set leaves its dump there.
TEST_F(KitelDir, EndingThreadDumpsIntoDumpDirectory) {
    KITEL_SetDumpDirectory(dir.c_str());
    EXPECT_STREQ(KITEL_GetDumpDirectory(), dir.c_str());
    u32 tid = 0;
    on_new_thread([&] {
        tid = my_tid();
        KITEL_LogString("end", "last words");
    });
    KITEL_SetDumpDirectory(nullptr);
    EXPECT_EQ(KITEL_GetDumpDirectory(), nullptr);
    Log log = kitel_test::parse(kitel_test::read_file(dump_path(dir, tid)));
    ASSERT_TRUE(log.ok) << log.error;
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back().text, "last words");
    // Without a directory an ending thread leaves nothing.
    on_new_thread([&] {
        tid = my_tid();
        KITEL_LogString("end", "x");
    });
    EXPECT_EQ(file_size(dump_path(dir, tid)), -1);
}

// A termination signal that comes while an ending thread's log is dumped
// waits until the dump is whole: no dump cut short is left behind. The
// worker's log is large and full, so that its dump takes a while; the signal
// goes as soon as the dump file exists. The signaller starts after the fork:
// a child forked while another thread allocates may inherit the allocator's
// lock held, and its first allocation would wait for good.
TEST_F(KitelDir, TerminationSignalDuringADumpWaitsForIt) {
    constexpr u32 kRing = 64u << 20;
    const std::string text(16000, 'x');
    std::atomic<bool> sent{false};
    std::thread signaller;
    const test_child::Run r = test_child::run(
        [&] {
            // A watchdog longer than the usual 20 s: filling and dumping a
            // log this large takes a while on a busy machine.
            alarm(120);
            twk_shm_remove_on_signals();
            KITEL_RewriteMappedLogs(kRing);
            KITEL_SetDumpDirectory(dir.c_str());
            on_new_thread([&] {
                for (u32 n = 0; n < kRing / text.size(); ++n) KITEL_LogString("fill", text.c_str());
                KITEL_LogString("end", "last words");
            });
            pause();
        },
        [&](pid_t pid) {
            signaller = std::thread([&, pid] {
                // (Ends: sent is set once the child has ended, by its
                // watchdog at the latest.)
                while (!sent.load()) {
                    if (!host_test::dirEntries(dir).empty()) {
                        kill(pid, SIGTERM);
                        sent = true;
                    }
                    usleep(100);
                }
            });
        });
    sent = true;
    if (signaller.joinable()) signaller.join();
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << r.status << "\n" << r.err;
    const std::vector<std::string> dumps = host_test::dirEntries(dir);
    ASSERT_EQ(dumps.size(), 1u);
    Log log = kitel_test::parse(kitel_test::read_file(dir + "/" + dumps[0]));
    ASSERT_TRUE(log.ok) << log.error;
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back().text, "last words");
}

// Without a directory the dump goes to /tmp.
TEST(KitelDump, NullDirectoryUsesTmp) {
    KITEL_LogString("c", "to tmp");
    KITEL_DumpAllRNEFiles(nullptr);
    std::string path = dump_path("/tmp", my_tid());
    EXPECT_GT(file_size(path), static_cast<off_t>(KITEL_HEADER_SIZE));
    unlink(path.c_str());
}

// Log size from the environment values.
TEST(KitelLogSize, ParseTable) {
    struct Case {
        const char* size;
        const char* bytes;
        u32 want;
    } cases[] = {
        {"64k", nullptr, 65536},
        {"64K", nullptr, 65536},
        {"2M", nullptr, 2097152},
        {"1g", nullptr, 1073741824},
        {"3G", nullptr, 3221225472u},
        {"5G", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"5G", "20000", 20000},
        {"8", "30000", 30000},
        {"8", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"16656", nullptr, 16656},
        {"16655", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"64 k", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"64kb", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"0x10000", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"-64k", nullptr, KITEL_DEFAULT_RING_SIZE},
        {"", nullptr, KITEL_DEFAULT_RING_SIZE},
        {nullptr, "65536", 65536},
        {nullptr, "65536k", KITEL_DEFAULT_RING_SIZE},
        {nullptr, "4294967296", KITEL_DEFAULT_RING_SIZE},
        {nullptr, "4294967295", 4294967295u},
        {nullptr, nullptr, KITEL_DEFAULT_RING_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.size ? c.size : "null") << " / " << (c.bytes ? c.bytes : "null"));
        EXPECT_EQ(KITEL_ParseLogSize(c.size, c.bytes), c.want);
    }
}

// Registration of a loaded library: only versions 2 to 4 get the block, and
// the block hands out this thread's log, its slot and the allocator.
namespace {
int g_version = 0;
int g_calls = 0;
KITEL_RegistrationBlock g_block;
int fake_version() { return g_version; }
void fake_callback(KITEL_RegistrationBlock* b) {
    ++g_calls;
    g_block = *b;
}
void* fake_lookup(void*, const char* name) {
    if (strcmp(name, "KITEL_GetSharedLibraryLoggingVersion") == 0) return reinterpret_cast<void*>(&fake_version);
    if (strcmp(name, "KITEL_SharedLibraryRegistrationCallbackV2") == 0) return reinterpret_cast<void*>(&fake_callback);
    return nullptr;
}
void* no_symbols(void*, const char*) { return nullptr; }
}  // namespace

TEST(KitelRegistration, ServedVersionsAndBlock) {
    int module = 0;
    for (int v : {0, 1, 5, 2, 3, 4}) {
        g_version = v;
        g_calls = 0;
        TWKLog_RegisterSharedLibraryWith(&module, fake_lookup);
        EXPECT_EQ(g_calls, v >= 2 && v <= 4 ? 1 : 0) << v;
    }
    g_calls = 0;
    TWKLog_RegisterSharedLibraryWith(nullptr, fake_lookup);
    TWKLog_RegisterSharedLibraryWith(&module, no_symbols);
    TWKLog_RegisterSharedLibrary(nullptr);
    EXPECT_EQ(g_calls, 0);

    KITEL_Handle mine = KITEL_ThreadLog();
    EXPECT_EQ(g_block.version, 4);
    EXPECT_EQ(g_block.one, 1);
    EXPECT_EQ(g_block.record_writer, nullptr);
    EXPECT_EQ(g_block.zero, nullptr);
    EXPECT_EQ(g_block.create_thread_log(), mine);
    u32* slot = nullptr;
    void* getter = nullptr;
    g_block.get_slot(&slot, &getter);
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(getter, nullptr);
    auto get = reinterpret_cast<void* (*)(pthread_key_t)>(getter);
    EXPECT_EQ(get(static_cast<pthread_key_t>(*slot)), mine) << "the slot holds this thread's handle";
    void* p = g_block.allocate(4, 8);
    ASSERT_NE(p, nullptr);
    g_block.release(p);

    // While muted the block carries the record writer, which writes nothing.
    KITEL_MuteByte = 1;
    TWKLog_RegisterSharedLibraryWith(&module, fake_lookup);
    KITEL_MuteByte = 0;
    EXPECT_EQ(g_block.record_writer, reinterpret_cast<void*>(&KITEL_Record));
}

// The generic writer lays out every type like the dedicated operations.
TEST(KitelRecords, GenericWriterMatchesOperations) {
    size_t before = record_count();
    const u32 v64[2] = {0x55667788, 0x11223344};
    const u32 depth[1] = {3};
    KITEL_Record(KITEL_REC_UINT64, "g", nullptr, v64);
    KITEL_Record(KITEL_REC_STRING_EX, "g", "txt", nullptr);
    KITEL_Record(KITEL_REC_LEAVE_SCOPE, "g", "s", depth);
    KITEL_Record(99, "g", "ignored", nullptr);
    std::vector<Record> recs = records_since(before);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].value, 0x1122334455667788ull);
    EXPECT_EQ(recs[1].type, 5u);
    EXPECT_EQ(recs[1].text, "txt");
    EXPECT_EQ(recs[2].depth, 3u);
}
