// Arch reformatters and the sample and byte packet tables: the core filter
// of probe records, delivery to the owner's event queue with the spool reset
// at a trace start, the Compat table dispatch, the three roads of
// reformat_data, and the sample and byte decoders.
#include <string>
#include <vector>

#include "coresight/arch_reformatter.h"
#include "coresight/test_probe_reformat_support.h"
#include "coresight/test_reformatter_support.h"

using namespace prtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Fixture for driving arch reformatters either directly or through reformat_data, with helpers
// that read back the plugin's event queue and reformat buffer.
class ArchTest : public cstest::ReformatterTest {
protected:
    void SetUp() override {
        ReformatterTest::SetUp();
        // Core 2 is what the filter cases compare against: a record for core 5 is refused, while
        // 0x82 matches once bit 7 is masked off.
        plugin->init_data.core_num = 2;
        // Some cases drive an arch reformatter directly, not through reformat_data.
        plugin->allocateReformatBuffer();
    }
    // Walks the singly linked queue from event_queue_head in list order and copies the first 8
    // bytes of each record, so one queued record compares as one 8-byte Bytes.
    std::vector<Bytes> queued() const {
        std::vector<Bytes> q;
        for (InjectedEventEntry* e = plugin->event_queue_head; e != nullptr; e = e->next)
            q.emplace_back(e->record.bytes, e->record.bytes + 8);
        return q;
    }
    // Covers only the bytes written so far, from the buffer start to write_pos.
    Bytes reformatted() const { return Bytes(plugin->reformat_buffer, plugin->write_pos); }
    // Runs one chunk of raw data through reformat_data.
    void chunkOf(const Bytes& raw, bool last = false) {
        // raw is borrowed, not copied, so it must outlive the reformat_data call; it does, because
        // the call is synchronous.
        DecodeInfo info;
        info.raw_length = u32(raw.size());
        info.raw_data = raw.data();
        info.last_chunk = last;
        plugin->reformat_data(&info);
    }
};

}  // namespace

// Each record runs through both reformatters, first with the core filter on and then with it off.
// With the filter off, both always queue exactly one event.
TEST_F(ArchTest, CoreFilterOfProbeRecords) {
    struct Case {
        Bytes record;
        bool compat_queues;
        bool hsst_queues;
    };
    const Case cases[] = {
        {{0x94, 0x05, 0x01, 0, 0, 0, 0, 0}, false, false},  // core 5, trace start
        {{0x91, 0x05, 0, 0, 0, 0, 0, 0}, true, true},        // trigger
        {{0x95, 0x05, 0, 0, 0, 0, 0, 0}, true, false},       // wall time
        {{0x94, 0xFF, 0x01, 0, 0, 0, 0, 0}, true, true},     // every core
        {{0x94, 0x82, 0x0B, 0, 0, 0, 0, 0}, true, true},     // core 2 (bit 7 ignored)
    };
    for (const Case& c : cases) {
        // kind 0 is the Compat reformatter with no packet table; kind 1 is HSST. They differ only
        // on the wall-time record, which Compat queues and HSST drops.
        for (int kind = 0; kind < 2; kind++) {
            plugin->clearInjectedEvents();
            ArchReformatter* arch = kind == 0 ? static_cast<ArchReformatter*>(new ArchReformatterCompat(plugin, nullptr))
                                              : new ArchReformatterHSST(plugin);
            plugin->setArchReformatter(arch);
            plugin->setCoreFilter(true);
            // The length is 8, which is exactly one record, and the last argument is 0.
            arch->reformat(8, c.record.data(), 0);
            const bool expected = kind == 0 ? c.compat_queues : c.hsst_queues;
            // The failure message prints the kind and the first two record bytes, so a failing
            // case can be identified.
            EXPECT_EQ(queued().size(), expected ? 1u : 0u) << kind << " " << int(c.record[0]) << " " << int(c.record[1]);
            // Without the filter every record is queued.
            plugin->setCoreFilter(false);
            plugin->clearInjectedEvents();
            arch->reformat(8, c.record.data(), 0);
            EXPECT_EQ(queued().size(), 1u);
        }
    }
}

// frame_index and opt_data_counter start at non-reset values, so the reset is visible. The core
// byte 0xFF makes the record pass whatever core_num is.
TEST_F(ArchTest, TraceStartRecordResetsTheSpool) {
    auto* arch = new ArchReformatterCompat(plugin, nullptr);
    plugin->setArchReformatter(arch);
    plugin->spool->frame_index = 3;
    plugin->spool->opt_data_counter = 8;
    const Bytes rec{0x94, 0xFF, 0x01, 0, 0, 0, 0, 0};
    arch->reformat(8, rec.data(), 0);
    // The trace-start record is still queued, unchanged, as well as resetting the spool.
    EXPECT_EQ(queued(), std::vector<Bytes>{rec});
    EXPECT_EQ(plugin->spool->frame_index, SPOOL_FRAME_UNSYNCED);
    EXPECT_EQ(plugin->spool->opt_data_counter, 0u);
}

TEST_F(ArchTest, CompatDispatchesByTableAndReportsUnhandledPackets) {
    auto* arch = new ArchReformatterCompat(plugin, spool_byte_packet_table);
    plugin->setArchReformatter(arch);
    EXPECT_EQ(arch->type(), 1);
    // A direct call skips reformat_data, so room has to be set here or the handler would have no
    // space to write into.
    plugin->room = 100;  // as reformat_data sets it
    const Bytes data{0xA0, 1, 2, 3, 4, 5, 6, 7};
    arch->reformat(8, data.data(), 0);
    // Header 0xA0 goes to the full-byte entry, which writes the seven bytes after the header.
    EXPECT_EQ(reformatted(), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    // A probe record has a table entry here: a marker, not a queued event.
    const Bytes trig{0x91, 0, 0, 0, 0xA, 0xB, 0xC, 0xE};
    arch->reformat(8, trig.data(), 0);
    EXPECT_TRUE(queued().empty());

    // A table without a record entry queues records; other types are reported.
    auto* bare = new ArchReformatterCompat(plugin, nullptr);
    plugin->setArchReformatter(bare);
    bare->reformat(8, trig.data(), 0);
    EXPECT_EQ(queued().size(), 1u);
    const Bytes odd{0xB0, 0, 0, 0, 0, 0, 0, 0};
    bare->reformat(8, odd.data(), 0);
    std::string all;
    // The lines are joined with "|", so one search checks the error code prefix and the end of the
    // line together.
    for (const std::string& l : lines()) all += l + "|";
    EXPECT_NE(all.find("E63|Unhandled packet of type b|"), std::string::npos) << all;
}

TEST_F(ArchTest, ReformatDataRunsTheFrameImageRoad) {
    auto* etb = new ArchReformatterCoresightETB(plugin);
    plugin->setArchReformatter(etb);
    // resetSpool puts frame_index at 0, so the first byte of the image is taken as the start of a
    // frame.
    plugin->resetSpool();  // configure: the image starts at a frame boundary
    EXPECT_EQ(plugin->spool->frame_index, 0);
    plugin->spool->output_id = 0x10;
    const Bytes d1 = seq(0x21, 14), d2 = seq(0x41, 14);
    // Only frames whose ID matches output_id 0x10 are kept. The 0x22 frame between them is
    // dropped, giving 14 + 14 = 28 payload bytes.
    chunkOf(cat({frameOf(0x10, d1), frameOf(0x22, seq(1, 14)), frameOf(0x10, d2)}));
    EXPECT_EQ(reformatted(), cat({d1, d2}));
    // reformat_data starts room at REFORMAT_BUFFER_SIZE, and each written byte takes one from it,
    // so 28 bytes leave REFORMAT_BUFFER_SIZE - 28.
    EXPECT_EQ(plugin->room, i32(REFORMAT_BUFFER_SIZE) - 28);
}

TEST_F(ArchTest, ReformatDataRunsThePacketRoad) {
    plugin->setArchReformatter(new ArchReformatterCompat(plugin, spool_byte_packet_table));
    plugin->resetSpool();
    const Bytes raw = cat({Bytes{0xA0, 1, 2, 3, 4, 5, 6, 7}, Bytes{0xC0, 8, 9, 0, 0, 0, 0, 2}, Bytes{0x31, 0, 0, 0, 0, 0, 0x81, 0x01}});
    chunkOf(raw);
    // 0xA0 gives seven bytes. The 0xC0 partial packet, whose count byte is 2, adds only 8 and 9.
    EXPECT_EQ(reformatted(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Held packets leave at the last chunk.
    chunkOf(Bytes{0xC0, 10, 0, 0, 0, 0, 0, 1}, true);
    EXPECT_EQ(reformatted(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ArchTest, ReformatDataRunsTheChunkRoad) {
    plugin->setArchReformatter(new ArchReformatterHSST(plugin));
    plugin->resetSpool();
    plugin->spool->output_id = 0x10;
    const Bytes d1 = seq(0x21, 14);
    // HSST data arrives as 32-byte chunks. Byte 0 of this chunk carries the frame-start flag, and
    // the 16-byte frame follows it.
    Bytes data(32, 0);
    data[0] = 0x01;  // frame start 0
    const Bytes f = frameOf(0x10, d1);
    for (size_t i = 0; i < 16; i++) data[1 + i] = f[i];
    Bytes rec(32, 0);
    // With a first byte of 0x80, the 0x91 placed at offset 4 comes out as a queued record, as the
    // final checks show.
    rec[0] = 0x80;
    rec[4] = 0x91;  // trigger
    chunkOf(cat({data, rec}), true);
    EXPECT_EQ(reformatted(), d1);
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0][0], 0x91);
}

// ---------------------------------------------------------------------------
// The sample and byte tables.

class TableTest : public SpoolTest {
protected:
    // Calls the handler with the fixture's spool state and output pointers, then requires that
    // exactly one 8-byte packet was consumed.
    void run(SpoolPacketHandler h, const Bytes& p, u32 flags = 0) {
        const u8* pos = p.data();
        h(&s, &pos, &w, &t, &room, flags);
        EXPECT_EQ(pos, p.data() + 8);
    }
};

TEST_F(TableTest, FullSamples) {
    const Bytes p{0xA2, 0x12, 0x34, 0x5B, 0xCD, 0xEF, 0x00, 0x00};
    s.samples_per_packet = 3;
    run(ReformatFullSamples, p);
    // Each sample takes 4 bytes, written as two little-endian 16-bit fields: for example, input
    // 0x12, 0x34 becomes 0x34, 0x12 after 0x02, 0x00.
    EXPECT_EQ(written(), (Bytes{0x02, 0x00, 0x34, 0x12, 0x05, 0x00, 0xDE, 0xBC, 0x07, 0x01, 0x00, 0x00}));

    w = out.data();
    // With verification on, the third slot is read as the sequence number: only two samples (8
    // bytes) are written, and last_sequence becomes 0.
    s.verify_packets = 1;
    s.sequence_max = 2038;
    run(ReformatFullSamples, p);
    EXPECT_EQ(written(), (Bytes{0x02, 0x00, 0x34, 0x12, 0x05, 0x00, 0xDE, 0xBC}));
    EXPECT_EQ(s.last_sequence, 0u);

    // Five 12-bit samples.
    w = out.data();
    s.verify_packets = 0;
    s.samples_per_packet = 5;
    run(ReformatFullSamples, Bytes{0xA9, 0x11, 0x32, 0x34, 0x55, 0x66, 0x77, 0x88});
    EXPECT_EQ(written(), (Bytes{1, 1, 0x11, 0, 3, 0, 0x23, 0, 4, 0, 0x55, 0, 6, 0, 0x67, 0, 7, 0, 0x88, 0}));

    // A count beyond the layout writes only the decoded samples.
    w = out.data();
    s.samples_per_packet = 9;
    run(ReformatFullSamples, p);
    // 20 bytes is five samples of 4 bytes each, the most this layout decodes.
    EXPECT_EQ(written().size(), 20u);
}

TEST_F(TableTest, PartialSamples) {
    s.samples_per_packet = 5;
    // The last byte, 3, is the sample count, so three 4-byte samples (12 bytes) are written.
    run(ReformatPartialSamples, Bytes{0xC1, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x03});
    EXPECT_EQ(written(), (Bytes{0x01, 0x00, 0x10, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x40, 0x00}));
    w = out.data();
    s.samples_per_packet = 3;
    // Here the count byte, 4, exceeds samples_per_packet, 3, so nothing is written.
    run(ReformatPartialSamples, Bytes{0xC1, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x04});
    EXPECT_EQ(written(), Bytes{});
}

TEST_F(TableTest, SampleRecord) {
    run(ReformatSampleRecord, Bytes{0x91, 0, 0, 0, 0, 0, 0, 0x01});
    run(ReformatSampleRecord, Bytes{0x94, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(written(), (Bytes{0x06, 0x02, 0x03, 0x00}));
    s.quiet_unhandled = 0;
    CaptureStdout();
    // A 0x91 record whose last byte is 0 is not handled: it prints a message and writes nothing,
    // leaving the output at the 4 bytes from the two earlier records.
    run(ReformatSampleRecord, Bytes{0x91, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(GetCapturedStdout(), "Unhandled packet of type 9\n");
    EXPECT_EQ(written().size(), 4u);
}

TEST_F(TableTest, BytePackets) {
    run(ReformatFullBytes, Bytes{0xA0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    EXPECT_EQ(written(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));

    w = out.data();
    // verify_packets stays on for the following cases. The last byte, 0x77, is taken as the
    // sequence, leaving six data bytes.
    s.verify_packets = 1;
    s.sequence_max = 250;
    run(ReformatFullBytes, Bytes{0xA0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    EXPECT_EQ(written(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(s.last_sequence, 0x77u);

    w = out.data();
    run(ReformatPartialBytes, Bytes{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02});
    // A count of 7 is more than the six slots left under verification.
    run(ReformatPartialBytes, Bytes{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x07});  // too many: none
    EXPECT_EQ(written(), (Bytes{0x11, 0x22}));

    w = out.data();
    // With alt_output set, a full-byte packet writes nothing to w.
    s.alt_output = 1;
    run(ReformatFullBytes, Bytes{0xA0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    EXPECT_EQ(written(), Bytes{});
}

TEST_F(TableTest, EntryPointsWalkWithTheirTablesAndFrameRecords) {
    s.records_mode = 1;
    const Bytes p = cat({Bytes{0xA0, 1, 2, 3, 4, 5, 6, 7}, Bytes{0x30, 0, 0, 0, 0, 0, 0, 1}});
    // The byte entry point installs its own sequence_max of 250 before walking the two packets;
    // the 0x30 packet closes the record.
    ReformatBytePackets(&s, 2, p.data(), &w, &t, &room);
    EXPECT_EQ(s.sequence_max, 250u);
    EXPECT_EQ(written(), (Bytes{1, 0, 7, 1, 2, 3, 4, 5, 6, 7}));  // record closed

    w = out.data();
    s.samples_per_packet = 3;
    const Bytes q = Bytes{0xA2, 0x12, 0x34, 0x5B, 0xCD, 0xEF, 0x00, 0x00};
    ReformatSamplePackets(&s, 1, q.data(), &w, &t, &room);
    // The sample entry point installs 2038 instead.
    EXPECT_EQ(s.sequence_max, 2038u);
    ReformatSamplePacketsFlush(&s, &w, &t, &room);
    // 12 bytes is just the three samples: even with records_mode set, the sample handlers add no
    // record framing.
    EXPECT_EQ(written().size(), 12u);  // no record flag from the sample handlers
}
