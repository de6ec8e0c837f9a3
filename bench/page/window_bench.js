#!/usr/bin/env node
// The page's bounded window over a stored session far larger than memory, in
// Debian's headless Chromium against the built page (frontend/dist, or
// LUMAXO_PAGE_DIST). A stand-in for the program, in the page, plays a store
// of `records` records in batches of 600: it answers App.SessionIndex with
// each batch's summary and App.FetchBatches by writing the batch's bytes as
// the program writes them (frontend/test-support/byteBatchWriter.js) and
// handing them over as the extension does. Its own cost is in every figure
// (the program reads a batch from disk instead), and is given apart.
// Reports, each until the result is painted:
//   - open: the sessionOpened event to the tabs and counts of every record,
//     and to the last rows read and painted;
//   - Home, End, and a drag of the scroll bar to 25 %, 50 % and 75 %;
//   - a plain word search over every record by the program's answers (the
//     page's part of it), and one over `searched` records in the page (a
//     smaller session: the stand-in writes every batch the search reads):
//     its first match, and the search through;
//   - the page's JavaScript heap after a collection.
// Usage: (cd frontend && npm run build) && node bench/page/window_bench.js [records] [searched]
import { launchChromium, openPage, serveDist, signIn } from '../../frontend/e2e/harness.js'

const records = Number(process.argv[2] ?? 100_000_000)
const searched = Number(process.argv[3] ?? 10_000_000)
const perBatch = 600

const server = await serveDist()
const browser = await launchChromium()

// The stand-in program, in the page: batch n (from 1) holds records
// (n - 1) * 600 + 1 …; one record in 1,000,000 says "needle". With
// `searches`, it answers App.MatchBatches for that word from where it put it
// (at no cost: the program's own search is measured in bench/match_bench.cpp);
// else the page reads every batch back and searches it.
function standIn([perBatch, budget, searches]) {
  const fake = window.__fake
  const write = window.__lumaxoTestSupport.writeByteBatch
  fake.writeMs = 0
  fake.fetched = 0
  const recordOf = (k) => ({
    level: k % 1000 === 0 ? 'Error' : 'Info',
    jobId: 'job-1',
    serviceName: 'api',
    time: '2026-12-16 10:00:00',
    functionName: 'handle',
    data: k % 1_000_000 === 500_000 ? `request ${k} found the needle` : `request ${k} served in ${k % 97} ms for user ${k % 1013}`,
  })
  const bytesOf = (n) => {
    const t0 = performance.now()
    const list = []
    for (let i = 0; i < perBatch; i++) list.push(recordOf((n - 1) * perBatch + i + 1))
    const bytes = write(list, { source: 'tcp:1', continues: false })
    fake.writeMs += performance.now() - t0
    return bytes
  }
  const summaryOf = (n) => {
    let errors = 0
    for (let k = (n - 1) * perBatch + 1; k <= n * perBatch; k++) if (k % 1000 === 0 && k !== (n - 1) * perBatch + 1) errors++
    const first = (n - 1) * perBatch + 1
    const levels = { Info: perBatch - 1 - errors }
    if (errors > 0) levels.Error = errors
    return {
      number: n,
      count: perBatch,
      source: 'tcp:1',
      continues: false,
      head: { job: 'job-1', level: first % 1000 === 0 ? 'Error' : 'Info', service: 'api' },
      jobs: [{ id: 'job-1', service: 'api', levels, runs: [[1, perBatch - 1]] }],
    }
  }
  const call = window.lumaxo.call
  window.lumaxo.call = (method, ...args) => {
    if (method === 'App.StoreSettings') return Promise.resolve({ stored: true, pageMemory: budget })
    if (method === 'App.SessionIndex') {
      const [from, count] = args
      const out = []
      for (let n = from; n < from + count; n++) out.push(summaryOf(n))
      // As the bridge hands it over: text, parsed by the page.
      return Promise.resolve(JSON.parse(JSON.stringify(out)))
    }
    if (method === 'App.MatchBatches' && searches) {
      const [numbers, query] = args
      if (query.include.join() !== 'needle' || query.exclude.length > 0) return Promise.reject(new Error('not a query the stand-in answers'))
      fake.matched = (fake.matched ?? 0) + numbers.length
      const hits = numbers.map((n) => {
        const first = (n - 1) * perBatch + 1
        const k = Math.ceil((first - 500_000) / 1_000_000) * 1_000_000 + 500_000
        return [n, k < first + perBatch ? [[k - first, 1]] : []]
      })
      return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(JSON.stringify({ hits, missing: [] })))))
    }
    if (method === 'App.FetchBatches') {
      const numbers = args[0]
      return new Promise((resolve) =>
        setTimeout(() => {
          for (const n of numbers) fake.deliverBytes(bytesOf(n), n, 3)
          fake.fetched += numbers.length
          resolve({ sent: numbers.length, missing: [] })
        }, 0),
      )
    }
    return call(method, ...args)
  }
}

// Milliseconds from act() to the first painted frame in which done() holds.
const timedInPage = (page, act, done) =>
  page.evaluate(
    ([act, done]) =>
      new Promise((resolve) => {
        const a = new Function(act)
        const d = new Function(done)
        const t0 = performance.now()
        a()
        const check = () => (d() ? setTimeout(() => resolve(performance.now() - t0)) : requestAnimationFrame(check))
        requestAnimationFrame(check)
      }),
    [act, done],
  )

const rowsReady = `
  return document.querySelectorAll('tbody tr.hover-gray').length > 5 && document.querySelector('.missing-text') === null`

async function session(total, searches) {
  const { page, context } = await openPage(browser, server.url, { record: false })
  await page.evaluate(standIn, [perBatch, 1024 * 1024 * 1024, searches])
  await signIn(page)
  const batches = Math.ceil(total / perBatch)
  const count = (batches * perBatch).toLocaleString('en-US')
  const open = await timedInPage(page, `window.__fake.emit('sessionOpened', { batches: ${batches} })`, `
    const c = document.querySelector('.filter-count')?.textContent
    if (c !== '${count} of ${count}') return false
    ${rowsReady}`)
  return { page, context, open, count }
}

// Types "needle" into the search field: ms to the first match shown, and to
// the search through.
const searchNeedle = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const input = document.querySelector('.search-field input')
        const counter = document.querySelector('.filter-count')
        const note = () => document.getElementById('search-note')?.textContent ?? ''
        const t0 = performance.now()
        let first = null
        const check = () => {
          const shown = Number((counter.textContent.split(' of ')[0] ?? '').replace(/,/g, ''))
          if (first === null && shown > 0) first = performance.now() - t0
          if (first !== null && !note().startsWith('Searching')) {
            setTimeout(() => resolve({ first, through: performance.now() - t0, shown }))
            return
          }
          requestAnimationFrame(check)
        }
        input.value = 'needle'
        input.dispatchEvent(new Event('input', { bubbles: true }))
        requestAnimationFrame(check)
      }),
  )

const big = await session(records, true)
const { page } = big
const wrapper = `const w = document.querySelector('.v-table__wrapper')`
const firstNo = `Number(document.querySelector('tbody tr.hover-gray th')?.textContent ?? -1)`
await page.locator('tbody tr.hover-gray').last().click()
await page.keyboard.press('Escape')
const home = await timedInPage(page, `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true }))`, `if (${firstNo} !== 1) return false\n${rowsReady}`)
const end = await timedInPage(page, `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }))`, `
  const last = [...document.querySelectorAll('tbody tr.hover-gray')].at(-1)
  if (Number(last?.querySelector('th').textContent) !== ${Math.ceil(records / perBatch) * perBatch}) return false
  ${rowsReady}`)
const drags = []
for (const fraction of [0.25, 0.5, 0.75]) {
  const ms = await timedInPage(page, `${wrapper}; w.scrollTop = Math.round((w.scrollHeight - w.clientHeight) * ${fraction})`, `
    const no = ${firstNo}
    if (!(no > ${Math.floor(records * fraction * 0.9)} && no < ${Math.ceil(records * fraction * 1.1)})) return false
    ${rowsReady}`)
  drags.push([fraction, ms])
}
await page.evaluate(() => new Promise((r) => setTimeout(r, 500)))
const heap = await page.evaluate(async () => {
  const cdp = globalThis.gc
  if (typeof cdp === 'function') cdp()
  return performance.memory?.usedJSHeapSize ?? 0
})
const openFetched = await page.evaluate(() => window.__fake.fetched)
// The search by the program's answers, over every record.
const fetchedBefore = openFetched
const programSearch = await searchNeedle(page)
const programSearched = await page.evaluate(() => ({ matched: window.__fake.matched, fetched: window.__fake.fetched }))
await big.context.close()

// The search in the page, over a smaller session.
const small = await session(searched, false)
const s = small.page
const before = await s.evaluate(() => ({ writeMs: window.__fake.writeMs, fetched: window.__fake.fetched }))
const searchTimes = await searchNeedle(s)
const after = await s.evaluate(() => ({ writeMs: window.__fake.writeMs, fetched: window.__fake.fetched }))
await small.context.close()
await browser.close()
await server.close()

const f = (ms) => `${ms.toFixed(0)} ms`
console.log(`session            ${records.toLocaleString('en-US')} records in batches of ${perBatch}, kept by a stand-in program in the page`)
console.log(`open               ${f(big.open)} to the tabs, counts and last rows painted (${openFetched} batches read by then)`)
console.log(`Home / End         ${f(home)} / ${f(end)}`)
console.log(`drag               ${drags.map(([fr, ms]) => `${fr * 100} %: ${f(ms)}`).join(', ')}`)
console.log(`heap               ${(heap / 1048576).toFixed(0)} MB of JavaScript heap after the moves`)
console.log(
  `search "needle"    over ${records.toLocaleString('en-US')} records by the program's answers: first match ${f(programSearch.first)}, through ${f(programSearch.through)} ` +
    `(${programSearch.shown} found; ${programSearched.matched} batches answered, ${programSearched.fetched - fetchedBefore} read back to show)`,
)
console.log(
  `search "needle"    over ${searched.toLocaleString('en-US')} records in the page: first match ${f(searchTimes.first)}, through ${f(searchTimes.through)} (${searchTimes.shown} found); ` +
    `the stand-in wrote ${after.fetched - before.fetched} batches in ${f(after.writeMs - before.writeMs)} of that`,
)
const worst = Math.max(home, end, ...drags.map(([, ms]) => ms))
console.log(`targets            moves / 150 ms = ${(worst / 150).toFixed(2)}; open / 1000 ms = ${(big.open / 1000).toFixed(2)}; first match / 1000 ms = ${(programSearch.first / 1000).toFixed(2)}`)
