// What the JavaScript package calls besides the C API: memory for its
// buffers, and one record read as `stridecipher -a` reads it, for the
// drawing of a record's passes.
#include <cstdlib>

#include "kernels.h"
#include "records.h"
#include "stridecipher.h"

extern "C" {

// size bytes of the module's memory, or NULL.
STRIDECIPHER_API void* stridecipher_wasm_alloc(size_t size) {
  return std::malloc(size);
}

// Frees what stridecipher_wasm_alloc gave; NULL is ignored.
STRIDECIPHER_API void stridecipher_wasm_free(void* memory) {
  std::free(memory);
}

// Reads the next record of in[0, size), the whole input from where a record
// or the white space before one begins, with flags as for a stream
// (STRIDECIPHER_FIXED_STRIDE, stride): puts its stride in *stride_out and
// its compacted text in text, which has room for
// STRIDECIPHER_WASM_TEXT_ROOM bytes, and its length in *length. Returns the
// bytes it took, or 0 where no record follows.
STRIDECIPHER_API size_t stridecipher_wasm_read_record(
    const char* in, size_t size, unsigned flags, int32_t stride,
    int32_t* stride_out, char* text, size_t* length) {
  stridecipher::RecordFormat format;
  format.fixed_stride = (flags & STRIDECIPHER_FIXED_STRIDE) != 0;
  format.stride = format.fixed_stride ? stride : 0;
  stridecipher::Input input(in, size);
  if (!stridecipher::hasRecord(format, input)) return 0;
  *stride_out = stridecipher::readStride(format, input);
  *length = input.readCompactLine(stridecipher::kKernels[0].compact, text,
                                  stridecipher::kTextCapacity);
  size_t rest = 0;
  (void)input.takeReadAhead(rest);
  return size - rest;
}

// The room stridecipher_wasm_read_record's text needs.
STRIDECIPHER_API size_t stridecipher_wasm_text_room(void) {
  return stridecipher::kTextCapacity + stridecipher::kCompactSlack;
}

}  // extern "C"
