#include "quarv-engine/grpcserver/recipeconversion.h"

#include <nlohmann/json.hpp>

#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/text.h"

namespace lumetra::grpcserver {

namespace {

Error WorkloadTypeUnknown() { return message::New("engine.recipe.WORKLOAD_TYPE_UNKNOWN"); }

// The name of a protocol value's kind, as error texts show it.
std::string ProtoKindName(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue: return "null_value";
    case google::protobuf::Value::kNumberValue: return "number_value";
    case google::protobuf::Value::kStringValue: return "string_value";
    case google::protobuf::Value::kBoolValue: return "bool_value";
    case google::protobuf::Value::kStructValue: return "struct_value";
    case google::protobuf::Value::kListValue: return "list_value";
    default: return "<nil>";
  }
}

}  // namespace

size_t UTF16Length(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += (c >= 0xF0) ? 2 : 1;          // four-byte sequences need a surrogate pair
  }
  return n;
}

Result<std::shared_ptr<const tool::Workload>> RecipeWorkloadFromProto(const quarv::RecipeWorkload* msg) {
  if (msg == nullptr) return std::shared_ptr<const tool::Workload>();
  switch (msg->specificWorkload_case()) {
    case quarv::RecipeWorkload::kLaunchWorkload: {
      const auto& l = msg->launch_workload();
      auto w = std::make_shared<tool::WorkloadLaunch>();
      w->RawCommand = l.command();
      w->Command = util::WorkloadStringToSlice(l.command());
      w->Environment = std::map<std::string, std::string>(l.environment().begin(), l.environment().end());
      w->WorkingDir = l.working_dir();
      w->UseShell = l.use_shell();
      return std::shared_ptr<const tool::Workload>(w);
    }
    case quarv::RecipeWorkload::kAttachWorkload: {
      // A process ID is what an attach is about; without one the workload
      // kind cannot be acted on.
      if (!msg->attach_workload().has_pid()) return WorkloadTypeUnknown();
      auto w = std::make_shared<tool::WorkloadAttach>();
      w->PID = msg->attach_workload().pid();
      return std::shared_ptr<const tool::Workload>(w);
    }
    case quarv::RecipeWorkload::kSystemWideWorkload:
      return std::shared_ptr<const tool::Workload>(std::make_shared<tool::WorkloadSystemWide>());
    case quarv::RecipeWorkload::kAndroidLaunchWorkload: {
      const auto& a = msg->android_launch_workload();
      auto w = std::make_shared<tool::WorkloadAndroidLaunch>();
      w->PackageName = std::string(util::TrimASCII(a.package_name()));
      w->ActivityName = std::string(util::TrimASCII(a.activity_name()));
      w->ActivityArguments = a.activity_arguments();
      return std::shared_ptr<const tool::Workload>(w);
    }
    default:
      return WorkloadTypeUnknown();
  }
}

Error validateRecipeWorkload(const tool::Workload* workload, const std::string& recipe_name) {
  if (workload == nullptr) return nullptr;
  bool empty = false;
  if (const auto* l = dynamic_cast<const tool::WorkloadLaunch*>(workload)) {
    empty = l->Command.empty();
  } else if (const auto* a = dynamic_cast<const tool::WorkloadAndroidLaunch*>(workload)) {
    empty = a->PackageName.empty() || a->ActivityName.empty();
  }
  if (!empty) return nullptr;
  return message::WithMetadata(message::New("engine.recipe.WORKLOAD_COMMAND_EMPTY"), {{"recipe", recipe_name}});
}

Result<std::shared_ptr<recipe::RecipeCtx>> RecipeCtxFromProto(const quarv::RecipeStartCommand& cmd) {
  auto workload = RecipeWorkloadFromProto(cmd.has_workload() ? &cmd.workload() : nullptr);
  if (!workload.ok()) return workload.error();
  if (Error err = validateRecipeWorkload(workload->get(), cmd.name())) return err;

  const std::string run_name = std::string(util::TrimASCII(cmd.run_name()));
  if (run_name == ".." || run_name.find('/') != std::string::npos || run_name.find('\\') != std::string::npos ||
      UTF16Length(run_name) > kMaxRunNameUTF16Units) {
    return message::New("engine.run.INVALID_NAME");
  }

  auto ctx = std::make_shared<recipe::RecipeCtx>();
  ctx->OrigWorkload = *workload;
  ctx->RunName = run_name;
  ctx->GroupName = cmd.group_name();

  auto target = TargetFromProto(cmd.has_target() ? &cmd.target() : nullptr);
  if (!target.ok()) return message::Wrap("common.UNKNOWN_ERROR", target.error());

  auto path = recipeparser::GetRecipePath(cmd.name());
  if (!path.ok()) return path.error();
  ctx->RecipePath = *path;

  ctx->Target = *target;
  ctx->TargetName = cmd.target_name();
  ctx->OutputDir = cmd.output_directory();
  ctx->Timeout = std::chrono::seconds(cmd.timeout());
  if (cmd.has_host_source_code_paths()) {
    const auto& p = cmd.host_source_code_paths().paths();
    ctx->SourceCodePaths.Paths = std::vector<std::string>(p.begin(), p.end());
  }
  ctx->NoCleanupWorkingArea = cmd.no_cleanup_working_area();
  ctx->Metadata.Name = cmd.name();
  return ctx;
}

Result<scriptutils::Value> ProtoToAny(const google::protobuf::Value* v) {
  if (v == nullptr) return scriptutils::Value();
  switch (v->kind_case()) {
    case google::protobuf::Value::kNullValue: return scriptutils::Value();
    case google::protobuf::Value::kBoolValue: return scriptutils::Value(v->bool_value());
    case google::protobuf::Value::kNumberValue: return scriptutils::Value(v->number_value());
    case google::protobuf::Value::kStringValue: return scriptutils::Value(v->string_value());
    case google::protobuf::Value::kListValue: {
      scriptutils::ValueList out;
      const auto& items = v->list_value().values();
      out.reserve(items.size());
      for (int i = 0; i < items.size(); ++i) {
        auto item = ProtoToAny(items.Get(i));
        if (!item.ok()) {
          return errors::Wrap("unsupported list item type at " + std::to_string(i) + ": " +
                                  errors::TextOf(item.error()),
                              item.error());
        }
        out.push_back(std::move(*item));
      }
      return scriptutils::Value(std::move(out));
    }
    case google::protobuf::Value::kStructValue: {
      // An object reaches the parameter checks, which say which parameter
      // takes what kind of value.
      scriptutils::ValueMap out;
      for (const auto& [key, field] : v->struct_value().fields()) {
        auto item = ProtoToAny(field);
        if (!item.ok()) {
          nlohmann::json quoted = key;
          return errors::Wrap("unsupported member " + quoted.dump() + ": " + errors::TextOf(item.error()), item.error());
        }
        out.emplace(key, std::move(*item));
      }
      return scriptutils::Value(std::move(out));
    }
    default:
      return errors::New("unsupported structpb.Value kind: " + ProtoKindName(*v));
  }
}

Result<scriptutils::ValueMap> ProtoMapToAnyMap(
    const google::protobuf::Map<std::string, google::protobuf::Value>& in) {
  scriptutils::ValueMap out;
  for (const auto& [key, value] : in) {
    auto v = ProtoToAny(value);
    if (!v.ok()) {
      nlohmann::json quoted = key;
      return message::Wrap("common.UNKNOWN_ERROR",
                           errors::Wrap("error converting value at key " + quoted.dump() + ": " +
                                            errors::TextOf(v.error()),
                                        v.error()));
    }
    out.emplace(key, std::move(*v));
  }
  return out;
}

Result<google::protobuf::Value> AnyToProto(const scriptutils::Value& v) {
  using K = scriptutils::Value::Kind;
  google::protobuf::Value out;
  switch (v.kind()) {
    case K::Absent: out.set_null_value(google::protobuf::NULL_VALUE); return out;
    case K::Bool: out.set_bool_value(v.AsBool()); return out;
    case K::Int: out.set_number_value(static_cast<double>(v.AsInt())); return out;
    case K::Double: out.set_number_value(v.AsDouble()); return out;
    case K::String: out.set_string_value(v.AsString()); return out;
    case K::List: {
      auto* list = out.mutable_list_value();
      const auto& items = v.AsList();
      for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (item.kind() == K::Double) {
          list->add_values()->set_number_value(item.AsDouble());
        } else if (item.kind() == K::String) {
          list->add_values()->set_string_value(item.AsString());
        } else {
          return errors::New("unsupported list item type at " + std::to_string(i) +
                             ", expected string or number, got " + scriptutils::KindName(item));
        }
      }
      return out;
    }
    default:
      return errors::New("unsupported type " + scriptutils::KindName(v) + " for conversion to proto");
  }
}

std::map<std::string, std::string> toStringMap(const scriptutils::ValueMap& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    out.emplace(k, v.kind() == scriptutils::Value::Kind::String ? v.AsString() : scriptutils::FormatValue(v));
  }
  return out;
}

}  // namespace lumetra::grpcserver
