/*
 * Builds an ordered JSON object from an entry, serializes it through util::SerializeJSON, and
 * appends the text plus a newline to the caller's buffer.
 */
#include "quarv-engine/logging/jsonlines.h"

#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::logging {

Error JSONLinesFormatter::Format(const Entry& entry, std::string& out) const {
  // Members in name order.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  if (!entry.data.empty()) {
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    for (const auto& [k, v] : entry.data) ctx[k] = v;  // std::map: sorted by bytes
    obj["context"] = std::move(ctx);
  }
  obj["message"] = entry.message;
  obj["severity"] = std::string(LevelString(entry.level));
  obj["timestamp"] = util::UTCRFC3339(entry.time);
  auto text = util::SerializeJSON(obj);
  // The text is complete before out is touched, so a failed entry cannot leave half a line.
  if (!text.ok()) return text.error();
  out += *text;
  out += '\n';
  return nullptr;
}

}  // namespace lumetra::logging
