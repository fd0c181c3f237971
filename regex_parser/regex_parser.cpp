// POSIX regular expressions with the system's fixed options.
#include "kalvor_regex.h"

#include <cstdlib>
#include <cstring>

#include "kalvor_log.h"

namespace {

// Compiles into `re`; logs the C library's reason on failure.
bool compile(const char *pattern, regex_t *re) {
  int rc = regcomp(re, pattern, KALVOR_REGEX_FLAGS);
  if (rc == 0) return true;
  char reason[1024];
  // regerror may read the expression after a failed regcomp, but there is nothing for regfree to
  // release, so callers skip it on failure.
  regerror(rc, re, reason, sizeof reason);
  KV_LOG_UTIL(0, "Cannot compile pattern %s due to %s\n", pattern, reason);
  return false;
}

// No match positions are requested. Only REG_NOMATCH counts as a plain no; other failures, such as
// lack of memory, become REGEX_ERROR.
e_regex_matchres_t search(const regex_t *re, const char *str) {
  int rc = regexec(re, str, 0, nullptr, 0);
  if (rc == 0) return REGEX_TRUE;
  return rc == REG_NOMATCH ? REGEX_FALSE : REGEX_ERROR;
}

}  // namespace

extern "C" {

// Compiles the pattern anew on each call; for repeated matching, get_regex_matchbuf keeps the
// compiled form.
e_regex_matchres_t match_regex_string(const char *pattern, const char *str) {
  if (!pattern) {
    KV_LOG_UTIL(0, "Pattern is null\n");
    return REGEX_ERROR;
  }
  if (!str) {
    KV_LOG_UTIL(0, "String is null\n");
    return REGEX_ERROR;
  }
  regex_t re;
  if (!compile(pattern, &re)) return REGEX_ERROR;
  e_regex_matchres_t res = search(&re, str);
  regfree(&re);
  return res;
}

// With *regbuf null a buffer is allocated, and the caller later needs regfree and then free().
e_regex_matchres_t get_regex_matchbuf(const char *pattern, regex_t **regbuf) {
  if (!pattern || !regbuf) {
    KV_LOG_UTIL(0, pattern ? "Bad regbuf\n" : "Pattern is null\n");
    return REGEX_ERROR;
  }
  bool allocated = false;
  if (!*regbuf) {
    *regbuf = static_cast<regex_t *>(std::malloc(sizeof(regex_t)));
    if (!*regbuf) return REGEX_ERROR;
    allocated = true;
  }
  // This wipes the pointers of a pattern compiled earlier, so a reused buffer must go through
  // regfree first.
  std::memset(*regbuf, 0, sizeof(regex_t));
  if (!compile(pattern, *regbuf)) {
    // A buffer supplied by the caller stays the caller's even on failure.
    if (allocated) {
      std::free(*regbuf);
      *regbuf = nullptr;
    }
    return REGEX_ERROR;
  }
  return REGEX_TRUE;
}

e_regex_matchres_t match_string_with_regex_buf(const char *str, const regex_t *regbuf) {
  if (!str || !regbuf) {
    KV_LOG_UTIL(0, "Bad arguments\n");
    if (!regbuf) KV_LOG_UTIL(0, "Bad regbuf\n");
    if (!str) KV_LOG_UTIL(0, "Bad file name\n");
    return REGEX_ERROR;
  }
  return search(regbuf, str);
}

}  // extern "C"
