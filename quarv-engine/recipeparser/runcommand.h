#pragma once
// The argument object of a recipe's `runCommand`: a command kind and its
// fields.

#include <memory>

#include "quarv-engine/conductor/runcommand.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/interpreter.h"

namespace lumetra::recipeparser {

// {type: "exec", cmd, runAsAdmin?}, {type: "exec", args: [program, ...],
// runAsAdmin?} or {type: "python", venv?, cmd, runAsAdmin?}.
Result<std::shared_ptr<conductor::RunCommandSpecificType>> ParseRunCommand(const scriptutils::ScriptValue& value);

}  // namespace lumetra::recipeparser
