// Samba's multibyte case-insensitive comparisons, bound at run time so that processes which
// never compare non-ASCII names do not need Samba at all.
#include "kalvor_utils.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

#include "kalvor_log.h"

namespace {

using casecmp_fn = int (*)(const char *, const char *);
using ncasecmp_fn = int (*)(const char *, const char *, size_t);

std::mutex g_load_mu;
const char *g_lib_path = KALVOR_SAMBA_COMPARE_LIB;
std::atomic<void *> sambalib_handle{nullptr};
std::atomic<casecmp_fn> g_casecmp{nullptr};
std::atomic<ncasecmp_fn> g_ncasecmp{nullptr};

void *load_library() {
  void *h = sambalib_handle.load(std::memory_order_acquire);
  if (h) return h;
  std::lock_guard<std::mutex> lock(g_load_mu);
  h = sambalib_handle.load(std::memory_order_relaxed);
  if (h) return h;
  h = dlopen(g_lib_path, RTLD_LAZY);
  if (!h) {
    const char *err = dlerror();
    KV_LOG_UTIL(0, "Failed to open samba common lib: %s", err ? err : "unknown error");
    std::exit(1);
  }
  sambalib_handle.store(h, std::memory_order_release);
  return h;
}

// The routine's address, looked up once; a library without it ends the process.
template <typename Fn>
Fn resolve(std::atomic<Fn> &slot, const char *symbol, const char *missing_fmt) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn) return fn;
  void *h = load_library();
  dlerror();
  fn = reinterpret_cast<Fn>(dlsym(h, symbol));
  if (!fn) {
    const char *err = dlerror();
    KV_LOG_UTIL(0, missing_fmt, err ? err : "symbol is NULL");
    std::lock_guard<std::mutex> lock(g_load_mu);
    sambalib_handle.store(nullptr);
    dlclose(h);
    std::exit(1);
  }
  slot.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace

extern "C" {

void init_samba_lib_handle(void) { load_library(); }

int strcasecmp_m_wrapper(const char *s1, const char *s2) {
  casecmp_fn fn = resolve(g_casecmp, "strcasecmp_m", "Failed to find samba strcasecmp_m pointer : %s");
  return fn(s1, s2);
}

int strncasecmp_m_wrapper(const char *s1, const char *s2, size_t n) {
  ncasecmp_fn fn = resolve(g_ncasecmp, "strncasecmp_m", "Failed to find samba strncasecmp_m pointer : %s");
  return fn(s1, s2, n);
}

void kv_samba_lib_set_path(const char *path) {
  std::lock_guard<std::mutex> lock(g_load_mu);
  g_lib_path = path ? path : KALVOR_SAMBA_COMPARE_LIB;
  // The old handle stays loaded: routines already handed out remain valid.
  sambalib_handle.store(nullptr);
  g_casecmp.store(nullptr);
  g_ncasecmp.store(nullptr);
}

}  // extern "C"
