/*
 * Turns a map of supplied values into typed lists that run parallel to the declared parameters,
 * and reads those lists back out. bindParameters makes one Binder per call, which walks the kinds
 * in a fixed order and pushes one entry for each parameter or stops at the first failure. The
 * readers of BoundParameters pair a declaration with its value by index, so they rest on that
 * one-to-one push. Binding settles the type of a value; whether it is one of the static options is
 * left to validateParameterValues, a separate pass over the bound result.
 */
#include "quarv-engine/parameters/binding.h"

#include <algorithm>
#include <set>
#include <utility>

#include "quarv-engine/message/message.h"
#include "quarv-engine/parameters/failure.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/mask.h"
#include "quarv-engine/util/text.h"

namespace lumetra::parameters {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;
using Kind = Value::Kind;

namespace {

// Keeps "no value" apart from "nothing chosen": an absent list gives an absent Value, an empty
// list gives an empty list Value.
Value StringListValue(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Value();
  ValueList out;
  out.reserve(list->size());
  for (const auto& s : *list) out.emplace_back(s);
  return Value(std::move(out));
}

// The strings of a list whose elements are all strings.
std::optional<std::vector<std::string>> AllStrings(const ValueList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    // One element of another kind rejects the whole list instead of being skipped: [a 5] gives
    // nothing, while an empty list gives an empty vector.
    if (e.kind() != Kind::String) return std::nullopt;
    out.push_back(e.AsString());
  }
  return out;
}

// Whether `v`, or a string anywhere inside it, holds a NUL character.
bool HoldsNul(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return v.AsString().find('\0') != std::string::npos;
    case Kind::List:
      return std::any_of(v.AsList().begin(), v.AsList().end(), [](const Value& e) { return HoldsNul(e); });
    case Kind::Map:
      return std::any_of(v.AsMap().begin(), v.AsMap().end(), [](const auto& e) { return HoldsNul(e.second); });
    default: return false;
  }
}

// Worker for a single binding. It holds references and a view into the caller's arguments, so it
// must not outlive them. consumed_ gathers the ids that some parameter asked for; whatever the map
// holds beyond those is unknown.
class Binder {
 public:
  Binder(const ValueMap& supplied, std::string_view source, const ParameterMessageKeys& keys, NullValues nulls)
      : supplied_(supplied), source_(source), keys_(keys), nulls_(nulls) {}

  // The supplied value for `id`, or null when there is none or it is null.
  // Either way the id counts as consumed when the map holds it.
  const Value* Supplied(const std::string& id) {
    auto it = supplied_.find(id);
    if (it == supplied_.end()) return nullptr;
    // Recorded before the null check, so that a null given for a known id is not reported as
    // unknown later. The value stays in the map, so parameters of different kinds that share an id
    // all read it.
    consumed_.insert(id);
    return it->second.IsAbsent() ? nullptr : &it->second;
  }

  // Whether `id` was given as null: no value, which only an optional
  // parameter may take (its default stands in).
  bool GivenNull(const std::string& id) const {
    if (nulls_ == NullValues::kTakeTheDefault) return false;
    auto it = supplied_.find(id);
    return it != supplied_.end() && it->second.IsAbsent();
  }

  // Writes the value into the failure as text, so the input loop must deal with secret inputs
  // before it calls this.
  Error ValueFailure(const std::string& key, const std::string& id, const Value& v) const {
    return detail::ParamFailure(key, source_, id, scriptutils::FormatValue(v));
  }

  // The first failure ends the binding and may leave `values` partly filled; a null Error means
  // success. Each pass through a loop below has to push exactly one entry or return, or the lists
  // fall out of step with the declarations.
  Error Bind(const Parameters& params, ParameterValues& values) {
    // A NUL would end the value early where scripts and commands read it.
    for (const auto& [id, v] : supplied_) {
      // Names the id but not the value, so nothing secret is quoted. This runs over unknown ids
      // too, ahead of the checks for them.
      if (HoldsNul(v)) return detail::ParamFailure(keys_.ValueHoldsNul, source_, id);
    }
    for (const auto& p : params.Input) {
      const Value* v = Supplied(p.ID);
      // Null and left out differ for a required parameter. With default "d", a map without the id
      // binds "d", while the id given as null fails here.
      if (v == nullptr && p.Required && GivenNull(p.ID)) {
        return detail::ParamFailure(keys_.InvalidInputValue, source_, p.ID, "");
      }
      if (v == nullptr) {
        values.Input.push_back(p.DefaultValue);
        continue;
      }
      if (v->kind() == Kind::String) {
        values.Input.push_back(v->AsString());
        continue;
      }
      // Repeating a parameter is how several values are given; an input
      // takes one.
      const bool repeated = v->kind() == Kind::List && v->AsList().size() > 1;
      // Length alone decides, not the element types: [1 2] counts as repeated, whereas [a] and []
      // are reported as not being text.
      const std::string& key = repeated ? keys_.InputValueRepeated : keys_.InputValueNotText;
      // Has to come before ValueFailure, which would print the value itself.
      if (IsSecretInput(p)) return detail::ParamFailure(key, source_, p.ID, std::string(util::kMaskedValue));
      return ValueFailure(key, p.ID, *v);
    }
    for (const auto& p : params.SingleSelect) {
      const Value* v = Supplied(p.ID);
      if (v == nullptr && p.Required && GivenNull(p.ID)) return ValueFailure(keys_.InvalidSingleSelectValue, p.ID, Value());
      if (v == nullptr) {
        values.SingleSelect.push_back(p.DefaultValue);
        continue;
      }
      if (v->kind() == Kind::String) {
        values.SingleSelect.push_back(v->AsString());
        continue;
      }
      if (v->kind() == Kind::List) {
        auto strings = AllStrings(v->AsList());
        // [] binds the empty string and [a] binds "a"; [a b] drops through to the failure below.
        // The options are not consulted here.
        if (strings && strings->size() <= 1) {
          values.SingleSelect.push_back(strings->empty() ? std::string() : strings->front());
          continue;
        }
      }
      return ValueFailure(keys_.InvalidSingleSelectValue, p.ID, *v);
    }
    for (const auto& p : params.MultiSelect) {
      const Value* v = Supplied(p.ID);
      if (v == nullptr && p.Required && GivenNull(p.ID)) return ValueFailure(keys_.InvalidMultiSelectValue, p.ID, Value());
      if (v == nullptr) {
        values.MultiSelect.push_back(p.DefaultValue);
      } else if (v->kind() == Kind::String) {
        // A lone string becomes a list of one and is not split, so "a,b" stays a single element.
        values.MultiSelect.emplace_back(std::vector<std::string>{v->AsString()});
      } else if (auto strings = v->kind() == Kind::List ? AllStrings(v->AsList()) : std::nullopt) {
        values.MultiSelect.emplace_back(std::move(*strings));
      } else {
        return ValueFailure(keys_.InvalidMultiSelectValue, p.ID, *v);
      }
    }
    for (const auto& p : params.Checkbox) {
      const Value* v = Supplied(p.ID);
      if (v == nullptr && p.Required && GivenNull(p.ID)) return ValueFailure(keys_.InvalidCheckboxValue, p.ID, Value());
      if (v == nullptr) {
        values.Checkbox.push_back(p.DefaultValue);
      } else if (v->kind() == Kind::Bool) {
        values.Checkbox.push_back(v->AsBool());
      } else if (std::string lower = v->kind() == Kind::String ? util::LowerASCII(v->AsString()) : "";
                 lower == "true" || lower == "false") {
        values.Checkbox.push_back(lower == "true");
      } else {
        return ValueFailure(keys_.InvalidCheckboxValue, p.ID, *v);
      }
    }
    for (const auto& p : params.Radio) {
      const Value* v = Supplied(p.ID);
      if (v == nullptr && p.Required && GivenNull(p.ID)) return ValueFailure(keys_.InvalidRadioInputValue, p.ID, Value());
      if (v == nullptr) {
        values.Radio.push_back(p.DefaultValue);
      } else if (v->kind() == Kind::String) {
        // Unlike single-select, a list of one string is not unwrapped for a radio.
        values.Radio.push_back(v->AsString());
      } else {
        return ValueFailure(keys_.InvalidRadioInputValue, p.ID, *v);
      }
    }

    // Must follow the five loops, since consumed_ is complete only after them; this is also why a
    // bad value is reported ahead of an unknown name.
    std::vector<std::string> unknown;
    for (const auto& [id, v] : supplied_) {
      if (consumed_.count(id) == 0) unknown.push_back(id);
    }
    if (unknown.size() == 1) return detail::ParamFailure(keys_.InvalidParam, source_, unknown.front());
    if (unknown.size() > 1) {
      // The first few name the mistake; a list of thousands would only
      // swell the answer past what its transport carries.
      constexpr size_t kListed = 20;
      const size_t listed = std::min(unknown.size(), kListed);
      // With 10000 unknown ids this lists 20 and adds " and 9980 more"; with exactly 20 nothing is
      // added.
      std::string names = util::DisplayErrorStringSlice({unknown.begin(), unknown.begin() + listed});
      if (unknown.size() > listed) names += " and " + std::to_string(unknown.size() - listed) + " more";
      return message::WithMetadata(message::New(keys_.InvalidParams),
                                   {{"paramNames", names}, {"source", std::string(source_)}});
    }
    return nullptr;
  }

 private:
  const ValueMap& supplied_;
  std::string_view source_;
  const ParameterMessageKeys& keys_;
  const NullValues nulls_;
  std::set<std::string> consumed_;
};

}  // namespace

// Needs an object that a successful bindParameters returned: Params is dereferenced and Values is
// indexed by the position of the declaration.
std::optional<Value> BoundParameters::FindValue(std::string_view id) const {
  const Parameters& p = *Params;
  for (size_t i = 0; i < p.Checkbox.size(); ++i) {
    // The cast turns the element proxy of vector<bool> into a plain bool before the Value is
    // built.
    if (p.Checkbox[i].ID == id) return Value(static_cast<bool>(Values.Checkbox[i]));
  }
  for (size_t i = 0; i < p.Input.size(); ++i) {
    if (p.Input[i].ID == id) return Value(Values.Input[i]);
  }
  for (size_t i = 0; i < p.SingleSelect.size(); ++i) {
    if (p.SingleSelect[i].ID == id) return Value(Values.SingleSelect[i]);
  }
  for (size_t i = 0; i < p.MultiSelect.size(); ++i) {
    if (p.MultiSelect[i].ID == id) return StringListValue(Values.MultiSelect[i]);
  }
  for (size_t i = 0; i < p.Radio.size(); ++i) {
    if (p.Radio[i].ID == id) return Value(Values.Radio[i]);
  }
  return std::nullopt;
}

ValueMap BoundParameters::CollapseToMap() const {
  const Parameters& p = *Params;
  ValueMap out;
  for (size_t i = 0; i < p.Checkbox.size(); ++i) out[p.Checkbox[i].ID] = Value(static_cast<bool>(Values.Checkbox[i]));
  for (size_t i = 0; i < p.Input.size(); ++i) out[p.Input[i].ID] = Value(Values.Input[i]);
  for (size_t i = 0; i < p.SingleSelect.size(); ++i) {
    // Skipping the empty value also leaves an earlier kind's entry in place: if an input with the
    // same id holds "t", the map keeps "t".
    if (!Values.SingleSelect[i].empty()) out[p.SingleSelect[i].ID] = Value(Values.SingleSelect[i]);
  }
  for (size_t i = 0; i < p.MultiSelect.size(); ++i) out[p.MultiSelect[i].ID] = StringListValue(Values.MultiSelect[i]);
  for (size_t i = 0; i < p.Radio.size(); ++i) out[p.Radio[i].ID] = Value(Values.Radio[i]);
  return out;
}

bool BoundParameters::IsSecret(std::string_view id) const {
  if (!Params) return false;
  for (const auto& p : Params->Input) {
    // Goes on past a plain input with this id, so one secret input among several sharing it is
    // enough.
    if (p.ID == id && IsSecretInput(p)) return true;
  }
  return false;
}

std::vector<std::string> BoundParameters::SecretValues() const {
  std::vector<std::string> out;
  if (!Params) return out;
  // Bounded by both lists, so values that are shorter than the declarations are read just as far
  // as they go.
  for (size_t i = 0; i < Params->Input.size() && i < Values.Input.size(); ++i) {
    // MaskSecrets relies on empty values being left out: an empty string is found at every
    // position with length 0, and its loop would not advance.
    if (IsSecretInput(Params->Input[i]) && !Values.Input[i].empty()) out.push_back(Values.Input[i]);
  }
  return out;
}

ValueMap BoundParameters::CollapseToMapMasked() const {
  ValueMap out = CollapseToMap();
  if (!Params) return out;
  // An id that a later kind shares holds that kind's value, which is no
  // secret: only input values are replaced.
  for (size_t i = 0; i < Params->Input.size() && i < Values.Input.size(); ++i) {
    const auto& p = Params->Input[i];
    if (!IsSecretInput(p) || Values.Input[i].empty()) continue;
    auto it = out.find(p.ID);
    // Example: a secret input k holds "abc" and a radio k holds "x". The map then has "x" under k,
    // which differs from "abc" and stays readable.
    if (it != out.end() && it->second.kind() == Kind::String && it->second.AsString() == Values.Input[i]) {
      it->second = Value(std::string(util::kMaskedValue));
    }
  }
  return out;
}

std::string BoundParameters::MaskSecrets(std::string text) const {
  std::vector<std::string> secrets = SecretValues();
  if (secrets.empty()) return text;
  // The order works together with the strict comparison below: at equal positions the first secret
  // tried wins. With "ab" and "abc" in "xabcd", both are found at 1, "abc" is taken, and no stray
  // "c" is left behind.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t best = std::string::npos, best_len = 0;
    for (const auto& s : secrets) {
      const size_t at = text.find(s, pos);
      // A secret that is not found gives npos, which is not below any `best`, so it cannot be
      // chosen.
      if (at < best) {
        best = at;
        best_len = s.size();
      }
    }
    if (best == std::string::npos) break;
    out.append(text, pos, best - pos);
    out += util::kMaskedValue;
    // Goes on in the original text behind the match, so the inserted mask is not itself searched.
    pos = best + best_len;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

Result<BoundParameters> bindParameters(const ValueMap& supplied, std::string_view source,
                                       std::shared_ptr<const Parameters> params, const ParameterMessageKeys& keys,
                                       NullValues nulls) {
  // With no declarations, every supplied id counts as unknown.
  if (!params) params = std::make_shared<const Parameters>();
  BoundParameters bound;
  Binder binder(supplied, source, keys, nulls);
  // Must run before the move below, which leaves `params` null.
  if (Error err = binder.Bind(*params, bound.Values)) return err;
  bound.Params = std::move(params);
  return bound;
}

Result<BoundParameters> BindRecipeParameters(const ValueMap& supplied, std::string_view recipe_name,
                                             std::shared_ptr<const Parameters> params) {
  // Leaves `nulls` at its default, so a required parameter given null is refused.
  return bindParameters(supplied, recipe_name, std::move(params), RecipeParameterMessageKeys());
}

Result<BoundParameters> BindToolIntegrationParameters(const ValueMap& supplied, std::string_view tool_name,
                                                      std::shared_ptr<const Parameters> params) {
  return bindParameters(supplied, tool_name, std::move(params), ToolIntegrationParameterMessageKeys(),
                        NullValues::kTakeTheDefault);
}

// Reports the first problem in the order input, single-select, multi-select, radio. Checkboxes are
// not looked at, since a boolean has no empty state.
Error validateParameterValues(std::string_view source, const BoundParameters& bound,
                              const ParameterMessageKeys& keys) {
  // Stands in when nothing was declared, so a null Params passes without a special case in the
  // loops.
  static const Parameters kNone;
  const Parameters& p = bound.Params ? *bound.Params : kNone;
  const ParameterValues& v = bound.Values;
  auto fail = [&](const std::string& key, const std::string& id, const std::string& value) {
    return detail::ParamFailure(key, source, id, value);
  };
  // A single value (radio or single-select) against its static options.
  auto check_one = [&](const std::string& key, const auto& param, const std::string& value) -> Error {
    if (param.Required && value.empty()) return fail(key, param.ID, "");
    // An empty optional value passes even when it is not among the options, and a parameter
    // without static options takes any value. With options a and b, "" passes and "c" fails,
    // quoting "c".
    if (!param.Options.empty() && !value.empty() && !detail::Contains(param.Options, value)) return fail(key, param.ID, value);
    return nullptr;
  };

  for (size_t i = 0; i < p.Input.size() && i < v.Input.size(); ++i) {
    if (p.Input[i].Required && v.Input[i].empty()) return fail(keys.InvalidInputValue, p.Input[i].ID, "");
  }
  for (size_t i = 0; i < p.SingleSelect.size() && i < v.SingleSelect.size(); ++i) {
    if (Error err = check_one(keys.InvalidSingleSelectValue, p.SingleSelect[i], v.SingleSelect[i])) return err;
  }
  for (size_t i = 0; i < p.MultiSelect.size() && i < v.MultiSelect.size(); ++i) {
    const auto& param = p.MultiSelect[i];
    const auto& list = v.MultiSelect[i];
    const bool empty = !list || list->empty();
    if (param.Required && empty) return fail(keys.InvalidMultiSelectValue, param.ID, "");
    if (!param.Options.empty() && list) {
      for (const auto& s : *list) {
        // Elements are checked even when empty, unlike a single value: [a ""] fails with an empty
        // value. The first bad element is the one named, so [a x y] reports x.
        if (!detail::Contains(param.Options, s)) return fail(keys.InvalidMultiSelectValue, param.ID, s);
      }
    }
  }
  for (size_t i = 0; i < p.Radio.size() && i < v.Radio.size(); ++i) {
    if (Error err = check_one(keys.InvalidRadioInputValue, p.Radio[i], v.Radio[i])) return err;
  }
  return nullptr;
}

Error ValidateToolIntegrationParameterValues(std::string_view tool_name, const BoundParameters& bound) {
  return validateParameterValues(tool_name, bound, ToolIntegrationParameterMessageKeys());
}

}  // namespace lumetra::parameters
