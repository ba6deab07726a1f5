// The labeler's hook into configuration loading: once a configuration file
// has been loaded (the wizard's check of the existing configurations), the
// metadata debugger's reporters write to the syslog callback instead of
// standard error. Installed once at program start, before any thread.
#pragma once

void labeler_install_config_hook();
