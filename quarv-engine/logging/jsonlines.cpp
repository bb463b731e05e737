#include "quarv-engine/logging/jsonlines.h"

#include <ctime>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::logging {

std::string UTCRFC3339Seconds(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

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
  obj["timestamp"] = UTCRFC3339Seconds(entry.time);
  auto text = util::SerializeJSON(obj);
  if (!text.ok()) return text.error();
  out += *text;
  out += '\n';
  return nullptr;
}

}  // namespace lumetra::logging
