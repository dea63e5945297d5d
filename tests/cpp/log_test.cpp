/*
 * Checks the logging facade through one capturing sink that the whole test process shares. Events
 * and spans render their message and fields, in call order, into a single record each. Trace-level
 * sites produce no records at all, and a second sink cannot replace the one already installed.
 * Each test clears the shared records first, because other test files write to the same sink.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "capturing_sink.h"
#include "support/log.h"

namespace vornik::pre_processor::log {
namespace {

using testing::CapturingSink;

// One sink per process, shared with every other test file.
CapturingSink& test_sink() {
  CapturingSink& sink = testing::capturing_sink();
  EXPECT_TRUE(testing::installed());
  return sink;
}

constexpr Site kDebugSite{Level::Debug, "vornik_preprocessing::pre_processor::test", "src/pre_processor/test.cpp", 42};
constexpr Site kTraceSite{Level::Trace, "vornik_preprocessing::pre_processor::test", "src/pre_processor/test.cpp", 7};

TEST(LogFacade, EventsAndSpansRenderFieldsInOrder) {
  CapturingSink& sink = test_sink();
  sink.records.clear();
  // A field holding an empty optional is left out of the rendered text entirely, which is why
  // "skipped" never appears in the expected message.
  const std::optional<std::uint64_t> empty;
  event(kDebugSite, "Using sequential tokenization", field("num_texts", std::size_t{3}),
        field("ok", true), field("skipped", empty), field("name", quoted("a\"b\n")), field("p", raw("P { x: 1 }")),
        field("f", 0.1f));
  { Span span(kDebugSite, "tokenize", field("num_texts", 5u), field("use_parallel", false)); }
  { Span span(kDebugSite, "no_fields"); }
  { Span span(kDebugSite, "empty_fields", field("x", empty)); }
  ASSERT_EQ(sink.records.size(), 4u);
  // quoted() escapes the embedded quote and newline, raw() is pasted verbatim with its spaces, and
  // 0.1f prints as 0.1 rather than its full binary expansion.
  EXPECT_EQ(sink.records[0].message,
            "Using sequential tokenization num_texts=3 ok=true name=\"a\\\"b\\n\" p=P { x: 1 } f=0.1");
  EXPECT_EQ(sink.records[0].file, "src/pre_processor/test.cpp");
  EXPECT_EQ(sink.records[0].line, 42u);
  // A span renders as its name, a semicolon, then its fields; with fields present it keeps the
  // site's own target.
  EXPECT_EQ(sink.records[1].message, "tokenize; num_texts=5 use_parallel=false");
  EXPECT_EQ(sink.records[1].target, "vornik_preprocessing::pre_processor::test");
  // A span without any field value goes to the span-lifecycle target.
  EXPECT_EQ(sink.records[2].message, "no_fields;");
  EXPECT_EQ(sink.records[2].target, kSpanTarget);
  // The span whose only field is empty counts as having no field values, so it also goes to
  // kSpanTarget.
  EXPECT_EQ(sink.records[3].target, kSpanTarget);
}

TEST(LogFacade, TraceRecordsAreNeverProduced) {
  CapturingSink& sink = test_sink();
  sink.records.clear();
  event(kTraceSite, "hidden", field("n", 1));
  { Span span(kTraceSite, "count_ngrams", field("num_tokens", 1)); }
  EXPECT_TRUE(sink.records.empty());
}

TEST(LogFacade, SecondSinkIsRefused) {
  test_sink();
  // Refusal leaves the first sink in place: sink() still points at the shared capturing sink.
  EXPECT_FALSE(set_sink(std::make_unique<CapturingSink>()));
  EXPECT_EQ(sink(), &test_sink());
}

}  // namespace
}  // namespace vornik::pre_processor::log
