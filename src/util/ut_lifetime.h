// Helpers that tie the end of something to the end of a scope or of the
// process.
//
// DeleteAble: base of objects that may be deleted through a base pointer and
// registered for deletion at exit, in the order of a float key (smallest
// first, equal keys in registration order).
//
// UTAutoFree: a pool of blocks from the allocator hooks, freed together when
// the pool goes out of scope.
//
// UTChangeDir: changes the working directory for the life of a scope and
// changes back afterwards.
#pragma once

#include <set>

#include "base/gen_types.h"

class DeleteAble {
public:
    virtual ~DeleteAble() {}

    // Deletes the object at process exit (zap_them, installed with atexit on
    // the first call). A registration made while or after zap_them runs is
    // kept in a new registry, which a newly installed handler deletes.
    static void deleteAtExit(DeleteAble* object, float key);
};

// The exit handler: deletes the registered objects in key order and drops
// the registry. Does nothing when nothing is registered.
void zap_them();

class UTAutoFree {
public:
    UTAutoFree() {}
    // Frees every block of the pool, in address order.
    ~UTAutoFree();

    UTAutoFree(const UTAutoFree&) = delete;
    UTAutoFree& operator=(const UTAutoFree&) = delete;

    // Adds the block (once) and returns it; null is returned at once.
    void* add(void* block);
    char* add(char* text) { return static_cast<char*>(add(static_cast<void*>(text))); }
    // Adds every element of the array and then the array itself; count -1
    // means the array ends at its first null entry. Returns the array.
    void** addArray(void** array, int count);
    char** addArray(char** array, int count) {
        return reinterpret_cast<char**>(addArray(reinterpret_cast<void**>(array), count));
    }
    // Takes the block out of the pool without freeing it.
    void remove(void* block);
    // Empties the pool without freeing anything.
    void releaseAll() { m_blocks.clear(); }
    u32 size() const { return u32(m_blocks.size()); }

private:
    std::set<void*> m_blocks;
};

class UTChangeDir {
public:
    // Remembers the working directory only.
    UTChangeDir();
    // Remembers the working directory, then change(directory, create).
    UTChangeDir(const char* directory, bool create);
    // Changes back into the remembered directory.
    ~UTChangeDir();

    UTChangeDir(const UTChangeDir&) = delete;
    UTChangeDir& operator=(const UTChangeDir&) = delete;

    // Changes into the directory (made absolute against the working
    // directory; created with its missing parents, mode 0777 under the umask,
    // when create is set). Nothing for a null directory.
    void change(const char* directory, bool create);
    // Whether the last change failed.
    bool failed() const { return m_failed; }
    const char* rememberedDirectory() const { return m_remembered; }

private:
    char* m_remembered;
    bool m_failed;
};
