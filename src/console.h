// The console flow: one whole run of the filter over an input and an output.
#ifndef STRIDECIPHER_CONSOLE_H_
#define STRIDECIPHER_CONSOLE_H_

#include "cipher.h"

class Input;
class Output;

// The storage of one run.
struct CipherBuffers {
  char line[kTextCapacity];
  char text[kTextCapacity];
  char output[kTextCapacity];
};

// Runs the filter once: reads the stride and one line from in, writes the
// line without its spaces and a newline to out, scatters that text and writes
// the first kOutputLength bytes of the output buffer, raw. Unread input is
// handed back to in's source. buffers must start zero-filled: output
// positions that no pass writes go out as zero bytes. Failed reads and writes
// are left in in.error() and out.error().
void runCipher(Input& in, Output& out, CipherBuffers& buffers);

#endif  // STRIDECIPHER_CONSOLE_H_
