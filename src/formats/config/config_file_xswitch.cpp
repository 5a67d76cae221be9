// The numbered switch table's group file ("xswitch_groups.udb"), read as a
// configuration file:
//
//     groups { team { names = { "ann", "bob" } } }
//     switches {
//         TraceTSSmoothing { value = false  groups = { "team" } }
//         2431 { value = true  names = { "carl" } }
//     }
//
// A section of "switches" applies to the user when its "names" list holds
// the user name (case ignored), or else when one of its "groups" names a
// section of "groups" whose "names" list holds it.
#include <cstring>

#include "base/gen_input_file.h"
#include "base/gen_str.h"
#include "base/gen_msg.h"
#include "base/gen_xswitch.h"
#include "formats/config/config_file.h"

namespace {

bool list_holds(const ConfigStrItem* item, const char* user) {
    for (; item; item = item->next) {
        if (gen_strieq(item->text, user)) return true;
    }
    return false;
}

}  // namespace

bool config_xswitch_read_group_file(const char* path, const char* user) {
    PreprocessorCallbacks callbacks;
    ConfigFile file("xswitch groups", &callbacks, false);
    if (!file.read(path)) {
        // A missing file is the usual case; one that cannot be reached (a
        // directory on its way cannot be searched) is worth a warning; one
        // that is there but cannot be read (a FIFO, a device, a directory)
        // is an error. Either way the next directory's file is looked for as
        // if this one were missing.
        if (file.openFailed() && strcmp(file.openError(), "does not exist") != 0) {
            if (const int unreachable = gen_input_file_unreachable(path)) {
                gen_warning("The switch group file %s cannot be reached: %s; it is passed over", path,
                            strerror(unreachable));
            } else {
                gen_error("The switch group file %s %s; it is not used", path, file.openError());
            }
        }
        return false;
    }
    ConfigNode* groups = file.findChild("groups");
    ConfigNode* switches = file.findChild("switches");
    if (!groups || !switches) {
        gen_warning("%s exists but is badly formed.\n", path);
        return true;
    }
    for (ConfigNode* s = switches->firstChild(false); s; s = s->nextSibling(false)) {
        bool direct = list_holds(s->getOptStrList("names"), user);
        bool applies = direct;
        for (const ConfigStrItem* g = applies ? nullptr : s->getOptStrList("groups"); g && !applies; g = g->next) {
            ConfigNode* group = groups->findChild(g->text);
            if (group && list_holds(group->getStrList("names"), user)) applies = true;
        }
        if (!applies) continue;
        u8 value = s->getBool("value", false) ? 1 : 0;
        xswitch_apply_group_setting(s->name(), value, direct, path);
    }
    return true;
}

void config_xswitch_install(void) { gen_xswitch_hooks.read_group_file = config_xswitch_read_group_file; }
