// The run-store queries of the recipe API: the runs of a render, their
// components and the CPUs collected in them.
#include "quarv-engine/recipeparser/concrete_api.h"

#include <algorithm>
#include <cmath>

#include "quarv-engine/recipeparser/concrete_api_support.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::recipeparser {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;
using concreteapi::Decode;
using concreteapi::IntText;
using concreteapi::JSONToValue;
using concreteapi::Undefined;

namespace {

// The lookup works on this exact component path. The tests write their CPU lists to the same path,
// so a change here has to be made there too.
const char* const kCPUsComponentPath = "collector/cr-collect-target-info/cr-collect-target-info-cpus.json";

}  // namespace

// Trailing slashes are dropped before the last element is cut out: "a/y.json" gives "y.json" and
// "a/b/" gives "b". The empty path gives "." and a path made only of slashes gives "/", so the
// result is never empty.
std::string componentFileName(const std::string& relative_path) {
  if (relative_path.empty()) return ".";
  std::string p = relative_path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The loop above stops at one character, so "//" has become "/" by now. Without this test the
  // substr below would return an empty name for it.
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Resolving, reading and parsing each wrap their error with a text of their own, so a script can
// tell which step failed. Entries keep the order of the file, and picking one is left to the
// callers. A successful result holds at least one CPU, which is what lets getPrimaryCPUName take
// front() without a check.
Result<std::vector<collectedTargetCPU>> collectedTargetCPUsFromModel(const cdf::ModelView& model) {
  auto comp =
      model.ResolveComponentExpectType(kCPUsComponentPath, cdf::ComponentType{"cr-collect-target-info-cpus", "1.0"});
  if (!comp.ok()) return errors::Wrap("failed to resolve collected target CPU information", comp.error());
  auto text = comp->ReadAll();
  if (!text.ok()) return errors::Wrap("failed to read collected target CPU information", text.error());
  auto parsed = util::ParseJSON(*text);
  if (!parsed.ok()) return errors::Wrap("failed to parse collected target CPU information", parsed.error());
  std::vector<collectedTargetCPU> out;
  // The checks below throw to leave the loop at once. The catch turns them, like exceptions of the
  // JSON library, into the same parse error.
  try {
    const util::OrderedJSON& j = *parsed;
    if (!j.is_array()) throw std::runtime_error("expected an array, found " + std::string(j.type_name()));
    for (const auto& e : j) {
      if (!e.is_object()) throw std::runtime_error("expected an object, found " + std::string(e.type_name()));
      collectedTargetCPU cpu;
      // Both keys are optional and unknown ones are ignored: an entry without a name is still
      // added, with the name the record starts with.
      if (auto it = e.find("core_number"); it != e.end()) {
        // Negative and fractional numbers fail the first test. A value such as 4294967296 passes
        // it but exceeds UINT32_MAX, so the narrowing below can't cut off bits.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
          throw std::runtime_error("core_number is not an unsigned 32-bit integer");
        }
        cpu.CoreNumber = it->get<uint32_t>();
      }
      if (auto it = e.find("name"); it != e.end()) {
        if (!it->is_string()) throw std::runtime_error("name is not a string");
        cpu.Name = it->get<std::string>();
      }
      out.push_back(std::move(cpu));
    }
  } catch (const std::exception& ex) {
    return errors::Wrap("failed to parse collected target CPU information", errors::New(ex.what()));
  }
  if (out.empty()) return errors::New("collected target CPU information contains no CPUs");
  return out;
}

APIResult ConcreteRecipeAPI::getRunDescriptions(const APICall& call) {
  LogAPICall("getRunDescriptions");
  if (Error err = CheckArgumentCount(call, "getRunDescriptions", 0)) return err;
  LUM_REQUIRE_EXEC(call);
  std::vector<RunDescriptionArg> out;
  for (const auto& d : exec().GetRunDescriptions()) {
    RunDescriptionArg a;
    a.WorkloadType = d.WorkloadType;
    // Scripts get an empty map instead of null, so reading a property of Parameters does not throw
    // for a run without any.
    a.Parameters = d.Parameters.is_null() ? Value(ValueMap{}) : JSONToValue(nlohmann::ordered_json(d.Parameters));
    // One name for each use, duplicates kept: two invocations of "t" give ["t","t"].
    for (const auto& t : d.ToolsUsed) a.ToolsUsed.push_back(t.Tool);
    // The result text is reduced to two flags. A result that matches none of the three texts, such
    // as "failure", leaves both false.
    a.IsRunInProgress = d.RunResult == "in_progress" || d.RunResult == "in_progress_phase1_complete";
    a.IsRunPhaseTwoComplete = d.RunResult == "success";
    out.push_back(std::move(a));
  }
  return ToScriptValue(call.Ctx, out);
}

APIResult ConcreteRecipeAPI::listRunComponents(const APICall& call) {
  LogAPICall("listRunComponents");
  if (Error err = CheckArgumentCount(call, "listRunComponents", 2)) return err;
  LUM_REQUIRE_EXEC(call);
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto pattern = Decode<std::string>(call, 1);
  if (!pattern.ok()) return pattern.error();
  auto models = exec().GetRunModels();
  // The size is cast to a signed type so that -1 is compared as -1 and not as a huge unsigned
  // number. A null model is reported like a bad index, so the dereference below always has an
  // object.
  if (*index < 0 || *index >= static_cast<int64_t>(models.size()) || !models[*index]) {
    return ThrowMessageText(call.Ctx, "run index out of range: " + IntText(*index));
  }
  auto found = models[*index]->FindComponents(*pattern);
  if (!found.ok()) return ThrowEngineErrorValue(call.Ctx, found.error());
  std::vector<ComponentEntry> out;
  for (const auto& c : *found) {
    out.push_back(ComponentEntry{c.RelativePath, componentFileName(c.RelativePath),
                                 ComponentTypeArg{c.Type.Name, c.Type.SchemaVersion}});
  }
  // Sorting by path makes the order independent of the one in which the components were found.
  std::sort(out.begin(), out.end(),
            [](const ComponentEntry& a, const ComponentEntry& b) { return a.RelativePath < b.RelativePath; });
  return ToScriptValue(call.Ctx, out);
}

// Reads a component as text in chunks of up to 64 KiB and gives up once the content passes a
// limit, which is 10485760 bytes unless the script passes its own.
APIResult ConcreteRecipeAPI::readRunComponent(const APICall& call) {
  LogAPICall("readRunComponent");
  // The third argument is optional, so two counts are valid and the check is written out here.
  if (call.Args.size() != 2 && call.Args.size() != 3) {
    return ThrowMessageText(call.Ctx, "readRunComponent called with wrong number of parameters");
  }
  LUM_REQUIRE_EXEC(call);
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto pattern = Decode<std::string>(call, 1);
  if (!pattern.ok()) return pattern.error();
  uint64_t max_bytes = 10485760;
  if (call.Args.size() == 3) {
    // Taken as a double so that 1.5, NaN and Infinity arrive unchanged and are refused by the
    // check below.
    auto m = Decode<double>(call, 2);
    if (!m.ok()) return m.error();
    double v = *m;
    // The form !(v > 0) also catches NaN, which v <= 0 would let through. The upper bound is 2^53
    // - 1, so 9007199254740992 is refused, and max_bytes + 1 can't overflow further down.
    if (!(v > 0) || !std::isfinite(v) || std::floor(v) != v || v > 9007199254740991.0) {
      return ThrowMessageText(call.Ctx, "readRunComponent maxBytes must be a positive safe integer");
    }
    max_bytes = static_cast<uint64_t>(v);
  }
  auto models = exec().GetRunModels();
  if (*index < 0 || *index >= static_cast<int64_t>(models.size()) || !models[*index]) {
    return ThrowMessageText(call.Ctx, "run index out of range: " + IntText(*index));
  }
  auto comp = models[*index]->ResolveComponentByManifestPattern(*pattern);
  if (!comp.ok()) return ThrowEngineErrorValue(call.Ctx, comp.error());
  auto reader = comp->Open();
  if (!reader.ok()) return ThrowEngineErrorValue(call.Ctx, reader.error());
  // From here on r owns the reader, and each way out below closes it first.
  std::unique_ptr<cdf::ReadCloser> r = std::move(*reader);
  std::string text;
  std::vector<char> buf(64 * 1024);
  // Never more than maxBytes + 1 bytes are held.
  while (text.size() <= max_bytes) {
    // One byte beyond the limit is requested to tell "just fits" from "too large": with a limit of
    // 100, a component of 100 bytes ends at 100 and passes, one of 101 bytes reaches 101 and is
    // refused. The loop condition keeps the subtraction from wrapping.
    uint64_t want = std::min<uint64_t>(buf.size(), max_bytes + 1 - text.size());
    auto n = r->Read(buf.data(), static_cast<size_t>(want));
    if (!n.ok()) {
      r->Close();
      return ThrowEngineErrorValue(call.Ctx, n.error());
    }
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  Error close_err = r->Close();
  // Tested before the close error, so an oversized component is reported as such even if closing
  // the partly read stream fails as well.
  if (text.size() > max_bytes) {
    return ThrowEngineErrorValue(
        call.Ctx, errors::New("run component is too large to read as text: decompressed content exceeds " +
                              std::to_string(max_bytes) + " bytes"));
  }
  if (close_err) return ThrowEngineErrorValue(call.Ctx, close_err);
  return scriptutils::MakeString(call.Ctx, text);
}

// Holds the checks the two CPU name queries share. Its errors are already thrown script values, so
// callers return model.error() as it is, while errors from collectedTargetCPUsFromModel still have
// to go through ThrowEngineErrorValue. On success the pointer is not null.
Result<std::shared_ptr<const cdf::ModelView>> ConcreteRecipeAPI::renderRunModel(const APICall& call,
                                                                                std::string_view name) {
  if (call.Args.size() != 1) {
    return ThrowMessageText(call.Ctx, std::string(name) + " accepts one run index, received " +
                                          std::to_string(call.Args.size()) + " arguments");
  }
  if (execCtx == nullptr) return ThrowMessageText(call.Ctx, "no execution context");
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto models = exec().GetRunModels();
  if (*index < 0 || *index >= static_cast<int64_t>(models.size()) || !models[*index]) {
    return ThrowMessageText(call.Ctx, std::string(name) + ": run index " + IntText(*index) + " out of bounds for " +
                                          std::to_string(models.size()) + " runs");
  }
  return models[*index];
}

APIResult ConcreteRecipeAPI::getPrimaryCPUName(const APICall& call) {
  LogAPICall("getPrimaryCpuName");
  auto model = renderRunModel(call, "getPrimaryCpuName");
  if (!model.ok()) return model.error();
  auto cpus = collectedTargetCPUsFromModel(**model);
  if (!cpus.ok()) return ThrowEngineErrorValue(call.Ctx, cpus.error());
  const collectedTargetCPU* best = &cpus->front();
  for (const auto& c : *cpus) {
    // The strict comparison keeps the first of equal core numbers: for 4 "B", 0 "A", 0 "C" the
    // result is "A".
    if (c.CoreNumber < best->CoreNumber) best = &c;
  }
  return scriptutils::MakeString(call.Ctx, best->Name);
}

APIResult ConcreteRecipeAPI::getFirstSupportedCPUName(const APICall& call) {
  LogAPICall("getFirstSupportedCpuName");
  auto model = renderRunModel(call, "getFirstSupportedCpuName");
  if (!model.ok()) return model.error();
  auto cpus = collectedTargetCPUsFromModel(**model);
  if (!cpus.ok()) return ThrowEngineErrorValue(call.Ctx, cpus.error());
  // A stable sort keeps CPUs with the same core number in file order. For 4 "B", 0 "A", 0 "C" the
  // names are tried as A, C, B, so with a specification for "C" alone the result is "C".
  std::stable_sort(cpus->begin(), cpus->end(), [](const collectedTargetCPU& a, const collectedTargetCPU& b) {
    return a.CoreNumber < b.CoreNumber;
  });
  const auto* lookup = exec().TelemetrySpecifications();
  if (lookup != nullptr) {
    for (const auto& c : *cpus) {
      if (lookup->SpecificationText(c.Name)) return scriptutils::MakeString(call.Ctx, c.Name);
    }
  }
  // No lookup and no match both end here: the script gets undefined, not an exception.
  return Undefined(call.Ctx);
}

}  // namespace lumetra::recipeparser
