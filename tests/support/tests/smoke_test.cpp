/*
 * Checks that a real server answers over TCP and over a Unix socket, comparing exact RESP bytes;
 * each test owns its server, so no keys carry over between them.
 */
#include <gtest/gtest.h>

#include "redis_server.hpp"

TEST(TestSupport, StartsAndStopsARealServer) {
  test_support::RedisServer server;
  auto c = test_support::RawConnection::tcp(server.host(), server.port());
  EXPECT_EQ(c.command({"PING"}), "+PONG\r\n");
  EXPECT_EQ(c.command({"SET", "k", "v"}), "+OK\r\n");
  EXPECT_EQ(c.command({"GET", "k"}), "$1\r\nv\r\n");
}

TEST(TestSupport, UnixSocketServer) {
  test_support::RedisServer server({.tcp = false, .unix_socket = true, .extra_args = {}});
  auto c = test_support::RawConnection::unix_socket(server.socket_path());
  EXPECT_EQ(c.command({"PING"}), "+PONG\r\n");
}
