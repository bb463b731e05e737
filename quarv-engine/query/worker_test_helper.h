#pragma once
// What the worker's test program and the worker's tests both make.

#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"

namespace lumetra::query::testing {

// A refusal as the statement check gives it, wrapped twice beside a plain
// error.
inline Error WrappedRefusal(const std::string& id) {
  return errors::Wrap(
      "query failed",
      errors::WithCauses("query failed: two causes",
                         {message::WithMetadata(message::New("engine.render.session_query.QUERY_REFUSED"),
                                                {{"reason", "refused " + id}}),
                          errors::New("plain " + id)}));
}

}  // namespace lumetra::query::testing
