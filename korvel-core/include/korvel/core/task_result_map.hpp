#pragma once

// The map of finished nodes' results that a snapshot carries.
//
// A snapshot is saved after every step, so its result map is copied once per step by the walk's
// save and again by every load. The map therefore shares its structure between copies: a copy
// takes a reference to the same immutable trie, and a change copies only the path from the root
// to the changed entry (a few nodes of at most 16 slots each), leaving every other node shared.
// Copying costs O(1) and a change O(log n) whatever else is stored, while each copy still behaves
// as a plain value: changing one never changes another.
//
// Thread safety: as for a standard container, one map may be read from several threads at once
// but changed only by one thread with no concurrent readers. Distinct maps that share nodes may be
// read and changed on different threads freely: shared nodes are never changed (reference counts
// are atomic, and a node is changed in place only while this map is its only holder).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/bytes.hpp"

namespace korvel_core {

namespace detail {
// Bits of a key's 64-bit hash that each level of the trie consumes: a node has up to
// 2^kResultTrieChunkBits slots.
inline constexpr unsigned kResultTrieChunkBits = 4;
struct ResultTrieNode;   // a trie node: a bitmap of used slots and the slots themselves
struct ResultTrieEntry;  // one stored key and result, shared between copies once stored
}  // namespace detail

// The output of a finished node, stored under the node's id (a fork branch under its branch id).
struct TaskResult {
  std::string task_id;
  Bytes output;
  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// A map from node id to TaskResult with the interface of an unordered map that callers use. Its
// iteration order is unspecified, and two maps with the same content may iterate differently.
class TaskResultMap {
 public:
  using key_type = std::string;
  using mapped_type = TaskResult;
  using value_type = std::pair<const std::string, TaskResult>;
  using size_type = std::size_t;

  // Entries are reached read-only: a change goes through insert_or_assign, which unshares the
  // path first.
  class const_iterator;
  using iterator = const_iterator;

  TaskResultMap() noexcept = default;
  TaskResultMap(std::initializer_list<value_type> entries);
  TaskResultMap(const TaskResultMap& other) noexcept;
  TaskResultMap(TaskResultMap&& other) noexcept;
  TaskResultMap& operator=(const TaskResultMap& other) noexcept;
  TaskResultMap& operator=(TaskResultMap&& other) noexcept;
  ~TaskResultMap();

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  const_iterator begin() const;
  const_iterator end() const;

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when `key` has no entry.
  const TaskResult& at(std::string_view key) const;

  // Stores `value` under `key`, replacing an earlier entry; true when the key is new. The
  // iterator points at the stored entry.
  std::pair<const_iterator, bool> insert_or_assign(std::string key, TaskResult value);

  // Same keys with equal results, whatever the iteration order.
  friend bool operator==(const TaskResultMap& a, const TaskResultMap& b);

 private:
  using Node = detail::ResultTrieNode;
  using Entry = detail::ResultTrieEntry;

  // The entry of `key`, or null.
  const Entry* lookup(std::string_view key) const;
  // Stores `fresh` (owned from here on), replacing the entry of the same key; true when the key
  // is new.
  bool put(Entry* fresh);
  const_iterator at_entry(const Entry* entry) const;

  // A slot holds a tagged pointer: a child Node (low bit set) or an Entry. The root slot always
  // holds a node, or 0 for an empty map.
  std::uintptr_t root_ = 0;
  size_type size_ = 0;
};

// An entry of the map and the root it was reached from. Advancing walks down from the root along
// the entry's hash again, so the iterator stays two pointers wide however deep the trie is.
class TaskResultMap::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = TaskResultMap::value_type;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = const value_type&;

  const_iterator() = default;

  reference operator*() const;
  pointer operator->() const { return &**this; }
  const_iterator& operator++();
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) {
    return a.entry_ == b.entry_;
  }

 private:
  friend class TaskResultMap;
  const_iterator(const Node* root, const Entry* entry) : root_(root), entry_(entry) {}

  const Node* root_ = nullptr;
  const Entry* entry_ = nullptr;  // null: the end
};

}  // namespace korvel_core
