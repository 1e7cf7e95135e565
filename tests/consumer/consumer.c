/* A C program that links the installed library, found with pkg-config:
   one record, then the same record through a stream a byte at a time. */
#include <stdio.h>
#include <stridecipher.h>
#include <string.h>

int main(void) {
  static const char expected[] = "HELLOWORLD\nR\0\0EWLL\0OL";
  char out[STRIDECIPHER_RECORD_MAX];
  long size = stridecipher_encipher(3, "HELLO WORLD", 11, 0, out, sizeof out);
  /* The 111 bytes are the compacted line with its newline, 11, then 100 of scattered text. Only
     the first 21 are compared, sizeof less the literal's closing zero. */
  if (size != 111 || memcmp(out, expected, sizeof expected - 1) != 0) {
    fprintf(stderr, "consumer: encipher gave %ld bytes\n", size);
    return 1;
  }
  stridecipher_stream *stream = stridecipher_stream_new(0, 0);
  const char input[] = "3\nHELLO WORLD\n";
  char streamed[STRIDECIPHER_RECORD_MAX];
  size_t at = 0, given = 0;
  /* Each call offers at most one input byte and room for one output byte, so the loop goes on with
     empty pieces once the input is used up, until the call returns 1. The last argument turns true
     with the 14th and final byte and stays true while output drains. */
  for (;;) {
    size_t in_used = 0, out_used = 0;
    const size_t piece = at < sizeof input - 1 ? 1 : 0;
    const int done = stridecipher_stream_feed(
        stream, input + at, piece, &in_used, streamed + given, 1, &out_used,
        at + piece == sizeof input - 1);
    if (done < 0) {
      fprintf(stderr, "consumer: %s\n", stridecipher_strerror(done));
      return 1;
    }
    at += in_used;
    given += out_used;
    if (done == 1) break;
  }
  stridecipher_stream_free(stream);
  if (given != 111 || memcmp(streamed, out, 111) != 0) {
    fprintf(stderr, "consumer: the stream gave %zu bytes\n", given);
    return 1;
  }
  printf("C consumer of stridecipher %s: ok\n", stridecipher_version());
  return 0;
}
