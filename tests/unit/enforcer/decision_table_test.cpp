// The operation table of the enforcer, walked completely: every operation, every object kind and
// every combination of the masks whose bits the rules look at.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kalvor_enforce.h"

namespace {

using Cond = std::function<bool(uint32_t self, uint32_t parent)>;

bool R(uint32_t m) { return m & 1; }
bool RW(uint32_t m) { return (m & 3) == 3; }
bool RWD(uint32_t m) { return (m & 7) == 7; }
bool NAV(uint32_t m) { return (m & 0x19) != 0; }

// The conditions the table is written in.
const std::map<std::string, Cond> &conditions() {
  static const std::map<std::string, Cond> c = {
      {"yes", [](uint32_t, uint32_t) { return true; }},
      {"no", [](uint32_t, uint32_t) { return false; }},
      {"R(p)", [](uint32_t, uint32_t p) { return R(p); }},
      {"RW(p)", [](uint32_t, uint32_t p) { return RW(p); }},
      {"RWD(p)", [](uint32_t, uint32_t p) { return RWD(p); }},
      {"NAV(s)", [](uint32_t s, uint32_t) { return NAV(s); }},
      {"NAV(s)&NAV(p)", [](uint32_t s, uint32_t p) { return NAV(s) && NAV(p); }},
      {"R(s)&RW(p)", [](uint32_t s, uint32_t p) { return R(s) && RW(p); }},
      {"R(s)&RWD(p)", [](uint32_t s, uint32_t p) { return R(s) && RWD(p); }},
  };
  return c;
}

struct Row {
  e_fsop_type_t op;
  const char *folder, *file, *missing;  // missing: FSTYPE_DOES_NOT_EXIST and FSTYPE_INVAL
};

const std::vector<Row> kTable = {
    {FSOP_CREATE, "RW(p)", "RW(p)", "RW(p)"},
    {FSOP_OPEN_READ, "yes", "R(p)", "yes"},
    {FSOP_OPEN_WRITE, "yes", "RW(p)", "RW(p)"},
    {FSOP_OPEN_CHATTR, "yes", "yes", "yes"},
    {FSOP_OPENDIR, "NAV(s)", "yes", "yes"},
    {FSOP_READDIR, "NAV(s)", "yes", "yes"},
    {FSOP_UNLINK, "yes", "RWD(p)", "yes"},
    {FSOP_RENAME_SRC, "R(s)&RWD(p)", "RW(p)", "yes"},
    {FSOP_RENAME_DEST, "R(s)&RW(p)", "RW(p)", "RW(p)"},
    {FSOP_MOVE_SRC, "R(s)&RWD(p)", "RWD(p)", "yes"},
    {FSOP_MOVE_DEST, "R(s)&RW(p)", "RW(p)", "RW(p)"},
    {FSOP_CHMOD, "no", "no", "no"},
    {FSOP_CHOWN, "no", "no", "no"},
    {FSOP_SET_ACL, "no", "no", "no"},
    {FSOP_GET_ACL, "no", "no", "no"},
    {FSOP_STAT, "NAV(s)&NAV(p)", "R(p)", "yes"},
    {FSOP_LSTAT, "NAV(s)&NAV(p)", "R(p)", "yes"},
    {FSOP_READ_LINK, "no", "no", "no"},
    {FSOP_CONNECT, "no", "no", "no"},
    {FSOP_MKDIR, "RW(p)", "RW(p)", "RW(p)"},
    {FSOP_RMDIR, "RWD(p)", "yes", "yes"},
    // Answered like a stat: the figures of the file system are no secret from who sees the object.
    {FSOP_STATVFS, "NAV(s)&NAV(p)", "R(p)", "yes"},
    {FSOP_SEEKDIR, "no", "no", "no"},
    {FSOP_REWINDDIR, "no", "no", "no"},
    {FSOP_TELLDIR, "no", "no", "no"},
    {FSOP_CHDIR, "NAV(s)", "yes", "yes"},
    {FSOP_REALPATH, "no", "no", "no"},
    {FSOP_GETNTACL, "no", "no", "no"},
    {FSOP_FGETNTACL, "no", "no", "no"},
};

// Every bit the rules read, alone and combined, plus the masks the cloud sends.
const uint32_t kMasks[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17, 24, 31};

TEST(DecisionTable, EveryOperationKindAndMask) {
  ASSERT_EQ(kTable.size(), 29u);  // operations 1 to 29, each once
  for (const Row &row : kTable) {
    const std::pair<e_file_type_t, const char *> kinds[] = {{FSTYPE_FOLDER, row.folder},
                                                            {FSTYPE_FILE, row.file},
                                                            {FSTYPE_DOES_NOT_EXIST, row.missing},
                                                            {FSTYPE_INVAL, row.missing}};
    for (const auto &[kind, cond_name] : kinds) {
      const Cond &cond = conditions().at(cond_name);
      for (uint32_t self : kMasks)
        for (uint32_t parent : kMasks) {
          e_vfs_enforce_perms_t want = cond(self, parent) ? KVPERMS_HAS_PERMS : KVPERMS_NO_PERM;
          ASSERT_EQ(enforce_kalvor_permissions(row.op, kind, self, parent), want)
              << "op " << row.op << " kind " << kind << " self " << self << " parent " << parent << " rule "
              << cond_name;
        }
    }
  }
}

// A few answers spelled out by hand, so that a slip in the condition helpers above cannot hide
// the same slip in the code.
TEST(DecisionTable, HandCheckedAnswers) {
  struct Case {
    e_fsop_type_t op;
    e_file_type_t kind;
    uint32_t self, parent;
    e_vfs_enforce_perms_t want;
  } cases[] = {
      {FSOP_RMDIR, FSTYPE_FOLDER, 7, 3, KVPERMS_NO_PERM},      // no delete on the parent
      {FSOP_RMDIR, FSTYPE_FOLDER, 0, 7, KVPERMS_HAS_PERMS},    // the folder's own mask does not matter
      {FSOP_OPENDIR, FSTYPE_FOLDER, 2, 7, KVPERMS_NO_PERM},    // write alone does not navigate
      {FSOP_OPENDIR, FSTYPE_FOLDER, 16, 0, KVPERMS_HAS_PERMS}, // viewer-only navigates
      {FSOP_STAT, FSTYPE_FOLDER, 8, 4, KVPERMS_NO_PERM},       // parent must be navigable too
      {FSOP_STAT, FSTYPE_FILE, 0, 8, KVPERMS_NO_PERM},         // a file's stat needs read on the parent
      {FSOP_CREATE, FSTYPE_FOLDER, 0, 1, KVPERMS_NO_PERM},
      {FSOP_CREATE, FSTYPE_DOES_NOT_EXIST, 0, 3, KVPERMS_HAS_PERMS},
      {FSOP_MKDIR, FSTYPE_DOES_NOT_EXIST, 7, 8, KVPERMS_NO_PERM},
      {FSOP_RENAME_SRC, FSTYPE_FOLDER, 8, 7, KVPERMS_NO_PERM}, // navigate is not read
      {FSOP_MOVE_SRC, FSTYPE_FILE, 0, 3, KVPERMS_NO_PERM},     // moving a file out removes it here
      {FSOP_RENAME_SRC, FSTYPE_FILE, 0, 3, KVPERMS_HAS_PERMS},
      {FSOP_OPEN_WRITE, FSTYPE_FOLDER, 0, 0, KVPERMS_HAS_PERMS},
      {FSOP_OPEN_CHATTR, FSTYPE_FILE, 0, 0, KVPERMS_HAS_PERMS},
      {FSOP_CHOWN, FSTYPE_FILE, 7, 7, KVPERMS_NO_PERM},
      {FSOP_STATVFS, FSTYPE_FOLDER, 1, 1, KVPERMS_HAS_PERMS},
  };
  for (const Case &c : cases)
    EXPECT_EQ(enforce_kalvor_permissions(c.op, c.kind, c.self, c.parent), c.want)
        << "op " << c.op << " kind " << c.kind << " self " << c.self << " parent " << c.parent;
}

TEST(DecisionTable, InvalidOperationOrKind) {
  for (int op : {0, -1, 30, 31, 1000})
    EXPECT_EQ(enforce_kalvor_permissions(static_cast<e_fsop_type_t>(op), FSTYPE_FOLDER, 7, 7), KVPERMS_INVALID_ARGS)
        << op;
  for (int kind : {0, 5, -3})
    EXPECT_EQ(enforce_kalvor_permissions(FSOP_STAT, static_cast<e_file_type_t>(kind), 7, 7), KVPERMS_INVALID_ARGS)
        << kind;
}

}  // namespace
