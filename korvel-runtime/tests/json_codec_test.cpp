/*
 * Checks that JsonCodec agrees with WorkflowSnapshot's own JSON form. Encoding must equal to_json
 * byte for byte, and decoding must give back an equal snapshot. A decode of malformed text must
 * fail with the same message from_json gives. Once a retry record holds a NaN multiplier, encoding
 * fails with a non-empty message.
 */
#include "korvel/runtime/json_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace korvel_runtime {
namespace {

TEST(JsonCodec, RoundTripsASnapshotAndReportsBothSidesFailures) {
  const serialization::json::JsonCodec codec;
  // The snapshot holds both an initial input and one completed task, so the round trip covers
  // both.
  auto snapshot = korvel_core::WorkflowSnapshot::with_initial_input(
      "inst", std::string(64, 'a'), korvel_core::Bytes(std::string("42")));
  snapshot.mark_task_completed("t1", korvel_core::Bytes(std::string("out")));

  auto encoded = codec.encode(snapshot);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(*encoded, *snapshot.to_json());
  auto decoded = codec.decode(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, snapshot);

  auto garbage = codec.decode(korvel_core::Bytes(std::string("{not json")));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message(),
            korvel_core::WorkflowSnapshot::from_json(korvel_core::Bytes(std::string("{not json")))
                .error()
                .message);

  // A multiplier without a JSON form cannot be written.
  snapshot.record_retry("t2", korvel_core::RetryPolicy{1, {}, std::nanf(""), std::nullopt}, "e",
                        std::nullopt);
  auto unwritable = codec.encode(snapshot);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_FALSE(unwritable.error().message().empty());
}

}  // namespace
}  // namespace korvel_runtime
