// The shared-secret file: whether it is there, and opening it.
//
// Authentication with the cluster peers is on exactly when something is at
// the shared-secret path "<root>/config/.auth_secret": a file, a folder, a
// pipe, a link (also one that leads nowhere), whatever its permissions. Its
// existence alone turns authentication on, so a secret that cannot be read
// is an error of every connect that needs it, never a reason to go on
// without authentication. Every test of the path also marks any key block
// loaded from the file as stale: it bumps a process-wide generation number
// (an atomic; no lock) that the authentication code compares with the
// generation it loaded the key under.
#pragma once

#include <cstdint>
#include <string>

// 1 when something is at the shared-secret path, or when that cannot be
// ruled out (the folder cannot be searched, or the path cannot be reached
// from this host), else 0. Nothing is opened.
// Bumps auth_secret_generation either way.
int auth_secret_exists();
// The same test without bumping the generation.
bool auth_secret_present();

// Number of auth_secret_exists calls so far in this process.
uint64_t auth_secret_generation();

// The system path of the shared-secret file: root + "/config/.auth_secret".
std::string auth_secret_path();

// Why the secret could not be opened.
enum AuthSecretRefusal : int {
  AUTH_SECRET_MISSING = 1,   // nothing at the path
  AUTH_SECRET_NOT_FILE,      // a folder, pipe, socket, device or dead link
  AUTH_SECRET_UNREADABLE,    // a file that cannot be opened for reading
  AUTH_SECRET_UNREACHABLE,   // a path this host cannot reach (network share)
};

// Opens the secret for reading when it is a regular file: the descriptor
// (blocking, close-on-exec; the caller closes it), or -1 with *refusal and
// *why in words ("it is a folder", "it is a pipe", "permission denied", ...).
// Nothing that is not a regular file is opened for reading, and the open
// never waits (a pipe has no writer to wait for).
int auth_secret_open(AuthSecretRefusal* refusal, std::string* why);
