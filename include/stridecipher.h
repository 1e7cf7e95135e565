/* stridecipher: enciphers lines of text by scattering their characters in
 * stride passes, as the stridecipher command does, over buffers that the
 * caller owns.
 *
 * A record is a stride and a line. Its output is the line without its
 * spaces (the compacted text), a newline, and then the 100 bytes of an
 * output area over which the compacted text is scattered: pass p, for p
 * from 0 to stride - 1, writes positions 0, stride + p, 2(stride + p), ...
 * below the text's length, each with the next character of the text.
 * Positions that no pass writes are zero bytes.
 *
 * The library never allocates except in stridecipher_stream_new, never
 * prints, never aborts and keeps no global state: streams are independent,
 * and threads may each use their own. Errors are negative return codes. */
#ifndef STRIDECIPHER_H_
#define STRIDECIPHER_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define STRIDECIPHER_API __attribute__((visibility("default")))
#else
#define STRIDECIPHER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define STRIDECIPHER_VERSION_MAJOR 1
#define STRIDECIPHER_VERSION_MINOR 5
#define STRIDECIPHER_VERSION_PATCH 0

/* The library's version, "MAJOR.MINOR.PATCH". */
STRIDECIPHER_API const char *stridecipher_version(void);

enum {
  /* The 100 bytes as 200 lowercase hex digits and a newline, as -x. */
  STRIDECIPHER_HEX = 1,
  /* Every line is a record with the given stride, as -s; without it a
     record is a number, one byte that is discarded, and a line. */
  STRIDECIPHER_FIXED_STRIDE = 2
};

/* The most bytes of a line that one record takes: a longer line of the
   records mode makes several records, and stridecipher_encipher takes the
   first so many. */
#define STRIDECIPHER_LINE_MAX 10000

/* The most bytes one record's output takes: 10,000 bytes of text, a
   newline, and 200 hex digits and a newline. */
#define STRIDECIPHER_RECORD_MAX 10202

/* The error codes, all negative. */
enum {
  STRIDECIPHER_ERROR_ARGUMENT = -1, /* a null pointer, or an unknown flag */
  STRIDECIPHER_ERROR_CAPACITY = -2, /* the output does not fit the room */
  STRIDECIPHER_ERROR_ENDED = -3     /* input fed after its end */
};

/* One record: writes to out what the command writes for this stride and
   line (the line without its newline; its first 10,000 bytes are stored,
   and a zero byte ends the text; a newline in it is a byte like any
   other): the compacted text, a newline, then the 100 bytes raw, or with
   STRIDECIPHER_HEX the hex line. STRIDECIPHER_FIXED_STRIDE changes nothing
   here. Returns the bytes written, or STRIDECIPHER_ERROR_CAPACITY if they
   do not fit in capacity (nothing is written then), or
   STRIDECIPHER_ERROR_ARGUMENT. */
STRIDECIPHER_API long stridecipher_encipher(int32_t stride, const char *line,
                                            size_t length, unsigned flags,
                                            char *out, size_t capacity);

/* Records over buffers, as `stridecipher -a [-s stride] [-x]`. */
typedef struct stridecipher_stream stridecipher_stream;

/* A stream for flags (STRIDECIPHER_HEX, STRIDECIPHER_FIXED_STRIDE) and, with
   STRIDECIPHER_FIXED_STRIDE, the stride of every line. Its memory, about
   20 KB, is taken here and fixed. Returns NULL if no memory can be had or
   flags holds an unknown bit. */
STRIDECIPHER_API stridecipher_stream *stridecipher_stream_new(unsigned flags,
                                                              int32_t stride);

/* Frees a stream; NULL is ignored. */
STRIDECIPHER_API void stridecipher_stream_free(stridecipher_stream *stream);

/* Takes input from in[0, in_size) and writes output to out[0, out_size).
   *in_used and *out_used say how much of each it took and gave. last != 0
   says that in holds the end of the input. Returns 1 once the input has
   ended and every byte of output has been given, 0 while it wants more
   input or more room, and a negative error code on misuse.

   Input not taken must be given again, first, in the next call. However
   the input is cut into pieces and whatever the sizes of the output
   buffers, one byte included, the bytes given are exactly what the
   command writes for the whole input. A feed never allocates. */
STRIDECIPHER_API int stridecipher_stream_feed(stridecipher_stream *stream,
                                              const char *in, size_t in_size,
                                              size_t *in_used, char *out,
                                              size_t out_size, size_t *out_used,
                                              int last);

/* The exact number of bytes that `stridecipher -a` writes for the whole
   input in[0, size), with flags as for a stream (STRIDECIPHER_HEX,
   STRIDECIPHER_FIXED_STRIDE): what a stream made with these flags gives for
   it, whatever the stride. Each record writes its text, a newline and 100
   bytes (201 with STRIDECIPHER_HEX), so the input is counted, not
   enciphered, at the speed of a memory scan. Returns the size, or
   STRIDECIPHER_ERROR_ARGUMENT. */
STRIDECIPHER_API int64_t stridecipher_output_size(const char *in, size_t size,
                                                  unsigned flags);

/* The exact number of bytes that the stream gives from now until it has
   taken all of in[0, in_size), fed with last as stridecipher_stream_feed
   takes it, in one call or several: the output it holds from earlier
   calls, and that of the records its input so far and in complete (all of
   them, where last != 0). So a caller can make room for a feed's output and
   no more. Returns the size, STRIDECIPHER_ERROR_ENDED for input after the
   end, or STRIDECIPHER_ERROR_ARGUMENT. */
STRIDECIPHER_API int64_t
stridecipher_stream_output_size(const stridecipher_stream *stream,
                                const char *in, size_t in_size, int last);

/* A sentence that says what an error code means: "no error" for 0 and 1,
   which are not errors, and "unknown error" for a code that the library
   never returns. Never NULL. */
STRIDECIPHER_API const char *stridecipher_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* STRIDECIPHER_H_ */
