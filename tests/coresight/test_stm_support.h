// Shared helpers of the STM / output-file tests: a temporary directory, file
// reading and a formatter-frame reader written from the frame format alone.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/gen_types.h"

namespace stmtest {

struct TempDir {
    std::string path;
    TempDir() {
        char buf[] = "/tmp/twk_stm_XXXXXX";
        const char* p = mkdtemp(buf);
        path = p != nullptr ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) { /* best effort */ }
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

inline bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline std::vector<u8> readFile(const std::string& p) {
    std::vector<u8> out;
    FILE* f = fopen(p.c_str(), "rb");
    if (f == nullptr) return out;
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(u8(c));
    fclose(f);
    return out;
}

// Takes formatter frames apart into (trace ID, byte) pairs. Bytes of ID 0
// (padding) are dropped.
inline std::vector<std::pair<u8, u8>> deframe(const std::vector<u8>& data, u8 start_id = 0) {
    std::vector<std::pair<u8, u8>> out;
    u8 cur = start_id;
    for (size_t f = 0; f + 16 <= data.size(); f += 16) {
        const u8* fr = &data[f];
        const u8 aux = fr[15];
        int delayed = -1;  // ID taking effect after the next data byte
        for (int i = 0; i < 15; i++) {
            const u8 b = fr[i];
            if (i % 2 == 0 && (b & 1)) {
                if (aux & (1 << (i / 2)))
                    delayed = b >> 1;
                else
                    cur = u8(b >> 1);
                continue;
            }
            const u8 v = i % 2 == 0 ? u8((b & 0xFE) | ((aux >> (i / 2)) & 1)) : b;
            if (cur != 0) out.push_back({cur, v});
            if (delayed >= 0) {
                cur = u8(delayed);
                delayed = -1;
            }
        }
    }
    return out;
}

}  // namespace stmtest
