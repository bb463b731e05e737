// Checking, enveloping, queueing and delivering product events.

#include <algorithm>

#include "quarv-engine/clientcontext/clientcontext.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/timeutil.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::producttelemetry {

namespace {

constexpr const char* kInvalid = "engine.product_telemetry.EVENT_INVALID";
constexpr const char* kSubmissionFailed = "engine.product_telemetry.EVENT_SUBMISSION_FAILED";
constexpr const char* kIdentityFailed = "engine.product_telemetry.IDENTITY_ACCESS_FAILED";

Error Invalid(Error cause) { return message::Wrap(kInvalid, std::move(cause)); }
Error Invalid(const std::string& cause) { return Invalid(errors::New(cause)); }

// Names the engine sets itself; a caller's values are dropped.
const std::vector<std::string>& ReservedNames() {
  static const std::vector<std::string> names = {"client",  "emissionSource", "userIdSource",  "hostArch",
                                                 "isOrvaneInternal", "isCoreDev", "version", "runtime",
                                                 "updateChannel", "legacyGuiUUID"};
  return names;
}

// The first `n` code points of UTF-8 text (invalid bytes count as one each).
std::string CutCodePoints(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len > s.size()) len = 1;
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

std::string Trim(std::string_view s) { return std::string(util::TrimUnicodeSpace(s)); }

std::string HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Computed once per process.
const std::string& OSVersion() {
  static const std::string v = [] {
    systeminfo::LinuxSystemInfo si;
    auto d = si.GetOSDescription();
    std::string t = d.ok() ? Trim(*d) : "";
#if defined(__APPLE__)
    return t.empty() ? std::string("darwin") : t;
#else
    return t.empty() ? std::string("linux") : t;
#endif
  }();
  return v;
}

class RetryableError final : public ErrorValue {
 public:
  explicit RetryableError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return errors::TextOf(cause_); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

}  // namespace

Error Retryable(Error cause) { return std::make_shared<RetryableError>(std::move(cause)); }
bool IsRetryable(const Error& err) { return errors::As<RetryableError>(err) != nullptr; }

EnvelopeSender newNoopSender() {
  return [](const Context&, const std::string&) -> Error { return nullptr; };
}

EnvelopeSender NewEnvelopeSender(const DeliverySettings& settings) {
  if (settings.Endpoint.empty() || settings.InstrumentationKey.empty()) return newNoopSender();
  auto sender = newAzureSender(settings.Endpoint);
  if (!sender.ok()) {
    logging::ProcessLogger()->WithError(sender.error()).Debug("Product event delivery is not configured");
    return newNoopSender();
  }
  return *sender;
}

// ---- the service ----

Service::Service(std::string directory, std::function<bool()> enabled, EnvelopeSender send, std::string key)
    : directory_(std::move(directory)), enabled_(std::move(enabled)), send_(std::move(send)), key_(std::move(key)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  task_ctx_ = ctx;
  cancel_task_ = cancel;
}

std::shared_ptr<Service> Service::NewService(std::string directory, std::function<bool()> enabled,
                                             EnvelopeSender send, std::string instrumentation_key) {
  std::shared_ptr<Service> s(
      new Service(std::move(directory), std::move(enabled), std::move(send), std::move(instrumentation_key)));
  s->task_ = std::thread([raw = s.get()] { raw->processQueue(); });
  return s;
}

Service::~Service() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  queue_cv_.notify_all();
  stopTask();
}

void Service::stopTask() {
  cancel_task_();
  {
    // The task checks the context under mu_; taking it here means the
    // notification cannot fall between its check and its wait.
    std::lock_guard lock(mu_);
  }
  queue_cv_.notify_all();
  std::call_once(join_once_, [this] {
    if (task_.joinable()) task_.join();
  });
}

Error Service::SendTelemetryEvent(const Context& ctx, const Event& event) {
  if (!enabled_ || !enabled_()) return nullptr;
  return enqueue(ctx, event, false);
}

Error Service::SendFeedbackEvent(const Context& ctx, const Event& event) {
  if (event.Name != "feedback.after-run" && event.Name != "feedback.insight") {
    return Invalid("unrecognised feedback event");
  }
  return enqueue(ctx, event, true);
}

Error Service::enqueue(const Context& ctx, const Event& event, bool feedback) {
  auto prepared = prepareEvent(ctx, event);
  if (!prepared.ok()) return prepared.error();
  auto payload = envelope(*prepared, std::chrono::system_clock::now());
  if (!payload.ok()) return payload.error();
  {
    std::lock_guard lock(mu_);
    if (closed_) return message::Wrap(kSubmissionFailed, errors::New("telemetry service closed"));
    if (queue_.size() >= kQueueCapacity) return message::Wrap(kSubmissionFailed, errors::New("telemetry queue full"));
    queue_.push_back(Queued{std::move(*payload), feedback});
  }
  queue_cv_.notify_one();
  return nullptr;
}

Result<PreparedEvent> Service::prepareEvent(const Context& ctx, const Event& event) const {
  PreparedEvent p;
  const std::string name = Trim(event.Name);
  if (name.empty()) return Invalid("missing event name");
  auto [info, has_info] = clientcontext::FromContext(ctx);
  if (!has_info) return Invalid("missing client context");

  // Through the JSON text, as the engine encodes it, member by member.
  const nlohmann::json& props = event.Properties.is_null() ? nlohmann::json::object() : event.Properties;
  if (!props.is_object()) return Invalid("properties are not an object");
  auto text = util::SerializeJSON(util::OrderedJSON(props));
  if (!text.ok()) return Invalid(text.error());
  auto decoded = util::ParseJSON(*text);
  if (!decoded.ok()) return Invalid(decoded.error());
  for (const auto& [key, value] : decoded->items()) {
    if (key.size() > kMaxPropertyNameBytes || Trim(key) != key) {
      return Invalid("invalid property name " + util::QuoteText(key));
    }
    if (value.is_number()) {
      p.Measurements[key] = value.get<double>();
      continue;
    }
    std::string s;
    if (value.is_string()) {
      s = value.get<std::string>();
    } else {
      auto compact = util::SerializeJSON(value);
      if (!compact.ok()) return Invalid(compact.error());
      s = *compact;
    }
    p.Properties[key] = CutCodePoints(Trim(s), kMaxPropertyValueCodePoints);
  }
  for (const auto& r : ReservedNames()) {
    p.Properties.erase(r);
    p.Measurements.erase(r);
  }
  if (!info.Version.empty()) p.Properties["version"] = info.Version;
  if (!info.Runtime.empty()) p.Properties["runtime"] = info.Runtime;
  if (!info.UpdateChannel.empty()) p.Properties["updateChannel"] = info.UpdateChannel;
  if (!info.LegacyGUIUUID.empty()) p.Properties["legacyGuiUUID"] = info.LegacyGUIUUID;

  auto id = GetOrCreateUserID(directory_);
  if (!id.ok()) return Error(message::Wrap(kIdentityFailed, id.error()));
  p.UserID = *id;
  const Classification c = Classify(directory_, std::chrono::system_clock::now());

  p.Properties["client"] = info.Client;
  p.Properties["emissionSource"] = "engine";
  p.Properties["userIdSource"] = "engine";
  p.Properties["hostArch"] = HostArch();
  p.Properties["isOrvaneInternal"] = c.IsOrvaneInternal ? "true" : "false";
  p.Properties["isCoreDev"] = c.IsCoreDev ? "true" : "false";
  p.Name = CutCodePoints(name, kMaxEventNameCodePoints);
  p.ClientKind = info.Client;
  p.OperationID = info.OperationID;
  p.OperationName = info.OperationName;
  p.OperationParentID = info.OperationParentID;
  return p;
}

Result<std::string> Service::envelope(const PreparedEvent& event, std::chrono::system_clock::time_point now) const {
  std::string compact_key = key_;
  compact_key.erase(std::remove(compact_key.begin(), compact_key.end(), '-'), compact_key.end());

  std::map<std::string, std::string> tags;
  tags["ai.user.id"] = event.UserID;
  tags["ai.device.osVersion"] = OSVersion();
  if (event.ClientKind == clientcontext::kGUI) tags["ai.device.type"] = "Browser";
  if (!event.OperationID.empty()) tags["ai.operation.id"] = event.OperationID;
  if (!event.OperationName.empty()) tags["ai.operation.name"] = event.OperationName;
  if (!event.OperationParentID.empty()) tags["ai.operation.parentId"] = event.OperationParentID;

  auto object_of = [](const auto& m) {
    util::OrderedJSON o = util::OrderedJSON::object();
    for (const auto& [k, v] : m) o[k] = v;  // std::map: ascending names
    return o;
  };
  util::OrderedJSON base = util::OrderedJSON::object();
  base["ver"] = 2;
  base["name"] = event.Name;
  base["properties"] = object_of(event.Properties);
  base["measurements"] = object_of(event.Measurements);
  util::OrderedJSON data = util::OrderedJSON::object();
  data["baseType"] = "EventData";
  data["baseData"] = std::move(base);
  util::OrderedJSON env = util::OrderedJSON::object();
  env["name"] = "Microsoft.ApplicationInsights." + compact_key + ".Event";
  env["time"] = util::UTCRFC3339(now, util::SecondFraction::kNanos);
  env["iKey"] = key_;
  env["tags"] = object_of(tags);
  env["data"] = std::move(data);
  auto text = util::SerializeJSON(env);
  if (!text.ok()) return Invalid(text.error());
  if (text->size() > kMaxEnvelopeBytes) return Invalid("event exceeds 64 KiB");
  return *text;
}

void Service::processQueue() {
  for (;;) {
    Queued q;
    {
      std::unique_lock lock(mu_);
      queue_cv_.wait(lock, [&] { return closed_ || !queue_.empty() || task_ctx_.Done(); });
      if (task_ctx_.Done()) break;
      if (queue_.empty()) break;  // closed and drained
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    if (Error err = sendWithRetry(q)) {
      logging::ProcessLogger()->WithError(err).Debug("Product event send failed");
    }
  }
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

Error Service::sendWithRetry(const Queued& q) {
  static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(1), std::chrono::seconds(2)};
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && task_ctx_.WaitFor(kWaits[attempt - 1])) return task_ctx_.Err();
    if (!q.feedback && (!enabled_ || !enabled_())) return nullptr;
    last = send_(task_ctx_, q.payload);
    if (!last || !IsRetryable(last)) return last;
  }
  return last;
}

Error Service::Close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  queue_cv_.notify_all();
  // Registered before done_mu_ is held: an ended context runs it at once.
  auto wake = ctx.AfterDone([this] {
    std::lock_guard l(done_mu_);
    done_cv_.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock lock(done_mu_);
    done_cv_.wait(lock, [&] { return done_ || ctx.Done(); });
    drained = done_;
  }
  wake();
  stopTask();
  if (drained) return nullptr;
  return ctx.Err();
}

}  // namespace lumetra::producttelemetry
