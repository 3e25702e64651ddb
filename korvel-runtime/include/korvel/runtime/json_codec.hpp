#pragma once

#include <expected>
#include <string>
#include <utility>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"

namespace korvel_runtime::serialization::json {

// The failure of the snapshot codec: the writer's or reader's message, whole. Owned and movable
// between threads.
class CodecError {
 public:
  explicit CodecError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// The codec through which a durable store turns a snapshot into the bytes it stores and back,
// in the snapshot's JSON form. Stateless: any instance may be used from any thread.
class JsonCodec {
 public:
  // The snapshot's compact JSON document.
  std::expected<korvel_core::Bytes, CodecError> encode(
      const korvel_core::WorkflowSnapshot& snapshot) const;
  // The snapshot that a stored document describes.
  std::expected<korvel_core::WorkflowSnapshot, CodecError> decode(
      const korvel_core::Bytes& data) const;
};

}  // namespace korvel_runtime::serialization::json
