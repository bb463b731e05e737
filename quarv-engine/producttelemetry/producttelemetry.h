#pragma once
// Product usage events and feedback of graphical front ends, handed to the
// daemon and delivered to the ingestion service in the background.
//
// Every event is labelled with an anonymous user ID and two classification
// flags kept in a per-user telemetry directory. Submission checks the event,
// builds its envelope and puts it on a bounded queue without waiting; one
// sender task delivers the envelopes over HTTPS with retries. Nothing is sent
// unless an ingestion endpoint (https only) and an instrumentation key are
// configured: without them every envelope goes to a sender that drops it.
// Delivery failures are only logged, at debug level, never with the payload.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::producttelemetry {

// ---- identity and classification ----

inline constexpr const char* kUserIDFile = "telemetry-user-id";
inline constexpr const char* kInternalMarkerFile = "orvane-internal-marker";
inline constexpr const char* kCoreDevMarkerFile = "core-developer-marker";
// A core-developer marker counts for this long after it was written.
inline constexpr std::chrono::seconds kCoreDevFreshness{7776000};  // 90 days

// The per-user telemetry directory of this host; fails only when the home
// directory cannot be determined.
Result<std::string> MarkerDirectory();
// The ID stored in `dir`, or a new random one stored there (0600) when the
// file does not exist. A file that cannot be read or holds no valid UUID is
// an error and is left as it is. Safe against other processes doing the
// same: the first creator's ID wins. The folder is a user's: the file is
// found and written as util::UserFile finds one (a link to it is followed
// and stays, a link another user controls is refused, and what root makes
// in a user's folder is that user's).
Result<std::string> GetOrCreateUserID(const std::string& dir);
// Writes the markers whose flag is set (0644 when new) with the user-file
// writer; a false flag removes nothing, and with both false nothing is
// created.
Error Mark(const std::string& dir, bool internal, bool core_dev);

struct Classification {
  bool IsOrvaneInternal = false;
  bool IsCoreDev = false;
};
// Never fails: anything unreadable counts as not set.
Classification Classify(const std::string& dir, std::chrono::system_clock::time_point now);

// ---- delivery ----

// What a caller submits: a name and JSON-like properties (an object).
struct Event {
  std::string Name;
  nlohmann::json Properties = nlohmann::json::object();
};

// Delivers one envelope; an error made by Retryable asks for another
// attempt, any other error is final.
using EnvelopeSender = std::function<Error(const Context&, const std::string& payload)>;
Error Retryable(Error cause);
bool IsRetryable(const Error& err);

// Where envelopes go; both empty by default.
struct DeliverySettings {
  std::string Endpoint;            // https URL, path /v2/track
  std::string InstrumentationKey;  // GUID, 36 characters
};

// The HTTPS sender when both settings are given and the endpoint is an
// https URL; otherwise the sender that accepts and drops every envelope.
EnvelopeSender NewEnvelopeSender(const DeliverySettings& settings);
EnvelopeSender newNoopSender();
// POSTs to `endpoint` with certificate verification (system trust store,
// which honours SSL_CERT_FILE), 5 s per request.
Result<EnvelopeSender> newAzureSender(const std::string& endpoint);

// Maximum queued envelopes and bytes per envelope.
inline constexpr size_t kQueueCapacity = 128;
inline constexpr size_t kMaxEnvelopeBytes = 65536;
inline constexpr size_t kMaxPropertyNameBytes = 150;
inline constexpr size_t kMaxPropertyValueCodePoints = 8192;
inline constexpr size_t kMaxEventNameCodePoints = 1024;

// An event after the checks, before its envelope.
struct PreparedEvent {
  std::string Name;
  std::string UserID;
  std::string ClientKind;
  std::string OperationID, OperationName, OperationParentID;
  std::map<std::string, std::string> Properties;
  std::map<std::string, double> Measurements;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Starts the sender task. `enabled` says whether the user allows usage
  // events now; it is asked afresh for every event and before every attempt.
  static std::shared_ptr<Service> NewService(std::string directory, std::function<bool()> enabled,
                                             EnvelopeSender send, std::string instrumentation_key);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Dropped without error while usage events are not allowed.
  Error SendTelemetryEvent(const Context& ctx, const Event& event);
  // Only "feedback.after-run" and "feedback.insight"; queued whatever the
  // usage preference.
  Error SendFeedbackEvent(const Context& ctx, const Event& event);
  // Stops taking events and waits until the queue is drained or `ctx` ends;
  // then the sender task is cancelled and has stopped. The context's error
  // when it ended first.
  Error Close(const Context& ctx);

  // ---- steps, for tests ----
  Error enqueue(const Context& ctx, const Event& event, bool feedback);
  Result<PreparedEvent> prepareEvent(const Context& ctx, const Event& event) const;
  Result<std::string> envelope(const PreparedEvent& event, std::chrono::system_clock::time_point now) const;

 private:
  Service(std::string directory, std::function<bool()> enabled, EnvelopeSender send, std::string key);
  struct Queued {
    std::string payload;
    bool feedback = false;
  };
  void processQueue();
  Error sendWithRetry(const Queued& q);
  // Ends the sender task and waits for it.
  void stopTask();

  std::string directory_;
  std::function<bool()> enabled_;
  EnvelopeSender send_;
  std::string key_;

  Context task_ctx_ = Context::Background();
  std::function<void()> cancel_task_;

  std::mutex mu_;  // guards closed_ and queue_
  std::condition_variable queue_cv_;
  bool closed_ = false;
  std::deque<Queued> queue_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::once_flag join_once_;
  std::thread task_;
};

}  // namespace lumetra::producttelemetry
