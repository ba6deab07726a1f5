// A syslog library without the "syslog" entry: the C library it depends on
// still has a function of that name, which the start must not bind.
extern "C" __attribute__((visibility("default"))) int syslog_noentry_version() { return 1; }
