#pragma once
// Conversions between JSON text and protocol-buffer Struct values.

#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// A JSON object as a Struct (numbers become floating-point values); "null"
// gives an empty Struct. Text that is not a JSON object fails with
// "failed to unmarshal JSON to map: ...".
Result<google::protobuf::Struct> UnmarshalJSONToStruct(std::string_view json);

// The Struct as engine JSON (members sorted); "{}" for none. Fails with
// "failed to marshal structpb.Struct to JSON: ..." (e.g. for NaN).
Result<std::string> MarshalStructToJSON(const google::protobuf::Struct* value);

}  // namespace lumetra::util
