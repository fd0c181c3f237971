// The parameter block: INI reading, typed entries and the byte layout other programs read.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_params.h"
#include "syslog_capture.hpp"
#include "test_env.hpp"

namespace {

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    ASSERT_EQ(create_config_buffer(), 0);
  }
  void TearDown() override {
    detach_config_buffer();
    remove_config_buffer();
  }
  int load(const std::string &ini) {
    kvtest::write_file(dir_ / "sweeper.conf", ini);
    return read_config_file_from((dir_ / "sweeper.conf").c_str());
  }
  kvtest::TempDir dir_;
};

TEST_F(ParamsTest, TypesAndMissingKeys) {
  ASSERT_EQ(load("[SWEEPER]\nstaging dir = /kalvor/.staging\nflush period = 5\n"
                 "disable sweeper flush = false\n[VFS]\ndebug level = 3\n"),
            0);
  EXPECT_EQ(global_params[PARAM_STAGING_DIR].type, PARAM_VAL_TYPE_STRING);
  EXPECT_STREQ(global_params[PARAM_STAGING_DIR].value.strval, "/kalvor/.staging");
  EXPECT_EQ(global_params[PARAM_FLUSH_PERIOD].value.intval, 5);
  EXPECT_EQ(global_params[PARAM_DISABLE_SWEEPER_FLUSH].value.intval, 0);
  EXPECT_EQ(global_params[PARAM_DEBUG_LEVEL].value.intval, 3);
  // Missing INT and BOOLEAN keys read -1; a missing STRING turns the entry UNDEF and empty.
  EXPECT_EQ(global_params[PARAM_STAGING_BUFFER_SIZE].value.intval, -1);
  EXPECT_EQ(global_params[PARAM_ENABLE_FORBIDDEN_RMDIR].value.intval, -1);
  EXPECT_EQ(global_params[PARAM_SOCKET_PATH].type, PARAM_VAL_TYPE_UNDEF);
  EXPECT_STREQ(global_params[PARAM_SOCKET_PATH].value.strval, "");
  // Entries without a key never change.
  EXPECT_EQ(global_params[PARAM_PERMISSION_MAP_PATH].type, PARAM_VAL_TYPE_UNDEF);
  EXPECT_EQ(global_params[PARAM_PERMISSION_MAP_PATH].value.intval, 0);
}

TEST_F(ParamsTest, SectionAndKeyCaseAreIgnored) {
  ASSERT_EQ(load("[sweeper]\nSTAGING DIR = /a\n[Messenger]\nSocket Path = /run/s.sock\n"), 0);
  EXPECT_STREQ(kv_param_str(PARAM_STAGING_DIR), "/a");
  EXPECT_STREQ(kv_param_str(PARAM_SOCKET_PATH), "/run/s.sock");
}

TEST_F(ParamsTest, IntegerAndBooleanForms) {
  struct Case {
    const char *text;
    int as_int;
    int as_bool;
  } cases[] = {
      {"20800", 20800, -1}, {"010", 8, 0}, {"0x10", 16, 0}, {"1", 1, 1},   {"0", 0, 0},
      {"yes", -1, 1},       {"True", -1, 1}, {"n", -1, 0},    {"False", -1, 0}, {"maybe", -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(load(std::string("[SWEEPER]\nstaging buffer size = ") + c.text + "\ndisable sweeper flush = " + c.text +
                   "\n"),
              0);
    if (c.as_int != -1) {
      EXPECT_EQ(kv_param_int(PARAM_STAGING_BUFFER_SIZE), c.as_int);
    }
    EXPECT_EQ(kv_param_int(PARAM_DISABLE_SWEEPER_FLUSH), c.as_bool);
  }
}

TEST_F(ParamsTest, UnloadableFileLeavesZeroes) {
  kvtest::LogCapture logs;
  EXPECT_EQ(read_config_file_from("/nonexistent/sweeper.conf"), -1);
  EXPECT_TRUE(logs.contains("SWEEPER sweeper:cannot parse file config file name /nonexistent/sweeper.conf"));
  for (int i = 0; i < PARAM_MAX_INDEX; ++i) EXPECT_EQ(global_params[i].value.intval, 0) << i;
}

TEST_F(ParamsTest, ForbiddenRmdirSwitchIsReadFromTheVfsSection) {
  ASSERT_EQ(load("[Vfs]\nenable forbidden rmdir = yes\n"), 0);
  EXPECT_EQ(kv_param_int(PARAM_ENABLE_FORBIDDEN_RMDIR), 1);
  ASSERT_EQ(load("[SWEEPER]\nenable forbidden rmdir = no\n"), 0);
  EXPECT_EQ(kv_param_int(PARAM_ENABLE_FORBIDDEN_RMDIR), -1);
}

TEST_F(ParamsTest, OnlyARegularFileIsRead) {
  // A FIFO would block the reader for ever (the alarm ends a hung run); a directory is no file.
  const std::string fifo = dir_ / "fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, reason;
  } cases[] = {{fifo, "not a regular file"}, {dir_.path(), "a directory, not a regular file"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    kvtest::LogCapture logs;
    alarm(10);
    EXPECT_EQ(read_config_file_from(c.path.c_str()), -1);
    alarm(0);
    EXPECT_TRUE(logs.contains("config file " + c.path + " cannot be read: " + c.reason));
  }
}

TEST_F(ParamsTest, OverlongLineFailsTheLoad) {
  // The INI library refuses lines past its limit; the block then keeps its zeroed values.
  EXPECT_EQ(load("[SWEEPER]\nstaging dir = " + std::string(3000, 'x') + "\n"), -1);
  EXPECT_STREQ(kv_param_str(PARAM_STAGING_DIR), "");
}

TEST_F(ParamsTest, SharedLayoutIsByteExact) {
  ASSERT_EQ(load("[SWEEPER]\nstaging dir = /st\nflush period = 258\ndisable sweeper flush = yes\n"), 0);
  // Read the segment as another program would: raw bytes at fixed offsets.
  ASSERT_EQ(read_kalvor_config_attached(), 0);
  const auto *raw = reinterpret_cast<const unsigned char *>(global_params);
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, raw + off, 4);
    return v;
  };
  EXPECT_EQ(u32(1040 * PARAM_STAGING_DIR), static_cast<uint32_t>(PARAM_VAL_TYPE_STRING));
  EXPECT_EQ(u32(1040 * PARAM_STAGING_DIR + 4), 0u);
  EXPECT_EQ(std::memcmp(raw + 1040 * PARAM_STAGING_DIR + 16, "/st\0", 4), 0);
  EXPECT_EQ(u32(1040 * PARAM_FLUSH_PERIOD), static_cast<uint32_t>(PARAM_VAL_TYPE_INT));
  EXPECT_EQ(u32(1040 * PARAM_FLUSH_PERIOD + 16), 258u);
  EXPECT_EQ(u32(1040 * PARAM_DISABLE_SWEEPER_FLUSH), static_cast<uint32_t>(PARAM_VAL_TYPE_BOOLEAN));
  EXPECT_EQ(u32(1040 * PARAM_DISABLE_SWEEPER_FLUSH + 16), 1u);
  EXPECT_EQ(u32(1040 * PARAM_PERMISSION_MAP_PATH), 0u);

  // The private snapshot holds the same values and survives a later change of the block.
  ASSERT_EQ(read_kalvor_config(), 0);
  EXPECT_EQ(kv_param_int(PARAM_FLUSH_PERIOD), 258);
  key_t key = ftok("/dev/null", 3456);
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 19760u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0644) << "only root writes it";
}

TEST_F(ParamsTest, StaleBlockIsReplacedOnce) {
  // A block from an earlier run (or created empty by a reader): the next create removes and retries.
  detach_config_buffer();
  kvtest::LogCapture logs;
  ASSERT_EQ(create_config_buffer(), 0);
  EXPECT_TRUE(logs.contains("will remove and retry"));
  EXPECT_TRUE(logs.contains("success removing shared memory for global param will try to re-create."));
}

}  // namespace
