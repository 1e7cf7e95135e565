// The console flow: the filter over an input and an output, once or record
// after record.
#ifndef STRIDECIPHER_CONSOLE_H_
#define STRIDECIPHER_CONSOLE_H_

#include "cipher.h"
#include "input.h"
#include "offset_source.h"
#include "options.h"
#include "output.h"
#include "parallel.h"

namespace stridecipher {

// The storage of a run, large enough to be kept in static storage.
struct CipherBuffers {
  char line[kTextCapacity];
  char text[kTextCapacity];
  char output[kTextCapacity];
  char input_block[1 << 17];
  char output_block[1 << 17];
};

// Runs the filter as options say. Once: reads the stride (unless options
// fix it) and one line from source, and hands the unread input back to it;
// writes the line without its spaces and a newline to sink, scatters that
// text and writes the first kOutputLength bytes of the output buffer, raw or
// in hex, positions that no pass wrote as zero bytes. With options.all,
// record after record until the input ends, the output gathered in a block
// and written out before each read of source.
//
// With options.jobs above 1, once a read shows that the input comes in bulk,
// the records are enciphered on that many threads through a pipeline of the
// given sizes, their output as on one. Where file, the file that source
// reads, can be read at offsets, each thread reads its chunks of it itself,
// and file's offset is left where the records taken end. After a failed
// write, on any jobs, file's offset is left at the end of the last record
// whose output was written whole. Reports the failures and the jobs.
RunReport runFilter(const Options& options, ByteSource& source, ByteSink& sink,
                    CipherBuffers& buffers, const PipelineSizes& sizes = {},
                    OffsetSource* file = nullptr);

}  // namespace stridecipher

#endif  // STRIDECIPHER_CONSOLE_H_
