/*
 * Keeps a map from random token texts to their expiry times and reference counts behind one shared
 * mutex: lookups take it shared, changes take it exclusively. NewTokenStorage checks the
 * configuration and starts a thread that runs CollectOnce every GCPeriod until the destructor
 * stops it. Generate enters a token; Acquire and Release then bracket a use, and Refresh or a
 * renewing Release moves the sliding expiry, while the absolute one stays as generated. The stop
 * flag has a mutex of its own, so waiting for the next pass holds up no token call.
 */
#include "tessan-agent/privilege/tokens.h"

#include <string_view>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/text.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::privilege {

namespace {

// Go-style duration text of whole hours, minutes and seconds: "24h0m0s".
std::string DurationText(std::chrono::seconds d) {
  // Each cast truncates and the next unit takes the remainder: 3725 s gives 1 h, the remaining 125
  // s give 2 min, and 5 s are left, so "1h2m5s".
  auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  auto s = d - h - m;
  return std::to_string(h.count()) + "h" + std::to_string(m.count()) + "m" + std::to_string(s.count()) + "s";
}

const Error& TTLRangeError() {
  static const Error e = errors::New("TTL out of range (0 < TTL <= " + DurationText(kMaxTTL) + ")");
  return e;
}
const Error& AbsoluteTTLRangeError() {
  static const Error e =
      errors::New("AbsoluteTTL out of range (0 < AbsoluteTTL <= " + DurationText(kMaxAbsoluteTTL) + ")");
  return e;
}
const Error& GCPeriodRangeError() {
  static const Error e = errors::New("GCPeriod out of range (0 < GCPeriod <= " + DurationText(kMaxGCPeriod) + ")");
  return e;
}
const Error& KeyLengthRangeError() {
  static const Error e =
      errors::New("KeyLength out of range (0 < KeyLength <= " + std::to_string(kMaxKeyLength) + ")");
  return e;
}

}  // namespace

Result<std::shared_ptr<TokenStorageImpl>> NewTokenStorage(TokenStorageConfig config) {
  if (config.TTL <= std::chrono::nanoseconds::zero() || config.TTL > kMaxTTL) return TTLRangeError();
  if (config.AbsoluteTTL <= std::chrono::nanoseconds::zero() || config.AbsoluteTTL > kMaxAbsoluteTTL) {
    return AbsoluteTTLRangeError();
  }
  if (config.GCPeriod <= std::chrono::nanoseconds::zero() || config.GCPeriod > kMaxGCPeriod) {
    return GCPeriodRangeError();
  }
  if (config.KeyLength <= 0 || config.KeyLength > kMaxKeyLength) return KeyLengthRangeError();
  // The constructor is private, which rules out make_shared; this function is a friend and can
  // call it directly.
  std::shared_ptr<TokenStorageImpl> s(new TokenStorageImpl());
  s->config = std::move(config);
  // Starts last, since collectLoop reads config at once. The thread gets a raw pointer: a
  // shared_ptr copy would keep the store alive, and the destructor that ends the thread would not
  // run.
  s->gcTask_ = std::thread([p = s.get()] { p->collectLoop(); });
  return s;
}

TokenStorageImpl::~TokenStorageImpl() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // Waits for a pass in progress, so the thread is done with the members before they are
  // destroyed.
  if (gcTask_.joinable()) gcTask_.join();
}

void TokenStorageImpl::collectLoop() {
  std::unique_lock<std::mutex> lock(stopMu_);
  for (;;) {
    // Returns true only when stop_ is set; the end of the period gives false and leads to a pass.
    if (stopCv_.wait_for(lock, config.GCPeriod, [&] { return stop_; })) return;
    // Unlocked during the pass so that the destructor can set stop_ meanwhile; the next wait_for
    // tests it before sleeping.
    lock.unlock();
    CollectOnce();
    lock.lock();
  }
}

// Both comparisons are strict: a token is still valid at the exact instant of its expiry.
bool TokenStorageImpl::expired(const Token& t, TokenClock::time_point now) const {
  return now > t.expiresAt || now > t.absoluteExpAt;
}

// A held token survives its sliding expiry, so that its Release can still renew it; past the
// absolute expiry references no longer protect it.
bool TokenStorageImpl::toBeRemoved(const Token& t, TokenClock::time_point now) const {
  return expired(t, now) && (t.refCount == 0 || now > t.absoluteExpAt);
}

void TokenStorageImpl::CollectOnce() {
  auto now = Now();
  std::vector<std::string> listed;
  {
    // Listing needs only the shared lock, so Validate can run alongside; the exclusive lock is
    // taken only when there is something to remove.
    std::shared_lock<std::shared_mutex> lock(mu);
    for (const auto& [text, t] : tokens) {
      if (toBeRemoved(t, now)) listed.push_back(text);
    }
  }
  if (listed.empty()) return;
  if (BetweenCollectionHalves) BetweenCollectionHalves();
  std::unique_lock<std::shared_mutex> lock(mu);
  // A token renewed or acquired since the listing is tested again and kept.
  size_t removed = 0;
  for (const auto& text : listed) {
    auto it = tokens.find(text);
    if (it == tokens.end() || !toBeRemoved(it->second, now)) continue;
    tokens.erase(it);
    ++removed;
  }
  // Only a pass that removed something reports, so a store emptied by Revoke stays silent. The
  // callback gets its own thread because mu is still held here: called directly, it would deadlock
  // on using the store.
  if (removed > 0 && tokens.empty() && config.OnEmpty) std::thread(config.OnEmpty).detach();
}

Result<std::string> TokenStorageImpl::Generate() {
  std::vector<unsigned char> raw(static_cast<size_t>(config.KeyLength));
  if (Error err = util::FillRandom(raw.data(), raw.size())) {
    return Error(message::Wrap("agent.elevate_privileges.GENERATE_TOKEN_FAILED", err));
  }
  std::string text = util::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::unique_lock<std::shared_mutex> lock(mu);
  // A clash fails instead of replacing the entry, which belongs to another holder.
  if (tokens.count(text)) {
    return Error(message::Wrap("agent.elevate_privileges.GENERATE_TOKEN_FAILED", errors::New("token clash")));
  }
  auto now = Now();
  Token t;
  t.createdAt = now;
  t.modifiedAt = now;
  t.expiresAt = now + std::chrono::duration_cast<TokenClock::duration>(config.TTL);
  t.absoluteExpAt = now + std::chrono::duration_cast<TokenClock::duration>(config.AbsoluteTTL);
  tokens.emplace(text, t);
  return text;
}

bool TokenStorageImpl::Validate(const std::string& token) {
  std::shared_lock<std::shared_mutex> lock(mu);
  auto it = tokens.find(token);
  if (it == tokens.end()) return false;
  return !expired(it->second, Now());
}

Error TokenStorageImpl::Acquire(const std::string& token) {
  std::unique_lock<std::shared_mutex> lock(mu);
  auto it = tokens.find(token);
  if (it == tokens.end()) return errors::New("token not found");
  // Refused even while other references keep the expired token in the map.
  if (expired(it->second, Now())) return errors::New("token expired");
  ++it->second.refCount;
  return nullptr;
}

Error TokenStorageImpl::Refresh(const std::string& token) {
  std::unique_lock<std::shared_mutex> lock(mu);
  auto it = tokens.find(token);
  if (it == tokens.end()) return errors::New("token not found");
  auto now = Now();
  if (expired(it->second, now)) return errors::New("token expired");
  it->second.modifiedAt = now;
  it->second.expiresAt = now + std::chrono::duration_cast<TokenClock::duration>(config.TTL);
  return nullptr;
}

// Expiry is not tested: with a TTL of 5 min, a token held for 10 min and released with renew is
// valid again until minute 15, unless its absolute expiry comes first.
Error TokenStorageImpl::Release(const std::string& token, bool renew) {
  std::unique_lock<std::shared_mutex> lock(mu);
  auto it = tokens.find(token);
  if (it == tokens.end()) return errors::New("token not found");
  // Succeeds without any change, so the count cannot go negative and a surplus release cannot
  // renew.
  if (it->second.refCount <= 0) return nullptr;
  Token t = it->second;
  if (renew) {
    auto now = Now();
    t.modifiedAt = now;
    t.expiresAt = now + std::chrono::duration_cast<TokenClock::duration>(config.TTL);
  }
  --t.refCount;
  it->second = t;
  return nullptr;
}

// Ignores references: a holder's later Release gets "token not found".
void TokenStorageImpl::Revoke(const std::string& token) {
  std::unique_lock<std::shared_mutex> lock(mu);
  tokens.erase(token);
}

void TokenStorageImpl::RevokeAll() {
  std::unique_lock<std::shared_mutex> lock(mu);
  tokens.clear();
}

size_t TokenStorageImpl::Size() {
  std::shared_lock<std::shared_mutex> lock(mu);
  return tokens.size();
}

Result<bool> LinuxChecker::IsPrivileged() const { return ::geteuid() == 0; }

}  // namespace lumetra::privilege
