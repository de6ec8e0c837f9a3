// The page's bounded window of records in the built page, in Debian's
// Chromium: past its memory budget the page lets old records' texts go and
// asks the program for them again as they are scrolled to or searched.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchChromium, openPage, serveDist, signIn } from './harness.js'
import { writeByteBatch } from '../test-support/byteBatchWriter.js'
import { summarize } from '../test-support/batchSummary.js'

let server
let browser

before(async () => {
  server = await serveDist()
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

// Plays the program that stores every batch: it numbers the batches it
// sends, says the page may keep `budget` bytes, and sends asked-for batches
// again a moment later, flagged "again".
function storingProgram(budget) {
  const fake = window.__fake
  const kept = [null]
  fake.fetched = []
  // Batches the program holds from before (an opened session's).
  fake.preload = (batches) => kept.push(...batches)
  fake.send = (records, meta) => {
    const bytes = window.__lumaxoTestSupport.writeByteBatch(records, meta)
    kept.push(bytes)
    return fake.deliverBytes(bytes, kept.length - 1, 2)
  }
  const call = window.lumaxo.call
  window.lumaxo.call = (method, ...args) => {
    if (method === 'App.StoreSettings') return Promise.resolve({ stored: true, pageMemory: budget })
    if (method === 'App.FetchBatches') {
      const numbers = args[0]
      fake.fetched.push(...numbers)
      return new Promise((resolve) =>
        setTimeout(() => {
          for (const n of numbers) fake.deliverBytes(kept[n], n, 3)
          resolve({ sent: numbers.length, missing: [] })
        }, 30),
      )
    }
    return call(method, ...args)
  }
}

const batches = 60
const perBatch = 200

function sendAll() {
  const time = '2026-12-16 10:00:00'
  for (let b = 0; b < 60; b++) {
    const records = []
    for (let i = 0; i < 200; i++) {
      const n = b * 200 + i + 1
      records.push({ level: n % 50 === 0 ? 'Error' : 'Info', jobId: 'job-1', serviceName: 'api', time, functionName: 'handle', data: `request ${n} served ${'.'.repeat(60)}` })
    }
    window.__fake.send(records, { source: 'tcp:1', continues: false })
  }
}

const rowsOf = (page) =>
  page.$$eval('tbody tr.hover-gray', (trs) => trs.map((tr) => [Number(tr.querySelector('th').textContent), tr.querySelector('td.ellipsis').textContent.trim()]))

describe('A bounded window of records', () => {
  it('shows old records again as they are scrolled to and searched, with the counts of every record', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await page.evaluate(storingProgram, 300000)
    await signIn(page)
    await page.evaluate(sendAll)
    const total = batches * perBatch
    await page.waitForFunction((t) => document.querySelector('.filter-count')?.textContent === `${t.toLocaleString('en-US')} of ${t.toLocaleString('en-US')}`, total)
    // The newest rows show; the first batches' texts are gone from memory
    // and nothing was asked for yet.
    const newest = await rowsOf(page)
    assert.equal(newest.at(-1)[0], total)
    assert.match(newest.at(-1)[1], new RegExp(`request ${total} served`))

    // A search over every record finds one whose texts were let go.
    const search = page.getByRole('textbox', { name: 'Search' })
    await search.fill('"request 250 served"')
    await page.waitForFunction((t) => document.querySelector('.filter-count')?.textContent === `1 of ${t.toLocaleString('en-US')}`, total)
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [250])
    await page.screenshot({ path: new URL('../../test-artifacts/page-window-search.png', import.meta.url).pathname })
    await search.fill('')

    // It asked for most batches again: their texts were gone.
    assert.ok((await page.evaluate(() => window.__fake.fetched.length)) > batches / 2)

    // Home shows the first records, loading for a moment, then as they came.
    await page.locator('tbody tr.hover-gray').last().click()
    await page.keyboard.press('Escape')
    await page.keyboard.press('Home')
    await page.waitForFunction(() => {
      const first = document.querySelector('tbody tr.hover-gray td.ellipsis')
      return first !== null && first.textContent.includes('request 1 served')
    })
    assert.ok(await page.evaluate(() => window.__fake.fetched.includes(1)))
    const top = await rowsOf(page)
    assert.deepEqual(
      top.slice(0, 3).map(([no, text]) => [no, text.slice(0, 18)]),
      [
        [1, 'request 1 served .'],
        [2, 'request 2 served .'],
        [3, 'request 3 served .'],
      ],
    )
    assert.equal(await page.locator('.missing-text').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('opens a stored session from its index: tabs and counts at once, the last rows read, the rest as scrolled to', async () => {
    // A stored session of two jobs, made here: its batches' bytes and what
    // the index says of them.
    const stored = []
    for (let b = 0; b < 40; b++) {
      const records = []
      for (let i = 0; i < 100; i++) {
        const n = b * 100 + i + 1
        records.push({ level: n % 40 === 0 ? 'Error' : 'Info', jobId: n % 4 === 0 ? 'job-2' : 'job-1', serviceName: 'api', time: '2026-12-15 09:00:00', functionName: 'old', data: `stored ${n}` })
      }
      stored.push(writeByteBatch(records, { source: 'tcp:9', continues: false }))
    }
    const summaries = stored.map((bytes, i) => summarize(bytes, i + 1))
    const { page, context, errors } = await openPage(browser, server.url)
    await page.evaluate(storingProgram, 100000)
    await page.evaluate(
      ([batches, index]) => {
        const fake = window.__fake
        fake.indexCalls = 0
        const call = window.lumaxo.call
        window.lumaxo.call = (method, ...args) => {
          if (method === 'App.SessionIndex') {
            fake.indexCalls++
            const [from, count] = args
            return Promise.resolve(index.slice(from - 1, from - 1 + count))
          }
          return call(method, ...args)
        }
        // The program sends these batches again when asked: they are the
        // session's first ones.
        fake.preload(batches.map((b) => new Uint8Array(b)))
      },
      [stored.map((b) => [...b]), summaries],
    )
    await signIn(page)
    await page.evaluate(() => window.__fake.emit('sessionOpened', { batches: 40 }))
    await page.waitForFunction(() => document.querySelector('.filter-count')?.textContent === '3,000 of 3,000')
    // Job 2's errors, counted from the index, badge its tab.
    assert.deepEqual(await page.getByRole('tab').allTextContents().then((t) => t.map((s) => s.trim())), ['job-1', 'job-2100'])
    assert.equal(await page.locator('.tab-badge').textContent(), '100')
    // The last rows show, read from disk; the first batches were not.
    await page.waitForFunction(() => document.querySelector('tbody tr.hover-gray:last-child td.ellipsis')?.textContent.includes('stored 3999'))
    const fetched = await page.evaluate(() => window.__fake.fetched)
    assert.ok(fetched.includes(40) && !fetched.includes(1), `asked for ${fetched}`)
    // New records go on after the session's.
    await page.evaluate(() => window.__fake.send([{ level: 'Info', jobId: 'job-1', serviceName: 'api', time: '2026-12-16 10:00:00', functionName: 'new', data: 'live 1' }], { source: 'tcp:1', continues: false }))
    await page.waitForFunction(() => document.querySelector('.filter-count')?.textContent === '3,001 of 3,001')
    await page.keyboard.press('Home')
    await page.locator('tbody tr.hover-gray').first().click()
    await page.keyboard.press('Escape')
    await page.keyboard.press('Home')
    await page.waitForFunction(() => document.querySelector('tbody tr.hover-gray td.ellipsis')?.textContent.includes('stored 1'))
    assert.deepEqual(errors, [])
    await context.close()
  })
})

