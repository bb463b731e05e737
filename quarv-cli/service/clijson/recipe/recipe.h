#pragma once
// The JSON form of a recipe description that `recipe info --json` prints,
// and the display words of platform support.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::clijson::recipe {

struct ParameterOptionJSON {
  std::string Value;
  std::string Label;
  std::string Description;                   // left out when empty
  std::map<std::string, std::string> Metadata;  // left out when empty
  util::OrderedJSON ToJSON() const;
};

struct ParameterConfigJSON {
  std::string Type;
  std::vector<std::string> Options;           // left out when empty
  std::vector<ParameterOptionJSON> OptionItems;  // "optionItems", left out when empty
  std::optional<util::OrderedJSON> DefaultValue;  // "defaultValue", left out when unset
};

struct ParameterJSON {
  std::string ID;
  bool Required = false;
  std::string Label;
  std::string Description;
  ParameterConfigJSON Config;
  util::OrderedJSON ToJSON() const;
};

struct RenderParameterJSON {
  std::string ID;
  std::string Type;
  bool IsArray = false;
};

struct RequirementSpecJSON {
  std::string Type;
  std::map<std::string, std::string> Parameters;  // null when empty
};

struct PlatformConfigurationJSON {
  std::string Architecture;
  std::string OS;
};

struct SupportedPlatformsJSON {
  PlatformConfigurationJSON Platform;
  std::string Result;
  std::vector<RequirementSpecJSON> Conditions;  // left out when empty
};

struct TargetSupportJSON {
  std::string Result;
  std::vector<RequirementSpecJSON> Conditions;  // left out when empty
};

struct RecipeJSON {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string MCPGuidance;  // left out when empty
  std::string Version;
  std::vector<ParameterJSON> Parameters;  // null when empty
  std::vector<RenderParameterJSON> RenderParameters;  // left out when empty
  std::vector<SupportedPlatformsJSON> SupportedPlatforms;  // left out when empty
  TargetSupportJSON TargetSupport;  // always written
  util::OrderedJSON ToJSON() const;
};

// "Supported", "Unsupported", "Conditionally Supported", "Unknown" in the
// display form; lower case with blanks as "_" otherwise.
std::string ConvertPlatformSupportResultToString(int result, bool display);

std::vector<ParameterOptionJSON> ConvertOptionItems(
    const google::protobuf::RepeatedPtrField<quarv::ParameterOption>& options);

// The entry's JSON form, and whether the entry holds a known kind.
std::pair<ParameterJSON, bool> convertParameterList(const quarv::ParameterList* p);

// With `target_selected`, the one platform entry becomes the target support;
// without, every platform that is not unsupported is listed.
RecipeJSON ConvertRecipeStruct(const quarv::ParseRecipeResponse* resp, bool target_selected);

}  // namespace lumetra::clijson::recipe
