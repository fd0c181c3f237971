/*
 * Builds the world the permission decisions are tested in: accounts, folders, files, the
 * shared-memory permission map and per-user sessions. A map arrives either as a ready image or as
 * a tree turned into JSON; both routes fill the spare table and make it current by a swap only
 * once it is complete. Session owns the connection data with the user's groups, and AsUser
 * switches the effective identity for as long as it lives. Setup steps that fail throw, so a
 * scenario does not run on a half-built world.
 */
#include "world.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <pwd.h>
#include <stdexcept>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_manage_perms.h"
#include "kalvor_mkperm.h"
#include "kalvor_perm_map.h"
#include "test_env.hpp"

namespace kvworld {

namespace {

// Reads errno, so it belongs directly after the failing call.
void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// An existing account is reused, so repeated runs work; the ids are looked up afterwards because
// useradd chooses them.
User add_user(const std::string &name) {
  if (!getpwnam(name.c_str())) {
    std::string out;
    int rc = kvtest::run({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name}, &out);
    if (rc != 0) throw std::runtime_error("useradd " + name + " failed: " + out);
  }
  struct passwd *pw = getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("no account " + name);
  return User{name, pw->pw_uid, pw->pw_gid};
}

// An existing folder is accepted and still gets the requested owner and mode. The chmod is needed
// for new ones too, as mkdir's mode is reduced by the umask. Group -1 leaves the group unchanged.
void make_dir(const std::string &path, uid_t owner, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + path);
  if (chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) fail("chown " + path);
  if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void make_file(const std::string &path, uid_t owner, mode_t mode) {
  kvtest::write_file(path, "x", mode);
  if (chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) fail("chown " + path);
}

// Installs the bytes unchecked, which lets a test load a deliberately damaged map.
void load_image(const std::vector<uint8_t> &image) {
  if (init_perm_map_semaphore() != 0) fail("init_perm_map_semaphore");
  int current = get_current_perm_table_index_for_fill();
  if (current < 0) fail("current table index");
  // A table left from an earlier swap has been marked for removal; a fresh key needs it gone.
  key_t next = get_next_perm_table_key(current);
  // Size 0 without IPC_CREAT only finds an existing segment; -1 means there is nothing to remove.
  int stale = shmget(next, 0, 0);
  if (stale != -1) shmctl(stale, IPC_RMID, nullptr);
  int shmid = -1;
  void *addr = create_perm_map_shm(next, image.size(), &shmid);
  if (!addr) fail("create_perm_map_shm");
  std::memcpy(addr, image.data(), image.size());
  // Detaching does not destroy the segment; it stays until it is removed by IPC_RMID.
  shmdt(addr);
  if (swap_maps(current) != 0) fail("swap_maps");
  map_initialized(1);
  mkdir("/etc/kalvor", 0755);
  // O_TRUNC keeps the tail of a longer earlier image from surviving behind a shorter one.
  int fd = open(KALVOR_PERMBE_MAP_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("persisted map");
  if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) fail("persisted map write");
  close(fd);
}

void load_map(const kvfix::Node &tree) {
  // The synchronisation service's JSON pair, built into the spare table as the loader does.
  kvtest::TempDir dir;
  kvtest::write_file(dir / "size.json", kvfix::size_json(tree));
  kvtest::write_file(dir / "data.json", kvfix::data_json(tree));
  if (init_perm_map_semaphore() != 0) fail("init_perm_map_semaphore");
  const int current = get_current_perm_table_index_for_fill();
  if (current < 0) fail("current table index");
  const key_t next = get_next_perm_table_key(current);
  const int stale = shmget(next, 0, 0);
  if (stale != -1) shmctl(stale, IPC_RMID, nullptr);
  memsummary_t *ms = nullptr;
  // The summary returned here carries the size for the new segment and later its address, so it
  // must live until init_permbe_shm is done.
  if (get_permbe_shmsize((dir / "size.json").c_str(), (dir / "data.json").c_str(), &ms) != SHM_MEMBE_OK)
    throw std::runtime_error("the size file was refused");
  int shmid = -1;
  void *addr = create_perm_map_shm(next, ms->memsize, &shmid);
  if (!addr) {
    free_permbe_summary(ms);
    fail("create_perm_map_shm");
  }
  ms->membuf = addr;
  const e_membe_shm_err rc = init_permbe_shm(ms);  // also persists the image
  free_permbe_summary(ms);
  shmdt(addr);
  if (rc != SHM_MEMBE_OK) {
    // A refused table is removed before any swap, so the current one stays in force.
    shmctl(shmid, IPC_RMID, nullptr);
    throw std::runtime_error("the data file was refused: " + std::to_string(rc));
  }
  if (swap_maps(current) != 0) fail("swap_maps");
  map_initialized(1);
}

// Removes the segments under all the map keys and the persisted copy. Loading again afterwards
// works because both loaders begin with init_perm_map_semaphore.
void unload_maps() {
  for (key_t key : perm_map_shm_keys) {
    int id = shmget(key, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  destroy_perm_map();
  unlink(KALVOR_PERMBE_MAP_PATH);
}

std::vector<Segment> segments() { return kvtest::shm_segments(); }

Session::Session(const User &user) {
  // Zeroed memory leaves every field not set below at null or 0.
  priv_ = static_cast<kv_connection_private_data_t *>(std::calloc(1, sizeof(kv_connection_private_data_t)));
  if (!priv_) throw std::bad_alloc();
  priv_->user_name_as_passed_in = strdup(user.name.c_str());
  priv_->refresh_creds.euid = user.uid;
  priv_->refresh_creds.permmap_refresh = priv_->refresh_creds.groupmap_refresh = time(nullptr);
  priv_->vfs_table_cache.flush_tlb = KV_TLB_FLUSH_NORMAL;
  init_tlb(&priv_->vfs_table_cache);
  if (reset_groupmap(priv_) != 0) throw std::runtime_error("reset_groupmap for " + user.name);
}

Session::~Session() {
  // The cache lies inside the priv_ block, so it is torn down before that block is freed.
  destroy_tlb(&priv_->vfs_table_cache);
  std::free(priv_->groupmap.gids);
  std::free(priv_->user_name_as_passed_in);
  std::free(priv_);
}

AsUser::AsUser(const User &user) : prev_uid_(geteuid()), prev_gid_(getegid()) {
  // Only root may take any identity: become root first, then the user.
  if (seteuid(0) != 0 || setegid(user.gid) != 0 || seteuid(user.uid) != 0) fail("switch to " + user.name);
}

AsUser::~AsUser() {
  // Only the effective ids were changed, so root can be regained. A destructor must not throw, and
  // going on under the wrong identity would falsify later cases, hence the abort.
  if (seteuid(0) != 0 || setegid(prev_gid_) != 0 || seteuid(prev_uid_) != 0) std::abort();
}

}  // namespace kvworld
