// mapcheck on images made by the real builder: golden listings of passing images, and images
// corrupted one field at a time, each failing with its own check text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "kalvor_perm_map.h"
#include "sample_maps.hpp"
#include "tool_runner.hpp"

namespace {

using kvtools::Result;

// SetUp builds one good image and a copy of its header; the tests then run the tool on that image
// or on changed copies of it. The members are public because the corruption lambdas reach them
// through a MapCheck &, and a class derived from MapCheck could not use protected members through
// a reference to the base.
class MapCheck : public ::testing::Test {
 public:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on an empty
    // image or a header that was never filled.
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    sample_ = kvtools::build_with_builder(dir_.path(), kvtools::sample_tree());
    ASSERT_FALSE(sample_.empty());
    // The offset helpers below read this copy, so they keep giving the offsets of the good image
    // while a test damages the header in its own bytes.
    std::memcpy(&h_, sample_.data(), sizeof h_);
  }

  // An existing file of that name is replaced, which lets the loops reuse one name for each case;
  // the returned path goes straight into the arguments.
  std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir_ / name;
    kvtest::write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  Result mapcheck(std::vector<std::string> args) {
    return kvtools::run_split(kvtools::tool("mapcheck"), "mapcheck", args, dir_.path());
  }

  // The value is copied bytewise in host order, as name records have odd lengths and an offset
  // need not be aligned. There is no bounds check: at + 4 must lie within b.
  void put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
  uint32_t get32(const std::vector<uint8_t> &b, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  // Absolute offsets of records of the sample.
  uint64_t elem(uint32_t i) const { return h_.fselem_offset + 24ull * i; }
  // The element stores its list offset relative to the list section, so the section's start is
  // added to get a position in the whole image. It is read from sample_, not from the copy under
  // change.
  uint64_t list_of(uint32_t i) { return h_.list_offset + get32(sample_, elem(i) + offsetof(fs_elem_t, clist_offset)); }
  uint64_t acl_of(uint32_t i) { return h_.acl_offset + get32(sample_, elem(i) + offsetof(fs_elem_t, acl_offset)); }
  uint64_t name_rec(uint32_t i) {  // i-th name record, walking the section
    uint64_t at = h_.nameelem_offset;
    // A record is 13 bytes plus the name, whose length is in the first two bytes, low byte first:
    // 0x2c 0x01 means 300, so the next record starts 313 bytes further on. Records vary in size,
    // so the i-th can only be found by walking.
    for (uint32_t k = 0; k < i; ++k) at += 13 + (sample_[at] | sample_[at + 1] << 8);
    return at;
  }

  kvtest::TempDir dir_;
  // The good image; tests change copies and leave this one as built, since list_of, acl_of and
  // name_rec look up their offsets in it.
  std::vector<uint8_t> sample_;
  kalvor_be_header_t h_{};
};

TEST_F(MapCheck, BuiltImagesPassEverySection) {
  std::string sample = write("sample.map", sample_);
  Result r = mapcheck({"-h", "-f", "-n", "-a", "-c", "-m", sample});
  EXPECT_EQ(r.status, 0) << r.err;
  kvtools::expect_golden("mapcheck_sample_all", r, dir_.path());

  r = mapcheck({"-f", "-v", "-m", sample});
  EXPECT_EQ(r.status, 0) << r.err;
  kvtools::expect_golden("mapcheck_sample_f_verbose", r, dir_.path());

  // The root alone: its full path is empty, and the top-level list's zero slot passes.
  std::vector<uint8_t> root = kvtools::build_with_builder(dir_.path(), kvtools::root_only());
  ASSERT_FALSE(root.empty());
  // The section options are given here as one cluster, where the sample run passes them
  // separately, so both spellings are covered.
  r = mapcheck({"-hfnac", "-m", write("root.map", root)});
  EXPECT_EQ(r.status, 0) << r.err;
  kvtools::expect_golden("mapcheck_root_all", r, dir_.path());
}

// Without a section option, or with an unknown one even next to a valid -h, the tool still exits
// with 0; only the golden text tells these runs from a successful check.
TEST_F(MapCheck, UsageAndOpenFailure) {
  std::string sample = write("sample.map", sample_);
  Result r = mapcheck({"-m", sample});
  EXPECT_EQ(r.status, 0);
  kvtools::expect_golden("mapcheck_usage", r, dir_.path());
  r = mapcheck({"-x", "-h", "-m", sample});
  EXPECT_EQ(r.status, 0);
  kvtools::expect_golden("mapcheck_unknown_option", r, dir_.path());
  r = mapcheck({"-h", "-m", dir_ / "missing.map"});
  // The exit status is the errno of the failed open, the same 2 that the message shows after
  // ERROR. The temporary directory differs between runs, so neutral puts @DIR@ in its place before
  // the compare.
  EXPECT_EQ(r.status, ENOENT);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kvtools::neutral(r.err, dir_.path()), "cannot open files [@DIR@/missing.map]. ERROR:2\n");
}

// One damaged image: opts picks the sections to check, change edits a fresh copy of the sample,
// and check is the expected message without its newline.
struct Corruption {
  const char *what;
  std::vector<std::string> opts;
  std::function<void(MapCheck &, std::vector<uint8_t> &)> change;
  const char *check;
};

TEST_F(MapCheck, EachCorruptedFieldFailsItsCheck) {
  using B = std::vector<uint8_t>;
  // Section sizes serve as the edge values. A check with <= first fails at size + 1, as for the
  // next free acl; one with < already fails at the size itself, as for an element's acl offset.
  const uint32_t fs = h_.fselem_size, ns = h_.nameelem_size, as = h_.acl_size, ls = h_.list_size;
  const std::vector<std::string> all{"-h", "-f", "-n", "-a", "-c"};
  // Some cases leave the record alone and lower a limit in the header instead: 24 * 3 at 132
  // leaves three used elements, so a slot that points at the fourth or a later one fails. Slots
  // start 12 bytes into a list, so + 12 + 4 is the second. Under -c a zero slot is accepted in the
  // first list, which is why that case damages the list of element 1.
  const std::vector<Corruption> cases = {
      {"header signature", all, [](MapCheck &t, B &b) { t.put32(b, 172, 0x1EA78EAE); },
       "mh->signature == KALVOR_BE_HEADER_SIGNATURE"},
      {"next free name", all, [&](MapCheck &t, B &b) { t.put32(b, 144, ns + 1); },
       "mh->next_free_nameelem <= mh->nameelem_size"},
      {"next free acl", all, [&](MapCheck &t, B &b) { t.put32(b, 156, as + 1); }, "mh->next_free_acl <= mh->acl_size"},
      {"next free list", all, [&](MapCheck &t, B &b) { t.put32(b, 168, ls + 1); }, "mh->next_free_list <= mh->list_size"},
      {"element signature", all, [](MapCheck &t, B &b) { t.put32(b, t.elem(2), 0); }, "fse->signature == FSELEMSIG"},
      {"element name offset", all, [&](MapCheck &t, B &b) { t.put32(b, t.elem(2) + 8, ns - 12); },
       "fse->name_elem_offset < mh->nameelem_size - sizeof(name_elem_t)"},
      {"root's parent", all, [](MapCheck &t, B &b) { t.put32(b, t.elem(0) + 4, 0); },
       "fse->parent_offset == FSELEM_ROOT_OFFSET2 || ii > 0"},
      {"parent beyond", all, [&](MapCheck &t, B &b) { t.put32(b, t.elem(2) + 4, fs - 24); },
       "fse->parent_offset == FSELEM_ROOT_OFFSET2 || fse->parent_offset < mh->fselem_size - sizeof(fs_elem_t)"},
      {"child list beyond", all, [&](MapCheck &t, B &b) { t.put32(b, t.elem(1) + 12, ls - 12); },
       "fse->clist_offset < mh->list_size - sizeof(child_list_t)"},
      {"child list unused", all, [&](MapCheck &t, B &b) { t.put32(b, t.elem(1) + 12, t.h_.next_free_list); },
       "fse->clist_offset < mh->next_free_list"},
      {"acl beyond", all, [&](MapCheck &t, B &b) { t.put32(b, t.elem(3) + 16, as); }, "fse->acl_offset < mh->acl_size"},
      {"element's list signature", {"-f"}, [](MapCheck &t, B &b) { t.put32(b, t.list_of(1), 0); },
       "cl->signature == LISTSIG"},
      {"element's zero slot", {"-f"}, [](MapCheck &t, B &b) { t.put32(b, t.list_of(0) + 12 + 4, 0); },
       "cl->children_offsets[ii] > 0"},
      {"element's slot beyond", {"-f"}, [&](MapCheck &t, B &b) { t.put32(b, t.list_of(1) + 12, fs); },
       "cl->children_offsets[ii] < mh->fselem_size"},
      {"name signature", {"-n"}, [](MapCheck &t, B &b) { t.put32(b, t.name_rec(3) + 4, 0); }, "ne->signature == NAMESIG"},
      {"name length", {"-n"}, [&](MapCheck &t, B &b) { b[t.name_rec(5)] = 0xff, b[t.name_rec(5) + 1] = 0xff; },
       "coff < mh->nameelem_offset + mh->nameelem_size - ne->name_len"},
      {"name walk leaves the section", {"-n"},
       [&](MapCheck &t, B &b) {
         // The length is chosen to pass the first name check and fail the second. With R bytes
         // from this record to the section's end, len = R - 1 still satisfies at < end - len, but
         // the next record would start at at + 13 + R - 1, 12 bytes past the end. R - 1 must fit
         // the two length bytes.
         uint64_t at = t.name_rec(5);
         uint32_t len = static_cast<uint32_t>(t.h_.nameelem_offset + ns - at - 1);
         b[at] = len & 0xff, b[at + 1] = len >> 8;
       },
       "noff < mh->nameelem_size"},
      {"acl signature", {"-a"}, [](MapCheck &t, B &b) { t.put32(b, t.acl_of(4), 0); }, "acl->signature == ACLSIG"},
      {"ace id type", {"-a"}, [](MapCheck &t, B &b) { t.put32(b, t.acl_of(4) + 8 + 12, 3); },
       "(acl->aces[ii].idtype == IDTYPE_GID) || (acl->aces[ii].idtype == IDTYPE_UID)"},
      {"ace id type under -f", {"-f"}, [](MapCheck &t, B &b) { t.put32(b, t.acl_of(0) + 8, 0); },
       "(acl->aces[ii].idtype == IDTYPE_GID) || (acl->aces[ii].idtype == IDTYPE_UID)"},
      {"list signature", {"-c"}, [](MapCheck &t, B &b) { t.put32(b, t.list_of(4), 0x789A789B); },
       "cl->signature == LISTSIG"},
      {"zero slot after the first list", {"-c"}, [](MapCheck &t, B &b) { t.put32(b, t.list_of(1) + 12 + 4, 0); },
       "cl->children_offsets[ii] > 0 || coff == mh->list_offset"},
      {"slot beyond the elements", {"-c"}, [&](MapCheck &t, B &b) { t.put32(b, t.list_of(4) + 12, fs + 24); },
       "cl->children_offsets[ii] < mh->fselem_size"},
      {"slot beyond the used elements", {"-c"}, [](MapCheck &t, B &b) { t.put32(b, 132, 24 * 3); },
       "fs_elem_offset < mh->next_free_fselem"},
      {"child's name beyond the used names", {"-c"}, [](MapCheck &t, B &b) { t.put32(b, 144, 1); },
       "f->name_elem_offset < mh->next_free_nameelem"},
  };
  for (const Corruption &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the good image again, so damage does not add up and a message can be
    // tied to one change.
    std::vector<uint8_t> b = sample_;
    c.change(*this, b);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-m", write("corrupt.map", b)});
    Result r = mapcheck(args);
    EXPECT_NE(r.status, 0);
    // The whole of stderr is compared, so a change that trips another check first, or a second
    // message after the expected one, fails the case.
    EXPECT_EQ(r.err, std::string(c.check) + "\n");
  }
}

// Text fields of the header are printed with bytes that do not print escaped; a file shorter
// than a header prints nothing of it.
TEST_F(MapCheck, HeaderTextIsEscapedAndShortFilesPrintNothing) {
  std::vector<uint8_t> b = sample_;
  const char name[] = "map\x1b]0;pwned\x07";
  // The terminating NUL is copied too, so the name ends right after the BEL and nothing of the
  // sample's own name follows it in the output.
  std::memcpy(b.data(), name, sizeof name);
  Result r = mapcheck({"-h", "-m", write("ctl.map", b)});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("mapname             : map\\x1b]0;pwned\\x07\n"), std::string::npos) << r.out;

  // The header's signature alone sits at byte 172, so 60 bytes cannot hold a header. A short read
  // is not a system error, hence ERROR:0 with status 1.
  b.resize(60);
  r = mapcheck({"-h", "-m", write("short.map", b)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "read error/short-read size:60, ERROR:0\n");
}

// Sizes and counts taken from a hostile file are bounded by the file before anything is read.
TEST_F(MapCheck, HostileSizesAreBoundedByTheFile) {
  using B = std::vector<uint8_t>;
  // The large values also catch sums done in 32 bits. An entry takes 12 bytes, and 12 * 0x40000000
  // would wrap to 0; 4 * 0xFFFFFFFF would wrap to -4; a list size of 0xFFFFFF00 added to an offset
  // of 0x1000 would give 0xF00. Each would then look small enough to pass.
  const std::vector<Corruption> cases = {
      {"truncated", {"-f"}, [](MapCheck &, B &b) { b.resize(b.size() - 1); }, "map size <= file size"},
      {"shorter than a header", {"-f"}, [](MapCheck &, B &b) { b.resize(100); }, "read error/short-read size:100, ERROR:0"},
      {"huge list section", {"-c"}, [](MapCheck &t, B &b) { t.put32(b, 164, 0xFFFFFF00); }, "map size <= file size"},
      {"section outside the image", {"-n"}, [](MapCheck &t, B &b) { t.put32(b, 136, 0x7FFFFFFF); },
       "mh->nameelem_offset + mh->nameelem_size <= map size"},
      {"more elements than the section holds", {"-f"}, [](MapCheck &t, B &b) { t.put32(b, 112, 0x10000000); },
       "mh->total_fselems * sizeof(fs_elem_t) <= mh->fselem_size"},
      {"more entries than the section holds", {"-a"}, [](MapCheck &t, B &b) { t.put32(b, t.acl_of(1) + 4, 0x40000000); },
       "aoff + sizeof(beacl_t) + acl->num_aces * sizeof(beace_t) <= mh->acl_size"},
      {"more slots than the section holds", {"-c"}, [](MapCheck &t, B &b) { t.put32(b, t.list_of(1) + 4, 0xFFFFFFFF); },
       "coff + sizeof(*cl) + 4 * cl->num_children <= mh->list_offset + mh->list_size"},
  };
  for (const Corruption &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = sample_;
    c.change(*this, b);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-m", write("hostile.map", b)});
    Result r = mapcheck(args);
    EXPECT_EQ(r.status, 1);
    // Here the message is only searched for, so other text may stand before it, while the status
    // must be exactly 1: a crash on a bad size would not pass.
    EXPECT_NE(r.err.find(std::string(c.check) + "\n"), std::string::npos) << r.err;
  }
}

}  // namespace
