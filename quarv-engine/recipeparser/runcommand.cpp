#include "quarv-engine/recipeparser/runcommand.h"

#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/types.h"

namespace lumetra::recipeparser {

namespace {

struct RunCommandKind {
  std::string Type;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d =
        scriptutils::RecordBuilder<RunCommandKind>("RunCommandKind").Field("Type", &RunCommandKind::Type, "type").Build();
    return *d;
  }
};

struct ExecFields {
  std::string Cmd;
  std::vector<std::string> Args;
  bool RunAsAdmin = false;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<ExecFields>("ExecCommand")
                              .Field("Cmd", &ExecFields::Cmd, "cmd")
                              .Field("Args", &ExecFields::Args, "args")
                              .Field("RunAsAdmin", &ExecFields::RunAsAdmin, "runAsAdmin")
                              .Build();
    return *d;
  }
};

struct PythonFields {
  std::string Venv;
  std::string Cmd;
  bool RunAsAdmin = false;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<PythonFields>("PythonExecCommand")
                              .Field("Venv", &PythonFields::Venv, "venv")
                              .Field("Cmd", &PythonFields::Cmd, "cmd")
                              .Field("RunAsAdmin", &PythonFields::RunAsAdmin, "runAsAdmin")
                              .Build();
    return *d;
  }
};

scriptutils::Patterns Of(std::initializer_list<const char*> texts) {
  scriptutils::Patterns out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

Result<std::shared_ptr<conductor::RunCommandSpecificType>> ParseRunCommand(const scriptutils::ScriptValue& value) {
  RunCommandKind kind;
  if (Error err = scriptutils::parseObjectFromJSWithRegex(value, &kind, {}, true, Of({".*"}))) return err;
  // Only the lower-case key may stand beside the command's own fields.
  const auto optional = Of({"^venv$", "^runAsAdmin$"});
  const auto extra = Of({"^type$"});
  if (kind.Type == "exec") {
    // Either a command line (cmd) or a program with its arguments (args).
    ExecFields f;
    const auto exec_optional = Of({"^venv$", "^runAsAdmin$", "^cmd$", "^args$"});
    if (Error err = scriptutils::parseObjectFromJSWithRegex(value, &f, exec_optional, true, extra)) return err;
    if (f.Cmd.empty() == f.Args.empty()) return errors::New("an exec command takes exactly one of cmd and args");
    if (!f.Args.empty()) {
      // Only a list: a single text would be one program name with blanks in it.
      auto list = value.Property("args");
      if (!list.ok() || !list->Present() || !JSValueIsArray(value.Context(), list->Get())) {
        return errors::New("args of an exec command must be a list of texts");
      }
    }
    if (!f.Args.empty() && f.Args.front().empty()) {
      return errors::New("args of an exec command starts with the program to run");
    }
    auto cmd = std::make_shared<conductor::ExecCommand>();
    cmd->Command = f.Cmd;
    cmd->Args = f.Args;
    cmd->RunAsAdmin = f.RunAsAdmin;
    return std::shared_ptr<conductor::RunCommandSpecificType>(cmd);
  }
  if (kind.Type == "python") {
    PythonFields f;
    if (Error err = scriptutils::parseObjectFromJSWithRegex(value, &f, optional, true, extra)) return err;
    auto cmd = std::make_shared<conductor::PythonExecCommand>();
    cmd->Venv = f.Venv;
    cmd->Cmd = f.Cmd;
    cmd->RunAsAdmin = f.RunAsAdmin;
    return std::shared_ptr<conductor::RunCommandSpecificType>(cmd);
  }
  return errors::New("invalid run command type");
}

}  // namespace lumetra::recipeparser
