#include "console.h"

#include <cstdint>
#include <cstring>

#include "input.h"
#include "output.h"

void runCipher(Input& in, Output& out, CipherBuffers& buffers) {
  const std::int32_t stride = in.readInt();
  in.skipByte();
  in.readLine(buffers.line, kTextCapacity);
  in.returnUnread();

  delSpaces(buffers.line, buffers.text);

  out.write(buffers.text, std::strlen(buffers.text));
  out.write("\n", 1);

  scatterText(stride, buffers.text, buffers.output);

  out.write(buffers.output, kOutputLength);
}
