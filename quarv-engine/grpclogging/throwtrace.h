#pragma once
// Stack traces taken where an exception is thrown. Programs that link this
// package route every `throw` of their own code through a hook that records
// the thrower's stack in the throwing thread, so that a handler that catches
// the exception later (after the stack has unwound) can still show where it
// came from. Throws inside shared libraries are not seen.

#include <exception>
#include <string>
#include <vector>

namespace lumetra::grpclogging {

// The symbolised frames of the stack at the throw of `ex`, innermost (the
// throwing function) first; each frame is a function line followed by a line
// with a tab and "<file>:<line>" when the source position is known. Empty when
// no trace of that exception was recorded in this thread (it was thrown
// elsewhere, or another exception was thrown since).
std::vector<std::string> ThrowSiteTrace(const std::exception_ptr& ex);

// The symbolised frames of the caller's current stack, innermost first, in the
// same form.
std::vector<std::string> CurrentTrace();

}  // namespace lumetra::grpclogging
