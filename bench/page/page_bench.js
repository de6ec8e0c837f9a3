#!/usr/bin/env node
// The log view under load, in Debian's headless Chromium against the built page
// (frontend/dist, or LUMAXO_PAGE_DIST): 1,000,000 records arrive as 1,000
// byte batches of 1,000, written as the program writes them
// (frontend/test-support/byteBatchWriter.js) and handed to the page's
// __lumaxoDeliverBytes as the shell's web process extension hands them
// (frontend/test-support/fakeExtension.js: copied into one reused buffer),
// each in a task of its own. Reports
//   - ingest: first batch to all stored and the last rows painted, beside the
//     time the same batches take only to be copied and decoded by the page,
//     in a page that stores nothing (the floor any page pays);
//   - scrolling: the full table top to bottom, and steadily as a wheel does:
//     main-thread work per frame (scroll event, view update, style and layout)
//     and frame intervals;
//   - the page's memory after a collection, beside the size of the records as
//     a JSON list of objects (as a saved file holds them): the JavaScript heap,
//     and the renderer process's private memory, which also holds the texts
//     the page decoded (Chromium keeps a string from TextDecoder outside the
//     JavaScript heap);
//   - the filter: a new text typed into the search field over all the
//     records until its rows are painted (a quoted phrase, three words as
//     terms, a regular expression),
//     the longest main-thread task while a user types a phrase key by key,
//     scrolling through the filtered rows, the heap with the filter set
//     beside the heap without, and the ingest again in a fresh page with a
//     filter set beside the ingest without;
//   - the table's own actions over the million records, each from its key to
//     its result painted: a mark, a step to the next mark half a million rows
//     on, a record shown in its context out of a filter, a copy of 10,001
//     rows as log lines (to the call that hands them to the back end).
// Usage: (cd frontend && npm run build) && node bench/page/page_bench.js [batches] [batchSize]
import { readFile } from 'node:fs/promises'
import { launchChromium, openPage, serveDist, signIn } from '../../frontend/e2e/harness.js'

const batches = Number(process.argv[2] ?? 1000)
const batchSize = Number(process.argv[3] ?? 1000)
const scrollFrames = 600

const server = await serveDist()
const browser = await launchChromium()

// Types `text` into the search field as one input event; resolves with the
// milliseconds until the table shows the new rows and they are painted.
async function setSearch(page, text) {
  return page.evaluate(
    (value) =>
      new Promise((resolve) => {
        const input = document.querySelector('.search-field input')
        const counter = document.querySelector('.filter-count')
        const count = () => counter.textContent
        const before = count()
        if (input.value === value) {
          resolve({ ms: 0, count: before })
          return
        }
        let t0 = 0
        // The count changes in the frame that redraws the table with the new
        // rows; a task queued then runs once that frame is painted.
        const observer = new MutationObserver(() => {
          if (count() === before) return
          observer.disconnect()
          setTimeout(() => resolve({ ms: performance.now() - t0, count: count() }))
        })
        observer.observe(counter, { childList: true, characterData: true, subtree: true })
        // A text that shows as many rows as before changes no count.
        setTimeout(() => {
          observer.disconnect()
          resolve({ ms: performance.now() - t0, count: count(), unchanged: true })
        }, 5000)
        t0 = performance.now()
        input.value = value
        input.dispatchEvent(new Event('input', { bubbles: true }))
      }),
    text,
  )
}

// The table's actions (see the top): milliseconds each, or null for a page
// without them. Keys go to the window, as the table takes them there.
async function tableActions(page) {
  if ((await page.getByRole('button', { name: 'Marked', exact: true }).count()) === 0) return null
  await setSearch(page, '')
  const inPage = (fn, arg) => page.evaluate(`(${fn})(${JSON.stringify(arg)})`)
  const helpers = `
    const wrapper = document.querySelector('.v-table__wrapper')
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
    const key = (k, init = {}) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }))
    const selectedNo = () => Number(document.querySelector('tbody tr[aria-selected="true"] th')?.textContent ?? -1)
    // From act() to the first frame in which done() holds, painted.
    const timed = (act, done) =>
      new Promise((resolve) => {
        const t0 = performance.now()
        act()
        const check = () => (done() ? setTimeout(() => resolve(performance.now() - t0)) : requestAnimationFrame(check))
        requestAnimationFrame(check)
      })
    // Selects a row in the middle of the view, the table scrolled to a
    // fraction of its height: the row menu selects its row, a click
    // elsewhere closes it.
    const selectAt = async (fraction) => {
      wrapper.scrollTop = Math.round((wrapper.scrollHeight - wrapper.clientHeight) * fraction)
      await frame()
      await frame()
      const rows = document.querySelectorAll('tbody tr.hover-gray')
      rows[Math.floor(rows.length / 2)].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))
      await frame()
      document.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
      await frame()
      return selectedNo()
    }`
  const step = (body) => inPage(`async () => { ${helpers}\n${body} }`)
  const mark = await step(`
    await selectAt(0.5)
    return timed(() => key(' '), () => document.querySelector('tbody tr.row-marked') !== null)`)
  const next = await step(`
    const target = selectedNo()
    key('End')
    await frame()
    key(' ')
    await frame()
    key('Home')
    await frame()
    await frame()
    return timed(() => key(']'), () => selectedNo() === target)`)
  // 10,001 rows from one in the middle: Shift and a click on the row 10,000
  // on, found by moving the scroll bar.
  const copy = await step(`
    const from = await selectAt(0.4)
    const target = from + 10000
    let lo = wrapper.scrollTop
    let hi = wrapper.scrollHeight
    let row = null
    for (let i = 0; i < 60 && row === null; i++) {
      wrapper.scrollTop = Math.round((lo + hi) / 2)
      await frame()
      await frame()
      const rows = [...document.querySelectorAll('tbody tr.hover-gray')]
      row = rows.find((r) => Number(r.querySelector('th').textContent) === target) ?? null
      if (row === null && Number(rows[0].querySelector('th').textContent) < target) lo = wrapper.scrollTop
      else hi = wrapper.scrollTop
    }
    row.dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }))
    await frame()
    const call = window.lumaxo.call
    let copied = null
    window.lumaxo.call = (method, ...args) => {
      if (method === 'App.CopyText') copied = { at: performance.now(), rows: args[0].split('\\n').length - 1 }
      return call(method, ...args)
    }
    const t0 = performance.now()
    key('c', { ctrlKey: true })
    await frame()
    window.lumaxo.call = call
    return copied === null ? null : { ms: copied.at - t0, rows: copied.rows }`)
  const filter = '"user 9"'
  await setSearch(page, filter)
  const shown = await page.locator('.filter-count').textContent()
  const context = await step(`
    const target = await selectAt(0.5)
    const counter = document.querySelector('.filter-count')
    const inView = () => {
      const row = document.querySelector('tbody tr[aria-selected="true"]')
      if (row === null) return false
      const box = wrapper.getBoundingClientRect()
      const r = row.getBoundingClientRect()
      return r.top >= box.top && r.bottom <= box.bottom
    }
    return timed(() => key('c'), () => !counter.textContent.startsWith('${shown}') && selectedNo() === target && inView())`)
  await setSearch(page, '')
  return { mark, next, copy, context, filter, shown }
}

// Writes the benchmark's batches in the page, as window.__benchBatches (byte
// batches, see the harness's test support), and defines deliverAll there.
// Returns the records' size as a JSON list of objects (as a saved file holds
// them) and the batches' size.
async function writeBatches(page) {
  await page.evaluate(`window.__benchDeliverAll = ${deliverAll}`)
  return page.evaluate(
    ([count, size]) => {
      const levels = ['Error', 'Warn', 'Notice', 'Info', 'Debug', 'Alert', '']
      const functions = ['ReadConfig', 'HandleRequest', 'SaveOrder', 'SendMail', 'Authorize']
      const written = []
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
        written.push(window.__lumaxoTestSupport.writeByteBatch(batch, { source: 'tcp:1', continues: false }))
      }
      window.__benchBatches = written
      return [bytes, written.reduce((sum, b) => sum + b.length, 0)]
    },
    [batches, batchSize],
  )
}

// Hands every batch to the page's delivery function, as the extension does,
// each in a task of its own; `settled(t0, resolve)` then resolves the run.
// Runs in the page (see writeBatches).
function deliverAll(settled) {
  return new Promise((resolve) => {
    const written = window.__benchBatches
    // The extension copies each batch into one buffer that it keeps; the next
    // batch writes over it.
    const deliverBytes = window.__lumaxoTestSupport.fakeExtension(() => window.__lumaxoDeliverBytes, { overwrite: false })
    const channel = new MessageChannel()
    let next = 0
    const t0 = performance.now()
    channel.port1.onmessage = () => {
      deliverBytes(written[next])
      next++
      if (next < written.length) channel.port2.postMessage(0)
      else settled(t0, resolve)
    }
    channel.port2.postMessage(0)
  })
}

// The floor: the page copies and decodes the batches, and stores nothing (no
// view is signed in to take them). Milliseconds and the renderer's CPU.
async function decodeFloor() {
  const { page, context } = await openPage(browser, server.url, { record: false })
  const cdp = await context.newCDPSession(page)
  await writeBatches(page)
  const floor = await traceOf(cdp, () => page.evaluate(() => window.__benchDeliverAll((t0, resolve) => resolve({ ms: performance.now() - t0 }))))
  await context.close()
  return floor
}

// A process's private memory (resident, shared with no other process), from
// Linux's /proc; null where that cannot be read.
async function privateBytes(pid) {
  try {
    const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8')
    let kb = 0
    for (const m of text.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB$/gm)) kb += Number(m[1])
    return kb * 1024
  } catch {
    return null
  }
}

// The machines are shared: wall time per frame includes time the renderer
// waited for a core. The trace's thread time of the renderer's main thread
// is what the page itself cost, whatever else ran.
async function traceOf(cdp, fn) {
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
  let longestTask = 0
  let longestTaskCpu = 0
  const frameCpu = []
  for (const e of events) {
    if (!main || e.ph !== 'X' || e.pid !== main.pid || e.tid !== main.tid || !e.tdur) continue
    if (e.name.includes('RunTask')) {
      cpuUs += e.tdur
      longestTask = Math.max(longestTask, e.dur / 1000)
      longestTaskCpu = Math.max(longestTaskCpu, e.tdur / 1000)
    }
    // One per frame: scroll events, animation callbacks, style, layout, paint.
    if (e.name === 'WebFrameWidgetImpl::BeginMainFrame') frameCpu.push(e.tdur / 1000)
  }
  return { ...result, cpuMs: cpuUs / 1000, frameCpu, longestTask, longestTaskCpu, pid: main?.pid }
}

// A page with every batch stored (with the search field holding
// `filterFirst` from the start, when given).
async function loadedPage(filterFirst = null, { follow = true } = {}) {
  const { page, context, errors } = await openPage(browser, server.url, { record: false })
  await signIn(page)
  if (filterFirst !== null) {
    await page.getByRole('textbox', { name: 'Search' }).fill(filterFirst)
  }
  if (!follow) await page.getByRole('button', { name: 'Follow' }).click()
  const cdp = await context.newCDPSession(page)
  // The renderer's process id, as its trace events give it.
  const { pid } = await traceOf(cdp, () => page.evaluate(() => null))
  // After a collection: the JavaScript heap, and the renderer's private memory.
  const memory = async () => {
    await cdp.send('HeapProfiler.collectGarbage')
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize
    return { heap, private: await privateBytes(pid) }
  }
  const before = await memory()
  const [jsonBytes, batchBytes] = await writeBatches(page)
  const traced = (fn) => traceOf(cdp, fn)

  const ingest = await traced(() =>
    page.evaluate(
      (count) =>
        window.__benchDeliverAll((t0, resolve) => {
          // Everything stored: wait for the redraw that counts every record
          // (the table redraws at most ten times a second), show the end of
          // the table and wait for it to be painted.
          const wrapper = document.querySelector('.v-table__wrapper')
          const total = count.toLocaleString('en-US')
          const counted = () => document.querySelector('.filter-count').textContent.endsWith(` of ${total}`)
          const settle = () => {
            if (!counted()) {
              requestAnimationFrame(settle)
              return
            }
            wrapper.scrollTop = wrapper.scrollHeight
            requestAnimationFrame(() =>
              setTimeout(() => {
                const ms = performance.now() - t0
                const rows = document.querySelectorAll('tbody tr.hover-gray')
                resolve({ ms, lastNo: Number(rows[rows.length - 1].querySelector('th').textContent), rendered: rows.length })
              }),
            )
          }
          setTimeout(settle)
        }),
      batches * batchSize,
    ),
  )
  await page.evaluate(() => {
    window.__benchBatches = null
  })
  return { page, context, errors, cdp, memory, traced, jsonBytes, batchBytes, ingest, before }
}

try {
  const decode = await decodeFloor()
  const decodeMs = decode.ms
  const { page, context, errors, memory, traced, jsonBytes, batchBytes, ingest, before } = await loadedPage()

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
  const after = await memory()
  const heapAfter = after.heap

  // A new text over every record, from the input event to its rows painted;
  // the median of three, the field cleared (the whole table) between.
  const searchTimes = async (text, regex) => {
    const toggle = page.getByRole('button', { name: 'Regular expression' })
    if ((await toggle.getAttribute('aria-pressed')) !== String(regex)) await toggle.click()
    const runs = []
    for (let k = 0; k < 3; k++) {
      await setSearch(page, '')
      await page.waitForTimeout(200)
      runs.push(await traced(() => setSearch(page, text)))
    }
    runs.sort((a, b) => a.ms - b.ms)
    return runs[1]
  }
  // Quoted, a phrase is one term (unquoted, its words would each be one).
  const plainWord = '"User 97 in"'
  const regexWord = 'user 9\\d in \\d+ ms'
  // Three terms, two of them in every record.
  const termsWord = 'in User 97'
  const plain = await searchTimes(plainWord, false)
  const terms = await searchTimes(termsWord, false)
  const regexed = await searchTimes(regexWord, true)
  await page.getByRole('button', { name: 'Regular expression' }).click()
  await setSearch(page, '')

  // Typing a phrase key by key, 120 ms apart, as a fast typist does; then
  // what the last key asked for, painted.
  const phrase = '"handled for user 12 '
  const typing = await traced(async () => {
    const field = page.getByRole('textbox', { name: 'Search' })
    await field.focus()
    await page.keyboard.type(phrase, { delay: 120 })
    await page.waitForFunction((t) => document.querySelector('.filter-count').textContent !== t, '1,000,000 of 1,000,000')
    await page.waitForTimeout(500)
    return { count: await page.locator('.filter-count').textContent() }
  })

  // Scrolling through filtered rows: a word that about 9 % of the records hold.
  await setSearch(page, '"user 9"')
  const filteredCount = await page.locator('.filter-count').textContent()
  const filteredFull = await traced(() => scrollRun('full'))
  const filteredSteady = await traced(() => scrollRun('steady'))
  const filteredMemory = await memory()
  const heapFiltered = filteredMemory.heap
  const actions = await tableActions(page)
  await context.close()

  // The ingest again, with a filter set from the start, in a fresh page.
  const withFilter = await loadedPage('"user 9"')
  const filteredIngest = withFilter.ingest
  const filteredIngestCount = await withFilter.page.locator('.filter-count').textContent()
  if (withFilter.errors.length) errors.push(...withFilter.errors)
  await withFilter.context.close()

  // And without following: the table stays at its first rows while records
  // arrive, as it did before there was a Follow toggle.
  const unfollowed = await loadedPage(null, { follow: false })
  const unfollowedIngest = unfollowed.ingest
  if (unfollowed.errors.length) errors.push(...unfollowed.errors)
  await unfollowed.context.close()

  const pct = (values, p) => {
    const sorted = [...values].sort((a, b) => a - b)
    return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]
  }
  const f = (x) => x.toFixed(1)
  const mb = (x) => (x / 1e6).toFixed(0)
  const records = batches * batchSize
  console.log(`records            ${records} in ${batches} batches of ${batchSize}; ${mb(jsonBytes)} MB as JSON objects, ${mb(batchBytes)} MB as byte batches`)
  console.log(`ingest             ${f(ingest.ms)} ms to store all and paint the last rows (last row #${ingest.lastNo}, ${ingest.rendered} rows in the document)`)
  console.log(`ingest CPU         ${f(ingest.cpuMs)} ms of the renderer's main thread`)
  console.log(`copy + decode only ${f(decodeMs)} ms, CPU ${f(decode.cpuMs)} ms  (ingest / decode = ${(ingest.ms / decodeMs).toFixed(2)}, CPU ${(ingest.cpuMs / decode.cpuMs).toFixed(2)})`)
  for (const [name, run] of [['full', full], ['steady', steady]]) {
    const mean = run.work.reduce((a, b) => a + b, 0) / run.work.length
    console.log(`scroll ${name.padEnd(7)}     frame CPU (main thread) p50 ${f(pct(run.frameCpu, 50))} ms, p95 ${f(pct(run.frameCpu, 95))} ms, max ${f(Math.max(...run.frameCpu))} ms over ${run.frameCpu.length} frames; all main-thread CPU / frame ${f(run.cpuMs / run.work.length)} ms`)
    console.log(`                   wall: work/frame mean ${f(mean)} ms, p95 ${f(pct(run.work, 95))} ms, max ${f(Math.max(...run.work))} ms; frame interval p50 ${f(pct(run.intervals, 50))} ms, p95 ${f(pct(run.intervals, 95))} ms; ${run.work.length} frames over ${run.px} px; blank probes ${run.blank}`)
  }
  console.log(`heap               ${mb(heapAfter)} MB after GC (${mb(heapAfter - before.heap)} MB for the records; heap / JSON = ${(heapAfter / jsonBytes).toFixed(2)})`)
  // What the records cost the renderer: the larger of the two growths (the
  // private memory when it can be read).
  const recordsMemory = Math.max(heapAfter - before.heap, after.private === null ? 0 : after.private - before.private)
  if (after.private !== null) {
    console.log(`renderer memory    ${mb(after.private)} MB private after GC (${mb(after.private - before.private)} MB for the records; / JSON = ${((after.private - before.private) / jsonBytes).toFixed(2)})`)
  }
  const gbps = (ms) => (batchBytes / 1e9 / (ms / 1000)).toFixed(2)
  console.log(`filter plain       ${plainWord}: ${f(plain.ms)} ms to its rows painted (${plain.count}), ~${gbps(plain.ms)} GB/s; CPU ${f(plain.cpuMs)} ms; decode / filter = ${(decodeMs / plain.ms).toFixed(1)}`)
  console.log(`filter terms       ${termsWord}: ${f(terms.ms)} ms to its rows painted (${terms.count}), ~${gbps(terms.ms)} GB/s; CPU ${f(terms.cpuMs)} ms`)
  console.log(`filter regex       /${regexWord}/: ${f(regexed.ms)} ms to its rows painted (${regexed.count}), ~${gbps(regexed.ms)} GB/s; CPU ${f(regexed.cpuMs)} ms`)
  console.log(`typing             ${phrase} key by key: longest main-thread task ${f(typing.longestTask)} ms wall, ${f(typing.longestTaskCpu)} ms CPU; frame CPU max ${f(Math.max(...typing.frameCpu))} ms (${typing.count})`)
  for (const [name, run] of [['full', filteredFull], ['steady', filteredSteady]]) {
    console.log(`filtered scroll ${name.padEnd(7)} frame CPU p50 ${f(pct(run.frameCpu, 50))} ms, p95 ${f(pct(run.frameCpu, 95))} ms over ${run.frameCpu.length} frames (${filteredCount}); blank probes ${run.blank}`)
  }
  console.log(`heap, filter set   ${mb(heapFiltered)} MB after GC (/ without a filter = ${(heapFiltered / heapAfter).toFixed(2)})`)
  if (filteredMemory.private !== null) {
    console.log(`renderer, filter   ${mb(filteredMemory.private)} MB private after GC (/ without a filter = ${(filteredMemory.private / after.private).toFixed(2)})`)
  }
  console.log(`ingest, no Follow  ${f(unfollowedIngest.ms)} ms, CPU ${f(unfollowedIngest.cpuMs)} ms (the table at its first rows until the end); Follow on / off = ${(ingest.ms / unfollowedIngest.ms).toFixed(2)}, CPU ${(ingest.cpuMs / unfollowedIngest.cpuMs).toFixed(2)}`)
  console.log(`ingest, filter set ${f(filteredIngest.ms)} ms, CPU ${f(filteredIngest.cpuMs)} ms (${filteredIngestCount}); / without = ${(filteredIngest.ms / ingest.ms).toFixed(2)}, CPU ${(filteredIngest.cpuMs / ingest.cpuMs).toFixed(2)}`)
  if (errors.length) console.log(`page errors: ${errors.join('; ')}`)
  const filterOk =
    plain.ms < 150 &&
    regexed.ms < 400 &&
    typing.longestTask < 100 &&
    pct(filteredFull.frameCpu, 95) < 16 &&
    pct(filteredSteady.frameCpu, 95) < 16 &&
    heapFiltered < 1.5 * heapAfter &&
    filteredIngest.ms < 1.5 * ingest.ms
  console.log(filterOk ? 'filter targets met' : 'filter targets NOT met')
  if (actions !== null) {
    const { mark, next, copy, context: shownInContext, filter, shown } = actions
    const share = (ms) => (ms / 100).toFixed(2)
    console.log(`table actions      mark ${f(mark)} ms, next mark half the table on ${f(next)} ms, context out of ${filter} (${shown}) ${f(shownInContext)} ms, copy of ${copy?.rows ?? '?'} rows ${copy === null ? 'none' : `${f(copy.ms)} ms`}`)
    console.log(`                   / 100 ms: mark ${share(mark)}, next mark ${share(next)}, context ${share(shownInContext)}, copy ${copy === null ? '-' : share(copy.ms)}`)
    const actionsOk = Math.max(mark, next, shownInContext, copy?.ms ?? Infinity) < 100 && copy?.rows === 10001
    console.log(actionsOk ? 'table action targets met' : 'table action targets NOT met')
  }
  const ok =
    ingest.ms < 5000 &&
    pct(full.frameCpu, 95) < 16 &&
    pct(steady.frameCpu, 95) < 16 &&
    recordsMemory < 3 * jsonBytes &&
    full.blank + steady.blank === 0 &&
    ingest.lastNo === records
  console.log(ok ? 'targets met' : 'targets NOT met')
} finally {
  await browser.close()
  await server.close()
}
