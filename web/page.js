// The page: enciphers what is typed at each keystroke, with the package
// that stridecipher.js sets up, and draws the passes of the record shown.
// globalThis.stridecipherPageReady resolves once the page has drawn its
// first record; each change is drawn before its event handler returns.
"use strict";

globalThis.stridecipherPageReady = (async () => {
  const sc = await globalThis.stridecipherReady;
  const $ = (id) => document.getElementById(id);
  const form = $("controls");
  const text = $("text");
  const stride = $("stride");
  const slider = $("stride-slider");
  const record = $("record");
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const INT32_MIN = -(2 ** 31);
  const INT32_MAX = 2 ** 31 - 1;
  // A paste of many records shows so many lines of their output.
  const ALL_LINES_SHOWN = 2000;

  // The stride typed, or null where it is not a whole number within 32
  // bits.
  function strideTyped() {
    const typed = stride.value.trim();
    if (!/^[+-]?\d+$/.test(typed)) return null;
    const value = Number(typed);
    return value >= INT32_MIN && value <= INT32_MAX ? value : null;
  }

  // As the drawing shows a byte: itself, or '.' outside printable ASCII.
  function charsOf(bytes) {
    let chars = "";
    for (const b of bytes) chars += b > 0x20 && b < 0x7f ? String.fromCharCode(b) : ".";
    return chars;
  }

  // A byte string as the drawing's header quotes it.
  function escaped(bytes) {
    const named = { 0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r", 34: '\\"', 92: "\\\\" };
    let out = "";
    for (const b of bytes) {
      if (b in named) out += named[b];
      else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
      else out += `\\x${b.toString(16).padStart(2, "0")}`;
    }
    return out;
  }

  function showError(message) {
    $("error").textContent = message;
    $("error").hidden = message === "";
  }

  // The record to show, { stride, text, compacted } and the records' count
  // and their output as -a -x writes it, for the mode chosen.
  function chosenRecord(mode, bytes, typedStride) {
    if (mode === "one") {
      // A run without -a reads its line up to the first newline.
      const newline = bytes.indexOf(10);
      const line = newline < 0 ? bytes : bytes.subarray(0, newline);
      return { shown: { stride: typedStride, text: line, compacted: false }, count: 1, all: null };
    }
    const options = mode === "lines" ? { stride: typedStride } : {};
    const records = sc.readRecords(bytes, options);
    const all = mode === "lines" ? sc.encipherLines(bytes, typedStride, { hex: true }) : sc.encipherRecords(bytes, { hex: true });
    const index = Math.min(Math.max(Number(record.value) || 1, 1), Math.max(records.length, 1)) - 1;
    const chosen = records[index];
    return { shown: chosen && { ...chosen, compacted: true }, count: records.length, all };
  }

  function drawLines(lines) {
    const fragment = document.createDocumentFragment();
    for (const line of lines) {
      for (const { text: piece, row, won } of line) {
        if (row < 0) {
          fragment.append(piece);
          continue;
        }
        const span = document.createElement("span");
        span.className = `r${row}${won ? " won" : ""}`;
        span.textContent = piece;
        fragment.append(span);
      }
      fragment.append("\n");
    }
    $("drawing").replaceChildren(fragment);
  }

  function render() {
    const mode = form.elements.mode.value;
    const typed = strideTyped();
    $("record-field").hidden = mode === "one";
    $("all-records").hidden = mode === "one";
    if (typed === null && mode !== "records") {
      showError("The stride must be a whole number from -2147483648 to 2147483647.");
      return;
    }
    showError("");
    if (typed !== null && typed >= Number(slider.min) && typed <= Number(slider.max)) slider.value = String(typed);
    const begin = performance.now();
    const bytes = encoder.encode(text.value);
    const { shown, count, all } = chosenRecord(mode, bytes, typed ?? 0);
    $("record-count").value = String(count);
    record.max = String(Math.max(count, 1));
    if (all !== null) {
      // Only the lines shown are decoded, however many the records make.
      let end = 0;
      for (let lines = 0; lines < ALL_LINES_SHOWN && end < all.length; ++lines) {
        const newline = all.indexOf(10, end);
        end = newline < 0 ? all.length : newline + 1;
      }
      const more = end < all.length ? `… and ${count - ALL_LINES_SHOWN / 2} records more` : "";
      $("all").textContent = decoder.decode(all.subarray(0, end)) + more;
    }
    if (!shown) {
      for (const id of ["echo", "hex", "chars", "drawing", "never"]) $(id).textContent = "";
      $("echo").textContent = "(no record: the input holds none)";
      $("status").textContent = "";
      return;
    }
    const out = sc.encipher(shown.text, shown.stride, { hex: true });
    // The text, a newline, 200 hex digits and a newline.
    const echo = out.subarray(0, out.length - 202);
    const hex = decoder.decode(out.subarray(out.length - 201, out.length - 1));
    const area = Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
    $("echo").textContent = decoder.decode(echo);
    $("hex").textContent = hex;
    $("chars").textContent = charsOf(area);
    drawLines(sc.drawTraceLines(shown.text, shown.stride, { compacted: shown.compacted }));
    const { neverTaken } = sc.trace(shown.compacted ? shown.text : echo, shown.stride);
    $("never").textContent =
      neverTaken.length === 0 ? "none" : `${neverTaken.length} ${neverTaken.length === 1 ? "byte" : "bytes"} "${escaped(neverTaken)}"`;
    const ms = performance.now() - begin;
    $("status").textContent = `${echo.length} ${echo.length === 1 ? "byte" : "bytes"} without spaces, stride ${shown.stride}; drawn in ${ms.toFixed(1)} ms.`;
  }

  // Copies a box's text, or where the clipboard is refused selects it for
  // the reader to copy.
  async function copy(id, button) {
    const box = $(id);
    try {
      await navigator.clipboard.writeText(box.textContent);
      button.textContent = "Copied";
    } catch {
      const range = document.createRange();
      range.selectNodeContents(box);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      button.textContent = "Selected: copy it";
    }
    setTimeout(() => (button.textContent = "Copy"), 2000);
  }

  slider.addEventListener("input", () => {
    stride.value = slider.value;
    render();
  });
  form.addEventListener("input", (event) => {
    if (event.target !== slider) render();
  });
  form.addEventListener("submit", (event) => event.preventDefault());
  for (const button of document.querySelectorAll("button[data-copy]")) {
    button.addEventListener("click", () => copy(button.dataset.copy, button));
  }
  render();
  return true;
})();
