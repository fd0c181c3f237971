/* Path and name routines shared by the C components: path normalisation, parent folder,
 * ASCII case-insensitive comparison, and the hand-over to Samba's multibyte comparison. */
#ifndef KALVOR_UTILS_H
#define KALVOR_UTILS_H

#include <stddef.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

/* Samba's case-insensitive multibyte comparisons live in this library on Debian 12. */
#define KALVOR_SAMBA_COMPARE_LIB "/usr/lib/x86_64-linux-gnu/libsamba-util.so.0"

/* kalvor_strncasecmp / kalvor_strcasecmp: both texts hold non-ASCII bytes where they first
 * stop comparing equal as ASCII; repeat the comparison with the multibyte wrappers. */
#define KALVOR_STRCMP_NEEDS_MULTIBYTE 2

/* New heap string with "." and ".." resolved and repeated or trailing slashes removed.
 * NULL with errno ENOMEM, or ENOENT when the path climbs above its start; NULL for NULL. */
KV_API char *normalize_path(const char *path);

/* New heap string with the parent folder ("/" for a top-level or all-slash path, "" for a
 * relative path of one component); NULL for NULL or when memory is short. */
KV_API char *parent_dir_from_path(const char *path);

/* 0 equal, 1 / -1 text 1 greater / smaller, KALVOR_STRCMP_NEEDS_MULTIBYTE at the first
 * non-ASCII byte of both texts. Compares at most `len` bytes; a len below 1 gives 0. */
KV_API int kalvor_strncasecmp(const char *s1, const char *s2, int len);
/* The same without a length limit; 0 when s2 is NULL. */
KV_API int kalvor_strcasecmp(const char *s1, const char *s2);

/* Samba's strcasecmp_m / strncasecmp_m, loaded on first use. A process whose Samba library or
 * routine is missing logs the loader's error and ends with status 1. */
KV_API int strcasecmp_m_wrapper(const char *s1, const char *s2);
KV_API int strncasecmp_m_wrapper(const char *s1, const char *s2, size_t n);
KV_API void init_samba_lib_handle(void);

/* Tests: load the comparison routines from another file (the next load uses it). */
void kv_samba_lib_set_path(const char *path);

KV_EXTERN_C_END

#endif
