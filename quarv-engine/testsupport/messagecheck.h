#pragma once
// Reading catalogue messages in test expectations: the key, one metadata
// value and the wrapped cause of the first message in an error. The test
// links quarv_engine_message itself.

#include <string>

#include "quarv-engine/message/message.h"

namespace lumetra::testsupport {

// The key of the first catalogue message in the error; "" for no error, and
// "(no message: <text>)" for an error without one.
inline std::string CodeOf(const Error& e) {
  auto m = message::IsMessage(e);
  if (m) return m->Code();
  return e ? "(no message: " + e->Text() + ")" : "";
}

// One metadata value of the first message; "(absent)" when it has no such
// key, "(no message)" when there is no message.
inline std::string MetaOf(const Error& e, const std::string& key) {
  auto m = message::IsMessage(e);
  if (!m) return "(no message)";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "(absent)" : it->second;
}

// The text of the error the first message wraps; "(no cause)" without one.
inline std::string CauseTextOf(const Error& e) {
  auto m = message::IsMessage(e);
  return m && m->Unwrap() ? m->Unwrap()->Text() : "(no cause)";
}

}  // namespace lumetra::testsupport
