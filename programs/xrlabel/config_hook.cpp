// The configuration-loaded hook of the labeler program.
#include "config_hook.h"

#include "labeler/cfgrecord.h"
#include "metadata/xrfsdb/xrfsdb.h"

namespace {

void on_configuration_loaded() { db_set_report_flag(1); }

}  // namespace

void labeler_install_config_hook() { cfgrec_set_loaded_hook(on_configuration_loaded); }
