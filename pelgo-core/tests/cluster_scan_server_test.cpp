// Cluster scan requests over the local socket against a real cluster: the ids handed out between
// steps, the finished end that stores nothing, and the requests refused.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cluster_scan_container.hpp"
#include "redis_cluster.hpp"
#include "socket_driver.hpp"

namespace {

using namespace socket_driver;

// The outcome of one scan request, failures included, so that a caller needs only one type.
// `failure_kind` stays -1 unless the response carried a request error: a missing or misshapen
// response sets `failed` alone.
struct Step {
  std::string id;  // the next cursor id, or the failure's message
  std::vector<std::string> keys;
  bool failed = false;
  int failure_kind = -1;
};

// Sends one scan and takes the next response as its answer, so no other request may be outstanding
// on `d`. Failures come back in the Step, leaving each caller to decide whether one was expected.
Step step(Driver& d, uint32_t index, const ScanOptions& o) {
  d.send(cluster_scan(index, o));
  auto r = d.next();
  if (!r) return {"no response", {}, true};
  EXPECT_EQ(r->callback_index(), index);
  if (r->has_request_error())
    return {r->request_error().message(), {}, true, static_cast<int>(r->request_error().kind())};
  if (!r->has_value_address()) return {"no value: " + value_text(*r), {}, true};
  auto v = take_value(r->value_address());
  const auto* pair = v ? v->get_if<redis::Array>() : nullptr;
  if (!pair || pair->items.size() != 2) return {"not a pair: " + (v ? redis::fmt_value(*v) : "?"), {}, true};
  Step s;
  s.id = pair->items[0].get_if<redis::BulkString>()->bytes;
  for (const auto& k : pair->items[1].get_if<redis::Array>()->items)
    s.keys.push_back(k.get_if<redis::BulkString>()->bytes);
  return s;
}

TEST(ClusterScanSocket, StepsHandOutIdsUntilFinishedWhichStoresNothing) {
  test_support::RedisCluster cluster;
  const std::string dir = test_support::make_temp_dir("pelgo-scan-socket");
  TestListener listener(dir + "/scan.sock");
  {
    Driver d(listener.path());
    d.send(connection_to(cluster));
    auto created = d.next();
    ASSERT_TRUE(created && !created->has_request_error() && !created->has_closing_error());
    constexpr int KEYS = 300;
    // Each SET is answered before the next is sent, so all 300 keys exist before the scan starts.
    for (int i = 0; i < KEYS; ++i) {
      d.send(custom(static_cast<uint32_t>(i), {"SET", "sock:" + std::to_string(i), "v"}));
      auto r = d.next();
      ASSERT_TRUE(r);
      ASSERT_EQ(value_text(*r), "OK");
    }

    // A set, because a scan may return a key more than once; its size is then the number of
    // distinct keys.
    std::set<std::string> keys;
    std::set<std::string> ids;
    std::string cursor;
    // Starts above the indexes 0 to 299 of the SETs, so no callback index repeats.
    uint32_t index = 1000;
    for (int n = 0; n < 1000; ++n) {
      // Taken anew before each step, since the cursors of earlier steps stay stored: an unfinished
      // step must add exactly one.
      const size_t stored = pelgo::scan_cursor_count();
      Step s = step(d, index++, {.cursor_id = cursor, .count = 20});
      ASSERT_FALSE(s.failed) << s.id;
      keys.insert(s.keys.begin(), s.keys.end());
      if (s.id == "finished") {
        EXPECT_EQ(pelgo::scan_cursor_count(), stored) << "a finished step stores nothing";
        break;
      }
      EXPECT_EQ(s.id.size(), pelgo::SCAN_CURSOR_ID_LENGTH);
      EXPECT_EQ(pelgo::scan_cursor_count(), stored + 1);
      EXPECT_TRUE(ids.insert(s.id).second) << "every step a new id";
      cursor = s.id;
    }
    // `cursor` is assigned only after an unfinished step, so it is still empty if the first step
    // finished.
    EXPECT_EQ(cursor.empty(), false) << "20 keys a step take more than one step";
    EXPECT_EQ(keys.size(), size_t{KEYS});
    // An earlier id still continues its scan: ids are kept until their cursor object goes.
    Step again = step(d, index++, {.cursor_id = *ids.begin()});
    EXPECT_FALSE(again.failed) << again.id;

    // `message` need only occur within the error's text; a `kind` of -1 leaves the kind unchecked.
    struct Refused {
      ScanOptions options;
      std::string message;
      int kind;
    };
    const std::string removed = *ids.rbegin();
    pelgo::remove_scan_cursor(removed);
    // The two counts lie just outside the range: one below 0 and one above 4294967295.
    const std::vector<Refused> refused = {
        {{.cursor_id = "finished"}, "Invalid scan_state_cursor id", -1},
        {{.cursor_id = removed}, "Invalid scan_state_cursor id", -1},
        {{.count = -1}, "Received count -1 outside the range 0 to 4294967295", 0},
        {{.count = 4294967296}, "Received count 4294967296 outside the range 0 to 4294967295", 0},
    };
    for (const auto& c : refused) {
      Step s = step(d, index++, c.options);
      EXPECT_TRUE(s.failed);
      EXPECT_NE(s.id.find(c.message), std::string::npos) << s.id;
      if (c.kind >= 0) {
        EXPECT_EQ(s.failure_kind, c.kind) << s.id;
      }
    }
    // `removed` is still among `ids`, so it is passed for removal a second time here.
    for (const auto& id : ids) pelgo::remove_scan_cursor(id);
  }
  // The driver's scope has ended by now, so the client is gone before the listener stops, and the
  // socket's directory goes last.
  listener.stop();
  test_support::remove_tree(dir);
}

}  // namespace
