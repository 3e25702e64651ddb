/*
 * Tests WorkflowSnapshot's JSON form. The writer must produce one canonical text byte for byte,
 * and the reader must accept relaxed variations of it. Malformed input must be refused with exact
 * messages that end in a line and column. The helpers feed one another: bare builds a minimal
 * snapshot, doc, at and with_policy splice fragments into the matching minimal document, and write
 * and read wrap to_json and from_json. Further tests check that the size functions agree with the
 * append functions, that the writer refuses values the reader would reject, and that nesting depth
 * is capped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/json_text.hpp"
#include "korvel/core/snapshot.hpp"

namespace korvel_core {
namespace {

// The whole-second base for the example's instants; kExample's created_at equals it.
constexpr std::int64_t kJan2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z

// The stored form of order-42: fetch done, charge failed once and running again under a deadline.
constexpr std::string_view kExample =
    R"({"instance_id":"order-42","definition_hash":"77ba1157e6fa72a43dcc4b2183e82c59d686d1282037ed2710775033d4c61f0f","state":{"InProgress":{"position":{"AtTask":{"task_id":"charge"}},"completed_tasks":{"fetch":{"task_id":"fetch","output":[57,57,46,53]}},"last_completed_task_id":"fetch"}},"created_at":1767225600,"updated_at":1767225602,"initial_input":[123,34,111,114,100,101,114,34,58,32,52,50,125],"task_deadline":{"task_id":"charge","deadline":"2026-01-01T00:00:33.125Z","timeout_ms":30000},"task_retries":{"charge":{"attempts":1,"policy":{"max_retries":3,"initial_delay":{"secs":1,"nanos":0},"backoff_multiplier":2.0,"max_delay":null},"last_error":"ValueError: card declined","last_failed_worker":null,"next_retry_at":"2026-01-01T00:00:03.100Z"}}})";

// Must match kExample field for field: the first test writes it and compares the text, then reads
// kExample and compares the snapshot.
WorkflowSnapshot example_snapshot() {
  WorkflowSnapshot s;
  s.instance_id = "order-42";
  s.definition_hash = "77ba1157e6fa72a43dcc4b2183e82c59d686d1282037ed2710775033d4c61f0f";
  s.state.kind =
      WorkflowSnapshotState::InProgress{{ExecutionPosition::AtTask{"charge"}},
                                        {{"fetch", TaskResult{"fetch", Bytes::copy_of("99.5")}}},
                                        "fetch"};
  s.created_at = kJan2026;
  s.updated_at = kJan2026 + 2;
  s.initial_input = Bytes::copy_of(R"({"order": 42})");
  // 33 s and 125'000'000 ns past the base, which the writer renders with a three-digit fraction.
  // The last value is the timeout in milliseconds.
  s.task_deadline = TaskDeadline{"charge", {kJan2026 + 33, 125'000'000}, 30'000};
  // The arguments follow the written member order: attempts, policy (max_retries, initial_delay,
  // backoff_multiplier, max_delay), last_error, last_failed_worker, next_retry_at.
  s.task_retries["charge"] = TaskRetryState{1,
                                            RetryPolicy{3, {1, 0}, 2.0f, std::nullopt},
                                            "ValueError: card declined",
                                            std::nullopt,
                                            {kJan2026 + 3, 100'000'000}};
  return s;
}

// A snapshot with the given state and nothing else.
WorkflowSnapshot bare(WorkflowSnapshotState::Kind state) {
  // created_at 1 and updated_at 2 equal the constants doc writes, so write(bare(x)) can be
  // compared directly with doc(...).
  WorkflowSnapshot s;
  s.instance_id = "i";
  s.definition_hash = "h";
  s.state.kind = std::move(state);
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

// gtest evaluates the streamed message only on failure, so error() is read only when to_json
// failed. An empty string is returned then so that the caller's comparisons fail rather than
// crash.
std::string write(const WorkflowSnapshot& s) {
  auto bytes = s.to_json();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
  return bytes ? std::string(bytes->view()) : std::string();
}

// Copies the text into Bytes because from_json takes a byte buffer, not a string view.
std::expected<WorkflowSnapshot, JsonError> read(std::string_view text) {
  return WorkflowSnapshot::from_json(Bytes::copy_of(text));
}

// Returns a sentinel on success so that an exact-message comparison fails with a readable value.
std::string read_error(std::string_view text) {
  auto r = read(text);
  return r ? std::string("(read without error)") : r.error().message;
}

// The example with whitespace, tabs and line breaks around every token.
std::string spaced(std::string_view json) {
  std::string out = " \r\n";
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    out += c;
    if (in_string) {
      // The escaped character is copied as well and skipped, so an escaped quote does not end the
      // string.
      if (c == '\\') out += json[++i];
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (std::string_view("{}[],:").find(c) != std::string_view::npos) {
      out += "\n\t ";
    }
  }
  return out + "\r\n ";
}

// A document around a state value and extra top-level members.
std::string doc(std::string_view state, std::string_view extra = "") {
  return R"({"instance_id":"i","definition_hash":"h","state":)" + std::string(state) +
         R"(,"created_at":1,"updated_at":2)" + std::string(extra) + "}";
}

// A document whose InProgress state stands at `position`.
std::string at(std::string_view position) {
  // Completed tasks are empty and last_completed_task_id is null, so only the position varies
  // between documents.
  return doc(R"({"InProgress":{"position":)" + std::string(position) +
             R"(,"completed_tasks":{},"last_completed_task_id":null}})");
}

// A document with one retry record whose policy is `policy`.
std::string with_policy(std::string_view policy) {
  // A Failed state keeps the document small; the retry record sits under task "t" and only its
  // policy varies.
  return doc(
      R"({"Failed":{"error":"e"}})",
      R"(,"task_retries":{"t":{"attempts":1,"policy":)" + std::string(policy) +
          R"(,"last_error":"x","last_failed_worker":null,"next_retry_at":"2026-01-01T00:00:00Z"}})");
}

TEST(SnapshotJsonTest, WritesTheStoredExampleByteForByte) {
  const WorkflowSnapshot s = example_snapshot();
  const std::string text = write(s);
  EXPECT_EQ(text, kExample);
  // Pins the length too, which keeps the canonical form from drifting without notice.
  EXPECT_EQ(text.size(), 746u);
  auto back = read(kExample);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Reading the canonical text must give back an equal snapshot.
  EXPECT_EQ(*back, s);
}

TEST(SnapshotJsonTest, WriterForms) {
  using S = WorkflowSnapshotState;
  using P = ExecutionPosition;
  // Here an absent initial_input is left out of the text entirely, while an empty one is written
  // as [].
  WorkflowSnapshot no_input = bare(S::InProgress{});
  WorkflowSnapshot empty_input = no_input;
  empty_input.initial_input = Bytes();
  WorkflowSnapshot escapes = bare(S::Failed{std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f é ✓")});
  WorkflowSnapshot signal =
      bare(S::InProgress{{P::AtSignal{"w", "go", std::nullopt, std::nullopt}}, {}, std::nullopt});
  WorkflowSnapshot multiplier = bare(S::Failed{"e"});
  // A 250 ns instant is written with all nine fraction digits. Multiplier 1.5 is written as 1.5,
  // while elsewhere 2.0 keeps its ".0".
  multiplier.task_retries["t"] =
      TaskRetryState{0, RetryPolicy{1, {0, 5}, 1.5f, Duration{7, 0}}, "", "w", {0, 250}};

  struct Case {
    const WorkflowSnapshot& snapshot;
    std::string want;
  };
  const Case cases[] = {
      {no_input,
       doc(R"({"InProgress":{"position":"NotStarted","completed_tasks":{},"last_completed_task_id":null}})")},
      {empty_input,
       doc(R"({"InProgress":{"position":"NotStarted","completed_tasks":{},"last_completed_task_id":null}})",
           R"(,"initial_input":[])")},
      {bare(S::Completed{Bytes::copy_of("42")}), doc(R"({"Completed":{"final_output":[52,50]}})")},
      {escapes, doc(R"({"Failed":{"error":"q\" b\\ \b\t\n\f\r \u0001\u001f )"
                    "\x7f é ✓\"}}")},
      {bare(S::Cancelled{std::nullopt, std::nullopt, {kJan2026, 0}, {}, std::nullopt}),
       doc(R"({"Cancelled":{"reason":null,"cancelled_by":null,"cancelled_at":"2026-01-01T00:00:00Z","completed_tasks":{},"interrupted_at_task":null}})")},
      {signal,
       doc(R"({"InProgress":{"position":{"AtSignal":{"signal_id":"w","signal_name":"go","wake_at":null,"next_task_id":null}},"completed_tasks":{},"last_completed_task_id":null}})")},
      {multiplier,
       doc(R"({"Failed":{"error":"e"}})",
           R"(,"task_retries":{"t":{"attempts":0,"policy":{"max_retries":1,"initial_delay":{"secs":0,"nanos":5},"backoff_multiplier":1.5,"max_delay":{"secs":7,"nanos":0}},"last_error":"","last_failed_worker":"w","next_retry_at":"1970-01-01T00:00:00.000000250Z"}})")},
  };
  // Each expected text must also read back to the same snapshot, so the writer emits nothing the
  // reader rejects.
  for (const auto& c : cases) {
    const std::string text = write(c.snapshot);
    EXPECT_EQ(text, c.want);
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.snapshot) << text;
  }
}

TEST(SnapshotJsonTest, RoundTripsEveryStateAndPosition) {
  using S = WorkflowSnapshotState;
  using P = ExecutionPosition;
  // The keys include non-ASCII and a newline, one task_id differs from its key, and one output
  // holds a NUL and a byte 0xff, so neither keys nor outputs may be treated as plain text.
  const TaskResultMap results = {{"a", {"a", Bytes::copy_of("1")}},
                                 {"b", {"b", Bytes()}},
                                 {"ü\n", {"other id", Bytes::copy_of(std::string("\0\xff", 2))}}};
  const Instant odd{kJan2026 + 7, 123'456'789};
  // Each position is placed in both an InProgress and a Paused snapshot. The delays include an
  // instant before the epoch with a nonzero fraction, and both ends of the instant range.
  const P positions[] = {
      {P::NotStarted{}},
      {P::AtTask{"t"}},
      {P::AtFork{"f", results, odd}},
      {P::AtJoin{"j", results}},
      {P::AtDelay{"d", {-1, 1'000}, Instant::max(), "next"}},
      {P::AtDelay{"d", Instant::min(), odd, std::nullopt}},
      {P::AtSignal{"s", "approve", odd, "next"}},
      {P::AtSignal{"s", "approve", std::nullopt, std::nullopt}},
  };
  std::vector<WorkflowSnapshot> snapshots;
  for (const P& p : positions) {
    snapshots.push_back(bare(S::InProgress{p, results, "a"}));
    snapshots.push_back(
        bare(S::Paused{"r", std::nullopt, Instant::max(), results, p, std::nullopt}));
  }
  snapshots.push_back(bare(S::Completed{Bytes::copy_of("out")}));
  snapshots.push_back(bare(S::Failed{""}));
  snapshots.push_back(bare(S::Cancelled{"r", "me", Instant::min(), results, "t"}));

  // Every field of the snapshot in one of them, multipliers at awkward values included.
  WorkflowSnapshot full = bare(S::Cancelled{std::nullopt, "me", odd, {}, std::nullopt});
  // The largest u64 checks that unsigned integers are written and read without going through a
  // floating-point type.
  full.created_at = std::numeric_limits<std::uint64_t>::max();
  full.initial_input = Bytes::copy_of("in");
  full.task_deadline = TaskDeadline{"t", Instant::min(), std::numeric_limits<std::uint64_t>::max()};
  // The multipliers include a value that decimal cannot hold exactly, negative zero, the largest
  // and the smallest positive float, 2^24, and a negative value. The writer must choose digits
  // that read back to the same float.
  const float multipliers[] = {0.1f,
                               -0.0f,
                               1e-7f,
                               16777216.0f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               -2.5f};
  std::uint32_t k = 0;
  for (const float m : multipliers) {
    // Keys t0 to t6. Odd k has no max_delay and a worker "w", even k the reverse, so both optional
    // shapes are covered.
    full.task_retries["t" + std::to_string(k)] = TaskRetryState{
        std::numeric_limits<std::uint32_t>::max() - k,
        RetryPolicy{k,
                    {std::numeric_limits<std::uint64_t>::max(), 999'999'999},
                    m,
                    k % 2 ? std::optional<Duration>() : Duration{k, k}},
        "err", k % 2 ? std::optional<std::string>("w") : std::nullopt, Instant::max()};
    ++k;
  }
  snapshots.push_back(full);

  for (const auto& s : snapshots) {
    const std::string text = write(s);
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
    EXPECT_EQ(*back, s) << text;
    // The multiplier comes back bit for bit, the sign of zero included.
    for (const auto& [id, r] : s.task_retries) {
      // operator== treats -0.0 and 0.0 as equal, so the sign of zero is checked on its own here.
      EXPECT_EQ(std::signbit(back->task_retries.at(id).policy.backoff_multiplier),
                std::signbit(r.policy.backoff_multiplier));
    }
  }
}

TEST(SnapshotJsonTest, MapsAreWrittenInKeyOrderSoARewriteKeepsTheBytes) {
  using S = WorkflowSnapshotState;
  using P = ExecutionPosition;
  // Byte order puts upper case before lower case, a key before its extensions, non-ASCII last.
  TaskResultMap results;
  // Inserted out of order; the expected text lists them as B, a, ab, b, ü.
  for (const char* key : {"b", "ü", "ab", "a", "B"}) {
    results.insert_or_assign(key, TaskResult{key, Bytes()});
  }
  const std::string in_key_order =
      R"({"B":{"task_id":"B","output":[]},"a":{"task_id":"a","output":[]},"ab":{"task_id":"ab","output":[]},"b":{"task_id":"b","output":[]},"ü":{"task_id":"ü","output":[]}})";
  WorkflowSnapshot s =
      bare(S::Paused{"r", std::nullopt, {kJan2026, 0}, results, {P::AtJoin{"j", results}}, "a"});
  // A byte comparison puts t1 before t10 before t2; there is no numeric ordering.
  for (const char* task : {"t2", "t10", "t1"}) {
    s.task_retries[task] = TaskRetryState{
        1, RetryPolicy{1, {1, 0}, 2.0f, std::nullopt}, "e", std::nullopt, {kJan2026, 0}};
  }
  const std::string text = write(s);
  // The same map appears as completed_tasks and as the join's completed_branches, and both must be
  // sorted.
  EXPECT_NE(text.find(R"("completed_tasks":)" + in_key_order), std::string::npos) << text;
  EXPECT_NE(text.find(R"("completed_branches":)" + in_key_order), std::string::npos) << text;
  EXPECT_LT(text.find(R"("t1":)"), text.find(R"("t10":)")) << text;
  EXPECT_LT(text.find(R"("t10":)"), text.find(R"("t2":)")) << text;
  // Read back into fresh hash tables and written again: the same bytes, every time.
  std::string again = text;
  // Several rounds, so an order that depends on how the hash table was filled would show up as a
  // difference.
  for (int round = 0; round < 3; ++round) {
    auto back = read(again);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    again = write(*back);
    EXPECT_EQ(again, text);
  }
}

TEST(SnapshotJsonTest, ByteArraysReadBackWhateverTheirLengthAndSpacing) {
  // Lengths around the reader's steps (up to two elements in 8 bytes) and batches of steps,
  // values of one width each and mixed, and an array that ends the text (the initial input is
  // the last member written here).
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000};
  // Width 1 yields one-digit values, 2 two-digit, 3 three-digit up to 255, and the default mixes
  // all widths.
  const auto value = [](std::size_t k, int width) -> char {
    switch (width) {
      case 1:
        return static_cast<char>(k % 10);
      case 2:
        return static_cast<char>(10 + k % 90);
      case 3:
        return static_cast<char>(100 + k % 156);
      default:
        return static_cast<char>(k * 97 % 256);
    }
  };
  for (const std::size_t n : lengths) {
    for (int width = 1; width <= 4; ++width) {
      std::string output;
      for (std::size_t k = 0; k < n; ++k) output += value(k, width);
      // The same bytes go into both arrays; initial_input is written last, so its array ends just
      // before the closing brace.
      WorkflowSnapshot s = bare(WorkflowSnapshotState::Completed{Bytes(output)});
      s.initial_input = Bytes(output);
      const std::string text = write(s);
      // Compact, with whitespace everywhere, and with one space halfway through each array.
      std::string one_space = text;
      // For each of the two arrays, one space goes after the comma found at least 2*(n/2)
      // characters past the bracket. With one-digit elements that is about halfway; wider elements
      // move it earlier. A one-element array has no comma inside, so it is skipped.
      for (std::size_t at = 0; (at = one_space.find('[', at)) != std::string::npos; ++at) {
        const std::size_t comma = one_space.find(',', at + 2 * (n / 2));
        if (n > 1) one_space.insert(comma + 1, " ");
      }
      for (const std::string& form : {text, spaced(text), one_space}) {
        auto back = read(form);
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << form;
        EXPECT_EQ(*back, s) << form;
      }
    }
  }
}

// A store measures a value's written form before writing it (whether it will fit a row), so the
// count must be the writer's length exactly: every width of element, one element (no separator)
// and none.
TEST(SnapshotJsonTest, TheByteArraySizeIsTheLengthOfTheWrittenArray) {
  std::string every_value;
  // Every byte value, so elements of one, two and three digits are all written.
  for (int b = 0; b < 256; ++b) every_value += static_cast<char>(b);
  std::vector<std::string> buffers = {"", every_value, every_value + every_value};
  // One-byte buffers cover a single element with no separator, one for each digit width.
  for (int b = 0; b < 256; ++b) buffers.emplace_back(1, static_cast<char>(b));
  for (const std::string& buffer : buffers) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer.size()) + " bytes, first " +
                 (buffer.empty() ? "none" : std::to_string(static_cast<unsigned char>(buffer[0]))));
    std::string written;
    append_json_byte_array(written, Bytes(buffer));
    // The size is computed from the buffer alone and must equal the appended length exactly.
    EXPECT_EQ(json_byte_array_size(Bytes(buffer)), written.size());
  }
}

// A task's error text is cut to fit a row by its stored size, so the count must be the string
// writer's length exactly: each byte alone (escaped, plain, or not UTF-8), a text of them all, a
// character of several bytes, and the empty text.
TEST(SnapshotJsonTest, TheStringSizeIsTheLengthOfTheWrittenString) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // Together with every_byte this includes bytes that are not UTF-8, which to_json refuses, yet
  // the size must still match what append_json_string writes for them.
  std::vector<std::string> texts = {"", every_byte, "\xE2\x82\xAC\"x\\"};
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (const std::string& text : texts) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes, first " +
                 (text.empty() ? "none" : std::to_string(static_cast<unsigned char>(text[0]))));
    std::string written;
    append_json_string(written, text);
    // Each size must equal what append_json_string writes for the same text, including escapes.
    EXPECT_EQ(json_string_size(text), written.size());
  }
}

TEST(SnapshotJsonTest, ByteArrayElementsAreRefusedWhereTheyStand) {
  // Compact elements are read several at a time; one that is not a compact byte must be
  // refused with the message and position of reading element by element, wherever it falls.
  const struct {
    std::string element;
    std::string error;
    // The column is offset from the element's 0-based index. 1 is its first character, 0 the
    // character before it, and for an empty element 1 is the following separator.
    std::size_t column;  // where it is reported, counted from the element's first character
  } cases[] = {
      {"256", "invalid value: integer `256`, expected u8", 3},
      {"1000", "invalid value: integer `1000`, expected u8", 4},
      {"-1", "invalid value: integer `-1`, expected u8", 2},
      {"01", "invalid number", 2},
      {"1.5", "invalid type: floating point `1.5`, expected u8", 3},
      {"2e1", "invalid type: floating point `20.0`, expected u8", 3},
      {"", "expected value", 1},
      {"7 x", "expected `,` or `]`", 3},
      {"[]", "invalid type: sequence, expected u8", 0},
  };
  // Elements of one, two and three digits rotate with the position of the bad element, so it lands
  // at different offsets within the reader's batches.
  const std::string widths[] = {"7", "42", "255", "0", "10", "199"};
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 18; ++at) {
      std::string elements;
      std::size_t start = 0;
      for (std::size_t k = 0; k < 24; ++k) {
        if (k > 0) elements += ',';
        if (k == at) start = elements.size();
        // The bad element replaces one of 24 at index at, from 0 to 17, so at least six valid
        // elements always follow it.
        elements += k == at ? c.element : widths[(k + at) % 6];
      }
      const std::string text = doc(R"({"Completed":{"final_output":[)" + elements + "]}}");
      // No '[' comes before final_output in the document, so this converts the element's index
      // within the array into its index within the whole text.
      start += text.find('[') + 1;
      // The reported column is 1-based and counts the last character read. That is why a 0-based
      // index plus the case's offset gives it.
      EXPECT_EQ(read_error(text), c.error + " at line 1 column " + std::to_string(start + c.column))
          << text;
    }
  }
}

// Instant::min has a zero fraction and is written without one, while Instant::max keeps all nine
// fraction digits.
TEST(SnapshotJsonTest, InstantsAtTheRangeEndsAreWrittenReadably) {
  // Years beyond 0000-9999 carry a sign, so the range ends survive a store and a load.
  WorkflowSnapshot s = bare(WorkflowSnapshotState::Cancelled{
      std::nullopt, std::nullopt, Instant::min(), {}, std::nullopt});
  s.task_deadline = TaskDeadline{"t", Instant::max(), 1};
  const std::string text = write(s);
  EXPECT_NE(text.find(R"("cancelled_at":"-262143-01-01T00:00:00Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("deadline":"+262142-12-31T23:59:59.999999999Z")"), std::string::npos);
  auto back = read(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

// Each refusal names the task key and shows the value, and no text is returned.
TEST(SnapshotJsonTest, WriterRefusesWhatNoReaderTakesBack) {
  const struct {
    float multiplier;
    const char* shown;
  } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "NaN"},
               {std::numeric_limits<float>::infinity(), "inf"},
               {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const auto& c : cases) {
    WorkflowSnapshot s = bare(WorkflowSnapshotState::Failed{"e"});
    s.task_retries["charge"] =
        TaskRetryState{1, RetryPolicy{3, {1, 0}, c.multiplier, {}}, "", {}, {}};
    auto out = s.to_json();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(
        out.error().message,
        std::string("cannot write the retry record of task `charge`: its backoff multiplier ") +
            c.shown + " is not a finite number");
  }
  // Text that is not UTF-8 would be refused by the reader, so it is not written either.
  auto bad_text = bare(WorkflowSnapshotState::Failed{"bad \xff byte"}).to_json();
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().message,
            "cannot write `error`: the text is not valid UTF-8 and would not read back");
}

// Each relaxed text must read to a snapshot equal to the one its canonical text reads to. The
// reader is compared with itself here, not with the writer.
TEST(SnapshotJsonTest, ReadsRelaxedForms) {
  const std::string in_progress_nothing =
      R"({"InProgress":{"position":"NotStarted","completed_tasks":{},"last_completed_task_id":null}})";
  const std::string completed = R"({"Completed":{"final_output":[]}})";
  const std::string retry_tail =
      R"(,"last_error":"x","last_failed_worker":null,"next_retry_at":"2026-01-01T00:00:00Z"}})";
  struct Case {
    std::string relaxed;
    std::string canonical;
  };
  // Struct members may come in any order. Structs and variants may also be arrays of their fields
  // in written order, and absent optional members read as their empty value.
  const Case cases[] = {
      // Top-level members in reverse order, and whitespace around every token.
      {R"({"task_retries":{"charge":{"next_retry_at":"2026-01-01T00:00:03.100Z","last_failed_worker":null,"last_error":"ValueError: card declined","policy":{"max_delay":null,"backoff_multiplier":2.0,"initial_delay":{"nanos":0,"secs":1},"max_retries":3},"attempts":1}},"task_deadline":{"timeout_ms":30000,"deadline":"2026-01-01T00:00:33.125Z","task_id":"charge"},"initial_input":[123,34,111,114,100,101,114,34,58,32,52,50,125],"updated_at":1767225602,"created_at":1767225600,"state":{"InProgress":{"last_completed_task_id":"fetch","completed_tasks":{"fetch":{"output":[57,57,46,53],"task_id":"fetch"}},"position":{"AtTask":{"task_id":"charge"}}}},"definition_hash":"77ba1157e6fa72a43dcc4b2183e82c59d686d1282037ed2710775033d4c61f0f","instance_id":"order-42"})",
       std::string(kExample)},
      {spaced(kExample), std::string(kExample)},
      // Array forms: the snapshot (6, 7 or 8 values), records and variants.
      {R"(["i","h",{"Completed":{"final_output":[]}},1,2,null])", doc(completed)},
      {R"(["i","h",{"Completed":{"final_output":[]}},1,2,[7],["t","2026-01-01T00:00:00Z",5]])",
       doc(completed,
           R"(,"initial_input":[7],"task_deadline":{"task_id":"t","deadline":"2026-01-01T00:00:00Z","timeout_ms":5})")},
      {R"(["i","h",{"Completed":{"final_output":[]}},1,2,null,null,{}])", doc(completed)},
      {doc(R"({"InProgress":[{"AtJoin":["j",{"b":["b",[1,2]]}]},{"t":["t",[3]]},"t"]})"),
       doc(R"({"InProgress":{"position":{"AtJoin":{"join_id":"j","completed_branches":{"b":{"task_id":"b","output":[1,2]}}}},"completed_tasks":{"t":{"task_id":"t","output":[3]}},"last_completed_task_id":"t"}})")},
      {doc(R"({"Failed":["boom"]})"), doc(R"({"Failed":{"error":"boom"}})")},
      {doc(R"({"Cancelled":[null,"me","2026-01-01T00:00:00Z",{},null]})"),
       doc(R"({"Cancelled":{"cancelled_by":"me","cancelled_at":"2026-01-01T00:00:00Z","completed_tasks":{}}})")},
      {at(R"({"AtDelay":["d","2026-01-01T00:00:00Z","2026-01-01T00:00:01Z",null]})"),
       at(R"({"AtDelay":{"delay_id":"d","entered_at":"2026-01-01T00:00:00Z","wake_at":"2026-01-01T00:00:01Z"}})")},
      {at(R"({"AtSignal":{"signal_name":"n","signal_id":"s"}})"),
       at(R"({"AtSignal":{"signal_id":"s","signal_name":"n","wake_at":null,"next_task_id":null}})")},
      {with_policy(R"([3,[1,0],2.0])"),
       with_policy(
           R"({"max_retries":3,"initial_delay":{"secs":1,"nanos":0},"backoff_multiplier":2.0,"max_delay":null})")},
      {with_policy(R"([3,{"nanos":1500000000,"secs":1},2,[0,5]])"),
       with_policy(
           R"({"max_retries":3,"initial_delay":{"secs":2,"nanos":500000000},"backoff_multiplier":2.0,"max_delay":{"secs":0,"nanos":5}})")},
      {with_policy(R"({"max_retries":0,"initial_delay":[0,0],"backoff_multiplier":0.5E+1})"),
       with_policy(R"({"max_retries":0,"initial_delay":[0,0],"backoff_multiplier":5.0})")},
      // NotStarted in its three forms.
      {at(R"({"NotStarted":null})"), at(R"("NotStarted")")},
      {at(R"( { "NotStarted" : null } )"), at(R"("NotStarted")")},
      // Byte buffers as strings, escapes and surrogate pairs decoded to UTF-8.
      {doc(R"({"Completed":{"final_output":"ab"}})"),
       doc(R"({"Completed":{"final_output":[97,98]}})")},
      {doc(R"({"Completed":{"final_output":"\u00e9\ud83d\ude00\n\/"}})"),
       doc(R"({"Completed":{"final_output":[195,169,240,159,152,128,10,47]}})")},
      // Date-times with offsets, short fractions and signed extended years.
      {doc(R"({"Cancelled":{"cancelled_at":"2026-01-01T02:00:00+02:00","completed_tasks":{}}})"),
       doc(R"({"Cancelled":{"cancelled_at":"2026-01-01T00:00:00Z","completed_tasks":{}}})")},
      {doc(R"({"Cancelled":{"cancelled_at":"2026-01-01T00:00:03.1-00:30","completed_tasks":{}}})"),
       doc(R"({"Cancelled":{"cancelled_at":"2026-01-01T00:30:03.100Z","completed_tasks":{}}})")},
      {doc(R"({"Cancelled":{"cancelled_at":"+10000-01-01T00:00:00+00:00","completed_tasks":{}}})"),
       doc(R"({"Cancelled":{"cancelled_at":"+10000-01-01T00:00:00Z","completed_tasks":{}}})")},
      // Absent and null optionals; unknown members of any shape skipped at every level.
      {doc(completed, R"(,"initial_input":null,"task_deadline":null)"), doc(completed)},
      {doc(R"({"InProgress":{"note":{"a":[1,2]},"position":{"AtTask":{"x":null,"task_id":"t"}},"completed_tasks":{"t":{"task_id":"t","?":[{},[],"\"",-1.5e3,true,false],"output":[]}},"last_completed_task_id":null}})",
           R"(,"extra":[[[]]],"more":{"k":{"deep":[null]}})"),
       doc(R"({"InProgress":{"position":{"AtTask":{"task_id":"t"}},"completed_tasks":{"t":{"task_id":"t","output":[]}},"last_completed_task_id":null}})")},
      // Skipped numbers are only checked against the grammar, whatever their magnitude.
      {doc(completed, R"(,"big":1e400,"more":[-1e999,18446744073709551616,-0])"), doc(completed)},
      // A key given twice in a map: the later entry wins; keys may hold escapes.
      {doc(R"({"Paused":{"paused_at":"2026-01-01T00:00:00Z","completed_tasks":{"t":{"task_id":"t","output":[1]},"t":{"task_id":"u","output":[2]}},"position":"NotStarted"}})"),
       doc(R"({"Paused":{"paused_at":"2026-01-01T00:00:00Z","completed_tasks":{"t":{"task_id":"u","output":[2]}},"position":"NotStarted"}})")},
      {R"({"instance_\u0069d":"i","definition_hash":"h","st\u0061te":{"Completed":{"final_output":[]}},"created_at":1,"updated_at":2})",
       doc(completed)},
      // Trailing whitespace after the document.
      {doc(completed) + " \n\t\r\n", doc(completed)},
  };
  // Both sides are read, so a canonical text that fails to read is reported on its own.
  for (const auto& c : cases) {
    auto relaxed = read(c.relaxed);
    auto canonical = read(c.canonical);
    ASSERT_TRUE(relaxed.has_value()) << relaxed.error().message << "\n" << c.relaxed;
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message << "\n" << c.canonical;
    EXPECT_EQ(*relaxed, *canonical) << c.relaxed;
  }
  // Read forms are written back in the one canonical form.
  EXPECT_EQ(write(*read(doc(R"({"Completed":{"final_output":"ab"}})"))),
            doc(R"({"Completed":{"final_output":[97,98]}})"));
}

TEST(SnapshotJsonTest, RefusesMalformedDocumentsWithExactMessages) {
  // A minimal valid state, for documents whose error lies elsewhere.
  const std::string completed = R"({"Completed":{"final_output":[]}})";
  struct Case {
    std::string text;
    // Only the message before " at line" is compared when the expected text carries no position,
    // but a position must still be present.
    std::string error;  // the whole message; without " at line" the position is not checked
  };
  // A raw tab in a string, a missing colon and a key given twice in a struct are refused, although
  // a key given twice in a map is accepted. Integers beyond u64 and -0 are read as floating point
  // and then refused as the wrong type. Exponents too large for a double fail as out of range.
  const Case cases[] = {
      // Positions: the column of the last character read.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"5", "invalid type: integer `5`, expected struct WorkflowSnapshot at line 1 column 1"},
      {"null", "invalid type: null, expected struct WorkflowSnapshot at line 1 column 4"},
      {"\n \"x\"",
       "invalid type: string \"x\", expected struct WorkflowSnapshot at line 2 column 4"},
      {"true", "invalid type: boolean `true`, expected struct WorkflowSnapshot at line 1 column 4"},
      {"{}", "missing field `instance_id` at line 1 column 2"},
      {R"({"instance_id":"a","instance_id":"b"})",
       "duplicate field `instance_id` at line 1 column 32"},
      {R"(["i","h",{"Completed":{"final_output":[]}},1,2])",
       "invalid length 5, expected struct WorkflowSnapshot with 8 elements at line 1 column 47"},
      {R"(["i","h",{"Completed":{"final_output":[]}},1,2,null,null,{},9])",
       "trailing characters at line 1 column 61"},
      {R"(["i","h",{"Completed":{"final_output":[]}},1,2,null,])",
       "trailing comma at line 1 column 53"},
      {doc(completed) + " x", "trailing characters at line 1 column 115"},
      {R"({"instance_id" "i"})", "expected `:` at line 1 column 16"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"instance_id":"i",})", "trailing comma at line 1 column 20"},
      {R"({"instance_id":"abc)", "EOF while parsing a string at line 1 column 19"},
      {R"({"instance_id":"i")", "EOF while parsing an object at line 1 column 18"},
      {R"({"instance_id":"i" "x")", "expected `,` or `}` at line 1 column 20"},
      {R"({"instance_id":nul})", "expected ident at line 1 column 19"},
      // Missing and refused fields.
      {R"({"instance_id":"i","definition_hash":"h","created_at":1,"updated_at":2})",
       "missing field `state`"},
      {doc(completed, R"(,"task_retries":null)"), "invalid type: null, expected a map"},
      {doc(R"({"InProgress":{"completed_tasks":{}}})"), "missing field `position`"},
      {doc(R"({"Paused":{"completed_tasks":{},"position":"NotStarted"}})"),
       "missing field `paused_at`"},
      {doc(R"({"Failed":{"error":null}})"), "invalid type: null, expected a string"},
      // Variants.
      {doc(R"("Completed")"), "invalid type: unit variant, expected struct variant"},
      {doc(R"({"Failed":{"error":"a"},"Completed":{"final_output":[]}})"),
       "expected value at line 1 column 72"},
      {doc(R"({"Running":{}})"),
       "unknown variant `Running`, expected one of `InProgress`, `Completed`, `Failed`, "
       "`Cancelled`, `Paused`"},
      {doc("{}"), "expected value"},
      {doc("null"), "expected value"},
      {doc("[]"), "expected value"},
      {doc("{1:2}"), "invalid type: integer `1`, expected variant identifier"},
      {at(R"("AtTask")"), "invalid type: unit variant, expected struct variant"},
      {at(R"({"NotStarted":1})"), "invalid type: integer `1`, expected unit"},
      {at(R"({"Elsewhere":{}})"),
       "unknown variant `Elsewhere`, expected one of `NotStarted`, `AtTask`, `AtFork`, `AtJoin`, "
       "`AtDelay`, `AtSignal`"},
      {at(R"("Elsewhere")"),
       "unknown variant `Elsewhere`, expected one of `NotStarted`, `AtTask`, `AtFork`, `AtJoin`, "
       "`AtDelay`, `AtSignal`"},
      {at(R"({"AtTask":"t"})"),
       "invalid type: string \"t\", expected struct variant ExecutionPosition::AtTask"},
      // Short arrays name their expected length.
      {doc(R"({"Completed":[]})"),
       "invalid length 0, expected struct variant WorkflowSnapshotState::Completed with 1 element"},
      {doc(R"({"InProgress":{"position":"NotStarted","completed_tasks":{"t":["t"]}}})"),
       "invalid length 1, expected struct TaskResult with 2 elements"},
      {at(R"({"AtDelay":["d","2026-01-01T00:00:00Z","2026-01-01T00:00:01Z"]})"),
       "invalid length 3, expected struct variant ExecutionPosition::AtDelay with 4 elements"},
      {at(R"({"AtTask":["t","u"]})"), "trailing characters"},
      {with_policy("[3,[1,0]]"), "invalid length 2, expected struct RetryPolicy with 4 elements"},
      {doc(completed, R"(,"task_deadline":["t"])"),
       "invalid length 1, expected struct TaskDeadline with 3 elements"},
      // Numbers.
      {doc(R"({"Completed":{"final_output":[1,256]}})"),
       "invalid value: integer `256`, expected u8"},
      {doc(R"({"Completed":{"final_output":[-1]}})"), "invalid value: integer `-1`, expected u8"},
      {doc(R"({"Completed":{"final_output":[01]}})"), "invalid number"},
      {doc(R"({"Completed":{"final_output":[1,]}})"), "trailing comma"},
      {doc(R"({"Completed":{"final_output":{}}})"), "invalid type: map, expected byte array"},
      {R"({"created_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"created_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"created_at":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"created_at":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"created_at":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"created_at":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"created_at":1e999})", "number out of range"},
      {R"({"updated_at":2.})", "invalid number"},
      {with_policy(R"([3,[1,0],null])"), "invalid type: null, expected f32"},
      {with_policy(R"([3,[1,0],1e39])"), "number out of range"},
      {doc(completed,
           R"(,"task_retries":{"t":{"attempts":4294967296,"policy":[0,[0,0],1.0],"last_error":"","next_retry_at":"2026-01-01T00:00:00Z"}})"),
       "invalid value: integer `4294967296`, expected u32"},
      // Durations take exactly their two members.
      {with_policy(R"([3,{"secs":1,"nanos":0,"x":1},2.0])"),
       "unknown field `x`, expected `secs` or `nanos`"},
      {with_policy(R"([3,{"secs":1},2.0])"), "missing field `nanos`"},
      {with_policy(R"([3,{"secs":1,"secs":1,"nanos":0},2.0])"), "duplicate field `secs`"},
      {with_policy(R"([3,[1],2.0])"), "invalid length 1, expected struct Duration"},
      {with_policy(R"([3,[18446744073709551615,1000000000],2.0])"),
       "overflow deserializing Duration"},
      {with_policy(R"([3,null,2.0])"), "invalid type: null, expected struct Duration"},
      // Date-times.
      {doc(R"({"Cancelled":{"cancelled_at":"2026-13-01T00:00:00Z","completed_tasks":{}}})"),
       "input is out of range"},
      {doc(R"({"Cancelled":{"cancelled_at":"2026-01-01","completed_tasks":{}}})"),
       "premature end of input"},
      {doc(R"({"Cancelled":{"cancelled_at":5,"completed_tasks":{}}})"),
       "invalid type: integer `5`, expected an RFC 3339 date-time string"},
      // Strings.
      {"{\"instance_id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {R"({"instance_id":"\x"})", "invalid escape at line 1 column 18"},
      {R"({"instance_id":"\ud800"})", "unexpected end of hex escape"},
      {R"({"instance_id":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {R"({"instance_id":"\udc00"})", "lone leading surrogate in hex escape"},
      {"{\"instance_id\":\"\xff\"}", "invalid unicode code point"},
  };
  // The message must match exactly whenever the expected text includes a position.
  for (const auto& c : cases) {
    const std::string got = read_error(c.text);
    if (c.error.find(" at line ") != std::string::npos) {
      EXPECT_EQ(got, c.error) << c.text;
    } else {
      // Cuts the message at the position suffix so that only the text before it is compared.
      EXPECT_EQ(got.substr(0, got.find(" at line ")), c.error) << c.text;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
}

// The limit is 128 levels, with the top-level object as the first. The error points at the opening
// character of the first level beyond it.
TEST(SnapshotJsonTest, NestingIsBounded) {
  const std::string tail =
      R"(,"instance_id":"i","definition_hash":"h","state":{"Completed":{"final_output":[]}},"created_at":1,"updated_at":2})";
  // Balanced, so the only error such text can cause is its depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The top-level object is the first level; 127 arrays inside an unknown member still read.
  EXPECT_TRUE(read(R"({"x":)" + nested(127) + tail).has_value());
  // Five characters of prefix plus 128 brackets put the 128th bracket, the first level past the
  // limit, at column 133.
  EXPECT_EQ(read_error(R"({"x":)" + nested(128) + tail),
            "recursion limit exceeded at line 1 column 133");
  // Reading stops at the limit, so more nesting reports the same position.
  EXPECT_EQ(read_error(R"({"x":)" + nested(200) + tail),
            "recursion limit exceeded at line 1 column 133");
  std::string objects = R"({"x":)";
  // Each "{\"a\":" adds five characters and one level; the 128th of them, at level 129, starts at
  // column 641.
  for (int k = 0; k < 100'000; ++k) objects += R"({"a":)";
  EXPECT_EQ(read_error(objects), "recursion limit exceeded at line 1 column 641");
  // Deep input where values are typed, and unterminated input, end in an error, not a crash.
  EXPECT_EQ(read_error(std::string(100'000, '[')),
            "invalid type: sequence, expected a string at line 1 column 1");
  // The unknown member is skipped, not typed, so the depth limit is what stops it.
  EXPECT_EQ(read_error(R"({"x":)" + std::string(100'000, '[')),
            "recursion limit exceeded at line 1 column 133");
}

}  // namespace
}  // namespace korvel_core
