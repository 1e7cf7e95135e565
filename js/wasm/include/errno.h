/* errno and the codes that the library sets, as one variable of
   runtime.cc: the module runs on one thread. */
#ifndef STRIDECIPHER_WASM_ERRNO_H_
#define STRIDECIPHER_WASM_ERRNO_H_
#ifdef __cplusplus
extern "C" {
#endif
extern int errno;
#ifdef __cplusplus
}
#endif
#define EIO 5
#define ENOSPC 28
#endif
