#include "korvel/core/task_result_map.hpp"

#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

// A hash array mapped trie. Each node has up to 16 slots, one per 4-bit chunk of the key's 64-bit
// hash at the node's depth; only the used slots are allocated, in chunk order, and a bitmap says
// which chunks they are. A slot holds an entry or a child node. Two keys whose whole hashes agree
// end in a collision node at depth 16, whose slots are plain entries compared by key. The depth is
// therefore at most 17, which bounds every recursion below.
//
// Sharing: nodes and entries carry atomic reference counts. A change walks down from the root and
// replaces every node that another map also holds by a private copy (which then shares the
// node's children), so nothing that a second holder can reach is ever written. A copy takes a
// reference to each slot's target and the replaced version later drops one, so the cost of a
// change is about (slots per node) x (depth): nodes of 16 slots keep it lower than the more
// common 32 at every size that matters here, for one more level on a lookup.

namespace korvel_core {

using Slot = std::uintptr_t;

struct detail::ResultTrieEntry {
  std::atomic<std::uint32_t> refs{1};
  std::uint64_t hash;
  TaskResultMap::value_type value;

  ResultTrieEntry(std::uint64_t h, std::string key, TaskResult result)
      : hash(h), value(std::move(key), std::move(result)) {}
};

struct alignas(alignof(Slot)) detail::ResultTrieNode {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t bitmap = 0;  // chunks in use; 0 in a collision node
  std::uint32_t count = 0;   // slots allocated after the header
  bool collision = false;

  Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
  const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
};

namespace {

using Node = detail::ResultTrieNode;
using Entry = detail::ResultTrieEntry;

constexpr unsigned kChunkBits = detail::kResultTrieChunkBits;
constexpr unsigned kHashBits = 64;

std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The slot index that `hash` takes at the depth whose first bit is `shift` (< kHashBits).
std::uint32_t chunk(std::uint64_t hash, unsigned shift) {
  return static_cast<std::uint32_t>(hash >> shift) & ((1u << kChunkBits) - 1);
}

bool holds_node(Slot slot) { return (slot & 1u) != 0; }
Node* as_node(Slot slot) { return reinterpret_cast<Node*>(slot & ~Slot{1}); }
Entry* as_entry(Slot slot) { return reinterpret_cast<Entry*>(slot); }
Slot slot_of(Node* node) { return reinterpret_cast<Slot>(node) | 1u; }
Slot slot_of(Entry* entry) { return reinterpret_cast<Slot>(entry); }

Node* allocate_node(std::uint32_t count, std::uint32_t bitmap, bool collision) {
  void* memory = ::operator new(sizeof(Node) + count * sizeof(Slot));
  Node* node = new (memory) Node;
  node->bitmap = bitmap;
  node->count = count;
  node->collision = collision;
  return node;
}

// Frees the node itself; what its slots hold is the caller's business.
void free_node(Node* node) {
  node->~ResultTrieNode();
  ::operator delete(node);
}

void retain(Slot slot) {
  if (holds_node(slot)) {
    as_node(slot)->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    as_entry(slot)->refs.fetch_add(1, std::memory_order_relaxed);
  }
}

// Drops one reference; the last one frees the node and releases its slots (bounded depth).
void release(Slot slot) {
  if (holds_node(slot)) {
    Node* node = as_node(slot);
    if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (std::uint32_t i = 0; i < node->count; ++i) release(node->slots()[i]);
    free_node(node);
  } else {
    Entry* entry = as_entry(slot);
    if (entry->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete entry;
  }
}

bool held_alone(const std::atomic<std::uint32_t>& refs) {
  return refs.load(std::memory_order_acquire) == 1;
}

// Holds one reference to a slot's target until released to the structure.
class SlotRef {
 public:
  explicit SlotRef(Slot slot) : slot_(slot) {}
  ~SlotRef() {
    if (slot_ != 0) release(slot_);
  }
  SlotRef(const SlotRef&) = delete;
  SlotRef& operator=(const SlotRef&) = delete;
  Slot get() const { return slot_; }
  Slot take() { return std::exchange(slot_, 0); }
  // Takes over `slot`; the one held before must have been taken.
  void hold(Slot slot) { slot_ = slot; }

 private:
  Slot slot_;
};

// The node that `*link` holds, made private to this map: a node held elsewhere too is replaced
// by a copy that shares its slots' targets.
Node* make_writable(Slot* link) {
  Node* node = as_node(*link);
  if (held_alone(node->refs)) return node;
  Node* copy = allocate_node(node->count, node->bitmap, node->collision);
  for (std::uint32_t i = 0; i < node->count; ++i) {
    copy->slots()[i] = node->slots()[i];
    retain(node->slots()[i]);
  }
  *link = slot_of(copy);
  release(slot_of(node));
  return copy;
}

// Replaces the node in `*link` by a copy with `slot` inserted at `index` and `bit` added to its
// bitmap. The other slots move over when this map held the node alone; otherwise the copy shares
// their targets with the node's other holders.
Node* insert_slot(Slot* link, std::uint32_t index, std::uint32_t bit, Slot slot) {
  Node* node = as_node(*link);
  Node* grown = allocate_node(node->count + 1, node->bitmap | bit, node->collision);
  const Slot* from = node->slots();
  Slot* to = grown->slots();
  for (std::uint32_t i = 0; i < index; ++i) to[i] = from[i];
  to[index] = slot;
  for (std::uint32_t i = index; i < node->count; ++i) to[i + 1] = from[i];
  if (held_alone(node->refs)) {
    free_node(node);
  } else {
    for (std::uint32_t i = 0; i < node->count; ++i) retain(from[i]);
    release(slot_of(node));
  }
  *link = slot_of(grown);
  return grown;
}

// A subtree at depth `shift` holding the entries `a` and `b` (distinct keys), each retained: one
// node per depth where their chunks agree, then a node with both, or a collision node once the
// hash is used up.
Slot pair_subtree(Entry* a, Entry* b, unsigned shift) {
  unsigned split = shift;
  while (split < kHashBits && chunk(a->hash, split) == chunk(b->hash, split)) split += kChunkBits;

  Node* bottom;
  if (split >= kHashBits) {
    bottom = allocate_node(2, 0, /*collision=*/true);
    bottom->slots()[0] = slot_of(a);
    bottom->slots()[1] = slot_of(b);
  } else {
    const std::uint32_t ca = chunk(a->hash, split);
    const std::uint32_t cb = chunk(b->hash, split);
    bottom = allocate_node(2, (1u << ca) | (1u << cb), false);
    bottom->slots()[ca < cb ? 0 : 1] = slot_of(a);
    bottom->slots()[ca < cb ? 1 : 0] = slot_of(b);
  }
  retain(slot_of(a));
  retain(slot_of(b));
  SlotRef subtree(slot_of(bottom));  // released, entries included, if a parent cannot be made
  for (unsigned depth = split; depth > shift;) {
    depth -= kChunkBits;
    Node* parent = allocate_node(1, 1u << chunk(a->hash, depth), false);
    parent->slots()[0] = subtree.take();
    subtree.hold(slot_of(parent));
  }
  return subtree.take();
}

// A position on the way down the trie: a node and one of its slots.
struct Frame {
  const Node* node;
  std::uint32_t slot;
};
// The trie's depth bound: the levels that consume the hash, and one of colliding entries.
constexpr int kMaxDepth = (kHashBits + kChunkBits - 1) / kChunkBits + 1;

// From the slot that frames[depth - 1] names, the first entry at or after it in iteration order
// (depth first, slots in order), or null past the last one.
const Entry* settle(Frame* frames, int depth) {
  while (depth > 0) {
    Frame& top = frames[depth - 1];
    if (top.slot == top.node->count) {
      if (--depth > 0) ++frames[depth - 1].slot;
      continue;
    }
    const Slot slot = top.node->slots()[top.slot];
    if (!holds_node(slot)) return as_entry(slot);
    frames[depth++] = {as_node(slot), 0};
  }
  return nullptr;
}

const Entry* first_entry_from(const Node* root) {
  Frame frames[kMaxDepth];
  frames[0] = {root, 0};
  return settle(frames, 1);
}

// The path from `root` down to `entry` (which it holds), found again by the entry's hash. Returns
// the depth; frames[depth - 1] names the entry's slot.
int path_to(const Node* root, const Entry* entry, Frame* frames) {
  const Node* node = root;
  for (int depth = 0;; ++depth) {
    std::uint32_t index = 0;
    if (node->collision) {
      while (as_entry(node->slots()[index]) != entry) ++index;
    } else {
      const std::uint32_t bit = 1u << chunk(entry->hash, static_cast<unsigned>(depth) * kChunkBits);
      index = static_cast<std::uint32_t>(std::popcount(node->bitmap & (bit - 1)));
    }
    frames[depth] = {node, index};
    const Slot slot = node->slots()[index];
    if (!holds_node(slot)) return depth + 1;
    node = as_node(slot);
  }
}

const Entry* entry_after(const Node* root, const Entry* entry) {
  Frame frames[kMaxDepth];
  const int depth = path_to(root, entry, frames);
  ++frames[depth - 1].slot;
  return settle(frames, depth);
}

Entry* make_entry(std::string key, TaskResult value) {
  const std::uint64_t h = hash_of(key);
  return new Entry(h, std::move(key), std::move(value));
}

}  // namespace

// ---- copies ------------------------------------------------------------------------------------

TaskResultMap::TaskResultMap(std::initializer_list<value_type> entries) {
  for (const value_type& entry : entries) {
    if (!contains(entry.first)) insert_or_assign(entry.first, entry.second);
  }
}

TaskResultMap::TaskResultMap(const TaskResultMap& other) noexcept
    : root_(other.root_), size_(other.size_) {
  if (root_ != 0) retain(root_);
}

TaskResultMap::TaskResultMap(TaskResultMap&& other) noexcept
    : root_(std::exchange(other.root_, 0)), size_(std::exchange(other.size_, 0)) {}

TaskResultMap& TaskResultMap::operator=(const TaskResultMap& other) noexcept {
  if (other.root_ != 0) retain(other.root_);
  if (root_ != 0) release(root_);
  root_ = other.root_;
  size_ = other.size_;
  return *this;
}

TaskResultMap& TaskResultMap::operator=(TaskResultMap&& other) noexcept {
  if (this == &other) return *this;
  if (root_ != 0) release(root_);
  root_ = std::exchange(other.root_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

TaskResultMap::~TaskResultMap() {
  if (root_ != 0) release(root_);
}

// ---- lookups -----------------------------------------------------------------------------------

TaskResultMap::const_iterator TaskResultMap::begin() const {
  if (root_ == 0) return end();
  return at_entry(first_entry_from(as_node(root_)));
}

TaskResultMap::const_iterator TaskResultMap::end() const { return const_iterator(); }

TaskResultMap::const_iterator TaskResultMap::at_entry(const Entry* entry) const {
  return entry == nullptr ? end() : const_iterator(as_node(root_), entry);
}

const TaskResultMap::Entry* TaskResultMap::lookup(std::string_view key) const {
  if (root_ == 0) return nullptr;
  const std::uint64_t h = hash_of(key);
  const Node* node = as_node(root_);
  for (unsigned shift = 0;; shift += kChunkBits) {
    Slot slot;
    if (node->collision) {
      std::uint32_t index = 0;
      while (index < node->count && as_entry(node->slots()[index])->value.first != key) ++index;
      if (index == node->count) return nullptr;
      slot = node->slots()[index];
    } else {
      const std::uint32_t bit = 1u << chunk(h, shift);
      if ((node->bitmap & bit) == 0) return nullptr;
      slot = node->slots()[std::popcount(node->bitmap & (bit - 1))];
    }
    if (holds_node(slot)) {
      node = as_node(slot);
      continue;
    }
    const Entry* entry = as_entry(slot);
    return entry->hash == h && entry->value.first == key ? entry : nullptr;
  }
}

TaskResultMap::const_iterator TaskResultMap::find(std::string_view key) const {
  return at_entry(lookup(key));
}

bool TaskResultMap::contains(std::string_view key) const { return lookup(key) != nullptr; }

const TaskResult& TaskResultMap::at(std::string_view key) const {
  const Entry* entry = lookup(key);
  if (entry == nullptr) throw std::out_of_range("TaskResultMap::at: no entry for the key");
  return entry->value.second;
}

bool operator==(const TaskResultMap& a, const TaskResultMap& b) {
  if (a.root_ == b.root_) return true;
  if (a.size_ != b.size_) return false;
  for (const auto& [key, result] : a) {
    auto other = b.find(key);
    if (other == b.end() || !(other->second == result)) return false;
  }
  return true;
}

// ---- changes -----------------------------------------------------------------------------------

std::pair<TaskResultMap::const_iterator, bool> TaskResultMap::insert_or_assign(std::string key,
                                                                               TaskResult value) {
  Entry* fresh = make_entry(std::move(key), std::move(value));
  const bool added = put(fresh);
  return {at_entry(fresh), added};
}

bool TaskResultMap::put(Entry* fresh) {
  // Until it is linked in, `owned` frees the new entry if an allocation fails; the map is then
  // unchanged in content (a private copy of a node holds what the shared one did).
  SlotRef owned(slot_of(fresh));
  const std::uint64_t h = fresh->hash;
  const std::string& key = fresh->value.first;
  if (root_ == 0) {
    Node* root = allocate_node(1, 1u << chunk(h, 0), false);
    root->slots()[0] = owned.take();
    root_ = slot_of(root);
    ++size_;
    return true;
  }

  Slot* link = &root_;
  for (unsigned shift = 0;; shift += kChunkBits) {
    Node* node = as_node(*link);
    std::uint32_t index;
    std::uint32_t bit = 0;
    if (node->collision) {
      for (index = 0; index < node->count; ++index) {
        if (as_entry(node->slots()[index])->value.first == key) break;
      }
    } else {
      bit = 1u << chunk(h, shift);
      index = static_cast<std::uint32_t>(std::popcount(node->bitmap & (bit - 1)));
    }
    if (node->collision ? index == node->count : (node->bitmap & bit) == 0) {
      insert_slot(link, index, bit, owned.get());
      owned.take();
      ++size_;
      return true;
    }

    node = make_writable(link);
    Slot& slot = node->slots()[index];
    if (holds_node(slot)) {
      link = &slot;
      continue;
    }
    Entry* existing = as_entry(slot);
    if (existing->hash == h && existing->value.first == key) {
      slot = owned.take();
      release(slot_of(existing));
      return false;
    }
    // Two keys meet in one slot: both move one level down. The subtree retains both entries, so
    // the slot's own reference to `existing` and the new entry's first reference are dropped.
    slot = pair_subtree(existing, fresh, shift + kChunkBits);
    release(slot_of(existing));
    release(owned.take());
    ++size_;
    return true;
  }
}

// ---- iteration ---------------------------------------------------------------------------------

TaskResultMap::const_iterator::reference TaskResultMap::const_iterator::operator*() const {
  return entry_->value;
}

TaskResultMap::const_iterator& TaskResultMap::const_iterator::operator++() {
  entry_ = entry_after(root_, entry_);
  return *this;
}

}  // namespace korvel_core
