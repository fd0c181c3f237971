// The messenger of the real sweeper daemon in the sandbox: socket, load requests, loaders, the
// start-up load, malformed messages and dead loaders.
#include <fcntl.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>

#include "kalvor_manage_perms.h"
#include "kalvor_perm_log.h"
#include "perm_image_writer.hpp"
#include "permgen.hpp"
#include "sweeper_harness.hpp"

namespace kvsweeper {
namespace {

const char *k_socket = "/run/kalvor_messenger.sock";
const char *k_loader_pid = "/var/run/kalvor_messenger_load.pid";

// Writes the low byte first whatever the host's byte order; b must already hold four bytes from at
// on.
void put_u32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// command, size, size-path length, data-path length, the two paths (little-endian u32s).
std::string load_msg(const std::string &size_path, const std::string &data_path) {
  std::string m(16, '\0');
  put_u32(m, 0, 1);
  put_u32(m, 4, static_cast<uint32_t>(16 + size_path.size() + data_path.size()));
  put_u32(m, 8, static_cast<uint32_t>(size_path.size()));
  put_u32(m, 12, static_cast<uint32_t>(data_path.size()));
  return m + size_path + data_path;
}

// True means that the bytes went into the socket, not that the messenger accepted them; what
// became of them shows in the log. The connection is closed right away, which tells the reader
// that nothing follows.
bool send_bytes(const std::string &bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, k_socket, sizeof a.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// A process that has ended (gone, or a zombie of a parent that does not reap it).
bool ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // Signal 0 also succeeds for a zombie, so the state has to be read. A process that vanishes in
  // between comes out as not ended, and a polling caller sees it gone the next time.
  std::string stat = kvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in brackets and may hold a bracket itself, so the last one counts. The
  // state letter comes two characters after it, as in 7 (name) Z 1.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// The exit status a zombie left in /proc (the daemon does not reap its messenger), or -1.
int zombie_status(pid_t pid) {
  std::string stat = kvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z') return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field, last;
  while (in >> field) last = field;
  // The last field of stat is the exit code in the form wait gives it: exit(1) leaves 256, from
  // which WEXITSTATUS takes 1. An end by signal comes out as -1.
  int ws = std::stoi(last);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::string s = kvtest::read_file(path);
  return {s.begin(), s.end()};
}

// A typical test writes a pair of files under a tag, sends a request that names them, waits for
// the load done message and compares the persisted file and the live map with the image it built
// itself. The messenger is a child of the daemon, and the loaders are children of the messenger.
class MessengerTest : public SweeperTest {
 protected:
  void SetUp() override {
    SweeperTest::SetUp();
    // The messenger may close a connection before a message is written to it; the write then fails
    // with an error and does not end the test process.
    signal(SIGPIPE, SIG_IGN);
    unlink(KALVOR_PERMBE_MAP_PATH);
    unlink(KALVOR_PERM_LOG_PATH);
  }

  void TearDown() override {
    stop_messenger(SIGKILL);
    SweeperTest::TearDown();
    unlink(k_socket);
    unlink(k_loader_pid);
    unlink(KALVOR_PERMBE_MAP_PATH);
    unlink(KALVOR_PERM_LOG_PATH);
    // System V segments and semaphore sets outlive the processes that used them, so they are
    // removed by hand; otherwise the next test would find the ones left here.
    remove_tables();
    int sem = semget(ftok("/dev/null", 7065), 2, 0);
    if (sem != -1) semctl(sem, 0, IPC_RMID);
  }

  static void remove_tables() {
    for (key_t k : {0x70657269, 0x7065726A}) {
      // Without IPC_CREAT this finds an existing segment and creates none. A removed segment that
      // is still attached lives until its last detach.
      int id = shmget(k, 0, 0);
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
  }

  std::map<std::string, std::string> conf() {
    auto c = base_conf();
    c["MESSENGER:socket path"] = k_socket;
    c["MESSENGER:socket backlog"] = "16";
    return c;
  }

  // Starts the daemon and waits for its messenger to listen.
  void start_all() {
    write_conf(conf());
    ASSERT_EQ(start(), 0);
    // The pid is stored as soon as it is found, so TearDown can stop the messenger even when one
    // of the later waits fails.
    ASSERT_TRUE(kvtest::wait_until([&] { return (messenger_ = find_messenger()) > 0; }));
    ASSERT_TRUE(log_has("create_perm_map_semaphore success"));
    ASSERT_TRUE(kvtest::wait_until([] { return kvtest::exists(k_socket); }));
  }

  pid_t find_messenger() {
    std::string kids = kvtest::read_file("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) +
                                         "/children");
    // The pids are separated by spaces and stoi stops after the first, so this relies on the
    // messenger being the daemon's first child. The result is -1 while there is none.
    return kids.empty() ? -1 : std::stoi(kids);
  }

  void stop_messenger(int sig) {
    // A stop leaves messenger_ at -1, so the call in TearDown does nothing when the test has
    // already stopped the messenger.
    if (messenger_ <= 0) return;
    // Its loaders first: they are the messenger's children.
    std::string kids = kvtest::read_file("/proc/" + std::to_string(messenger_) + "/task/" + std::to_string(messenger_) +
                                         "/children");
    std::istringstream in(kids);
    for (pid_t p; in >> p;) kill(p, SIGKILL);
    kill(messenger_, sig);
    kvtest::wait_until([&] { return ended(messenger_); });
    messenger_ = -1;
  }

  // A pair in the scratch folder, from a fixture tree; returns the image it must build.
  std::vector<uint8_t> pair_of(const kvfix::Node &root, const std::string &tag) {
    kvtest::write_file(tmp_ / (tag + ".size"), kvfix::size_json(root));
    kvtest::write_file(tmp_ / (tag + ".data"), kvfix::data_json(root));
    // The expected image is computed here from the tree, not by the daemon. A successful load
    // deletes the two files, so a pair serves for one load unless it is written again.
    return kvfix::build_image(root).bytes;
  }
  // A large random pair, slow enough to build that requests pile up behind it.
  void big_pair(const std::string &tag, uint64_t elements = 300000) {
    kvgen::RandomSpec spec;
    spec.elements = elements;
    ASSERT_TRUE(kvgen::write_random_pair(spec, tmp_ / (tag + ".size"), tmp_ / (tag + ".data")));
  }
  bool request(const std::string &tag) { return send_bytes(load_msg(tmp_ / (tag + ".size"), tmp_ / (tag + ".data"))); }
  // Says that a load of this pair began, not that it succeeded.
  bool loaded(const std::string &tag) { return log_count("load_perm_map entry fpath=" + tmp_ / (tag + ".size")) > 0; }
  // n is a running total: after a first load, the second is waited for with 2. A failed load
  // reports too, but a killed loader does not.
  bool wait_done(size_t n, int timeout_ms = 60000) {
    return kvtest::wait_until([&] { return log_count("received perm map load done message") >= n; }, timeout_ms);
  }

  // The live map's bytes, read through the readers' own path.
  std::vector<uint8_t> live_map(size_t size) {
    void *addr = get_perm_map_addr();
    if (!addr) return {};
    std::vector<uint8_t> b(static_cast<uint8_t *>(addr), static_cast<uint8_t *>(addr) + size);
    put_perm_map_addr(addr);
    return b;
  }

  pid_t messenger_ = -1;
  kvtest::TempDir tmp_;
};

kvfix::Node tree_a() {
  using namespace kvfix;
  return dir("/", {group(100, 1)}, {dir("Docs", {user(1000, 7)}, {leaf("a.txt")}), leaf("b")});
}
kvfix::Node tree_b() {
  using namespace kvfix;
  return dir("/", {user(5, 3)}, {leaf("only")});
}

TEST_F(MessengerTest, StartsWithoutPersistedMapAndListensForRootOnly) {
  start_all();
  EXPECT_TRUE(log_has("SWEEPER sweeper:kalvor_messenger:starting messenger"));
  EXPECT_TRUE(log_has("SWEEPER sweeper:kalvor_messenger:messenger started"));
  EXPECT_TRUE(log_has("load message: no permission cache file to load on initialization exiting"));
  struct stat st {};
  ASSERT_EQ(stat(k_socket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "no access for group and others";
  EXPECT_NE(semget(ftok("/dev/null", 7065), 2, 0), -1);
  EXPECT_EQ(kill(messenger_, 0), 0);
}

TEST_F(MessengerTest, LoadRequestBuildsPersistsAndSwapsInTheMap) {
  start_all();
  // Large, so that the pid file exists long enough to be seen by polling.
  big_pair("big", 200000);
  ASSERT_TRUE(request("big"));
  // The loader pid file appears while the load runs, with the loader's pid, and then goes.
  std::string pid_text;
  ASSERT_TRUE(kvtest::wait_until([&] { return !(pid_text = kvtest::read_file(k_loader_pid)).empty(); }, 20000));
  ASSERT_TRUE(wait_done(1));
  EXPECT_TRUE(log_has("Current permissions loader child pid=" + std::to_string(std::stoi(pid_text))));
  EXPECT_EQ(pid_text, std::to_string(std::stoi(pid_text)) + "\n");
  EXPECT_TRUE(kvtest::wait_until([] { return !kvtest::exists(k_loader_pid); }));

  std::vector<uint8_t> want = pair_of(tree_a(), "a");
  ASSERT_TRUE(request("a"));
  ASSERT_TRUE(wait_done(2));
  EXPECT_TRUE(log_has("sweeper sends MSG_CMD_LOAD_DONE."));
  EXPECT_EQ(file_bytes(KALVOR_PERMBE_MAP_PATH), want);
  EXPECT_EQ(live_map(want.size()), want);
  EXPECT_FALSE(kvtest::exists(tmp_ / "a.size"));
  EXPECT_FALSE(kvtest::exists(tmp_ / "a.data"));
  EXPECT_NE(kvtest::read_file(KALVOR_PERM_LOG_PATH).find("Successfully processed permission map"), std::string::npos);
  EXPECT_TRUE(kvtest::wait_until([] { return !kvtest::exists(k_loader_pid); }));
}

TEST_F(MessengerTest, ThreeRequestsInQuickSuccession) {
  start_all();
  big_pair("first");
  pair_of(tree_a(), "second");
  std::vector<uint8_t> third = pair_of(tree_b(), "third");
  ASSERT_TRUE(request("first"));
  ASSERT_TRUE(request("second"));
  ASSERT_TRUE(request("third"));
  // Three requests give two loads: the first runs, the second waits and is overwritten by the
  // third, which starts when the first reports. Both later requests log the copying line, hence
  // the count of 2 below.
  ASSERT_TRUE(wait_done(2));
  EXPECT_TRUE(loaded("first"));
  EXPECT_TRUE(loaded("third"));
  EXPECT_FALSE(loaded("second"));
  EXPECT_EQ(log_count("a previous update is in progress copying to backup."), 2u);
  EXPECT_TRUE(log_has("load a pending permmap succesfully."));
  EXPECT_TRUE(kvtest::exists(tmp_ / "second.size")) << "the replaced request is never read";
  EXPECT_EQ(file_bytes(KALVOR_PERMBE_MAP_PATH), third);
  EXPECT_EQ(live_map(third.size()), third);
}

TEST_F(MessengerTest, MalformedMessagesAreDroppedAndServingGoesOn) {
  start_all();
  pair_of(tree_a(), "a");
  // The bad messages that carry paths start from a well-formed one with a single thing changed, so
  // the logged line belongs to that change.
  std::string wrong_size = load_msg(tmp_ / "a.size", tmp_ / "a.data");
  put_u32(wrong_size, 4, static_cast<uint32_t>(wrong_size.size() + 1));
  std::string not_filling = load_msg(tmp_ / "a.size", tmp_ / "a.data");
  put_u32(not_filling, 8, 3);
  std::string zero_in_path = load_msg(tmp_ / "a.size", tmp_ / "a.data");
  zero_in_path[20] = '\0';
  std::string done_12(12, '\0');
  put_u32(done_12, 0, 2);
  put_u32(done_12, 4, 12);
  std::string done_8(8, '\0');
  put_u32(done_8, 0, 2);
  put_u32(done_8, 4, 8);
  std::string unknown(8, '\0');
  put_u32(unknown, 0, 7);
  put_u32(unknown, 4, 8);
  std::string oversized(2000, 'x');
  put_u32(oversized, 0, 1);
  // The size word matches the 2000 bytes sent, which leaves the 1024-byte limit as the reason for
  // the drop.
  put_u32(oversized, 4, 2000);
  struct Case {
    const char *name;
    std::string bytes;
    const char *line;
  } cases[] = {
      {"byte count differs from size", wrong_size, "for message"},
      {"paths do not fill the message", not_filling, "bad load message dropped"},
      {"zero byte in a path", zero_in_path, "bad load message dropped: a path holds a zero byte"},
      {"load done of another size", done_12, "load done message of 12 bytes dropped"},
      {"load done while no loader runs", done_8, "that is not the running loader dropped"},
      {"unknown command", unknown, "invalid message command 7"},
      {"more than 1024 bytes", oversized, "for message"},
      {"empty connection", "", "message is NULL"},
      {"three bytes", "abc", "message is NULL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The search starts behind what is already logged: several cases expect the same text, and an
    // earlier line would satisfy a later case.
    log_start_ = kvtest::read_syslog_file(k_syslog).size();
    ASSERT_TRUE(send_bytes(c.bytes) || c.bytes.empty());
    EXPECT_TRUE(log_has(c.line));
    EXPECT_EQ(kill(messenger_, 0), 0);
    // kill with signal 0 succeeds for a zombie too, so this check is the one that notices a
    // messenger that has exited by itself.
    EXPECT_EQ(zombie_status(messenger_), -1);
  }
  EXPECT_FALSE(loaded("a"));
  // A sender that never finishes its message holds the messenger only for a while.
  int stalled = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, k_socket, sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // This request has to wait behind the silent connection, so its report within 20 seconds shows
  // that the messenger gave up on the silent one.
  ASSERT_TRUE(request("a"));
  ASSERT_TRUE(wait_done(1, 20000));
  close(stalled);
  EXPECT_TRUE(loaded("a"));
  EXPECT_TRUE(log_has("error reading socket"));
}

TEST_F(MessengerTest, SocketFileLeftBehindEndsOnlyTheMessenger) {
  kvtest::write_file(k_socket, "");
  write_conf(conf());
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(kvtest::wait_until([&] { return (messenger_ = find_messenger()) > 0; }));
  EXPECT_TRUE(log_has("SWEEPER sweeper:kalvor_messenger:bind on socket failed on path /run/kalvor_messenger.sock, "
                      "code=98 (Address already in use)"));
  EXPECT_TRUE(log_has("SWEEPER sweeper: sock failure exiting"));
  EXPECT_TRUE(kvtest::wait_until([&] { return zombie_status(messenger_) == 1; }));
  EXPECT_EQ(kill(daemon_, 0), 0) << "the daemon runs on";
  EXPECT_EQ(stop(), 0);
}

TEST_F(MessengerTest, MissingSizeFileLeavesTheCurrentMap) {
  start_all();
  std::vector<uint8_t> a = pair_of(tree_a(), "a");
  ASSERT_TRUE(request("a"));
  ASSERT_TRUE(wait_done(1));
  // Just the data half of the pair, so the build stops at the missing size file. The loader still
  // reports done, which brings the count to 2.
  kvtest::write_file(tmp_ / "b.data", kvfix::data_json(tree_b()));
  ASSERT_TRUE(request("b"));
  ASSERT_TRUE(wait_done(2));
  EXPECT_TRUE(log_has("perm be size file " + tmp_ / "b.size" + " is missing"));
  EXPECT_TRUE(log_has("cannot create shared memory"));
  EXPECT_TRUE(log_has("load_perm_map exit load_msg="));
  EXPECT_NE(kvtest::read_file(KALVOR_PERM_LOG_PATH).find("Missing JSON size file"), std::string::npos);
  EXPECT_EQ(live_map(a.size()), a);
  EXPECT_EQ(file_bytes(KALVOR_PERMBE_MAP_PATH), a);
  EXPECT_TRUE(kvtest::exists(tmp_ / "b.data")) << "files stay when the build never reads them";
}

TEST_F(MessengerTest, StartUpLoadBringsThePersistedMapBackAfterARestart) {
  start_all();
  std::vector<uint8_t> a = pair_of(tree_a(), "a");
  ASSERT_TRUE(request("a"));
  ASSERT_TRUE(wait_done(1));
  // Stop everything, then clean up as the start script and ipcclean would.
  stop_messenger(SIGALRM);
  EXPECT_TRUE(log_has("cleanup_messenger executed not listening to permap updates."));
  EXPECT_EQ(semget(ftok("/dev/null", 7065), 2, 0), -1) << "the messenger's stop removes the set";
  EXPECT_EQ(stop(), 0);
  unlink(k_lock);
  unlink(k_socket);
  // With the tables gone, the persisted file is what remains of the map, so the live map found
  // after the restart must come from it.
  remove_tables();
  EXPECT_TRUE(live_map(a.size()).empty());

  // Removed so that the line looked for at the end is written by the second run.
  unlink(KALVOR_PERM_LOG_PATH);
  start_all();
  ASSERT_TRUE(log_has("sweeper:kalvor_messenger exiting with result=0", 20000));
  EXPECT_EQ(live_map(a.size()), a);
  EXPECT_NE(kvtest::read_file(KALVOR_PERM_LOG_PATH).find("Successfully read the permission map"), std::string::npos);
}

TEST_F(MessengerTest, KilledLoaderCountsAsDoneAndStartsThePendingRequest) {
  start_all();
  big_pair("big", 600000);
  std::vector<uint8_t> b = pair_of(tree_b(), "b");
  ASSERT_TRUE(request("big"));
  std::string pid_text;
  ASSERT_TRUE(kvtest::wait_until([&] { return !(pid_text = kvtest::read_file(k_loader_pid)).empty(); }, 20000));
  ASSERT_TRUE(request("b"));
  // The kill must come after the messenger has noted b as pending; otherwise b would simply start
  // as a fresh request.
  ASSERT_TRUE(log_has("a previous update is in progress copying to backup."));
  pid_t loader = std::stoi(pid_text);
  ASSERT_EQ(kill(loader, SIGKILL), 0);
  // substr drops the newline of the pid file. 137 is 128 + 9, the number of SIGKILL.
  EXPECT_TRUE(log_has("permissions loader pid=" + pid_text.substr(0, pid_text.size() - 1) +
                      " ended without reporting, status 137", 20000));
  // One report and not two: the killed loader sent none, so this is the one for b.
  ASSERT_TRUE(wait_done(1));
  EXPECT_TRUE(loaded("b"));
  EXPECT_EQ(live_map(b.size()), b);
  EXPECT_TRUE(kvtest::wait_until([] { return !kvtest::exists(k_loader_pid); }));
}

}  // namespace
}  // namespace kvsweeper
