// Drives the bridge and the event channel from inside the window and reports
// each outcome as one line ("RESULT ..." / "EVENT ...") on the test build's
// standard output.
const report = (line) => window.webkit.messageHandlers.lumaxoTestReport.postMessage(line);
const status = document.getElementById("status");

report(`RESULT inline-script ${window.inlineScriptRan ? "ran" : "blocked"}`);

// The receiver's records arrive as a byte batch through the web process
// extension (layout: src/transfer/byte_batch.h). A one-record batch
// has its job id as the first word and its data as the whole text.
window.__lumaxoDeliverBytes = (buffer, byteLength) => {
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
  report(`EVENT addLogData records=${count} jobId=${jobId} data=${JSON.stringify(text)} continues=${continues}`);
  status.textContent = `received ${count} record(s) for ${jobId}`;
};

// One of the two starts the receiver and stays pending for the life of the
// process; the other cannot bind the same port, shows its error in a dialog
// and, once that is closed, completes and resolves.
for (let i = 0; i < 2; i++) {
  window.lumaxo.call("App.RunDebugger").then(
    (value) => report(`RESULT RunDebugger resolved ${value === undefined ? "undefined" : JSON.stringify(value)}`),
    (error) => report(`RESULT RunDebugger rejected ${error.message}`));
}

window.lumaxo.call("App.SaveLogData", "job-1").then(
  () => report("RESULT SaveLogData resolved"),
  (error) => report(`RESULT SaveLogData refused ${error instanceof Error} ${error.message}`));

window.lumaxo.call("App.loadLogData").then(
  () => report("RESULT loadLogData resolved"),
  (error) => report(`RESULT loadLogData refused ${error.message}`));

// The window must stay on the app's own page.
const before = location.href;
// (A target that loads without any network, so a broken lock shows.)
location.href = "about:blank";
setTimeout(() => report(`RESULT navigation ${location.href === before ? "stayed" : "left"} ${location.href}`), 500);
