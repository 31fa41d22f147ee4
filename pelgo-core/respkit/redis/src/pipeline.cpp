/*
 * Builds a group of commands, writes it into one buffer and sorts the replies. Arguments and
 * ignore marks go to the command added last, so a command must be added before either. Ignore
 * marks are indices into the command list, and collect_pipeline_replies applies them to the
 * replies, so it needs one reply per command, in the same order.
 */
#include "pipeline.hpp"

#include <algorithm>
#include <cassert>

namespace redis {

void pipeline_add_command(CommandPipeline& p, std::string_view word) {
  p.commands.push_back(std::make_shared<Cmd>(new_command(word)));
}

void pipeline_push_arg(CommandPipeline& p, std::string_view arg) {
  assert(!p.commands.empty());
  if (p.commands.empty()) return;
  auto& last = p.commands.back();
  // Never change a command another holder sees; copy it first.
  if (last.use_count() > 1) last = std::make_shared<Cmd>(clone_cmd(*last));
  cmd_push_arg(*last, arg);
}

void pipeline_ignore_last(CommandPipeline& p) {
  assert(!p.commands.empty());
  if (p.commands.empty()) return;
  p.ignored_replies.insert(p.commands.size() - 1);
}

CommandPipeline build_lib_info_pipeline() {
  CommandPipeline p;
  pipeline_add_command(p, "CLIENT");
  pipeline_push_arg(p, "SETINFO");
  pipeline_push_arg(p, "LIB-NAME");
  pipeline_push_arg(p, "PelgoJS");
  pipeline_ignore_last(p);
  pipeline_add_command(p, "CLIENT");
  pipeline_push_arg(p, "SETINFO");
  pipeline_push_arg(p, "LIB-VER");
  pipeline_push_arg(p, "unknown");
  pipeline_ignore_last(p);
  return p;
}

// A first pass measures each command from its own cursor, or 0 without one, so that out is
// reserved once before anything is written.
void encode_pipeline(std::string& out, const std::vector<std::shared_ptr<Cmd>>& commands, bool is_transaction) {
  static const Cmd MULTI = new_command("MULTI");
  static const Cmd EXEC = new_command("EXEC");
  size_t total = 0;
  for (const auto& c : commands) total += encoded_command_len(*c, c->cursor.value_or(0));
  if (is_transaction) total += encoded_command_len(MULTI, 0) + encoded_command_len(EXEC, 0);
  out.reserve(out.size() + total);
  if (is_transaction) encode_command(out, MULTI, 0);
  for (const auto& c : commands) encode_command(out, *c, c->cursor.value_or(0));
  if (is_transaction) encode_command(out, EXEC, 0);
}

RespResult<RespValue> collect_pipeline_replies(const CommandPipeline& p, ValueList replies) {
  ValueList kept;
  // The min prevents unsigned wraparound: 1 reply with 2 ignored indices reserves 0.
  kept.reserve(replies.size() - std::min(replies.size(), p.ignored_replies.size()));
  for (size_t i = 0; i < replies.size(); ++i) {
    // Tested before the ignore mark, so a server error in an ignored reply also fails the whole
    // pipeline.
    if (auto* e = replies[i].get_if<ServerError>()) return fail(server_error_into_error(std::move(*e)));
    if (p.ignored_replies.contains(i)) continue;
    kept.push_back(std::move(replies[i]));
  }
  return RespValue::array(std::move(kept));
}

}  // namespace redis
