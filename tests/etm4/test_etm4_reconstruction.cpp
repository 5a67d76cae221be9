// Reconstruction through the ARM trace-CPU library's AArch64 model, checked
// against flows recorded under qemu-aarch64 (tools/etm4gen, fixtures
// a64-recon and a64-recon-data: a program whose data addresses follow from
// its own code, with every load and store it made).
//
// - Decoded without data trace and with "reconstruct_gaps" on, every
//   reconstructed Data packet is a recorded access of its instruction
//   (address, size, direction, and the value where one is given).
// - The self-check cuts random gaps out of the decoded trace (with data
//   trace) and rebuilds them: none comes out wrong, most come out exactly.
// - A gap over a branch on a value the program cannot know has two ways to
//   its end and is not rebuilt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/gen_msg.h"
#include "base/gen_sort.h"
#include "formats/elf/elf_reader.h"
#include "host/cpu/trace_cpu.h"
#include "host/decode/packet_buffer.h"
#include "etm4_encoder.h"
#include "etm4_fixture_support.h"

namespace {

using etm4fixture::fixture_path;
using etm4fixture::read_bytes;
using etm4fixture::read_packets;
using etm4fixture::read_text;

// Memory ranges of the program's .rodata and .data (from its section
// headers), as a trace server that lists every loadable section gives them
// beside .text: JSON objects, each followed by a comma.
std::string dataRanges(const std::string& elf) {
    int error = 0;
    elf_reader* r = elf_reader::open(elf.c_str(), &error);
    EXPECT_NE(r, nullptr) << elf;
    if (!r) return "";
    std::string out;
    for (const char* name : {".rodata", ".data"}) {
        const Elf64_Shdr* s = r->findSectionByName(nullptr, name);
        EXPECT_NE(s, nullptr) << name;
        if (!s) continue;
        out += "{\"addr\":" + std::to_string(s->sh_addr) + ",\"size\":" + std::to_string(s->sh_size) +
               ",\"flags\":4,\"file_offset_64\":" + std::to_string(s->sh_offset) + ",\"host_exec_name\":\"" + elf +
               "\"},";
    }
    elf_reader::destroy(r, 1);
    return out;
}

// A copy of the fixture's session with "reconstruct_gaps" turned on, with the
// program's .rodata and .data among the memory ranges when data_ranges is
// set; its directory, or "" on failure.
std::string reconstructingSession(const char* name, bool data_ranges = false) {
    const std::string dir = etm4fixture::make_reconstructing_session_dir(name);
    if (dir.empty() || !data_ranges) return dir;
    std::string init = read_text(dir + "/init.json");
    const std::string list = "\"mem_range_info\" : [";
    const size_t q = init.find(list);
    EXPECT_NE(q, std::string::npos);
    if (q != std::string::npos) init.insert(q + list.size(), dataRanges(fixture_path(name, "demo.elf")));
    etm4fixture::write_text(dir + "/init.json", init);
    return dir;
}

// A table of decodes with reconstruction on, decoded in one child: the rows
// of one fixture and memory ranges share a session (see
// reconstructingSession), removed with the table.
class ReconstructingRows {
public:
    // A row decoding the fixture's frames in chunks of `chunk` bytes; its
    // index among the rows.
    size_t add(const char* name, const std::vector<uint8_t>& frames, size_t chunk, bool data_ranges = false) {
        const std::string key = std::string("reconstructing\n") + name + (data_ranges ? "\ndata ranges" : "");
        const std::string& dir = rows_.session(key, [&] { return reconstructingSession(name, data_ranges); });
        return rows_.add(etm4fixture::DecodeRow{dir, etm4fixture::cut(frames, chunk)});
    }

    // The output packets of each row, in the rows' order.
    std::vector<std::vector<TS_Packet>> decode() const {
        std::vector<std::vector<TS_Packet>> packets;
        for (etm4fixture::RowOutput& out : rows_.decode()) packets.push_back(std::move(out.packets));
        return packets;
    }

private:
    etm4fixture::FixtureRows rows_;
};

std::vector<etm4gen::FlowInst> flowOf(const char* name) {
    std::vector<etm4gen::FlowInst> flow;
    std::istringstream in(read_text(fixture_path(name, "flow.txt")));
    std::string err;
    EXPECT_TRUE(etm4gen::read_flow(in, &flow, &err)) << err;
    return flow;
}

// ---------------------------------------------------------------------------
// Data accesses worked out without data trace

struct DataCheck {
    size_t recorded = 0, made = 0, matched = 0, with_value = 0, wrong = 0, wrong_values = 0;
    std::string first_wrong_value;
};

// Compares every Data packet of out with the recorded accesses of its
// instruction (the Inst packet before it; the k-th Inst packet is the
// flow's instruction at_flow[k], the k-th one when at_flow is empty).
DataCheck compareAccesses(const std::vector<TS_Packet>& out, const std::vector<etm4gen::FlowInst>& flow,
                          const std::vector<size_t>& at_flow = {}) {
    DataCheck r;
    for (const auto& f : flow) r.recorded += f.data.size();
    size_t inst = 0, k = 0;
    std::vector<std::vector<bool>> used(flow.size());
    for (size_t i = 0; i < flow.size(); i++) used[i].assign(flow[i].data.size(), false);
    for (const TS_Packet& p : out) {
        if (p.type == TS_PKT_INST) {
            k = at_flow.empty() ? inst : inst < at_flow.size() ? at_flow[inst] : flow.size();
            EXPECT_LT(k, flow.size());
            if (k >= flow.size()) return r;
            EXPECT_EQ(p.address, flow[k].addr) << inst;
            inst++;
            continue;
        }
        if (p.type != TS_PKT_DATA) continue;
        EXPECT_GT(inst, 0u);
        if (inst == 0) continue;
        r.made++;
        EXPECT_EQ(p.reconstructed, 1);
        const bool store = (p.u.data.access & 2) != 0;
        const bool value_known = (p.u.data.access & TS_DATA_ACCESS_VALUE_UNKNOWN) == 0;
        bool found = false;
        for (size_t j = 0; j < flow[k].data.size() && !found; j++) {
            const etm4gen::DataAccess& a = flow[k].data[j];
            if (used[k][j] || a.addr != p.address || a.size != p.u.data.size || a.store != store) continue;
            used[k][j] = found = true;
            if (value_known) {
                r.with_value++;
                if (p.u.data.value != a.value && r.wrong_values++ == 0) {
                    std::ostringstream m;
                    m << std::hex << "0x" << flow[k].addr << " at 0x" << p.address << ": 0x" << p.u.data.value
                      << ", recorded 0x" << a.value;
                    r.first_wrong_value = m.str();
                }
            }
        }
        if (found) {
            r.matched++;
        } else {
            r.wrong++;
            ADD_FAILURE() << "no recorded access at 0x" << std::hex << p.address << " size " << std::dec
                          << int(p.u.data.size) << (store ? " store" : " load") << " for 0x" << std::hex
                          << flow[k].addr;
        }
    }
    EXPECT_EQ(inst, at_flow.empty() ? flow.size() : at_flow.size());
    return r;
}

TEST(Etm4Reconstruction, UntracedAccessesAreTheRecordedOnes) {
    const char* name = "a64-recon";
    const std::vector<etm4gen::FlowInst> flow = flowOf(name);
    const std::vector<uint8_t> frames = read_bytes(fixture_path(name, "frames.bin"));
    ReconstructingRows table;
    table.add(name, frames, 0);
    table.add(name, frames, 16);
    const std::vector<std::vector<TS_Packet>> outs = table.decode();

    const DataCheck whole = compareAccesses(outs[0], flow);
    ASSERT_GT(whole.recorded, 200u);
    EXPECT_EQ(whole.wrong, 0u);
    EXPECT_EQ(whole.wrong_values, 0u) << whole.first_wrong_value;
    // The program's addresses all follow from its code: more than nine in
    // ten of the recorded accesses are worked out.
    EXPECT_GT(whole.matched * 10, whole.recorded * 9) << whole.matched << " of " << whole.recorded;
    std::printf("reconstructed %zu of %zu recorded accesses (%.1f%%), %zu with their value, %zu wrong\n",
                whole.matched, whole.recorded, 100.0 * double(whole.matched) / double(whole.recorded),
                whole.with_value, whole.wrong);

    // Decoded in chunks of one frame each, the model starts empty with every
    // decode: fewer accesses, none wrong.
    const DataCheck cut = compareAccesses(outs[1], flow);
    EXPECT_EQ(cut.wrong, 0u);
    EXPECT_EQ(cut.wrong_values, 0u) << cut.first_wrong_value;
    EXPECT_GT(cut.matched, 0u);
    std::printf("in chunks of one frame: %zu of %zu\n", cut.matched, cut.recorded);
}

// Programs whose data start out initialised in .data and change at run time
// (fixtures a64-sort, a64-hash, a64-tok), decoded with .rodata and .data in
// the memory ranges: the program file holds the values at load time, not the
// values now, so a value of .data is known only where the trace showed it,
// and no value claimed known differs from the recorded one. Decoded whole,
// in chunks of one frame (the model starts empty with every decode) and with
// overflows (the model forgets everything at each).
// a64-interp-O1/-O2 (a bytecode interpreter in .data dispatched through a
// jump table) and a64-tree-O1/-O2 (a recursive walk over a tree in .data)
// are made the same way.
const char* const kChangingData[] = {"a64-sort",       "a64-hash",     "a64-tok",      "a64-interp-O1",
                                     "a64-interp-O2",  "a64-tree-O1",  "a64-tree-O2"};

// The flow traced with an overflow at every 25th branch, each losing three,
// and the flow's instruction of each instruction the decoder reports.
std::vector<uint8_t> framesWithOverflows(const std::vector<etm4gen::FlowInst>& flow, std::vector<size_t>* at_flow) {
    etm4gen::Options o;
    o.trace_id = 16;
    o.ts_every = 16;
    o.overflow_lost = 3;
    for (uint32_t b = 25; b < 2000; b += 25) o.overflows.push_back(b);
    etm4gen::Encoder e(o);
    EXPECT_TRUE(e.encode(flow)) << e.error();
    // An overflow loses the instructions up to and with the third branch
    // from where the trace stopped.
    const std::vector<size_t>& gaps = e.gapsInExpected();
    size_t f = 0, g = 0;
    for (size_t k = 0; k < e.expectedInsts().size(); k++, f++) {
        for (; g < gaps.size() && gaps[g] == k; g++) {
            for (uint32_t lost = 0; lost < o.overflow_lost && f < flow.size(); f++)
                if (etm4gen::is_branch(flow[f].kind) || flow[f].kind == etm4gen::Kind::Call) lost++;
        }
        EXPECT_LT(f, flow.size());
        if (f >= flow.size()) break;
        EXPECT_EQ(flow[f].addr, e.expectedInsts()[k].addr) << k;
        at_flow->push_back(f);
    }
    EXPECT_GT(gaps.size(), 10u);
    return e.frames();
}

TEST(Etm4Reconstruction, ValuesOfChangingDataAreNotTakenFromTheProgramFile) {
    // Each program whole, in chunks of one frame, and with overflows.
    std::vector<std::vector<etm4gen::FlowInst>> flows;
    std::vector<std::vector<size_t>> at_flows;  // of the trace with overflows
    ReconstructingRows table;
    for (const char* name : kChangingData) {
        SCOPED_TRACE(name);
        flows.push_back(flowOf(name));
        const std::vector<uint8_t> frames = read_bytes(fixture_path(name, "frames.bin"));
        at_flows.emplace_back();
        const std::vector<uint8_t> lossy = framesWithOverflows(flows.back(), &at_flows.back());
        table.add(name, frames, 0, true);
        table.add(name, frames, 16, true);
        table.add(name, lossy, 0, true);
    }
    const std::vector<std::vector<TS_Packet>> outs = table.decode();
    for (size_t n = 0; n < std::size(kChangingData); n++) {
        const char* name = kChangingData[n];
        SCOPED_TRACE(name);
        const std::vector<etm4gen::FlowInst>& flow = flows[n];
        const struct {
            const char* what;
            DataCheck check;
        } decodes[] = {
            {"whole", compareAccesses(outs[3 * n], flow)},
            {"in chunks of one frame", compareAccesses(outs[3 * n + 1], flow)},
            {"with overflows", compareAccesses(outs[3 * n + 2], flow, at_flows[n])},
        };
        for (const auto& d : decodes) {
            SCOPED_TRACE(d.what);
            EXPECT_EQ(d.check.wrong, 0u);
            EXPECT_EQ(d.check.wrong_values, 0u) << d.check.first_wrong_value;
            EXPECT_GT(d.check.matched, 0u);
            std::printf("%s %s: %zu of %zu recorded accesses, %zu with their value, %zu values wrong\n", name,
                        d.what, d.check.matched, d.check.recorded, d.check.with_value, d.check.wrong_values);
        }
    }
}

// ---------------------------------------------------------------------------
// Gaps, with the decoded trace of a64-recon-data as the truth

// Starts the output, the model and the gap counters afresh.
void restartOutput(TracePlugin* tp) {
    tp->resetOutput();
    tp->gaps_reconstructed = tp->gaps_failed = 0;
    tp->validation_gap = 0;
}

class GapCheck : public testing::Test {
protected:
    void SetUp() override {
        gen_setprogdir(ETM4_PROGRAM_DIR);
        etm4_register_plugin();
        open("a64-recon-data", false);
    }
    void TearDown() override { close(); }

    // A session of the fixture; the truth is its decoded trace, with data
    // trace (a64-recon-data), or (changing_data) its decoded instructions
    // with the recorded accesses of each after it, and .rodata and .data
    // among the memory ranges.
    void open(const char* fixture, bool changing_data) {
        name = fixture;
        dir = reconstructingSession(name, changing_data);
        ASSERT_FALSE(dir.empty());
        devnull = ::open("/dev/null", O_WRONLY);
        client = TracePluginDirect::createFromInitFile((dir + "/init.json").c_str(), UT_NO_HANDLE, devnull,
                                                       UT_NO_HANDLE);
        ASSERT_NE(client, nullptr);
        client->setOutputFile((dir + "/out.bin").c_str());
        tp = client->plugin;
        const std::vector<uint8_t> raw = read_bytes(fixture_path(name, "frames.bin"));
        DecodeInfo info;
        info.raw_data = raw.data();
        info.raw_length = u32(raw.size());
        info.first_chunk = info.real_first_chunk = true;
        info.last_chunk = true;
        tp->decode(&info);
        info.freeCookies();
        truth = read_packets(dir + "/out.bin");
        const std::vector<etm4gen::FlowInst> flow = flowOf(name);
        if (changing_data) {
            std::vector<TS_Packet> with_data;
            size_t k = 0;
            for (const TS_Packet& p : truth) {
                if (p.type == TS_PKT_DATA) continue;
                with_data.push_back(p);
                if (p.type != TS_PKT_INST || k >= flow.size()) continue;
                EXPECT_EQ(p.address, flow[k].addr);
                for (const etm4gen::DataAccess& a : flow[k].data) {
                    TS_Packet d;
                    memset(&d, 0, sizeof d);
                    d.type = TS_PKT_DATA;
                    d.address = a.addr;
                    d.u.data.size = u8(a.size);
                    d.u.data.access = a.store ? 2 : 1;
                    d.u.data.value = a.value;
                    with_data.push_back(d);
                }
                k++;
            }
            EXPECT_EQ(k, flow.size());
            truth = with_data;
        }
        ASSERT_GT(truth.size(), 1000u);
        // With data trace every access is traced: reconstruction, on in this
        // decode, adds none.
        size_t recorded = 0, traced = 0;
        for (const auto& f : flow) recorded += f.data.size();
        for (const TS_Packet& p : truth) {
            if (p.type != TS_PKT_DATA) continue;
            traced++;
            EXPECT_EQ(p.reconstructed, 0) << std::hex << p.address;
        }
        EXPECT_EQ(traced, recorded);
        ASSERT_NE(tp->trace_cpu, nullptr);
        ASSERT_TRUE(tp->trace_cpu->supports_gap_reconstruction);
        // Room for the whole trace again and what the gaps add.
        tp->plugin_info.output_buffer_size = u32(4 * truth.size() * sizeof(TS_Packet));
        tp->freeOutputBuffers();
        tp->createPacketRing(false);
    }
    void close() {
        // The client does not own the plug-in.
        delete client;
        delete tp;
        client = nullptr;
        tp = nullptr;
        if (devnull >= 0) ::close(devnull);
        devnull = -1;
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
        dir.clear();
    }

    // Starts the output and the model afresh.
    void restart() { restartOutput(tp); }

    std::vector<TS_Packet> output() const {
        const TS_Packet_Buf* b = tp->packet_ring;
        return std::vector<TS_Packet>(b->packets(), b->packets() + b->packetCount());
    }

    const char* name = nullptr;
    std::string dir;
    int devnull = -1;
    TracePluginDirect* client = nullptr;
    TracePlugin* tp = nullptr;
    std::vector<TS_Packet> truth;
};

// What the self-check says about random gaps over many seeds: nothing
// (rebuilt exactly), "not reconstructed" (not rebuilt: as many such messages
// as failed gaps), an access whose address the model did not know left out
// ("skipped" at a data address); anything else is a wrong rebuild.
struct GapFigures {
    u32 gaps = 0, rebuilt = 0, failed = 0, exact = 0, accesses_left_out = 0, not_rebuilt_said = 0;
    u32 off_path = 0;  // "PC Mismatch": rebuilt on another path (the self-check counts it failed)
    std::string wrong, off_path_said;
    // From the output itself: gaps that hold rebuilt instructions, gap
    // events, and every gap whose output is neither the instructions cut
    // out nor a gap event with no instruction.
    u32 output_rebuilt = 0, output_events = 0;
    std::string output_wrong;
};

constexpr u32 kGapEvent = 2;  // "FIFO Overflow"

// Checks the output of one self-check run against the truth it was cut
// from. Each instruction of the truth was tagged with its number (plus one)
// in its cycle count, which the self-check passes on; rebuilt instructions
// carry none. Between two instructions of the truth that the output holds,
// with instructions cut out between them, the output holds either exactly
// the instructions cut out, all rebuilt, or a gap event and no instruction;
// with nothing cut out, nothing is rebuilt.
void checkGapOutput(const std::vector<TS_Packet>& tagged, const std::vector<TS_Packet>& out, u32 seed,
                    GapFigures* r) {
    std::vector<size_t> at;  // the truth's instructions: their places in it
    for (size_t i = 0; i < tagged.size(); i++)
        if (tagged[i].type == TS_PKT_INST) at.push_back(i);
    long last = -1;
    std::vector<u64> rebuilt;
    bool event = false;
    auto wrong = [&](const std::string& what, long k) {
        char at_text[32] = "";
        if (k >= 0 && k < long(at.size()))
            std::snprintf(at_text, sizeof at_text, " (0x%llx)", (unsigned long long)tagged[at[size_t(k)]].address);
        r->output_wrong += "seed " + std::to_string(seed) + " before instruction " + std::to_string(k) + at_text +
                           ": " + what + "\n";
    };
    for (const TS_Packet& p : out) {
        if (p.type == TS_PKT_EVENT && p.u.event == kGapEvent) {
            event = true;
            r->output_events++;
        }
        if (p.type != TS_PKT_INST) continue;
        if (p.reconstructed) {
            rebuilt.push_back(p.address);
            continue;
        }
        const long k = long(p.u.instr.cycles) - 1;
        if (k <= last || k >= long(at.size()) || tagged[at[size_t(k)]].address != p.address) {
            wrong("an instruction of the truth out of order", k);
            return;
        }
        if (k == last + 1) {
            if (!rebuilt.empty()) wrong("rebuilt instructions where nothing was cut", k);
        } else if (!rebuilt.empty()) {
            std::vector<u64> cut;
            for (long j = last + 1; j < k; j++) cut.push_back(tagged[at[size_t(j)]].address);
            if (event) {
                wrong("a gap event with rebuilt instructions", k);
            } else if (rebuilt != cut) {
                wrong("rebuilt " + std::to_string(rebuilt.size()) + " instructions, not the " +
                          std::to_string(cut.size()) + " cut out",
                      k);
            } else {
                r->output_rebuilt++;
            }
        } else if (!event) {
            // The self-check stops a cut at an exception or a discontinuity
            // and then rebuilds nothing: the event stands in the truth.
            bool stop = false;
            for (size_t j = at[size_t(last < 0 ? 0 : last)]; j < at[size_t(k)]; j++)
                stop |= tagged[j].type == TS_PKT_EVENT;
            if (!stop) wrong("instructions cut out with no gap event", k);
        }
        last = k;
        rebuilt.clear();
        event = false;
    }
}

GapFigures randomGaps(TracePlugin* tp, const std::vector<TS_Packet>& truth, const std::set<u64>& code, u32 seeds) {
    GapFigures r;
    std::vector<TS_Packet> tagged = truth;
    u32 n = 0;
    for (TS_Packet& p : tagged) {
        if (p.type == TS_PKT_INST) p.u.instr.cycles = u16(++n);
    }
    EXPECT_LT(n, 0xFFFFu);
    for (u32 k = 1; k <= seeds; k++) {
        const u32 seed = k * 0x9E3779B9u;  // seeds far apart: near ones start alike
        restartOutput(tp);
        tp->validation_seed = seed;
        gen_srandom(seed);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tp->checkReconstruction(tagged.data(), int(tagged.size()));
        const std::string text = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        {
            const TS_Packet_Buf* b = tp->packet_ring;
            checkGapOutput(tagged, std::vector<TS_Packet>(b->packets(), b->packets() + b->packetCount()), seed, &r);
        }
        r.gaps += tp->validation_gap;
        r.rebuilt += tp->gaps_reconstructed;
        r.failed += tp->gaps_failed;
        // The messages of each gap (a mismatch goes on on a second line).
        std::map<u32, std::vector<std::string>> said;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            unsigned s = 0, g = 0;
            if (std::sscanf(line.c_str(), "Seed 0x%x, Gap %u:", &s, &g) != 2) continue;
            std::string m = line.substr(line.find(':') + 2), more;
            if (m.find("Mismatch") != std::string::npos && std::getline(in, more)) m += " " + more;
            said[g].push_back(m);
        }
        for (u32 g = 1; g <= tp->validation_gap; g++) {
            const auto it = said.find(g);
            if (it == said.end()) {
                r.exact++;
                continue;
            }
            for (const std::string& m : it->second) {
                unsigned long long at = 0;
                if (m.find("not reconstructed") != std::string::npos) {
                    r.not_rebuilt_said++;
                } else if (m.find("PC Mismatch") != std::string::npos) {
                    r.off_path++;
                    r.off_path_said += "seed " + std::to_string(seed) + " gap " + std::to_string(g) + ": " + m + "\n";
                } else if (m.find("Execution mismatches") != std::string::npos && r.off_path) {
                    // Goes with the PC Mismatch before it.
                } else if (std::sscanf(m.c_str(), "Instruction at 0x%llx skipped", &at) == 1 && !code.count(at)) {
                    r.accesses_left_out++;
                } else {
                    r.wrong += "seed " + std::to_string(seed) + " gap " + std::to_string(g) + ": " + m + "\n";
                }
            }
        }
    }
    std::printf("%u gaps: %u rebuilt (%u exactly, %u with an access of unknown address left out), %u not rebuilt "
                "(%u on another path); in the output: %u rebuilt, %u gap events, %zu wrong\n",
                r.gaps, r.rebuilt, r.exact, r.accesses_left_out, r.failed, r.off_path, r.output_rebuilt,
                r.output_events, size_t(std::count(r.output_wrong.begin(), r.output_wrong.end(), '\n')));
    return r;
}

// The seeds of a sweep: `seeds`, or GAP_CHECK_SEEDS from the environment
// for a longer sweep by hand.
u32 seedsOr(u32 seeds) {
    const char* v = std::getenv("GAP_CHECK_SEEDS");
    return v && std::atoi(v) > 0 ? u32(std::atoi(v)) : seeds;
}

std::set<u64> codeOf(const char* name) {
    std::set<u64> code;
    for (const auto& f : flowOf(name)) code.insert(f.addr);
    return code;
}

TEST_F(GapCheck, RandomGapsAreRebuiltExactlyOrNotAtAll) {
    const GapFigures f = randomGaps(tp, truth, codeOf(name), seedsOr(400));
    EXPECT_EQ(f.wrong + f.off_path_said, "");
    EXPECT_EQ(f.output_wrong, "");
    EXPECT_EQ(f.output_rebuilt, f.rebuilt);
    EXPECT_EQ(f.output_events, f.failed);
    EXPECT_EQ(f.rebuilt + f.failed, f.gaps);
    // A gap rebuilt short (ended where the program passes the target
    // earlier) would say "not reconstructed" without having failed.
    EXPECT_EQ(f.not_rebuilt_said, f.failed);
    EXPECT_GT(f.gaps, 300u);
    EXPECT_GT(f.failed, 0u);
    // Most gaps are rebuilt exactly (not those the program may also have
    // left by coming back to the target within a gap's length).
    EXPECT_GT(f.exact * 4, f.gaps * 3) << f.exact << " of " << f.gaps;
}

// The same on the programs whose data change at run time: no gap is counted
// rebuilt whose instructions or known values differ from the recorded ones,
// in particular none rebuilt short, where the walk on from the target meets
// a return or an indirect branch it cannot follow and so may come back, or
// where a recursion may return to the target once more (a64-tree), and none
// rebuilt on the one way the search could follow beside a jump-table branch
// it could not (a64-interp). The gaps with one way are still rebuilt: at
// least the number given (about nine tenths of what this sweep rebuilds).
TEST_F(GapCheck, RandomGapsInProgramsWhoseDataChange) {
    const std::map<std::string, u32> at_least = {
        {"a64-sort", 120},      {"a64-hash", 380},     {"a64-tok", 160},      {"a64-interp-O1", 140},
        {"a64-interp-O2", 170}, {"a64-tree-O1", 110}, {"a64-tree-O2", 75},
    };
    for (const char* program : kChangingData) {
        SCOPED_TRACE(program);
        close();
        open(program, true);
        const GapFigures f = randomGaps(tp, truth, codeOf(name), seedsOr(300));
        // Every gap the self-check finds incomplete is counted failed;
        // nothing else is wrong, and no gap is rebuilt on another path than
        // the recorded one (on a64-tok the gap of seed 0xA708A81E was, when
        // a register forgotten inside the search kept its value).
        EXPECT_EQ(f.rebuilt + f.failed, f.gaps);
        EXPECT_EQ(f.not_rebuilt_said + f.off_path, f.failed);
        EXPECT_EQ(f.wrong, "");
        EXPECT_EQ(f.off_path, 0u) << f.off_path_said;
        // The output says the same: every gap holds the instructions cut
        // out or, not rebuilt, its gap event and none of the search's.
        EXPECT_EQ(f.output_wrong, "");
        EXPECT_EQ(f.output_rebuilt, f.rebuilt);
        EXPECT_EQ(f.output_events, f.failed);
        EXPECT_GT(f.gaps, 200u);
        if (!std::getenv("GAP_CHECK_SEEDS")) {
            EXPECT_GE(f.rebuilt, at_least.at(program));
        }
    }
}

// The output as the self-check makes it: the decoded trace up to its
// first-th instruction, then the gap up to the instruction skip further on
// rebuilt. Whether it was rebuilt; *made: what it added.
bool cutGap(TracePlugin* tp, const std::vector<TS_Packet>& truth, size_t first, size_t skip,
            std::vector<TS_Packet>* made, std::vector<TS_Packet>* cut) {
    size_t insts = 0;
    const TS_Packet* target = nullptr;
    for (const TS_Packet& q : truth) {
        if (q.type == TS_PKT_INST) insts++;
        if (insts <= first) {
            if (q.type == TS_PKT_INST) {
                tp->addInstPacket(q.address, q.u.instr.opcode, 4, q.u.instr.executed, q.u.instr.cycles,
                                  q.u.instr.timetag, 0);
            } else if (q.type == TS_PKT_DATA) {
                tp->addDataPacket(q.u.data.access, q.address, q.u.data.size, q.u.data.value, 0);
            }
        } else if (insts <= first + skip) {
            if (q.type == TS_PKT_INST || q.type == TS_PKT_DATA) cut->push_back(q);
        } else if (q.type == TS_PKT_INST) {
            target = &q;
            break;
        }
    }
    EXPECT_NE(target, nullptr);
    if (!target) return false;
    const TS_Packet_Buf* b = tp->packet_ring;
    const u64 before = b->packetCount();
    const bool ok = tp->reconstructGap(target->address, target->u.instr.executed);
    made->assign(b->packets() + before, b->packets() + b->packetCount());
    return ok;
}

// The number (from 0) of the first Inst packet of truth with the opcode.
size_t firstWith(const std::vector<TS_Packet>& truth, u32 opcode) {
    size_t n = 0;
    for (const TS_Packet& q : truth) {
        if (q.type != TS_PKT_INST) continue;
        if (q.u.instr.opcode == opcode) return n;
        n++;
    }
    ADD_FAILURE() << std::hex << opcode;
    return 0;
}

bool hasFifoOverflow(const std::vector<TS_Packet>& packets) {
    for (const TS_Packet& p : packets) {
        if (p.type == TS_PKT_EVENT && p.u.event == 2) return true;
    }
    return false;
}

// Gaps cut at chosen places (opcodes from objdump -d of the fixture's
// demo.elf): rebuilt exactly where one way leads to the target, not at all
// where two do.
TEST_F(GapCheck, ChosenGaps) {
    constexpr u32 kMrsTpidr = 0xD53BD043;  // mrs x3, tpidr_el0; then mov x5, #0; tbz w3, #0, 1f; add x5...; 1:
    constexpr u32 kFactCmp = 0xF100041F;   // cmp x0, #1 in fact, before b.ls and the recursive call
    constexpr u32 kFillStr = 0xB8004423;   // str w3, [x1], #4 in the loop that fills src
    struct Case {
        const char* what;
        u32 opcode;
        int from;  // first instruction cut, relative to the opcode's first execution
        size_t skip;
        bool rebuilt;
    };
    const Case cases[] = {
        // The TBZ on the unknown value: taken, or not taken through the
        // ADD, both reach the instruction after.
        {"branch on an unknown value", kMrsTpidr, 2, 1, false},
        {"the MOV before it", kMrsTpidr, 1, 1, true},
        // The gap ends at the B.LS after the compare; going on through the
        // recursive call the program comes to it again a level deeper.
        {"target passed again in a recursion", kFactCmp, 0, 1, false},
        // Post-indexed stores with the computations between them: their
        // addresses and values follow from the model.
        {"stores in a loop", kFillStr, 9, 12, true},
        {"across the end of a loop pass", kFillStr, 36, 14, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::vector<TS_Packet> made, cut;
        const size_t first = firstWith(truth, c.opcode) + size_t(c.from);
        const bool ok = cutGap(tp, truth, first, c.skip, &made, &cut);
        EXPECT_EQ(ok, c.rebuilt);
        EXPECT_EQ(hasFifoOverflow(made), !c.rebuilt);
        if (!c.rebuilt) {
            for (const TS_Packet& p : made) EXPECT_NE(p.type, TS_PKT_INST);
            continue;
        }
        ASSERT_EQ(made.size(), cut.size());
        size_t data = 0;
        for (size_t i = 0; i < cut.size(); i++) {
            EXPECT_EQ(made[i].type, cut[i].type) << i;
            EXPECT_EQ(made[i].address, cut[i].address) << i;
            EXPECT_EQ(made[i].reconstructed, 1);
            if (cut[i].type == TS_PKT_INST) {
                EXPECT_EQ(made[i].u.instr.opcode, cut[i].u.instr.opcode);
                EXPECT_EQ(made[i].u.instr.executed, cut[i].u.instr.executed) << std::hex << cut[i].address;
            } else {
                data++;
                EXPECT_EQ(made[i].u.data.size, cut[i].u.data.size);
                EXPECT_EQ(made[i].u.data.access, cut[i].u.data.access);
                EXPECT_EQ(made[i].u.data.value, cut[i].u.data.value);
            }
        }
        if (c.opcode == kFillStr) {
            EXPECT_GT(data, 1u);
        }
    }
}

}  // namespace
