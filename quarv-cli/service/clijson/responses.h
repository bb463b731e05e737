#pragma once
// The JSON forms in which the command line prints service responses: target
// tests, parameter validations, prepared renders and run deletions. Error
// chains received from the daemon are rebuilt into errors and written as
// error trees (see BuildErrorTree).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::clijson {

// A protocol message written field by field from its record: each field
// under its protocol name, left out when empty (zero, "", false, no list
// entries, an unset message or optional); enumerations as numbers; a oneof
// as one member named after the oneof in capitalised form ("Kind") whose
// value is null or an object with one member named after the chosen field
// in capitalised form ("NumberValue"). So a protocol Struct is written as
// {"fields": {...}} and a Value as {"Kind": {"StringValue": "x"}}.
util::OrderedJSON ProtoRecordJSON(const google::protobuf::Message& msg);

// The capitalised form of a protocol name: "number_value" -> "NumberValue".
std::string CapitalisedProtoName(const std::string& name);

// The error tree of a rebuilt error chain; nullopt for none.
std::optional<message::ErrorPayload> ErrorTreeFromChain(const quarv::ErrorChain* chain);

// {"status": <0 OK, 1 error>, "error": <tree or null>}
struct TargetTestConnectionJSON {
  int Status = 0;
  std::optional<message::ErrorPayload> Error;
  util::OrderedJSON ToJSON() const;
};

// {"connection": {...}}
struct TestTargetResponseJSON {
  TargetTestConnectionJSON Connection;
  util::OrderedJSON ToJSON() const;
};

TargetTestConnectionJSON TestTargetResponseToJSON(quarv::ConnectionStatus status, const Error& err);

// {"parameter_id": ..., "message": <tree>}, each left out when empty.
struct ParamValidationResultJSON {
  std::string ParameterID;
  std::optional<message::ErrorPayload> Message;
  util::OrderedJSON ToJSON() const;
};

// {"messages": [...]}, left out when there are none.
struct ValidateParamsResponseJSON {
  std::optional<std::vector<ParamValidationResultJSON>> Messages;
  util::OrderedJSON ToJSON() const;
};

// One entry per result, in order; nullopt for an absent response.
std::optional<std::vector<ParamValidationResultJSON>> ValidateParamsResponseToJSON(
    const quarv::RecipeValidateParametersResponse* response);

// {"renderers", "visualizations", "render_parameters" (each left out when
// empty, written with ProtoRecordJSON), "compatibilityWarning" (tree, left
// out when absent)}
struct PrepareRenderResponseJSON {
  std::vector<quarv::RendererConfig> Renderers;
  std::vector<quarv::VisualizationConfig> Visualizations;
  std::map<std::string, quarv::RenderParameterDetails> RenderParameters;
  std::optional<message::ErrorPayload> CompatibilityWarning;
  util::OrderedJSON ToJSON() const;
};

// An absent response gives the empty form.
PrepareRenderResponseJSON PrepareRenderResponseToJSON(const quarv::PrepareRenderResponse* response);

// {"id": ..., "error": <tree or null>}
struct RunDeletionStatusJSON {
  std::string ID;
  std::optional<message::ErrorPayload> Error;
  util::OrderedJSON ToJSON() const;
};

// {"statuses": [...]} (null for no list)
struct RunDeletionStatusesJSON {
  std::optional<std::vector<RunDeletionStatusJSON>> Statuses;
  util::OrderedJSON ToJSON() const;
};

// One status per entry, in order; nullopt for an absent response.
std::optional<std::vector<RunDeletionStatusJSON>> DeleteRunsResponseToJSON(const quarv::DeleteRunsResponse* response);

// {}
struct EmptyStruct {
  util::OrderedJSON ToJSON() const { return util::OrderedJSON::object(); }
};

}  // namespace lumetra::clijson
