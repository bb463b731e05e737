#pragma once
// Failures of the injector's JVM side: a category and the text the user sees.

#include <cerrno>
#include <string>
#include <system_error>

#include "injector/src/jfr_parser/jfr.h"

namespace lumetra::injector {

enum class ErrorKind {
  NotFound,
  InvalidInput,
  InvalidData,
  ConnectionRefused,
  TimedOut,
  Other,
  System,
};

struct InjectorError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  int os_error = 0;  // errno of a system failure, else 0

  static InjectorError make(ErrorKind kind, std::string message) { return {kind, std::move(message), 0}; }
  // The operating system's failure `err` as its own text.
  static InjectorError system(int err) {
    const ErrorKind kind = err == ENOENT                      ? ErrorKind::NotFound
                           : err == ECONNREFUSED              ? ErrorKind::ConnectionRefused
                           : err == EAGAIN || err == ETIMEDOUT ? ErrorKind::TimedOut
                                                               : ErrorKind::System;
    return {kind, std::system_category().message(err) + " (os error " + std::to_string(err) + ")", err};
  }
};

// The category's name, e.g. "NotFound".
inline const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::Other: return "Other";
    case ErrorKind::System: return "System";
  }
  return "Other";
}

// The diagnostic form of an error that ends the program: its category and
// its message ("NotFound: No such file or directory (os error 2)").
inline std::string describe_error(const InjectorError& e) {
  return std::string(error_kind_name(e.kind)) + ": " + e.message;
}

template <class T>
using Result = jfr::Result<T, InjectorError>;
using Unit = jfr::Unit;
using Status = Result<Unit>;

inline Status Ok() { return Unit{}; }

}  // namespace lumetra::injector
