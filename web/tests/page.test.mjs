// The page in headless Chromium, driven over the DevTools protocol on a
// pipe: served from 127.0.0.1 and opened from a file, typed into from the
// keyboard, its echo, bytes and drawing checked against the program's -x
// and -t. As ctest runs it:
//   STRIDECIPHER=build/test/stridecipher STRIDECIPHER_WEB=build/test/web \
//     STRIDECIPHER_CHROMIUM=/usr/bin/chromium node --test web/tests/page.test.mjs
// STRIDECIPHER_CHROMIUM may be left out where chromium is on PATH.
// STRIDECIPHER_SCREENSHOTS, where set, names a folder for the screenshots
// at 360 and 1280 pixels wide that doc/web.md shows.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";

const PROGRAM = process.env.STRIDECIPHER || "stridecipher";
const WEB = resolve(process.env.STRIDECIPHER_WEB || "build/test/web");
const CHROMIUM = process.env.STRIDECIPHER_CHROMIUM || "chromium";
const SCREENSHOTS = process.env.STRIDECIPHER_SCREENSHOTS;

function program(input, ...options) {
  return execFileSync(PROGRAM, options, { input: Buffer.from(input, "utf8"), maxBuffer: 1 << 28 });
}

// Chromium's DevTools protocol over --remote-debugging-pipe: messages of
// JSON, each ended by a zero byte, written to its descriptor 3 and read
// from its descriptor 4.
class Browser {
  constructor(executable) {
    this.profile = mkdtempSync(join(tmpdir(), "stridecipher-chromium-"));
    const args = [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${this.profile}`,
      "--remote-debugging-pipe",
      "about:blank",
    ];
    // Chromium's sandbox refuses to run as root; nobody else goes without.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    this.child = spawn(executable, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    this.log = "";
    this.child.stderr.on("data", (chunk) => (this.log = (this.log + chunk).slice(-4000)));
    this.nextId = 1;
    this.calls = new Map();
    this.listeners = new Set();
    this.exited = new Promise((done) => this.child.on("exit", (code, signal) => done({ code, signal })));
    this.exited.then(({ code, signal }) => {
      for (const { fail } of this.calls.values()) fail(new Error(`chromium ended (${code ?? signal}): ${this.log}`));
    });
    let pending = Buffer.alloc(0);
    this.child.stdio[4].on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (let end; (end = pending.indexOf(0)) >= 0; pending = pending.subarray(end + 1)) {
        this.receive(JSON.parse(pending.subarray(0, end).toString("utf8")));
      }
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const call = this.calls.get(message.id);
      this.calls.delete(message.id);
      if (message.error) call.fail(new Error(`${call.method}: ${message.error.message}`));
      else call.done(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((done, fail) => {
      this.calls.set(id, { done, fail, method });
      this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    });
  }

  // Calls listener with each event of the session.
  listen(sessionId, listener) {
    const wrapped = (message) => message.sessionId === sessionId && listener(message);
    this.listeners.add(wrapped);
    return () => this.listeners.delete(wrapped);
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.send("Browser.close").catch(() => {});
      await this.exited;
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// A tab: its session, the URLs it requested, and what it reported wrong.
class Tab {
  static async open(browser) {
    const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
    const tab = new Tab(browser, sessionId);
    for (const domain of ["Page", "Runtime", "Network", "Log"]) await tab.send(`${domain}.enable`);
    return tab;
  }

  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.requests = [];
    this.problems = [];
    this.waiters = [];
    browser.listen(sessionId, ({ method, params }) => {
      if (method === "Network.requestWillBeSent") this.requests.push(params.request.url);
      if (method === "Runtime.exceptionThrown") this.problems.push(params.exceptionDetails.exception?.description ?? params.exceptionDetails.text);
      if (method === "Runtime.consoleAPICalled" && params.type === "error") this.problems.push(params.args.map((a) => a.value ?? a.description).join(" "));
      if (method === "Log.entryAdded" && params.entry.level === "error") this.problems.push(params.entry.text);
      this.waiters = this.waiters.filter((waiter) => !(waiter.method === method && (waiter.done(params), true)));
    });
  }

  send(method, params) {
    return this.browser.send(method, params, this.sessionId);
  }

  // The next event of this name, from now on.
  next(method) {
    return new Promise((done) => this.waiters.push({ method, done }));
  }

  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  // Loads url and waits for the page to have drawn its first record.
  async load(url) {
    const loaded = this.next("Page.loadEventFired");
    await this.send("Page.navigate", { url });
    await loaded;
    assert.equal(await this.evaluate("globalThis.stridecipherPageReady"), true);
  }

  async key(key, code, keyCode, extra = {}) {
    const event = { key, code, windowsVirtualKeyCode: keyCode, ...extra };
    await this.send("Input.dispatchKeyEvent", { type: "keyDown", ...event });
    await this.send("Input.dispatchKeyEvent", { type: "keyUp", ...event });
  }

  // Focuses the element and types text over what it held, as a person
  // selecting all and typing does.
  async type(id, text) {
    await this.evaluate(`document.getElementById(${JSON.stringify(id)}).focus()`);
    await this.key("a", "KeyA", 65, { modifiers: 2, commands: ["selectAll"] });
    if (text === "") await this.key("Delete", "Delete", 46);
    else await this.send("Input.insertText", { text });
  }

  // Chooses a mode from the keyboard: from the first radio button, down
  // the group with the arrow key.
  async chooseMode(mode) {
    const modes = ["one", "lines", "records"];
    await this.evaluate('document.querySelector("input[name=mode][value=one]").click(); document.querySelector("input[name=mode][value=one]").focus()');
    for (let i = 0; i < modes.indexOf(mode); ++i) await this.key("ArrowDown", "ArrowDown", 40);
    assert.equal(await this.evaluate("document.getElementById('controls').elements.mode.value"), mode);
  }

  shown() {
    return this.evaluate(`(() => {
      const text = (id) => document.getElementById(id).textContent;
      return { echo: text("echo"), hex: text("hex"), chars: text("chars"), drawing: text("drawing"),
               never: text("never"), all: text("all"), error: document.getElementById("error").hidden ? "" : text("error") };
    })()`);
  }
}

const charsOf = (hex) => hex.match(/../g).map((pair) => {
  const b = parseInt(pair, 16);
  return b > 0x20 && b < 0x7f ? String.fromCharCode(b) : ".";
}).join("");

// The columns of each line of the drawing that the page marks as won.
const MARKED = `(() => {
  const marked = [[]];
  let column = 0;
  for (const node of document.getElementById("drawing").childNodes) {
    for (const c of node.textContent) {
      if (c === "\\n") {
        marked.push([]);
        column = 0;
        continue;
      }
      if (node.nodeType === Node.ELEMENT_NODE && node.classList.contains("won")) marked.at(-1).push(column);
      ++column;
    }
  }
  return marked;
})()`;

// The columns that each row of -t's drawing should have marked: in a pass
// row, those whose "won by" below it names the row's tag.
function wonColumns(drawing) {
  const lines = drawing.split("\n");
  const marked = lines.map(() => []);
  lines.forEach((line, i) => {
    const tag = /^pass (\d), step/.exec(line)?.[1] ?? /^([+*]) pass/.exec(line)?.[1];
    if (tag === undefined) return;
    const wonBy = lines.slice(i).find((later) => later.startsWith("won by"));
    for (let column = 23; column < wonBy.length; ++column) if (wonBy[column] === tag) marked[i].push(column);
  });
  return marked;
}

// What the page should show for a record: its -x lines and its -t drawing.
function expectedFor(input, optionsX, optionsT) {
  const [echo, hex] = program(input, ...optionsX).toString("utf8").split("\n");
  const drawing = program(input, ...optionsT).toString("latin1");
  const never = drawing.split("\n").find((line) => line.startsWith("never taken: ")).slice("never taken: ".length);
  return { echo, hex, chars: charsOf(hex), drawing, never };
}

function assertShows(shown, expected, what) {
  for (const key of Object.keys(expected)) {
    // The page lists all that no pass took, which -t cuts to its width.
    if (key === "never" && expected.never.endsWith('"...')) {
      assert.ok(shown.never.startsWith(expected.never.slice(0, -4)), `${what}: never`);
      continue;
    }
    assert.equal(shown[key], expected[key], `${what}: ${key}`);
  }
  assert.equal(shown.error, "", what);
}

let browser;
let server;
let origin;
let served;

before(async () => {
  served = [];
  const files = new Set(readdirSync(WEB));
  server = createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname).slice(1) || "index.html";
    served.push(name);
    if (!files.has(name)) {
      response.writeHead(404).end();
      return;
    }
    const type = { html: "text/html", js: "text/javascript", css: "text/css" }[name.split(".").pop()] ?? "application/octet-stream";
    response.writeHead(200, { "content-type": `${type}; charset=utf-8` }).end(readFileSync(join(WEB, name)));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = new Browser(CHROMIUM);
  await browser.send("Browser.getVersion");
});

after(async () => {
  await browser?.close();
  await new Promise((done) => server ? server.close(done) : done());
});

// One record typed: its text and its stride, as a run without -a takes them.
const one = [
  ["HELLO WORLD", "3"],
  ["", "1"],
  ["THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG", "4"],
  ["A B", "2147483647"],
  ["HELLO", "0"],
  ["HELLO", "-3"],
  ["h\u00e9llo w\u00f6rld\t\"x\"\\", "5"],
  ["0123456789".repeat(15), "12"],
  ["0123456789".repeat(15), "45"],
  ["first line\nsecond line", "2"],
  ["x".repeat(10000), "7"],
];

test("the page shows what -x and -t write for a record typed into it", async (t) => {
  const tab = await Tab.open(browser);
  await tab.load(`${origin}/`);
  for (const [text, stride] of one) {
    await tab.type("text", text);
    await tab.type("stride", stride);
    const input = `${stride}\n${text}\n`;
    assertShows(await tab.shown(), expectedFor(input, ["-x"], ["-t"]), `${JSON.stringify(text).slice(0, 30)}, stride ${stride}`);
    // Each pass row marks the positions that its pass won, and no other.
    const drawing = program(input, "-t").toString("latin1");
    const expected = wonColumns(drawing);
    const marked = await tab.evaluate(MARKED);
    drawing.split("\n").forEach((line, i) => {
      if (/^(pass \d|[+*] pass)/.test(line)) assert.deepEqual(marked[i], expected[i], `${JSON.stringify(text).slice(0, 30)}, stride ${stride}: the marks of "${line.slice(0, 16)}"`);
    });
    // Only the drawing scrolls sideways, not the page, however long the text.
    assert.ok(await tab.evaluate("document.documentElement.scrollWidth <= innerWidth"), `${JSON.stringify(text).slice(0, 30)}: the page is wider than the screen`);
    // How long the page took to draw it, as it says: for reading only.
    if (text.length >= 10000) t.diagnostic(await tab.evaluate('document.getElementById("status").textContent'));
  }
  // The slider from the keyboard moves the stride by one.
  await tab.type("text", "HELLO WORLD");
  await tab.type("stride", "3");
  await tab.evaluate('document.getElementById("stride-slider").focus()');
  await tab.key("ArrowRight", "ArrowRight", 39);
  assert.equal(await tab.evaluate('document.getElementById("stride").value'), "4");
  assertShows(await tab.shown(), expectedFor("4\nHELLO WORLD\n", ["-x"], ["-t"]), "the slider");
  // A stride past 32 bits is refused in words, and nothing else changes.
  await tab.type("stride", "2147483648");
  assert.match((await tab.shown()).error, /whole number from -2147483648 to 2147483647/);
  assert.deepEqual(tab.problems, []);
});

// Records pasted: the mode, the stride, the records (lines, or a stride and
// a line each), and the record shown.
const pasted = [
  ["lines", "3", ["HELLO WORLD\n", "AB CD\n", "\n", "XYZ"], 2],
  ["lines", "-2", ["one\n", "two\n", "three\n"], 3],
  ["records", "", ["3\nHELLO WORLD\n", "2 AB CD\n", "  5\nTHE QUICK BROWN FOX\n"], 3],
  ["records", "", ["12\n" + "0123456789".repeat(12) + "\n"], 1],
];

test("the page shows the records that -a and -a -s make of a paste", async () => {
  const tab = await Tab.open(browser);
  await tab.load(`${origin}/index.html`);
  for (const [mode, stride, records, index] of pasted) {
    await tab.chooseMode(mode);
    if (stride !== "") await tab.type("stride", stride);
    const text = records.join("");
    await tab.type("text", text);
    await tab.type("record", String(index));
    const options = mode === "lines" ? ["-a", "-s", stride] : ["-a"];
    const all = program(text, ...options, "-x").toString("utf8");
    const [echo, hex] = all.split("\n").slice(2 * (index - 1), 2 * index);
    // The record alone, drawn.
    const drawing = program(records[index - 1], ...options, "-t").toString("latin1");
    const shown = await tab.shown();
    assertShows(shown, { echo, hex, chars: charsOf(hex), drawing }, `${mode} ${stride} record ${index}`);
    assert.equal(shown.all, all, `${mode}: all the records`);
  }
  // Of many records, the first thousand are shown, and how many more.
  await tab.chooseMode("lines");
  await tab.type("stride", "3");
  const many = Array.from({ length: 1500 }, (_, i) => `LINE ${i}\n`).join("");
  // Pasted, as the input event of a paste: typed, it takes Chromium's
  // editing seconds.
  await tab.evaluate(`(() => {
    const text = document.getElementById("text");
    text.value = ${JSON.stringify(many)};
    text.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));
  })()`);
  const lines = program(many, "-a", "-s", "3", "-x").toString("utf8").split("\n");
  assert.equal((await tab.shown()).all, lines.slice(0, 2000).join("\n") + "\n… and 500 records more");
  assert.deepEqual(tab.problems, []);
});

test("the copy buttons copy the bytes, from the keyboard", async () => {
  await browser.send("Browser.grantPermissions", { origin, permissions: ["clipboardReadWrite", "clipboardSanitizedWrite"] });
  const tab = await Tab.open(browser);
  await tab.load(`${origin}/`);
  await tab.type("text", "HELLO WORLD");
  await tab.type("stride", "3");
  const expected = expectedFor("3\nHELLO WORLD\n", ["-x"], ["-t"]);
  for (const box of ["hex", "chars"]) {
    const button = `document.querySelector('button[data-copy="${box}"]')`;
    await tab.evaluate(`${button}.focus()`);
    // The button says it copied once the clipboard has the text.
    const said = tab.evaluate(`new Promise((done) => new MutationObserver(() => done(${button}.textContent)).observe(${button}, { childList: true }))`);
    await tab.key("Enter", "Enter", 13, { text: "\r" });
    assert.equal(await said, "Copied", box);
    assert.equal(await tab.evaluate("navigator.clipboard.readText()"), expected[box], box);
  }
  assert.deepEqual(tab.problems, []);
});

test("the page asks for nothing but its own files, and works from a file", async () => {
  const tab = await Tab.open(browser);
  await tab.load(`${origin}/`);
  await tab.type("text", "HELLO WORLD");
  const own = new Set(readdirSync(WEB).map((name) => `${origin}/${name}`).concat(`${origin}/`));
  for (const url of tab.requests) assert.ok(own.has(url), `a request for ${url}`);
  for (const name of served) assert.ok(readdirSync(WEB).includes(name) || name === "index.html", `the server was asked for ${name}`);

  const fromFile = await Tab.open(browser);
  await fromFile.load(pathToFileURL(join(WEB, "index.html")).href);
  await fromFile.type("text", "THE QUICK BROWN FOX");
  await fromFile.type("stride", "4");
  assertShows(await fromFile.shown(), expectedFor("4\nTHE QUICK BROWN FOX\n", ["-x"], ["-t"]), "from a file");
  for (const url of fromFile.requests) assert.ok(url.startsWith(pathToFileURL(WEB).href), `a request for ${url}`);
  assert.deepEqual([...tab.problems, ...fromFile.problems], []);
});

test("screenshots at 360 and 1280 pixels wide", { skip: !SCREENSHOTS && "STRIDECIPHER_SCREENSHOTS not set" }, async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const tab = await Tab.open(browser);
  for (const [width, height, name] of [[360, 740, "web-narrow.png"], [1280, 900, "web-wide.png"]]) {
    await tab.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: width < 600 });
    await tab.load(`${origin}/`);
    await tab.type("text", "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG");
    await tab.type("stride", "4");
    await tab.evaluate("document.activeElement.blur()");
    // No horizontal scrolling of the page itself: only the drawing scrolls.
    assert.ok(await tab.evaluate("document.documentElement.scrollWidth <= innerWidth"), `the page at ${width} px is wider than the screen`);
    const { data } = await tab.send("Page.captureScreenshot", { format: "png", captureBeyondViewport: true, clip: await fullPage(tab, width) });
    writeFileSync(join(SCREENSHOTS, name), Buffer.from(data, "base64"));
  }
});

async function fullPage(tab, width) {
  const height = await tab.evaluate("document.documentElement.scrollHeight");
  return { x: 0, y: 0, width, height, scale: 1 };
}
