#include "korvel/core/branch_results.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel_core {
namespace {

Bytes bytes(std::initializer_list<unsigned char> values) {
  return Bytes(std::string(values.begin(), values.end()));
}

TEST(JoinInput, ExactTextForm) {
  EXPECT_EQ(encode_join_input({}), "[]");

  const std::string two = encode_join_input({{"a", bytes({0x31, 0x32})}, {"b", Bytes()}});
  EXPECT_EQ(two, R"([["a",[49,50]],["b",[]]])");
  EXPECT_EQ(two.size(), 24u);

  // Quote, backslash, short escapes, \u00xx for other control bytes; slash, 0x7F and non-ASCII
  // bytes are copied as they are.
  const std::string id = std::string("q\"x\\y\n") + '\x01' + "\b\t\f\r\x1f/\x7f\xc3\xa9";
  EXPECT_EQ(encode_join_input({{id, bytes({0x00, 0xFF})}}),
            "[[\"q\\\"x\\\\y\\n\\u0001\\b\\t\\f\\r\\u001f/\x7f\xc3\xa9\",[0,255]]]");
}

TEST(JoinInput, DecodeTakesBackWhatTheWriterWrites) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const NamedBranchResults results = {
      {"a", bytes({0x31, 0x32})},
      {"b", Bytes()},
      {"q\"x\\y\n\x01/\x7f\xc3\xa9", Bytes(every_byte)},
      {"a", bytes({7})},  // a repeated id stays a pair of its own
  };
  EXPECT_EQ(decode_join_input(encode_join_input(results)), results);
}

TEST(JoinInput, DecodeReadsTheRelaxedForms) {
  struct Case {
    const char* name;
    std::string json;
    std::string output;  // of the single branch "a"
  };
  const Case cases[] = {
      {"whitespace everywhere", " \n[ [ \"a\" , [ 9 , 49 ] ] ]\t\r\n", "\t1"},
      {"output as a string", R"([["a","x\u00e9\n"]])", "x\xc3\xa9\n"},
      {"raw bytes of a string are kept", "[[\"a\",\"\xff\xc3\"]]", "\xff\xc3"},
      {"escaped pair", R"([["a","\ud83d\ude00"]])", "\xf0\x9f\x98\x80"},
      // Lone surrogates keep their three-byte form, so the output's UTF-8 check fails there.
      {"lone leading surrogate", R"([["a","\ud800x"]])", "\xed\xa0\x80x"},
      {"leading surrogate before another escape", R"([["a","\ud800\u0078"]])", "\xed\xa0\x80x"},
      {"lone trailing surrogate", R"([["a","\udc00"]])", "\xed\xb0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_join_input(c.json);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (NamedBranchResults{{"a", Bytes(c.output)}}));
  }
}

TEST(JoinInput, DecodeRefusesEveryOtherShape) {
  const std::string cases[] = {
      "",
      " ",
      "[]",  // no pair at all
      "{}",
      R"([["a",[256]]])",         // beyond a byte
      R"([["a",[-1]]])",          // sign
      R"([["a",[1.0]]])",         // fraction
      R"([["a",[1e1]]])",         // exponent
      R"([["a",[01]]])",          // leading zero
      R"([["a",[1,]]])",          // trailing comma
      R"([["a",[1]],])",          // trailing comma between pairs
      R"([["a",[1],3]])",         // three elements
      R"([["a"]])",               // one element
      R"([[1,[2]]])",             // id not a string
      R"([["\ud800",[1]]])",      // id with a lone surrogate
      "[[\"\xff\",[1]]]",         // id not UTF-8
      R"([["a","\ud800\u12"]])",  // broken escape after a leading surrogate
      R"([["a","x]])",            // unterminated string
      R"([["a",[1]]]x)",          // trailing characters
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(decode_join_input(json).has_value());
  }
}

}  // namespace
}  // namespace korvel_core
