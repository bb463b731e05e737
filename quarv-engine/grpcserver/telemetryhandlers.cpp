// Product events, the anonymous user ID and the user classification for
// graphical front ends.

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/structjson.h"

namespace lumetra::grpcserver {

namespace {

constexpr const char* kIdentityFailed = "engine.product_telemetry.IDENTITY_ACCESS_FAILED";
constexpr const char* kMarkersFailed = "engine.product_telemetry.MARKERS_ACCESS_FAILED";

nlohmann::json FromValue(const google::protobuf::Value& v);

nlohmann::json FromStruct(const google::protobuf::Struct& s) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : s.fields()) out[k] = FromValue(v);
  return out;
}

nlohmann::json FromValue(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNumberValue:
      return v.number_value();
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kStructValue:
      return FromStruct(v.struct_value());
    case google::protobuf::Value::kListValue: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& item : v.list_value().values()) list.push_back(FromValue(item));
      return list;
    }
    default:
      return nullptr;
  }
}

}  // namespace

producttelemetry::Event productEvent(const ::quarv::ProductTelemetryEvent* event) {
  producttelemetry::Event out;
  if (!event) return out;
  out.Name = event->name();
  if (event->has_properties()) out.Properties = FromStruct(event->properties());
  return out;
}

Error QuarvServer::SendTelemetryEvent(const Context& ctx, const ::quarv::ProductTelemetryEvent& req,
                                      ::google::protobuf::Empty*) {
  auto service = product_telemetry();
  if (!service) return message::New(kIdentityFailed);
  return service->SendTelemetryEvent(ctx, productEvent(&req));
}

Error QuarvServer::SendFeedbackEvent(const Context& ctx, const ::quarv::ProductTelemetryEvent& req,
                                     ::google::protobuf::Empty*) {
  auto service = product_telemetry();
  if (!service) return message::New(kIdentityFailed);
  return service->SendFeedbackEvent(ctx, productEvent(&req));
}

Error QuarvServer::GetOrCreateProductTelemetryUserId(const Context&, const ::google::protobuf::Empty&,
                                                     ::quarv::ProductTelemetryUserId* resp) {
  auto dir = producttelemetry::MarkerDirectory();
  if (!dir.ok()) return message::Wrap(kIdentityFailed, dir.error());
  auto id = producttelemetry::GetOrCreateUserID(*dir);
  if (!id.ok()) return message::Wrap(kIdentityFailed, id.error());
  resp->set_value(*id);
  return nullptr;
}

Error QuarvServer::SetProductTelemetryMarkers(const Context&, const ::quarv::ProductTelemetryUserClassification& req,
                                              ::google::protobuf::Empty*) {
  auto dir = producttelemetry::MarkerDirectory();
  if (!dir.ok()) return message::Wrap(kMarkersFailed, dir.error());
  if (Error err = producttelemetry::Mark(*dir, req.is_orvane_internal(), req.is_core_dev())) {
    return message::Wrap(kMarkersFailed, err);
  }
  return nullptr;
}

Error QuarvServer::GetProductTelemetryUserClassification(const Context&, const ::google::protobuf::Empty&,
                                                         ::quarv::ProductTelemetryUserClassification* resp) {
  auto dir = producttelemetry::MarkerDirectory();
  if (!dir.ok()) return message::Wrap(kMarkersFailed, dir.error());
  const auto c = producttelemetry::Classify(*dir, std::chrono::system_clock::now());
  resp->set_is_orvane_internal(c.IsOrvaneInternal);
  resp->set_is_core_dev(c.IsCoreDev);
  return nullptr;
}

void QuarvServer::SetProductTelemetry(std::shared_ptr<producttelemetry::Service> service) {
  std::lock_guard lock(telemetry_mu_);
  telemetry_ = std::move(service);
}

std::shared_ptr<producttelemetry::Service> QuarvServer::product_telemetry() const {
  std::lock_guard lock(telemetry_mu_);
  return telemetry_;
}

}  // namespace lumetra::grpcserver
