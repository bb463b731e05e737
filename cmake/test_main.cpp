// The entry point of every unit-test program.
//
// OpenSSL frees its per-thread state from an exit handler of its own. Threads
// of gRPC and of our agent connections may still be ending while the test
// program exits; their thread-local destructors then free that state a second
// time (a double free, or a deadlock inside the sanitizer's report of it) and
// the leak checker reports the states of threads still alive. Leaving the
// clean-up to the end of the process avoids both; the memory goes with it.
//
// While TZ is unset, the C library reads the zone again on every mktime()
// (libzip's entry times), freeing and copying its record of the zone under
// a lock of its own that ThreadSanitizer does not see, so two threads
// converting times are reported as a race. Naming the default zone in TZ
// (the same zone) lets later calls find it unchanged and only read.
#include <gmock/gmock.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
  tzset();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
