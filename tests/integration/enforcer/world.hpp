// A small appliance inside the sandbox for the enforcer and session tests: real accounts in the
// sandbox's /etc, the group-list file, a folder tree under /kalvor and a permission map loaded
// into the map tables the way the messenger's loader does it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "kalvor_session.h"
#include "perm_image_writer.hpp"
#include "test_env.hpp"

namespace kvworld {

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Creates the account in the sandbox's /etc (or finds it when it exists).
User add_user(const std::string &name);

// Folders and files below the share root.
void make_dir(const std::string &path, uid_t owner = 0, mode_t mode = 0755);
void make_file(const std::string &path, uid_t owner = 0, mode_t mode = 0644);

// Makes `tree` the current permission map, as the messenger's loader does: the tree's JSON pair
// built into the spare table by the builder, persisted, swapped in.
void load_map(const kvfix::Node &tree);
// Copies raw image bytes into the spare table and swaps them in (for damaged images).
void load_image(const std::vector<uint8_t> &image);
// Removes the tables, the semaphore set and the persisted file.
void unload_maps();
// Shared segments of this IPC namespace, removed ones still attached included.
using Segment = kvtest::ShmSegment;
std::vector<Segment> segments();

// A connection record as the module allocates it (zeroed), for `user`, with the groups read
// from the group-list file by reset_groupmap.
class Session {
 public:
  explicit Session(const User &user);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  kv_connection_private_data_t *priv() { return priv_; }
  process_trustees_t *trustees() { return &priv_->groupmap; }

 private:
  kv_connection_private_data_t *priv_;
};

// Switches the process's effective identity to the user while in scope, as Samba does between
// requests; the identity before it comes back afterwards (scopes nest).
class AsUser {
 public:
  explicit AsUser(const User &user);
  ~AsUser();
  AsUser(const AsUser &) = delete;
  AsUser &operator=(const AsUser &) = delete;

 private:
  uid_t prev_uid_;
  gid_t prev_gid_;
};

// Root, for the steps a test takes as another program of the appliance would.
inline User root() { return User{"root", 0, 0}; }

}  // namespace kvworld
