/* Options of the AddressSanitizer runtime, built into every program and
 * library of an address-sanitized build.
 *
 * intercept_tls_get_addr=0: the runtime's record of a dynamically loaded
 * library's thread-local block takes a block that sits 16 bytes into a page
 * for one that an old C library gave a header, reads that "header" out of
 * the allocator's own bytes, and the leak check then crashes scanning the
 * range it made up ("Tracer caught signal 11"). Where the block lands is
 * chance (the perfmon consumer loading the proxy extension hits it every
 * time). Without the record the leak check does not scan loaded libraries'
 * thread-local blocks; none of ours holds the only pointer to a heap block
 * there (the per-thread objects live behind thread keys).
 *
 * Weak: a static library that carries it may be linked whole beside it. */
const char* __asan_default_options(void);
__attribute__((weak)) const char* __asan_default_options(void) {
  return "intercept_tls_get_addr=0";
}
