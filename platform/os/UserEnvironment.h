// The user's environment on Linux: home and XDG folders, the XDG user
// directories, the machine-wide folder, the login and the host name.
#pragma once

#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::String;
using platform::rtl::StringView;

// $HOME, else the password database's home; empty when neither is known.
String HomeDir();
// $XDG_CONFIG_HOME / $XDG_DATA_HOME / $XDG_CACHE_HOME when absolute, else
// the defaults under the home folder; empty without a home folder.
String XdgConfigHome();
String XdgDataHome();
String XdgCacheHome();
// A user directory of user-dirs.dirs ("DESKTOP", "DOCUMENTS", "TEMPLATES",
// "PICTURES", ...); unset: "$HOME/Desktop" for DESKTOP, empty otherwise.
String XdgUserDir(StringView name);
// The machine-wide data folder: $QVL_MACHINE_FOLDER when absolute, else
// "/var/lib/quorvel".
String MachineFolder();
// The login name of the effective user, empty when unknown.
String LoginName();
// The host name, empty when unknown.
String HostName();

}  // namespace platform::os
