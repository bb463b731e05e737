// Delivery of envelopes to the ingestion endpoint over HTTPS.

#include <httplib.h>

#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::producttelemetry {

namespace {

constexpr size_t kMaxResponseBytes = 4096;
constexpr time_t kRequestTimeoutSeconds = 5;

Error StatusError(int status) {
  Error err = errors::New("application insights returned status " + std::to_string(status));
  if (status == 408 || status == 429 || status >= 500) return Retryable(err);
  return err;
}

// The status a 206 answer stands for: 200 when the one item was accepted,
// the item's own status when it was refused.
Result<int> PartialStatus(const std::string& body) {
  const Error invalid = errors::New("invalid application insights HTTP 206 response");
  auto parsed = util::ParseJSON(body);
  if (!parsed.ok()) return errors::Wrap("invalid application insights HTTP 206 response", parsed.error());
  const auto& j = *parsed;
  auto integer = [](const util::OrderedJSON* v) { return v && v->is_number_integer(); };
  if (!j.is_object()) return errors::Wrap("invalid application insights HTTP 206 response", errors::New("not an object"));
  const auto* received = util::FindMember(j, "itemsReceived");
  const auto* accepted = util::FindMember(j, "itemsAccepted");
  const auto* errs = util::FindMember(j, "errors");
  if (!integer(received) || !integer(accepted) || (errs && !errs->is_null() && !errs->is_array())) {
    return errors::Wrap("invalid application insights HTTP 206 response", errors::New("unexpected member types"));
  }
  const size_t n_errors = errs && errs->is_array() ? errs->size() : 0;
  for (size_t i = 0; i < n_errors; ++i) {
    const auto& e = (*errs)[i];
    if (!e.is_object() || !integer(util::FindMember(e, "index")) || !integer(util::FindMember(e, "statusCode"))) {
      return errors::Wrap("invalid application insights HTTP 206 response", errors::New("unexpected error entry"));
    }
  }
  if (received->get<int64_t>() != 1) return invalid;
  if (accepted->get<int64_t>() == 1 && n_errors == 0) return 200;
  if (accepted->get<int64_t>() != 0 || n_errors != 1 || (*errs)[0]["index"].get<int64_t>() != 0) return invalid;
  return static_cast<int>((*errs)[0]["statusCode"].get<int64_t>());
}

}  // namespace

Result<EnvelopeSender> newAzureSender(const std::string& endpoint) {
  constexpr std::string_view kScheme = "https://";
  if (endpoint.rfind(kScheme, 0) != 0) return errors::New("the telemetry endpoint must be an https URL");
  const std::string rest = endpoint.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string host_port = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (host_port.empty()) return errors::New("the telemetry endpoint has no host");
  const std::string base = std::string(kScheme) + host_port;

  return EnvelopeSender([base, path](const Context& ctx, const std::string& payload) -> Error {
    if (auto err = ctx.Err()) return Retryable(err);
    httplib::Client cli(base);
    cli.enable_server_certificate_verification(true);
    cli.set_connection_timeout(kRequestTimeoutSeconds, 0);
    cli.set_read_timeout(kRequestTimeoutSeconds, 0);
    cli.set_write_timeout(kRequestTimeoutSeconds, 0);
    // An ended context aborts the request in flight.
    auto unhook = ctx.AfterDone([&cli] { cli.stop(); });
    std::string body;
    // The HTTP library adds its own User-Agent; no other header is sent.
    httplib::Headers headers;
    auto res = cli.Post(path, headers, payload, "application/json");
    unhook();
    if (!res) return Retryable(errors::New("sending product event: " + httplib::to_string(res.error())));
    body = res->body.substr(0, kMaxResponseBytes);
    int status = res->status;
    if (status == 200) return nullptr;
    if (status == 206) {
      auto partial = PartialStatus(body);
      if (!partial.ok()) return partial.error();
      status = *partial;
      if (status == 200) return nullptr;
    }
    return StatusError(status);
  });
}

}  // namespace lumetra::producttelemetry
