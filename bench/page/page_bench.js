#!/usr/bin/env node
// The log view under load, in Debian's headless Chromium against the built page
// (frontend/dist, or LUMAXO_PAGE_DIST): 1,000,000 records arrive as 1,000
// "addLogData" batches of 1,000, each packed as the back end packs its records,
// decoded from JSON and delivered in a task of its own, as the shell delivers
// events. Reports
//   - ingest: first batch to all stored and the last rows painted, beside the
//     time the same batches take only to be decoded (the floor any page pays);
//   - scrolling: the full table top to bottom, and steadily as a wheel does:
//     main-thread work per frame (scroll event, view update, style and layout)
//     and frame intervals;
//   - the page's JavaScript heap after a collection, beside the size of the
//     records as a JSON list of objects (as a saved file holds them).
// Usage: (cd frontend && npm run build) && node bench/page/page_bench.js [batches] [batchSize]
import { readFile } from 'node:fs/promises'
import { launchChromium, openPage, serveDist, signIn } from '../../frontend/e2e/harness.js'

const batches = Number(process.argv[2] ?? 1000)
const batchSize = Number(process.argv[3] ?? 1000)
const scrollFrames = 600

const server = await serveDist()
const browser = await launchChromium()
try {
  const { page, context, errors } = await openPage(browser, server.url, { record: false })
  await signIn(page)
  const cdp = await context.newCDPSession(page)
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage')
    return (await cdp.send('Runtime.getHeapUsage')).usedSize
  }
  const heapBefore = await heap()

  // The back end's packing, as a classic script that defines pack().
  const packSource = await readFile(new URL('../../frontend/test-support/pack.js', import.meta.url), 'utf8')
  await page.addScriptTag({ content: packSource.replace(/^export /gm, '') })

  // The batches as the shell hands them over: JSON text, one per event.
  const [jsonBytes, packedBytes] = await page.evaluate(
    ([count, size]) => {
      const levels = ['Error', 'Warn', 'Notice', 'Info', 'Debug', 'Alert', '']
      const functions = ['ReadConfig', 'HandleRequest', 'SaveOrder', 'SendMail', 'Authorize']
      const texts = []
      let bytes = 0
      for (let b = 0; b < count; b++) {
        const batch = []
        for (let i = 0; i < size; i++) {
          const n = b * size + i
          const sec = String(n % 60).padStart(2, '0')
          const min = String(Math.floor(n / 60) % 60).padStart(2, '0')
          batch.push({
            level: levels[n % levels.length],
            jobId: 'job-1',
            serviceName: 'order-service',
            time: `2023-03-03 14:${min}:${sec}`,
            functionName: functions[n % functions.length],
            data: `request ${n} handled for user ${n % 977} in ${n % 313} ms; status ok; trace ${(n * 2654435761) % 4294967296}`,
          })
        }
        bytes += JSON.stringify(batch).length
        texts.push(JSON.stringify(pack(batch)))
      }
      window.__benchBatches = texts
      return [bytes, texts.reduce((sum, text) => sum + text.length, 0)]
    },
    [batches, batchSize],
  )

  // The machines are shared: wall time per frame includes time the renderer
  // waited for a core. The trace's thread time of the renderer's main thread
  // is what the page itself cost, whatever else ran.
  const traced = async (fn) => {
    const events = []
    const onData = (d) => events.push(...d.value)
    cdp.on('Tracing.dataCollected', onData)
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve))
    await cdp.send('Tracing.start', { categories: 'toplevel,blink', transferMode: 'ReportEvents' })
    const result = await fn()
    await cdp.send('Tracing.end')
    await complete
    cdp.off('Tracing.dataCollected', onData)
    const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    let cpuUs = 0
    const frameCpu = []
    for (const e of events) {
      if (!main || e.ph !== 'X' || e.pid !== main.pid || e.tid !== main.tid || !e.tdur) continue
      if (e.name.includes('RunTask')) cpuUs += e.tdur
      // One per frame: scroll events, animation callbacks, style, layout, paint.
      if (e.name === 'WebFrameWidgetImpl::BeginMainFrame') frameCpu.push(e.tdur / 1000)
    }
    return { ...result, cpuMs: cpuUs / 1000, frameCpu }
  }
  // Floor: decoding alone, nothing stored.
  const decode = await traced(() => page.evaluate(() => {
    const t0 = performance.now()
    let n = 0
    for (const text of window.__benchBatches) n += JSON.parse(text).count
    window.__benchSink = n
    return { ms: performance.now() - t0 }
  }))
  const decodeMs = decode.ms

  const ingest = await traced(() => page.evaluate(
    () =>
      new Promise((resolve) => {
        const texts = window.__benchBatches
        const channel = new MessageChannel()
        let next = 0
        const t0 = performance.now()
        channel.port1.onmessage = () => {
          window.__fake.emit('addLogData', JSON.parse(texts[next]), { source: 'tcp:1', continues: false })
          next++
          if (next < texts.length) {
            channel.port2.postMessage(0)
            return
          }
          // Everything stored: show the end of the table and wait for it to be painted.
          const wrapper = document.querySelector('.v-table__wrapper')
          setTimeout(() => {
            wrapper.scrollTop = wrapper.scrollHeight
            requestAnimationFrame(() =>
              setTimeout(() => {
                const ms = performance.now() - t0
                const rows = document.querySelectorAll('tbody tr.hover-gray')
                resolve({ ms, lastNo: Number(rows[rows.length - 1].querySelector('th').textContent), rendered: rows.length })
              }),
            )
          })
        }
        channel.port2.postMessage(0)
      }),
  ))
  await page.evaluate(() => {
    window.__benchBatches = null
    window.__benchSink = null
  })

  // Scrolling, one step a frame. In each frame the scroll event and the
  // view's update run before the animation callbacks, so callback time minus
  // frame start, plus a forced layout, is the frame's main-thread work apart
  // from painting. "full": the whole table top to bottom in 600 frames (every
  // frame shows new rows); "steady": 120 px a frame, as a wheel scrolls.
  const scrollRun = (mode) =>
    page.evaluate(
      ([mode, frames]) =>
        new Promise((resolve) => {
          const wrapper = document.querySelector('.v-table__wrapper')
          const max = wrapper.scrollHeight - wrapper.clientHeight
          const from = mode === 'full' ? 0 : Math.round(max / 3)
          const position = (k) => (mode === 'full' ? Math.round((max * k) / frames) : from + 120 * k)
          wrapper.scrollTop = from
          const work = []
          const intervals = []
          let blank = 0
          let k = 0
          let last = 0
          const box = wrapper.getBoundingClientRect()
          const probeY = box.top + document.querySelector('thead th').offsetHeight + 2
          const step = (ts) => {
            if (k > 0) {
              void wrapper.offsetHeight
              work.push(performance.now() - ts)
              intervals.push(ts - last)
              for (const y of [probeY, box.bottom - 3]) {
                const hit = document.elementFromPoint(box.left + 40, y)
                if (!hit || !hit.closest('tr.hover-gray')) blank++
              }
            }
            last = ts
            if (k === frames) {
              resolve({ work, intervals, blank, px: position(frames) - from })
              return
            }
            k++
            wrapper.scrollTop = position(k)
            requestAnimationFrame(step)
          }
          requestAnimationFrame(() => requestAnimationFrame(step))
        }),
      [mode, scrollFrames],
    )
  const full = await traced(() => scrollRun('full'))
  const steady = await traced(() => scrollRun('steady'))
  const heapAfter = await heap()

  const pct = (values, p) => {
    const sorted = [...values].sort((a, b) => a - b)
    return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]
  }
  const f = (x) => x.toFixed(1)
  const mb = (x) => (x / 1e6).toFixed(0)
  const records = batches * batchSize
  console.log(`records            ${records} in ${batches} batches of ${batchSize}; ${mb(jsonBytes)} MB as JSON objects, ${mb(packedBytes)} MB packed`)
  console.log(`ingest             ${f(ingest.ms)} ms to store all and paint the last rows (last row #${ingest.lastNo}, ${ingest.rendered} rows in the document)`)
  console.log(`ingest CPU         ${f(ingest.cpuMs)} ms of the renderer's main thread`)
  console.log(`decode only        ${f(decodeMs)} ms, CPU ${f(decode.cpuMs)} ms  (ingest / decode = ${(ingest.ms / decodeMs).toFixed(2)}, CPU ${(ingest.cpuMs / decode.cpuMs).toFixed(2)})`)
  for (const [name, run] of [['full', full], ['steady', steady]]) {
    const mean = run.work.reduce((a, b) => a + b, 0) / run.work.length
    console.log(`scroll ${name.padEnd(7)}     frame CPU (main thread) p50 ${f(pct(run.frameCpu, 50))} ms, p95 ${f(pct(run.frameCpu, 95))} ms, max ${f(Math.max(...run.frameCpu))} ms over ${run.frameCpu.length} frames; all main-thread CPU / frame ${f(run.cpuMs / run.work.length)} ms`)
    console.log(`                   wall: work/frame mean ${f(mean)} ms, p95 ${f(pct(run.work, 95))} ms, max ${f(Math.max(...run.work))} ms; frame interval p50 ${f(pct(run.intervals, 50))} ms, p95 ${f(pct(run.intervals, 95))} ms; ${run.work.length} frames over ${run.px} px; blank probes ${run.blank}`)
  }
  console.log(`heap               ${mb(heapAfter)} MB after GC (${mb(heapAfter - heapBefore)} MB for the records; heap / JSON = ${(heapAfter / jsonBytes).toFixed(2)})`)
  if (errors.length) console.log(`page errors: ${errors.join('; ')}`)
  const ok =
    ingest.ms < 5000 &&
    pct(full.frameCpu, 95) < 16 &&
    pct(steady.frameCpu, 95) < 16 &&
    heapAfter < 3 * jsonBytes &&
    full.blank + steady.blank === 0 &&
    ingest.lastNo === records
  console.log(ok ? 'targets met' : 'targets NOT met')
  await context.close()
} finally {
  await browser.close()
  await server.close()
}
