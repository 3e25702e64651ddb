#include "korvel/core/workflow.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/json_text.hpp"
#include "korvel/core/overloaded.hpp"

namespace korvel_core {
namespace {

using WC = WorkflowContinuation;
using SC = SerializableContinuation;

// ---------------------------------------------------------------------------------------------
// Iterative destruction
//
// A node's destructor never destroys its children by recursion. The outermost destructor running
// on a thread owns a queue on its own stack; every node destroyed while that queue is active (a
// child popped from the queue, or a shared branch root whose last reference is dropped by it)
// only moves its children into the queue and returns. The stack depth of destroying a tree is
// therefore constant whatever its shape. The thread_local holds only a raw pointer, so nothing
// runs at thread exit. The queue lives on the heap; running out of memory while it grows ends
// the process, as any allocation failure inside a destructor does.
// ---------------------------------------------------------------------------------------------

struct ContinuationDropQueue {
  std::vector<std::unique_ptr<WC>> owned;
  std::vector<std::shared_ptr<const WC>> shared;
};
thread_local ContinuationDropQueue* t_continuation_drops = nullptr;

void detach_children(WC::Node& node, ContinuationDropQueue& queue) {
  auto take = [&queue](std::unique_ptr<WC>& child) {
    if (child) queue.owned.push_back(std::move(child));
  };
  std::visit(Overloaded{
                 [&](WC::Task& t) { take(t.next); },
                 [&](WC::Fork& f) {
                   for (auto& branch : f.branches) {
                     if (branch) queue.shared.push_back(std::move(branch));
                   }
                   f.branches.clear();
                   take(f.join);
                 },
                 [&](WC::Delay& d) { take(d.next); },
                 [&](WC::AwaitSignal& s) { take(s.next); },
             },
             node);
}

struct SerializableDropQueue {
  std::vector<std::unique_ptr<SC>> owned;
};
thread_local SerializableDropQueue* t_serializable_drops = nullptr;

void detach_children(SC::Node& node, SerializableDropQueue& queue) {
  auto take = [&queue](std::unique_ptr<SC>& child) {
    if (child) queue.owned.push_back(std::move(child));
  };
  std::visit(Overloaded{
                 [&](SC::Task& t) { take(t.next); },
                 [&](SC::Fork& f) {
                   for (auto& branch : f.branches) take(branch);
                   f.branches.clear();
                   take(f.join);
                 },
                 [&](SC::Delay& d) { take(d.next); },
                 [&](SC::AwaitSignal& s) { take(s.next); },
             },
             node);
}

// ---------------------------------------------------------------------------------------------
// Structure helpers
// ---------------------------------------------------------------------------------------------

// The child owned by `node` that continues its chain: a fork's join, every other node's next.
const std::unique_ptr<WC>& owned_child(const WC::Node& node) {
  return std::visit(Overloaded{
                        [](const WC::Fork& f) -> const std::unique_ptr<WC>& { return f.join; },
                        [](const auto& n) -> const std::unique_ptr<WC>& { return n.next; },
                    },
                    node);
}
std::unique_ptr<WC>& owned_child(WC::Node& node) {
  return const_cast<std::unique_ptr<WC>&>(owned_child(std::as_const(node)));
}

// A copy of `node` without its owned child; shared branch roots are shared, not copied.
WC::Node copy_without_child(const WC::Node& node) {
  return std::visit(Overloaded{
                        [](const WC::Task& t) -> WC::Node {
                          return WC::Task{t.id, t.timeout, t.retry_policy, t.func, nullptr};
                        },
                        [](const WC::Fork& f) -> WC::Node {
                          return WC::Fork{f.id, f.branches, nullptr};
                        },
                        [](const WC::Delay& d) -> WC::Node {
                          return WC::Delay{d.id, d.duration, nullptr};
                        },
                        [](const WC::AwaitSignal& s) -> WC::Node {
                          return WC::AwaitSignal{s.id, s.signal_name, s.timeout, nullptr};
                        },
                    },
                    node);
}

// Whole milliseconds, the sub-millisecond remainder dropped, modulo 2^64.
std::optional<std::uint64_t> millis_of(const std::optional<Duration>& d) {
  if (!d) return std::nullopt;
  return d->as_millis_wrapping();
}

// The serializable form of `node` without any children.
SC::Node serializable_without_children(const WC::Node& node) {
  return std::visit(
      Overloaded{
          [](const WC::Task& t) -> SC::Node {
            return SC::Task{t.id, millis_of(t.timeout), t.retry_policy, nullptr};
          },
          [](const WC::Fork& f) -> SC::Node {
            return SC::Fork{f.id, {}, nullptr};
          },
          [](const WC::Delay& d) -> SC::Node {
            return SC::Delay{d.id, d.duration.as_millis_wrapping(), nullptr};
          },
          [](const WC::AwaitSignal& s) -> SC::Node {
            return SC::AwaitSignal{s.id, s.signal_name, millis_of(s.timeout), nullptr};
          },
      },
      node);
}

// Depth-first search for the first task named `task_id` whose `get` yields a value. Within one
// chain the first task with the id decides, even without a value; a fork searches its branches in
// order, goes on past a branch that yields nothing, and then continues with its join. `pending`
// holds the chains still to search when the current one yields nothing.
template <class Get>
auto find_task_value(const WC* root, std::string_view task_id, Get get)
    -> decltype(get(std::declval<const WC::Task&>())) {
  std::vector<const WC*> pending;
  const WC* node = root;
  while (true) {
    if (node == nullptr) {
      if (pending.empty()) return nullptr;
      node = pending.back();
      pending.pop_back();
      continue;
    }
    if (const auto* task = std::get_if<WC::Task>(&node->node)) {
      if (task->id == task_id) {
        if (auto value = get(*task)) return value;
        node = nullptr;  // this chain has decided: nothing
        continue;
      }
    } else if (const auto* fork = std::get_if<WC::Fork>(&node->node)) {
      if (fork->join) pending.push_back(fork->join.get());
      for (auto it = fork->branches.rbegin(); it != fork->branches.rend(); ++it) {
        if (*it) pending.push_back(it->get());
      }
      node = nullptr;  // a fork has no next of its own
      continue;
    }
    node = node->next();
  }
}

// ---------------------------------------------------------------------------------------------
// Canonical text
// ---------------------------------------------------------------------------------------------

// A node's own text in the canonical form, appended to `piece`; what follows it is written after.

void append_task(std::string& piece, const SC::Task& t) {
  piece += "T:";
  piece += t.id;
  if (t.timeout_ms) {
    piece += ":t:";
    append_decimal(piece, *t.timeout_ms);
  }
  if (t.retry_policy) {
    const RetryPolicy& p = *t.retry_policy;
    piece += ":r:";
    append_decimal(piece, std::uint64_t{p.max_retries});
    piece += ':';
    append_decimal(piece, static_cast<unsigned __int128>(p.initial_delay.secs) * 1000 +
                              p.initial_delay.nanos / 1'000'000);
    piece += ':';
    piece += format_multiplier_canonical(p.backoff_multiplier);
  }
  piece += ';';
}

void append_delay(std::string& piece, const SC::Delay& d) {
  piece += "D:";
  piece += d.id;
  piece += ':';
  append_decimal(piece, d.duration_ms);
  piece += ';';
}

void append_signal_wait(std::string& piece, const SC::AwaitSignal& s) {
  piece += "S:";
  piece += s.id;
  piece += ':';
  piece += s.signal_name;
  if (s.timeout_ms) {
    piece += ":t:";
    append_decimal(piece, *s.timeout_ms);
  }
  piece += ';';
}

// Each entry is a node whose text (including its chain) is still to be written, or a literal.
using CanonicalItem = std::variant<const SC*, std::string_view>;

// A fork's opening text; its branches, each followed by a comma, the closing bracket and the
// join's chain after "J:" are pushed onto `pending` to be written in that order.
void append_fork(std::string& piece, const SC::Fork& f, std::vector<CanonicalItem>& pending) {
  piece += "F:";
  piece += f.id;
  piece += '[';
  if (f.join) {
    pending.emplace_back(f.join.get());
    pending.emplace_back(std::string_view("J:"));
  }
  pending.emplace_back(std::string_view("]"));
  for (auto it = f.branches.rbegin(); it != f.branches.rend(); ++it) {
    pending.emplace_back(std::string_view(","));
    if (*it) pending.emplace_back(it->get());
  }
}

// Writes the canonical text of the tree rooted at `root` into `sink` piece by piece. `sink` is
// called with string_views that are valid only during the call.
template <class Sink>
void write_canonical(const SC& root, Sink&& sink) {
  std::vector<CanonicalItem> pending;
  std::string piece;
  const SC* node = &root;
  while (true) {
    if (node == nullptr) {
      if (pending.empty()) return;
      CanonicalItem item = pending.back();
      pending.pop_back();
      if (const auto* literal = std::get_if<std::string_view>(&item)) {
        sink(*literal);
      } else {
        node = std::get<const SC*>(item);
      }
      continue;
    }
    piece.clear();
    const SC* next = nullptr;
    std::visit(Overloaded{
                   [&](const SC::Task& t) {
                     append_task(piece, t);
                     next = t.next.get();
                   },
                   [&](const SC::Fork& f) { append_fork(piece, f, pending); },
                   [&](const SC::Delay& d) {
                     append_delay(piece, d);
                     next = d.next.get();
                   },
                   [&](const SC::AwaitSignal& s) {
                     append_signal_wait(piece, s);
                     next = s.next.get();
                   },
               },
               node->node);
    sink(std::string_view(piece));
    node = next;
  }
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
};

// Feeds the canonical text of `node` and everything after it into the SHA-256 state `ctx`. The
// text is buffered in blocks so that a long chain costs few digest updates. Returns false when
// the digest library reports a failure.
bool hash_continuation(const SC& node, EVP_MD_CTX* ctx) {
  constexpr std::size_t kBlock = 8192;
  std::string buffer;
  buffer.reserve(kBlock);
  bool ok = true;
  write_canonical(node, [&](std::string_view piece) {
    buffer.append(piece);
    if (buffer.size() >= kBlock) {
      ok = ok && EVP_DigestUpdate(ctx, buffer.data(), buffer.size()) == 1;
      buffer.clear();
    }
  });
  if (!buffer.empty()) ok = ok && EVP_DigestUpdate(ctx, buffer.data(), buffer.size()) == 1;
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WorkflowContinuation
// ---------------------------------------------------------------------------------------------

WorkflowContinuation::WorkflowContinuation(const WorkflowContinuation& other)
    : node(copy_without_child(other.node)) {
  // Only `next` and `join` are owned, so the owned part of a tree is a single chain: copy it link
  // by link. If an allocation throws, the links made so far are released by `node`'s destructor.
  WC* dst = this;
  for (const WC* src = other.next(); src != nullptr; src = src->next()) {
    auto copy = std::make_unique<WC>(copy_without_child(src->node));
    WC* raw = copy.get();
    owned_child(dst->node) = std::move(copy);
    dst = raw;
  }
}

WorkflowContinuation& WorkflowContinuation::operator=(const WorkflowContinuation& other) {
  if (this != &other) {
    WC copy(other);
    *this = std::move(copy);
  }
  return *this;
}

WorkflowContinuation& WorkflowContinuation::operator=(WorkflowContinuation&& other) noexcept {
  if (this != &other) {
    // `other` may be a node of this very tree: take its content before the old content goes.
    Node incoming = std::move(other.node);
    WC old(std::move(node));  // destroyed iteratively at the end of this scope
    node = std::move(incoming);
  }
  return *this;
}

WorkflowContinuation::~WorkflowContinuation() {
  if (t_continuation_drops != nullptr) {
    detach_children(node, *t_continuation_drops);
    return;
  }
  ContinuationDropQueue queue;
  t_continuation_drops = &queue;
  detach_children(node, queue);
  while (!queue.owned.empty() || !queue.shared.empty()) {
    if (!queue.owned.empty()) {
      std::unique_ptr<WC> child = std::move(queue.owned.back());
      queue.owned.pop_back();
      child.reset();  // its destructor queues its own children
    } else {
      std::shared_ptr<const WC> branch = std::move(queue.shared.back());
      queue.shared.pop_back();
      branch.reset();  // destroys the branch root only if this was its last reference
    }
  }
  t_continuation_drops = nullptr;
}

const std::string& WorkflowContinuation::id() const {
  return std::visit([](const auto& n) -> const std::string& { return n.id; }, node);
}

std::string_view WorkflowContinuation::first_task_id() const {
  const WC* current = this;
  while (const auto* fork = std::get_if<Fork>(&current->node)) {
    if (fork->branches.empty() || !fork->branches.front()) return "unknown";
    current = fork->branches.front().get();
  }
  return current->id();
}

SerializableContinuation WorkflowContinuation::to_serializable() const {
  SC root(serializable_without_children(node));
  // Pairs of a source node whose children are still to be converted and its converted node.
  std::vector<std::pair<const WC*, SC*>> pending{{this, &root}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    auto convert = [&pending](const WC& child) {
      auto converted = std::make_unique<SC>(serializable_without_children(child.node));
      pending.emplace_back(&child, converted.get());
      return converted;
    };
    if (const auto* fork = std::get_if<Fork>(&src->node)) {
      auto& out = std::get<SC::Fork>(dst->node);
      out.branches.reserve(fork->branches.size());
      for (const auto& branch : fork->branches) {
        if (branch) out.branches.push_back(convert(*branch));
      }
      if (fork->join) out.join = convert(*fork->join);
    } else if (const WC* child = src->next()) {
      auto converted = convert(*child);
      std::visit(Overloaded{
                     [](SC::Fork&) {},
                     [&](auto& n) { n.next = std::move(converted); },
                 },
                 dst->node);
    }
  }
  return root;
}

std::optional<Duration> WorkflowContinuation::get_task_timeout(std::string_view task_id) const {
  const Duration* found = find_task_value(this, task_id, [](const Task& t) -> const Duration* {
    return t.timeout ? &*t.timeout : nullptr;
  });
  if (found == nullptr) return std::nullopt;
  return *found;
}

const RetryPolicy* WorkflowContinuation::get_task_retry_policy(std::string_view task_id) const {
  return find_task_value(this, task_id, [](const Task& t) -> const RetryPolicy* {
    return t.retry_policy ? &*t.retry_policy : nullptr;
  });
}

const WorkflowContinuation* WorkflowContinuation::next() const { return owned_child(node).get(); }

// ---------------------------------------------------------------------------------------------
// SerializableContinuation
// ---------------------------------------------------------------------------------------------

SerializableContinuation& SerializableContinuation::operator=(
    SerializableContinuation&& other) noexcept {
  if (this != &other) {
    Node incoming = std::move(other.node);
    SC old(std::move(node));
    node = std::move(incoming);
  }
  return *this;
}

SerializableContinuation::~SerializableContinuation() {
  if (t_serializable_drops != nullptr) {
    detach_children(node, *t_serializable_drops);
    return;
  }
  SerializableDropQueue queue;
  t_serializable_drops = &queue;
  detach_children(node, queue);
  while (!queue.owned.empty()) {
    std::unique_ptr<SC> child = std::move(queue.owned.back());
    queue.owned.pop_back();
    child.reset();
  }
  t_serializable_drops = nullptr;
}

std::string SerializableContinuation::canonical_text() const {
  std::string text;
  write_canonical(*this, [&text](std::string_view piece) { text.append(piece); });
  return text;
}

std::string SerializableContinuation::compute_definition_hash() const {
  // The digest cannot fail for SHA-256 except when the library runs out of memory; that is
  // reported like any other allocation failure.
  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1 ||
      !hash_continuation(*this, digest.ctx)) {
    throw std::bad_alloc();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(digest.ctx, md.data(), &md_len) != 1) throw std::bad_alloc();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0x0f];
  }
  return hex;
}

// ---------------------------------------------------------------------------------------------
// Multiplier text
// ---------------------------------------------------------------------------------------------

std::string format_multiplier_canonical(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  std::string out;
  append_shortest_float(out, value, FloatLayout::kPositional);
  return out;
}

}  // namespace korvel_core
