// Operations that combine two target models or adjust a model's program
// files: removeKnown, updateFrom, append, removeProgramFiles and
// relocateProgramFiles.
#include <algorithm>
#include <cstring>

#include "base/gen_num.h"
#include "base/gen_io.h"
#include "base/gen_mem.h"
#include "base/gen_msg.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "host/model/plugin_helpers.h"
#include "host/model/target_model.h"
#include "util/ut_list.h"
#include "util/ut_string.h"

namespace {

// Lets warnings and infos print a name that may be null, as an empty text.
const char* nz(const char* s) { return s != nullptr ? s : ""; }

// Frees the field's old owned text and takes ownership of value in its place.
void replace_text(char*& field, char* value) {
    if (field != nullptr) gen_delete(field);
    field = value;
}

// Keeps the elements whose flag is false, in order.
template <class T>
void compact(T*& array, i32& n, const bool* drop) {
    // Counts the survivors first, so that when nothing is dropped the array is not reallocated.
    // Example: n 4 with drop {false, true, false, true} gives kept 2 and a new array holding
    // elements 0 and 2. When every element is dropped, the array becomes null and n becomes 0.
    i32 kept = 0;
    for (i32 i = 0; i < n; i++)
        if (!drop[i]) kept++;
    if (kept == n) return;
    T* out = kept > 0 ? new T[size_t(kept)] : nullptr;
    for (i32 i = 0, j = 0; i < n; i++)
        if (!drop[i]) out[j++] = array[i];
    delete[] array;
    array = out;
    n = kept;
}

// Copies of the other's elements followed by this model's own.
template <class T>
void prepend_copies(T*& array, i32& n, const T* other, i32 otherN) {
    // The other model's elements come first, so lookups that take the first match (findTask,
    // findAddressSpace) reach them before this model's own. Example: n 2 and otherN 3 put the
    // other's elements at 0..2 and the own ones at 3..4.
    const i32 total = n + otherN;
    T* out = total > 0 ? new T[size_t(total)] : nullptr;
    for (i32 i = 0; i < otherN; i++) out[i] = other[i];
    for (i32 i = 0; i < n; i++) out[otherN + i] = array[i];
    delete[] array;
    array = out;
    n = total;
}

// Items overlap only when they have the same AID number and their half-open virtual spans meet.
// Example: 0x1000 with size 0x1000 and 0x1800 with any size overlap, since 0x1000 < end of b and
// 0x1800 < 0x2000. An item starting at 0x2000 does not overlap the first.
bool pv_overlap(const TracePvMapItem& a, const TracePvMapItem& b) {
    if (a._aid_tcs_id.number != b._aid_tcs_id.number) return false;
    const u64 aEnd = a.virt_start + a.region_size;
    const u64 bEnd = b.virt_start + b.region_size;
    return a.virt_start < bEnd && b.virt_start < aEnd;
}

}  // namespace

// Drops from this model every task and address space that other already holds, and warns when the
// matching entries differ.
void TraceAppInfo::removeKnown(const TraceAppInfo& other) {
    if (other.num_tasks > 0 && num_tasks > 0) {
        bool* drop = new bool[size_t(num_tasks)];
        for (i32 i = 0; i < num_tasks; i++) {
            const TraceTaskInfo& t = task_info[i];
            const TraceTaskInfo* o = other.findTask(t._tid_tcs_id);
            // A task is dropped whenever other has its task ID, whether or not the two records are
            // equal.
            drop[i] = o != nullptr;
            if (o != nullptr && t != *o)
                gen_warning("Task \"%s\" has same TID as previously traced task \"%s\".\n",
                            gen_escape_controls(nz(t.name)).c_str(), gen_escape_controls(nz(o->name)).c_str());
        }
        compact(task_info, num_tasks, drop);
        // The task index describes the old array and count, so it must be forgotten after compact.
        forgetTaskIndex();
        delete[] drop;
    }
    if (other.num_address_spaces > 0 && num_address_spaces > 0) {
        bool* drop = new bool[size_t(num_address_spaces)];
        for (i32 i = 0; i < num_address_spaces; i++) {
            const TraceAddressSpaceInfo& a = as_info[i];
            // A supervisor matches other's supervisor whatever its AID. Any other address space
            // matches only the same AID number.
            const TraceAddressSpaceInfo* c = counterpart(&a, other);
            drop[i] = c != nullptr;
            if (c == nullptr) continue;
            const bool supA = isSupervisor(&a);
            const bool supC = isSupervisor(c);
            // Two supervisors are never warned about. Two user spaces are warned about only when
            // hw_pid differs or the names differ (case-sensitive here).
            if (supA != supC) {
                gen_warning("AID: 0x%I64x %s", a.aid(),
                            supA ? "is the kernel AID, but was previously a user space AID"
                                 : "is a user space AID, but was previously the kernel AID");
            } else if (!supA && (a.hw_pid != c->hw_pid || gen_strcmp(a.name, c->name) != 0)) {
                gen_warning("AddressSpace \"%s\" has same AID as previously traced AddressSpace \"%s\".\n",
                            gen_escape_controls(nz(a.name)).c_str(), gen_escape_controls(nz(c->name)).c_str());
            }
        }
        compact(as_info, num_address_spaces, drop);
        delete[] drop;
    }
}

bool TraceAppInfo::updateFrom(const TraceAppInfo& other) {
    bool changed = false;
    if (other.num_address_spaces > 0) {
        // The kernel's ID learnt late: the last supervisor still at AID 0
        // takes the other's supervisor ID and name.
        TraceAddressSpaceInfo* s = nullptr;
        // The loop keeps the last supervisor in array order, not the first.
        for (i32 i = 0; i < num_address_spaces; i++)
            if (isSupervisor(&as_info[i])) s = &as_info[i];
        if (s != nullptr && s->aid() == 0) {
            const TraceAddressSpaceInfo* sup = other.findSupervisor();
            if (sup != nullptr) {
                s->_aid_tcs_id = sup->_aid_tcs_id;
                replace_text(s->name, gen_strdup(sup->name));
                // Tasks still at AID number 0 follow the supervisor to its new ID. changed is set
                // only when that ID is not 0.
                if (sup->aid() != 0) {
                    changed = true;
                    for (i32 i = 0; i < num_tasks; i++)
                        if (task_info[i]._aid_tcs_id.number == 0) task_info[i]._aid_tcs_id = sup->_aid_tcs_id;
                }
            }
        }
        for (i32 i = 0; i < num_address_spaces; i++) {
            TraceAddressSpaceInfo& a = as_info[i];
            const TraceAddressSpaceInfo* c = counterpart(&a, other);
            if (c == nullptr) continue;
            // A user space whose hw_pid is unknown (0) or equal takes other's name when the names
            // differ ignoring case. The message prints other's name first.
            if (!isSupervisor(&a) && (a.hw_pid == 0 || a.hw_pid == c->hw_pid) && !gen_strieq(a.name, c->name)) {
                gen_info(
                    "AddressSpace \"%s\" has same AddressSpace ID as previously traced AddressSpace \"%s\".\n"
                    "Assuming they are the same AddressSpace with a new name",
                    nz(c->name), nz(a.name));
                replace_text(a.name, gen_strdup(c->name));
            }
            // An unknown hw_pid is filled from the counterpart. A known one is never overwritten.
            if (a.hw_pid == 0 && c->hw_pid != 0) a.hw_pid = c->hw_pid;
        }
    }
    if (other.num_tasks > 0) {
        for (i32 i = 0; i < num_tasks; i++) {
            TraceTaskInfo& t = task_info[i];
            const TraceTaskInfo* o = other.findTask(t._tid_tcs_id);
            if (o == nullptr) {
                // Tasks absent from other are marked dead in their current life cycle, except the
                // synthetic System task.
                if (t._tid_tcs_id.number != TSP_TID_System.number) t.markDeadInLifeCycle(t.lifeCycle);
            } else if (o->deadInLifeCycle == 0) {
                changed = true;
                t.raiseLifeCycle(o->lifeCycle);
                if (!gen_strieq(t.name, o->name)) replace_text(t.name, gen_strdup(o->name));
            }
        }
    }
    return changed;
}

void TraceAppInfo::append(const TraceAppInfo& other) {
    // Appending the model to itself works from a copy, so the source arrays stay intact while this
    // model's arrays are replaced.
    if (&other == this) {
        TraceAppInfo copyOfOther(other);
        append(copyOfOther);
        return;
    }
    if (other.num_tasks > 0) {
        prepend_copies(task_info, num_tasks, other.task_info, other.num_tasks);
        forgetTaskIndex();
    }
    if (other.num_address_spaces > 0)
        prepend_copies(as_info, num_address_spaces, other.as_info, other.num_address_spaces);

    // With no map items in other, tasks and address spaces are merged but the map is unchanged.
    if (other.num_map_items <= 0) return;
    TracePvMapItem* merged = new TracePvMapItem[size_t(num_map_items + other.num_map_items)];
    i32 n = 0;
    // This model's items go in first, so of two overlapping items its own is kept and other's is
    // dropped.
    for (i32 i = 0; i < num_map_items; i++) merged[n++] = pv_map[i];
    bool taken = false;
    for (i32 i = 0; i < other.num_map_items; i++) {
        bool clash = false;
        // Each of other's items is also tested against other's items already taken.
        for (i32 j = 0; j < n && !clash; j++) clash = pv_overlap(other.pv_map[i], merged[j]);
        if (!clash) {
            merged[n++] = other.pv_map[i];
            taken = true;
        }
    }
    // When nothing was taken, the map keeps its old order, unsorted.
    if (!taken) {
        delete[] merged;
        return;
    }
    // A stable sort by AID number, then virt_start. Example: (1, 0x2000), (0, 0x5000), (1, 0x1000)
    // become (0, 0x5000), (1, 0x1000), (1, 0x2000).
    std::stable_sort(merged, merged + n, [](const TracePvMapItem& a, const TracePvMapItem& b) {
        if (a._aid_tcs_id.number != b._aid_tcs_id.number) return a._aid_tcs_id.number < b._aid_tcs_id.number;
        return a.virt_start < b.virt_start;
    });
    delete[] pv_map;
    pv_map = merged;
    num_map_items = n;
}

// Removes the address spaces whose program file names the same file as any listed name, together
// with their tasks.
void TraceAppInfo::removeProgramFiles(const UTStringList& names) {
    if (num_address_spaces <= 0 || names.isEmpty()) return;
    bool* drop = new bool[size_t(num_address_spaces)];
    bool any = false;
    for (i32 i = 0; i < num_address_spaces; i++) {
        drop[i] = false;
        const char* file = as_info[i].host_exec_name;
        if (file == nullptr) continue;
        for (const UTStringListNode* node = names.head(); node != nullptr; node = node->next) {
            const char* name = node->text.c_str();
            if (name != nullptr && gen_same_file_by_name(file, name)) {
                drop[i] = true;
                any = true;
                break;
            }
        }
    }
    if (any) {
        // Tasks of the removed address spaces go with them.
        bool* dropTask = new bool[size_t(num_tasks > 0 ? num_tasks : 1)];
        for (i32 t = 0; t < num_tasks; t++) {
            dropTask[t] = false;
            // A task goes when its whole AID ID (number and entity) equals that of a removed
            // address space. This must run before as_info is compacted, because drop indexes
            // as_info in its current order.
            for (i32 i = 0; i < num_address_spaces && !dropTask[t]; i++)
                if (drop[i] && task_info[t]._aid_tcs_id == as_info[i]._aid_tcs_id) dropTask[t] = true;
        }
        compact(task_info, num_tasks, dropTask);
        forgetTaskIndex();
        delete[] dropTask;
        compact(as_info, num_address_spaces, drop);
    }
    delete[] drop;
}

namespace {

// The program-file relocation of one model: the names it could not find.
class Relocator {
public:
    Relocator(const char* path, const TracePathMap* map) : m_path(path), m_map(map) {
        if (m_map == nullptr) {
            // Without a map, candidates are looked for in path's directory followed by "/", or in
            // "" when path yields no directory. Whether path itself is readable is checked once
            // here.
            char* dirname = gen_path_dirname(path);
            m_dir = dirname != nullptr ? gen_strcat2(dirname, "/") : gen_strdup("");
            if (dirname != nullptr) gen_delete(dirname);
            m_path_readable = gen_vp_access(path, 4) == 0;
        } else {
            m_dir = gen_strdup("");
        }
    }
    ~Relocator() { gen_delete(m_dir); }

    // Points name at an existing file; mayUsePath allows the given path
    // itself (supervisor program files).
    void relocate(char*& name, bool mayUsePath, bool addressSpaceName) {
        if (name == nullptr) return;
        if (m_map != nullptr) {
            char* mapped = nullptr;
            if (m_map->mapPath(name, &mapped))
                replace_text(name, mapped);
            else
                missing(name, addressSpaceName);
            return;
        }
        // Example: m_dir "/images/" and name "/build/out/app.elf" give the candidate
        // "/images/app.elf".
        char* candidate = gen_strcat2(m_dir, gen_path_last_component(name));
        if (gen_vp_access(candidate, 4) == 0) {
            replace_text(name, candidate);
            return;
        }
        gen_delete(candidate);
        if (gen_vp_access(name, 4) == 0) return;
        if (mayUsePath && m_path_readable) {
            replace_text(name, gen_strdup(m_path));
            return;
        }
        missing(name, addressSpaceName);
    }

    // The report, or null when nothing is missing.
    char* report() const {
        // One line per missing name, giving only its last component and m_dir (empty when a map
        // was used). The caller frees the text.
        if (m_missing.isEmpty()) return nullptr;
        char* text = gen_strdup("");
        for (const UTStringListNode* n = m_missing.head(); n != nullptr; n = n->next)
            text = gen_strcat6_free(text, "Cannot find '", gen_path_last_component(n->text.c_str()),
                                    "' in directory '", m_dir, "'\n");
        return text;
    }

private:
    void missing(const char* name, bool addressSpaceName) {
        // Names from memory ranges are recorded only after some address-space name has been. Exact
        // duplicates are recorded once.
        if (!addressSpaceName && m_missing.isEmpty()) return;
        for (const UTStringListNode* n = m_missing.head(); n != nullptr; n = n->next)
            if (gen_strcmp(n->text.c_str(), name) == 0) return;
        m_missing.append(name);
    }

    const char* m_path;
    const TracePathMap* m_map;
    char* m_dir = nullptr;
    bool m_path_readable = false;
    UTStringList m_missing;
};

}  // namespace

char* TraceAppInfo::relocateProgramFiles(const char* path, const TracePathMap* prefixMap) {
    // A map with entries takes precedence and path is ignored. With neither, the answer is null
    // and no name is touched.
    const bool haveMap = prefixMap != nullptr && prefixMap->count > 0;
    const bool havePath = path != nullptr && path[0] != '\0';
    if (!haveMap && !havePath) return nullptr;
    Relocator relocator(haveMap ? nullptr : path, haveMap ? prefixMap : nullptr);
    for (i32 i = 0; i < num_address_spaces; i++) {
        TraceAddressSpaceInfo& as = as_info[i];
        const bool sup = isSupervisor(&as);
        // The address space's old file name is kept so that a supervisor's ranges naming that same
        // file (ignoring case) may also fall back to path.
        char* before = gen_strdup(as.host_exec_name);
        relocator.relocate(as.host_exec_name, sup, true);
        for (i32 j = 0; j < as.num_mem_ranges; j++) {
            TraceMemRange& r = as.mem_range_info[j];
            const bool samePath = before != nullptr && gen_strieq(r.host_exec_name, before);
            relocator.relocate(r.host_exec_name, sup && samePath, false);
        }
        if (before != nullptr) gen_delete(before);
    }
    // The caller frees the report; it is null when nothing was missing.
    return relocator.report();
}
