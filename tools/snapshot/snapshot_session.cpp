// Snapshot to stand-alone session: reads the snapshot's INI files, finds
// the ETMv4 source with the wanted trace ID, the core it traces and the
// buffer it was captured into, and writes the session with the host's own
// record writers.
#include "snapshot_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/gen_mem.h"
#include "base/gen_num.h"
#include "base/gen_str.h"
#include "coresight/arm_config_items.h"
#include "etm4gen_session.h"
#include "host/model/config_items.h"
#include "base/gen_input_file.h"
#include "host/model/target_model.h"
#include "host/standalone/transcript.h"

namespace {

// section -> key -> value, keys in lower case without a "(...)" suffix;
// the order of the sections as they appear.
struct Ini {
    std::string path;  // as read
    struct stat opened {};  // the file read (fstat)
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, std::string>> sections;
    // The keys as the file writes them ("TRCTRACEIDR(0x010)"), for messages.
    std::map<std::string, std::map<std::string, std::string>> written_keys;
    // The lines the sections and keys are on, for messages.
    std::map<std::string, int> section_lines;
    std::map<std::string, std::map<std::string, int>> key_lines;
    const std::string* get(const std::string& section, const std::string& key) const {
        auto s = sections.find(section);
        if (s == sections.end()) return nullptr;
        auto k = s->second.find(key);
        return k == s->second.end() ? nullptr : &k->second;
    }
    // "PATH: [section]", followed by " KEY=VALUE" as the file writes them
    // for each of the keys that the file gives.
    std::string where(const std::string& section, std::initializer_list<const char*> keys = {}) const {
        return path + ": " + entry(section, keys);
    }
    // "[section]" and the keys, as where() gives them after the path.
    std::string entry(const std::string& section, std::initializer_list<const char*> keys = {}) const {
        std::string text = "[" + section + "]";
        for (const char* key : keys)
            if (const std::string* value = get(section, key))
                text += " " + written_keys.at(section).at(key) + "=" + *value;
        return text;
    }
};

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
    return s.substr(a, b - a);
}

// A text for a message with each NUL byte written as "<NUL>".
std::string visible(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\0')
            out += "<NUL>";
        else
            out += c;
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The largest files read whole: a trace buffer (the session's raw-data
// record could hold up to 4 GiB, a real on-chip buffer holds a few
// megabytes) and an INI file (a real one is a few kilobytes).
constexpr u64 kMaxBufferBytes = u64(1) << 30;
constexpr u64 kMaxIniBytes = u64(1) << 20;
// Memory images are not read here, only their size is taken.
constexpr u64 kNoLimit = ~u64(0);

// How a file the snapshot names is opened: by this tool alone (its INI
// files, the trace buffer), or as the replay of the session will open it
// (a memory image, which the session names for the replay to read).
enum class ReadBy { kTool, kReplay };

// Opens a file the snapshot names: only a regular file (a FIFO would block,
// a device such as /dev/zero never ends), of at most max_bytes, and one that
// the replay reads judged as the replay judges it (open_judged_input_file:
// in a directory that others can write, one that another user may have put
// there is refused). *size gets its length, *opened (when given) what was
// opened (fstat); null with "PATH: why" in *error.
FILE* open_snapshot_file(const std::string& path, u64 max_bytes, u64* size, std::string* error,
                         struct stat* opened = nullptr, ReadBy by = ReadBy::kTool) {
    std::string why;
    FILE* f = by == ReadBy::kReplay ? open_judged_input_file(path.c_str(), &why) : open_input_file(path.c_str(), &why);
    if (f == nullptr) {
        *error = path + ": " + why;
        // A copy of a snapshot whose files are kept compressed (as the
        // bundled capture keeps them) is used unpacked.
        struct stat packed;
        if (why == "does not exist" && stat((path + ".gz").c_str(), &packed) == 0)
            *error += ", but " + path + ".gz is there: unpack it first (gunzip -k '" + path + ".gz')";
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
    } else if (u64(st.st_size) > max_bytes) {
        *error = path + ": " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(max_bytes) +
                 " this tool reads";
    } else {
        *size = u64(st.st_size);
        if (opened != nullptr) *opened = st;
        return f;
    }
    std::fclose(f);
    return nullptr;
}

// Reads the whole file (see open_snapshot_file); false with the reason.
bool read_file(const std::string& path, u64 max_bytes, std::string* out, std::string* error,
               struct stat* opened = nullptr) {
    u64 size = 0;
    FILE* f = open_snapshot_file(path, max_bytes, &size, error, opened);
    if (f == nullptr) return false;
    out->resize(size_t(size));
    // A file that grows while it is read gives as many bytes as it held when
    // opened; one that became shorter is an error.
    const bool ok = std::fread(out->data(), 1, out->size(), f) == out->size() && !std::ferror(f);
    std::fclose(f);
    if (!ok) *error = path + ": cannot be read in full";
    return ok;
}

bool load_ini(const std::string& path, Ini* ini, std::string* error) {
    std::string text;
    if (!read_file(path, kMaxIniBytes, &text, error, &ini->opened)) {
        *error = "cannot read " + *error;
        return false;
    }
    ini->path = path;
    std::string section;
    // A UTF-8 byte-order mark (an editor's mark on a file saved as UTF-8)
    // is no part of the first line.
    size_t pos = size_t(gen_utf8_bom_len(text.c_str()));
    int line_no = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        line_no++;
        // A NUL byte is no part of any text: a number, name or file name
        // holding one would be read up to it only, as a shorter one
        // ("length=0x1e<NUL>b40" as 0x1e).
        const size_t nul = line.find('\0');
        if (nul != std::string::npos) {
            const size_t eq = line.find('=');
            std::string place = path + ":" + std::to_string(line_no) + ": ";
            if (line[0] != '[' && !section.empty() && eq != std::string::npos && eq < nul)
                place += "[" + section + "] " + visible(trim(line.substr(0, eq))) + "=" +
                         visible(trim(line.substr(eq + 1))) + ": the value";
            else
                place += "the line";
            *error = place + " holds a NUL byte, which no text of an INI file has";
            return false;
        }
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') {
                *error = path + ":" + std::to_string(line_no) + ": unterminated section name";
                return false;
            }
            section = lower(trim(line.substr(1, line.size() - 2)));
            // A section or key given twice would leave one of the two
            // values unused without a word: which one is meant is not known.
            if (ini->section_lines.count(section)) {
                *error = path + ":" + std::to_string(line_no) + ": [" + section + "] is given twice, first at line " +
                         std::to_string(ini->section_lines[section]);
                return false;
            }
            ini->section_lines[section] = line_no;
            ini->order.push_back(section);
            ini->sections[section];
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) {
            *error = path + ":" + std::to_string(line_no) + ": expected key=value inside a section";
            return false;
        }
        const std::string written = trim(line.substr(0, eq));
        std::string key = lower(written);
        const size_t paren = key.find('(');
        if (paren != std::string::npos) key = trim(key.substr(0, paren));
        const std::string value = trim(line.substr(eq + 1));
        if (const std::string* first = ini->get(section, key)) {
            *error = path + ":" + std::to_string(line_no) + ": [" + section + "] " + written + "=" + value +
                     ": the key is given twice, first at line " + std::to_string(ini->key_lines[section][key]) + " (" +
                     ini->written_keys[section][key] + "=" + *first + ")";
            return false;
        }
        ini->sections[section][key] = value;
        ini->written_keys[section][key] = written;
        ini->key_lines[section][key] = line_no;
    }
    return true;
}

// A value of the snapshot: a whole number, decimal, hexadecimal after "0x"
// or octal after a leading 0, of at most the given bits, with no sign and
// nothing before or after it. False for anything else, so that "-1", a
// number too wide and "0x1eb40garbage" are never taken as some other number.
bool parse_number(const std::string& text, unsigned bits, u64* value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const u64 v = gen_strtoull(text.c_str(), &end, 0);
    // Every byte of the text is part of the number: one behind a NUL is not
    // left out.
    if (errno != 0 || end != text.c_str() + text.size() || (bits < 64 && (v >> bits) != 0)) return false;
    *value = v;
    return true;
}

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The end of the range of length bytes at address, which may be 2^64 or
// beyond: a number of up to 65 bits.
std::string end_text(u64 address, u64 length) {
    if (length <= ~address) return hex(address + length);
    char text[24];
    std::snprintf(text, sizeof text, "0x1%016llx", static_cast<unsigned long long>(address + length));
    return text;
}

std::string join(const std::string& dir, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return dir + "/" + name;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

struct Image {
    std::string section;  // the [dumpN] section that gives it
    std::string file;
    u64 address = 0;
    u64 length = 0;
    u64 offset = 0;  // of the range's first byte in the file
};

struct Source {
    std::string name;  // of the trace source
    std::string file;  // that describes it
    std::string type;  // as the file writes it
    std::map<std::string, u64> regs;
    // "PATH: [regs] KEY=VALUE" of each register as the file writes it, for
    // messages.
    std::map<std::string, std::string> places;
};

// The device types of ETMv4 trace sources: "ETM4", and with the minor
// version of the architecture as snapshots write it, "ETM4.1", "ETM4.4"
// (compared without case).
constexpr const char* kEtm4Types = "ETM4 and ETM4.<minor version>";

bool etm4_type(const std::string& type) {
    const std::string t = lower(type);
    if (t == "etm4") return true;
    return t.size() > 5 && t.compare(0, 5, "etm4.") == 0 &&
           t.find_first_not_of("0123456789", 5) == std::string::npos;
}

// The trace sources a message lists when none has the wanted trace ID;
// any others are counted.
constexpr size_t kSourcesNamed = 8;

// A trace source that is not taken as ETMv4, for the message that no source
// has the trace ID: "NAME (FILE: type=TYPE)", with the trace ID that its
// TRCTRACEIDR gives when it has one.
std::string found_source(const Ini& dev) {
    const std::string* name = dev.get("device", "name");
    const std::string* type = dev.get("device", "type");
    std::string text = (name ? *name : std::string("?")) + " (" + dev.path + ": " +
                       (type ? "type=" + *type : std::string("no type"));
    u64 id = 0;
    if (const std::string* idr = dev.get("regs", "trctraceidr"))
        if (parse_number(*idr, 32, &id)) text += ", trace ID " + hex(id);
    return text + ")";
}

// The registers of an ETMv4 source that the session is made from, all of
// 32 bits; a value wider than that is a damaged snapshot, not one to cut.
// Other registers a snapshot gives (some of 64 bits) are only checked to be
// numbers.
constexpr const char* kRegistersRead[] = {"trcconfigr", "trctraceidr", "trcidr0",  "trcidr2",  "trcidr8",
                                          "trcidr9",    "trcidr10",    "trcidr11", "trcidr12", "trcidr13"};

unsigned register_bits(const std::string& name) {
    for (const char* r : kRegistersRead)
        if (name == r) return 32;
    return 64;
}

// The memory image of a [dumpN] section of a core's description: its file,
// address, length and the offset of its first byte in the file (0 when not
// given), the length the rest of the file from the offset when not given.
// False with the reason, naming the file, the section and the key, for a
// value that is no number in range, an image file that cannot be read, is
// empty, ends at or before the offset or holds fewer bytes after it than
// the length says (a copy cut short: its code would be missing from the
// decode without a word), and a range that runs past the end of the 64-bit
// address space. The file is named from image_dir (absolute) as the
// session names it, and judged as its replay will judge it.
bool read_image(const Ini& core, const std::string& section, const std::string& image_dir, Image* im,
                std::string* error) {
    const std::string* file = core.get(section, "file");
    const std::string* address = core.get(section, "address");
    const std::string* length = core.get(section, "length");
    const std::string* offset = core.get(section, "offset");
    if (file == nullptr || address == nullptr) {
        *error = core.where(section) + " needs a file and an address";
        return false;
    }
    im->section = section;
    if (!parse_number(*address, 64, &im->address)) {
        *error = core.where(section, {"address"}) + ": not an address (a whole number of at most 64 bits)";
        return false;
    }
    if (length != nullptr && (!parse_number(*length, 64, &im->length) || im->length == 0)) {
        *error = core.where(section, {"length"}) + ": not a length (a whole number of bytes, at least 1)";
        return false;
    }
    if (offset != nullptr && !parse_number(*offset, 64, &im->offset)) {
        *error = core.where(section, {"offset"}) + ": not an offset (a whole number of bytes)";
        return false;
    }
    im->file = *file;
    const std::string path = join(image_dir, im->file);
    u64 size = 0;
    FILE* f = open_snapshot_file(path, kNoLimit, &size, error, nullptr, ReadBy::kReplay);
    if (f == nullptr) {
        *error = "cannot read the memory image " + *error;
        return false;
    }
    std::fclose(f);
    if (size == 0) {
        *error = core.where(section, {"file"}) + ": the memory image " + path + " is empty";
        return false;
    }
    if (im->offset >= size) {
        *error = core.where(section, {"offset"}) + ": the memory image " + path + " is only " + std::to_string(size) +
                 " bytes long: the offset is at or past its end";
        return false;
    }
    const u64 held = size - im->offset;  // the bytes from the offset on
    if (length == nullptr) {
        im->length = held;
    } else if (held < im->length) {
        *error = core.where(section, {"offset", "length"}) + ": the memory image " + path + " holds only " +
                 std::to_string(held) + " of these " + std::to_string(im->length) + " bytes" +
                 (im->offset != 0 ? " from the offset on" : "") +
                 ": an incomplete copy is not taken (length=" + hex(held) + " would take what it holds)";
        return false;
    }
    // The range ends at 2^64 at the most.
    if (im->length - 1 > ~im->address) {
        *error = core.where(section, {"address", "length"}) + ": the range " + hex(im->address) + "-" +
                 end_text(im->address, im->length) + " (" + hex(im->length) + " bytes of " + im->file +
                 ") runs past the end of the 64-bit address space";
        return false;
    }
    return true;
}

// The memory images of a core all go into the session's one address space,
// where the first range that holds an address supplies its code. Two ranges
// with bytes in common (as dumps of different memory spaces can have) would
// decode the code of one of them where the trace ran the other's: false
// naming both.
bool check_images_apart(const Ini& core, const std::vector<Image>& images, std::string* error) {
    std::vector<const Image*> by_address;
    for (const Image& im : images) by_address.push_back(&im);
    std::sort(by_address.begin(), by_address.end(),
              [](const Image* a, const Image* b) { return a->address < b->address; });
    // Sorted by address, some range has bytes in common with another only if
    // one has bytes in common with the next.
    for (size_t i = 1; i < by_address.size(); i++) {
        const Image* a = by_address[i - 1];
        const Image* b = by_address[i];
        if (b->address - a->address > a->length - 1) continue;
        if (b < a) std::swap(a, b);  // in the file's order
        const u64 first = std::max(a->address, b->address);
        const u64 last = std::min(a->address + (a->length - 1), b->address + (b->length - 1));
        *error = core.where(a->section, {"address", "length", "space"}) + " and " +
                 core.entry(b->section, {"address", "length", "space"}) + ": both give the bytes " + hex(first) + "-" +
                 end_text(first, last - first + 1) + " (from " + a->file + " and " + b->file +
                 "); the session has one address space for the core and cannot hold both (the space of a dump is "
                 "not used)";
        return false;
    }
    return true;
}

// Whether the plug-in takes the item as proposed (its check of a change of
// the item); false with its reason.
bool plugin_takes(const char* item, const TraceConfigItems& proposed, std::string* error) {
    char* why = nullptr;
    if (TraceConfigItems_ValidateChange(item, &proposed, &why)) return true;
    *error = why != nullptr ? why : std::string("not a value of ") + item;
    gen_free(why);
    return false;
}

// The text of the item "CoreSight Timestamp Clock Frequency" for a snapshot's
// timestamp clock frequency, a whole number of hertz, checked as the plug-in
// checks a change of the item; false with the reason.
bool frequency_item(const std::string& hz, std::string* text, std::string* error) {
    if (hz.empty() || hz.find_first_not_of("0123456789") != std::string::npos ||
        hz.find_first_not_of('0') == std::string::npos) {
        *error = "not a positive whole number of hertz";
        return false;
    }
    TraceConfigItems proposed;
    proposed.setString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, (hz + " Hz").c_str());
    if (!plugin_takes(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, proposed, error)) return false;
    *text = hz + " Hz";
    return true;
}

// The register of a source, 0 when the snapshot does not give it.
u64 reg(const Source& s, const char* name) {
    auto it = s.regs.find(lower(name));
    return it == s.regs.end() ? 0 : it->second;
}

// A field of an ID register that the session takes, bits high to low as
// the architecture defines them, with the values it defines.
struct IdField {
    const char* reg;   // the register's key
    const char* name;  // "REGISTER.FIELD"
    unsigned high, low;
    std::vector<std::pair<u64, const char*>> defined;  // value, meaning
};

const IdField kTsSize{
    "trcidr0", "TRCIDR0.TSSIZE", 28, 24, {{0, "no global timestamps"}, {6, "48 bits"}, {8, "64 bits"}}};
const IdField kVmidSize{
    "trcidr2", "TRCIDR2.VMIDSIZE", 14, 10, {{0, "no VMID"}, {1, "8 bits"}, {2, "16 bits"}, {4, "32 bits"}}};

// The field's value in the source's register (a register the snapshot does
// not give reads as 0). A value the architecture reserves is no capture's
// and would not be decoded as one (the plug-in refuses one of 16 or more and
// takes a smaller one for another size): false naming the register.
bool id_field(const Source& s, const IdField& f, u64* value, std::string* error) {
    const u64 v = (reg(s, f.reg) >> f.low) & ((u64(1) << (f.high - f.low + 1)) - 1);
    std::string meanings;
    for (const auto& d : f.defined) {
        if (d.first == v) {
            *value = v;
            return true;
        }
        meanings += (meanings.empty() ? "" : ", ") + std::to_string(d.first) + ": " + d.second;
    }
    const auto place = s.places.find(f.reg);
    *error = (place != s.places.end() ? place->second : s.file + ": [regs]") + ": " + f.name + " (bits " +
             std::to_string(f.high) + " to " + std::to_string(f.low) + ") is " + hex(v) +
             ", a value the architecture reserves (it defines " + meanings + ")";
    return false;
}

}  // namespace

bool trace_id_usable(uint64_t id, std::string* error) {
    TraceConfigItems proposed;
    proposed.setNum(TCN_CORE_CORESIGHT_SOURCE_ID, id);
    return plugin_takes(TCN_CORE_CORESIGHT_SOURCE_ID, proposed, error);
}

bool snapshot_to_session(const SnapshotSessionOptions& o, std::string* error) {
    const std::string& dir = o.snapshot_dir;
    if (!trace_id_usable(o.trace_id, error)) {
        *error = "trace ID " + hex(o.trace_id) + ": " + *error;
        return false;
    }
    // The session is no more readable than any file of the snapshot read
    // for it: what it holds comes from them.
    std::vector<struct stat> read;
    Ini snapshot;
    if (!load_ini(join(dir, "snapshot.ini"), &snapshot, error)) return false;
    read.push_back(snapshot.opened);

    // Devices: the ETMv4 sources by trace ID and the cores by name.
    const auto list = snapshot.sections.find("device_list");
    if (list == snapshot.sections.end()) {
        *error = "snapshot.ini has no [device_list]";
        return false;
    }
    std::vector<Source> sources;
    std::vector<std::string> other_sources;  // trace sources not taken, for messages
    std::map<std::string, Ini> cores;
    std::map<std::string, std::string> device_files;  // core or source name in lower case -> its file
    // The files read, by identity: one file listed again, under its name or
    // another, is the same device and is not read again, so that the work
    // follows the bytes of the snapshot, not the number of its entries.
    std::set<std::pair<dev_t, ino_t>> files_read;
    for (const auto& entry : list->second) {
        const std::string path = join(dir, entry.second);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            !files_read.emplace(st.st_dev, st.st_ino).second)
            continue;
        Ini dev;
        if (!load_ini(path, &dev, error)) return false;
        read.push_back(dev.opened);
        const std::string* name = dev.get("device", "name");
        const std::string* written_class = dev.get("device", "class");
        if (name == nullptr || written_class == nullptr) {
            *error = entry.second + ": [device] needs a name and a class";
            return false;
        }
        // The class is compared without case, as the type is.
        const std::string cls = lower(*written_class);
        // The trace description names cores and trace sources: two of one
        // name would leave one of them unused without a word (the same file
        // listed twice was passed over above).
        if (cls == "core" || cls == "trace_source") {
            const auto named = device_files.emplace(lower(*name), dev.path);
            if (!named.second) {
                *error =
                    dev.where("device", {"name"}) + ": " + named.first->second + " gives a device of this name too";
                return false;
            }
        }
        if (cls == "core") {
            cores[*name] = dev;
        } else if (cls == "trace_source") {
            const std::string* type = dev.get("device", "type");
            if (type == nullptr || !etm4_type(*type)) {
                other_sources.push_back(found_source(dev));
                continue;
            }
            Source s;
            s.name = *name;
            s.file = dev.path;
            s.type = *type;
            for (const auto& r : dev.sections["regs"]) {
                u64 v;
                const unsigned bits = register_bits(r.first);
                if (!parse_number(r.second, bits, &v)) {
                    *error = dev.where("regs", {r.first.c_str()}) + ": not a number of at most " +
                             std::to_string(bits) + " bits" + (bits < 64 ? ", the register's width" : "");
                    return false;
                }
                // TRCTRACEIDR holds the trace ID in bits 6:0, the rest reads
                // as zero: a value with more is no register value, and its
                // low bits are not taken for the ID.
                if (r.first == "trctraceidr" && (v >> 7) != 0) {
                    *error = dev.where("regs", {r.first.c_str()}) +
                             ": bits 31 to 7 of TRCTRACEIDR are reserved (zero); the trace ID is bits 6 to 0";
                    return false;
                }
                s.regs[r.first] = v;
                s.places[r.first] = dev.where("regs", {r.first.c_str()});
            }
            sources.push_back(s);
        }
    }
    const Source* source = nullptr;
    for (const Source& s : sources) {
        if (reg(s, "TRCTRACEIDR") != o.trace_id) continue;
        if (source != nullptr) {
            *error = source->file + " and " + s.file + ": the ETMv4 sources " + source->name + " and " + s.name +
                     " both have trace ID " + hex(o.trace_id) + ": whose trace it is is not known";
            return false;
        }
        source = &s;
    }
    if (source == nullptr) {
        // What the snapshot has instead: its ETMv4 sources with their trace
        // IDs, then the trace sources of other types.
        std::vector<std::string> found;
        for (const Source& s : sources)
            found.push_back(s.name + " (" + s.file + ": type=" + s.type + ", trace ID " +
                            (s.regs.count("trctraceidr") ? hex(reg(s, "TRCTRACEIDR")) : "not given") + ")");
        found.insert(found.end(), other_sources.begin(), other_sources.end());
        *error = "no ETMv4 source with trace ID " + hex(o.trace_id) + " in the snapshot; ";
        if (found.empty()) {
            *error += "it lists no trace source (class=trace_source)";
        } else {
            *error += "its trace sources are ";
            for (size_t i = 0; i < found.size() && i < kSourcesNamed; i++) *error += (i ? ", " : "") + found[i];
            if (found.size() > kSourcesNamed)
                *error += " and " + std::to_string(found.size() - kSourcesNamed) + " more";
        }
        *error += std::string(" (the ETMv4 types are ") + kEtm4Types + ")";
        return false;
    }

    // The trace description: the core of the source and its buffer.
    const std::string* meta = snapshot.get("trace", "metadata");
    if (meta == nullptr) {
        *error = "snapshot.ini has no [trace] metadata";
        return false;
    }
    Ini trace;
    if (!load_ini(join(dir, *meta), &trace, error)) return false;
    read.push_back(trace.opened);
    std::string core_name;
    for (const auto& c : trace.sections["core_trace_sources"]) {
        if (lower(c.second) != lower(source->name)) continue;
        if (!core_name.empty()) {
            const auto& written = trace.written_keys["core_trace_sources"];
            *error = trace.where("core_trace_sources") + " " + written.at(core_name) + "=" + c.second + " and " +
                     written.at(c.first) + "=" + c.second + ": a trace source traces one core";
            return false;
        }
        core_name = c.first;
    }
    const Ini* core = nullptr;
    for (const auto& c : cores)
        if (lower(c.first) == core_name) core = &c.second;
    if (core == nullptr) {
        *error = "no core traced by " + source->name + " in " + *meta;
        return false;
    }
    const std::string* buffer_name = trace.get("source_buffers", lower(source->name));
    std::string buffer_file, buffer_section;
    for (const auto& section : trace.order) {
        const std::string* name = trace.get(section, "name");
        const std::string* file = trace.get(section, "file");
        if (buffer_name == nullptr || name == nullptr || file == nullptr || *name != *buffer_name) continue;
        if (!buffer_section.empty()) {
            *error = trace.where(buffer_section, {"name", "file"}) + " and " + trace.entry(section, {"name", "file"}) +
                     ": two buffers of one name";
            return false;
        }
        buffer_section = section;
        const std::string* format = trace.get(section, "format");
        if (format == nullptr || lower(*format) != "coresight") {
            *error = "buffer " + *name + " is not in CoreSight formatter frames (format=coresight)";
            return false;
        }
        buffer_file = *file;
    }
    if (buffer_file.empty()) {
        *error = "no buffer file for " + source->name + " in " + *meta;
        return false;
    }
    std::string frames;
    struct stat buffer_st;
    if (!read_file(join(dir, buffer_file), kMaxBufferBytes, &frames, error, &buffer_st)) {
        *error = "cannot read the trace buffer " + *error;
        return false;
    }
    read.push_back(buffer_st);
    if (frames.empty()) {
        *error = "the trace buffer " + join(dir, buffer_file) + " is empty";
        return false;
    }
    // The timestamp clock, when the snapshot gives it.
    std::string frequency;
    if (const std::string* hz = trace.get("timestamp", "frequency")) {
        if (!frequency_item(*hz, &frequency, error)) {
            *error = trace.where("timestamp", {"frequency"}) + ": " + *error;
            return false;
        }
    }

    // Memory images of the core, as the session names them.
    const std::string image_dir = absolute(o.image_dir.empty() ? dir : o.image_dir);
    std::vector<Image> images;
    for (const auto& section : core->order) {
        if (section.compare(0, 4, "dump") != 0) continue;
        Image im;
        if (!read_image(*core, section, image_dir, &im, error)) return false;
        images.push_back(im);
    }
    if (!check_images_apart(*core, images, error)) return false;

    // Configuration from the source's registers.
    const u64 configr = reg(*source, "TRCCONFIGR");
    const u64 idr0 = reg(*source, "TRCIDR0");
    TracePluginInitData init;
    init.version = 8;
    init.core_num = 0;
    init.arch = TRACE_ARCH_ETM4;
    init.cpu_type.cpuMajorType = 24;  // ARM: selects the ARM trace-CPU library
    init.os = -1;
    TraceConfigItems items;
    items.setBool("ARMv8a", true);
    items.setBool("AArch64", true);
    items.setBool("Enable Trace", true);
    items.setNum(TCN_CORE_CORESIGHT_SOURCE_ID, o.trace_id);
    // Timestamps in the trace (TRCCONFIGR.TS) are CoreSight timestamps: an
    // on-chip buffer has no probe to count time beside the bytes.
    const bool timestamps = (configr >> 11) & 1;
    items.setBool("Timestamps", timestamps);
    if (timestamps) {
        static const char* const source_names[] = {"None", "Trace Probe", "CoreSight"};
        static const i32 source_ints[] = {0, 1, 2};
        items.addChoice("Timestamps Source", 3, source_names, "CoreSight", source_ints);
        u64 tssize = 0;
        if (!id_field(*source, kTsSize, &tssize, error)) return false;
        items.setNum("ETM4: trcidr0: tssize", tssize);
        // Without it the decoder assumes 100 MHz and says so.
        if (!frequency.empty()) items.setString(TCN_CORESIGHT_TIMESTAMP_CLOCK_FREQUENCY, frequency.c_str());
    }
    items.setBool("Cycle Accurate", (configr >> 4) & 1);
    items.setBool("Return Stack", (configr >> 12) & 1);
    items.setBool("Data Trace", false);
    items.setNum("ETM4: trcidr0: commopt", (idr0 >> 29) & 1);
    items.setNum("ETM4: trcidr0: numevent", (idr0 >> 10) & 3);
    items.setNum("ETM4: trcidr0: condtype", (idr0 >> 12) & 3);
    items.setNum("ETM4: trcidr0: trcdata", (idr0 >> 3) & 3);
    u64 vmidsize = 0;
    if (!id_field(*source, kVmidSize, &vmidsize, error)) return false;
    items.setNum("ETM4: trcidr2: vmidsize", vmidsize);  // in bytes
    items.setNum("ETM4: trcidr8: maxspec", reg(*source, "TRCIDR8"));
    items.setNum("ETM4: trcidr9: nump0key", reg(*source, "TRCIDR9"));
    items.setNum("ETM4: trcidr10: nump1key", reg(*source, "TRCIDR10"));
    items.setNum("ETM4: trcidr11: nump1spc", reg(*source, "TRCIDR11"));
    items.setNum("ETM4: trcidr12: numcondkey", reg(*source, "TRCIDR12"));
    items.setNum("ETM4: trcidr13: numcondspc", reg(*source, "TRCIDR13"));
    // The on-chip buffer sink: the raw data is a memory image of 16-byte
    // formatter frames.
    static const char* const sink_names[] = {"ETB"};
    static const i32 sink_ints[] = {15};
    items.addChoice("Trace Sink", 1, sink_names, "ETB", sink_ints);

    TraceAppInfo app;
    app.num_address_spaces = 1;
    app.as_info = new TraceAddressSpaceInfo[1];
    TraceAddressSpaceInfo& as = app.as_info[0];
    as.name = gen_strdup(core_name.c_str());
    as.host_exec_name = gen_strdup(images.empty() ? "" : join(image_dir, images[0].file).c_str());
    for (const Image& im : images) {
        TraceMemRange range;
        range.addr = im.address;
        range.size = im.length;
        range.flags = TRACE_MEM_RANGE_FROM_FILE;
        range.file_offset = u32(im.offset);
        range.file_offset_64 = im.offset;
        range.host_exec_name = gen_strdup(join(image_dir, im.file).c_str());
        as.addMemRanges(&range, 1);
    }

    TracePluginInit rec;
    rec.init_data = &init;
    rec.exec_name = gen_strdup(as.host_exec_name);
    rec.config.tgt_options = &items;
    rec.config.read_target_opcodes = 0;
    rec.app_info = &app;
    // No half-made session: the files take their names together, once all are whole.
    if (o.out_dir_fd >= 0)
        return etm4gen::write_replay_session(rec, frames.data(), frames.size(), o.out_dir_fd, o.out_dir, error,
                                             read);
    return etm4gen::write_replay_session(rec, frames.data(), frames.size(), o.out_dir, error, read);
}
