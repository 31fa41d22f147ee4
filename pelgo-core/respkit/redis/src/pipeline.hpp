// An ordered group of commands sent in one write, optionally as a MULTI/EXEC transaction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cmd.hpp"
#include "types.hpp"

namespace redis {

struct CommandPipeline {
  std::vector<std::shared_ptr<Cmd>> commands;
  std::unordered_set<size_t> ignored_replies;
  bool is_transaction = false;
};

void pipeline_add_command(CommandPipeline& p, std::string_view word);
// Appends to the last command; it must exist and not be shared yet.
void pipeline_push_arg(CommandPipeline& p, std::string_view arg);
void pipeline_ignore_last(CommandPipeline& p);
CommandPipeline build_lib_info_pipeline();
void encode_pipeline(std::string& out, const std::vector<std::shared_ptr<Cmd>>& commands, bool is_transaction);
RespResult<RespValue> collect_pipeline_replies(const CommandPipeline& p, ValueList replies);

}  // namespace redis
