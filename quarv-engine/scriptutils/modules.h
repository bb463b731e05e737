#pragma once
// Native modules that scripts load with `require`.

#include <functional>
#include <map>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/interpreter.h"

namespace lumetra::scriptutils {

// Fills a module's exports; an error is raised into the requiring script.
using ModuleLoader = std::function<Error(Interpreter& interp, const ScriptValue& module, const ScriptValue& exports)>;

class ModuleRegistry {
 public:
  void RegisterNativeModule(const std::string& name, ModuleLoader loader);
  bool Has(const std::string& name) const { return loaders_.contains(name); }

  // Installs the global `require` in the interpreter: a registered name
  // loads once per interpreter and returns the module's `exports`; any
  // other name throws "Cannot find module '<name>'". The registry must
  // outlive the interpreter's use of `require`.
  Error Enable(Interpreter& interp) const;

 private:
  std::map<std::string, ModuleLoader> loaders_;
};

}  // namespace lumetra::scriptutils
