/* Pattern matching with the system's fixed options: POSIX extended syntax, case-insensitive,
 * no sub-match reporting; a text matches when the pattern is found anywhere in it. */
#ifndef KALVOR_REGEX_H
#define KALVOR_REGEX_H

#include <regex.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

#define KALVOR_REGEX_FLAGS (REG_EXTENDED | REG_ICASE | REG_NOSUB)

typedef enum e_regex_matchres {
  REGEX_ERROR = -1,
  REGEX_FALSE = 0,
  REGEX_TRUE = 1
} e_regex_matchres_t;

/* Compiles `pattern`, searches `str` once and releases the pattern. */
KV_API e_regex_matchres_t match_regex_string(const char *pattern, const char *str);

/* Compiles `pattern` into *regbuf, allocating the object when *regbuf is NULL. REGEX_TRUE when
 * compiled; REGEX_ERROR for an invalid pattern (an object allocated here is freed again and
 * *regbuf left NULL). An object that already holds a compiled pattern must be regfree()d first. */
KV_API e_regex_matchres_t get_regex_matchbuf(const char *pattern, regex_t **regbuf);

/* Searches `str` once with a compiled pattern. */
KV_API e_regex_matchres_t match_string_with_regex_buf(const char *str, const regex_t *regbuf);

KV_EXTERN_C_END

#endif
