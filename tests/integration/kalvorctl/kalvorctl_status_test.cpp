// kalvorctl status with the real daemon: healthy (text and JSON read by python3's json module),
// the daemon down, a stale pid file, and a staging buffer that real producers filled.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sample_maps.hpp"
#include "sweeper_harness.hpp"

namespace {

using kvsweeper::k_socket;
using kvsweeper::request_load;

class KalvorctlStatus : public kvsweeper::SweeperTest {
 protected:
  void TearDown() override {
    SweeperTest::TearDown();
    unlink(k_socket);
    int sem = semget(ftok("/dev/null", 7065), 2, 0);
    if (sem != -1) semctl(sem, 0, IPC_RMID);
  }

  void start_daemon(const std::string &buffer_size = "1048576") {
    auto conf = base_conf();
    conf["SWEEPER:flush period"] = "3600";  // no timed flush empties the buffer under test
    conf["SWEEPER:staging buffer size"] = buffer_size;
    conf["MESSENGER:socket path"] = k_socket;
    write_conf(conf);
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(kvtest::wait_until([] { return kvtest::exists(k_socket); }));
  }

  kvtest::SplitResult status(bool json) {
    std::vector<std::string> args = {"status"};
    if (json) args.push_back("--json");
    return kvtest::run_split(KV_KALVORCTL_BIN, "kalvorctl", args, tmp_.path());
  }

  // Checks the JSON text with python3's json module; `expr` is a Python expression over `d`.
  bool python_says(const std::string &json_text, const std::string &expr) {
    kvtest::write_file(tmp_ / "status.json", json_text);
    return kvtest::run({"/usr/bin/python3", "-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if (" + expr + ") else 1)",
                        tmp_ / "status.json"}) == 0;
  }

  kvtest::TempDir tmp_;
};

TEST_F(KalvorctlStatus, RunningDaemonIsHealthy) {
  signal(SIGPIPE, SIG_IGN);
  start_daemon();
  // A map loaded through the messenger goes into the spare table, which becomes the live one.
  kvtools::write_pair(tmp_.path(), kvtools::sample_tree());
  ASSERT_TRUE(request_load(tmp_ / "perm_size.json", tmp_ / "perm_data.json"));
  ASSERT_TRUE(log_has("received perm map load done message", 30000));
  kvtest::write_file(std::string(kvsweeper::k_staging) + "/pending_1_1700000000.000001", "x");
  auto text = status(false);
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("kalvor status: healthy"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("running, pid " + std::to_string(daemon_)), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("SWEEPER:staging buffer size = 1048576"), std::string::npos) << text.out;

  auto js = status(true);
  EXPECT_EQ(js.status, 0) << js.out << js.err;
  EXPECT_TRUE(python_says(js.out, "d['healthy'] is True and d['daemon']['pid'] == " + std::to_string(daemon_) +
                                      " and d['daemon']['running'] and d['daemon']['uptime_s'] >= 0"
                                      " and d['staging_buffer']['next_offset'] == 16"
                                      " and d['staging_buffer']['threshold'] == 1048576 * 80 // 100"
                                      " and d['parameters']['SWEEPER:staging dir'] == '/kalvor/.staging'"
                                      " and d['messenger']['socket'] and d['messenger']['pid'] is not None"
                                      " and d['permission_map']['live_table'] == 1 and d['permission_map']['loaded']"
                                      " and d['permission_map']['elements'] >= 7 and d['permission_map']['name']"
                                      " and d['permission_map']['last_load'] == 'success'"
                                      " and d['pending_files']['count'] == 1"
                                      " and d['markers'] == {'sync_off': False, 'dirty': False, 'dirty_reason': None}"))
      << js.out;
}

TEST_F(KalvorctlStatus, DaemonDownStalePidFileAndSyncOffAreUnhealthy) {
  auto down = status(true);
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(python_says(down.out, "not d['healthy'] and d['daemon']['pid'] is None and d['staging_buffer'] is None"
                                    " and any('not running' in f['text'] for f in d['findings'])"))
      << down.out;

  // A pid file naming a live process that is not the daemon (this test) is stale.
  kvtest::write_file(kvsweeper::k_pidfile, std::to_string(getpid()) + "\n");
  auto stale = status(false);
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.out.find("stale pid file: no sweeper runs as pid " + std::to_string(getpid())), std::string::npos)
      << stale.out;
  unlink(kvsweeper::k_pidfile);

  start_daemon();
  mkdir("/kalvor/.conf", 0755);
  kvtest::write_file("/kalvor/.conf/sync.off", "Failed to write event.");
  auto off = status(true);
  EXPECT_EQ(off.status, 1);
  EXPECT_TRUE(python_says(off.out, "d['daemon']['running'] and d['markers']['sync_off']")) << off.out;
}

TEST_F(KalvorctlStatus, StagingBufferFilledToItsThresholdIsUnhealthy) {
  start_daemon("20800");  // threshold 16640
  // 78 records of 208 bytes end at 16240, below the threshold, where the next one would stall.
  ASSERT_EQ(kvtest::run({kvsweeper::producer_bin(), "-n", "78", "-s", "200"}), 0);
  auto js = status(true);
  EXPECT_EQ(js.status, 1) << js.out;
  EXPECT_TRUE(python_says(js.out, "d['staging_buffer']['records'] == 78 and d['staging_buffer']['next_offset'] == 16240"
                                  " and d['staging_buffer']['fill_pct_of_threshold'] == 97"
                                  " and any('producers stall' in f['text'] for f in d['findings'])"))
      << js.out;
  // After the daemon's flush it is healthy again.
  ASSERT_EQ(kill(daemon_, SIGALRM), 0);
  EXPECT_TRUE(kvtest::wait_until([&] { return status(false).status == 0; }));
}

}  // namespace
