// A session process in the sandbox: accounts, the group-list file, a folder tree with a map,
// the parameter block, the staging buffer and an auditing folder. Each case runs the processing
// functions in-process with the user as effective uid and root as saved uid, as smbd does.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "kalvor_events.h"
#include "kalvor_vfs.h"
#include "syslog_capture.hpp"
#include "test_env.hpp"
#include "world.hpp"

namespace kvproc {

using kvworld::AsUser;
using kvworld::Session;
using kvworld::User;

constexpr char kRoot[] = "/kalvor";

// One decoded VFSEvent of the staging buffer.
struct Event {
  int optype;
  int fselem_type;
  std::string path;
  std::string rename_path;  // "" when absent
  uint32_t uid;
  int32_t client_pid;
};

// One decoded AuditEvent of the audit buffer.
struct Audit {
  std::string path;
  std::string ip_address;
  uint64_t size;
  uint32_t uid;
};

// What a preprocess left behind.
struct Outcome {
  int rc;
  int err;
};

class ProcessingTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static const User &u(const char *name) { return users_.at(name); }

  // Runs a preprocess that takes an out perm_ctx as `user`: on success it must leave the process
  // as root with the user's identity saved, on refusal as the user with nothing saved.
  template <typename Fn>
  static Outcome pre(const User &user, Fn fn) {
    AsUser as(user);
    kv_perm_ctx_t *ctx = nullptr;
    errno = 0;
    const int rc = fn(&ctx);
    const Outcome o{rc, errno};
    if (rc == 0) {
      EXPECT_EQ(geteuid(), 0u) << "root is held after a granted preprocess";
      EXPECT_NE(ctx, nullptr);
      if (ctx) {
        EXPECT_EQ(kalvor_vfs_unbecome_root(ctx), 0);
      }
    } else {
      EXPECT_EQ(ctx, nullptr);
    }
    EXPECT_EQ(geteuid(), user.uid) << "the user's identity comes back";
    return o;
  }

  static std::vector<Event> events();
  static std::vector<Audit> audits();
  static void clear_events();
  // The operation numbers the enforcer was asked for on `full_path`, in order.
  static std::vector<int> ops_on(const kvtest::LogCapture &log, const std::string &full_path);
  static std::string xattr(const std::string &path, const char *name);

  static std::map<std::string, User> users_;
  static kvtest::TempDir *tmp_;
  static std::string staging_dir_, audit_dir_;
};

}  // namespace kvproc
