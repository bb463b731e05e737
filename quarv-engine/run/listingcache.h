#pragma once
// Entries by key, as the caches that listings keep use them: each listing
// looks its runs up (from several threads in a large store), and afterwards
// drops the entries of runs it no longer saw. The entries are spread over
// shards, each behind its own mutex, so that the threads of one listing
// seldom wait for each other.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lumetra::run {

template <typename Entry>
class ListingCache {
 public:
  // Calls f(entry) with the entry of `key` (null when there is none) while
  // its shard is locked, and gives what f returns.
  template <typename F>
  auto Find(const std::string& key, F&& f) const {
    const Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    return std::invoke(std::forward<F>(f), it == shard.entries.end() ? nullptr : &it->second);
  }

  void Put(const std::string& key, Entry entry) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    shard.entries.insert_or_assign(key, std::move(entry));
  }

  // Keeps only the entries of `keys` (those a full listing saw).
  void Retain(const std::vector<std::string>& keys) {
    const std::unordered_set<std::string_view> keep(keys.begin(), keys.end());
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        it = keep.count(it->first) ? std::next(it) : shard.entries.erase(it);
      }
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      n += shard.entries.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
  const Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace lumetra::run
