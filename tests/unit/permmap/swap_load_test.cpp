// Swap under load: reader processes attach, check and detach the current map in a loop while a
// writer builds and swaps in a thousand distinct images. No reader may ever see an image that is
// not exactly one of those written, and superseded tables must go once their readers detach.
#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "perm_map_view.hpp"
#include "tables_fixture.hpp"

namespace tables_test {
namespace {

constexpr int kReaders = 8;
constexpr uint32_t kImages = 1000;

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct ReaderStats {
  std::atomic<uint64_t> attached;
  std::atomic<uint64_t> torn;
  std::atomic<uint64_t> empty_before_first_load;
  std::atomic<uint64_t> empty_after_first_load;
  std::atomic<uint32_t> highest_generation;
};

struct Shared {
  std::atomic<int> ready;
  std::atomic<int> stop;
  std::atomic<int> loaded;  // set once the first swap is done
  ReaderStats readers[kReaders];
};

// One reader process: everything it sees must be a whole image from the list.
void reader_loop(Shared *sh, ReaderStats *st, const std::vector<uint64_t> &digest,
                 const std::vector<uint32_t> &size) {
  sh->ready.fetch_add(1);
  while (!sh->stop.load()) {
    bool after_load = sh->loaded.load();
    void *addr = get_perm_map_addr();
    if (!addr) {
      (after_load ? st->empty_after_first_load : st->empty_before_first_load).fetch_add(1);
      continue;
    }
    const auto *bytes = static_cast<const uint8_t *>(addr);
    size_t seg = kv::pm::registered_size(addr);
    uint32_t gen = 0;
    std::memcpy(&gen, bytes + kvfix::layout::h_generationnum, sizeof gen);
    bool whole = gen >= 1 && gen <= kImages && seg == size[gen] && fnv1a(bytes, seg) == digest[gen];
    if (whole) {
      // The attached image also answers a lookup of its own marker path.
      std::string marker = "/gen" + std::to_string(gen) + "/marker";
      path_array_t *pa = nullptr;
      uint32_t off = 0;
      whole = get_path_elem_smb4(marker.c_str(), marker.size() + 1, &pa) &&
              find_fselem_fromname(addr, pa, &off) == SHM_MEMBE_OK_NAMEREMAPPED && off != 0;
      cleanup_path_array_smb4(&pa);
    }
    put_perm_map_addr(addr);
    st->attached.fetch_add(1);
    if (!whole) st->torn.fetch_add(1);
    uint32_t hi = st->highest_generation.load();
    if (whole && gen > hi) st->highest_generation.store(gen);
  }
}

TEST_F(TablesTest, SwapUnderLoad) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  std::vector<std::vector<uint8_t>> images(kImages + 1);
  std::vector<uint64_t> digest(kImages + 1, 0);
  std::vector<uint32_t> size(kImages + 1, 0);
  for (uint32_t g = 1; g <= kImages; ++g) {
    images[g] = image_for(g);
    digest[g] = fnv1a(images[g].data(), images[g].size());
    size[g] = static_cast<uint32_t>(images[g].size());
  }

  auto *sh = static_cast<Shared *>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(sh, MAP_FAILED);
  new (sh) Shared{};
  std::vector<pid_t> pids;
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      reader_loop(sh, &sh->readers[r], digest, size);
      _exit(0);
    }
    pids.push_back(pid);
  }
  while (sh->ready.load() < kReaders) usleep(1000);
  // Every reader meets the set empty before any load: waited for, not timed, so a loaded machine
  // cannot schedule a reader late and skip that check.
  auto all_saw_empty = [&] {
    for (const ReaderStats &st : sh->readers)
      if (st.empty_before_first_load.load() == 0) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all_saw_empty(); ++i) usleep(10000);

  size_t most_segments = 0;
  int failed_loads = 0;
  for (uint32_t g = 1; g <= kImages; ++g) {
    failed_loads += load(images[g]) != 0;
    sh->loaded.store(1);
    // Superseded tables linger only while a reader holds them: at most one per reader.
    most_segments = std::max(most_segments, segments().size());
  }
  // Each reader must still reach the final image once the writer is done.
  auto all_saw_last = [&] {
    for (const ReaderStats &st : sh->readers)
      if (st.highest_generation.load() != kImages) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all_saw_last(); ++i) usleep(10000);
  sh->stop.store(1);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_EQ(failed_loads, 0);
  uint64_t attached = 0, torn = 0, empty_after = 0;
  for (int r = 0; r < kReaders; ++r) {
    const ReaderStats &st = sh->readers[r];
    attached += st.attached;
    torn += st.torn;
    empty_after += st.empty_after_first_load;
    EXPECT_GT(st.empty_before_first_load.load(), 0u) << "reader " << r;
    EXPECT_GT(st.attached.load(), 0u) << "reader " << r;
    EXPECT_EQ(st.highest_generation.load(), kImages) << "reader " << r << " never saw the last image";
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_LE(most_segments, size_t{kReaders + 2});
  std::printf("swap under load: %u swaps, %d readers, %llu attaches, %llu torn, %llu empty after the first load, "
              "at most %zu segments\n",
              kImages, kReaders, static_cast<unsigned long long>(attached), static_cast<unsigned long long>(torn),
              static_cast<unsigned long long>(empty_after), most_segments);

  // Every reader has detached: only the current table is left.
  std::vector<Segment> left = segments();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, get_current_perm_table_key(get_current_perm_table_index()));
  EXPECT_EQ(left[0].size, size[kImages]);
  EXPECT_EQ(left[0].nattch, 0);
  munmap(sh, sizeof(Shared));
}

}  // namespace
}  // namespace tables_test
