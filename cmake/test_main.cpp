// The entry point of every unit-test program.
//
// OpenSSL frees its per-thread state from an exit handler of its own. Threads
// of gRPC and of our agent connections may still be ending while the test
// program exits; their thread-local destructors then free that state a second
// time (a double free, or a deadlock inside the sanitizer's report of it) and
// the leak checker reports the states of threads still alive. Leaving the
// clean-up to the end of the process avoids both; the memory goes with it.
//
// The C library reads the time zone the first time a local time is asked
// for, from whichever thread asks first; two threads converting times at
// once (libzip's entry times, log stamps) would both write it. Reading it
// here, before any thread starts, leaves them only reads.
#include <gmock/gmock.h>
#include <openssl/crypto.h>

#include <ctime>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  tzset();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
