// Why one command request failed: a library error, an internal error (answered as a closing
// error) or a user error (answered as a request error).
#pragma once

#include <string>
#include <variant>

#include "types.hpp"

namespace pelgo {

struct HandlerError {
  struct Internal {
    std::string text;
  };
  struct User {
    std::string text;
  };
  std::variant<redis::RespError, Internal, User> v;

  static HandlerError library(redis::RespError e) { return {std::move(e)}; }
  static HandlerError internal(std::string text) { return {Internal{std::move(text)}}; }
  static HandlerError user(std::string text) { return {User{std::move(text)}}; }
};

}  // namespace pelgo
