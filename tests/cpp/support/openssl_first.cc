// Linked into every test program. The runtime's threads may still be finishing when a test program
// exits, and the crypto library frees its locks in an exit handler of its own, registered at its
// first use: when that use comes after the runtime started, the handler runs before the runtime's
// threads are stopped, and a thread could take a freed lock. Started here, before main, without
// that handler, its state stays in place until the process ends.
#include <openssl/crypto.h>

namespace {
[[maybe_unused]] const bool kCryptoStarted = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
