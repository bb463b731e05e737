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
//
// The JavaScript engine's collector makes one bit vector for the whole
// process (seen where several engines collect at once) and never frees it:
// one allocation of 24 bytes however many engines the process made and
// ended. That allocation alone is not reported. Its stack reaches the
// engine's own frames only where malloc is unwound the slow way
// (fast_unwind_on_malloc=0), as the script engine's own test program does.
// So does the engine's collation (`localeCompare`), which makes its static
// texts once for the process and keeps them where the checker does not
// look.
#include <gmock/gmock.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:WTF::BitVector::resizeOutOfLine\nleak:WTF::StringImpl::createStaticStringImpl\n";
}

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
  tzset();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
