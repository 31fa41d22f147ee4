/*
 * Starts a group of redis-server processes, joins them into one cluster and answers questions
 * about its current layout. The constructor makes certificates if needed, then starts the nodes,
 * assigns the slots and polls until every node reports the same healthy layout; a failure at any
 * step stops the nodes already started. Look-ups keep no cached roles: they ask the nodes over
 * fresh connections and parse the replies, so they stay right after a failover. Roles come from
 * each node's own "myself" line in CLUSTER NODES, not from what other nodes say about it.
 */
#include "redis_cluster.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>

namespace test_support {

namespace {

// Empty pieces are dropped, so repeated separators and a trailing one add nothing: "a,,b," gives
// "a" and "b". The loop ends because a missing separator sets `end` to the size and `start` then
// moves one past it.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One line of CLUSTER NODES: "<id> <addr> <flags> <primary> <ping> <pong> <epoch> <link> <slots>...".
struct NodeLine {
  std::string id;
  std::vector<std::string> flags;
  std::string primary_id;  // "-" for a primary
  uint64_t epoch = 0;
  std::vector<SlotRange> slots;

  bool has(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

std::vector<NodeLine> parse_cluster_nodes(const std::string& text) {
  std::vector<NodeLine> out;
  for (const auto& line : split(text, '\n')) {
    auto f = split(line, ' ');
    // The eight fixed fields come first and the slots start at index 8. A replica, or a primary
    // without slots, has just the eight and gets an empty slot list.
    if (f.size() < 8) continue;
    NodeLine n;
    n.id = f[0];
    n.flags = split(f[2], ',');
    n.primary_id = f[3];
    n.epoch = std::stoull(f[6]);
    for (size_t k = 8; k < f.size(); k++) {
      // "[slot->-id]" and "[slot-<-id]" mark a migration; the slot still belongs to its owner.
      if (f[k].empty() || f[k][0] == '[') continue;
      // "0-5460" has its dash at 1 and gives 0 and 5460. A single slot such as "7" has no dash:
      // substr then takes the whole field, and `last` equals `first`.
      size_t dash = f[k].find('-');
      int first = std::stoi(f[k].substr(0, dash));
      int last = dash == std::string::npos ? first : std::stoi(f[k].substr(dash + 1));
      n.slots.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
    }
    out.push_back(std::move(n));
  }
  return out;
}

// The result points into `lines`, so the vector must outlive it. Callers that use the line beyond
// one expression keep the vector in a variable first.
const NodeLine& myself(const std::vector<NodeLine>& lines) {
  for (const auto& l : lines)
    if (l.has("myself")) return l;
  throw std::runtime_error("CLUSTER NODES without a line for the node itself");
}

// A node entry of CLUSTER SLOTS (address, port, id, metadata) as one comparable string.
std::string flatten(const RawReply& r) {
  if (r.items.empty()) return r.text;
  std::string out = "[";
  for (const auto& i : r.items) out += flatten(i) + ",";
  return out + "]";
}

// free_port can hand out a port without a lock on it when locking fails; the check against `taken`
// still keeps the nodes of this cluster apart.
int fresh_port(const std::vector<int>& taken) {
  for (;;) {
    int p = free_port();
    if (std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
  }
}

}  // namespace

RedisCluster::RedisCluster(ClusterOptions opts) : opts_(std::move(opts)) {
  try {
    // Must come before the nodes: start_node passes them the certificate files on the command
    // line.
    if (opts_.tls) certs_ = std::make_unique<TlsCerts>();
    std::vector<int> taken;
    // With the defaults, 3 * (1 + 1) = 6 nodes.
    size_t count = opts_.primaries * (1 + opts_.replicas_per_primary);
    for (size_t i = 0; i < count; i++) nodes_.push_back(start_node(i, taken));
    create();
    wait_ready();
  } catch (...) {
    // The destructor does not run when a constructor throws. Stopping all nodes together also lets
    // them share one grace period, where destroying them one by one would wait for each in turn.
    RedisServer::stop_all(nodes());
    throw;
  }
}

RedisCluster::~RedisCluster() { RedisServer::stop_all(nodes()); }

std::unique_ptr<RedisServer> RedisCluster::start_node(size_t index, std::vector<int>& taken) {
  std::string last_error;
  // Another test process can take a port between free_port and the server's bind (the client
  // port or the bus port): start again on fresh ones.
  for (int attempt = 0; attempt < 8; attempt++) {
    int port = fresh_port(taken);
    // The client port is in the list just while the bus port is picked, so that the two differ.
    // `taken` keeps a pair only once its server has started.
    taken.push_back(port);
    int bus_port = fresh_port(taken);
    taken.pop_back();
    ServerOptions so;
    // A fixed port makes the RedisServer constructor give up after one failed launch, which leaves
    // the retries to this loop, where both ports are renewed together.
    so.port = port;
    so.tls = certs_.get();
    so.tls_dns_only_cert = opts_.tls_dns_only_cert;
    // The default bus port (port + 10000) does not exist above 55535. CLUSTER SLOTS lists a
    // replica only once its replication offset is non-zero: a replication ping every second
    // moves it soon after the first sync (the default waits 10 s).
    so.extra_args = {"--cluster-enabled",
                     "yes",
                     "--cluster-port",
                     std::to_string(bus_port),
                     "--cluster-node-timeout",
                     std::to_string(opts_.node_timeout.count()),
                     "--repl-diskless-sync-delay",
                     "0",
                     "--repl-ping-replica-period",
                     "1",
                     "--enable-debug-command",
                     "local"};
    if (certs_) {
      // The bus always checks the connecting node's certificate, which must then be a client one.
      so.extra_args.insert(so.extra_args.end(),
                           {"--tls-cluster", "yes", "--tls-replication", "yes", "--tls-client-cert-file",
                            certs_->client_cert(), "--tls-client-key-file", certs_->client_key()});
    }
    // The caller's arguments follow the defaults, and those for a single node come last. Redis
    // uses the last value given for an ordinary option, so the more specific setting wins.
    so.extra_args.insert(so.extra_args.end(), opts_.extra_args.begin(), opts_.extra_args.end());
    if (auto it = opts_.node_args.find(index); it != opts_.node_args.end())
      so.extra_args.insert(so.extra_args.end(), it->second.begin(), it->second.end());
    try {
      auto node = std::make_unique<RedisServer>(so);
      taken.insert(taken.end(), {port, bus_port});
      return node;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  throw std::runtime_error(fmt::format("cluster node {} did not start: {}", index, last_error));
}

// Assigns the slots and replicas. Returning does not mean that the nodes agree yet: the
// constructor calls wait_ready for that.
void RedisCluster::create() {
  // redis-cli wants three primaries at least; a lone node takes every slot itself.
  if (nodes_.size() == 1) {
    std::string reply = command(*nodes_.front(), {"CLUSTER", "ADDSLOTSRANGE", "0", "16383"});
    if (reply != "+OK\r\n") throw std::runtime_error("CLUSTER ADDSLOTSRANGE failed: " + reply);
    return;
  }
  std::vector<std::string> argv = {"redis-cli"};
  if (certs_) argv.insert(argv.end(), {"--tls", "--cacert", certs_->ca_cert()});
  argv.insert(argv.end(), {"--cluster", "create"});
  for (const auto& n : nodes_) argv.push_back(fmt::format("{}:{}", n->host(), n->port()));
  argv.insert(argv.end(), {"--cluster-replicas", std::to_string(opts_.replicas_per_primary), "--cluster-yes"});
  std::string log = nodes_.at(0)->dir() + "/cluster-create.log";
  // Both streams go to one log, which spawn_process opens for appending, so neither overwrites the
  // other and the error text below has all the output.
  pid_t pid = spawn_process(argv, log, log);
  auto status = wait_exit(pid, std::chrono::seconds(60));
  // No status means the child still runs and has not been reaped; it is killed and waited for
  // before the throw, so that no process is left behind.
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("redis-cli --cluster create did not finish:\n" + read_file(log));
  }
  // Death by a signal counts as failure too. If redis-cli cannot be executed, the child exits with
  // 127 and also ends up here.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw std::runtime_error("redis-cli --cluster create failed:\n" + read_file(log));
}

std::vector<RedisServer*> RedisCluster::nodes() {
  std::vector<RedisServer*> out;
  for (auto& n : nodes_) out.push_back(n.get());
  return out;
}

// The look-ups go through this list because a stopped node refuses connections and a paused one
// would hold each query until it timed out.
std::vector<RedisServer*> RedisCluster::reachable() {
  std::vector<RedisServer*> out;
  for (auto& n : nodes_)
    if (n->running() && !n->paused()) out.push_back(n.get());
  return out;
}

std::string RedisCluster::command(const RedisServer& node, const std::vector<std::string>& args) {
  return node.connect().command(args);
}

namespace {

// The table as `node` sees it; other nodes may briefly hold a different one. An error reply is not
// of type '$' and becomes an exception with its text.
std::vector<NodeLine> cluster_nodes(RedisCluster& cluster, const RedisServer& node) {
  RawReply r = parse_reply(cluster.command(node, {"CLUSTER", "NODES"}));
  if (r.type != '$') throw std::runtime_error("CLUSTER NODES: " + r.text);
  return parse_cluster_nodes(r.text);
}

}  // namespace

std::vector<RedisServer*> RedisCluster::primaries() {
  std::vector<RedisServer*> out;
  for (auto* n : reachable())
    if (myself(cluster_nodes(*this, *n)).has("master")) out.push_back(n);
  return out;
}

std::vector<RedisServer*> RedisCluster::replicas() {
  std::vector<RedisServer*> out;
  for (auto* n : reachable())
    if (myself(cluster_nodes(*this, *n)).has("slave")) out.push_back(n);
  return out;
}

// `primary` must be up, since its id is asked from the node itself. Each reachable node is then
// matched by the primary id in its own line, so a replica that has moved elsewhere is not counted.
std::vector<RedisServer*> RedisCluster::replicas_of(const RedisServer& primary) {
  std::string id = node_id(primary);
  std::vector<RedisServer*> out;
  for (auto* n : reachable()) {
    auto lines = cluster_nodes(*this, *n);
    const auto& me = myself(lines);
    if (me.has("slave") && me.primary_id == id) out.push_back(n);
  }
  return out;
}

RedisServer& RedisCluster::primary_for_slot(uint16_t slot) {
  RedisServer* best = nullptr;
  uint64_t best_epoch = 0;
  for (auto* n : reachable()) {
    auto lines = cluster_nodes(*this, *n);
    const auto& me = myself(lines);
    if (!me.has("master")) continue;
    bool serves = std::any_of(me.slots.begin(), me.slots.end(),
                              [&](const SlotRange& r) { return r.first <= slot && slot <= r.last; });
    // `!best` lets a first claimant with epoch 0 through. If nodes with epochs 3 and 7 both claim
    // the slot, the one with 7 wins whatever the order; on equal epochs the earlier node stays.
    if (serves && (!best || me.epoch > best_epoch)) {
      best = n;
      best_epoch = me.epoch;
    }
  }
  if (!best) throw std::runtime_error(fmt::format("no primary serves slot {}", slot));
  return *best;
}

// The slot depends on the key alone, so any reachable node can answer. Asking the server spares
// the tests a hash of their own.
uint16_t RedisCluster::key_slot(const std::string& key) {
  auto nodes = reachable();
  if (nodes.empty()) throw std::runtime_error("no cluster node is running");
  RawReply r = parse_reply(command(*nodes.front(), {"CLUSTER", "KEYSLOT", key}));
  if (r.type != ':') throw std::runtime_error("CLUSTER KEYSLOT: " + r.text);
  return static_cast<uint16_t>(std::stoi(r.text));
}

RedisServer& RedisCluster::primary_for_key(const std::string& key) { return primary_for_slot(key_slot(key)); }

std::string RedisCluster::node_id(const RedisServer& node) {
  RawReply r = parse_reply(command(node, {"CLUSTER", "MYID"}));
  if (r.type != '$') throw std::runtime_error("CLUSTER MYID: " + r.text);
  return r.text;
}

std::vector<SlotRange> RedisCluster::slot_ranges(const RedisServer& node) {
  auto lines = cluster_nodes(*this, node);
  const auto& me = myself(lines);
  if (me.has("master")) return me.slots;
  // For a replica, the primary's line is looked up in the replica's own table, not asked from the
  // primary. If that table does not list the primary, the result is empty.
  for (const auto& l : lines)
    if (l.id == me.primary_id) return l.slots;
  return {};
}

const TlsCerts& RedisCluster::tls_certs() const {
  if (!certs_) throw std::logic_error("the cluster does not use TLS");
  return *certs_;
}

// Checks the nodes in order and stops at the first problem. Connection errors and bad replies
// leave as exceptions, which wait_ready turns into problem texts.
std::string RedisCluster::readiness_problem() {
  std::string first_view;
  for (size_t i = 0; i < nodes_.size(); i++) {
    const RedisServer& node = *nodes_[i];
    auto where = fmt::format("node {} (port {})", i, node.port());
    auto c = node.connect();
    // A primary that has just restarted stays in the fail state for a while, answering CLUSTERDOWN.
    if (c.command({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos)
      return where + ": cluster_state is not ok";
    RawReply slots = parse_reply(c.command({"CLUSTER", "SLOTS"}));
    if (slots.type != '*' || slots.items.empty()) return where + ": no slots in CLUSTER SLOTS " + slots.text;
    std::string view;
    for (const auto& range : slots.items) {
      if (range.items.size() < 3) return where + ": a malformed CLUSTER SLOTS entry";
      // An entry holds the first slot, the last slot, the primary and then the replicas: four
      // items mean 4 - 3 = 1 replica. The size check above keeps this subtraction from wrapping.
      size_t replicas = range.items.size() - 3;
      if (replicas != opts_.replicas_per_primary)
        return fmt::format("{}: slots {}-{} have {} replicas", where, range.items[0].text, range.items[1].text,
                           replicas);
      // The order of a range's replicas depends on the order the node learned of them.
      std::vector<std::string> entries;
      for (size_t k = 3; k < range.items.size(); k++) entries.push_back(flatten(range.items[k]));
      // Sorted so that two nodes listing the same replicas in another order still give equal
      // views.
      std::sort(entries.begin(), entries.end());
      view += fmt::format("{}-{} {}", range.items[0].text, range.items[1].text, flatten(range.items[2]));
      for (const auto& e : entries) view += " " + e;
      view += "\n";
    }
    // Node 0's view is the reference; comparing each later node with it is enough to show that all
    // agree.
    if (i == 0)
      first_view = view;
    else if (view != first_view)
      return fmt::format("{} sees other slots than node 0:\n{}against\n{}", where, view, first_view);
    std::string repl = c.command({"INFO", "REPLICATION"});
    if (repl.find("role:slave") != std::string::npos && repl.find("master_link_status:up") == std::string::npos)
      return where + ": the replica's link to its primary is not up";
  }
  return {};
}

void RedisCluster::wait_ready(std::chrono::milliseconds limit) {
  // Waiting cannot bring back a stopped or paused node, so this fails at once rather than after
  // the whole limit.
  for (size_t i = 0; i < nodes_.size(); i++) {
    if (!nodes_[i]->running()) throw std::runtime_error(fmt::format("cluster node {} is not running", i));
    if (nodes_[i]->paused()) throw std::runtime_error(fmt::format("cluster node {} is paused", i));
  }
  std::string problem;
  bool ready = wait_for(
      [&] {
        // wait_for would swallow the exception as well, but then `problem` would keep the text of
        // an earlier round. Caught here, the final message names the latest cause.
        try {
          problem = readiness_problem();
        } catch (const std::exception& e) {
          problem = e.what();
        }
        return problem.empty();
      },
      limit);
  if (ready) return;
  throw std::runtime_error(fmt::format("cluster not ready after {} ms: {}", limit.count(), problem));
}

}  // namespace test_support
