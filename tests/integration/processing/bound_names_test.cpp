// The library installed at its fixed path (inside the sandbox only) and opened as the module
// opens it: lazily, then every bound name looked up in binding order.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

#include "kalvor_vfs.h"
#include "test_env.hpp"

namespace {

#define KV_NAME(name) #name,
const std::vector<std::string> kBound = {KV_VFS_BOUND_FUNCTIONS(KV_NAME)};
#undef KV_NAME

TEST(BoundNames, EveryNameResolvesInBindingOrderFromTheInstalledLibrary) {
  ASSERT_TRUE(kvtest::in_sandbox()) << "installs the library at its fixed path: sandbox only";
  ASSERT_EQ(kBound.size(), static_cast<size_t>(KV_VFS_BOUND_COUNT));
  EXPECT_EQ(kBound.front(), "read_kalvor_config");
  EXPECT_EQ(kBound.back(), "ntimes_file_postprocess");
  ASSERT_EQ(kvtest::run({"install", "-m", "0644", KV_VFS_LIBRARY, KALVOR_VFS_LIBRARY_PATH}), 0);

  void *handle = dlopen(KALVOR_VFS_LIBRARY_PATH, RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << dlerror();
  dlerror();
  std::vector<std::string> bound;
  for (const std::string &name : kBound) {
    void *addr = dlsym(handle, name.c_str());
    const char *err = dlerror();
    ASSERT_EQ(err, nullptr) << "Failed to load " << name << ": " << err;
    ASSERT_NE(addr, nullptr) << name;
    // The function is the library's own, not one of a library it depends on.
    Dl_info info{};
    ASSERT_NE(dladdr(addr, &info), 0) << name;
    EXPECT_STREQ(info.dli_fname, KALVOR_VFS_LIBRARY_PATH) << name;
    bound.push_back(name);
  }
  EXPECT_EQ(bound, kBound);
  // A name the library does not have fails the way the module detects it.
  EXPECT_EQ(dlsym(handle, "ntimes_file_postprocess_v2"), nullptr);
  EXPECT_NE(dlerror(), nullptr);
}

}  // namespace
