#pragma once
// Recipe start commands between the protocol and the engine: the recipe
// context of a run, its workload and the parameter values, which travel as
// google.protobuf.Value on the wire and as plain engine values inside.

#include <map>
#include <memory>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/scriptutils/value.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::grpcserver {

// Run names longer than this many UTF-16 code units are refused.
inline constexpr size_t kMaxRunNameUTF16Units = 100;

// The recipe context of a start command: workload (checked), trimmed run
// name, group, target, recipe path, output directory, time-out, host source
// paths, working-area clean-up and the recipe's name. The bound parameters,
// the resolved workload and the tool facts are left to the caller.
// engine.run.INVALID_NAME for a run name that is "..", holds a slash or a
// backslash, or is longer than kMaxRunNameUTF16Units.
Result<std::shared_ptr<recipe::RecipeCtx>> RecipeCtxFromProto(const quarv::RecipeStartCommand& cmd);

// The engine workload of a message; null for an absent message.
// engine.recipe.WORKLOAD_TYPE_UNKNOWN for a message without a variant and
// for an attach workload without a process ID.
Result<std::shared_ptr<const tool::Workload>> RecipeWorkloadFromProto(const quarv::RecipeWorkload* msg);

// engine.recipe.WORKLOAD_COMMAND_EMPTY (metadata `recipe`) for a launch
// workload without words and an Android launch without package or
// activity; every other workload, and none, passes.
Error validateRecipeWorkload(const tool::Workload* workload, const std::string& recipe_name);

// Numbers become doubles, null becomes absent, lists convert item by item;
// a struct or a value without a kind is refused.
Result<scriptutils::Value> ProtoToAny(const google::protobuf::Value* v);
inline Result<scriptutils::Value> ProtoToAny(const google::protobuf::Value& v) { return ProtoToAny(&v); }

// Every entry through ProtoToAny; common.UNKNOWN_ERROR naming the key of a
// failing entry.
Result<scriptutils::ValueMap> ProtoMapToAnyMap(const google::protobuf::Map<std::string, google::protobuf::Value>& in);

// Absent, booleans, numbers (as doubles), texts and lists of texts and
// numbers; anything else is refused.
Result<google::protobuf::Value> AnyToProto(const scriptutils::Value& v);

// Texts as they are, every other value in its default text form.
std::map<std::string, std::string> toStringMap(const scriptutils::ValueMap& in);

// The length of UTF-8 text counted in UTF-16 code units.
size_t UTF16Length(std::string_view utf8);

}  // namespace lumetra::grpcserver
