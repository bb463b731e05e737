#pragma once
// Errors of operating-system calls. They keep the call's errno so that callers
// can tell "not found" or "disk full" apart through any wrapping, and print
// like "open /x/y: no such file or directory".

#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

class SysError final : public ErrorValue {
 public:
  SysError(std::string op, std::string path, int err_no) : op_(std::move(op)), path_(std::move(path)), errno_(err_no) {}

  // "<op> <path>: <reason>", "<op>: <reason>" without a path, or just the
  // reason without an operation.
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int err_no);

// An error for a failed call that set `err_no`.
Error NewSysError(std::string op, std::string path, int err_no);

// The errno of the first SysError in the tree, or 0.
int ErrnoOf(const Error& err);

// True when the tree holds a SysError with ENOENT.
bool IsNotExist(const Error& err);

}  // namespace lumetra::util
