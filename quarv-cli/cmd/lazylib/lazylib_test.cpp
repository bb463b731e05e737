// Functions of a library bound on first use: the library is not mapped at
// start, the first call opens it and passes every argument through, and
// calls from many threads at once bind it once.
#include "quarv-engine/util/lazylib/lazylib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <typeinfo>
#include <vector>

#include <JavaScriptCore/JavaScript.h>

#include "quarv-cli/cmd/lazylib/class_types.h"

extern "C" {
int lazypeer_add(int a, int b);
double lazypeer_weigh(long i1, long i2, long i3, long i4, long i5, long i6, long i7, long i8, double d1, double d2,
                      double d3, double d4, double d5, double d6, double d7, double d8, double d9, double d10);
double lazypeer_sum(int n, ...);
}

namespace {

constexpr const char* kPeer = "liblazylib_test_peer.so";

bool Mapped(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

// One test, since the library can be opened only once per process.
TEST(LazyLibrary, OpensOnFirstCallAndPassesEveryArgument) {
  ASSERT_FALSE(Mapped(kPeer)) << "the library was mapped at start";

  // The first calls come from many threads at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      if (lazypeer_add(t, 40) != t + 40) ++wrong;
      if (lazypeer_sum(3, 1.5, 2.5, double(t)) != 4.0 + t) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(Mapped(kPeer));

  const double expected = 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4 + 5 * 5 + 6 * 6 + 7 * 7 + 8 * 8 + 0.5 * 10 + 0.25 * 20 +
                          0.125 * 30 + 1.5 * 40 + 2.5 * 50 + 3.5 * 60 + 4.5 * 70 + 5.5 * 80 + 6.5 * 90 + 7.5 * 100;
  EXPECT_EQ(lazypeer_weigh(1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100), expected);
  EXPECT_EQ(lazypeer_weigh(-1, -2, -3, -4, -5, -6, -7, -8, -10, -20, -30, -40, -50, -60, -70, -80, -90, -100),
            -expected);
  EXPECT_EQ(lazypeer_sum(0), 0.0);
  EXPECT_EQ(lazypeer_add(-7, 7), 0);
}

// The program defines JavaScriptCore's empty class definition itself; it
// must be the library's own.
TEST(LazyLibrary, TheEmptyClassDefinitionIsTheLibrarys) {
  void* jsc = ::dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(jsc, nullptr) << ::dlerror();
  const void* theirs = ::dlsym(jsc, "kJSClassDefinitionEmpty");
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, static_cast<const void*>(&kJSClassDefinitionEmpty));
  EXPECT_EQ(std::memcmp(theirs, &kJSClassDefinitionEmpty, sizeof(JSClassDefinition)), 0);
}

// The program defines the type identities of httplib::Server and
// toml::v3::node itself; each must be the same type as the library's: the
// same kind of description, the same name.
TEST(LazyLibrary, TheClassTypesAreTheLibraries) {
  struct Case {
    const char* file;
    const char* symbol;
    const lumetra::lazylib::ClassTypeImage* ours;
  };
  const Case cases[] = {
      {HTTPLIB_FILE, "_ZTIN7httplib6ServerE", &lum_httplib_server_type},
      {TOML_FILE, "_ZTIN4toml2v34nodeE", &lum_toml_node_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    void* library = ::dlopen(c.file, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto* theirs = static_cast<const std::type_info*>(::dlsym(library, c.symbol));
    ASSERT_NE(theirs, nullptr);
    const auto& ours = *reinterpret_cast<const std::type_info*>(c.ours);
    EXPECT_NE(theirs, &ours);
    EXPECT_TRUE(*theirs == ours);
    EXPECT_STREQ(theirs->name(), ours.name());
    EXPECT_TRUE(typeid(*theirs) == typeid(ours)) << typeid(*theirs).name() << " vs " << typeid(ours).name();
    EXPECT_FALSE(ours == typeid(int));
  }
  EXPECT_FALSE(*reinterpret_cast<const std::type_info*>(&lum_httplib_server_type) ==
               *reinterpret_cast<const std::type_info*>(&lum_toml_node_type));
}

}  // namespace
