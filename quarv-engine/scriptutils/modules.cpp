/*
 * Builds the global `require` from two halves: a script closure that remembers results by name,
 * and a native `load` that finds the registered loader and runs it. Enable compiles the closure's
 * factory, hands it `load` and installs what comes back.
 */
#include "quarv-engine/scriptutils/modules.h"

#include <utility>

namespace lumetra::scriptutils {

namespace {

// `require` keeps one exports object per name in its own closure.
constexpr std::string_view kRequireFactory = R"JS((function (load) {
  const cache = Object.create(null);
  return function require(name) {
    name = String(name);
    if (!(name in cache)) cache[name] = load(name);
    return cache[name];
  };
}))JS";

}  // namespace

void ModuleRegistry::RegisterNativeModule(const std::string& name, ModuleLoader loader) {
  loaders_[name] = std::move(loader);
}

Error ModuleRegistry::Enable(Interpreter& interp) const {
  Interpreter* ip = &interp;
  const ModuleRegistry* self = this;
  ScriptValue load = interp.NewFunction(
      "load", [ip, self](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
        std::string name = args.empty() ? "undefined" : ValueText(ctx, args[0]);
        // The lookup runs at call time, so a module registered after Enable is still found.
        auto it = self->loaders_.find(name);
        if (it == self->loaders_.end()) return errors::New("Cannot find module '" + name + "'");
        ScriptValue module = ip->NewObject();
        ScriptValue exports = ip->NewObject();
        if (Error err = module.SetProperty("exports", exports.Get())) return err;
        if (Error err = it->second(*ip, module, exports)) return err;
        // Read back from `module` because a loader may have replaced `exports`. An error return
        // leaves the name uncached, so a later `require` runs the loader again.
        auto out = module.Property("exports");
        if (!out.ok()) return out.error();
        return out->Get();
      });
  auto factory = interp.RunScript(kRequireFactory, "<require>");
  if (!factory.ok()) return factory.error();
  auto require = interp.Call(*factory, ScriptValue(), {load});
  if (!require.ok()) return require.error();
  return interp.SetGlobal("require", *require);
}

}  // namespace lumetra::scriptutils
