// Walks an image the way its sections are laid out, independently of the lookup code: every
// record is read through bounds taken from the file's real size, so a hostile header can make a
// check fail but never a read leave the buffer.
#include "mapcheck.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kalvor_perm_map.h"

namespace kv::mapcheck {
namespace {

// Reads up to `len` bytes at `off`; the count read (short only at end of file or on error).
size_t read_at(int fd, void *buf, size_t len, off_t off, int *error) {
  // pread may return fewer bytes than asked, so the loop goes on until len is met, the file ends
  // or a call fails. It takes its own offset and leaves the descriptor's position alone, which
  // lets run() read from the start twice.
  size_t got = 0;
  *error = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, static_cast<char *>(buf) + got, len - got, off + static_cast<off_t>(got));
    // An interrupted call is retried and never reported. Any other failure is kept in *error, so a
    // caller can tell an I/O error from a plain end of file, where *error stays 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Masks that the shortened listing of acl_record() leaves out: an entry with mask 7 is hidden
// there, one with mask 2 is printed. This affects printing alone and no check depends on it.
bool usual_mask(uint32_t mask) { return mask == 0 || mask == 1 || mask == 3 || mask == 7 || mask == 8; }

// Prints and checks the sections of one loaded image. run() must already have proved that every
// section's offset plus size lies inside the image. The methods then only keep each record inside
// its section or the image before reading it. Each public method is one independent pass that
// returns false at its first failed check.
class Checker {
 public:
  Checker(const kalvor_be_header_t &h, const uint8_t *img, uint64_t size, const Options &o, FILE *out, FILE *err)
      : h_(h), img_(img), size_(size), opts_(o), out_(out), err_(err) {}

  bool elements();
  bool names();
  bool acls();
  bool lists();

 private:
  // The first failed check ends the run.
  bool fail(const char *text) {
    // The records printed so far are flushed before the error text, so the text follows the record
    // it is about when both streams go to the same place.
    std::fflush(out_);
    std::fprintf(err_, "%s\n", text);
    std::fflush(err_);
    return false;
  }

  // Does no bounds check: the caller must have shown that four bytes at abs are inside the image.
  // The copy through memcpy is needed because offsets come from the file and may not be aligned.
  // The same holds for record().
  uint32_t u32(uint64_t abs) const {
    uint32_t v;
    std::memcpy(&v, img_ + abs, sizeof v);
    return v;
  }
  template <typename T>
  T record(uint64_t abs) const {
    T v;
    std::memcpy(&v, img_ + abs, sizeof v);
    return v;
  }

  // The name at `rel` in the name section, cut at the section's end; "?" when its head is outside.
  std::string name_at(uint32_t rel) const {
    // The sum is done in 64 bits, since rel may be any 32-bit value from the file and could wrap
    // past the section size.
    if (uint64_t{rel} + KALVOR_NAMEELEM_HEAD_SIZE > h_.nameelem_size) return "?";
    uint64_t abs = uint64_t{h_.nameelem_offset} + rel;
    auto ne = record<name_elem_t>(abs);
    uint64_t room = uint64_t{h_.nameelem_size} - rel - KALVOR_NAMEELEM_HEAD_SIZE;
    // The claimed length is cut to what is left of the section after the head. strnlen then also
    // stops at a zero byte inside that length.
    size_t len = ne.name_len < room ? ne.name_len : static_cast<size_t>(room);
    const char *p = reinterpret_cast<const char *>(img_ + abs + KALVOR_NAMEELEM_HEAD_SIZE);
    return std::string(p, strnlen(p, len));
  }

  // Names from the root down, each after "/"; the root's own path is empty. A chain that leaves
  // the element section, meets a record without its signature or loops shows "?" where it broke.
  // No real path has more components than k_max_depth, so a longer chain is cut there too.
  std::string fullpath(uint32_t rel) const {
    static constexpr uint64_t k_max_depth = 4096;
    std::vector<std::string> parts;
    uint32_t cur = rel;
    bool reached_root = false;
    // The step limit is what ends a loop of parents. A chain without a loop visits no element
    // twice, so total_fselems steps are enough for it.
    for (uint64_t steps = 0; steps <= h_.total_fselems && steps <= k_max_depth; ++steps) {
      if (uint64_t{cur} + KALVOR_FSELEM_SIZE > h_.fselem_size) break;
      auto e = record<fs_elem_t>(uint64_t{h_.fselem_offset} + cur);
      if (e.signature != FSELEMSIG) break;
      // The root is recognised by its parent marker and adds no name of its own, which is why its
      // path comes out empty.
      if (e.parent_offset == FSELEM_ROOT_OFFSET2) {
        reached_root = true;
        break;
      }
      parts.push_back(name_at(e.name_elem_offset));
      cur = e.parent_offset;
    }
    // Names are collected from the leaf up and printed in reverse, so the mark pushed last comes
    // first: b below a gives "/a/b", and "/?/a/b" if the chain breaks above a.
    if (!reached_root) parts.push_back("?");
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + *it;
    return path;
  }

  // One access list at `rel` in its section; *len gets its length.
  bool acl_record(int num, uint64_t rel, bool only_incorrect, uint64_t *len);

  // A copy of the header whose offsets and sizes run() has checked. The bounds must come from here
  // and not from the header bytes inside img_, which were read a second time and never checked.
  const kalvor_be_header_t h_;
  // Borrowed: run() allocates the image and frees it once the passes are done.
  const uint8_t *img_;
  uint64_t size_;
  const Options opts_;
  FILE *out_, *err_;
};

// Returns from the calling method, so it fits only in Checker's bool methods. The printed text is
// passed separately and has to be kept in step with the condition by hand.
#define CHECK(cond, text) \
  do {                    \
    if (!(cond)) return fail(text); \
  } while (0)

// Shared by elements(), where num is the element's index, and acls(), where it is the list's
// position in the section. only_incorrect shortens the printout, but every entry is still checked.
// *len is set only on success.
bool Checker::acl_record(int num, uint64_t rel, bool only_incorrect, uint64_t *len) {
  CHECK(rel + KALVOR_BEACL_HEAD_SIZE <= h_.acl_size, "aoff + sizeof(beacl_t) <= mh->acl_size");
  uint64_t abs = h_.acl_offset + rel;
  auto acl = record<beacl_t>(abs);
  if (only_incorrect)
    std::fprintf(out_, "----ACL : num  %d (only incorrect entries printed) ----\n", num);
  else
    std::fprintf(out_, "----ACL : num  %d ----\n", num);
  CHECK(acl.signature == ACLSIG, "acl->signature == ACLSIG");
  // Must pass before the loop, because num_aces comes from the file and decides how far the loop
  // reads. The product is 64-bit, so a huge count cannot wrap to a small one.
  CHECK(rel + KALVOR_BEACL_HEAD_SIZE + uint64_t{acl.num_aces} * KALVOR_BEACE_SIZE <= h_.acl_size,
        "aoff + sizeof(beacl_t) + acl->num_aces * sizeof(beace_t) <= mh->acl_size");
  std::fprintf(out_, "num of ace \t: %u \n", acl.num_aces);
  for (uint32_t ii = 0; ii < acl.num_aces; ++ii) {
    auto ace = record<beace_t>(abs + KALVOR_BEACL_HEAD_SIZE + uint64_t{ii} * KALVOR_BEACE_SIZE);
    if (!only_incorrect || !usual_mask(ace.perm_mask))
      std::fprintf(out_, "\tace[%u] id: %u idtype: %u mask: %u\n", ii, ace.id, ace.idtype, ace.perm_mask);
    CHECK((ace.idtype == IDTYPE_GID) || (ace.idtype == IDTYPE_UID),
          "(acl->aces[ii].idtype == IDTYPE_GID) || (acl->aces[ii].idtype == IDTYPE_UID)");
  }
  *len = KALVOR_BEACL_HEAD_SIZE + uint64_t{acl.num_aces} * KALVOR_BEACE_SIZE;
  return true;
}

// Walks the element records in index order and, for each one, checks its references before
// following them to its name, path, access list and child list.
bool Checker::elements() {
  std::fprintf(out_, "START FS Elements Section\n");
  // Bounds every record read in the loop below. It also keeps ii * KALVOR_FSELEM_SIZE within 32
  // bits, which the call to fullpath() relies on.
  CHECK(uint64_t{h_.total_fselems} * KALVOR_FSELEM_SIZE <= h_.fselem_size,
        "mh->total_fselems * sizeof(fs_elem_t) <= mh->fselem_size");
  // Signed: a section smaller than one record makes the bound negative instead of wrapping.
  const int64_t name_bound = int64_t{h_.nameelem_size} - int64_t{KALVOR_NAMEELEM_HEAD_SIZE};
  const int64_t parent_bound = int64_t{h_.fselem_size} - int64_t{KALVOR_FSELEM_SIZE};
  const int64_t list_bound = int64_t{h_.list_size} - int64_t{KALVOR_CLIST_HEAD_SIZE};
  for (uint32_t ii = 0; ii < h_.total_fselems; ++ii) {
    auto fse = record<fs_elem_t>(uint64_t{h_.fselem_offset} + uint64_t{ii} * KALVOR_FSELEM_SIZE);
    bool has_list = !(fse.flags & FSELEM_FLAG_NO_CHILDLIST);
    std::fprintf(out_, "--------------- Element (%d) --------------\n", static_cast<int>(ii));
    std::fprintf(out_, "\tparent_offset    : %u\n", fse.parent_offset);
    std::fprintf(out_, "\tname_elem_offset : %u\n", fse.name_elem_offset);
    std::fprintf(out_, "\tclist_offset     : %u\n", fse.clist_offset);
    std::fprintf(out_, "\tacl_offset       : %u\n", fse.acl_offset);
    CHECK(fse.signature == FSELEMSIG, "fse->signature == FSELEMSIG");
    CHECK(int64_t{fse.name_elem_offset} < name_bound, "fse->name_elem_offset < mh->nameelem_size - sizeof(name_elem_t)");
    // Element 0 has to carry the root marker. For later elements the marker is allowed but not
    // required.
    CHECK(fse.parent_offset == FSELEM_ROOT_OFFSET2 || ii > 0, "fse->parent_offset == FSELEM_ROOT_OFFSET2 || ii > 0");
    CHECK(fse.parent_offset == FSELEM_ROOT_OFFSET2 || int64_t{fse.parent_offset} < parent_bound,
          "fse->parent_offset == FSELEM_ROOT_OFFSET2 || fse->parent_offset < mh->fselem_size - sizeof(fs_elem_t)");
    // A file's clist_offset is not a reference and is never followed.
    if (has_list) {
      CHECK(int64_t{fse.clist_offset} < list_bound, "fse->clist_offset < mh->list_size - sizeof(child_list_t)");
      CHECK(fse.clist_offset < h_.next_free_list, "fse->clist_offset < mh->next_free_list");
    }
    CHECK(fse.acl_offset < h_.acl_size, "fse->acl_offset < mh->acl_size");
    std::fprintf(out_, "\tElement name     : [%s]\n", name_at(fse.name_elem_offset).c_str());
    // fullpath() takes a byte offset into the element section, not an index.
    std::fprintf(out_, "\tElement fullpath : [%s]\n", fullpath(ii * KALVOR_FSELEM_SIZE).c_str());
    uint64_t len = 0;
    // Without -v only entries with an unusual mask are listed here. acls() always lists them all.
    if (!acl_record(static_cast<int>(ii), fse.acl_offset, !opts_.verbose, &len)) return false;
    if (!has_list) continue;
    uint64_t labs = uint64_t{h_.list_offset} + fse.clist_offset;
    auto cl = record<child_list_t>(labs);
    std::fprintf(out_, "\tChild list\n");
    std::fprintf(out_, "\tnum_children     : %u\n", cl.num_children);
    std::fprintf(out_, "\tnext_index       : %u\n", cl.next_index);
    CHECK(cl.signature == LISTSIG, "cl->signature == LISTSIG");
    // Covers the whole array of child offsets, four bytes each, so the reads in the loop below
    // stay inside the list section.
    CHECK(uint64_t{fse.clist_offset} + KALVOR_CLIST_HEAD_SIZE + 4ull * cl.num_children <= h_.list_size,
          "fse->clist_offset + sizeof(child_list_t) + 4 * cl->num_children <= mh->list_size");
    for (uint32_t k = 0; k < cl.num_children; ++k) {
      uint32_t child = u32(labs + KALVOR_CLIST_HEAD_SIZE + 4ull * k);
      // The line is printed before the checks, so the offending offset is visible when the run
      // ends. Offset 0 is element 0, the root, and is refused as a child in every list here, while
      // lists() accepts it in the section's first list.
      if (child == 0 || child >= h_.fselem_size)
        std::fprintf(out_, "\t\t[%d]: %u, ***BAD child list offset*\n", static_cast<int>(k), child);
      else
        std::fprintf(out_, "\t\t[%d]: %u, name: [%s]\n", static_cast<int>(k), child, fullpath(child).c_str());
      CHECK(child > 0, "cl->children_offsets[ii] > 0");
      CHECK(child < h_.fselem_size, "cl->children_offsets[ii] < mh->fselem_size");
    }
  }
  std::fprintf(out_, "END FS Elements Section\n");
  return true;
}

// Walks the name section as packed records, one for each element, without using the elements' own
// name offsets.
bool Checker::names() {
  std::fprintf(out_, "START Name Elements Section\n");
  uint64_t noff = 0;
  for (uint32_t ii = 0; ii < h_.total_fselems; ++ii) {
    uint64_t coff = h_.nameelem_offset + noff;
    // Checked before the record is read: the walk steps by lengths the records claim.
    CHECK(noff < h_.nameelem_size, "noff < mh->nameelem_size");
    // Keeps the read of the head inside the image. If the head crosses the end of the section,
    // name_at() prints "?" in place of the name.
    CHECK(coff + KALVOR_NAMEELEM_HEAD_SIZE <= size_, "coff + sizeof(name_elem_t) <= map size");
    auto ne = record<name_elem_t>(coff);
    std::fprintf(out_, "--------------- Name (%d) --------------\n", static_cast<int>(ii));
    std::fprintf(out_, "\tname_len : %u\n", ne.name_len);
    std::fprintf(out_, "\thashval  : %u\n", ne.hashval);
    std::fprintf(out_, "\tname     : [%s]\n", name_at(static_cast<uint32_t>(noff)).c_str());
    std::fprintf(out_, "\toffset   : %llu\n", static_cast<unsigned long long>(noff));
    CHECK(ne.signature == NAMESIG, "ne->signature == NAMESIG");
    CHECK(int64_t(coff) < int64_t{h_.nameelem_offset} + int64_t{h_.nameelem_size} - int64_t{ne.name_len},
          "coff < mh->nameelem_offset + mh->nameelem_size - ne->name_len");
    // A record takes its head, name_len bytes and one byte more: a name_len of 5 moves the walk on
    // by the head size plus 6.
    noff += KALVOR_NAMEELEM_HEAD_SIZE + 1u + ne.name_len;
  }
  std::fprintf(out_, "END Name Elements Section\n");
  return true;
}

// Walks the access lists as packed records up to next_free_acl, whether or not an element refers
// to them. Each step is at least one head long, so the walk always ends.
bool Checker::acls() {
  uint64_t rel = 0;
  for (int num = 0; rel < h_.acl_size && rel < h_.next_free_acl; ++num) {
    uint64_t len = 0;
    if (!acl_record(num, rel, false, &len)) return false;
    rel += len;
  }
  return true;
}

// Walks the packed child lists up to next_free_list and checks that each child offset leads to an
// element in use whose name offset is in use too.
bool Checker::lists() {
  std::fprintf(out_, "START Child Lists Section\n");
  uint64_t rel = 0;
  for (int num = 0; rel < h_.list_size && rel < h_.next_free_list; ++num) {
    uint64_t coff = h_.list_offset + rel;
    CHECK(int64_t(coff) < int64_t{h_.list_offset} + int64_t{h_.list_size} - int64_t{KALVOR_CLIST_HEAD_SIZE},
          "coff < mh->list_offset + mh->list_size - sizeof(*cl)");
    auto cl = record<child_list_t>(coff);
    std::fprintf(out_, "--------------- List (%d) --------------\n", num);
    std::fprintf(out_, "\tnum_children : %u\n", cl.num_children);
    std::fprintf(out_, "\tnext_index   : %u\n", cl.next_index);
    std::fprintf(out_, "\toffset       : %llu\n", static_cast<unsigned long long>(rel));
    CHECK(cl.signature == LISTSIG, "cl->signature == LISTSIG");
    // Must hold before the child offsets are read and before rel moves past them, since
    // num_children is taken from the file.
    CHECK(rel + KALVOR_CLIST_HEAD_SIZE + 4ull * cl.num_children <= h_.list_size,
          "coff + sizeof(*cl) + 4 * cl->num_children <= mh->list_offset + mh->list_size");
    std::fprintf(out_, "\tChild offsets\n");
    for (uint32_t ii = 0; ii < cl.num_children; ++ii) {
      uint32_t fs_elem_offset = u32(coff + KALVOR_CLIST_HEAD_SIZE + 4ull * ii);
      // Decides only whether the child's record may be read for printing. The checks below repeat
      // the same limits one at a time, so that the error text names the one that failed.
      bool used = fs_elem_offset < h_.next_free_fselem &&
                  uint64_t{fs_elem_offset} + KALVOR_FSELEM_SIZE <= h_.fselem_size;
      if (used) {
        auto f = record<fs_elem_t>(uint64_t{h_.fselem_offset} + fs_elem_offset);
        std::fprintf(out_, "\t\t%u: %s ,\n", fs_elem_offset, name_at(f.name_elem_offset).c_str());
      } else {
        std::fprintf(out_, "\t\t%u: BAD child list offset* ,\n", fs_elem_offset);
      }
      // The section's first list is the top-level one: the root is nobody's child, so its slot stays 0.
      CHECK(fs_elem_offset > 0 || coff == h_.list_offset, "cl->children_offsets[ii] > 0 || coff == mh->list_offset");
      CHECK(fs_elem_offset < h_.fselem_size, "cl->children_offsets[ii] < mh->fselem_size");
      CHECK(fs_elem_offset < h_.next_free_fselem, "fs_elem_offset < mh->next_free_fselem");
      CHECK(uint64_t{fs_elem_offset} + KALVOR_FSELEM_SIZE <= h_.fselem_size,
            "fs_elem_offset + sizeof(fs_elem_t) <= mh->fselem_size");
      auto f = record<fs_elem_t>(uint64_t{h_.fselem_offset} + fs_elem_offset);
      // The limit is next_free_nameelem, the used part of the name section, where elements()
      // compares with the section's size.
      CHECK(f.name_elem_offset < h_.next_free_nameelem, "f->name_elem_offset < mh->next_free_nameelem");
    }
    rel += KALVOR_CLIST_HEAD_SIZE + 4ull * cl.num_children;
  }
  std::fprintf(out_, "END Child Lists Section\n");
  return true;
}

void print_header(FILE *out, const kalvor_be_header_t &h) {
  // Names come from the file: bytes that do not print are shown as \xhh.
  auto text = [&](const char *field, const char *v, size_t cap) {
    std::fprintf(out, "%-20s: ", field);
    // The length is capped at the array's size, so a field that fills its array without a closing
    // zero is not read past its end.
    for (size_t i = 0, n = strnlen(v, cap); i < n; ++i) {
      auto c = static_cast<unsigned char>(v[i]);
      // The backslash is escaped as well and shows as \x5c, so a name holding the characters \x41
      // cannot be mistaken for an escaped byte.
      if (c >= 0x20 && c < 0x7f && c != '\\')
        std::fputc(c, out);
      else
        std::fprintf(out, "\\x%02x", c);
    }
    std::fputc('\n', out);
  };
  auto num = [&](const char *field, uint32_t v) { std::fprintf(out, "%-20s: %u\n", field, v); };
  text("mapname", h.mapname, sizeof h.mapname);
  text("version", h.version, sizeof h.version);
  text("nextmap", h.nextmap, sizeof h.nextmap);
  num("generationnum", h.generationnum);
  std::fprintf(out, "%-20s: %lld\n", "timestmap", static_cast<long long>(h.timestamp));
  num("total_fselems", h.total_fselems);
  num("total_aces", h.total_aces);
  num("total_lists", h.total_lists);
  num("fselem_offset", h.fselem_offset);
  num("fselem_size", h.fselem_size);
  num("next_free_fselem", h.next_free_fselem);
  num("nameelem_offset", h.nameelem_offset);
  num("nameelem_size", h.nameelem_size);
  num("next_free_nameelem", h.next_free_nameelem);
  num("acl_offset", h.acl_offset);
  num("acl_size", h.acl_size);
  num("next_free_acl", h.next_free_acl);
  num("list_offset", h.list_offset);
  num("list_size", h.list_size);
  num("next_free_list", h.next_free_list);
}

// Does what Checker::fail() does for the checks made before a Checker exists, but returns run()'s
// exit status.
int check_failed(FILE *out, FILE *err, const char *text) {
  std::fflush(out);
  std::fprintf(err, "%s\n", text);
  std::fflush(err);
  return 1;
}

}  // namespace

// Reads the header first, proves the section bounds against the file's real size, and only then
// loads the image and runs the passes.
int run(int fd, const Options &opts, FILE *out, FILE *err) {
  kalvor_be_header_t h{};
  int error = 0;
  size_t got = read_at(fd, &h, sizeof h, 0, &error);
  if (got != sizeof h) {
    // Nothing after a short read is the file's: stop instead of printing what the buffer held.
    std::fprintf(err, "read error/short-read size:%d, ERROR:%d\n", static_cast<int>(got), error);
    return 1;
  }

  // These checks are made only when the header is requested. The bounds further down apply to
  // every run, and the passes depend on those.
  if (opts.header) {
    print_header(out, h);
    if (h.signature != KALVOR_BE_HEADER_SIGNATURE)
      return check_failed(out, err, "mh->signature == KALVOR_BE_HEADER_SIGNATURE");
    if (h.next_free_nameelem > h.nameelem_size)
      return check_failed(out, err, "mh->next_free_nameelem <= mh->nameelem_size");
    if (h.next_free_acl > h.acl_size) return check_failed(out, err, "mh->next_free_acl <= mh->acl_size");
    if (h.next_free_list > h.list_size) return check_failed(out, err, "mh->next_free_list <= mh->list_size");
  }

  // The sizes come from the file itself: bound them by what the file holds before allocating.
  uint64_t size = uint64_t{KALVOR_BE_HEADER_SIZE} + h.fselem_size + h.nameelem_size + h.acl_size + h.list_size;
  struct stat st {};
  // Anything but a regular file counts as holding zero bytes and therefore fails the comparison
  // below.
  uint64_t file_size =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > file_size) return check_failed(out, err, "map size <= file size");
  struct Section {
    uint32_t offset, size;
    const char *text;
  };
  for (const Section &s : {Section{h.fselem_offset, h.fselem_size, "mh->fselem_offset + mh->fselem_size <= map size"},
                           Section{h.nameelem_offset, h.nameelem_size, "mh->nameelem_offset + mh->nameelem_size <= map size"},
                           Section{h.acl_offset, h.acl_size, "mh->acl_offset + mh->acl_size <= map size"},
                           Section{h.list_offset, h.list_size, "mh->list_offset + mh->list_size <= map size"}})
    if (uint64_t{s.offset} + s.size > size) return check_failed(out, err, s.text);

  // Zeroed, so that bytes missing after a short read are zeros and not leftover heap contents.
  auto *img = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(size)));
  if (!img) {
    int e = errno;
    std::fprintf(err, "malloc(%d) failed\n", static_cast<int>(size));
    return e ? e : ENOMEM;
  }
  got = read_at(fd, img, static_cast<size_t>(size), 0, &error);
  // A short read here is reported but does not end the run. The passes go on over the image with
  // its unread tail still zero.
  if (got != size) std::fprintf(err, "read error/short-read size:%d, ERROR:%d\n", static_cast<int>(got), error);

  Checker c(h, img, size, opts, out, err);
  // A pass that was not requested counts as passed. The first one that fails keeps the later ones
  // from running.
  bool ok = (!opts.elements || c.elements()) && (!opts.names || c.names()) && (!opts.acls || c.acls()) &&
            (!opts.lists || c.lists());
  std::free(img);
  std::fflush(out);
  return ok ? 0 : 1;
}

}  // namespace kv::mapcheck
