// Object lifetime helpers.
#include "util/ut_lifetime.h"

#include <cstdlib>
#include <map>

#include "base/gen_file.h"
#include "base/gen_mem.h"
#include "base/gen_path.h"
#include "base/gen_str.h"
#include "base/gen_viewpath.h"
#include "base/kitel.h"

namespace {

typedef std::multimap<float, DeleteAble*> Registry;

Registry* s_registry = nullptr;
bool s_zap_installed = false;

void zap_them_handler() { zap_them(); }

}  // namespace

// A multimap holds several objects under one key and walks keys in ascending order, so registering
// A with 2.0, then B and C with 1.0, later deletes B, C, A.
void DeleteAble::deleteAtExit(DeleteAble* object, float key) {
    if (!s_zap_installed) {
        s_zap_installed = true;
        std::atexit(zap_them_handler);
    }
    // Created on first use; a null registry is how zap_them knows nothing is registered.
    if (!s_registry) s_registry = new Registry;
    // A multimap inserts an equal key after those already present.
    s_registry->insert(Registry::value_type(key, object));
}

void zap_them() {
    KITEL_Log("deleteable", "zap_them: called");
    if (!s_registry) {
        KITEL_Log("deleteable", "zap_them: returning early");
        return;
    }
    // Taken out first: a destructor that registers another object starts a
    // new registry and handler instead of changing the one being walked.
    Registry* registry = s_registry;
    s_registry = nullptr;
    // Cleared so that the next deleteAtExit call installs a fresh handler for the new registry.
    s_zap_installed = false;
    for (auto& entry : *registry)
        if (entry.second) delete entry.second;
    delete registry;
    KITEL_Log("deleteable", "zap_them: returning");
}

// ---------------------------------------------------------------------------
// UTAutoFree
// ---------------------------------------------------------------------------

UTAutoFree::~UTAutoFree() {
    // The set holds each pointer once, so a block added twice is still freed only once.
    for (void* block : m_blocks) gen_alloc_hooks.free_fn(block);
}

void* UTAutoFree::add(void* block) {
    if (block) m_blocks.insert(block);
    return block;
}

void** UTAutoFree::addArray(void** array, int count) {
    if (!array) return array;
    // With count -1 the walk stops at the first null; with an explicit count a null entry inside
    // it is passed to add, which ignores it.
    if (count == -1) {
        for (int i = 0; array[i]; i++) add(array[i]);
    } else {
        for (int i = 0; i < count; i++) add(array[i]);
    }
    // The array goes in after its elements, but the destructor frees by address, not in this
    // order.
    add(static_cast<void*>(array));
    return array;
}

void UTAutoFree::remove(void* block) {
    if (block) m_blocks.erase(block);
}

// ---------------------------------------------------------------------------
// UTChangeDir
// ---------------------------------------------------------------------------

UTChangeDir::UTChangeDir() : m_remembered(gen_strdup(gen_getcwd())), m_failed(false) {}

UTChangeDir::UTChangeDir(const char* directory, bool create)
    : m_remembered(gen_strdup(gen_getcwd())), m_failed(false) {
    change(directory, create);
}

UTChangeDir::~UTChangeDir() {
    gen_vp_chdir(m_remembered);
    gen_free(m_remembered);
}

void UTChangeDir::change(const char* directory, bool create) {
    if (!directory) return;
    // Resolved against the current working directory, so a relative path given to a second change
    // call is taken from the first changed directory.
    char* absolute = gen_abs_path(directory);
    // A failed mkdir is not checked here; it shows up as the chdir below failing.
    if (create) gen_mkdir_p(absolute, 0777);
    // Overwritten on each call, so it reflects only the most recent change.
    m_failed = gen_vp_chdir(absolute) == -1;
    gen_free(absolute);
}
