// The `require` of recipe scripts: relative specifiers only, resolved
// against the requiring file and kept, links resolved, inside the directory
// of the recipe; `.js` and `.json` files; one instance of a module per
// interpreter, with cycles handled as CommonJS does.

#include <filesystem>

#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::recipeparser {

namespace fs = std::filesystem;

namespace {

// The cache is keyed by resolved path, so "./a" and "./a.js" share one module. An entry is stored
// before its code runs, which gives a cycle the exports filled so far, and is removed on failure
// so that a later require tries again.
constexpr std::string_view kRequireFactory = R"JS((function (resolve, load, rootFile) {
  const cache = Object.create(null);
  function makeRequire(fromFile) {
    return function require(name) {
      const path = resolve(String(name), fromFile);
      if (path in cache) return cache[path].exports;
      const module = { exports: {} };
      cache[path] = module;
      try {
        const loaded = load(path);
        if (typeof loaded === "function") {
          loaded.call(module.exports, module, module.exports, makeRequire(path), path);
        } else {
          module.exports = loaded;
        }
      } catch (e) {
        delete cache[path];
        throw e;
      }
      return module.exports;
    };
  }
  return makeRequire(rootFile);
}))JS";

}  // namespace

Error setRecipeRequire(scriptutils::Interpreter& vm, const std::string& script_path) {
  // Modules must stay within the directory that holds the recipe; a recipe
  // without a file can require nothing.
  std::error_code ec;
  fs::path root;
  // Names such as "<recipe>" stand for scripts without a file. An empty root, also set when the
  // folder cannot be resolved, makes `resolve` refuse every name.
  if (!script_path.empty() && script_path.front() != '<') {
    root = fs::canonical(fs::path(script_path).parent_path(), ec);
    if (ec) root.clear();
  }
  auto resolve = vm.NewFunction("resolve", [root](JSContextRef ctx, JSObjectRef,
                                                  const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
    std::string name = args.empty() ? "undefined" : scriptutils::ValueText(ctx, args[0]);
    std::string from = args.size() < 2 ? "" : scriptutils::ValueText(ctx, args[1]);
    auto missing = errors::New("Cannot find module '" + name + "'");
    bool relative = name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0;
    // Bare names and absolute paths are refused. A NUL is too, since the file system would cut the
    // path there.
    if (root.empty() || !relative || name.find('\0') != std::string::npos) return missing;
    fs::path base = fs::path(from).parent_path() / name;
    // Order decides: with both a.js and a.json present, "./a" gives a.js.
    for (const std::string suffix : {"", ".js", ".json"}) {
      fs::path candidate = base;
      candidate += suffix;
      std::error_code ec;
      // Links and ".." are resolved before the containment check, so a link is judged by its
      // target.
      fs::path resolved = fs::canonical(candidate, ec);
      if (ec || !fs::is_regular_file(resolved, ec) || !util::IsChildPath(root.string(), resolved.string())) continue;
      auto ext = resolved.extension();
      // Checked on the resolved name; a plain file "a" is passed over and a.js is tried next.
      if (ext != ".js" && ext != ".json") continue;
      return scriptutils::MakeString(ctx, resolved.string());
    }
    return missing;
  });
  scriptutils::Interpreter* ip = &vm;
  auto load = vm.NewFunction(
      "load", [ip](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
        std::string path = args.empty() ? "" : scriptutils::ValueText(ctx, args[0]);
        auto source = ReadScriptFile(path);
        if (!source.ok()) {
          // The file may vanish after `resolve` found it; the script then sees the usual message.
          if (util::IsNotExist(source.error())) return errors::New("Cannot find module '" + path + "'");
          return errors::Wrap("Cannot load module '" + path + "'", source.error());
        }
        if (fs::path(path).extension() == ".json") {
          JSStringRef text = JSStringCreateWithUTF8CString(source->c_str());
          JSValueRef v = JSValueMakeFromJSONString(ctx, text);
          JSStringRelease(text);
          // JavaScriptCore reports malformed JSON as a null value without an exception, so the
          // error is made here.
          if (!v) return errors::New("invalid JSON in module '" + path + "'");
          return v;
        }
        // The opening shares the first source line, keeping line numbers in errors true to the
        // file. The newline before the brace ends a trailing line comment. This only creates the
        // function; the factory script calls it.
        auto fn = ip->RunScript("(function (module, exports, require, __filename) {" + *source + "\n})", path);
        if (!fn.ok()) return fn.error();
        return fn->Get();
      });
  auto factory = vm.RunScript(kRequireFactory, "<require>");
  if (!factory.ok()) return factory.error();
  // The recipe's own path is the first requiring file, so its specifiers resolve against its
  // folder.
  auto require = vm.Call(*factory, scriptutils::ScriptValue(), {resolve, load, vm.NewString(script_path)});
  if (!require.ok()) return require.error();
  return vm.SetGlobal("require", *require);
}

}  // namespace lumetra::recipeparser
