// The package's types. Text is a string, taken as UTF-8, or bytes; a
// stride is an integer within 32 bits, else a RangeError; a value of
// another type is a TypeError.

/** A line or records: a string as UTF-8, or its bytes. */
export type Input = string | Uint8Array;

export interface HexOption {
  /** The 100 bytes as 200 hex digits and a newline, as -x. */
  hex?: boolean | null;
}

/** The library's version, "MAJOR.MINOR.PATCH". */
export const version: string;

/** The most bytes of a line that one record takes. */
export const LINE_MAX: number;

/** One record, as `stridecipher -s STRIDE [-x]` writes it. */
export function encipher(text: Input, stride: number, options?: HexOption): Uint8Array;

/** Every line a record of this stride, as `stridecipher -a -s STRIDE [-x]`. */
export function encipherLines(bytes: Input, stride: number, options?: HexOption): Uint8Array;

/** Records of their own strides, as `stridecipher -a [-x]`. */
export function encipherRecords(bytes: Input, options?: HexOption): Uint8Array;

/** The number of bytes `stridecipher -a [-s STRIDE] [-x]` writes for bytes. */
export function outputSize(bytes: Input, options?: HexOption & { stride?: number | null }): number;

/** Records fed a piece at a time, as `stridecipher -a [-s STRIDE] [-x]` reads them. */
export class Encipherer {
  /** stride: every line a record with it; null or absent: records of their own strides. */
  constructor(stride?: number | null, options?: HexOption);
  /** The output of the records that data completes; a RangeError after finish(). */
  feed(data: Input): Uint8Array;
  /** The output of the records still held; empty once finished. */
  finish(): Uint8Array;
}

/** A record as `stridecipher -a` reads it. */
export interface ReadRecord {
  stride: number;
  /** Its line without spaces. */
  text: Uint8Array;
  /** Where it ends in the input. */
  end: number;
}

/** The records of bytes, at most options.limit of them. */
export function readRecords(
  bytes: Input,
  options?: { stride?: number | null; limit?: number },
): ReadRecord[];

/** One pass that writes positions other than 0 below the width. */
export interface Pass {
  pass: number;
  step: number;
  /** The positions it writes below the width. */
  positions: number[];
  /** The characters it writes there, in the same order. */
  chars: Uint8Array;
  /** How many positions of 100 and beyond it writes. */
  past: number;
}

/** What the scatter of one record does. */
export interface Trace {
  stride: number;
  /** The record's text without its spaces. */
  text: Uint8Array;
  /** The positions written: below 100 and below the text's length. */
  width: number;
  passes: Pass[];
  /** The passes that write position 0 alone below the width, or null. */
  zeroPasses: { first: number; last: number; past: number } | null;
  /** The 100 bytes. */
  result: Uint8Array;
  /** For each of the 100 positions, the pass that wrote it last, or -1. */
  winner: Int32Array;
  /** How many characters the passes took. */
  taken: number;
  /** The characters no pass took. */
  neverTaken: Uint8Array;
}

export function trace(text: Input, stride: number): Trace;

/** A piece of a drawn line: the row whose colour it takes (-1: none). */
export interface Segment {
  text: string;
  row: number;
  /** Whether it marks a position that its row won. */
  won: boolean;
}

export interface DrawOptions extends HexOption {
  /** text is already without spaces, as readRecords gives it. */
  compacted?: boolean;
}

/** The lines of `stridecipher -t [-x]` for one record, as segments. */
export function drawTraceLines(text: Input, stride: number, options?: DrawOptions): Segment[][];

/** What `stridecipher -t [-x]` writes for one record. */
export function drawTrace(text: Input, stride: number, options?: DrawOptions): string;
