// Drives the bridge and the event channel from inside the window and reports
// each outcome as one line ("RESULT ..." / "EVENT ...") on the test build's
// standard output.
const report = (line) => window.webkit.messageHandlers.lumaxoTestReport.postMessage(line);
const status = document.getElementById("status");

// window.name outlives a reload of the window's page, so a document that
// replaced this one says so: "page start 2".
const starts = Number(window.name || "0") + 1;
window.name = String(starts);
report(`RESULT page start ${starts}`);

report(`RESULT inline-script ${window.inlineScriptRan ? "ran" : "blocked"}`);

// The page's own right-click: WebKit's menu must not follow it.
document.addEventListener("contextmenu", () => report("EVENT contextmenu"));

// Every navigation the page can ask for; the window must stay on this
// document, with what it has received.
function tryToLeave() {
  const before = location.href;
  const attempts = [
    () => { location.href = "about:blank"; },  // loads without any network
    () => { location.href = before; },          // the app's own address again
    () => location.reload(),
    () => history.back(),
    () => history.go(0),
    () => window.open(before, "_blank"),
  ];
  attempts.forEach((attempt, i) => setTimeout(attempt, 200 * i));
  setTimeout(() => report(`RESULT navigation ${location.href === before ? "stayed" : "left"} ${location.href} ${status.textContent}`),
    200 * attempts.length + 1000);
}

// The page's budget for records, and whether the program keeps its batches.
window.lumaxo.call("App.StoreSettings").then(
  (value) => report(`RESULT StoreSettings ${JSON.stringify(value)}`),
  (error) => report(`RESULT StoreSettings rejected ${error.message}`));

// Asks for a batch again by its number (and for one that is not there), as
// the page does for a batch it let go.
function fetchAgain(number) {
  window.lumaxo.call("App.FetchBatches", [number, 99]).then(
    (value) => report(`RESULT FetchBatches ${JSON.stringify(value)}`),
    (error) => report(`RESULT FetchBatches rejected ${error.message}`));
}

// The receiver's records arrive as a byte batch through the web process
// extension (layout: src/transfer/byte_batch.h), with the batch's number and
// flags (1: asked for again, 2: stored). A one-record batch has its job id as
// the first word and its data as the whole text.
let received = 0;
window.__lumaxoDeliverBytes = (buffer, byteLength, number, flags) => {
  const u32 = (i) => new DataView(buffer, 0, byteLength).getUint32(4 * i, true);
  const pad4 = (n) => (n + 3) & ~3;
  const utf8 = new TextDecoder();
  const count = u32(4), dataBytes = u32(8), wordBytes = u32(7);
  const text = utf8.decode(new Uint8Array(buffer, 48, dataBytes));
  const words = utf8.decode(new Uint8Array(buffer, 48 + pad4(dataBytes), wordBytes));
  const firstWordEnd = new DataView(buffer).getUint32(
    48 + pad4(dataBytes) + pad4(wordBytes) + pad4(u32(6)), true);
  const jobId = words.substring(0, firstWordEnd);
  const continues = (u32(3) & 1) === 1;
  if (flags & 1) {
    report(`EVENT again number=${number} flags=${flags} data=${JSON.stringify(text)}`);
    return;
  }
  report(`EVENT batch number=${number} flags=${flags}`);
  const first = received === 0;
  received += count;
  report(`EVENT addLogData records=${count} jobId=${jobId} data=${JSON.stringify(text)} continues=${continues} total=${received}`);
  status.textContent = `received ${received} record(s)`;
  if (first) {
    tryToLeave();
    fetchAgain(number);
  }
};

// The first to arrive starts the receiver and stays pending for the life of
// the process; the other finds it running and resolves at once.
for (let i = 0; i < 2; i++) {
  window.lumaxo.call("App.RunDebugger").then(
    (value) => report(`RESULT RunDebugger resolved ${value === undefined ? "undefined" : JSON.stringify(value)}`),
    (error) => report(`RESULT RunDebugger rejected ${error.message}`));
}

window.lumaxo.call("App.ListenPort").then(
  (value) => report(`RESULT ListenPort ${typeof value} ${value}`),
  (error) => report(`RESULT ListenPort rejected ${error.message}`));

window.lumaxo.call("App.CopyText", "copied by the probe \u2713").then(
  () => report("RESULT CopyText resolved"),
  (error) => report(`RESULT CopyText rejected ${error.message}`));

window.lumaxo.call("App.SaveLogData", "job-1").then(
  () => report("RESULT SaveLogData resolved"),
  (error) => report(`RESULT SaveLogData refused ${error instanceof Error} ${error.message}`));

window.lumaxo.call("App.loadLogData").then(
  () => report("RESULT loadLogData resolved"),
  (error) => report(`RESULT loadLogData refused ${error.message}`));
