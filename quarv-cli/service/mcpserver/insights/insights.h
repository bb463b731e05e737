#pragma once
// The guides that generate_ai_insights composes into its guidance: how to
// analyse a run and report insights, how to use run_query, and one query
// guide per supported recipe (a markdown document naming the tables to query
// for that recipe, in which order, and how to read them).

#include <map>
#include <string>
#include <vector>

namespace lumetra::mcpserver::insights {

// Recipe name to its query guide; built once, read-only afterwards.
const std::map<std::string, std::string>& recipeQueryGuides();
// "AI Insights Analysis Guide": method and the form of each insight.
const std::string& analysisGuide();
// "Common `run_query` Guidance": sessions, schemas, SQL conventions.
const std::string& commonRunQueryGuidance();
// The recipe names that have a guide, in ascending byte order.
std::vector<std::string> SupportedRecipeNames();

}  // namespace lumetra::mcpserver::insights
