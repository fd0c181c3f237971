// Path lookup in a map of about a million elements: split + find_fselem_fromname + effective
// access list for depth-8 paths, beside one bare stat() of a path of the same depth measured in
// the same run. Rounds alternate between candidate and baseline; medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kalvor_manage_perms.h"
#include "perm_image_writer.hpp"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kDepth = 8;
// Children per level: 6^6 * 4 * 4 leaves, 989,107 elements with the root.
constexpr int kFanout[kDepth] = {6, 6, 6, 6, 6, 6, 4, 4};

std::string name_at(int level, int i) {
  return level == kDepth - 1 ? "Quarterly Report " + std::to_string(i) + ".xlsx"
                             : "Project Folder " + std::to_string(level) + "-" + std::to_string(i);
}

kvfix::Node make_tree(int level, int index) {
  kvfix::Node n;
  n.name = level < 0 ? "/" : name_at(level, index);
  // Entries on the upper folders and on every third file: most lookups climb for their list.
  if (level < 3) n.aces = {kvfix::user(1000 + index, 7), kvfix::group(2000, 3), kvfix::group(2001 + level, 8)};
  if (level == kDepth - 1 && index % 3 == 0) n.aces = {kvfix::user(3000, 1)};
  if (level + 1 < kDepth)
    for (int i = 0; i < kFanout[level + 1]; ++i) n.children.push_back(make_tree(level + 1, i));
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

volatile uint64_t g_sink;

double lookup_round(const void *map, const std::vector<std::string> &paths, bool with_acl) {
  auto t0 = clk::now();
  uint64_t acc = 0;
  for (const std::string &p : paths) {
    path_array_t *pa = nullptr;
    get_path_elem_smb4(p.c_str(), p.size() + 1, &pa);
    uint32_t off = 0;
    int rc = find_fselem_fromname(map, pa, &off);
    cleanup_path_array_smb4(&pa);
    acc += static_cast<uint64_t>(rc) + off;
    if (with_acl) {
      kalvor_acl_t *acl = nullptr;
      get_nonempty_kalvoracl_fromfselemoffset(map, off, &acl);
      if (rc == SHM_MEMBE_OK_NAMEREMAPPED) set_inheritance_flag(acl, 1);
      acc += acl->num_aces;
      free_kalvor_acl(acl);
      std::free(acl);
    }
  }
  g_sink = acc;
  return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / static_cast<double>(paths.size());
}

double stat_round(const std::string &path, int n) {
  struct stat st;
  auto t0 = clk::now();
  uint64_t acc = 0;
  for (int i = 0; i < n; ++i) {
    if (stat(path.c_str(), &st) == 0) acc += static_cast<uint64_t>(st.st_ino);
  }
  g_sink = acc;
  return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / n;
}

}  // namespace

int main() {
  auto t0 = clk::now();
  kvfix::Image img = kvfix::build_image(make_tree(-1, 0));
  img.offset_of.clear();
  double build_s = std::chrono::duration<double>(clk::now() - t0).count();
  kv_perm_map_register(img.bytes.data(), img.bytes.size());
  std::printf("image: %u elements, %u entries, %.1f MiB (laid out in %.1f s)\n", img.total_fselems, img.total_aces,
              static_cast<double>(img.bytes.size()) / (1 << 20), build_s);

  std::mt19937 rng(8);
  std::vector<std::string> paths;
  for (int k = 0; k < 20000; ++k) {
    std::string p;
    for (int level = 0; level < kDepth; ++level) p += "/" + name_at(level, static_cast<int>(rng() % kFanout[level]));
    paths.push_back(p);
  }

  // A real folder chain of the same depth: /tmp/<dir>/ plus six levels and a file = 8 components.
  char tmpl[] = "/tmp/kvlookupbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string base = tmpl, chain = tmpl;
  std::vector<std::string> made;
  for (int level = 0; level < 5; ++level) {
    chain += "/" + name_at(level, 1);
    mkdir(chain.c_str(), 0755);
    made.push_back(chain);
  }
  std::string file = chain + "/" + name_at(kDepth - 1, 1);
  FILE *f = std::fopen(file.c_str(), "w");
  if (f) std::fclose(f);
  int depth = static_cast<int>(std::count(file.begin(), file.end(), '/'));

  // stat() repeats one path whose entries stay cached; the same path repeated gives the lookup's
  // cost with the image in cache, the random paths its cost with cache misses.
  const std::vector<std::string> hot(20000, paths[0]);
  std::vector<double> full, find_only, warm, st;
  for (int round = 0; round < 15; ++round) {
    full.push_back(lookup_round(img.bytes.data(), paths, true));
    find_only.push_back(lookup_round(img.bytes.data(), paths, false));
    warm.push_back(lookup_round(img.bytes.data(), hot, true));
    st.push_back(stat_round(file, 20000));
  }
  double full_ns = median(full), find_ns = median(find_only), warm_ns = median(warm), stat_ns = median(st);
  std::printf("split + find_fselem_fromname + effective access list: %.0f ns per lookup, %.1f ns per component\n",
              full_ns, full_ns / kDepth);
  std::printf("split + find_fselem_fromname alone:                   %.0f ns per lookup, %.1f ns per component\n",
              find_ns, find_ns / kDepth);
  std::printf("the same, one path repeated (image in cache):         %.0f ns per lookup, %.1f ns per component\n",
              warm_ns, warm_ns / kDepth);
  std::printf("stat() of a path of depth %d:                          %.0f ns\n", depth, stat_ns);
  std::printf("ratio lookup+list / stat: %.2f random paths, %.2f one path repeated\n", full_ns / stat_ns,
              warm_ns / stat_ns);

  unlink(file.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
  rmdir(base.c_str());
  kv_perm_map_unregister(img.bytes.data());
  return 0;
}
