// The messenger's bookkeeping without processes: which requests start loaders, and when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sweeper_msg_core.h"
#include "syslog_capture.hpp"

namespace {

using kv::msg::Messenger;
using kv::msg::Peer;

std::string load(const std::string &s, const std::string &d) {
  std::string m;
  EXPECT_TRUE(kv::msg::make_load_message(s, d, &m));
  return m;
}

// A report is just two header words: the command and its own size, 8.
std::string done() {
  std::string m(8, '\0');
  kv::msg::put_u32(m.data(), 0, MSG_CMD_LOAD_DONE);
  kv::msg::put_u32(m.data(), 4, 8);
  return m;
}

// Takes the place of real processes: the first callback records a start and hands out pids from
// 100 up, the second records the loaders that died. Both capture this, so a Harness must not be
// copied or moved.
struct Harness {
  std::vector<std::string> started;  // size paths of the loads started, in order
  std::vector<pid_t> dead;
  pid_t next = 100;
  Messenger m{[this](const char *req) {
                std::string s, d, why;
                EXPECT_TRUE(kv::msg::load_paths(req, kv::msg::get_u32(req, 4), &s, &d, &why)) << why;
                started.push_back(s);
                return next++;
              },
              [this](pid_t p) { dead.push_back(p); }, "/nonexistent/loader.pid"};
  const Peer root{1, 0};
  void send(const std::string &msg, Peer p) { m.on_message(msg.data(), msg.size(), p); }
  void send(const std::string &msg) { send(msg, root); }
  // Read at the time of the call, so the report comes from whichever loader runs then.
  Peer loader() const { return {m.loader(), 0}; }
};

TEST(MessengerCore, LoadMessageLayoutAndPaths) {
  std::string m = load("/s", "/data");
  ASSERT_EQ(m.size(), 16u + 2 + 5);
  // 16 header bytes, 2 for /s and 5 for /data make 23, the 0x17 in the second word. The explicit
  // length keeps the zero bytes of the literal.
  EXPECT_EQ(m.substr(0, 16), std::string("\x01\0\0\0\x17\0\0\0\x02\0\0\0\x05\0\0\0", 16));
  EXPECT_EQ(m.substr(16), "/s/data");
  std::string s, d, why;
  EXPECT_TRUE(kv::msg::load_paths(m.data(), m.size(), &s, &d, &why));
  EXPECT_EQ(s, "/s");
  EXPECT_EQ(d, "/data");
  // The largest message keeps every byte of its paths.
  std::string big = load("/s", std::string(1006, 'x'));
  // 16 + 2 + 1006 is 1024, the limit; one more byte in the path is refused below.
  ASSERT_EQ(big.size(), 1024u);
  EXPECT_TRUE(kv::msg::load_paths(big.data(), big.size(), &s, &d, &why));
  EXPECT_EQ(d.size(), 1006u);
  EXPECT_FALSE(kv::msg::make_load_message("/s", std::string(1007, 'x'), &big));
}

TEST(MessengerCore, PendingRequestIsReplacedAndStartedWhenTheLoaderReports) {
  Harness h;
  h.send(load("/1", "/d"));
  h.send(load("/2", "/d"));
  h.send(load("/3", "/d"));
  // /1 runs as pid 100 while /2 waits and is overwritten by /3. The report of pid 100 then starts
  // /3 as pid 101, and /2 never runs.
  EXPECT_EQ(h.started, std::vector<std::string>{"/1"});
  EXPECT_TRUE(h.m.pending());
  h.send(done(), h.loader());
  EXPECT_EQ(h.started, (std::vector<std::string>{"/1", "/3"}));
  EXPECT_FALSE(h.m.pending());
  h.send(done(), h.loader());
  EXPECT_FALSE(h.m.busy());
}

TEST(MessengerCore, OnlyTheRunningLoaderEndsABusySpell) {
  kvtest::LogCapture log;
  Harness h;
  h.send(load("/1", "/d"));
  h.send(load("/2", "/d"));
  h.send(done(), Peer{999, 0});  // a stranger's report
  EXPECT_TRUE(h.m.busy());
  EXPECT_TRUE(log.contains("load done message from pid 999 that is not the running loader dropped"));
  // The loader dies without reporting: counted as done, the pending request starts.
  pid_t first = h.m.loader();
  h.m.on_child_exit(first, 9);
  EXPECT_EQ(h.dead, std::vector<pid_t>{first});
  EXPECT_EQ(h.started, (std::vector<std::string>{"/1", "/2"}));
  EXPECT_TRUE(log.contains("permissions loader pid=" + std::to_string(first) + " ended without reporting"));
  // A late report of the dead loader does not end the new loader's spell.
  h.send(done(), Peer{first, 0});
  EXPECT_TRUE(h.m.busy());
  // Other children (the start-up loader) do not count.
  h.m.on_child_exit(4242, 0);
  EXPECT_TRUE(h.m.busy());
  h.send(done(), h.loader());
  EXPECT_FALSE(h.m.busy());
}

TEST(MessengerCore, RequestsFromOtherUsersAndMalformedRequestsAreDropped) {
  kvtest::LogCapture log;
  Harness h;
  h.send(load("/1", "/d"), Peer{5, 1000});
  std::string short_sizes = load("/1", "/d");
  // The message is 16 + 2 + 2 = 20 bytes long; with the second path length set to 1 the parts add
  // up to 19.
  kv::msg::put_u32(short_sizes.data(), 12, 1);
  h.send(short_sizes);
  std::string long_done = done() + "xxxx";
  // The size word agrees with the 12 bytes sent, so what gets the message dropped is the wrong
  // length for this command.
  kv::msg::put_u32(long_done.data(), 4, 12);
  h.send(long_done);
  EXPECT_TRUE(h.started.empty());
  EXPECT_FALSE(h.m.busy());
  EXPECT_TRUE(log.contains("load message from uid 1000 pid 5 dropped"));
  EXPECT_TRUE(log.contains("bad load message dropped: sizes 2 and 1 do not fill 20 bytes"));
  EXPECT_TRUE(log.contains("load done message of 12 bytes dropped"));
}

}  // namespace
