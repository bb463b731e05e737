#pragma once
// Privilege proof tokens: random texts the agent hands out on a successful
// elevation and accepts on calls marked privileged. Each token has a sliding
// lifetime renewed by the calls that use it and a hard one counted from its
// generation; a collection task removes expired tokens and reports when that
// leaves the store empty.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "quarv-engine/errors/errors.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::privilege {

using TokenClock = std::chrono::system_clock;

struct TokenStorageConfig {
  std::chrono::nanoseconds TTL{0};
  std::chrono::nanoseconds AbsoluteTTL{0};
  std::chrono::nanoseconds GCPeriod{0};
  int KeyLength = 0;
  std::function<void()> OnEmpty;
};

struct Token {
  TokenClock::time_point createdAt;
  TokenClock::time_point modifiedAt;
  TokenClock::time_point expiresAt;
  TokenClock::time_point absoluteExpAt;
  int refCount = 0;
};

class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual Error Acquire(const std::string& token) = 0;
  virtual Result<std::string> Generate() = 0;
  virtual Error Refresh(const std::string& token) = 0;
  virtual Error Release(const std::string& token, bool renew) = 0;
  virtual void Revoke(const std::string& token) = 0;
  virtual void RevokeAll() = 0;
  virtual bool Validate(const std::string& token) = 0;
  // Number of tokens held (expired ones not yet collected included).
  virtual size_t Size() = 0;
};

class TokenStorageImpl final : public TokenStorage {
 public:
  ~TokenStorageImpl() override;

  Error Acquire(const std::string& token) override;
  Result<std::string> Generate() override;
  // Restarts the token's sliding lifetime; "token not found", "token expired".
  Error Refresh(const std::string& token) override;
  Error Release(const std::string& token, bool renew) override;
  void Revoke(const std::string& token) override;
  void RevokeAll() override;
  bool Validate(const std::string& token) override;
  size_t Size() override;

  // One collection pass at the clock's current time.
  void CollectOnce();

  // Replaceable for tests: the current time, and an action run between the
  // listing and the removal halves of a collection pass.
  std::function<TokenClock::time_point()> Now = [] { return TokenClock::now(); };
  std::function<void()> BetweenCollectionHalves;

 private:
  friend Result<std::shared_ptr<TokenStorageImpl>> NewTokenStorage(TokenStorageConfig config);
  TokenStorageImpl() = default;
  void collectLoop();
  bool expired(const Token& t, TokenClock::time_point now) const;
  bool toBeRemoved(const Token& t, TokenClock::time_point now) const;

  TokenStorageConfig config;
  std::map<std::string, Token> tokens;
  std::shared_mutex mu;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread gcTask_;
};

inline constexpr std::chrono::hours kMaxTTL{24};
inline constexpr std::chrono::hours kMaxAbsoluteTTL{24};
inline constexpr std::chrono::hours kMaxGCPeriod{1};
inline constexpr int kMaxKeyLength = 1024;

// Checks TTL, AbsoluteTTL, GCPeriod and KeyLength in that order and fails
// with the first range message that applies; otherwise starts the store's
// collection task.
Result<std::shared_ptr<TokenStorageImpl>> NewTokenStorage(TokenStorageConfig config);

// Privileged: the effective user id is 0. Never fails.
class LinuxChecker final : public systeminfo::PrivilegeChecker {
 public:
  Result<bool> IsPrivileged() const override;
};

}  // namespace lumetra::privilege
