// The shared-secret file test.
//
// Authentication with the cluster peers is on exactly when the shared-secret
// file "<root>/config/.auth_secret" is a file that can be opened for reading. Every test
// also marks any key block loaded from the file as stale: it bumps a
// process-wide generation number (an atomic; no lock) that the authentication
// code compares with the generation it loaded the key under.
#pragma once

#include <cstdint>
#include <string>

// 1 when the shared-secret file is a file that can be opened for reading (it
// is closed again), else 0 (also for a folder, a pipe or a device). Bumps auth_secret_generation either way.
int auth_secret_exists();

// Number of auth_secret_exists calls so far in this process.
uint64_t auth_secret_generation();

// The system path of the shared-secret file: root + "/config/.auth_secret".
std::string auth_secret_path();
