#include "tessan-agent/conversion/conversion.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::conversion {

namespace {

using google::protobuf::Value;

// The JSON value as a protocol Value; false when a text is not UTF-8.
bool ToValue(const logging::FieldValue& v, Value* out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out->set_null_value(google::protobuf::NULL_VALUE);
      return true;
    case nlohmann::json::value_t::boolean:
      out->set_bool_value(v.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
      out->set_number_value(static_cast<double>(v.get<int64_t>()));
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out->set_number_value(static_cast<double>(v.get<uint64_t>()));
      return true;
    case nlohmann::json::value_t::number_float:
      out->set_number_value(v.get<double>());
      return true;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!rpc::IsValidUTF8(s)) return false;
      out->set_string_value(s);
      return true;
    }
    case nlohmann::json::value_t::array: {
      auto* list = out->mutable_list_value();
      for (const auto& item : v) {
        if (!ToValue(item, list->add_values())) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      auto* fields = out->mutable_struct_value()->mutable_fields();
      for (const auto& [k, item] : v.items()) {
        if (!rpc::IsValidUTF8(k)) return false;
        if (!ToValue(item, &(*fields)[k])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::binary:
      return false;
  }
  return false;
}

logging::FieldValue FromValue(const Value& v) {
  switch (v.kind_case()) {
    case Value::kNullValue:
    case Value::KIND_NOT_SET:
      return nullptr;
    case Value::kNumberValue:
      return v.number_value();
    case Value::kStringValue:
      return v.string_value();
    case Value::kBoolValue:
      return v.bool_value();
    case Value::kStructValue: {
      logging::FieldValue obj = logging::FieldValue::object();
      for (const auto& [k, item] : v.struct_value().fields()) obj[k] = FromValue(item);
      return obj;
    }
    case Value::kListValue: {
      logging::FieldValue arr = logging::FieldValue::array();
      for (const auto& item : v.list_value().values()) arr.push_back(FromValue(item));
      return arr;
    }
  }
  return nullptr;
}

}  // namespace

bool ParseRFC3339(const std::string& s, std::chrono::system_clock::time_point* out) {
  auto digits = [&](size_t pos, size_t n, int* v) {
    if (pos + n > s.size()) return false;
    int x = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      x = x * 10 + (s[i] - '0');
    }
    *v = x;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, &Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, &M) || s[7] != '-' || !digits(8, 2, &D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &m) || s[16] != ':' ||
      !digits(17, 2, &sec)) {
    return false;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, &om)) return false;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  int64_t epoch = static_cast<int64_t>(::timegm(&tm)) - offset;
  *out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(epoch) +
                                                                       std::chrono::nanoseconds(nanos)));
  return true;
}

::LogEntry ProtoFromLogEntry(const logging::Entry& entry) {
  ::LogEntry out;
  out.set_level(std::string(logging::LevelString(entry.level)));
  out.set_message(rpc::ToValidUTF8(entry.message));
  out.set_timestamp(util::LocalRFC3339(entry.time, util::SecondFraction::kNanos));
  google::protobuf::Struct metadata;
  bool ok = true;
  for (const auto& [key, value] : entry.data) {
    if (!rpc::IsValidUTF8(key) || !ToValue(value, &(*metadata.mutable_fields())[key])) {
      ok = false;
      break;
    }
  }
  if (ok) *out.mutable_metadata() = std::move(metadata);
  return out;
}

std::pair<logging::Level, std::string> LogEntryFromProto(const ::LogEntry& msg, logging::Entry& target) {
  std::string name = util::LowerASCII(msg.level());
  logging::Level level = logging::Level::Info;
  if (name == "warn" || name == "warning") {
    level = logging::Level::Warn;
  } else if (name == "panic") {
    level = logging::Level::Panic;
  } else if (name == "fatal") {
    level = logging::Level::Fatal;
  } else if (name == "error") {
    level = logging::Level::Error;
  } else if (name == "debug") {
    level = logging::Level::Debug;
  } else if (name == "trace") {
    level = logging::Level::Trace;
  }
  target.level = level;
  target.message = msg.message();
  std::chrono::system_clock::time_point t;
  if (!msg.timestamp().empty() && ParseRFC3339(msg.timestamp(), &t)) target.time = t;
  if (msg.has_metadata()) {
    for (const auto& [k, v] : msg.metadata().fields()) {
      if (target.data.count(k) == 0) target.data[k] = FromValue(v);
    }
  }
  return {level, target.message};
}

}  // namespace lumetra::conversion
