// Hostile stored documents: whatever the snapshot reader accepts must be written again, read back
// as the same snapshot, and written to the same bytes. A document the reader takes but the
// writer refuses, or whose bytes change from one save to the next, would make a stored instance
// unsaveable or make equal snapshots differ in storage. Crashes, sanitizer reports and endless
// reads are caught by libFuzzer itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"

namespace {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;

// Shows a document in a finding's report; long ones are cut, the input file holds them whole.
void show(const char* label, std::string_view text) {
  constexpr std::size_t kShown = 2000;
  std::fprintf(stderr, "%s (%zu bytes): %.*s%s\n", label, text.size(),
               static_cast<int>(std::min(text.size(), kShown)), text.data(),
               text.size() > kShown ? "..." : "");
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "FINDING (snapshot_json): %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = WorkflowSnapshot::from_json(Bytes::copy_of(std::span(data, size)));
  if (!read) {
    if (read.error().message.empty()) finding("the reader refused the input without a message");
    return 0;
  }

  const auto a = read->to_json();
  if (!a) {
    std::fprintf(stderr, "writer: %s\n", a.error().message.c_str());
    finding("an accepted document cannot be written again");
  }
  const auto again = WorkflowSnapshot::from_json(*a);
  if (!again) {
    show("written", a->view());
    std::fprintf(stderr, "reader: %s\n", again.error().message.c_str());
    finding("the writer's own document is refused by the reader");
  }
  if (!(*again == *read)) {
    show("written", a->view());
    finding("the snapshot read back from the writer's document differs from the one written");
  }
  const auto b = again->to_json();
  if (!b) {
    std::fprintf(stderr, "writer: %s\n", b.error().message.c_str());
    finding("a document read back from the writer cannot be written again");
  }
  if (a->view() != b->view()) {
    show("first write", a->view());
    show("second write", b->view());
    finding("writing the document read back changes its bytes");
  }
  return 0;
}
