// The settings string. The settings store that keeps it between runs is not
// built yet: loading and saving do nothing, so every run starts from the
// defaults and the command line.
#include "server/saved_settings.h"

#include <cstdio>

#include "control/settings.h"
#include "server/server.h"

namespace kv {

void format_settings(char* out) {
  const Settings& s = g_settings;
  std::snprintf(out, 200,
                "%s %s %d %d %d %d %d%d%d%d%d%d%d%d%d%d %d %d %d %d%d%d%d%d%d%d %d %d %d %d %d %d %d",
                kProgramWord, kVersion, int(g_server.port), int(s.limitclients.get()),
                int(s.limitwarning.get()), 0, s.auditaccept.get(), s.auditselect.get(),
                s.auditcomplete.get(), s.auditinfo.get(), s.auditerror.get(), s.auditfail.get(),
                s.audituser.get(), s.auditgmt.get(), s.auditlimit.get(), s.auditlazy.get(),
                int(s.limittimetotal.get()), int(s.limittimeinactive.get()),
                int(s.limitstartwait.get()), s.menubar.get(), s.surface.get(),
                s.responsegoalshow.get(), s.sounds.get(), s.soundall.get(), s.fastfile.get(),
                s.fastfilter.get(), int(s.limitfiles.get()), int(s.limitheader.get() / 1000),
                int(s.limitbody.get() / 1000), int(s.reserved_count.get()),
                int(s.response_window.get()), int(s.responsegoal.get()),
                int(s.limittimewait.get()));
}

void load_settings() {}

void save_settings() {}

}  // namespace kv
