// Fuzz target for the bytestream reader.
//
// The input is a stream of records from an untrusted source. The reader must
// consume it completely without reading outside it or writing outside its
// output, whatever the records say, and never yield more packets than the
// room it is given. The first input byte selects the reader options and the
// output room, so that output limits cut runs, repeats and data runs.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/gen_msg.h"
#include "host/bytestream/bytestream_decoder.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(u32, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    gen_message_hook = quiet;
    const u8 control = data[0];
    const TraceBytestreamReaderOptions options{u8(control & 1), u8((control >> 1) & 1)};
    const size_t room = 1 + (control >> 2) * 8;
    std::vector<TS_Packet> out(room);

    TraceBytestreamDecoder reader;
    reader.setup(0x55, nullptr, nullptr, TraceCpuType{u32(control >> 5) * 6, 0, 0}, nullptr, nullptr);
    reader.setUntrustedInput(true);
    const u8* in = data + 1;
    const u8* const end = data + size;
    size_t calls = 0;
    while (in < end) {
        const u8* before = in;
        TS_Packet* o = out.data();
        const u64 n = reader.decode(options, &in, end, &o, out.data() + out.size());
        check(n == u64(o - out.data()));
        check(n <= room);
        check(in >= before && in <= end);
        // Every call reads at least one record unless it only wrote packets.
        check(in > before || n > 0);
        check(++calls <= size * 64 + 16);
    }
    return 0;
}
