// Forced into every C++ source of the ThreadSanitizer build. The protobuf
// library on the system is built without it, while its headers add fields
// of their own to map fields when they see the sanitizer: compiled into our
// code, a message with a map then has another layout than the library's,
// and the library's code writes past it (the agent crashed on the first
// request with an environment, or log entry with fields). The headers are
// read once here without the sanitizer's macro, so that their layout is
// the library's; their include guards keep it for the rest of the source.
#if defined(__SANITIZE_THREAD__) && defined(__cplusplus)
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
