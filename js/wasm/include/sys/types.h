/* ssize_t, signed as size_t is wide. */
#ifndef STRIDECIPHER_WASM_SYS_TYPES_H_
#define STRIDECIPHER_WASM_SYS_TYPES_H_
typedef __PTRDIFF_TYPE__ ssize_t;
#endif
