// Socket wait sets: growth of the descriptor arrays, waits on real sockets
// (readable, writable, hang-up, out-of-band data, time-out, descriptors that
// are not open), the answers per descriptor and the ready table's growth.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/gen_sockset.h"

namespace {

// Owns a connected pair of local stream sockets, so a byte written on one end makes the other end
// readable. Both ends start at -1 and the destructor closes only non-negative ones. A test that
// closes an end itself sets it back to -1 so the end is not closed twice.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

class SockSetTest : public testing::Test {
protected:
    // Runs after every test, even one stopped by a failed assertion, so growth done in a test is
    // always freed. This includes sets that were never cleared.
    void TearDown() override { gen_select_release(&set_); }
    // Value-initialized to all zeros; AddingToASetNeverClearedIsSafe relies on add working from
    // this state.
    gen_select_set set_{};
};

}  // namespace

TEST_F(SockSetTest, ClearGivesRoomAndAddGrows) {
    gen_select_clear(&set_);
    // Clearing a zeroed set gives each of the three arrays room for 64 descriptors and creates the
    // ready table.
    EXPECT_EQ(set_.read_capacity, 64u);
    EXPECT_EQ(set_.write_capacity, 64u);
    EXPECT_EQ(set_.except_capacity, 64u);
    EXPECT_EQ(set_.highest, 0);
    ASSERT_NE(set_.ready, nullptr);

    gen_select_add(500, &set_, GEN_SELECT_READ | GEN_SELECT_WRITE);
    // highest is one above the largest descriptor added, so 500 gives 501. The smaller descriptor
    // 3 added below leaves it unchanged.
    EXPECT_EQ(set_.highest, 501);
    EXPECT_EQ(set_.read->count, 1u);
    EXPECT_EQ(set_.write->count, 1u);
    EXPECT_EQ(set_.except->count, 0u);
    EXPECT_EQ(set_.read->entries[0], 500);
    gen_select_add(3, &set_, GEN_SELECT_EXCEPT);
    EXPECT_EQ(set_.highest, 501);
    gen_select_add(3, &set_, GEN_SELECT_EXCEPT);  // no duplicate check
    EXPECT_EQ(set_.except->count, 2u);
    // Descriptors 0 to 62 join 500, making 64 entries, which fills the first allocation exactly.
    for (int i = 0; i < 63; ++i) gen_select_add(i, &set_, GEN_SELECT_READ);
    EXPECT_EQ(set_.read_capacity, 64u);
    gen_select_add(99, &set_, GEN_SELECT_READ);  // the 65th
    // The 65th entry doubles the room from 64 to 128. Growth keeps insertion order, so 500 stays
    // at index 0 and 99 lands at index 64.
    EXPECT_EQ(set_.read_capacity, 128u);
    EXPECT_EQ(set_.read->count, 65u);
    EXPECT_EQ(set_.read->entries[0], 500);
    EXPECT_EQ(set_.read->entries[64], 99);

    gen_select_clear(&set_);
    EXPECT_EQ(set_.read_capacity, 128u);  // room is kept
    EXPECT_EQ(set_.read->count, 0u);
    EXPECT_EQ(set_.highest, 0);
}

TEST_F(SockSetTest, AddingToASetNeverClearedIsSafe) {
    Pair p;
    gen_select_add(p.a, &set_, GEN_SELECT_READ);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    gen_timeval t{1, 0};
    EXPECT_EQ(gen_select_wait(&set_, &t), 1);
    EXPECT_EQ(gen_select_test(p.a, &set_, GEN_SELECT_READ), 1u);
}

TEST_F(SockSetTest, AnswersPerDescriptorAndMask) {
    Pair p, q;
    ASSERT_EQ(write(p.b, "x", 1), 1);
    gen_select_clear(&set_);
    gen_select_add(p.a, &set_, GEN_SELECT_READ);                     // readable
    gen_select_add(q.a, &set_, GEN_SELECT_READ | GEN_SELECT_WRITE);  // writable only
    gen_timeval t{1, 0};
    // p.a is readable from the written byte. q.a has nothing to read but room to write, so it
    // counts once, through the write array, for a total of 2.
    EXPECT_EQ(gen_select_wait(&set_, &t), 2);
    // Mask 7 asks about all three conditions. As these expectations and the out-of-band test show,
    // the answer bits are 1 for readable, 2 for writable and 4 for exceptional data.
    EXPECT_EQ(gen_select_test(p.a, &set_, 7), 1u);
    EXPECT_EQ(gen_select_test(p.a, &set_, GEN_SELECT_WRITE), 0u);
    EXPECT_EQ(gen_select_test(q.a, &set_, 7), 2u);
    EXPECT_EQ(gen_select_test(p.b, &set_, 7), 0u);  // never added
    // Only the ready descriptors remain in the arrays.
    EXPECT_EQ(set_.read->count, 1u);
    EXPECT_EQ(set_.read->entries[0], p.a);
    EXPECT_EQ(set_.write->count, 1u);

    // Both ways ready: counted once per array.
    gen_select_clear(&set_);
    gen_select_add(p.a, &set_, GEN_SELECT_READ | GEN_SELECT_WRITE);
    // One descriptor ready both ways counts once in each array. The wait returns 2, and the test
    // answers 1 | 2 = 3.
    EXPECT_EQ(gen_select_wait(&set_, &t), 2);
    EXPECT_EQ(gen_select_test(p.a, &set_, 7), 3u);

    // A peer that hung up reads as readable.
    char c;
    // Reading the byte back leaves p.a with nothing to read. Closing q.b gives q.a an end of
    // stream, and the wait reports that as readable.
    ASSERT_EQ(read(p.a, &c, 1), 1);
    close(q.b);
    q.b = -1;
    gen_select_clear(&set_);
    gen_select_add(p.a, &set_, GEN_SELECT_READ);
    gen_select_add(q.a, &set_, GEN_SELECT_READ);
    EXPECT_EQ(gen_select_wait(&set_, &t), 1);
    EXPECT_EQ(gen_select_test(q.a, &set_, 7), 1u);
    EXPECT_EQ(gen_select_test(p.a, &set_, 7), 0u);
}

TEST_F(SockSetTest, ManyDescriptorsAllWatched) {
    Pair p;
    std::vector<int> fds{p.a};
    // p.a and 199 duplicates make 200 descriptors, past both 64 and 128, so the read array has to
    // grow twice. All of them share one socket, so a single byte makes every one readable.
    for (int i = 0; i < 199; ++i) fds.push_back(dup(p.a));
    ASSERT_EQ(write(p.b, "x", 1), 1);
    gen_select_clear(&set_);
    for (int fd : fds) gen_select_add(fd, &set_, GEN_SELECT_READ);
    gen_timeval t{1, 0};
    EXPECT_EQ(gen_select_wait(&set_, &t), 200);
    for (int fd : fds) EXPECT_EQ(gen_select_test(fd, &set_, GEN_SELECT_READ), 1u) << fd;
    // Only the duplicates are closed here; the Pair closes p.a.
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
}

TEST_F(SockSetTest, TimeOutEmptySetAndBadDescriptor) {
    Pair p;
    gen_select_clear(&set_);
    gen_select_add(p.a, &set_, GEN_SELECT_READ);
    gen_timeval t{0, 50000};
    // Nothing was written, so the 50 ms wait times out with 0. No descriptor answers, and the read
    // array is left empty.
    EXPECT_EQ(gen_select_wait(&set_, &t), 0);
    EXPECT_EQ(gen_select_test(p.a, &set_, 7), 0u);
    EXPECT_EQ(set_.read->count, 0u);

    // Nothing added: sleeps for the timeout.
    gen_select_clear(&set_);
    gen_timeval nap{0, 200000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gen_select_wait(&set_, &nap), 0);
    // A 195 ms bound instead of 200 ms allows for clock granularity while still showing that the
    // call slept rather than returning at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(195));
    // Nothing added and no timeout: an error at once, not a wait for ever.
    errno = 0;
    EXPECT_EQ(gen_select_wait(&set_, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // A descriptor that is not open fails the whole wait, and nothing answers.
    int closed = dup(p.a);
    close(closed);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    gen_select_clear(&set_);
    gen_select_add(p.a, &set_, GEN_SELECT_READ);
    gen_select_add(closed, &set_, GEN_SELECT_READ);
    errno = 0;
    EXPECT_LT(gen_select_wait(&set_, &t), 0);
    EXPECT_EQ(errno, EBADF);
    // p.a had a byte waiting, yet it gets no answer because the wait failed as a whole.
    EXPECT_EQ(gen_select_test(p.a, &set_, 7), 0u);
}

TEST_F(SockSetTest, OutOfBandDataIsAnException) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the system picks a free loopback port. getsockname reads
    // that port back into addr so that connect can reuse it.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    // MSG_OOB sends the byte as urgent data. The receiving socket reports this as an exceptional
    // condition rather than as plain readability.
    ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
    gen_select_clear(&set_);
    gen_select_add(server, &set_, GEN_SELECT_EXCEPT);
    gen_timeval t{2, 0};
    EXPECT_EQ(gen_select_wait(&set_, &t), 1);
    EXPECT_EQ(gen_select_test(server, &set_, 7), 4u);
    close(server);
    close(client);
    close(listener);
}

// Works on the ready table directly without the fixture, so this test releases its own set at the
// end.
TEST(SockSetReadyTable, GrowsAndKeepsAnswersAndReusesEntries) {
    gen_select_set set{};
    gen_select_ready_reset(&set);
    gen_select_ready_table* t = set.ready;
    for (int d = 0; d < 16; ++d) {
        // Keys run -20, -13, ..., 85 in steps of 7, so negative keys are stored too, and the bits
        // cycle through 1, 2 and 4. At d = 9, key 8 (added at d = 4) gets bit 2 again. It already
        // had 1 << (4 % 3) = 2, so its bits stay 2 and no new entry is made.
        gen_select_ready_add(t, d * 7 - 20, 1u << (d % 3));
        if (d == 9) gen_select_ready_add(t, 8, 2);  // bits added to an existing entry
    }
    // Sixteen entries fit in sixteen buckets. The 17th entry doubles the buckets to 32, and every
    // earlier answer must survive that regrowth.
    EXPECT_EQ(t->bucket_count, 16);
    EXPECT_EQ(t->entry_count, 16u);
    gen_select_ready_add(t, 1000, 4);  // the seventeenth
    EXPECT_EQ(t->bucket_count, 32);
    EXPECT_EQ(t->entry_count, 17u);
    for (int d = 0; d < 16; ++d) {
        u32 want = (1u << (d % 3)) | (d * 7 - 20 == 8 ? 2u : 0u);
        EXPECT_EQ(gen_select_ready_bits(t, d * 7 - 20), want) << d;
    }
    EXPECT_EQ(gen_select_ready_bits(t, 1000), 4u);
    // 2 is not of the form 7d - 20, so it was never added and answers 0.
    EXPECT_EQ(gen_select_ready_bits(t, 2), 0u);

    // Emptying keeps the entries for reuse.
    gen_select_ready_entry* some = gen_select_ready_find(t, 1000);
    gen_select_ready_clear(t);
    EXPECT_EQ(t->entry_count, 0u);
    EXPECT_EQ(gen_select_ready_bits(t, 1000), 0u);
    bool reused = false;
    for (int d = 0; d < 17; ++d) {
        gen_select_ready_add(t, d, 1);
        reused = reused || gen_select_ready_find(t, d) == some;
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(gen_select_ready_bits(t, 16), 1u);
    gen_select_release(&set);
    // Releasing the set frees the table and leaves the pointer null.
    EXPECT_EQ(set.ready, nullptr);
}
