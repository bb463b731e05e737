/*
 * Converts a run's Metadata to and from one flat JSON object with dotted keys. ToJSON assigns the
 * keys in file order, so moving a statement there moves the key in the written file. FromJSON
 * reads the same keys and returns at the first one that fails, which leaves the fields read before
 * it already overwritten. Times and object-valued members go through local helpers that handle the
 * unset time and null.
 */
#include "quarv-engine/cdf/metadata.h"


namespace lumetra::cdf {
namespace {

// A time that was never set is written as the first instant of year 1, and
// that text reads back as an unset time.
constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

std::string TimeText(const util::UTCRFC3339Time& t) { return t.IsZero() ? kZeroTimeText : t.ToFormattedString(); }

// Any RFC 3339 time is taken (years 0000 to 9999, as the time type keeps
// whole seconds and nanoseconds apart); a value that is not one fails with
// the cause marked as ErrUnreadableTime.
Error ReadTime(const util::JSONObjectReader& r, std::string_view key, util::UTCRFC3339Time& out) {
  const util::OrderedJSON* v = r.Find(key);
  // Only this exact spelling takes the shortcut; other texts go to the general time reader.
  if (v && v->is_string() && v->get_ref<const std::string&>() == kZeroTimeText) {
    out = util::UTCRFC3339Time{};
    return nullptr;
  }
  // The new error keeps the reader's text and carries two causes, so errors::Is finds the marker
  // while the message still tells what was wrong.
  if (Error err = r.Get(key, out)) return errors::WithCauses(err->Text(), {ErrUnreadableTime(), err});
  return nullptr;
}

// Reads a member that must be a JSON object (or null, which leaves `out`).
template <typename J>
Error ReadObject(const util::JSONObjectReader& r, std::string_view key, J& out) {
  const util::OrderedJSON* v = r.Find(key);
  // Missing and null are treated alike: on a fresh Metadata the member stays null, as ToJSON would
  // write it.
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return util::detail::TypeMismatch(*v, key, "object");
  // Parentheses matter: with braces, nlohmann::json may build a one-element array around the
  // value. For Parameters this also converts from ordered to plain json, which sorts the keys.
  out = J(*v);
  return nullptr;
}

}  // namespace

const Error& ErrUnreadableTime() {
  // Built once on first use, so each call hands out the same object to compare against.
  static const Error& err = errors::Immortal(errors::New("run metadata holds a time that cannot be read"));
  return err;
}

util::OrderedJSON Metadata::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["engine.version"] = EngineVersion;
  j["run.name"] = Name;
  j["run.start_time"] = TimeText(StartTime);
  j["run.end_time"] = TimeText(EndTime);
  j["run.recipe_name"] = RecipeName;
  j["run.parameters"] = util::ToJSONValue(Parameters);
  j["run.workload.type"] = WorkloadType;
  j["run.workload.cmdline"] = Cmdline;
  j["run.workload.working_dir"] = WorkingDir;
  j["run.workload.env"] = util::ToJSONValue(Env);
  j["run.workload.use_shell"] = UseShell;
  util::PutOmitEmpty(j, "run.workload.android.package_name", AndroidPackageName);
  util::PutOmitEmpty(j, "run.workload.android.activity_name", AndroidActivityName);
  util::PutOmitEmpty(j, "run.workload.android.activity_arguments", AndroidActivityArguments);
  j["run.workload.pid"] = Pid;
  j["run.timeout"] = Timeout;
  j["run.result"] = RunResult;
  j["run.error"] = RunError;
  // Tests whether the optional is set, not its number, so a size of 0 is still written.
  if (SizeBytes) j["run.size_bytes"] = *SizeBytes;
  j["target.name"] = TargetName;
  j["target.config"] = TargetConfig;
  if (SupportsStop) j["run.supports_stop"] = *SupportsStop;
  return j;
}

Error Metadata::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("engine.version", EngineVersion)) return err;
  if (auto err = r.Get("run.name", Name)) return err;
  if (auto err = ReadTime(r, "run.start_time", StartTime)) return err;
  if (auto err = ReadTime(r, "run.end_time", EndTime)) return err;
  if (auto err = r.Get("run.recipe_name", RecipeName)) return err;
  if (auto err = ReadObject(r, "run.parameters", Parameters)) return err;
  if (auto err = r.Get("run.workload.type", WorkloadType)) return err;
  if (auto err = r.Get("run.workload.cmdline", Cmdline)) return err;
  if (auto err = r.Get("run.workload.working_dir", WorkingDir)) return err;
  if (auto err = r.Get("run.workload.env", Env)) return err;
  if (auto err = r.Get("run.workload.use_shell", UseShell)) return err;
  if (auto err = r.Get("run.workload.android.package_name", AndroidPackageName)) return err;
  if (auto err = r.Get("run.workload.android.activity_name", AndroidActivityName)) return err;
  if (auto err = r.Get("run.workload.android.activity_arguments", AndroidActivityArguments)) return err;
  if (auto err = r.Get("run.workload.pid", Pid)) return err;
  if (auto err = r.Get("run.timeout", Timeout)) return err;
  if (auto err = r.Get("run.result", RunResult)) return err;
  if (auto err = r.Get("run.error", RunError)) return err;
  if (auto err = r.Get("run.size_bytes", SizeBytes)) return err;
  if (auto err = r.Get("target.name", TargetName)) return err;
  if (auto err = ReadObject(r, "target.config", TargetConfig)) return err;
  // The last read's error, or its null for success, is the result of the whole read.
  return r.Get("run.supports_stop", SupportsStop);
}

}  // namespace lumetra::cdf
