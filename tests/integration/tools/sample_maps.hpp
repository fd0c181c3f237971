// Small trees for the tools' golden tests, and images of them made by the real builder (inside
// the sandbox: the builder persists to /etc/kalvor and logs to /var/log).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kalvor_mkperm.h"
#include "perm_image_writer.hpp"
#include "test_env.hpp"

namespace kvtools {

using kvfix::dir;
using kvfix::group;
using kvfix::leaf;
using kvfix::user;

// Folders with and without entries, a file with the viewer-only mask (not one the cloud sends),
// an empty folder and a file that inherits.
inline kvfix::Node sample_tree() {
  return dir("/", {user(1000, 7), group(100, 1)},
             {dir("Docs", {group(200, 3)}, {leaf("report.txt", {user(1001, 16)}), leaf("Sub")}),
              dir("Finance", {user(1002, 8), group(300, 7)}, {leaf("q3.xlsx")}),
              leaf("empty")});
}

inline kvfix::Node root_only() { return leaf("/", {user(0, 7)}); }

// Writes the tree's JSON pair into `folder` as perm_size.json / perm_data.json.
inline void write_pair(const std::string &folder, const kvfix::Node &root) {
  kvtest::write_file(folder + "/perm_size.json", kvfix::size_json(root));
  kvtest::write_file(folder + "/perm_data.json", kvfix::data_json(root));
}

// Both builder passes into a heap buffer, as the loader runs them; empty on failure. The JSON
// pair is consumed (the builder removes it).
inline std::vector<uint8_t> build_with_builder(const std::string &folder, const kvfix::Node &root) {
  ::mkdir("/etc/kalvor", 0755);
  write_pair(folder, root);
  std::string size = folder + "/perm_size.json", data = folder + "/perm_data.json";
  memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  std::vector<uint8_t> image;
  if (get_permbe_shmsize(size.c_str(), data.c_str(), &ms) == SHM_MEMBE_OK) {
    image.assign(ms->memsize, 0);
    ms->membuf = image.data();
    if (init_permbe_shm(ms) != SHM_MEMBE_OK) image.clear();
  }
  free_permbe_summary(ms);
  return image;
}

}  // namespace kvtools
