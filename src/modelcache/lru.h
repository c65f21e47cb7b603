// Values kept per path while the path's file keeps its identity; least recently
// used out first once the charged bytes pass the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "modelcache/identity.h"

namespace modelcache {

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t bytes = 0;
  uint64_t entries = 0;
};

template <typename V>
class IdentityLru {
 public:
  explicit IdentityLru(size_t budget_bytes) : budget_(budget_bytes) {}

  size_t budget() const { return budget_; }

  // The value kept for `key` when it was stored under the same identity. A value
  // stored under another identity is dropped: that file was replaced.
  std::optional<V> Get(const std::string& key, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      ++stats_.misses;
      return std::nullopt;
    }
    if (!(it->second->id == id)) {
      Drop(it->second);
      ++stats_.misses;
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    ++stats_.hits;
    return it->second->value;
  }

  // Keeps `value` for `key` under `id`, charged `bytes`; one larger than the whole
  // budget is not kept.
  void Put(const std::string& key, const FileIdentity& id, V value, size_t bytes) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Drop(it->second);
    if (bytes > budget_) return;
    order_.push_front(Entry{key, id, std::move(value), bytes});
    index_[key] = order_.begin();
    stats_.bytes += bytes;
    while (stats_.bytes > budget_) Drop(std::prev(order_.end()));
    stats_.entries = order_.size();
  }

  CacheStats stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  struct Entry {
    std::string key;
    FileIdentity id;
    V value;
    size_t bytes;
  };
  using Iter = typename std::list<Entry>::iterator;

  void Drop(Iter it) {
    stats_.bytes -= it->bytes;
    index_.erase(it->key);
    order_.erase(it);
    stats_.entries = order_.size();
  }

  const size_t budget_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, Iter> index_;
  CacheStats stats_;
};

}  // namespace modelcache
