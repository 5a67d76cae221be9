// A tiny, independent ELF image writer for the ELF tests: builds ELF32/ELF64
// files of either byte order byte by byte (not through the library under
// test), plus message capture and stream helpers.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_types.h"

namespace elftest {

using Bytes = std::vector<u8>;

struct Enc {
    int bits = 32;
    bool big = false;
    // Appends the low n bytes of v in the chosen order; for v = 0x1234 and n = 2 it appends 12 34
    // when big and 34 12 otherwise. Bytes above n are dropped, so n must match the field's width.
    void put(Bytes& b, u64 v, int n) const {
        for (int i = 0; i < n; i++) {
            int shift = big ? 8 * (n - 1 - i) : 8 * i;
            b.push_back(u8(v >> shift));
        }
    }
    // Address-width field: 4 bytes for ELF32 and 8 for ELF64. Offsets, sizes, flags and relocation
    // info and addend all share this width, so they are written through here too.
    void addr(Bytes& b, u64 v) const { put(b, v, bits / 8); }
};

// Symbol in a class-neutral form; encode_symbols picks the field order and widths.
struct Sym {
    u32 name;
    u64 value;
    u64 size;
    u8 info;
    u8 other;
    u16 shndx;
};

// Binding goes in the high nibble and type in the low one, so bind 1 and type 2 give 0x12; a type
// above 15 would spill into the binding bits.
inline u8 sym_info(int bind, int type) { return u8((bind << 4) | type); }

// Entries are written back to back with no null symbol inserted, so the first Sym given becomes
// index 0 of the section the bytes are used for.
inline Bytes encode_symbols(const Enc& e, const std::vector<Sym>& syms) {
    Bytes b;
    for (const Sym& s : syms) {
        // ELF32 order is name, value, size, info, other, shndx: 16 bytes per entry.
        if (e.bits == 32) {
            e.put(b, s.name, 4);
            e.put(b, s.value, 4);
            e.put(b, s.size, 4);
            b.push_back(s.info);
            b.push_back(s.other);
            e.put(b, s.shndx, 2);
        } else {
            e.put(b, s.name, 4);
            b.push_back(s.info);
            b.push_back(s.other);
            e.put(b, s.shndx, 2);
            e.put(b, s.value, 8);
            e.put(b, s.size, 8);
        }
    }
    return b;
}

struct Rel {
    u64 offset;
    // Written unchanged at address width, so ELF32 needs sym << 8 | type and ELF64 needs sym << 32
    // | type.
    u64 info;  // already in the file's class form
    i64 addend;
};

// Each entry is offset and info, plus an addend when rela is set: 8 or 12 bytes per entry in
// ELF32, and 16 or 24 in ELF64.
inline Bytes encode_rels(const Enc& e, const std::vector<Rel>& rels, bool rela) {
    Bytes b;
    for (const Rel& r : rels) {
        e.addr(b, r.offset);
        e.addr(b, r.info);
        // The cast keeps two's complement and put keeps only the low bytes, so an addend of -4 in
        // little-endian ELF32 becomes FC FF FF FF.
        if (rela) e.addr(b, u64(r.addend));
    }
    return b;
}

// String table builder: offsets of added names.
struct StrTab {
    // The leading zero byte makes offset 0 the empty name, so the first add returns 1.
    Bytes data{0};
    // Returns the offset where s starts and NUL-terminates it; a name added twice is stored twice.
    u32 add(const std::string& s) {
        u32 at = u32(data.size());
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
        return at;
    }
};

struct Section {
    std::string name;
    u32 type = SHT_PROGBITS;
    u64 flags = 0;
    u64 addr = 0;
    Bytes data;
    u32 link = 0;
    u32 info = 0;
    u64 align = 1;
    u64 entsize = 0;
    // The sh_size written for an SHT_NOBITS section, since such a section has no bytes in data.
    u64 nobits_size = 0;  // sh_size of an SHT_NOBITS section
};

// Written exactly as given: build() computes no segment offset or size, so a test must set them to
// match the section layout it builds.
struct Segment {
    u32 type = PT_LOAD;
    u32 flags = PF_R;
    u64 offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0;
};

// Sections get indices 1..n in order; ".shstrtab" is appended as n+1.
struct Image {
    Enc enc;
    u16 type = ET_EXEC;
    u16 machine = EM_ARM;
    // A nonzero value is written to EI_DATA in place of the one taken from enc, so the header can
    // claim a byte order the rest of the file is not written in.
    u8 ei_data = 0;  // 0: from enc.big
    std::vector<Section> sections;
    std::vector<Segment> segments;
    // Results of build():
    std::vector<u64> offsets;  // file offset of each section (index 0 = null)
    // Index of .shstrtab after build(), which is sections.size() + 1.
    u32 shstrndx = 0;
    u64 shoff = 0;

    Image(int bits, bool big) { enc.bits = bits, enc.big = big; }

    // Returns the new section's index counting from 1, because index 0 is the null section; the
    // first add returns 1, the value a link field would use.
    u32 add(const Section& s) {
        sections.push_back(s);
        return u32(sections.size());
    }

    // File layout: ELF header, program headers, each section padded to its alignment, then the
    // section header table at an offset that is a multiple of 8. The header goes in last, once
    // shoff is known. Each call recomputes offsets, shstrndx and shoff.
    Bytes build() {
        const bool w = enc.bits == 64;
        const u64 ehsize = w ? 64 : 52, phentsize = w ? 56 : 32, shentsize = w ? 64 : 40;
        // A copy, so .shstrtab is added only for this build and sections stays the same across
        // repeated calls.
        std::vector<Section> all = sections;
        StrTab names;
        std::vector<u32> name_offsets;
        for (const Section& s : all) name_offsets.push_back(names.add(s.name));
        Section shstr;
        shstr.name = ".shstrtab";
        shstr.type = SHT_STRTAB;
        name_offsets.push_back(names.add(shstr.name));
        shstr.data = names.data;
        all.push_back(shstr);
        // With the null section at index 0, the last entry of all has index all.size(); two added
        // sections give shstrndx 3.
        shstrndx = u32(all.size());

        // Zeroed room for the ELF header and program headers, so section data starts after them;
        // the real header bytes overwrite it at the end.
        Bytes b(ehsize + phentsize * segments.size(), 0);
        // Slot 0 stands for the null section, so offsets[i] is the offset of section index i.
        offsets.assign(1, 0);
        for (const Section& s : all) {
            u64 a = s.align > 1 ? s.align : 1;
            while (b.size() % a) b.push_back(0);
            offsets.push_back(b.size());
            // An SHT_NOBITS section gets an offset but adds no bytes, so the next section can
            // start at the same offset.
            if (s.type != SHT_NOBITS) b.insert(b.end(), s.data.begin(), s.data.end());
        }
        while (b.size() % 8) b.push_back(0);
        shoff = b.size();
        // Section header table: the null section, then all.
        Bytes sh(shentsize, 0);
        // sh starts as one zeroed entry for the null section; entry i uses offsets[i + 1] because
        // offsets also counts that null entry.
        for (size_t i = 0; i < all.size(); i++) {
            const Section& s = all[i];
            u64 size = s.type == SHT_NOBITS ? s.nobits_size : s.data.size();
            enc.put(sh, name_offsets[i], 4);
            enc.put(sh, s.type, 4);
            enc.addr(sh, s.flags);
            enc.addr(sh, s.addr);
            enc.addr(sh, offsets[i + 1]);
            enc.addr(sh, size);
            enc.put(sh, s.link, 4);
            enc.put(sh, s.info, 4);
            enc.addr(sh, s.align);
            enc.addr(sh, s.entsize);
        }
        b.insert(b.end(), sh.begin(), sh.end());

        Bytes h;
        h.push_back(0x7F), h.push_back('E'), h.push_back('L'), h.push_back('F');
        h.push_back(w ? ELFCLASS64 : ELFCLASS32);
        h.push_back(ei_data ? ei_data : (enc.big ? ELFDATA2MSB : ELFDATA2LSB));
        h.push_back(EV_CURRENT);
        while (h.size() < EI_NIDENT) h.push_back(0);
        enc.put(h, type, 2);
        enc.put(h, machine, 2);
        enc.put(h, EV_CURRENT, 4);
        enc.addr(h, 0x8000);  // e_entry
        // e_phoff is right after the ELF header when there are segments, else 0.
        enc.addr(h, segments.empty() ? 0 : ehsize);
        enc.addr(h, shoff);
        enc.put(h, 0, 4);  // e_flags
        enc.put(h, ehsize, 2);
        enc.put(h, phentsize, 2);
        enc.put(h, segments.size(), 2);
        enc.put(h, shentsize, 2);
        // e_shnum includes the null entry, hence the + 1.
        enc.put(h, all.size() + 1, 2);
        enc.put(h, shstrndx, 2);
        // In ELF64 p_flags is the second field, but in ELF32 it comes after p_memsz.
        for (const Segment& p : segments) {
            enc.put(h, p.type, 4);
            if (w) enc.put(h, p.flags, 4);
            enc.addr(h, p.offset);
            enc.addr(h, p.vaddr);
            enc.addr(h, p.paddr);
            enc.addr(h, p.filesz);
            enc.addr(h, p.memsz);
            if (!w) enc.put(h, p.flags, 4);
            enc.addr(h, p.align);
        }
        // h is exactly ehsize + phentsize * segments.size() bytes long, the space reserved at the
        // front of b.
        std::copy(h.begin(), h.end(), b.begin());
        return b;
    }
};

// A seekable stream holding the bytes, positioned at 0.
inline FILE* stream_of(const Bytes& b) {
    // The caller closes the returned stream.
    FILE* f = std::tmpfile();
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
}

// Everything written to a stream so far.
inline Bytes contents_of(FILE* f) {
    std::fflush(f);
    // The position is saved and then restored, so the caller can go on writing where it was.
    long pos = std::ftell(f);
    std::rewind(f);
    Bytes b;
    int c;
    while ((c = std::getc(f)) != EOF) b.push_back(u8(c));
    std::fseek(f, pos, SEEK_SET);
    return b;
}

// Releases a block through the library's allocation hooks.
inline void free_block(void* p) { gen_alloc_hooks.free_fn(p); }

// Records the messages given to the message hook while it lives.
struct MessageCapture {
    struct Msg {
        u32 code;
        std::string text;
    };
    // A function-local static, because hook is a plain function with no context pointer; all
    // captures share it, so a nested capture clears the outer one's entries.
    static std::vector<Msg>& log() {
        static std::vector<Msg> v;
        return v;
    }
    // Text longer than 1023 characters is cut off at the buffer's size.
    static void hook(u32 code, const char* format, va_list args) {
        char buf[1024];
        gen_vsnprintf(buf, sizeof buf, format, args);
        log().push_back({code, buf});
    }
    gen_message_fn_t saved;
    // The current hook is saved for the destructor to restore, and the log is emptied of earlier
    // captures' messages.
    MessageCapture() : saved(gen_message_hook) {
        log().clear();
        gen_message_hook = hook;
    }
    ~MessageCapture() { gen_message_hook = saved; }
    const std::vector<Msg>& messages() const { return log(); }
};

// A temporary file with the given bytes, removed at the end of the scope.
struct TempFile {
    std::string path;
    // mkstemp fills in the XXXXXX under /tmp with the given stem and opens the file.
    explicit TempFile(const Bytes& b, const char* stem = "elftest") {
        char tmpl[256];
        std::snprintf(tmpl, sizeof tmpl, "/tmp/%s_XXXXXX", stem);
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (!b.empty()) {
            // A short write fails the test through EXPECT_EQ but still reaches close below.
            EXPECT_EQ(ssize_t(b.size()), write(fd, b.data(), b.size()));
        }
        close(fd);
    }
    // Deletes the file when the object goes out of scope.
    ~TempFile() { unlink(path.c_str()); }
};

}  // namespace elftest
