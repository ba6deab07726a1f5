#include "test_registry.h"
std::unique_ptr<QObject> make_smoke_test() { return nullptr; }
