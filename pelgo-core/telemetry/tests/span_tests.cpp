/*
 * Checks how spans made through TelemetrySpan, create_child_span and add_span reach a span
 * processor: parentage, links, status, end times and sharing across threads. The Spans fixture
 * installs a global provider that feeds an in-memory processor, so the spans a test starts land in
 * its vector once they end. Tests therefore end their spans first and look them up by name
 * afterwards. The last two cases do without the fixture: one runs under the no-op provider, the
 * other formats errors.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sdk/trace.hpp"
#include "telemetry_span.hpp"

using namespace telemetry;

namespace {

class CollectingProcessor final : public sdk::SpanProcessor {
 public:
  void on_end(sdk::SpanData span) override {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
  }
  sdk::ExportResult force_flush() override { return {}; }
  sdk::ExportResult shutdown() override { return {}; }
  void set_resource(std::shared_ptr<const sdk::Resource>) override {}

  std::vector<sdk::SpanData> spans() {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  // Returns the first collected span with this name, or null. The pointer aims into spans_ and
  // outlives the lock, so look spans up only when no further span will end: another push_back may
  // reallocate the vector.
  const sdk::SpanData* find(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (auto& s : spans_)
      if (s.name == name) return &s;
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<sdk::SpanData> spans_;
};

class Spans : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk::set_global_tracer_provider(
        std::make_shared<sdk::SdkTracerProvider>(std::vector<std::shared_ptr<sdk::SpanProcessor>>{collected}));
  }
  void TearDown() override { sdk::set_global_tracer_provider(sdk::noop_tracer_provider()); }

  // Built with the fixture object, before SetUp() hands it to the provider; googletest makes a new
  // fixture for each test, so no spans carry over.
  std::shared_ptr<CollectingProcessor> collected = std::make_shared<CollectingProcessor>();
};

TEST_F(Spans, ChildBelongsToTheRootAndTheRootLinksToEachChildInOrder) {
  auto root = TelemetrySpan::start_root("root");
  auto first = create_child_span(root, "send_command");
  auto second = create_child_span(root, "send_batch");
  ASSERT_TRUE(first && second);
  end_span(*first);
  end_span(*second);
  end_span(root);

  const auto* r = collected->find("root");
  const auto* a = collected->find("send_command");
  const auto* b = collected->find("send_batch");
  ASSERT_TRUE(r && a && b);
  EXPECT_EQ(r->parent_span_id, 0u);
  EXPECT_TRUE(r->context.trace_id.valid());
  EXPECT_NE(r->context.span_id, 0u);
  EXPECT_EQ(r->scope.name, "quelmo_pelgo");
  EXPECT_FALSE(r->scope.version.has_value());
  for (const auto* child : {a, b}) {
    EXPECT_EQ(child->context.trace_id, r->context.trace_id);
    EXPECT_EQ(child->parent_span_id, r->context.span_id);
    EXPECT_NE(child->context.span_id, r->context.span_id);
    EXPECT_EQ(child->scope.name, "quelmo_pelgo");
    EXPECT_EQ(child->kind, sdk::SpanKind::Internal);
  }
  ASSERT_EQ(r->links.size(), 2u);
  EXPECT_EQ(r->links[0].context.span_id, a->context.span_id);
  EXPECT_EQ(r->links[0].context.trace_id, a->context.trace_id);
  EXPECT_TRUE(r->links[0].attributes.empty());
  EXPECT_EQ(r->links[1].context.span_id, b->context.span_id);
}

TEST_F(Spans, StatusAndEnd) {
  auto root = TelemetrySpan::start_root("root");
  auto ok = *create_child_span(root, "ok");
  auto empty = *create_child_span(root, "empty");
  auto failed = *create_child_span(root, "failed");
  // An absent message means Ok; a present one means Error, even when it is empty.
  set_span_status(ok, std::nullopt);
  set_span_status(empty, "");
  set_span_status(failed, "WRONGTYPE Operation against a key");
  const auto before = sdk::now();
  for (auto* s : {&ok, &empty, &failed}) end_span(*s);
  const auto after = sdk::now();

  const auto* o = collected->find("ok");
  const auto* e = collected->find("empty");
  const auto* f = collected->find("failed");
  ASSERT_TRUE(o && e && f);
  EXPECT_EQ(o->status.code, sdk::StatusCode::Ok);
  EXPECT_EQ(e->status.code, sdk::StatusCode::Error);
  EXPECT_EQ(e->status.description, "");
  EXPECT_EQ(f->status.code, sdk::StatusCode::Error);
  EXPECT_EQ(f->status.description, "WRONGTYPE Operation against a key");
  EXPECT_GE(o->end_time, before);
  EXPECT_LE(o->end_time, after);
  EXPECT_LE(o->start_time, o->end_time);
  // Ending twice records once.
  end_span(ok);
  // The root has not ended yet, so the three are its children; a second record of ok would make
  // four.
  EXPECT_EQ(collected->spans().size(), 3u);
}

TEST_F(Spans, HandlesShareOneSpanAcrossThreads) {
  auto root = TelemetrySpan::start_root("root");
  {
    auto copy = root;
    EXPECT_EQ(root.use_count(), 2);
  }
  EXPECT_EQ(root.use_count(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by value gives each thread its own handle to the one root span.
    threads.emplace_back([root] {
      for (int i = 0; i < 50; ++i) {
        auto child = create_child_span(root, "send_command");
        set_span_status(*child, std::nullopt);
        end_span(*child);
      }
    });
  }
  // Joined before the root ends, so all 4 * 50 = 200 children have been linked or counted as
  // dropped by then.
  for (auto& t : threads) t.join();
  end_span(root);
  const auto* r = collected->find("root");
  ASSERT_TRUE(r);
  // The default link limit of the SDK caps what the root keeps.
  EXPECT_EQ(r->links.size() + r->dropped_links, 200u);
  EXPECT_EQ(collected->spans().size(), 201u);
}

TEST(SpansWithoutProvider, RecordNothing) {
  sdk::set_global_tracer_provider(sdk::noop_tracer_provider());
  // Without a parent there is no child at all, while a parent from the no-op provider still yields
  // a handle, one whose context is invalid.
  EXPECT_FALSE(create_child_span(std::nullopt, "send_command").has_value());
  auto root = TelemetrySpan::start_root("root");
  auto child = add_span(root, "send_command");
  ASSERT_TRUE(child.has_value());
  set_span_status(*child, "x");
  end_span(*child);
  EXPECT_FALSE(child->span_context().valid());
}

TEST(SpanError, DebugForm) {
  EXPECT_EQ(SpanError{"Failed to create child span 'a\"b': Failed to acquire span read lock"}.debug_form(),
            "Other(Custom(\"Failed to create child span 'a\\\"b': Failed to acquire span read lock\"))");
  // The literal holds one backslash, which the debug form doubles; the quote in the case above
  // gains a backslash in the same way.
  EXPECT_EQ(SpanError{"back\\slash"}.debug_form(), "Other(Custom(\"back\\\\slash\"))");
}

}  // namespace
