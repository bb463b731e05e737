#include "jni/src/jvmti/method.h"

#include <gtest/gtest.h>

#include "jni/src/jvmti/fake_jvmti.h"

namespace lumetra::jvmti {
namespace {

using testing::FakeJvmti;
using testing::FakeMethod;

TEST(ClassName, FromSignature) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ljava/lang/String;", "java.lang.String"},
      {"LMain;", "Main"},
      {"Lfoo", "foo"},
      {"L", ""},
      {"[I", "[I"},
      {"Lcom/example/Outer$Inner;", "com.example.Outer$Inner"},
      {"", ""},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(class_name_from_signature(sig), want) << sig;
}

TEST(SourcePath, PackageDirectoryAndFile) {
  struct Case {
    std::string sig, file, want;
  };
  const Case cases[] = {
      {"Ljava/lang/String;", "String.java", "java/lang/String.java"},
      {"LMain;", "Main.java", "Main.java"},
      {"Lcom/example/Outer$Inner;", "Outer.java", "com/example/Outer.java"},
      {"[I", "X.java", "X.java"},
      {"", "X.java", "X.java"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_path_from(c.sig, c.file), c.want) << c.sig;
}

TEST(MethodNames, FullNameAndEmptyParts) {
  FakeJvmti fake;
  JvmtiEnv env(fake.env());
  const jmethodID hash = fake.add_method({"hashCode", "()I", "Ljava/lang/String;", "String.java", std::nullopt});
  const jmethodID blank = fake.add_method({"", "", "LMain;", std::nullopt, std::nullopt});
  const jmethodID bad = fake.add_method({"b\xFFz", "(I)V", "LMain;", std::nullopt, std::nullopt});

  auto full = Method(env, hash).full_name();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, "java.lang.String::hashCode()I");
  auto names = Method(env, blank).name_and_signature();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->name, "<unknown>");
  EXPECT_EQ(names->signature, "()");
  EXPECT_EQ(names->generic, "");
  EXPECT_EQ(*Method(env, bad).full_name(), "Main::b\xEF\xBF\xBDz(I)V");

  fake.method(hash).name_error = JVMTI_ERROR_INVALID_METHODID;
  auto failed = Method(env, hash).full_name();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), JvmtiError::InvalidMethodId);
  EXPECT_EQ(fake.outstanding_allocations(), 0);  // every JVMTI string handed back
}

TEST(MethodSource, PathOrAbsentInformation) {
  FakeJvmti fake;
  JvmtiEnv env(fake.env());
  const jmethodID with = fake.add_method({"m", "()V", "Lcom/x/Y;", "Y.java", std::nullopt});
  const jmethodID without = fake.add_method({"m", "()V", "LMain;", std::nullopt, std::nullopt});
  EXPECT_EQ(*Method(env, with).source_file_path(), "com/x/Y.java");
  auto none = Method(env, without).source_file_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), JvmtiError::AbsentInformation);
  EXPECT_EQ(fake.outstanding_allocations(), 0);
}

TEST(MethodLines, TableInOrderAndDeallocated) {
  FakeJvmti fake;
  JvmtiEnv env(fake.env());
  const jmethodID m =
      fake.add_method({"m", "()V", "LMain;", "Main.java", std::vector<jvmtiLineNumberEntry>{{0, 10}, {4, 12}, {4, 13}}});
  const jmethodID none = fake.add_method({"n", "()V", "LMain;", "Main.java", std::nullopt});
  auto table = Method(env, m).line_number_table();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ((*table)[1].start_location, 4);
  EXPECT_EQ((*table)[2].line_number, 13);
  auto missing = Method(env, none).line_number_table();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), JvmtiError::AbsentInformation);
  EXPECT_EQ(fake.outstanding_allocations(), 0);
}

TEST(TakeString, NullIsEmpty) {
  FakeJvmti fake;
  EXPECT_EQ(take_jvmti_string(JvmtiEnv(fake.env()), nullptr), "");
}

}  // namespace
}  // namespace lumetra::jvmti
