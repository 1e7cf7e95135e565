// Tests of the JavaScript package against the built program, under Node's
// own runner. STRIDECIPHER names the program and STRIDECIPHER_JS the
// assembled package's folder, as ctest sets them:
//   STRIDECIPHER=build/test/stridecipher STRIDECIPHER_JS=build/test/js/package \
//     node --test js/tests/package.test.mjs
// STRIDECIPHER_NPM, where it names npm, packs the package and installs it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const PROGRAM = process.env.STRIDECIPHER || "stridecipher";
const PACKAGE = process.env.STRIDECIPHER_JS && resolve(process.env.STRIDECIPHER_JS);
if (!PACKAGE) throw new Error("STRIDECIPHER_JS must name the assembled package's folder");
const sc = await import(pathToFileURL(join(PACKAGE, "stridecipher.js")).href);
const SOURCE = fileURLToPath(new URL("../..", import.meta.url));

function program(data, ...options) {
  return new Uint8Array(execFileSync(PROGRAM, options, { input: data, maxBuffer: 1 << 30 }));
}

function records(data, ...options) {
  return program(data, "-a", ...options);
}

// A seeded generator, so that a failure repeats.
function random(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  return { next, choice: (items) => items[Math.floor(next() * items.length)] };
}

const ascii = (text) => new TextEncoder().encode(text);

function concat(parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// Records of a stride and a line, as the Python module's tests make them:
// lines of every length up to past 10,000 bytes, with spaces, tabs, CR,
// zero and high bytes, strides around the scatter's edges and beyond the
// int32 range.
function generated(seed, count = 400) {
  const rnd = random(seed);
  const bytes = [...ascii("abcdefgh   \t\r\0"), 0xff];
  const strides = ["3", "-2", "0", "1", "100", "10001", "+7", "99999999999", "-", ""];
  const lengths = [0, 1, 5, 40, 99, 100, 101, 9999, 10000, 10003];
  const parts = [];
  for (let i = 0; i < count; ++i) {
    const line = new Uint8Array(rnd.choice(lengths));
    for (let j = 0; j < line.length; ++j) line[j] = rnd.choice(bytes);
    if (i > 0) parts.push(ascii("\n"));
    parts.push(ascii(rnd.choice(strides) + rnd.choice(["\n", " "])), line);
  }
  return concat(parts);
}

const data = generated(1);

test("encipherRecords and encipherLines write what the program writes", () => {
  for (const hex of [false, true]) {
    const x = hex ? ["-x"] : [];
    assert.deepEqual(sc.encipherRecords(data, { hex }), records(data, ...x));
    assert.deepEqual(sc.encipherLines(data, 7, { hex }), records(data, "-s", "7", ...x));
  }
  assert.deepEqual(sc.encipherLines("HELLO WORLD\nAB CD\n", -3), records(ascii("HELLO WORLD\nAB CD\n"), "-s", "-3"));
});

test("10 MB of random records, every byte as the program's", (t) => {
  // Random bytes of every kind, newlines among them, and records of short
  // lines with their strides, as short.txt has them.
  const rnd = random(7);
  const noise = new Uint8Array(5 << 20);
  for (let i = 0; i < noise.length; ++i) noise[i] = rnd.next() < 0.02 ? 10 : Math.floor(rnd.next() * 256);
  const lines = [];
  for (let size = 0; size < 5 << 20; ) {
    const line = ascii(`${Math.floor(rnd.next() * 40) - 3}\n${"HELLO WORLD AB CD".slice(0, Math.floor(rnd.next() * 18))}\n`);
    lines.push(line);
    size += line.length;
  }
  const large = concat([noise, ascii("\n"), ...lines]);
  const time = (body) => {
    const begin = process.hrtime.bigint();
    const result = body();
    return [result, Number(process.hrtime.bigint() - begin) / 1e6];
  };
  for (const [name, call, options] of [
    ["encipherRecords", () => sc.encipherRecords(large), ["-a"]],
    ["encipherLines", () => sc.encipherLines(large, 5, { hex: true }), ["-a", "-s", "5", "-x"]],
  ]) {
    const [got, ms] = time(call);
    const [expected, programMs] = time(() => program(large, ...options));
    // Compared whole, not by deepEqual, whose report of a difference in
    // millions of bytes takes minutes.
    assert.ok(Buffer.from(got).equals(Buffer.from(expected)), `${name}: not the program's bytes`);
    t.diagnostic(`${name}: ${ms.toFixed(0)} ms; the program, through pipes: ${programMs.toFixed(0)} ms`);
  }
});

test("encipher is one record, as the program's first of the line", () => {
  const rows = [
    ["HELLO WORLD", 3],
    ["", 1],
    ["AB\0 CD", 4],
    ["x".repeat(10005), 2],
    ["A B", 2 ** 31 - 1],
    ["A B", -(2 ** 31)],
    ["h\u00e9llo w\u00f6rld", 5],
  ];
  for (const [line, stride] of rows) {
    const bytes = ascii(line);
    for (const hex of [false, true]) {
      const x = hex ? ["-x"] : [];
      // Of a longer line, -a makes a record of the rest.
      const expected = records(concat([bytes.subarray(0, 10000), ascii("\n")]), "-s", String(stride), ...x);
      assert.deepEqual(sc.encipher(line, stride, { hex }), expected);
      assert.deepEqual(sc.encipher(bytes, stride, { hex }), expected);
    }
  }
});

// The inputs of the program's own table of runs
// (Stridecipher.WritesExactlyTheEnciphermentOfItsInput): the first record
// read and enciphered is what a run without arguments writes for them.
const letters = (length) => Array.from({ length }, (_, i) => "abcdefgh"[i % 8]).join("");
const runs = [
  "3\nHELLO WORLD\n",
  "1\nHELLO WORLD\n",
  "10\nHELLO WORLD\n",
  "11\nHELLO WORLD\n",
  "3 HELLO WORLD\n",
  "3    HELLO WORLD\n",
  "3\nHELLO WORLD",
  "3\nHELLO WORLD\nNEXT\n",
  "3\r\nHELLO WORLD\r\n",
  "3x\nHELLO WORLD\n",
  "HELLO WORLD\n",
  "-\nHELLO WORLD\n",
  "-3\nHELLO WORLD\n",
  "99999999999999999999 HELLO WORLD\n",
  "3\nHELLO\0 WORLD\n",
  "",
  "3",
  `1\n${letters(10000)}\nNEXT`,
  `1\n${letters(10001)}\n`,
  `2147483647\n${letters(10000)}\n`,
];

test("the first record read and enciphered is what a run without arguments writes", () => {
  for (const input of runs) {
    const [first] = sc.readRecords(input, { limit: 1 });
    const got = first ? sc.encipher(first.text, first.stride) : sc.encipher("", 0);
    assert.deepEqual(got, program(ascii(input)), JSON.stringify(input).slice(0, 40));
  }
});

test("an Encipherer streams what the program writes, however the input is cut", () => {
  const rnd = random(2);
  for (const [stride, hex] of [[null, false], [undefined, true], [5, false], [0, true]]) {
    const options = (stride === null || stride === undefined ? [] : ["-s", String(stride)]).concat(hex ? ["-x"] : []);
    const e = new sc.Encipherer(stride, { hex });
    const out = [];
    for (let at = 0; at < data.length; ) {
      const size = rnd.choice([1, 2, 7, 100, 4096, 30000]);
      out.push(e.feed(data.subarray(at, at + size)));
      at += size;
    }
    out.push(e.finish());
    assert.deepEqual(concat(out), records(data, ...options));
    assert.deepEqual(e.finish(), new Uint8Array(0));
    assert.throws(() => e.feed("1 A\n"), { name: "RangeError", message: "stridecipher: input after finish()" });
  }
  // Each feed gives exactly the output of the records it completes.
  const e = new sc.Encipherer();
  assert.deepEqual(e.feed("12"), new Uint8Array(0));
  assert.deepEqual(e.feed("3\nHELLO"), new Uint8Array(0));
  assert.deepEqual(e.feed(" WORLD\n4"), records(ascii("123\nHELLO WORLD\n")));
  assert.deepEqual(e.finish(), records(ascii("4")));
});

test("outputSize is the size of what the program writes", () => {
  for (const hex of [false, true]) {
    const x = hex ? ["-x"] : [];
    for (const input of [data, ascii(""), ascii("\n"), ascii("7"), ascii("A B\0C D\n".repeat(3))]) {
      assert.equal(sc.outputSize(input, { stride: 1, hex }), records(input, "-s", "1", ...x).length);
      assert.equal(sc.outputSize(input, { hex }), records(input, ...x).length);
    }
  }
});

test("readRecords reads the records as the program does", () => {
  // Each record enciphered alone from what was read of it gives the
  // program's output for the whole; and with a fixed stride, the same.
  for (const stride of [null, 9]) {
    const read = sc.readRecords(data, { stride });
    const alone = read.map((r) => sc.encipher(r.text, r.stride));
    const options = stride === null ? [] : ["-s", String(stride)];
    assert.deepEqual(concat(alone), records(data, ...options));
    assert.equal(read.at(-1).end <= data.length, true);
  }
  assert.deepEqual(
    sc.readRecords("  3\nHELLO WORLD\n-2 AB CD", { limit: 5 }).map((r) => [r.stride, new TextDecoder().decode(r.text), r.end]),
    [[3, "HELLOWORLD", 16], [-2, "ABCD", 24]],
  );
  assert.equal(sc.readRecords("HELLO\nWORLD\n", { stride: 1, limit: 1 }).length, 1);
});

// Records drawn as -t draws them: short and long texts, strides that leave
// passes apart, together and at position 0 alone, none, and bytes to escape.
const drawn = [
  ["HELLO WORLD", 3],
  ["", 1],
  ["HELLO", 0],
  ["HELLO", -3],
  ["A B", 2 ** 31 - 1],
  ["AB\0 CD", 4],
  ["x".repeat(10005), 2],
  ["q".repeat(99), 50],
  ["q".repeat(100), 1],
  ["a\tb\rc\x7f\u00e9\"\\ z", 5],
  ["abcdefghijklmnopqrstuvwxyz".repeat(6), 4],
  ["0123456789".repeat(15), 12],
  ["0123456789".repeat(15), 30],
  ["0123456789".repeat(300), 20],
  ["0123456789".repeat(300), 45],
  ["N".repeat(81), 3],
];

test("drawTrace draws what -t and -tx draw", () => {
  for (const [line, stride] of drawn) {
    const input = concat([ascii(`${stride}\n`), ascii(line), ascii("\n")]);
    for (const hex of [false, true]) {
      const expected = Buffer.from(program(input, hex ? "-tx" : "-t")).toString("latin1");
      assert.equal(sc.drawTrace(line, stride, { hex }), expected, `${JSON.stringify(line).slice(0, 30)}, stride ${stride}`);
    }
  }
});

test("trace's data are the record's scatter", () => {
  for (const [line, stride] of drawn) {
    const t = sc.trace(line, stride);
    const record = sc.encipher(line, stride);
    // The 100 bytes follow the text and its newline.
    assert.deepEqual(t.result, record.subarray(t.text.length + 1));
    assert.deepEqual(t.text, record.subarray(0, t.text.length));
    for (let pos = 0; pos < 100; ++pos) {
      const writers = t.passes.filter((p) => p.positions.includes(pos)).map((p) => p.pass);
      if (pos === 0 && t.zeroPasses) writers.push(t.zeroPasses.last);
      // The winner is the last pass that writes a position; what it wrote
      // stays there.
      assert.equal(t.winner[pos], writers.length ? Math.max(...writers) : -1);
      const won = t.passes.find((p) => p.pass === t.winner[pos]);
      if (won) assert.equal(won.chars[won.positions.indexOf(pos)], t.result[pos]);
    }
    assert.deepEqual(t.neverTaken, t.text.subarray(t.taken));
  }
  const hello = sc.trace("HELLO WORLD", 3);
  assert.deepEqual(hello.passes.map((p) => [p.step, p.positions]), [[3, [0, 3, 6, 9]], [4, [0, 4, 8]], [5, [0, 5]]]);
  assert.equal(new TextDecoder().decode(hello.neverTaken), "D");
});

test("bad arguments are refused in the package's words", () => {
  const bad = [
    [() => sc.encipher(3, 3), TypeError, "text must be a string or a Uint8Array, not number"],
    [() => sc.encipher([1, 2], 3), TypeError, "text must be a string or a Uint8Array, not Array"],
    [() => sc.encipherLines(null, 3), TypeError, "bytes must be a string or a Uint8Array, not null"],
    [() => sc.encipher("x", "3"), TypeError, "stride must be an integer number, not string"],
    [() => sc.encipher("x", true), TypeError, "stride must be an integer number, not boolean"],
    [() => sc.encipher("x", 3n), TypeError, "stride must be an integer number, not bigint"],
    [() => sc.encipher("x", 1.5), RangeError, "stride must be a whole number, not 1.5"],
    [() => sc.encipher("x", NaN), RangeError, "stride must be a whole number, not NaN"],
    [() => sc.encipher("x", 2 ** 31), RangeError, "stride must be within 32 bits (-2147483648 to 2147483647), not 2147483648"],
    [() => sc.encipherLines("x", -(2 ** 31) - 1), RangeError, "stride must be within 32 bits (-2147483648 to 2147483647), not -2147483649"],
    [() => new sc.Encipherer(2 ** 40), RangeError, "stride must be within 32 bits (-2147483648 to 2147483647), not 1099511627776"],
    [() => new sc.Encipherer("3"), TypeError, "stride must be an integer number, not string"],
    [() => new sc.Encipherer().feed(3), TypeError, "data must be a string or a Uint8Array, not number"],
    [() => sc.encipher("x", 3, { hex: "yes" }), TypeError, "hex must be a boolean, not string"],
    [() => sc.encipher("x", 3, true), TypeError, "options must be an object, not boolean"],
    [() => sc.outputSize("x", { stride: 3.5 }), RangeError, "stride must be a whole number, not 3.5"],
    [() => sc.trace("x", Infinity), RangeError, "stride must be a whole number, not Infinity"],
    [() => sc.drawTrace(new ArrayBuffer(3), 3), TypeError, "text must be a string or a Uint8Array, not ArrayBuffer"],
  ];
  for (const [call, name, message] of bad) assert.throws(call, { name: name.name, message });
  // Absent and null options are no hex.
  assert.deepEqual(sc.encipher("x", 3, { hex: null }), sc.encipher("x", 3));
});

test("the module is at most 64 KB, exports the C API's functions and the package's helpers alone, and has the library's version", () => {
  const wasm = join(PACKAGE, "stridecipher.wasm");
  assert.ok(statSync(wasm).size <= 64 * 1024, `${statSync(wasm).size} bytes`);
  const header = readFileSync(join(SOURCE, "include", "stridecipher.h"), "utf8");
  const api = [...header.matchAll(/STRIDECIPHER_API[^;(]*?\b(stridecipher_\w+)\s*\(/g)].map((m) => m[1]);
  assert.ok(api.length >= 8, "the header's functions");
  const exports = WebAssembly.Module.exports(new WebAssembly.Module(readFileSync(wasm))).map((e) => e.name);
  const helpers = exports.filter((name) => name.startsWith("stridecipher_wasm_"));
  assert.deepEqual(exports.filter((name) => !helpers.includes(name)).sort(), ["memory", ...api].sort());
  assert.deepEqual(WebAssembly.Module.imports(new WebAssembly.Module(readFileSync(wasm))), []);
  // The package's version is the library's.
  assert.equal(JSON.parse(readFileSync(join(PACKAGE, "package.json"), "utf8")).version, sc.version);
});

test("the module's malloc, its memory grown to all of wasm32's 4 GB, gives out no memory twice", (t) => {
  // A module of its own, whose memory the package's calls do not share.
  const { exports: m } = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(join(PACKAGE, "stridecipher.wasm"))));
  const address = (at) => at >>> 0;
  const first = address(m.stridecipher_wasm_alloc(2 ** 31 - 1));
  // The rest of the 4 GB but for a little, which a small block takes.
  const secondSize = 2 ** 32 - m.memory.buffer.byteLength - 4096;
  const second = first && address(m.stridecipher_wasm_alloc(secondSize));
  if (!second || m.memory.buffer.byteLength !== 2 ** 32) {
    t.skip("the module's memory cannot grow to 4 GB here");
    return;
  }
  const live = [[first, 2 ** 31 - 1], [second, secondSize]];
  for (let size = 16; size <= 1 << 20; size *= 4) {
    const at = address(m.stridecipher_wasm_alloc(size));
    if (at === 0) continue;
    for (const [begin, length] of live) assert.ok(at + size <= begin || at >= begin + length, `${size} bytes at ${at}, in the block at ${begin}`);
    live.push([at, size]);
  }
});

test("npm pack makes a package that installs offline into an empty folder and runs", (t) => {
  const npm = process.env.STRIDECIPHER_NPM;
  if (!npm || npm.endsWith("-NOTFOUND")) {
    t.skip("no npm on PATH (Debian: npm)");
    return;
  }
  const stage = mkdtempSync(join(tmpdir(), "stridecipher-npm-"));
  try {
    const npmOptions = { cwd: stage, env: { ...process.env, npm_config_cache: join(stage, "cache") } };
    const packed = execFileSync(npm, ["pack", "--silent", "--pack-destination", stage, PACKAGE], npmOptions).toString().trim().split("\n").at(-1);
    const app = join(stage, "app");
    execFileSync("mkdir", [app]);
    execFileSync(npm, ["install", "--offline", "--no-audit", "--no-fund", "--silent", join(stage, packed)], { ...npmOptions, cwd: app });
    const script = 'import { encipher } from "stridecipher"; process.stdout.write(encipher("HELLO WORLD", 3, { hex: true }));';
    const out = execFileSync(process.execPath, ["--input-type=module", "-e", script], { cwd: app });
    assert.deepEqual(new Uint8Array(out), program(ascii("3\nHELLO WORLD\n"), "-x"));
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
});
