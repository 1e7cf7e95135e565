// stridecipher for JavaScript: the library's core as WebAssembly, called
// over its C API, and the drawing of a record's passes as `stridecipher -t`
// draws them. Each call writes what the command writes, byte for byte.
import wasmBase64 from "./wasm.js";

const HEX = 1; // STRIDECIPHER_HEX
const FIXED_STRIDE = 2; // STRIDECIPHER_FIXED_STRIDE
const RECORD_MAX = 10202; // STRIDECIPHER_RECORD_MAX

/** The most bytes of a line that one record takes. */
export const LINE_MAX = 10000;

const OUTPUT_LENGTH = 100;

function decodeBase64(text) {
  if (typeof atob === "function") {
    const chars = atob(text);
    const bytes = new Uint8Array(chars.length);
    for (let i = 0; i < chars.length; ++i) bytes[i] = chars.charCodeAt(i);
    return bytes;
  }
  return new Uint8Array(Buffer.from(text, "base64"));
}

const { instance } = await WebAssembly.instantiate(decodeBase64(wasmBase64));
const core = instance.exports;

/** The library's version, "MAJOR.MINOR.PATCH". */
export const version = readZeroEnded(core.stridecipher_version());

function heap() {
  return new Uint8Array(core.memory.buffer);
}

function readZeroEnded(at) {
  const bytes = heap();
  let end = at;
  while (bytes[end] !== 0) ++end;
  return new TextDecoder().decode(bytes.subarray(at, end));
}

// An address the module gives, which comes as a signed 32-bit number:
// from 2 GB on, a negative one, which views and slices of its memory would
// take as counted from its end.
const address = (at) => at >>> 0;

// size bytes of the module's memory; an Error where it cannot grow.
function alloc(size) {
  const at = address(core.stridecipher_wasm_alloc(Math.max(size, 1)));
  if (at === 0) throw new RangeError(`stridecipher: no memory for ${size} bytes`);
  return at;
}

function typeName(value) {
  if (value === null) return "null";
  if (typeof value === "object") return value.constructor?.name ?? "object";
  return typeof value;
}

const encoder = new TextEncoder();

// The bytes of a string (as UTF-8) or of a Uint8Array; a TypeError for
// anything else.
function bytesOf(value, what) {
  if (typeof value === "string") return encoder.encode(value);
  if (value instanceof Uint8Array) return value;
  throw new TypeError(`${what} must be a string or a Uint8Array, not ${typeName(value)}`);
}

function checkStride(stride) {
  if (typeof stride !== "number") {
    throw new TypeError(`stride must be an integer number, not ${typeName(stride)}`);
  }
  if (!Number.isInteger(stride)) {
    throw new RangeError(`stride must be a whole number, not ${stride}`);
  }
  if (stride < -(2 ** 31) || stride > 2 ** 31 - 1) {
    throw new RangeError(`stride must be within 32 bits (-2147483648 to 2147483647), not ${stride}`);
  }
  return stride;
}

// The flags of options.hex, which is a boolean or absent.
function hexFlag(options) {
  if (options === undefined || options === null) return 0;
  if (typeof options !== "object") {
    throw new TypeError(`options must be an object, not ${typeName(options)}`);
  }
  const { hex } = options;
  if (hex === undefined || hex === null) return 0;
  if (typeof hex !== "boolean") throw new TypeError(`hex must be a boolean, not ${typeName(hex)}`);
  return hex ? HEX : 0;
}

// Runs body with bytes copied into the module's memory at its first
// argument; frees them after.
function withInput(bytes, body) {
  const at = alloc(bytes.length);
  try {
    heap().set(bytes, at);
    return body(at);
  } finally {
    core.stridecipher_wasm_free(at);
  }
}

/**
 * One record: what `stridecipher -s STRIDE [-x]` writes for this line (its
 * first 10,000 bytes; a zero byte ends it): the line without its spaces, a
 * newline, and the 100 bytes raw or, with hex, as hex digits and a newline.
 */
export function encipher(text, stride, options) {
  const line = bytesOf(text, "text");
  checkStride(stride);
  const flags = hexFlag(options);
  const length = Math.min(line.length, LINE_MAX);
  return withInput(line.subarray(0, length), (input) => {
    const out = alloc(RECORD_MAX);
    try {
      const size = core.stridecipher_encipher(stride, input, length, flags, out, RECORD_MAX);
      if (size < 0) throw new Error(`stridecipher: ${readZeroEnded(core.stridecipher_strerror(size))}`);
      return heap().slice(out, out + size);
    } finally {
      core.stridecipher_wasm_free(out);
    }
  });
}

// The room of the output that encipherAll gives out a piece at a time.
const OUTPUT_PIECE = 1 << 20;

// Enciphers all of data as `stridecipher -a` does with these flags, into a
// result of the size counted first, through a piece of the module's memory
// at a time: the module's memory, which never shrinks, holds the input
// and one piece, not the whole output.
function encipherAll(data, flags, stride) {
  return withInput(data, (input) => {
    const size = Number(core.stridecipher_output_size(input, data.length, flags));
    const result = new Uint8Array(size);
    const stream = address(core.stridecipher_stream_new(flags, stride));
    if (stream === 0) throw new RangeError("stridecipher: no memory for a stream");
    const room = Math.min(size, OUTPUT_PIECE);
    const out = alloc(room);
    const used = alloc(8);
    try {
      let taken = 0;
      let given = 0;
      for (let status = 0; status !== 1; ) {
        status = core.stridecipher_stream_feed(stream, input + taken, data.length - taken, used, out, room, used + 4, 1);
        const [inUsed, outUsed] = new Uint32Array(core.memory.buffer, used, 2);
        if (status < 0 || given + outUsed > size || (inUsed === 0 && outUsed === 0 && status !== 1)) {
          throw new Error(`stridecipher: the stream stopped short (status ${status})`);
        }
        result.set(heap().subarray(out, out + outUsed), given);
        taken += inUsed;
        given += outUsed;
      }
      if (taken !== data.length || given !== size) throw new Error("stridecipher: the stream stopped short");
      return result;
    } finally {
      core.stridecipher_wasm_free(used);
      core.stridecipher_wasm_free(out);
      core.stridecipher_stream_free(stream);
    }
  });
}

/**
 * Every line of bytes a record with this stride: what
 * `stridecipher -a -s STRIDE [-x]` writes for them.
 */
export function encipherLines(bytes, stride, options) {
  const data = bytesOf(bytes, "bytes");
  checkStride(stride);
  return encipherAll(data, hexFlag(options) | FIXED_STRIDE, stride);
}

/**
 * Records of a stride, a byte and a line each: what `stridecipher -a [-x]`
 * writes for them.
 */
export function encipherRecords(bytes, options) {
  const data = bytesOf(bytes, "bytes");
  return encipherAll(data, hexFlag(options), 0);
}

/**
 * The number of bytes that `stridecipher -a` writes for bytes: with a
 * stride (options.stride, any integer), as with -s; without one, as records
 * of their own strides.
 */
export function outputSize(bytes, options) {
  const data = bytesOf(bytes, "bytes");
  const stride = options?.stride;
  const flags = hexFlag(options) | (stride === undefined || stride === null ? 0 : FIXED_STRIDE);
  if (flags & FIXED_STRIDE) checkStride(stride);
  return withInput(data, (input) => Number(core.stridecipher_output_size(input, data.length, flags)));
}

// The stream's buffers, freed when an Encipherer is collected unfinished.
const streams = new FinalizationRegistry((stream) => core.stridecipher_stream_free(stream));

/**
 * Records fed a piece at a time, cut anywhere, as `stridecipher -a [-s
 * STRIDE] [-x]` reads them: each feed gives the output of the records that
 * its input completes, and finish() that of the rest.
 */
export class Encipherer {
  #stream;
  #ended = false;

  /** stride: every line a record with it, as -s; null or absent: records
   * of their own strides. */
  constructor(stride, options) {
    let flags = hexFlag(options);
    if (stride !== undefined && stride !== null) {
      checkStride(stride);
      flags |= FIXED_STRIDE;
    }
    this.#stream = address(core.stridecipher_stream_new(flags, flags & FIXED_STRIDE ? stride : 0));
    if (this.#stream === 0) throw new RangeError("stridecipher: no memory for a stream");
    streams.register(this, this.#stream, this);
  }

  /** Takes data (a string as UTF-8, or a Uint8Array); returns the output of
   * the records that it completes. */
  feed(data) {
    const bytes = bytesOf(data, "data");
    if (this.#ended) throw new RangeError("stridecipher: input after finish()");
    return this.#feed(bytes, 0);
  }

  /** Ends the input; returns the output of the records still held. Once
   * ended, gives nothing more. */
  finish() {
    if (this.#ended) return new Uint8Array(0);
    const out = this.#feed(new Uint8Array(0), 1);
    this.#ended = true;
    core.stridecipher_stream_free(this.#stream);
    streams.unregister(this);
    this.#stream = 0;
    return out;
  }

  #feed(bytes, last) {
    return withInput(bytes, (input) => {
      const size = Number(core.stridecipher_stream_output_size(this.#stream, input, bytes.length, last));
      if (size < 0) throw new Error(`stridecipher: ${readZeroEnded(core.stridecipher_strerror(size))}`);
      const out = alloc(size);
      const used = alloc(8);
      try {
        const status = core.stridecipher_stream_feed(this.#stream, input, bytes.length, used, out, size, used + 4, last);
        const [inUsed, outUsed] = new Uint32Array(core.memory.buffer, used, 2);
        if (status < 0 || inUsed !== bytes.length || outUsed !== size || (last && status !== 1)) {
          throw new Error(`stridecipher: the stream stopped short (status ${status})`);
        }
        return heap().slice(out, out + size);
      } finally {
        core.stridecipher_wasm_free(used);
        core.stridecipher_wasm_free(out);
      }
    });
  }
}

/**
 * The records of bytes as `stridecipher -a [-s STRIDE]` reads them, each
 * as { stride, text, end }: its stride, its text without spaces (a
 * Uint8Array), and where it ends in bytes. With options.stride, every line
 * is a record of that stride. options.limit stops after so many records.
 */
export function readRecords(bytes, options) {
  const data = bytesOf(bytes, "bytes");
  const stride = options?.stride;
  const fixed = stride !== undefined && stride !== null;
  if (fixed) checkStride(stride);
  const limit = options?.limit ?? Infinity;
  return withInput(data, (input) => {
    const room = core.stridecipher_wasm_text_room();
    const text = alloc(room);
    const found = alloc(8);
    const records = [];
    try {
      let at = 0;
      while (records.length < limit) {
        const used = core.stridecipher_wasm_read_record(input + at, data.length - at, fixed ? FIXED_STRIDE : 0, fixed ? stride : 0, found, text, found + 4);
        if (used === 0) break;
        const [recordStride, length] = [new Int32Array(core.memory.buffer, found, 1)[0], new Uint32Array(core.memory.buffer, found + 4, 1)[0]];
        at += used;
        records.push({ stride: recordStride, text: heap().slice(text, text + length), end: at });
      }
      return records;
    } finally {
      core.stridecipher_wasm_free(found);
      core.stridecipher_wasm_free(text);
    }
  });
}

// The passes of a stride, drawn: the first ten in rows of their own, the
// others that write positions other than 0 below 100 together, and those
// that write position 0 alone there in one row.
const APART_ROWS = 10;

// How many characters the passes of steps first to last take from a text
// of the given length (at least 1): the sum of ceil(length / step), a run
// of equal quotients at a time.
function countTaken(first, last, length) {
  let taken = 0;
  for (let step = first; step <= last; ) {
    const quotient = Math.floor((length - 1) / step);
    if (quotient === 0) return taken + (last - step + 1);
    const end = Math.min(last, Math.floor((length - 1) / quotient));
    taken += (quotient + 1) * (end - step + 1);
    step = end + 1;
  }
  return taken;
}

/**
 * What the scatter of a record does, as data: the stride; the text without
 * its spaces (text: a string as UTF-8, or a Uint8Array, whose spaces are
 * dropped and which ends at its first newline or zero byte, its first
 * 10,000 bytes, as one record of `stridecipher -s STRIDE`); `width`, the
 * positions below 100 and the text's length, the only ones written;
 * `passes`, each pass that writes a position other than 0 below the width,
 * as { pass, step, positions, chars, past }: the positions it writes below
 * the width, the characters it writes there, and how many it writes from
 * 100 on; `zeroPasses`, the passes that
 * write position 0 alone below the width ({ first, last, past }), or null;
 * `result`, the 100 bytes; `winner`, for each of the 100 positions, the
 * pass that wrote it last, or -1; `taken`, how many characters the passes
 * took; and `neverTaken`, the characters of the text that no pass took.
 */
export function trace(text, stride) {
  checkStride(stride);
  const record = compactText(bytesOf(text, "text"));
  return traceCompacted(record, stride);
}

// The text of one record as -s reads a line: spaces dropped, up to the
// first newline or zero byte, of the first LINE_MAX bytes.
function compactText(line) {
  const out = new Uint8Array(Math.min(line.length, LINE_MAX));
  let size = 0;
  for (let i = 0; i < out.length; ++i) {
    const c = line[i];
    if (c === 0x0a || c === 0) break;
    if (c !== 0x20) out[size++] = c;
  }
  return out.subarray(0, size);
}

function traceCompacted(text, stride) {
  const length = text.length;
  const scatter = {
    stride,
    text,
    width: 0,
    passes: [],
    zeroPasses: null,
    result: new Uint8Array(OUTPUT_LENGTH),
    winner: new Int32Array(OUTPUT_LENGTH).fill(-1),
    taken: 0,
    neverTaken: text,
  };
  if (stride <= 0 || length === 0) return scatter;
  const passes = stride;
  const width = Math.min(length, OUTPUT_LENGTH);
  scatter.width = width;
  // The passes whose step is below the width write positions other than 0.
  const drawn = passes < width ? Math.min(passes, width - passes) : 0;
  let next = 0;
  // A character taken at or past the text's end is a zero byte.
  const take = () => (next < length ? text[next++] : (next++, 0));
  for (let pass = 0; pass < drawn; ++pass) {
    const step = passes + pass;
    const positions = [];
    const chars = [];
    for (let pos = 0; pos < width; pos += step) {
      const c = take();
      scatter.result[pos] = c;
      scatter.winner[pos] = pass;
      positions.push(pos);
      chars.push(c);
    }
    const past = length > width ? Math.floor((length - 1) / step) - Math.floor((width - 1) / step) : 0;
    next += past;
    scatter.passes.push({ pass, step, positions, chars: Uint8Array.from(chars), past });
  }
  if (drawn < passes) {
    // The other passes write position 0 alone below the width: the last
    // decides it, with the character after all that those before it took.
    const first = passes + drawn;
    const last = 2 * passes - 1;
    const all = countTaken(first, last, length);
    next += countTaken(first, last - 1, length);
    scatter.result[0] = take();
    scatter.winner[0] = passes - 1;
    next += Math.floor((length - 1) / last);
    scatter.zeroPasses = { first: drawn, last: passes - 1, past: all - (passes - drawn) };
  }
  scatter.taken = Math.min(next, length);
  scatter.neverTaken = text.subarray(scatter.taken);
  return scatter;
}

const LINE_WIDTH = 80;
const LABEL_WIDTH = 23;
const BAND = 50;

const NAMED = { 0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r", 34: '\\"', 92: "\\\\" };

// A byte as the drawing's header and the echo line escape it.
function escapeByte(c) {
  if (c in NAMED) return NAMED[c];
  if (c >= 0x20 && c < 0x7f) return String.fromCharCode(c);
  return `\\x${c.toString(16).padStart(2, "0")}`;
}

// A byte as it stands in a row: itself, or '.' outside printable ASCII.
function cellOf(c) {
  return c > 0x20 && c < 0x7f ? String.fromCharCode(c) : ".";
}

// Lines of segments, each a piece of text and the row whose colour it
// takes (-1 for none) and whether it marks a position that row won.
class Canvas {
  lines = [[]];
  column = 0;

  put(text, row = -1, won = false) {
    const line = this.lines[this.lines.length - 1];
    const last = line[line.length - 1];
    if (last && last.row === row && last.won === won) last.text += text;
    else line.push({ text, row, won });
    this.column += text.length;
  }
  padTo(column) {
    if (this.column < column) this.put(" ".repeat(column - this.column));
  }
  endLine() {
    this.lines.push([]);
    this.column = 0;
  }
}

function putQuoted(canvas, bytes) {
  canvas.put('"');
  for (let i = 0; i < bytes.length; ++i) {
    const escaped = escapeByte(bytes[i]);
    // Room for this byte, the quote and, unless it is the last, "...".
    const after = i + 1 < bytes.length ? 4 : 1;
    if (canvas.column + escaped.length + after > LINE_WIDTH) {
      canvas.put('"...');
      return;
    }
    canvas.put(escaped);
  }
  canvas.put('"');
}

function plural(count, one, many) {
  return count === 1 ? one : many;
}

// The rows of the drawing, each { label, tag, cells (position to the byte
// its passes wrote there), past }, and for each position the row that won
// it, or -1.
function rowsOf(scatter) {
  const rows = [];
  const owner = new Int32Array(OUTPUT_LENGTH).fill(-1);
  const lastDrawn = scatter.passes.length - 1;
  for (const { pass, step, positions, chars, past } of scatter.passes) {
    if (pass < APART_ROWS) {
      rows.push({ label: `pass ${pass}, step ${step}`, tag: String(pass), cells: new Map(), past: 0 });
    } else if (pass === APART_ROWS) {
      const label = lastDrawn === pass ? `+ pass ${pass}` : `+ passes ${pass}-${lastDrawn}`;
      rows.push({ label, tag: "+", cells: new Map(), past: 0 });
    }
    const index = rows.length - 1;
    positions.forEach((pos, i) => {
      rows[index].cells.set(pos, chars[i]);
      owner[pos] = index;
    });
    rows[index].past += past;
  }
  if (scatter.zeroPasses) {
    const { first, last, past } = scatter.zeroPasses;
    rows.push({
      label: first === last ? `* pass ${first}` : `* passes ${first}-${last}`,
      tag: "*",
      cells: new Map([[0, scatter.result[0]]]),
      past,
    });
    owner[0] = rows.length - 1;
  }
  return { rows, owner };
}

function drawRuler(canvas, begin, end) {
  canvas.padTo(LABEL_WIDTH);
  for (let pos = begin; pos < end; pos += 10) {
    canvas.padTo(LABEL_WIDTH + pos - begin);
    canvas.put(String(Math.floor(pos / 10) % 10));
  }
  canvas.endLine();
  canvas.put("position");
  canvas.padTo(LABEL_WIDTH);
  let digits = "";
  for (let pos = begin; pos < end; ++pos) digits += String(pos % 10);
  canvas.put(digits);
  canvas.endLine();
}

function drawRow(canvas, row, index, owner, begin, end, lastBand) {
  canvas.put(row.label);
  canvas.padTo(LABEL_WIDTH);
  let stop = end;
  while (stop > begin && !row.cells.has(stop - 1)) --stop;
  for (let pos = begin; pos < stop; ++pos) {
    if (!row.cells.has(pos)) canvas.put(" ");
    else canvas.put(cellOf(row.cells.get(pos)), index, owner[pos] === index);
  }
  if (lastBand && row.past > 0) {
    canvas.padTo(LABEL_WIDTH + end - begin);
    canvas.put(` +${row.past}`);
  }
  canvas.endLine();
}

function drawOutcome(canvas, scatter, rows, owner, tags, begin, end) {
  canvas.put(tags ? "won by" : "result");
  canvas.padTo(LABEL_WIDTH);
  let stop = end;
  while (stop > begin && owner[stop - 1] < 0) --stop;
  for (let pos = begin; pos < stop; ++pos) {
    if (owner[pos] < 0) canvas.put(" ");
    else canvas.put(tags ? rows[owner[pos]].tag : cellOf(scatter.result[pos]), owner[pos], true);
  }
  canvas.endLine();
}

function drawScatter(canvas, scatter) {
  const { rows, owner } = rowsOf(scatter);
  let past = false;
  for (let begin = 0; begin < scatter.width; begin += BAND) {
    const end = Math.min(begin + BAND, scatter.width);
    const lastBand = end === scatter.width;
    drawRuler(canvas, begin, end);
    rows.forEach((row, i) => {
      drawRow(canvas, row, i, owner, begin, end, lastBand);
      past = past || row.past > 0;
    });
    drawOutcome(canvas, scatter, rows, owner, false, begin, end);
    drawOutcome(canvas, scatter, rows, owner, true, begin, end);
  }
  if (scatter.width < OUTPUT_LENGTH) {
    canvas.put(scatter.width + 1 < OUTPUT_LENGTH ? `positions ${scatter.width} to 99` : "position 99");
    canvas.put(": not written, zero bytes");
    canvas.endLine();
  }
  if (past) {
    canvas.put("+N: positions of 100 and beyond written too, not drawn");
    canvas.endLine();
  }
}

function hexOf(bytes) {
  let hex = "";
  for (const b of bytes) hex += b.toString(16).padStart(2, "0");
  return hex;
}

// The echo line of -t: the text escaped as the header escapes it, within
// 80 columns, cut with "... (N bytes)" where it does not fit.
function drawText(canvas, text) {
  let width = 0;
  for (let i = 0; i < text.length && width <= LINE_WIDTH; ++i) width += escapeByte(text[i]).length;
  const cut = width <= LINE_WIDTH ? "" : `... (${text.length} bytes)`;
  const room = LINE_WIDTH - cut.length;
  let line = "";
  for (let i = 0; i < text.length; ++i) {
    const escaped = escapeByte(text[i]);
    if (line.length + escaped.length > room) break;
    line += escaped;
  }
  canvas.put(line + cut);
  canvas.endLine();
}

function drawScatterOf(scatter, hex) {
  const canvas = new Canvas();
  const { stride, text } = scatter;
  drawText(canvas, text);
  canvas.put(stride <= 0 ? `stride ${stride}: no pass` : `stride ${stride}: ${stride} ${plural(stride, "pass", "passes")}`);
  canvas.put(` over ${text.length} ${plural(text.length, "byte", "bytes")} `);
  putQuoted(canvas, text);
  canvas.endLine();
  if (stride <= 0 || text.length === 0) {
    canvas.put("no pass writes: the 100 bytes go out as zero bytes");
    canvas.endLine();
  } else {
    drawScatter(canvas, scatter);
  }
  canvas.put("never taken: ");
  const untaken = scatter.neverTaken;
  if (untaken.length === 0) {
    canvas.put("none");
  } else {
    canvas.put(`${untaken.length} ${plural(untaken.length, "byte", "bytes")} `);
    putQuoted(canvas, untaken);
  }
  canvas.endLine();
  if (hex) {
    for (let begin = 0; begin < OUTPUT_LENGTH; begin += 25) {
      canvas.put(`hex ${begin}`);
      canvas.padTo(LABEL_WIDTH);
      canvas.put(hexOf(scatter.result.subarray(begin, begin + 25)));
      canvas.endLine();
    }
  }
  canvas.endLine();
  return canvas.lines.slice(0, -1);
}

/**
 * The drawing that `stridecipher -t [-x]` writes for one record, as lines
 * of segments: each segment { text, row, won } is a piece of a line, the
 * row of the drawing whose colour it takes (-1 for none; the colours of -t
 * go by row: the first ten passes, then the passes drawn together, then
 * those that write position 0 alone), and whether it marks a position that
 * its row won. options.hex adds the 100 bytes in hex, as -x. With
 * options.compacted, text is the record's text without its spaces already,
 * as readRecords gives it.
 */
export function drawTraceLines(text, stride, options) {
  checkStride(stride);
  const bytes = bytesOf(text, "text");
  const compacted = options?.compacted ? bytes.subarray(0, LINE_MAX) : compactText(bytes);
  return drawScatterOf(traceCompacted(compacted, stride), hexFlag(options) !== 0);
}

/**
 * What `stridecipher -t [-x]` writes for one record (stride and text as
 * for trace), as a string: its lines, each ended by a newline.
 */
export function drawTrace(text, stride, options) {
  return drawTraceLines(text, stride, options)
    .map((line) => line.map((segment) => segment.text).join("") + "\n")
    .join("");
}
