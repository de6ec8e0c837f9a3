// Counts what the event channel delivers and reports each run back over the
// bridge. A 5 ms timer notes the page's longest stall while events arrive.
const status = document.getElementById("status");
let run = null;
let lastTick = performance.now();
let pageStall = 0;
setInterval(() => {
  const now = performance.now();
  pageStall = Math.max(pageStall, now - lastTick - 5);
  lastTick = now;
}, 5);

window.lumaxo.on("benchStart", (name, events) => {
  run = { name, expected: events, events: 0, records: 0, first: 0 };
  pageStall = 0;
  status.textContent = name;
});

window.lumaxo.on("benchRecords", (batch, meta) => {
  if (run.events === 0) run.first = performance.now();
  run.events += 1;
  run.records += batch.length;
  if (run.events === run.expected) {
    const last = batch[batch.length - 1];
    window.lumaxo.call("App.Done", {
      name: run.name,
      events: run.events,
      records: run.records,
      source: meta.source,
      lastData: last ? last.data : "",
      pageMs: performance.now() - run.first,
      pageStallMs: pageStall,
    });
  }
});

// The page's own JSON.parse speed on a batch of the same shape: the yardstick
// for the channel's MB/s.
window.lumaxo.on("baseline", (records, repeats) => {
  const batch = [];
  for (let i = 0; i < records; i++) {
    batch.push({ level: "Info", jobId: `job-${i % 7}`, serviceName: "bench-service",
      time: "2023-03-03 14:05:09", functionName: "handleRequest",
      data: `request ${i} handled in 12 ms; user=alice path=/api/v1/items?page=3\n` });
  }
  const text = JSON.stringify([batch, { source: "bench", continues: false }]);
  const start = performance.now();
  let n = 0;
  for (let i = 0; i < repeats; i++) n += JSON.parse(text)[0].length;
  const ms = performance.now() - start;
  window.lumaxo.call("App.Done", { name: "baseline", records: n, bytes: text.length * repeats, pageMs: ms });
});

window.lumaxo.call("App.Ready");
