/* Export marker for the C functions other programs bind by name. */
#ifndef KALVOR_API_H
#define KALVOR_API_H

#define KV_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KV_EXTERN_C_BEGIN extern "C" {
#define KV_EXTERN_C_END }
#else
#define KV_EXTERN_C_BEGIN
#define KV_EXTERN_C_END
#endif

#endif
