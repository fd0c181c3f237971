// The permission decision on a map of about a million elements with the same tree on disk
// under /kalvor (inside the sandbox): an uncached vfs_enforce_perms for paths of depth 8 beside
// two bare stat() calls of the same paths, and a hit of the connection's verdict cache against a
// miss through the same entry point in the same block. Rounds alternate between candidates and
// baseline; medians are compared.
//
// Set KV_BENCH_TREE=sample to put only the measured paths on disk (quicker set-up).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "kalvor_enforce.h"
#include "kalvor_manage_perms.h"
#include "kalvor_session.h"
#include "perm_image_writer.hpp"

namespace {

using clk = std::chrono::steady_clock;

// Shared, six folder levels, then entries that alternate between files and empty folders:
// paths of depth 8 below the share root. 8 * 7^5 folders at the sixth level, 7 entries each.
constexpr int kFolderLevels = 6;
constexpr int kFanout[kFolderLevels + 1] = {8, 7, 7, 7, 7, 7, 7};
constexpr uint32_t kAdmins = 7001, kPowerUsers = 7002, kTeam = 7100;

std::string name_at(int level, int i) {
  if (level == kFolderLevels) return i % 2 ? "Quarterly Report " + std::to_string(i) + ".xlsx" : "Archive " + std::to_string(i);
  return "Project Folder " + std::to_string(level) + "-" + std::to_string(i);
}
bool is_folder(int level, int i) { return level < kFolderLevels || i % 2 == 0; }

kvfix::Node make_level(int level, int index) {
  kvfix::Node n;
  n.name = name_at(level, index);
  // Entries on the upper folders and on some of the deepest ones: most decisions climb.
  if (level < 2) n.aces = {kvfix::group(kTeam, 7), kvfix::user(1000 + index, 1)};
  if (level == kFolderLevels && index % 3 == 0) n.aces = {kvfix::group(kTeam, 3)};
  if (level < kFolderLevels)
    for (int i = 0; i < kFanout[level + 1]; ++i) n.children.push_back(make_level(level + 1, i));
  return n;
}

kvfix::Node make_tree() {
  kvfix::Node shared{"Shared", {}, {}};
  for (int i = 0; i < kFanout[0]; ++i) shared.children.push_back(make_level(0, i));
  return kvfix::Node{"/", {}, {shared, kvfix::leaf("Private")}};
}

// The same tree on disk (folders and empty files).
size_t make_disk_tree(const std::string &dir, int level) {
  size_t made = 0;
  for (int i = 0; i < kFanout[level]; ++i) {
    std::string p = dir + "/" + name_at(level, i);
    if (is_folder(level, i)) {
      mkdir(p.c_str(), 0755);
      ++made;
      if (level < kFolderLevels) made += make_disk_tree(p, level + 1);
    } else {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) close(fd);
      ++made;
    }
  }
  return made;
}

void make_disk_path(const std::vector<int> &idx) {
  std::string p = "/kalvor/Shared";
  for (int level = 0; level <= kFolderLevels; ++level) {
    p += "/" + name_at(level, idx[level]);
    if (is_folder(level, idx[level])) {
      mkdir(p.c_str(), 0755);
    } else {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) close(fd);
    }
  }
}

bool load_image(const std::vector<uint8_t> &image) {
  if (init_perm_map_semaphore() != 0) return false;
  int current = get_current_perm_table_index_for_fill();
  if (current < 0) return false;
  int shmid = -1;
  void *addr = create_perm_map_shm(get_next_perm_table_key(current), image.size(), &shmid);
  if (!addr) return false;
  std::memcpy(addr, image.data(), image.size());
  shmdt(addr);
  if (swap_maps(current) != 0) return false;
  map_initialized(1);
  mkdir("/etc/kalvor", 0755);
  int fd = open(KALVOR_PERMBE_MAP_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  close(fd);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

volatile uint64_t g_sink;

// CPU time of this thread (user and kernel): the machine is shared, and wall time would count
// the time other processes held the CPU.
double thread_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <typename F>
double per_call_ns(size_t n, F f) {
  const double t0 = thread_ns();
  uint64_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc += f(i);
  g_sink = acc;
  return (thread_ns() - t0) / static_cast<double>(n);
}

struct Figures {
  double enforce, two_stats, ratio;
};

// Candidate and baseline alternate in blocks of a few hundred paths, so that both see the same
// load of the machine; the ratio is the median of the blocks' ratios. The baseline stats paths of
// the same shape drawn apart from the candidate's, so that neither finds the other's lookups in
// the caches.
Figures measure(const std::vector<std::string> &full, const std::vector<std::string> &other, process_trustees_t *pts,
                int rounds) {
  constexpr size_t kBlock = 100;
  std::vector<double> enforce, stats, ratios;
  size_t granted = 0;
  for (int r = 0; r < rounds; ++r)
    for (size_t b = 0; b + kBlock <= full.size(); b += kBlock) {
      const double e = per_call_ns(kBlock, [&](size_t i) {
        int nav = 0;
        e_vfs_enforce_perms_t v = vfs_enforce_perms("/kalvor", full[b + i].c_str(), FSOP_STAT, pts, 0, &nav);
        granted += v == KVPERMS_HAS_PERMS;
        return static_cast<uint64_t>(v);
      });
      const double st = per_call_ns(kBlock, [&](size_t i) {
        struct stat sb;
        uint64_t a = stat(other[b + i].c_str(), &sb) == 0 ? sb.st_ino : 0;
        return a + (stat(other[b + i].c_str(), &sb) == 0 ? sb.st_ino : 0);
      });
      enforce.push_back(e);
      stats.push_back(st);
      ratios.push_back(e / st);
    }
  if (granted == 0) std::printf("warning: no path was granted\n");
  return {median(enforce), median(stats), median(ratios)};
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "run inside scripts/sandbox.sh (as root)\n");
    return 2;
  }
  auto t0 = clk::now();
  kvfix::Image img = kvfix::build_image(make_tree());
  img.offset_of.clear();
  std::printf("map: %u elements, %u entries, %.1f MiB (laid out in %.1f s)\n", img.total_fselems, img.total_aces,
              static_cast<double>(img.bytes.size()) / (1 << 20), std::chrono::duration<double>(clk::now() - t0).count());
  if (!load_image(img.bytes)) {
    std::fprintf(stderr, "cannot load the map: %s\n", std::strerror(errno));
    return 1;
  }
  img.bytes.clear();
  img.bytes.shrink_to_fit();

  std::mt19937 rng(8);
  std::vector<std::vector<int>> picks;
  for (int k = 0; k < 40000; ++k) {
    std::vector<int> idx;
    for (int level = 0; level <= kFolderLevels; ++level) idx.push_back(static_cast<int>(rng() % kFanout[level]));
    picks.push_back(idx);
  }
  t0 = clk::now();
  mkdir("/kalvor/Shared", 0755);
  const char *mode = std::getenv("KV_BENCH_TREE");
  size_t on_disk = 0;
  if (mode && std::strcmp(mode, "sample") == 0) {
    for (const auto &idx : picks) make_disk_path(idx);
    on_disk = picks.size();
    std::printf("disk: the %zu measured paths (made in %.1f s)\n", on_disk,
                std::chrono::duration<double>(clk::now() - t0).count());
  } else {
    on_disk = make_disk_tree("/kalvor/Shared", 0);
    std::printf("disk: %zu folders and files under /kalvor/Shared (made in %.1f s)\n", on_disk,
                std::chrono::duration<double>(clk::now() - t0).count());
  }

  std::vector<std::string> full, rel, other;
  for (size_t k = 0; k < picks.size(); ++k) {
    std::string r = "Shared";
    for (int level = 0; level <= kFolderLevels; ++level) r += "/" + name_at(level, picks[k][level]);
    if (k % 2) {
      other.push_back("/kalvor/" + r);
      continue;
    }
    rel.push_back(r);
    full.push_back("/kalvor/" + r);
  }

  vfs_set_admins_powerusers(kAdmins, kPowerUsers);
  gid_t gids[] = {kPowerUsers, kTeam};
  process_trustees_t pts{};
  pts.euid = 1000;
  pts.egid = 1000;
  pts.num_sup_gids = 2;
  pts.gids = gids;

  // As the connection process runs it: root, and (as in Samba between requests) the user's uid.
  Figures as_root = measure(full, other, &pts, 5);
  if (setegid(1000) != 0 || seteuid(1000) != 0) return 1;
  Figures as_user = measure(full, other, &pts, 5);
  if (seteuid(0) != 0 || setegid(0) != 0) return 1;

  // The verdict cache of one connection, full (1024 paths): hits at random places in the order
  // of use, and the most recently used path again.
  auto *priv = static_cast<kv_connection_private_data_t *>(std::calloc(1, sizeof(kv_connection_private_data_t)));
  priv->vfs_table_cache.flush_tlb = KV_TLB_FLUSH_NORMAL;
  init_tlb(&priv->vfs_table_cache);
  priv->groupmap = pts;
  for (int i = 0; i < KV_TLB_SIZE; ++i) check_perms("/kalvor", rel[static_cast<size_t>(i)].c_str(), FSOP_STAT, priv, 0);
  std::vector<size_t> hits;
  for (int k = 0; k < 20000; ++k) hits.push_back(rng() % KV_TLB_SIZE);
  // Misses go through the same entry point, on a second connection whose cache sees each path
  // for the first time: lookup, decision and insertion, as a request for a new path costs.
  auto *cold = static_cast<kv_connection_private_data_t *>(std::calloc(1, sizeof(kv_connection_private_data_t)));
  cold->vfs_table_cache.flush_tlb = KV_TLB_FLUSH_NORMAL;
  init_tlb(&cold->vfs_table_cache);
  cold->groupmap = pts;
  constexpr size_t kMissesPerBlock = 1000;
  std::vector<double> random_hit, mru_hit, miss, random_ratio, mru_ratio;
  for (size_t r = 0; r < 9; ++r) {
    random_hit.push_back(per_call_ns(hits.size(), [&](size_t i) {
      return static_cast<uint64_t>(check_perms("/kalvor", rel[hits[i]].c_str(), FSOP_STAT, priv, 0));
    }));
    mru_hit.push_back(per_call_ns(hits.size(), [&](size_t) {
      return static_cast<uint64_t>(check_perms("/kalvor", rel[7].c_str(), FSOP_STAT, priv, 0));
    }));
    // The uncached decision of the same kind of path in the same block: paths not used before.
    miss.push_back(per_call_ns(kMissesPerBlock, [&](size_t i) {
      return static_cast<uint64_t>(
          check_perms("/kalvor", rel[KV_TLB_SIZE + r * kMissesPerBlock + i].c_str(), FSOP_STAT, cold, 0));
    }));
    random_ratio.push_back(random_hit.back() / miss.back());
    mru_ratio.push_back(mru_hit.back() / miss.back());
  }
  const double random_ns = median(random_hit), mru_ns = median(mru_hit), miss_ns = median(miss);
  destroy_tlb(&priv->vfs_table_cache);
  destroy_tlb(&cold->vfs_table_cache);
  std::free(priv);
  std::free(cold);

  std::printf("uncached vfs_enforce_perms, depth 8, as root:     %6.0f ns   two stat(): %6.0f ns   ratio %.2f (goal <= 3)\n",
              as_root.enforce, as_root.two_stats, as_root.ratio);
  std::printf("uncached vfs_enforce_perms, depth 8, as the user: %6.0f ns   two stat(): %6.0f ns   ratio %.2f (goal <= 3)\n",
              as_user.enforce, as_user.two_stats, as_user.ratio);
  std::printf("check_perms miss (uncached), new path:           %6.0f ns\n", miss_ns);
  std::printf("cached check_perms hit, full cache, random entry: %6.0f ns   ratio to the miss %.3f (goal <= 0.1)\n",
              random_ns, median(random_ratio));
  std::printf("cached check_perms hit, most recent entry:        %6.0f ns   ratio to the miss %.3f\n", mru_ns,
              median(mru_ratio));
  std::printf("ratios: median over 9 blocks of hit / miss measured in the same block\n");

  for (key_t key : perm_map_shm_keys) {
    int id = shmget(key, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  destroy_perm_map();
  return 0;
}
