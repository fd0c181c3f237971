// Path normalisation, parent folder and ASCII case-insensitive comparison.
#include "kalvor_utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Heap copy for the C callers (they free() it); NULL with ENOMEM.
char *c_copy(std::string_view s) {
  char *out = static_cast<char *>(std::malloc(s.size() + 1));
  if (!out) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

inline unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// One step of the comparison; returns true with *res set when the walk stops here.
inline bool compare_step(unsigned char c1, unsigned char c2, int *res) {
  // The terminators are tested before the high-bit check, so a string that ends first sorts first
  // even when the other continues with a multibyte character.
  if (c1 == 0) {
    *res = c2 == 0 ? 0 : -1;
    return true;
  }
  if (c2 == 0) {
    *res = 1;
    return true;
  }
  if (c1 >= 0x80 || c2 >= 0x80) {
    // Byte-wise comparison means nothing for multibyte text, even for equal bytes.
    *res = (c1 >= 0x80 && c2 >= 0x80) ? KALVOR_STRCMP_NEEDS_MULTIBYTE : (c1 >= 0x80 ? 1 : -1);
    return true;
  }
  // Folding to upper case decides where punctuation between the two letter ranges sorts: '_'
  // (0x5F) against 'a' compares with 'A' (0x41) and gives 1, where lower-case folding would give
  // -1.
  unsigned char u1 = ascii_upper(c1), u2 = ascii_upper(c2);
  if (u1 != u2) {
    *res = u1 > u2 ? 1 : -1;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

char *normalize_path(const char *path) {
  if (!path) return nullptr;
  std::string_view in(path);
  std::string out;
  try {
    out.reserve(in.size() + 1);
    if (!in.empty() && in.front() == '/') out = "/";
    size_t pos = 0;
    while (pos < in.size()) {
      while (pos < in.size() && in[pos] == '/') ++pos;
      if (pos >= in.size()) break;
      size_t end = in.find('/', pos);
      if (end == std::string_view::npos) end = in.size();
      std::string_view comp = in.substr(pos, end - pos);
      pos = end;
      if (comp == ".") {
        // A leading "." is kept for now so that "." alone does not become empty; for "./a" the
        // prefix is cut off after the loop.
        if (out.empty()) out = ".";
        continue;
      }
      if (comp == "..") {
        // A relative path may not climb above its start: in "a/../.." the first ".." empties out
        // and the second fails with ENOENT.
        if (out.empty() || out == ".") {
          errno = ENOENT;
          return nullptr;
        }
        if (out == "/") continue;  // ".." at the root stays at the root
        // Drops the last component: "/a/b" becomes "/a", "/a" becomes "/", and a lone "a" becomes
        // empty.
        size_t slash = out.rfind('/');
        if (slash == std::string::npos)
          out.clear();
        else if (slash == 0)
          out = "/";
        else
          out.resize(slash);
        continue;
      }
      if (!out.empty() && out != "/") out += '/';
      out += comp;
    }
    if (out.size() >= 2 && out[0] == '.' && out[1] == '/') out.erase(0, 2);
  } catch (...) {
    // The string operations can throw, and no exception may cross into the C callers.
    errno = ENOMEM;
    return nullptr;
  }
  return c_copy(out);
}

char *parent_dir_from_path(const char *path) {
  if (!path) return nullptr;
  std::string_view p(path);
  // Three backward scans skip trailing slashes, the last component, then the slashes before it.
  // For "/a//b/" end goes 6, 5, 4, 2, which leaves "/a".
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return c_copy(p.empty() ? "" : "/");
  while (end > 0 && p[end - 1] != '/') --end;
  if (end == 0) return c_copy("");
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return c_copy("/");
  return c_copy(p.substr(0, end));
}

int kalvor_strncasecmp(const char *s1, const char *s2, int len) {
  // The order of the null checks matters: a null s2 gives 0 whatever s1 is, so -1 needs s1 alone
  // to be null.
  if (len < 1 || !s2) return 0;
  if (!s1) return -1;
  const auto *a = reinterpret_cast<const unsigned char *>(s1);
  const auto *b = reinterpret_cast<const unsigned char *>(s2);
  int res = 0;
  for (int i = 0; i < len; ++i)
    if (compare_step(a[i], b[i], &res)) return res;
  return 0;
}

int kalvor_strcasecmp(const char *s1, const char *s2) {
  if (!s2) return 0;
  if (!s1) return -1;
  const auto *a = reinterpret_cast<const unsigned char *>(s1);
  const auto *b = reinterpret_cast<const unsigned char *>(s2);
  int res = 0;
  // No bound is needed, because compare_step stops at the first terminator in either string.
  for (size_t i = 0;; ++i)
    if (compare_step(a[i], b[i], &res)) return res;
}

}  // extern "C"
