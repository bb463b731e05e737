/*
 * Runs the package manager against real files in a temporary tree with a core package in "core"
 * and extension packages in "ext". The tests write bundles and small scripts, run a query, then
 * compare both the result and the warnings it logged. The log recorder is shared by the whole
 * process and every query scans again, so the point at which a test takes the log decides which
 * scans its counts cover.
 */
#include "quarv-engine/packages/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tool/scripted/scripted.h"

namespace lumetra::packages {
namespace {

using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;
namespace fs = std::filesystem;
using testsupport::LogRecorder;



// Script("t", "1.2") gives: var tool = { name: 't', version: '1.2' }; on one line. `extra` goes in
// before the closing brace, so it has to bring its own leading comma. Nothing is escaped, so the
// arguments must not contain single quotes.
std::string Script(const std::string& name, const std::string& version, const std::string& extra = "") {
  return "var tool = { name: '" + name + "', version: '" + version + "'" + extra + " };\n";
}

// Warnings recorded since the last call whose text contains `needle`.
std::vector<logging::Entry> Warnings(const std::vector<logging::Entry>& all, const std::string& needle) {
  std::vector<logging::Entry> out;
  for (const auto& e : all) {
    if (e.level == logging::Level::Warn && e.message.find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

// The file a registered script came from.
std::string SourceFile(const tool::Registry& r, const std::string& name, const std::string& version) {
  // When no tool is found, or it is of another type, the cast yields null and a readable text is
  // returned, so a failed comparison shows what went wrong instead of crashing.
  auto f = std::dynamic_pointer_cast<const tool::scripted::ScriptedToolSource>(r.FindTool(name, version));
  return f ? f->FileName : "(not registered)";
}

class PackageManagerTest : public ::testing::Test {
 protected:
  // core/tools has to exist, even if empty, because a scan fails without it. Taking the log drops
  // entries left by earlier tests, which would otherwise spoil the exact warning counts.
  // core/tool-integrations is deliberately not made here, and one test counts the warning that
  // follows.
  void SetUp() override {
    tmp.Mkdir("core/tools");
    tmp.Mkdir("ext");
    LogRecorder::Process().Take();
  }
  PackageManager Manager() const { return PackageManager(core(), ext()); }
  std::string core() const { return tmp / "core"; }
  std::string ext() const { return tmp / "ext"; }

  testsupport::TempDir tmp{"packages-manager"};
};

TEST_F(PackageManagerTest, CorePackageBundleAndIntegration) {
  tmp.Write("core/tools/t/1.2/t-Linux-x86_64.tar.gz", "bundle");
  tmp.Write("core/tool-integrations/t.js", Script("t", "1.2"));
  auto pm = NewPackageManager(core(), ext());
  // The key has the tool "t", the version "1.2" and a file name with a dot, so it passes the path
  // check for bundles.
  auto f = pm->GetToolBundle("t/1.2/t-Linux-x86_64.tar.gz");
  ASSERT_TRUE(f.ok()) << errors::TextOf(f.error());
  EXPECT_EQ(f->Kind(), kToolBundleKind);
  EXPECT_EQ(static_cast<int>(f->Kind()), 1);
  EXPECT_EQ(f->PackageDir(), core());
  EXPECT_EQ(f->ID(), "t/1.2/t-Linux-x86_64.tar.gz");
  EXPECT_EQ(f->Path(), core() + "/tools/t/1.2/t-Linux-x86_64.tar.gz");

  auto integrations = pm->ListToolIntegrations();
  ASSERT_TRUE(integrations.ok());
  ASSERT_EQ(integrations->size(), 1u);
  EXPECT_EQ((*integrations)[0].Kind(), kToolIntegrationKind);
  // The script sits directly in its folder, with no tool or version directories, which is accepted
  // for integrations.
  EXPECT_EQ((*integrations)[0].Path(), core() + "/tool-integrations/t.js");

  auto reg = pm->FindToolIntegrations();
  ASSERT_TRUE(reg.ok()) << errors::TextOf(reg.error());
  EXPECT_EQ(SourceFile(*reg, "t", "1.2"), core() + "/tool-integrations/t.js");
}

// Three paths compete: t/1.2/x.tar.gz is in both a and b, c/1/c.tar.gz is in both core and a, and
// u/1/u.tar.gz is in b alone.
TEST_F(PackageManagerTest, FirstPackageWinsCoreThenExtensionsByName) {
  tmp.Write("ext/b/tools/t/1.2/x.tar.gz", "b");
  // Written after the copy in b, so the result cannot come from the order in which the files were
  // created.
  tmp.Write("ext/a/tools/t/1.2/x.tar.gz", "a");
  tmp.Write("ext/b/tools/u/1/u.tar.gz", "b-only");
  tmp.Write("core/tools/c/1/c.tar.gz", "core");
  tmp.Write("ext/a/tools/c/1/c.tar.gz", "shadowed");
  auto pm = Manager();
  auto f = pm.GetToolBundle("t/1.2/x.tar.gz");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->PackageDir(), ext() + "/a");
  // Taken after exactly one query. Each query repeats the scan and its warnings, so taking the log
  // after the next one would find the duplicate warning twice.
  auto logs = LogRecorder::Process().Take();
  EXPECT_EQ(pm.GetToolBundle("c/1/c.tar.gz")->PackageDir(), core());
  const auto dup = Warnings(logs, "\"t/1.2/x.tar.gz\"");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].message, "file \"t/1.2/x.tar.gz\" in package \"" + ext() + "/b\" also exists in package \"" + ext() +
                                "/a\"");

  auto all = pm.ListToolBundles();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const auto& b : *all) order.push_back(fs::path(b.PackageDir()).filename().string() + ":" + b.ID());
  // Files appear in scan order, and a shadowed copy leaves no entry: c from package a and t from
  // package b are missing.
  EXPECT_THAT(order, ::testing::ElementsAre("core:c/1/c.tar.gz", "a:t/1.2/x.tar.gz", "b:u/1/u.tar.gz"));
}

TEST_F(PackageManagerTest, MisplacedBundleFilesAreIgnoredWithAWarning) {
  // Each path breaks the form differently: no version directory, no dot in the file name, one
  // directory too many, and no directory at all.
  const std::vector<std::string> misplaced = {"t/x.tar.gz", "t/1.2/README", "t/1.2/sub/x.tar.gz", "x.tar.gz"};
  for (const auto& rel : misplaced) tmp.Write("core/tools/" + rel, "x");
  tmp.Write("core/tools/t/1.2/ok.tar.gz", "x");
  auto all = Manager().ListToolBundles();
  ASSERT_TRUE(all.ok());
  // The misplaced files do not make the query fail; the well-formed one beside them is still
  // listed.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID(), "t/1.2/ok.tar.gz");
  auto logs = LogRecorder::Process().Take();
  for (const auto& rel : misplaced) {
    const auto w = Warnings(logs, "\"" + rel + "\"");
    ASSERT_EQ(w.size(), 1u) << rel;
    EXPECT_EQ(w[0].message, "file \"" + rel + "\" in package \"" + core() +
                                "\" does not match the expected path format: name/version/bundle.ext");
  }
}

TEST_F(PackageManagerTest, MissingCoreToolsFailsEveryOperation) {
  // fs::remove deletes only an empty directory, which holds here because SetUp made it and nothing
  // was written into it.
  fs::remove(core() + "/tools");
  tmp.Write("core/tool-integrations/t.js", Script("t", "1"));
  // A valid bundle in an extension and a valid core script are in place, to show that neither
  // rescues the operation once the core tools folder is gone.
  tmp.Write("ext/a/tools/t/1/t.tar.gz", "a");
  auto pm = Manager();
  auto reg = pm.FindToolIntegrations();
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(CodeOf(reg.error()), "engine.packages.LOAD_CORE_TOOL_BUNDLES");
  EXPECT_EQ(MetaOf(reg.error(), "executableToolsDir"), core() + "/tools");
  EXPECT_NE(errors::TextOf(reg.error()).find("no such file or directory"), std::string::npos);
  EXPECT_EQ(CodeOf(pm.GetToolBundle("t/1/t.tar.gz").error()), "engine.packages.LOAD_CORE_TOOL_BUNDLES");
  EXPECT_EQ(CodeOf(pm.ListToolBundles().error()), "engine.packages.LOAD_CORE_TOOL_BUNDLES");
  // Even the list of integrations fails, although it needs no bundles, because it runs the same
  // scan and that stops at the core tools.
  EXPECT_EQ(CodeOf(pm.ListToolIntegrations().error()), "engine.packages.LOAD_CORE_TOOL_BUNDLES");
}

TEST_F(PackageManagerTest, MissingBundleNamesWhereItWasLookedFor) {
  // The scan itself succeeds here since core/tools exists but is empty; it is the lookup that
  // fails, hence a different code from the one for a missing core folder.
  auto f = Manager().GetToolBundle("t/1/t-Linux-aarch64.tar.gz");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(CodeOf(f.error()), "engine.packages.LOAD_TOOL_BUNDLE");
  EXPECT_EQ(MetaOf(f.error(), "toolName"), "t/1/t-Linux-aarch64.tar.gz");
  EXPECT_EQ(MetaOf(f.error(), "executableToolsDir"), core() + "/tools");
  // The metadata joins "tools" to the extensions directory itself and names no single extension
  // package.
  EXPECT_EQ(MetaOf(f.error(), "extensionsToolsDir"), ext() + "/tools");
  EXPECT_TRUE(message::CodeExists("engine.packages.LOAD_TOOL_BUNDLE"));
}

TEST_F(PackageManagerTest, ExtensionsDirectoryProblemsOnlyWarn) {
  // A plain file among the packages is skipped without a warning, which the last check on these
  // logs confirms.
  tmp.Write("ext/plainfile", "not a package");
  tmp.Write("ext/onlyscripts/tool-integrations/s.js", Script("s", "1"));
  tmp.Write("ext/onlybundles/tools/b/1/b.tar.gz", "b");
  auto reg = Manager().FindToolIntegrations();
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(SourceFile(*reg, "s", "1"), ext() + "/onlyscripts/tool-integrations/s.js");
  auto logs = LogRecorder::Process().Take();
  EXPECT_EQ(Warnings(logs, "no tool bundles found in extension package \"onlyscripts\"").size(), 1u);
  EXPECT_EQ(Warnings(logs, "no tool integrations found in extension package \"onlybundles\"").size(), 1u);
  // The core package has no tool-integrations folder in this test, so it gets its own warning
  // while the query still succeeds.
  EXPECT_EQ(Warnings(logs, "no tool integrations found in core package").size(), 1u);
  EXPECT_TRUE(Warnings(logs, "plainfile").empty());

  // An extensions directory that cannot be read leaves the core package.
  tmp.Write("core/tools/c/1/c.tar.gz", "c");
  // A regular file stands in for the extensions directory, so opening it as a directory fails
  // whichever user runs the test.
  PackageManager unreadable(core(), tmp / "ext/plainfile");
  auto all = unreadable.ListToolBundles();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(Warnings(LogRecorder::Process().Take(), "failed to read extensions directory").size(), 1u);
  // No extensions directory at all: the core package alone, no warning.
  PackageManager none(core(), "");
  EXPECT_EQ(none.ListToolBundles()->size(), 1u);
  // With no extensions directory there is nothing to join, so the metadata holds the bare
  // subdirectory name.
  EXPECT_EQ(MetaOf(none.GetToolBundle("x/1/x.tar.gz").error(), "extensionsToolsDir"), "tools");
}

// A later package's integration of the same name and version never replaces
// an earlier one's code: the first is used, and the later one is named as a
// duplicate, as recipes are.
TEST_F(PackageManagerTest, BrokenScriptsAreSkippedAndTheFirstDuplicateWins) {
  // The version has no value, so the script does not parse. Its name sorts first, which shows that
  // a failure does not stop the scripts after it.
  tmp.Write("core/tool-integrations/a_broken.js", "var tool = { name: 'x', version: ;");
  tmp.Write("core/tool-integrations/b_first.js", Script("dup", "1"));
  tmp.Write("core/tool-integrations/nested/c_ok.js", Script("ok", "2"));
  tmp.Write("ext/a/tool-integrations/z_second.js", Script("dup", "1"));
  tmp.Write("ext/b/tool-integrations/z_third.js", Script("dup", "1"));
  auto reg = Manager().FindToolIntegrations();
  ASSERT_TRUE(reg.ok()) << errors::TextOf(reg.error());
  ASSERT_TRUE(reg->Tools.has_value());
  // Five scripts were written: one is broken and two are duplicates, which leaves "dup" and "ok".
  EXPECT_EQ(reg->Tools->size(), 2u);
  EXPECT_EQ(SourceFile(*reg, "ok", "2"), core() + "/tool-integrations/nested/c_ok.js");
  // Scan order is core then extensions by name: the core's script is first.
  EXPECT_EQ(SourceFile(*reg, "dup", "1"), core() + "/tool-integrations/b_first.js");
  ASSERT_EQ(reg->Duplicates.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string later = i == 0 ? ext() + "/a/tool-integrations/z_second.js" : ext() + "/b/tool-integrations/z_third.js";
    EXPECT_EQ(reg->Duplicates[i].first, later);
    EXPECT_EQ(CodeOf(reg->Duplicates[i].second), "engine.packages.DUPLICATE_TOOL_INTEGRATION");
    EXPECT_EQ(MetaOf(reg->Duplicates[i].second, "path"), later);
    // Both later scripts are reported against the core's file; the third is not compared with the
    // second, as an unused script is never recorded as loaded.
    EXPECT_EQ(MetaOf(reg->Duplicates[i].second, "existingPath"), core() + "/tool-integrations/b_first.js");
    EXPECT_EQ(MetaOf(reg->Duplicates[i].second, "toolName"), "dup");
    EXPECT_EQ(MetaOf(reg->Duplicates[i].second, "version"), "1");
  }

  auto logs = LogRecorder::Process().Take();
  const auto broken = Warnings(logs, "failed to load tool integration from source");
  // Duplicates are warned about in other words, so only the broken script matches this text.
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].message,
            "failed to load tool integration from source (path: \"" + core() + "/tool-integrations/a_broken.js\")");
  EXPECT_TRUE(broken[0].data.count("error"));
  const auto unused = Warnings(logs, "is not used: the one from");
  ASSERT_EQ(unused.size(), 2u);
  EXPECT_NE(unused[0].message.find(ext() + "/a/tool-integrations/z_second.js"), std::string::npos);
  EXPECT_NE(unused[0].message.find(core() + "/tool-integrations/b_first.js"), std::string::npos);
}

TEST_F(PackageManagerTest, LinksLeavingTheIntegrationFolderAreNotLoaded) {
  tmp.Write("outside/evil.js", Script("evil", "1"));
  tmp.Write("core/tool-integrations/real/inside.js", Script("inside", "1"));
  tmp.Mkdir("core/tool-integrations");
  fs::create_symlink(tmp / "outside/evil.js", core() + "/tool-integrations/evil.js");
  fs::create_symlink(tmp / "outside", core() + "/tool-integrations/outdir");
  // alias.js and real/inside.js lead to the same script. alias.js sorts before real, so it is
  // loaded first and real/inside.js then counts as a duplicate; the tool is registered either way.
  fs::create_symlink("real/inside.js", core() + "/tool-integrations/alias.js");
  fs::create_symlink("real", core() + "/tool-integrations/innerdir");
  auto reg = Manager().FindToolIntegrations();
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->FindTool("evil", "1"), nullptr);
  EXPECT_NE(reg->FindTool("inside", "1"), nullptr);
  auto logs = LogRecorder::Process().Take();
  EXPECT_EQ(Warnings(logs, "(path: \"" + core() + "/tool-integrations/evil.js\")").size(), 1u);
  // A link to a directory is an entry like a file and is never walked into.
  EXPECT_EQ(Warnings(logs, "(path: \"" + core() + "/tool-integrations/outdir\")").size(), 1u);
  // One that stays inside is read like a file, and fails as one.
  const auto unreadable = Warnings(logs, "failed to read tool integration file");
  // A count of one also shows that outdir never got as far as being read: it was turned away when
  // its resolved path proved to lie outside the folder.
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].message,
            "failed to read tool integration file (path: \"" + core() + "/tool-integrations/innerdir\")");
}

}  // namespace
}  // namespace lumetra::packages
