/*
 * Turns an engine error into plain fields that tests can compare one by one: Describe copies the
 * key, metadata and cause out of the message, and MetaOr then reads a single metadata entry from
 * that copy.
 */
#pragma once
// Helpers of the parameter tests: value trees written inline and catalogue
// failures taken apart.

#include <initializer_list>
#include <string>
#include <utility>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::parameters::testing {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;

inline Value Obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(ValueMap(members));
}
inline Value List(std::initializer_list<Value> elems) { return Value(ValueList(elems)); }

inline ParameterDefinition Def(std::string id, Value config) {
  ParameterDefinition d;
  d.ID = std::move(id);
  d.Config = std::move(config);
  return d;
}

// A catalogue failure: key, metadata and the text of its cause ("" without).
struct Failure {
  std::string Key;
  message::Metadata Meta;
  std::string Cause;
  bool HasCause = false;
};

inline Failure Describe(const Error& err) {
  Failure f;
  auto m = message::IsMessage(err);
  if (!m) {
    // No error, or one that is not a catalogue message, still gets a telling Key, so the
    // comparison in the test fails with readable text.
    f.Key = err ? "not a message: " + err->Text() : "<no error>";
    return f;
  }
  f.Key = m->Code();
  f.Meta = m->GetMetadata();
  if (m->Unwrap()) {
    f.HasCause = true;
    f.Cause = m->Unwrap()->Text();
  }
  return f;
}

// The marker for a missing entry keeps it apart from one that is present but empty.
inline std::string MetaOr(const Failure& f, const std::string& key, const std::string& missing = "<absent>") {
  auto it = f.Meta.find(key);
  return it == f.Meta.end() ? missing : it->second;
}

}  // namespace lumetra::parameters::testing
