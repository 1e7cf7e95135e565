// The JavaScript package against the command on one input, one thread
// each: encipherRecords against `stridecipher -a -j 1` and encipherLines
// against `stridecipher -a -s 3 -j 1`, the best of some runs of each, and
// the package's speed as a fraction of the command's. The input is read
// into memory first, and the command reads it from the file and writes to
// /dev/null, so neither pays for a pipe.
//
// usage: node bench/js_bench.mjs PACKAGE_DIR INPUT [PROGRAM] [RUNS]
//   e.g. bench/make_inputs.py /tmp/in short.txt &&
//        node bench/js_bench.mjs build/test/js/package /tmp/in/short.txt build/test/stridecipher
import { spawnSync } from "node:child_process";
import { closeSync, openSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [packageDir, input, program = "stridecipher", runsText = "5"] = process.argv.slice(2);
if (!packageDir || !input) {
  console.error("usage: node bench/js_bench.mjs PACKAGE_DIR INPUT [PROGRAM] [RUNS]");
  process.exit(2);
}
const runs = Number(runsText);
const sc = await import(pathToFileURL(resolve(packageDir, "stridecipher.js")).href);
const data = new Uint8Array(readFileSync(input));

// The best of runs, in seconds.
function best(body) {
  let fastest = Infinity;
  for (let i = 0; i < runs; ++i) {
    const begin = process.hrtime.bigint();
    body();
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - begin) / 1e9);
  }
  return fastest;
}

function command(...options) {
  return () => {
    const fd = openSync(input, "r");
    try {
      const run = spawnSync(program, options, { stdio: [fd, "ignore", "inherit"] });
      if (run.status !== 0) throw new Error(`${program} ${options.join(" ")}: status ${run.status}`);
    } finally {
      closeSync(fd);
    }
  };
}

const mb = data.length / 1e6;
console.log(`${input}: ${mb.toFixed(1)} MB, best of ${runs}`);
for (const [name, call, options] of [
  ["encipherRecords", () => sc.encipherRecords(data), ["-a", "-j", "1"]],
  ["encipherLines(3)", () => sc.encipherLines(data, 3), ["-a", "-s", "3", "-j", "1"]],
]) {
  const js = best(call);
  const native = best(command(...options));
  console.log(
    `${name.padEnd(17)} ${(mb / js).toFixed(0).padStart(6)} MB/s   stridecipher ${options.join(" ").padEnd(12)} ` +
      `${(mb / native).toFixed(0).padStart(6)} MB/s   fraction ${(native / js).toFixed(2)}`,
  );
}
