// Launch failure reasons and the working-directory check.
#include "tessan-agent/process/failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "api/rpc/rpc.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::process {
namespace {

Error Sys(int e) { return util::NewSysError("open", "/x", e); }

TEST(FailureReasonForError, ClassifiesInTheFixedOrder) {
  ProcessState exit3;
  exit3.exited = true;
  exit3.exit_code = 3;
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, "unknown"},
      {"plain", errors::New("something"), "unknown"},
      {"unsupported", errors::Wrap("run", ErrUnsupportedLaunchRequest()), "unsupported"},
      {"setup timeout behind EACCES", errors::WithCauses("permission denied", {Sys(EACCES), NewLaunchSetupError("timeout")}),
       "timeout"},
      {"setup bogus", NewLaunchSetupError("bogus"), "unknown"},
      {"setup wins over cancellation", errors::Join({errors::Canceled(), NewLaunchSetupError("invalid_request")}),
       "invalid_request"},
      {"joined cancellation and EACCES", errors::Join({errors::Canceled(), Sys(EACCES)}), "cancelled"},
      {"EACCES before cancellation", errors::Join({Sys(EACCES), errors::Canceled()}), "cancelled"},
      {"deadline", errors::Wrap("wait", errors::DeadlineExceeded()), "timeout"},
      {"EPERM", Sys(EPERM), "permission_denied"},
      {"ENOENT", Sys(ENOENT), "not_found"},
      {"not on PATH", std::make_shared<LookupError>("tool", ErrNotFound()), "not_found"},
      {"ENOEXEC", Sys(ENOEXEC), "invalid_executable_format"},
      {"ENOTDIR", Sys(ENOTDIR), "not_a_directory"},
      {"ECONNREFUSED", Sys(ECONNREFUSED), "connection_refused"},
      {"ECONNRESET", Sys(ECONNRESET), "connection_lost"},
      {"EPIPE", Sys(EPIPE), "connection_lost"},
      {"end of stream", errors::Wrap("recv", rpc::EndOfStream()), "connection_lost"},
      {"ETIMEDOUT", Sys(ETIMEDOUT), "timeout"},
      {"exit error", std::make_shared<ExitError>(exit3), "helper_exit_failure"},
      {"cleanup of EACCES", NewCleanupError(Sys(EACCES)), "permission_denied"},
      {"relative PATH hit", std::make_shared<LookupError>("tool", ErrDot()), "unknown"},
      {"child exit record", std::make_shared<ChildProcessExitError>(1, 2), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureReasonForError(c.err), c.want) << c.name;
}

TEST(FailureRecords, Texts) {
  EXPECT_EQ(NewLaunchSetupError("timeout")->Text(), "timeout");
  EXPECT_EQ(NewLaunchSetupError("bogus")->Text(), "unknown");
  EXPECT_EQ(NewLaunchSetupError("unknown")->Text(), "unknown");
  Error cleanup = NewCleanupError(errors::New("unlinkat /t: permission denied"));
  EXPECT_EQ(cleanup->Text(), "process cleanup failed: unlinkat /t: permission denied");
  EXPECT_EQ(ChildProcessExitError(42, 137).Text(), "child process 42 exited with code 137");
  EXPECT_EQ(ErrUnsupportedLaunchRequest()->Text(), "unsupported launch request");
  EXPECT_TRUE(IsKnownFailureReason("working_directory_permission_denied"));
  EXPECT_FALSE(IsKnownFailureReason("unknown"));
}

std::string ReasonOf(const Error& err) {
  auto setup = std::dynamic_pointer_cast<const LaunchSetupError>(err);
  return setup ? setup->Text() : "<" + errors::TextOf(err) + ">";
}

TEST(CheckWorkingDirectory, ReportsReasons) {
  testsupport::TempDir dir;
  std::string file = dir.Write("file", "x");
  std::string sub = dir.Mkdir("sub");
  std::filesystem::create_directory_symlink(sub, dir / "link");
  EXPECT_EQ(CheckWorkingDirectory(""), nullptr);
  EXPECT_EQ(CheckWorkingDirectory(sub), nullptr);
  EXPECT_EQ(CheckWorkingDirectory(dir / "link"), nullptr);
  EXPECT_EQ(ReasonOf(CheckWorkingDirectory(dir / "missing")), "working_directory_not_found");
  EXPECT_EQ(ReasonOf(CheckWorkingDirectory(file)), "not_a_directory");
  EXPECT_EQ(ReasonOf(CheckWorkingDirectory(file + "/sub")), "not_a_directory");
  EXPECT_EQ(FailureReasonForError(CheckWorkingDirectory(dir / "missing")), "working_directory_not_found");
}

TEST(CheckWorkingDirectory, DirectoryBelowOneWithoutSearchPermission) {
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.Mkdir("locked");
  dir.Mkdir("locked/inner");
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  // The owner is this process's user; the unprivileged child is another user
  // when the tests run as root, and the owner without search permission
  // otherwise.
  if (::geteuid() != 0) { ASSERT_EQ(::chmod(locked.c_str(), 0), 0); }
  const std::string target = locked + "/inner";
  EXPECT_TRUE(testsupport::RunUnprivileged(
      [&] { return ReasonOf(CheckWorkingDirectory(target)) == "working_directory_permission_denied"; }));
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace lumetra::process
