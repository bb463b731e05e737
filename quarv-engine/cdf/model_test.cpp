/*
 * Exercises the run model against real temporary directories: manifest lookup, disk lookup,
 * pattern listing, path migrations, type checks and overlays of one run on another. A typical test
 * writes files, builds a manifest from Entry values, wraps both with Model or NewOnDiskModel, and
 * then compares resolved paths, types and full error texts. Many entries have no file behind them
 * on purpose, since a manifest entry resolves without a look at the disk, while files without an
 * entry show the disk fallback. FailingFS replaces the model's file system to inject errors, and
 * the OverlayTest fixture stacks a model of a subfolder on the model of the run that contains it.
 */
#include "quarv-engine/cdf/model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "quarv-engine/cdf/modelfs.h"
#include "quarv-engine/cdf/test_tempdir.h"
#include "quarv-engine/testsupport/seconduser.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

using testing::TempDir;

// Records what the engine's process logger emits, at every level, for the
// test's duration, one "<level> <message>" line per entry.
class LogCapture {
 public:
  // The initializer reads the old level before the body raises it to Trace, so the destructor can
  // put back what was there. Without the restore, every later test in the process would log at
  // Trace.
  LogCapture() : level_(logging::ProcessLogger()->GetLevel()) {
    logging::ProcessLogger()->SetLevel(logging::Level::Trace);
    testsupport::LogRecorder::Process().Take();
  }
  ~LogCapture() { logging::ProcessLogger()->SetLevel(level_); }
  // The text is built from the recorder on each call, so a test can act, call Text, act again and
  // call it again on the same object. MigrationsFindComponentsOfOlderRuns relies on this to check
  // two different messages.
  std::string Text() const {
    std::string out;
    for (const auto& e : testsupport::LogRecorder::Process().All()) {
      out += std::string(logging::LevelString(e.level)) + " " + e.message + "\n";
    }
    return out;
  }

 private:
  logging::Level level_;
};

// The two flags are easy to swap: pending comes first, so a compressed entry that is not pending
// has to spell out both, as in Entry(path, name, version, false, true).
ManifestEntry Entry(std::string path, std::string name, std::string version, bool pending = false,
                    bool compressed = false) {
  return ManifestEntry{std::move(path), {std::move(name), std::move(version)}, pending, compressed};
}

// The order of the input is kept, so a comparison against an expected vector checks the listing's
// order as well as its contents.
std::vector<std::string> Paths(const std::vector<Component>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.RelativePath);
  return out;
}

std::vector<std::string> Paths(const std::vector<Entity>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.RelativePath);
  return out;
}

// The manifest is reachable only through the returned model. Tests that look at the caller's own
// manifest after a change build it themselves and call NewOnDiskModel directly.
std::shared_ptr<OnDiskModel> Model(const TempDir& dir, std::vector<ManifestEntry> entries) {
  auto m = std::make_shared<Manifest>();
  for (auto& e : entries) m->Entries.push_back(std::move(e));
  Metadata md;
  md.Name = "run";
  return NewOnDiskModel(dir.path(), m, md);
}

// Needs the zstd program on the search path. The --rm option deletes the source, so afterwards
// only the .zst file exists and a test cannot pass by reading the plain one. Paths are put in
// single quotes for the shell, so they must not contain a single quote themselves. A failed ASSERT
// here returns from this helper alone; the calling test runs on.
void ZstdCompress(const std::string& src, const std::string& dst) {
  std::string cmd = "zstd -q -f --rm -o '" + dst + "' '" + src + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Root reading a run's file for another user takes no link that user
// planted for the file or for a folder on the way.
TEST(HostModelFileSystemTest, RootReadsThroughNoLinkOfAnotherUser) {
  // Giving a link to another user takes root, so an ordinary test run skips this instead of
  // failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user's links";
  constexpr uid_t kUser = testsupport::kSecondUser;
  testing::TempDir dir;
  testsupport::RootVaultAndUserRun tree;
  // A fatal failure inside the helper would only leave the helper. The wrapper turns it into a
  // return from this test, so the paths in tree are not used half filled.
  ASSERT_NO_FATAL_FAILURE(testsupport::MakeRootVaultAndUserRun(dir, "secret.json", "{}", &tree));
  const std::string secret = tree.secret;
  const std::string run = tree.run;
  struct Case {
    const char* name;
    std::string link, target, read;
  };
  // The first case puts the link at the last element of the path read. The second puts it at the
  // folder "tool", so that run/tool/secret.json passes through a link although its last element is
  // not one. A check of the final element alone would miss the second.
  for (const Case& c : {Case{"file", run + "/metadata.json", secret, run + "/metadata.json"},
                        Case{"folder", run + "/tool", dir.Join("vault"), run + "/tool/secret.json"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow the link and hand the secret
    // file or the vault folder to the second user, which would spoil the setup.
    ASSERT_EQ(::lchown(c.link.c_str(), kUser, kUser), 0);
    auto got = HostModelFileSystem()->ReadFile(c.read, 1 << 20);
    EXPECT_FALSE(got.ok()) << "read through the user's link";
  }
}

TEST(OnDiskModelTest, ManifestEntryResolvesWithoutItsFile) {
  TempDir dir;
  // No file is written, so success proves that the entry alone decides. The absolute path is put
  // together from the base directory and the entry's path, and the leading "/" of the request is
  // absent from the relative path.
  auto model = Model(dir, {Entry("metadata.json", "metadata", "1.0.0")});
  auto c = model->ResolveComponent("/metadata.json");
  ASSERT_TRUE(c.ok()) << c.error()->Text();
  EXPECT_EQ(c->Type, (ComponentType{"metadata", "1.0.0"}));
  EXPECT_EQ(c->RelativePath, "metadata.json");
  EXPECT_EQ(c->AbsolutePath, dir.Join("metadata.json"));
  EXPECT_FALSE(c->Compressed);
}

TEST(OnDiskModelTest, FileWithoutEntryIsUnknownWithAWarning) {
  TempDir dir;
  dir.Write("extra/notes.txt", "x");
  dir.Mkdir("somedir");
  auto model = Model(dir, {});
  // The capture must exist before the resolve call, because the warning checked below is logged
  // during that call.
  LogCapture log;
  auto c = model->ResolveComponent("extra/notes.txt");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Type, UnknownComponentType());
  EXPECT_EQ(c->RelativePath, "extra/notes.txt");
  EXPECT_EQ(c->AbsolutePath, dir.Join("extra/notes.txt"));
  EXPECT_NE(log.Text().find("warning Component \"" + dir.Join("extra/notes.txt") +
                            "\" missing manifest entry but exists on disk"),
            std::string::npos)
      << log.Text();

  // "somedir" does exist, but as a directory. The disk fallback accepts files only, so it gives
  // the same not-found error as a name that is absent altogether.
  for (const char* missing : {"extra/none.txt", "somedir"}) {
    auto err = model->ResolveComponent(missing);
    ASSERT_FALSE(err.ok()) << missing;
    EXPECT_EQ(err.error()->Text(), std::string("component not found: \"") + missing + "\"");
    EXPECT_TRUE(errors::Is(err.error(), ComponentNotFound()));
  }
}

TEST(OnDiskModelTest, PathsThatEscapeTheRunAreRefused) {
  TempDir outer;
  std::string run = outer.Mkdir("run");
  outer.Write("outside", "secret");
  outer.Write("run/etc/x", "inside");
  auto m = std::make_shared<Manifest>();
  // The escaping path is given both a manifest entry and, above, a real file. Either lookup could
  // therefore succeed, and a refusal can only come from the check on the path itself.
  m->Entries.push_back(Entry("../outside", "stolen", "1.0"));
  auto model = NewOnDiskModel(run, m, {});

  // The check works on the resolved form of the path, not on a leading "..": in "a/../../outside"
  // the first ".." cancels "a" and the second leaves the run. The last case shows that backslashes
  // count as separators too.
  for (const char* bad : {"../outside", "a/../../outside", "..", "a\\..\\..\\outside"}) {
    auto got = model->ResolveComponent(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.error()->Text().find(" escapes model base \"" + run + "\""), std::string::npos)
        << bad << ": " << got.error()->Text();
  }
  // Patterns, manifest patterns and entity paths each enter through a different method, so each is
  // checked for the same refusal.
  auto listed = model->FindComponents("../*");
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error()->Text().find("escapes model base"), std::string::npos);
  auto by_pattern = model->ResolveComponentByManifestPattern("../outside");
  ASSERT_FALSE(by_pattern.ok());
  EXPECT_NE(by_pattern.error()->Text().find("escapes model base"), std::string::npos);
  auto entity = model->ListEntityComponents(Entity{".."});
  ASSERT_FALSE(entity.ok());
  EXPECT_EQ(entity.error()->Text(),
            "failed to list components in entity '..': path \"..\" escapes model base \"" + run + "\"");

  // A leading "/" is dropped: the path is looked for below the run.
  auto etc = model->ResolveComponent("/etc/x");
  // This refers to run/etc/x written above. ReadAll returning "inside" shows that the file below
  // the run was opened and not one at the root of the file system.
  ASSERT_TRUE(etc.ok());
  EXPECT_EQ(etc->AbsolutePath, run + "/etc/x");
  EXPECT_EQ(*etc->ReadAll(), "inside");
}

TEST(OnDiskModelTest, PendingEntriesAndPatternsOverPendingFiles) {
  TempDir dir;
  dir.Write("tool/x/0/a.bin", "partial");
  dir.Write("tool/x/0/b.bin", "done");
  // The glob entry is not pending, but a.bin, which it covers, has a pending entry of its own.
  // c.csv is pending and has no file at all.
  auto model = Model(dir, {Entry("tool/x/0/*.bin", "x-bin", "1.0"), Entry("tool/x/0/a.bin", "x-bin", "1.0", true),
                           Entry("tool/x/0/c.csv", "x-csv", "1.0", true)});
  // Asking for the glob entry by its literal path fails as pending, because one file it covers is
  // still pending. Callers thus do not get a group of files that is only partly there.
  for (const char* p : {"tool/x/0/c.csv", "tool/x/0/*.bin"}) {
    auto got = model->ResolveComponent(p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_EQ(got.error()->Text(), "component pending transfer") << p;
    EXPECT_TRUE(errors::Is(got.error(), ComponentPendingTransfer()));
  }
  // b.bin is complete, yet the whole listing fails: one pending match turns the result into an
  // error instead of being left out of a shorter list.
  auto listed = model->FindComponents("tool/x/0/*.bin");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error()->Text(), "failed to list components for pattern 'tool/x/0/*.bin' in model '" +
                                        dir.path() +
                                        "': failed to resolve component \"tool/x/0/a.bin\": component pending transfer");
  // The pending error lies under two layers of added text here, and errors::Is still finds it.
  // Callers can test for the condition without comparing messages.
  EXPECT_TRUE(errors::Is(listed.error(), ComponentPendingTransfer()));
}

TEST(OnDiskModelTest, CompressedEntriesResolveToTheirZstFile) {
  TempDir dir;
  dir.Write("tool/x/0/a.bin", "alpha");
  ZstdCompress(dir.Join("tool/x/0/a.bin"), dir.Join("tool/x/0/a.bin.zst"));
  dir.Write("tool/x/0/p-1.dat", "one");
  ZstdCompress(dir.Join("tool/x/0/p-1.dat"), dir.Join("tool/x/0/p-1.dat.zst"));
  dir.Write("tool/x/0/plain.txt", "plain");
  // Manifest paths name the uncompressed file. The .zst suffix appears on disk and in
  // AbsolutePath, never in an entry's path or in RelativePath here.
  auto model = Model(dir, {Entry("tool/x/0/a.bin", "x-bin", "1.0", false, true),
                           Entry("tool/x/0/p-*.dat", "x-part", "2.0", false, true),
                           Entry("tool/x/0/plain.txt", "x-text", "1.0")});

  auto a = model->ResolveComponent("tool/x/0/a.bin");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->AbsolutePath, dir.Join("tool/x/0/a.bin.zst"));
  EXPECT_TRUE(a->Compressed);
  // ReadAll decompresses according to the component, so a caller gets "alpha" without knowing how
  // the file is stored.
  EXPECT_EQ(*a->ReadAll(), "alpha");

  // The walk meets p-1.dat.zst on disk. The suffix is taken off to give p-1.dat, which then
  // matches the compressed entry p-*.dat and takes its type. RelativePath is the concrete name,
  // unlike in ResolveComponentByManifestPattern, which reports the entry's pattern.
  auto found = model->FindComponents("tool/x/**");
  ASSERT_TRUE(found.ok()) << found.error()->Text();
  ASSERT_EQ(Paths(*found), (std::vector<std::string>{"tool/x/0/a.bin", "tool/x/0/p-1.dat", "tool/x/0/plain.txt"}));
  const Component& part = (*found)[1];
  EXPECT_EQ(part.Type, (ComponentType{"x-part", "2.0"}));
  EXPECT_EQ(part.AbsolutePath, dir.Join("tool/x/0/p-1.dat.zst"));
  EXPECT_EQ(*part.ReadAll(), "one");

  auto listed = model->ListEntityComponents(Entity{"tool/x/0"});
  ASSERT_TRUE(listed.ok()) << listed.error()->Text();
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"tool/x/0/a.bin", "tool/x/0/p-1.dat", "tool/x/0/plain.txt"}));
  auto parts = model->ListEntityComponentsByTypeName(Entity{"tool/x/0"}, "x-part");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(Paths(*parts), (std::vector<std::string>{"tool/x/0/p-1.dat"}));
  auto compressed = model->ListEntityComponentsMatching(Entity{"tool/x/0"}, [](const Component& c) {
    return c.Compressed;
  });
  ASSERT_TRUE(compressed.ok());
  // The two are a.bin and p-1.dat; plain.txt is listed above but its entry is not compressed.
  EXPECT_EQ(compressed->size(), 2u);
}

TEST(OnDiskModelTest, ResolveByManifestPattern) {
  TempDir dir;
  // None of these files is written. Resolving by manifest pattern matches the given path against
  // the entries' globs and does not require the file to exist.
  auto model = Model(dir, {Entry("tool/x/0/part-*.parquet", "x-table", "1.0"),
                           Entry("tool/y/0/*.zz", "y", "1.0", false, true), Entry("tool/q/0/*.bin", "q", "1.0", true)});
  auto c = model->ResolveComponentByManifestPattern("tool/x/0/part-7.parquet");
  ASSERT_TRUE(c.ok());
  // The two paths differ on purpose: RelativePath is the pattern of the matching entry, and
  // AbsolutePath is the concrete file that was asked for.
  EXPECT_EQ(c->RelativePath, "tool/x/0/part-*.parquet");
  EXPECT_EQ(c->AbsolutePath, dir.Join("tool/x/0/part-7.parquet"));

  auto y = model->ResolveComponentByManifestPattern("/tool/y/0/k.zz");
  ASSERT_TRUE(y.ok());
  // The suffix comes from the entry's compressed flag alone: k.zz matches *.zz and becomes
  // k.zz.zst, though neither file is on disk.
  EXPECT_EQ(y->AbsolutePath, dir.Join("tool/y/0/k.zz.zst"));

  auto q = model->ResolveComponentByManifestPattern("tool/q/0/k.bin");
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(errors::Is(q.error(), ComponentPendingTransfer()));

  // Braces offer alternatives and "**" spans one or more folders here: it covers "0" in the first
  // path and "3/deep" in the second. "tool/c" is in neither alternative, so it finds no entry.
  auto braces = Model(dir, {Entry("tool/{a,b}/**/*.log", "log-text", "1.0")});
  for (const char* p : {"tool/a/0/run.log", "tool/b/3/deep/x.log"}) {
    auto got = braces->ResolveComponentByManifestPattern(p);
    ASSERT_TRUE(got.ok()) << p;
    EXPECT_EQ(got->RelativePath, "tool/{a,b}/**/*.log");
  }
  EXPECT_FALSE(braces->ResolveComponentByManifestPattern("tool/c/0/run.log").ok());

  auto none = model->ResolveComponentByManifestPattern("tool/z/0/k");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error()->Text(), "component not found in manifest (pattern match): 'tool/z/0/k'");
  EXPECT_TRUE(errors::Is(none.error(), ComponentNotFound()));

  // The bracket is never closed. A malformed pattern in the manifest is reported as an error of
  // its own and not passed off as a missing component.
  auto bad = Model(dir, {Entry("tool/[x", "x", "1.0")});
  auto err = bad->ResolveComponentByManifestPattern("tool/x");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error()->Text().rfind("pattern match error: ", 0), 0u) << err.error()->Text();
}

TEST(OnDiskModelTest, MigrationsFindComponentsOfOlderRuns) {
  // A run recorded before tool "old" was renamed "new" (2.0.0) and before
  // it used invocation directories (1.0.0).
  TempDir dir;
  dir.Write("tool/old/data.csv", "legacy file");
  auto model = Model(dir, {Entry("tool/old/out.txt", "out", "1.0"), Entry("tool/old/p-*.csv", "part", "1.0")});
  // A migration turns a new path back into the one an older run used. For tool/new/0/out.txt the
  // rename gives tool/old/0/out.txt, and the invocation migration then drops the "0", giving
  // tool/old/out.txt. The second works on the old name, so it can apply only once the rename has
  // been done.
  model->AddPathMigrations({ToolNameMigration{"renameTool", "old", "new", {2, 0, 0}}});
  model->AddPathMigrations({ToolInvocationMigration{"missingInvocation", "old", {1, 0, 0}}});
  ASSERT_EQ(model->Migrations().size(), 2u);

  LogCapture log;
  auto c = model->ResolveComponent("tool/new/0/out.txt");
  ASSERT_TRUE(c.ok()) << c.error()->Text();
  EXPECT_EQ(c->RelativePath, "tool/old/out.txt");
  EXPECT_EQ(c->Type, (ComponentType{"out", "1.0"}));
  // The log holds a single message from the requested path to the final one; the step in between,
  // tool/old/0/out.txt, is not part of it.
  EXPECT_NE(log.Text().find("debug path-migration: rewrote \"tool/new/0/out.txt\" to \"tool/old/out.txt\""),
            std::string::npos)
      << log.Text();

  // Not in the manifest: the migrated path is looked for on disk.
  auto disk = model->ResolveComponent("tool/new/0/data.csv");
  ASSERT_TRUE(disk.ok()) << disk.error()->Text();
  EXPECT_EQ(disk->RelativePath, "tool/old/data.csv");
  EXPECT_EQ(disk->Type, UnknownComponentType());
  auto gone = model->ResolveComponent("tool/new/0/none.csv");
  ASSERT_FALSE(gone.ok());
  // The message names the migrated path, not the one requested, so someone reading it sees where
  // the model really looked.
  EXPECT_EQ(gone.error()->Text(), "component not found: \"tool/old/none.csv\"");

  // No manifest entry has this exact path. After migration it is tool/old/p-3.csv, which the glob
  // p-*.csv covers.
  auto part = model->ResolveComponentByManifestPattern("tool/new/0/p-3.csv");
  ASSERT_TRUE(part.ok()) << part.error()->Text();
  EXPECT_EQ(part->RelativePath, "tool/old/p-*.csv");
  EXPECT_EQ(part->AbsolutePath, dir.Join("tool/old/p-3.csv"));
  EXPECT_NE(log.Text().find("pattern-migration: rewrote \"tool/new/0/p-3.csv\" \u2192 \"tool/old/p-3.csv\""),
            std::string::npos)
      << log.Text();

  // Each rename undoes the other. The request tool/a/0/f first becomes tool/b/0/f, and the second
  // rule would turn that back into tool/a/0/f, a path already seen. The model must report this
  // instead of rewriting forever.
  auto cyclic = Model(dir, {});
  cyclic->AddPathMigrations({ToolNameMigration{"renameTool", "b", "a", {2, 0, 0}},
                             ToolNameMigration{"renameTool", "a", "b", {1, 0, 0}}});
  auto err = cyclic->ResolveComponent("/tool/a/0/f");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error()->Text(),
            "failed to migrate path \"/tool/a/0/f\": MigratePath: detected cycle rewriting \"tool/b/0/f\" to "
            "\"tool/a/0/f\"; stopping");
}

TEST(OnDiskModelTest, ExpectTypeChecks) {
  TempDir dir;
  dir.Write("loose.txt", "x");
  auto model = Model(dir, {Entry("a.json", "cfg", "1.2.0"), Entry("b.json", "cfg", "one")});
  const std::string base = dir.path();

  EXPECT_TRUE(model->ResolveComponentExpectType("a.json", {"cfg", "1.2.0"}).ok());
  // Versions are compared as text here, so "1.2" does not equal "1.2.0".
  // ResolveComponentExpectTypeV is the method that reads them as numbers.
  auto wrong = model->ResolveComponentExpectType("a.json", {"cfg", "1.2"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error()->Text(),
            "wrong component type for component 'a.json' in run '" + base + "': {cfg 1.2.0}; expected {cfg 1.2}");
  // A file without an entry has the type "unknown" and an empty version, which is why the printed
  // type ends in a space before the brace.
  auto loose = model->ResolveComponentExpectType("loose.txt", {"cfg", "1.2.0"});
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error()->Text(), "wrong component type for component 'loose.txt' in run '" + base +
                                       "': {unknown }; expected {cfg 1.2.0}");
  auto missing = model->ResolveComponentExpectType("none", {"cfg", "1"});
  ASSERT_FALSE(missing.ok());
  // A component that cannot be found gives the lookup's own error and not a type mismatch, so
  // callers can tell the two apart.
  EXPECT_TRUE(errors::Is(missing.error(), ComponentNotFound()));

  // One match in the list is enough, and name and version must match together: {cfg 2} below does
  // not accept cfg 1.2.0.
  EXPECT_TRUE(model->ResolveComponentExpectTypes("a.json", {{"x", "1"}, {"cfg", "1.2.0"}}).ok());
  auto none_of = model->ResolveComponentExpectTypes("a.json", {{"x", "1"}, {"cfg", "2"}});
  ASSERT_FALSE(none_of.ok());
  EXPECT_EQ(none_of.error()->Text(), "wrong component type for component 'a.json' in run '" + base +
                                         "': {cfg 1.2.0}; expected one of: [{Name:x SchemaVersion:1} "
                                         "{Name:cfg SchemaVersion:2}]");

  // The bounds are 1.0.0 and 2.0.0, so a.json at 1.2.0 lies inside. The parsed version is returned
  // with the component, which spares the caller from parsing it again.
  semver::VersionRange v1{semver::SemVer{1, 0, 0}, semver::SemVer{2, 0, 0}, false};
  auto ok = model->ResolveComponentExpectTypeV("a.json", "cfg", v1);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->version, (semver::SemVer{1, 2, 0}));
  struct Case {
    std::string path, name;
    semver::VersionRange range;
    std::string want;
  };
  // Three separate reasons to fail: the name differs; the name fits but "one" is not a version;
  // the version parses but 1.2.0 is below the lower bound 2.0.0. A missing upper bound is left out
  // of the printed constraint.
  const Case cases[] = {
      {"a.json", "other", v1,
       "wrong component type for 'a.json' in run '" + base + "': got {cfg 1.2.0}, expected {other <range>}"},
      {"b.json", "cfg", v1, "invalid schema_version \"one\" for component 'b.json': invalid version \"one\" (want "
                            "MAJOR.MINOR or MAJOR.MINOR.PATCH)"},
      {"a.json", "cfg", {semver::SemVer{2, 0, 0}, std::nullopt, false},
       "schema_version \"1.2.0\" for 'a.json' (type cfg) does not satisfy constraint (>= 2.0.0)"},
  };
  for (const auto& c : cases) {
    auto got = model->ResolveComponentExpectTypeV(c.path, c.name, c.range);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error()->Text(), c.want);
  }
}

TEST(OnDiskModelTest, ResolveByPatternExpectTypeV) {
  TempDir dir;
  // Two entries share the glob *.csv under different types, so the type decides between them. The
  // other globs each have one entry.
  auto model = Model(dir, {Entry("tool/x/0/*.csv", "table", "1.5"), Entry("tool/x/0/*.csv", "x-csv", "1.0"),
                           Entry("tool/x/0/*.log", "log-text", "1.0"), Entry("tool/x/0/*.bad", "b", "x.y"),
                           Entry("tool/x/0/*.wait", "w", "1.0", true)});
  model->AddPathMigrations({ToolNameMigration{"renameTool", "x", "nx", {3, 0, 0}}});
  // A range without bounds accepts every version that can be parsed.
  semver::VersionRange any;

  // The first *.csv entry has type "table" and is passed over; the search goes on to the second,
  // "x-csv". Stopping at the first glob match would fail here.
  auto second = model->ResolveComponentByPatternExpectTypeV("tool/x/0/a.csv", "x-csv", any);
  ASSERT_TRUE(second.ok()) << second.error()->Text();
  EXPECT_EQ(second->component.Type, (ComponentType{"x-csv", "1.0"}));
  EXPECT_EQ(second->component.AbsolutePath, dir.Join("tool/x/0/a.csv"));

  auto migrated = model->ResolveComponentByPatternExpectTypeV("tool/nx/0/a.csv", "table", any);
  ASSERT_TRUE(migrated.ok()) << migrated.error()->Text();
  // The entry says "1.5"; the missing patch number is read as zero, giving 1.5.0.
  EXPECT_EQ(migrated->version, (semver::SemVer{1, 5, 0}));

  struct Case {
    std::string path, name;
    semver::VersionRange range;
    std::string want;
  };
  // The messages differ from those of ResolveComponentExpectTypeV even for the same kind of
  // failure, so the two sets of texts cannot be swapped. The version message prints the parsed
  // form, 1.5.0, while the message for an unreadable version prints the entry's raw text, x.y.
  const Case cases[] = {
      // a matching entry of another type ends the search: migrations are not tried
      {"tool/x/0/a.log", "table", any, "wrong component type for \"tool/x/0/a.log\": got log-text@1.0; expected table"},
      {"tool/x/0/a.bad", "b", any,
       "bad schema_version for \"tool/x/0/a.bad\" (b@x.y): invalid numeric segment \"x\""},
      {"tool/x/0/a.csv", "table", {semver::SemVer{2, 0, 0}, std::nullopt, false},
       "version constraint not satisfied for \"tool/x/0/a.csv\": have table@1.5.0, require >= 2.0.0"},
      {"/tool/y/0/a.csv", "table", any, "component not found in manifest (pattern match): 'tool/y/0/a.csv'"},
      {"tool/x/0/a.wait", "w", any, "component pending transfer"},
  };
  for (const auto& c : cases) {
    auto got = model->ResolveComponentByPatternExpectTypeV(c.path, c.name, c.range);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error()->Text(), c.want);
  }
}

TEST(OnDiskModelTest, FindComponentsEdgeCases) {
  TempDir dir;
  dir.Write("tool/x/0/a.csv", "a");
  dir.Write("tool/x/1/b.csv", "b");
  dir.Write("tool/y/0/c.txt", "c");
  dir.Write("tool/file", "f");
  auto model = Model(dir, {Entry("tool/x/0/a.csv", "csv", "1.0")});

  // A path without wildcards that matches nothing is an empty list, not an error. ResolveComponent
  // would answer the same path with a not-found error.
  auto plain_missing = model->FindComponents("tool/x/0/none.csv");
  ASSERT_TRUE(plain_missing.ok());
  EXPECT_TRUE(plain_missing->empty());
  // Backslashes become slashes and the leading one is dropped, so this is tool/x/0/a.csv.
  auto plain = model->FindComponents("\\tool\\x\\0\\a.csv");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Paths(*plain), (std::vector<std::string>{"tool/x/0/a.csv"}));

  // The part before the first wildcard, tool/zzz, does not exist. In the next case it exists but
  // is a file. Both mean there is nothing to walk, which is an empty result.
  auto no_prefix = model->FindComponents("tool/zzz/*/q");
  ASSERT_TRUE(no_prefix.ok());
  EXPECT_TRUE(no_prefix->empty());
  auto file_prefix = model->FindComponents("tool/file/*");
  ASSERT_TRUE(file_prefix.ok());
  EXPECT_TRUE(file_prefix->empty());

  auto csv = model->FindComponents("tool/*/*/*.csv");
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(Paths(*csv), (std::vector<std::string>{"tool/x/0/a.csv", "tool/x/1/b.csv"}));
  EXPECT_EQ((*csv)[0].Type, (ComponentType{"csv", "1.0"}));
  // b.csv has no manifest entry but is still listed, as unknown. A listing covers what is on disk
  // and uses the manifest to give types.
  EXPECT_EQ((*csv)[1].Type, UnknownComponentType());

  auto everything = model->FindComponents("**");
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(everything->size(), 4u);

  auto bad = model->FindComponents("tool/[x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text().rfind("failure during pattern match: ", 0), 0u) << bad.error()->Text();
}

TEST(OnDiskModelTest, FindEntities) {
  TempDir dir;
  dir.Write("tool/x/0/a", "");
  dir.Write("tool/x/1/b", "");
  dir.Mkdir("render/h1");
  auto model = Model(dir, {});

  // Entities are directories, so the files a and b are absent. The run itself appears as the empty
  // path, and parents such as "tool" are listed even when they hold nothing but other directories.
  auto all = model->FindEntities("**");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"", "render", "render/h1", "tool", "tool/x", "tool/x/0",
                                                   "tool/x/1"}));
  // Each "*" stands for exactly one folder, so "tool" and "tool/x" are not matched.
  auto inv = model->FindEntities("/tool/*/*");
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(Paths(*inv), (std::vector<std::string>{"tool/x/0", "tool/x/1"}));

  auto bad = model->FindEntities("tool/{x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text().rfind("failed to list entities for pattern 'tool/{x' in model '" + dir.path() +
                                          "': failure during pattern match: ",
                                      0),
            0u)
      << bad.error()->Text();

  // A missing run is an error that can be recognised as not-exist, whereas a missing folder inside
  // a run gives an empty listing. No manifest is passed, which the model accepts.
  auto gone = NewOnDiskModel(dir.Join("missing"), nullptr, {});
  auto err = gone->FindEntities("**");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(util::IsNotExist(err.error()));
}

TEST(OnDiskModelTest, WalksDoNotFollowSymbolicLinks) {
  TempDir outer;
  outer.Write("elsewhere/secret.txt", "s");
  std::string run = outer.Mkdir("run");
  outer.Write("run/tool/a.txt", "a");
  ASSERT_EQ(::symlink(outer.Join("elsewhere").c_str(), (run + "/tool/link").c_str()), 0);
  auto model = NewOnDiskModel(run, nullptr, {});

  auto entities = model->FindEntities("**");
  ASSERT_TRUE(entities.ok());
  EXPECT_EQ(Paths(*entities), (std::vector<std::string>{"", "tool"}));
  auto found = model->FindComponents("tool/**/*.txt");
  ASSERT_TRUE(found.ok()) << found.error()->Text();
  EXPECT_EQ(Paths(*found), (std::vector<std::string>{"tool/a.txt"}));
}

TEST(OnDiskModelTest, ListEntityComponentsFailures) {
  TempDir dir;
  dir.Write("e/a.txt", "a");
  dir.Write("e/b.txt", "b");
  dir.Mkdir("e/sub");
  auto model = Model(dir, {Entry("e/b.txt", "b", "1.0", true)});

  auto missing = model->ListEntityComponents(Entity{"nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error()->Text().rfind("failed to list components in entity 'nope': ", 0), 0u);

  // a.txt is complete, but the pending b.txt fails the whole listing, as it does in
  // FindComponents.
  auto pending = model->ListEntityComponents(Entity{"e"});
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error()->Text(), "failed to list components in entity 'e': component pending transfer");

  // The same directory with an empty manifest lists both files, so the failure above came from the
  // manifest entry and not from the disk.
  auto ok = Model(dir, {})->ListEntityComponents(Entity{"e"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Paths(*ok), (std::vector<std::string>{"e/a.txt", "e/b.txt"})) << "sub-directories are skipped";
}

// A file system that fails to examine one path with a given error.
class FailingFS final : public ModelFileSystem {
 public:
  FailingFS(std::string path, int err) : path_(std::move(path)), err_(err) {}
  // Stat and ReadDir fail for exactly path_, compared as text, so the test must give the path as
  // the model builds it. Paths below or above it still reach the host file system.
  Result<FileStat> Stat(const std::string& p) const override {
    if (p == path_) return util::NewSysError("stat", p, err_);
    return HostModelFileSystem()->Stat(p);
  }
  // Lstat is passed through even for path_, so a model that examined files with Lstat would not
  // meet the injected error.
  Result<FileStat> Lstat(const std::string& p) const override { return HostModelFileSystem()->Lstat(p); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& p) const override {
    if (p == path_) return util::NewSysError("open", p, err_);
    return HostModelFileSystem()->ReadDir(p);
  }
  Result<std::string> RealPath(const std::string& p) const override { return HostModelFileSystem()->RealPath(p); }
  Result<std::string> ReadFile(const std::string& p, int64_t limit) const override {
    return HostModelFileSystem()->ReadFile(p, limit);
  }

 private:
  std::string path_;
  int err_;
};

TEST(OnDiskModelTest, FileSystemFailures) {
  TempDir dir;
  dir.Write("tool/x/a.txt", "a");
  auto model = Model(dir, {});
  // The model uses whatever FS holds at the time of a call, so one model can go through several
  // failures in turn.
  model->FS = std::make_shared<FailingFS>(dir.Join("tool/x/a.txt"), EACCES);
  auto c = model->ResolveComponent("tool/x/a.txt");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(errors::Is(c.error(), ComponentNotFound())) << "a file that cannot be examined counts as missing";

  // "tool" is the fixed part of the pattern and is examined before the walk. A missing folder
  // would give an empty list, but one that cannot be examined must give an error, or files would
  // silently seem absent.
  model->FS = std::make_shared<FailingFS>(dir.Join("tool"), EACCES);
  auto listed = model->FindComponents("tool/**");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error()->Text(), "failed to list components for pattern 'tool/**' in model '" + dir.path() +
                                        "': stat " + dir.Join("tool") + ": permission denied");

  // Here the start folder is fine and the failure comes one level further down, during the walk.
  // The folder is not skipped; the whole listing fails.
  model->FS = std::make_shared<FailingFS>(dir.Join("tool/x"), EIO);
  auto walked = model->FindComponents("tool/**");
  ASSERT_FALSE(walked.ok());
  EXPECT_NE(walked.error()->Text().find("input/output error"), std::string::npos) << walked.error()->Text();
}

TEST(OnDiskModelTest, InMemoryChanges) {
  TempDir dir;
  auto manifest = std::make_shared<Manifest>();
  manifest->Entries.push_back(Entry("tool/a/0/x", "t", "1"));
  manifest->Entries.push_back(Entry("tool/b/0/y", "t", "1"));
  manifest->Entries.push_back(Entry("tool/a/1/z", "t", "1"));
  // This entry and the next yield no tool: "tool" has no name after it, and "tools/" is a
  // different folder that merely shares the first letters.
  manifest->Entries.push_back(Entry("tool", "t", "1"));
  manifest->Entries.push_back(Entry("tools/c/0/w", "t", "1"));
  auto model = NewOnDiskModel(dir.path(), manifest, {});
  model->InjectLegacyToolOutputs("1.0.0");
  // Tool a occurs under both 0 and 1 but is listed once, and the order is that of the first entry
  // for each tool.
  std::vector<ToolUsed> want = {{"a", "1.0.0", 0}, {"b", "1.0.0", 0}};
  EXPECT_EQ(std::vector<ToolUsed>(model->GetManifest().ToolsUsed), want);
  // Tools are told apart by name and not by version, so calling again with 2.0.0 adds no second a
  // or b.
  model->InjectLegacyToolOutputs("2.0.0");
  EXPECT_EQ(model->GetManifest().ToolsUsed.size(), 2u) << "tools already listed are not added twice";

  model->AddEntry(Entry("late.txt", "late", "1.0"));
  EXPECT_NE(manifest->Lookup("late.txt"), nullptr) << "the manifest is shared with the caller";
  model->AddToolOutput({"c", "3.0", 2});
  EXPECT_EQ(manifest->ToolsUsed.back(), (ToolUsed{"c", "3.0", 2}));
  EXPECT_EQ(model->GetMetadata().Name, "");
  // With no manifest passed in, GetManifest still returns an empty one, so callers need no null
  // check.
  EXPECT_TRUE(NewOnDiskModel(dir.path(), nullptr, {})->GetManifest().Entries.empty());
}

// ---- overlays ----

class OverlayTest : public ::testing::Test {
 protected:
  // The overlay's directory, render/h1, lies inside the base's run. The base can therefore see the
  // overlay's files under a longer path, which the listing tests depend on. Each test gets a fresh
  // fixture, so files and entries it adds do not reach the others.
  void SetUp() override {
    run_.Write("tool/x/0/a.txt", "base a");
    run_.Write("tool/x/0/b.txt", "base b");
    run_.Write("render/h1/out.txt", "render h1 out (base listing)");
    run_.Write("render/h2/out.txt", "render h2 out");
    auto base_manifest = std::make_shared<Manifest>();
    base_manifest->Entries.push_back(Entry("tool/x/0/a.txt", "a", "1.0"));
    base_manifest->Entries.push_back(Entry("tool/x/0/b.txt", "b", "1.0"));
    base_manifest->Entries.push_back(Entry("shared.json", "s", "1.0"));
    Metadata base_md;
    base_md.Name = "base";
    base_ = NewOnDiskModel(run_.path(), base_manifest, base_md);
    // Only the base gets a migration. This lets the tests tell whether the overlay model reaches
    // the base's migrations at all.
    base_->AddPathMigrations({ToolNameMigration{"renameTool", "x", "nx", {2, 0, 0}}});

    auto render_manifest = std::make_shared<Manifest>();
    // shared.json is in both manifests with different versions, 1.0 and 2.0, so the version of a
    // result tells which model answered. The pending and typed entries exist in the overlay alone.
    render_manifest->Entries.push_back(Entry("shared.json", "s", "2.0"));
    render_manifest->Entries.push_back(Entry("pending.json", "p", "1.0", true));
    render_manifest->Entries.push_back(Entry("typed.json", "t", "1.0"));
    Metadata render_md;
    render_md.Name = "render";
    render_ = NewOnDiskModel(run_.Join("render/h1"), render_manifest, render_md);
    overlay_ = NewOverlayModel(base_, render_);
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the models
  // that point into it.
  TempDir run_;
  std::shared_ptr<OnDiskModel> base_;
  std::shared_ptr<OnDiskModel> render_;
  std::shared_ptr<OverlayModel> overlay_;
};

TEST_F(OverlayTest, AccessorsComeFromTheOverlay) {
  EXPECT_EQ(overlay_->BasePath(), run_.Join("render/h1"));
  EXPECT_EQ(overlay_->GetMetadata().Name, "render");
  EXPECT_EQ(overlay_->Migrations().size(), 1u) << "the base's migrations when the overlay has none";
  render_->AddPathMigrations({ToolInvocationMigration{"missingInvocation", "y", {1, 0, 0}},
                              ToolInvocationMigration{"missingInvocation", "z", {1, 0, 0}}});
  // Two and not three: once the overlay has migrations of its own they replace the base's in this
  // list. They were added after the overlay model was built, so it holds the same render_ object
  // and not a copy.
  EXPECT_EQ(overlay_->Migrations().size(), 2u);
}

TEST_F(OverlayTest, ResolutionAsksTheOverlayFirst) {
  auto shared = overlay_->ResolveComponent("shared.json");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->Type.SchemaVersion, "2.0") << "an overlay entry hides the base's";
  EXPECT_EQ(shared->AbsolutePath, run_.Join("render/h1/shared.json"));

  auto a = overlay_->ResolveComponent("tool/x/0/a.txt");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->AbsolutePath, run_.Join("tool/x/0/a.txt"));
  // The overlay knows nothing of this path. The base renames "nx" to "x" and finds tool/x/0/a.txt,
  // so migrations keep working through the fallback.
  auto migrated = overlay_->ResolveComponentExpectType("tool/nx/0/a.txt", {"a", "1.0"});
  ASSERT_TRUE(migrated.ok()) << migrated.error()->Text();

  // The base has no such entry. Falling back would have given a not-found error, so a pending
  // error shows that the overlay's answer is final. The wrong type below is treated the same way.
  auto pending = overlay_->ResolveComponent("pending.json");
  ASSERT_FALSE(pending.ok());
  EXPECT_TRUE(errors::Is(pending.error(), ComponentPendingTransfer()));
  auto typed = overlay_->ResolveComponentExpectType("typed.json", {"other", "1.0"});
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error()->Text().find("wrong component type"), std::string::npos);

  auto nowhere = overlay_->ResolveComponentExpectTypeV("nowhere.json", "n", {});
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error()->Text(), "component not found: \"nowhere.json\"");
}

TEST_F(OverlayTest, ListingsMergeWithoutDoubleCountingTheRenderDirectory) {
  // The base now has this file under render/h1/tool/x/0/a.txt as well as its own tool/x/0/a.txt.
  // The first must vanish because it lies in the overlay's folder, the second because the overlay
  // has the same relative path.
  run_.Write("render/h1/tool/x/0/a.txt", "render a");
  auto found = overlay_->FindComponents("**");
  ASSERT_TRUE(found.ok()) << found.error()->Text();
  // The overlay's results come first and the base's remaining ones follow, each part sorted by
  // itself. The list as a whole is not sorted, so render/h2/out.txt stands after tool/x/0/a.txt.
  EXPECT_EQ(Paths(*found), (std::vector<std::string>{"out.txt", "tool/x/0/a.txt", "render/h2/out.txt",
                                                    "tool/x/0/b.txt"}));
  EXPECT_EQ((*found)[1].AbsolutePath, run_.Join("render/h1/tool/x/0/a.txt"));

  auto entities = overlay_->FindEntities("tool/**");
  ASSERT_TRUE(entities.ok());
  // Both models contain these three folders, and each is listed once.
  EXPECT_EQ(Paths(*entities), (std::vector<std::string>{"tool", "tool/x", "tool/x/0"}));
}

// The overlay's folder is left out of the base's listing however its path
// is spelled.
TEST_F(OverlayTest, ListingsLeaveOutTheRenderDirectoryHoweverItIsSpelled) {
  for (const std::string spelling : {"render/h1/", "render//h1", "render/./h1", "tool/../render/h1/."}) {
    SCOPED_TRACE(spelling);
    // The path is joined by hand so that the doubled slashes and dots reach the model as written.
    // If the folder were compared as plain text, render/h1/out.txt would turn up a second time
    // through the base.
    auto render = NewOnDiskModel(run_.path() + "/" + spelling, std::make_shared<Manifest>(), Metadata{});
    auto overlay = NewOverlayModel(base_, render);
    auto found = overlay->FindComponents("**");
    ASSERT_TRUE(found.ok()) << found.error()->Text();
    EXPECT_EQ(Paths(*found), (std::vector<std::string>{"out.txt", "render/h2/out.txt", "tool/x/0/a.txt",
                                                      "tool/x/0/b.txt"}));
  }
}

TEST_F(OverlayTest, EntityListingFallsBackAndReportsNotFound) {
  // The folder render/h1/tool/x/0 does not exist yet, and that not-exist error is what sends the
  // request on to the base.
  auto listed = overlay_->ListEntityComponents(Entity{"tool/x/0"});
  ASSERT_TRUE(listed.ok()) << listed.error()->Text();
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"tool/x/0/a.txt", "tool/x/0/b.txt"}));
  auto only_b = overlay_->ListEntityComponentsByTypeName(Entity{"tool/x/0"}, "b");
  ASSERT_TRUE(only_b.ok());
  EXPECT_EQ(Paths(*only_b), (std::vector<std::string>{"tool/x/0/b.txt"}));

  auto neither = overlay_->ListEntityComponents(Entity{"nowhere"});
  ASSERT_FALSE(neither.ok());
  EXPECT_TRUE(util::IsNotExist(neither.error()));

  run_.Write("render/h1/tool/x/0/b.txt", "x");  // overlay entity exists, pending in overlay
  render_->AddEntry(Entry("tool/x/0/b.txt", "b", "1.0", true));
  // The overlay's folder now exists but its b.txt is pending. The base could still list both
  // files, yet using it would hide the pending state, so the fallback is kept for missing
  // entities.
  auto pending = overlay_->ListEntityComponents(Entity{"tool/x/0"});
  ASSERT_FALSE(pending.ok());
  EXPECT_TRUE(errors::Is(pending.error(), ComponentPendingTransfer())) << "other errors are returned at once";
}

}  // namespace
}  // namespace lumetra::cdf
