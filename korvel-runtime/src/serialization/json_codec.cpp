/*
 * Turns a workflow snapshot into JSON bytes and back through the snapshot's own to_json and
 * from_json, rewrapping any failure as a CodecError.
 */
#include "korvel/runtime/json_codec.hpp"

namespace korvel_runtime::serialization::json {

std::expected<korvel_core::Bytes, CodecError> JsonCodec::encode(
    const korvel_core::WorkflowSnapshot& snapshot) const {
  auto document = snapshot.to_json();
  // Only the failure's message is carried into the CodecError; decode does the same.
  if (!document) return std::unexpected(CodecError(std::move(document.error().message)));
  return std::move(*document);
}

std::expected<korvel_core::WorkflowSnapshot, CodecError> JsonCodec::decode(
    const korvel_core::Bytes& data) const {
  auto snapshot = korvel_core::WorkflowSnapshot::from_json(data);
  if (!snapshot) return std::unexpected(CodecError(std::move(snapshot.error().message)));
  return std::move(*snapshot);
}

}  // namespace korvel_runtime::serialization::json
