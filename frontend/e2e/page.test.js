// The built page in Debian's Chromium, driven as the shell would drive it:
// a fake bridge records calls, emits the back end's events and delivers
// records as byte batches, as the shell's web process extension does.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { artifactsDir, launchChromium, openPage, serveDist, signIn } from './harness.js'

let server
let browser

before(async () => {
  server = await serveDist()
  browser = await launchChromium()
  await mkdir(artifactsDir, { recursive: true })
})

after(async () => {
  await browser?.close()
  await server?.close()
})

const record = (no, fields = {}) => ({
  level: 'Info',
  jobId: 'job-1',
  serviceName: 'auth-service',
  time: `2023-03-03 14:05:${String(no % 60).padStart(2, '0')}`,
  functionName: `Func${no}`,
  data: `message ${no}`,
  ...fields,
})

// The table redraws once a frame, however many batches came: wait for it.
const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())))
// While batches stream in, it redraws no sooner than 100 ms after its last
// redraw.
const redrawn = async (page) => {
  await page.waitForTimeout(120)
  await nextFrame(page)
}

// An opened dialog takes Escape only once a timer that Vuetify sets as it
// opens has run (it marks the dialog the topmost overlay); a timer set after
// that one runs after it. A person never presses Escape that soon; a test on
// a busy machine did, and the dialog stayed open.
const dialogTakesKeys = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))

// As the back end sends its records: a byte batch, through the extension.
const deliverBatch = async (page, batch, meta) => {
  await page.evaluate(([b, m]) => window.__fake.deliver(b, m), [batch, meta])
  await redrawn(page)
}

const callsOf = (page, method) =>
  page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method)

// Saves come in parts; these put each save together again, in the order the
// saves began: [jobId, records] for Save As, the job map for Save As All. A
// part that continues has its first record's data join the last record's.
const joinPart = (to, records, continues) => {
  if (continues) {
    const [rest, ...more] = records
    assert.deepEqual(Object.keys(rest), ['data'])
    to[to.length - 1] = { ...to.at(-1), data: to.at(-1).data + rest.data }
    records = more
  }
  to.push(...records)
}
const savesOf = async (page) => {
  const saves = new Map()
  for (const [id, jobId, records, last, continues] of await callsOf(page, 'App.SaveLogDataPart')) {
    const save = saves.get(id) ?? { jobId, records: [], done: false }
    assert.equal(save.done, false)
    assert.equal(save.jobId, jobId)
    joinPart(save.records, records, continues)
    save.done = last
    saves.set(id, save)
  }
  return [...saves.values()].map((s) => (assert.equal(s.done, true), [s.jobId, s.records]))
}
const saveAllsOf = async (page) => {
  const saves = new Map()
  for (const [id, jobs, last, continues] of await callsOf(page, 'App.SaveAllLogDataPart')) {
    const save = saves.get(id) ?? { jobs: {}, done: false }
    assert.equal(save.done, false)
    for (const [jobId, records] of Object.entries(jobs)) joinPart((save.jobs[jobId] ??= []), records, continues)
    save.done = last
    saves.set(id, save)
  }
  return [...saves.values()].map((s) => (assert.equal(s.done, true), s.jobs))
}

describe('document', () => {
  it('has the head in order, one script, one stylesheet and the font', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      style: document.documentElement.getAttribute('style'),
      standards: document.compatMode,
      title: document.title,
      head: [...document.head.children].slice(0, 5).map((e) => [
        e.tagName.toLowerCase(),
        e.getAttribute('charset') ?? e.getAttribute('name') ?? e.getAttribute('type') ?? e.getAttribute('rel'),
      ]),
      // Vuetify adds its theme's style element at run time, after the document's own.
      added: [...document.head.children].slice(5).map((e) => e.id),
      script: document.querySelector('head script').crossOrigin,
      sources: [...document.querySelectorAll('head script[src], head link[href]')].map((e) => new URL(e.src || e.href).pathname),
      bodyChildren: [...document.body.children].map((e) => e.id),
      rules: [...document.styleSheets[0].cssRules].slice(0, 3).map((r) => r.cssText),
    }))
    assert.equal(doc.lang, 'en')
    assert.equal(doc.style, 'overflow-y: hidden')
    assert.equal(doc.standards, 'CSS1Compat')
    assert.equal(doc.title, 'lumaxo')
    assert.deepEqual(doc.head, [
      ['meta', 'UTF-8'],
      ['meta', 'viewport'],
      ['title', null],
      ['script', 'module'],
      ['link', 'stylesheet'],
    ])
    assert.deepEqual(doc.added, ['vuetify-theme-stylesheet'])
    assert.equal(doc.script, 'anonymous')
    for (const src of doc.sources) assert.match(src, /^\/assets\/[^/]+\.(js|css)$/)
    assert.deepEqual(doc.bodyChildren, ['app'])
    // The page's own rules come first, Vuetify's after them.
    assert.match(doc.rules[0], /^html \{ background-color: rgb\(255, 255, 255\); text-align: center; color: rgb\(255, 255, 255\); \}$/)
    assert.match(doc.rules[2], /@font-face .*local\(""\), url\("?\/assets\/[^)]+\.woff2"?\) format\("woff2"\)/)
    assert.equal(await page.evaluate(() => document.fonts.load('16px Nunito').then((f) => f.length)), 1)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('LoginMain', () => {
  it('signs in by the button, keeps the fields after a failure, then shows the log view', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { width: 300, height: 265 })
    await page.screenshot({ path: path.join(artifactsDir, 'page-sign-in.png') })
    const password = page.getByLabel('Password')
    assert.equal(await password.getAttribute('type'), 'password')

    await page.getByLabel('ID').fill(' user ')
    await password.fill('pw')

    await page.evaluate(() => window.__fake.loginReplies.push(false))
    await page.getByRole('button', { name: 'Login' }).click()
    await page.waitForFunction(() => window.__fake.calls.length === 1)
    await page.waitForTimeout(50)
    assert.deepEqual(await callsOf(page, 'App.Login'), [[' user ', 'pw']])
    assert.equal(await page.getByLabel('ID').inputValue(), ' user ')
    assert.equal(await password.inputValue(), 'pw')
    assert.deepEqual(await callsOf(page, 'App.RunDebugger'), [])

    // Two clicks, both answered true: one log view, one receiver.
    await page.evaluate(() => window.__fake.loginReplies.push(true, true))
    const button = page.getByRole('button', { name: 'Login' })
    await button.evaluate((b) => {
      b.click()
      b.click()
    })
    await page.waitForSelector('.v-table')
    await page.waitForTimeout(50)
    assert.equal((await callsOf(page, 'App.Login')).length, 3)
    assert.deepEqual(await callsOf(page, 'App.RunDebugger'), [[]])
    // The form is gone; the log view's only field is its search.
    assert.deepEqual(await page.$$eval('input', (inputs) => inputs.map((i) => i.getAttribute('aria-label'))), ['Search'])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('calls Login with empty texts when nothing is typed', async () => {
    const { page, context } = await openPage(browser, server.url, { width: 300, height: 265 })
    await page.getByRole('button', { name: 'Login' }).click()
    await page.waitForFunction(() => window.__fake.calls.length === 1)
    assert.deepEqual(await callsOf(page, 'App.Login'), [['', '']])
    await context.close()
  })
})

describe('DebuggerMain', () => {
  it('makes a tab per job, colours rows by level and saves through the bridge', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const levels = ['Error', 'Warn', 'Notice', 'Info', 'Debug', 'Alert', 'Panic', '']
    await deliverBatch(
      page,
      levels.map((level, i) => record(i + 1, { level, serviceName: i === 0 ? 'auth-service' : 'other' })),
      { source: 'tcp:1', continues: false },
    )
    await deliverBatch(page, [record(1, { jobId: 'job-2', serviceName: 'mail' })], { source: 'tcp:2', continues: false })
    await deliverBatch(page, [{ level: '', jobId: '', serviceName: '', time: '', functionName: '', data: ' (cont)' }], {
      source: 'tcp:1',
      continues: true,
    })

    assert.deepEqual(await page.locator('.v-tab').allTextContents().then((t) => t.map((s) => s.trim())), ['job-1', 'job-2'])
    assert.equal(await page.locator('.service-name').textContent(), 'auth-service')
    const rows = await page.$$eval('tbody tr.hover-gray', (trs) =>
      trs.map((tr) => [tr.querySelector('th').textContent, getComputedStyle(tr).color, tr.className]),
    )
    const plain = await page.$eval('.v-table', (t) => getComputedStyle(t).color)
    assert.deepEqual(
      rows.map(([no, color]) => [no, color]),
      [
        ['1', 'rgb(219, 98, 86)'],
        ['2', 'rgb(204, 227, 132)'],
        ['3', 'rgb(97, 195, 169)'],
        ['4', 'rgb(132, 161, 238)'],
        ['5', 'rgb(106, 214, 121)'],
        ['6', plain],
        ['7', plain],
        ['8', plain],
      ],
    )
    assert.equal(rows[5][2], 'hover-gray')
    // The continuation joined job-1's last record, not job-2's.
    assert.equal(await page.locator('tbody tr.hover-gray').last().locator('span').textContent(), 'message 8 (cont)')

    await page.evaluate(() => window.__fake.emit('saveLogData'))
    await page.getByRole('tab', { name: 'job-2' }).click()
    assert.equal(await page.locator('.service-name').textContent(), 'mail')
    assert.equal(await page.locator('tbody tr.hover-gray').count(), 1)
    await page.evaluate(() => window.__fake.emit('saveAllLogData'))
    const saved = await savesOf(page)
    assert.equal(saved.length, 1)
    assert.equal(saved[0][0], 'job-1')
    assert.deepEqual(saved[0][1].map((r) => r.no), [1, 2, 3, 4, 5, 6, 7, 8])
    const all = await saveAllsOf(page)
    assert.deepEqual(Object.keys(all[0]), ['job-1', 'job-2'])

    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await nextFrame(page)
    assert.equal(await page.locator('.v-tab').count(), 0)
    assert.equal(await page.locator('tbody tr').count(), 0)

    // After a reset the first new job is current and its tab, at index 0, is
    // the highlighted one, however many tabs follow.
    for (const [i, job] of ['job-9', 'job-8', 'job-7'].entries()) {
      await deliverBatch(page, [record(1, { jobId: job, serviceName: 'svc-' + job })], { source: 'file:' + i, continues: false })
      await nextFrame(page)
    }
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['job-9'])
    assert.equal(await page.locator('.service-name').textContent(), 'svc-job-9')
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('names the tab of text before any record and highlights the tab whose rows it shows', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const cont = { level: '', jobId: '', serviceName: '', time: '', functionName: '', data: 'tail of a record' }
    await deliverBatch(page, [cont], { source: 'tcp:1', continues: true })
    await deliverBatch(page, [record(1, { serviceName: 'svc-1' })], { source: 'tcp:2', continues: false })
    assert.deepEqual(await page.locator('.v-tab').allTextContents().then((t) => t.map((s) => s.trim())), ['(no job)', 'job-1'])
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['(no job)'])
    assert.deepEqual(await page.locator('tbody tr.hover-gray span').allTextContents(), ['tail of a record'])
    await page.getByRole('tab', { name: 'job-1' }).click()
    assert.deepEqual(await page.locator('tbody tr.hover-gray span').allTextContents(), ['message 1'])
    await page.getByRole('tab', { name: '(no job)' }).click()
    assert.deepEqual(await page.locator('tbody tr.hover-gray span').allTextContents(), ['tail of a record'])
    // The label is the view's own: a save keeps the empty job id.
    await page.evaluate(() => window.__fake.emit('saveAllLogData'))
    const all = await saveAllsOf(page)
    assert.deepEqual(Object.keys(all[0]), ['', 'job-1'])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('shows the progress of a load that lasts, under the tab strip, and hides it when finished', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    await deliverBatch(page, [record(1)], { source: 'tcp:1', continues: false })
    const progress = (done, finished = false) =>
      page.evaluate(
        ([d, f]) => window.__fake.emit('fileProgress', { kind: 'load', file: 'big.json', index: 1, files: 2, done: d, total: 400e6, finished: f }),
        [done, finished],
      )
    const status = page.getByRole('status')
    await progress(0)
    await page.waitForTimeout(200)
    assert.equal(await status.count(), 0)
    await progress(100e6)
    await status.waitFor()
    assert.equal((await status.innerText()).trim(), 'Loading big.json (2 of 2): 100 MB of 400 MB')
    const bar = page.getByRole('progressbar', { name: 'Loading big.json (2 of 2): 100 MB of 400 MB' })
    assert.equal(await bar.getAttribute('aria-valuenow'), '25')
    await progress(300e6)
    assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '75')
    // Under the strip, above the table.
    const [tabs, line, table] = await Promise.all(['.v-tabs', '.progress-line', '.v-table'].map((s) => page.locator(s).boundingBox()))
    assert.ok(tabs.y + tabs.height <= line.y && line.y + line.height <= table.y)
    await progress(400e6, true)
    await status.waitFor({ state: 'detached' })
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('hands a large save to the back end in parts, and says why when a part cannot go', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const count = 45000
    const batch = Array.from({ length: count }, (_, i) => record(i + 1, { data: `message ${i + 1} ${'x'.repeat(i % 7)}` }))
    await deliverBatch(page, batch, { source: 'tcp:1', continues: false })
    await deliverBatch(page, [record(1, { jobId: 'job-2' })], { source: 'tcp:2', continues: false })

    await page.evaluate(() => window.__fake.emit('saveLogData'))
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'App.SaveLogDataPart' && c.args[3] === true))
    const parts = await callsOf(page, 'App.SaveLogDataPart')
    assert.ok(parts.length >= 3, `${parts.length} parts`)
    assert.equal(new Set(parts.map((p) => p[0])).size, 1)
    const [[jobId, records]] = await savesOf(page)
    assert.equal(jobId, 'job-1')
    assert.deepEqual(records, batch.map((r, i) => ({ ...r, no: i + 1 })))

    await page.evaluate(() => window.__fake.emit('saveAllLogData'))
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'App.SaveAllLogDataPart' && c.args[2] === true))
    const [all] = await saveAllsOf(page)
    assert.deepEqual(Object.keys(all), ['job-1', 'job-2'])
    assert.equal(all['job-1'].length, count)
    assert.deepEqual(all['job-2'].map((r) => r.data), ['message 1'])
    assert.equal(await page.getByRole('alert').count(), 0)

    // A record of 10 M characters that came in three reads goes in pieces of
    // a few million characters, each call far from the page's string limit.
    // Made in the page: tens of megabytes would take long through the protocol.
    await page.evaluate(() => {
      const big = { level: 'Error', jobId: 'job-3', serviceName: 'svc', time: '2023-03-03 14:05:09', functionName: 'Big' }
      const texts = ['x'.repeat(4e6), 'y'.repeat(5e6 - 1) + '\u{1F600}', 'z'.repeat(1e6)]
      window.__fake.deliver([{ ...big, data: texts[0] }], { source: 'tcp:3', continues: false })
      for (const k of [1, 2]) window.__fake.deliver([{ data: texts[k] }], { source: 'tcp:3', continues: true })
    })
    await redrawn(page)
    await page.evaluate(() => window.__fake.emit('saveAllLogData'))
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.method === 'App.SaveAllLogDataPart' && c.args[2] === true).length === 2)
    const [, withBig] = await saveAllsOf(page)
    assert.equal(withBig['job-3'].length, 1)
    assert.ok(withBig['job-3'][0].data === 'x'.repeat(4e6) + 'y'.repeat(5e6 - 1) + '\u{1F600}' + 'z'.repeat(1e6), 'the big record joined again')
    assert.deepEqual(all['job-1'], withBig['job-1'])
    const sizes = (await callsOf(page, 'App.SaveAllLogDataPart')).map(([, jobs]) => JSON.stringify(jobs).length)
    assert.ok(Math.max(...sizes) < 4.5e6, `parts of ${Math.max(...sizes)} characters`)

    // A part the bridge cannot take (as a string past the page's limit).
    await page.evaluate(() => {
      const call = window.lumaxo.call
      window.lumaxo.call = (method, ...args) =>
        method === 'App.SaveAllLogDataPart' ? Promise.reject(new RangeError('Invalid string length')) : call(method, ...args)
    })
    await page.evaluate(() => window.__fake.emit('saveAllLogData'))
    const alert = page.getByRole('alert')
    await alert.waitFor()
    assert.match(await alert.innerText(), /The save failed: Invalid string length/)
    await page.getByRole('button', { name: 'Dismiss' }).click()
    await alert.waitFor({ state: 'detached' })
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('LogTable', () => {
  it('opens the record in the dialog and closes it every way', async () => {
    const { page, context } = await openPage(browser, server.url)
    await signIn(page)
    const batch = Array.from({ length: 12 }, (_, i) => record(i + 1))
    batch[11] = record(12, { time: '2023-03-03 14:05:09', functionName: 'ReadConfig', data: 'first line\nsecond   line' })
    await deliverBatch(page, batch, { source: 'tcp:1', continues: false })

    const dialog = page.locator('.v-dialog .v-card')
    await page.locator('tbody tr.hover-gray').nth(11).click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '12. [2023-03-03 14:05:09] ReadConfig')
    assert.equal(await dialog.locator('.v-card-text').innerText(), 'first line\nsecond   line')
    assert.equal(await dialog.locator('.rest-note').count(), 0)
    // A continuation joined later does not change an open dialog.
    await deliverBatch(page, [{ level: '', jobId: '', serviceName: '', time: '', functionName: '', data: ' more' }], {
      source: 'tcp:1',
      continues: true,
    })
    assert.equal(await dialog.locator('.v-card-text').innerText(), 'first line\nsecond   line')
    await page.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'hidden' })
    assert.match(await page.locator('tbody tr.hover-gray').nth(11).locator('span').textContent(), / more$/)

    // A record of megabytes: the row lays out only a line's worth, the dialog
    // a start that lays out at once and a line saying how much follows.
    const long = 'word\n  '.repeat(250000)
    await deliverBatch(page, [record(13, { data: long })], { source: 'tcp:1', continues: false })
    const cell = await page.locator('tbody tr.hover-gray').nth(12).locator('span').textContent()
    assert.equal(cell, 'word '.repeat(200))
    await page.locator('tbody tr.hover-gray').nth(12).click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-card-text').evaluate((e) => e.textContent), long.slice(0, 100000))
    assert.equal(
      (await dialog.locator('.rest-note').innerText()).trim(),
      `${(long.length - 100000).toLocaleString('en-US')} more characters are not shown here; a save keeps the whole record.`,
    )
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })

    await page.locator('tbody tr.hover-gray').nth(0).click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '1. [2023-03-03 14:05:01] Func1')
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })

    await page.locator('tbody tr.hover-gray').nth(1).click()
    await dialog.waitFor()
    await page.mouse.click(10, 10)
    await dialog.waitFor({ state: 'hidden' })

    // A reset takes the rows away but leaves an open dialog as it was.
    await page.locator('tbody tr.hover-gray').nth(2).click()
    await dialog.waitFor()
    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await nextFrame(page)
    assert.equal(await page.locator('tbody tr').count(), 0)
    assert.equal(await dialog.locator('.v-card-text').innerText(), 'message 3')
    await page.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'hidden' })
    await context.close()
  })

  it("frees a big record's text when its dialog closes or shows another record", async () => {
    // A record longer than one read arrives as its start and a continuation.
    // Each opening of its dialog used to join the two anew, a copy of the
    // whole record that the page kept until another record was opened (for
    // good, in WebKit: 196 MB more a round for a 200 MB record).
    const head = 16e6
    const tail = 8e6
    const big = head + tail
    const { page, context, errors } = await openPage(browser, server.url, { record: false })
    await signIn(page)
    const cdp = await context.newCDPSession(page)
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage')
      return (await cdp.send('Runtime.getHeapUsage')).usedSize
    }
    const empty = await heap()
    // Made in the page: tens of megabytes would take long through the protocol.
    await page.evaluate(
      ([head, tail]) => {
        const record = { level: 'Info', jobId: 'job-1', serviceName: 'svc', time: '2023-03-03 14:05:09' }
        const batch = [
          { ...record, functionName: 'Small', data: 'small one' },
          { ...record, functionName: 'Big', data: 'x'.repeat(head) },
        ]
        window.__fake.deliver(batch, { source: 'tcp:1', continues: false })
        window.__fake.deliver([{ data: 'y'.repeat(tail) }], { source: 'tcp:1', continues: true })
      },
      [head, tail],
    )
    await redrawn(page)
    const bigRow = page.getByRole('row', { name: /Big/ })
    const smallRow = page.getByRole('row', { name: /Small/ })
    const dialog = page.locator('.v-dialog .v-card')
    const open = async (row) => {
      await row.click()
      await dialog.waitFor()
    }
    const close = async () => {
      await page.getByRole('button', { name: 'Close' }).click()
      await dialog.waitFor({ state: 'hidden' })
    }
    const loaded = await heap()
    // The page holds the records; a dialog adds its shown part, not a record.
    const slack = big / 2
    const grown = []
    for (let round = 1; round <= 4; round++) {
      await open(bigRow)
      assert.match(await dialog.locator('.rest-note').innerText(), new RegExp(`^${(big - 100000).toLocaleString('en-US')} more characters`))
      const opened = await heap()
      await close()
      const closed = await heap()
      await open(smallRow)
      assert.equal(await dialog.locator('.v-card-text').textContent(), 'small one')
      await close()
      const after = await heap()
      grown.push([round, opened - loaded, closed - loaded, after - loaded].map((n) => (n > 1000 ? Math.round(n / 1e6) : n)))
      assert.ok(Math.max(opened, closed, after) - loaded < slack, `MB grown by round (open, closed, after): ${JSON.stringify(grown)}`)
    }

    // Once the records go, the closed dialog holds none of them either.
    await open(bigRow)
    await close()
    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await nextFrame(page)
    const reset = await heap()
    assert.ok(reset - empty < slack, `${Math.round((reset - empty) / 1e6)} MB left after a reset`)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('shows markup in data as characters, in the row and in the dialog', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const markup = '<img src=x onerror="window.__ran=1"><b>bold</b><script>window.__ran=2</script>'
    await deliverBatch(page, [record(1, { jobId: '<i>job</i>', serviceName: '<u>svc</u>', functionName: '<em>f</em>', data: markup })], {
      source: 'tcp:1',
      continues: false,
    })
    await page.locator('tbody tr.hover-gray').click()
    await page.locator('.v-dialog .v-card').waitFor()
    const seen = await page.evaluate(() => ({
      created: document.querySelectorAll('#app img, #app b, #app i, #app u, #app em, #app script, .v-overlay-container img, .v-overlay-container b, .v-overlay-container script').length,
      cell: document.querySelector('tbody tr.hover-gray td.ellipsis span').textContent,
      fn: document.querySelector('tbody tr.hover-gray td.text-left').textContent,
      tab: document.querySelector('.v-tab').textContent.trim(),
      service: document.querySelector('.service-name').textContent,
      dialog: document.querySelector('.v-dialog .v-card-text').textContent,
      title: document.querySelector('.v-dialog .v-toolbar-title').textContent,
      ran: window.__ran,
    }))
    assert.deepEqual(seen, {
      created: 0,
      cell: markup,
      fn: '<em>f</em>',
      tab: '<i>job</i>',
      service: '<u>svc</u>',
      dialog: markup,
      title: '1. [2023-03-03 14:05:01] <em>f</em>',
      ran: undefined,
    })
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('keeps the page still and the header in view while 100,000 rows scroll', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { record: false })
    await signIn(page)
    await page.evaluate(() => {
      const levels = ['Error', 'Warn', 'Notice', 'Info', 'Debug']
      for (let b = 0; b < 100; b++) {
        const batch = []
        for (let i = 0; i < 1000; i++) {
          const n = b * 1000 + i
          // Now and then a name too long for its column.
          const functionName = n % 1000 === 777 ? `ProcessIncomingRequestBatch${n}` : `Fn${n}`
          batch.push({ level: levels[n % 5], jobId: 'bulk', serviceName: 'load', time: '2023-03-03 14:05:09.123456', functionName, data: `row ${n + 1} `.repeat(1 + (n % 40)) })
        }
        window.__fake.deliver(batch, { source: 'tcp:1', continues: false })
      }
    })
    await redrawn(page)
    await page.screenshot({ path: path.join(artifactsDir, 'page-log-view.png') })

    const probe = (scrollTop) =>
      page.evaluate(async (top) => {
        const wrapper = document.querySelector('.v-table__wrapper')
        wrapper.scrollTop = top
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
        // The header cells stick, not the head row group itself.
        const head = document.querySelector('thead th').getBoundingClientRect()
        const box = wrapper.getBoundingClientRect()
        // The first row whose lower edge is below the header.
        const rows = [...document.querySelectorAll('tbody tr.hover-gray')]
        const first = rows.find((r) => r.getBoundingClientRect().bottom > head.bottom + 1)
        return {
          headTop: head.top - box.top,
          rendered: rows.length,
          firstNo: Number(first.querySelector('th').textContent),
          page: [document.scrollingElement.scrollTop, document.scrollingElement.scrollHeight <= innerHeight],
          max: wrapper.scrollHeight - wrapper.clientHeight,
          // The table fits the view's width: no sideways scrolling, the log cut with an ellipsis.
          overflow: wrapper.scrollWidth - wrapper.clientWidth,
          widths: [...document.querySelectorAll('thead th')].map((th) => th.getBoundingClientRect().width),
          // Time cells of one line each.
          timeHeights: [...new Set(rows.map((r) => Math.round(r.querySelectorAll('td')[0].getBoundingClientRect().height)))],
        }
      }, scrollTop)

    const top = await probe(0)
    assert.deepEqual([top.headTop, top.firstNo, top.page, top.overflow], [0, 1, [0, true], 0])
    assert.ok(top.rendered < 100, `rendered ${top.rendered} rows`)
    let last = 0
    for (const fraction of [0.001, 0.25, 0.5, 0.75, 0.999]) {
      const at = await probe(Math.round(top.max * fraction))
      assert.equal(at.headTop, 0)
      assert.deepEqual(at.page, [0, true])
      assert.ok(at.rendered < 100)
      assert.ok(at.firstNo > last && Math.abs(at.firstNo - 100000 * fraction) < 100000 * 0.01 + 20, `${fraction}: ${at.firstNo}`)
      // The columns stay where they were whatever numbers and texts are on screen.
      assert.deepEqual(at.widths, top.widths)
      assert.deepEqual(at.timeHeights, top.timeHeights)
      assert.equal(at.timeHeights.length, 1)
      last = at.firstNo
    }
    const end = await probe(top.max)
    const lastRow = await page.evaluate(() => {
      const rows = document.querySelectorAll('tbody tr.hover-gray')
      const box = document.querySelector('.v-table__wrapper').getBoundingClientRect()
      const row = rows[rows.length - 1]
      return [Number(row.querySelector('th').textContent), Math.round(box.bottom - row.getBoundingClientRect().bottom)]
    })
    assert.equal(end.headTop, 0)
    assert.equal(lastRow[0], 100000)
    assert.ok(lastRow[1] >= 0 && lastRow[1] < 30, `last row ends ${lastRow[1]}px above the table's bottom`)

    // A row deep in the table opens its own record.
    await probe(Math.round(top.max / 2))
    const rendered = page.locator('tbody tr.hover-gray')
    const row = rendered.nth(Math.floor((await rendered.count()) / 2))
    const no = await row.locator('th').textContent()
    await row.click()
    assert.match(await page.locator('.v-dialog .v-toolbar-title').innerText(), new RegExp(`^${no}\\. \\[2023-03-03 14:05:09\\.123456\\] Fn${Number(no) - 1}$`))
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')

    // A wheel over the page itself moves nothing but the table.
    await page.mouse.move(450, 40)
    await page.mouse.wheel(0, 2000)
    await page.waitForTimeout(200)
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('Find and follow', () => {
  const rowsOf = (page) =>
    page.$$eval('tbody tr.hover-gray', (trs) => trs.map((tr) => [Number(tr.querySelector('th').textContent), tr.querySelector('td.ellipsis span').textContent]))
  const pressed = async (page, name) => (await page.getByRole('button', { name, exact: true }).getAttribute('aria-pressed')) === 'true'
  const countText = (page) => page.locator('.filter-count').textContent()
  // The search runs in slices after the keystroke: wait for its rows.
  const settled = async (page) => {
    await page.waitForTimeout(60)
    await redrawn(page)
  }

  it('filters by text as the user types, marks matches as text and counts', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const markup = '<b>Needle</b><img src=x onerror="window.__ran=1"> needle'
    const batch = Array.from({ length: 30 }, (_, i) => record(i + 1))
    batch[4] = record(5, { data: 'a NEEDLE in the hay' })
    batch[11] = record(12, { data: markup })
    batch[20] = record(21, { functionName: 'needleWork', data: 'no match in the data' })
    await deliverBatch(page, batch, { source: 'tcp:1', continues: false })
    assert.equal(await countText(page), '30 of 30')

    const search = page.getByRole('textbox', { name: 'Search' })
    await search.fill('needle')
    await settled(page)
    assert.deepEqual(await rowsOf(page), [
      [5, 'a NEEDLE in the hay'],
      [12, markup],
      [21, 'no match in the data'],
    ])
    assert.equal(await countText(page), '3 of 30')
    const seen = await page.evaluate(() => ({
      marks: [...document.querySelectorAll('tbody mark.hit')].map((m) => m.textContent),
      created: document.querySelectorAll('tbody img, tbody b').length,
    }))
    assert.deepEqual(seen, { marks: ['NEEDLE', 'Needle', 'needle'], created: 0 })

    // The dialog marks them too, as text.
    await page.locator('tbody tr.hover-gray').nth(1).click()
    const dialog = page.locator('.v-dialog .v-card')
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '12. [2023-03-03 14:05:12] Func12')
    assert.deepEqual(await dialog.locator('mark.hit').allTextContents(), ['Needle', 'needle'])
    assert.equal(await dialog.locator('.v-card-text').textContent(), markup)
    assert.equal(await page.evaluate(() => document.querySelectorAll('.v-overlay-container img, .v-overlay-container b').length), 0)
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })
    await page.screenshot({ path: path.join(artifactsDir, 'page-filter.png') })

    // A regular expression; one that does not compile shows the browser's
    // message and leaves the rows.
    await page.getByRole('button', { name: 'Regular expression' }).click()
    assert.equal(await pressed(page, 'Regular expression'), true)
    await search.fill('need(le')
    await settled(page)
    assert.match(await page.getByRole('alert').textContent(), /Invalid regular expression/)
    assert.equal(await search.getAttribute('aria-invalid'), 'true')
    assert.equal((await rowsOf(page)).length, 3)
    await search.fill('^message 1\\d$')
    await settled(page)
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [10, 11, 13, 14, 15, 16, 17, 18, 19])
    assert.equal(await page.getByRole('alert').count(), 0)
    assert.equal(await countText(page), '9 of 30')

    // Escape in the field clears the filter: the table as it was.
    await search.press('Escape')
    await settled(page)
    assert.equal(await search.inputValue(), '')
    assert.equal(await countText(page), '30 of 30')
    assert.equal(await page.locator('tbody mark').count(), 0)
    // Following, the table shows the last rows, all of them again.
    assert.deepEqual((await rowsOf(page)).slice(-2), [[29, 'message 29'], [30, 'message 30']])
    assert.equal(await page.evaluate(() => window.__ran), undefined)
    // Saves take every record whatever the filter.
    await search.fill('needle')
    await settled(page)
    await page.evaluate(() => window.__fake.emit('saveLogData'))
    await page.waitForTimeout(50)
    assert.equal((await savesOf(page))[0][1].length, 30)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('hides levels by their toggles, each with its count, with the text filter', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const levels = ['Error', 'Info', 'Info', '', 'Debug', 'Error', 'Info']
    await deliverBatch(page, levels.map((level, i) => record(i + 1, { level, data: i % 2 ? `odd ${i + 1}` : `even ${i + 1}` })), { source: 'tcp:1', continues: false })
    const toggles = await page.$$eval('.level-toggle', (bs) => bs.map((b) => [b.getAttribute('aria-label'), b.querySelector('.level-count').textContent, b.getAttribute('aria-pressed')]))
    assert.deepEqual(toggles, [
      ['Error', '2', 'true'],
      ['Info', '3', 'true'],
      ['Debug', '1', 'true'],
      ['No level', '1', 'true'],
    ])
    await page.getByRole('button', { name: 'Info', exact: true }).click()
    await settled(page)
    assert.equal(await pressed(page, 'Info'), false)
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [1, 4, 5, 6])
    await page.getByRole('button', { name: 'No level', exact: true }).click()
    await settled(page)
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [1, 5, 6])
    await page.getByRole('textbox', { name: 'Search' }).fill('even')
    await settled(page)
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [1, 5])
    assert.equal(await countText(page), '2 of 7')
    // Live: a new Info record stays hidden, a new Error one that holds the text shows.
    await deliverBatch(page, [record(8, { level: 'Info', data: 'even 8' }), record(9, { level: 'Error', data: 'even 9' })], { source: 'tcp:1', continues: false })
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [1, 5, 9])
    assert.equal(await page.locator('.level-toggle[aria-label="Info"] .level-count').textContent(), '4')
    await page.getByRole('button', { name: 'Info', exact: true }).click()
    await settled(page)
    assert.deepEqual((await rowsOf(page)).map(([no]) => no), [1, 3, 5, 7, 8, 9])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('covers every job in arrival order with "All jobs", each row opening its own record', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    await deliverBatch(page, [record(1, { data: 'req-7 start' }), record(2, { jobId: 'job-2', functionName: 'Pay', data: 'req-7 charge' }), record(3)], { source: 'tcp:1', continues: false })
    await deliverBatch(page, [record(4, { jobId: 'job-2', data: 'other' }), record(5, { jobId: 'job-3', functionName: 'Mail', data: 'req-7 mail' })], { source: 'tcp:2', continues: false })
    await page.getByRole('textbox', { name: 'Search' }).fill('req-7')
    await settled(page)
    assert.deepEqual(await rowsOf(page), [[1, 'req-7 start']])
    await page.getByRole('button', { name: 'All jobs' }).click()
    await settled(page)
    assert.equal(await pressed(page, 'All jobs'), true)
    // Each row's job and service in columns of their own; # counts within the job.
    assert.deepEqual(await page.$$eval('thead th', (ths) => ths.map((th) => th.textContent)), ['#', 'Time', 'Job', 'Service', 'Function Name', 'Log'])
    const rows = await page.$$eval('tbody tr.hover-gray', (trs) => trs.map((tr) => [tr.querySelector('th').textContent, ...[...tr.querySelectorAll('td')].slice(1, 4).map((td) => td.textContent)]))
    assert.deepEqual(rows, [
      ['1', 'job-1', 'auth-service', 'Func1'],
      ['1', 'job-2', 'auth-service', 'Pay'],
      ['1', 'job-3', 'auth-service', 'Mail'],
    ])
    assert.equal(await countText(page), '3 of 5')
    await page.locator('tbody tr.hover-gray').nth(1).click()
    const dialog = page.locator('.v-dialog .v-card')
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '1. [2023-03-03 14:05:02] Pay')
    assert.equal(await dialog.locator('.v-card-text').textContent(), 'req-7 charge')
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })
    // A continuation in another job starts to match.
    await deliverBatch(page, [{ level: '', jobId: '', serviceName: '', time: '', functionName: '', data: ' req-7' }], { source: 'tcp:2', continues: true })
    assert.deepEqual((await rowsOf(page)).map(([, data]) => data), ['req-7 start', 'req-7 charge', 'req-7 mail req-7'])
    await page.getByRole('button', { name: 'All jobs' }).click()
    await settled(page)
    assert.equal(await page.locator('thead th').count(), 4)
    assert.deepEqual(await rowsOf(page), [[1, 'req-7 start']])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('follows the newest rows, stops when scrolled up, counts what is new and jumps to it', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { record: false })
    await signIn(page)
    const wrapper = page.locator('.v-table__wrapper')
    const atEnd = () => wrapper.evaluate((w) => w.scrollTop + w.clientHeight >= w.scrollHeight - 4)
    const lastNo = () => page.$$eval('tbody tr.hover-gray th', (ths) => Number(ths[ths.length - 1].textContent))
    await deliverBatch(page, Array.from({ length: 200 }, (_, i) => record(i + 1)), { source: 'tcp:1', continues: false })
    await nextFrame(page)
    assert.equal(await pressed(page, 'Follow'), true)
    assert.equal(await atEnd(), true)
    await deliverBatch(page, Array.from({ length: 50 }, (_, i) => record(i + 201)), { source: 'tcp:1', continues: false })
    await nextFrame(page)
    assert.equal(await atEnd(), true)
    assert.equal(await lastNo(), 250)

    // Scrolling up turns it off; what arrives then is counted.
    await page.mouse.move(450, 400)
    await page.mouse.wheel(0, -1500)
    await page.waitForTimeout(200)
    assert.equal(await pressed(page, 'Follow'), false)
    const top = await wrapper.evaluate((w) => w.scrollTop)
    await deliverBatch(page, Array.from({ length: 312 }, (_, i) => record(i + 251)), { source: 'tcp:1', continues: false })
    assert.equal(await wrapper.evaluate((w) => w.scrollTop), top)
    const notice = page.getByRole('button', { name: '312 new' })
    await notice.waitFor()
    await notice.click()
    await nextFrame(page)
    await nextFrame(page)
    assert.equal(await pressed(page, 'Follow'), true)
    assert.equal(await atEnd(), true)
    assert.equal(await lastNo(), 562)
    assert.equal(await page.getByRole('button', { name: /\d new$/ }).count(), 0)

    // The toggle, and scrolling back to the end.
    await page.getByRole('button', { name: 'Follow' }).click()
    assert.equal(await pressed(page, 'Follow'), false)
    await deliverBatch(page, [record(563)], { source: 'tcp:1', continues: false })
    await page.getByRole('button', { name: '1 new' }).waitFor()
    await wrapper.evaluate((w) => {
      w.scrollTop = w.scrollHeight
    })
    await page.waitForTimeout(100)
    assert.equal(await pressed(page, 'Follow'), true)
    assert.equal(await page.getByRole('button', { name: /\d new$/ }).count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('answers the keyboard: Ctrl+F, Escape, the row keys, Enter, Ctrl+Page Up and Down', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    await deliverBatch(page, [...Array.from({ length: 100 }, (_, i) => record(i + 1)), record(1, { jobId: 'job-2', data: 'second job' })], { source: 'tcp:1', continues: false })
    const selected = () => page.$eval('tbody tr[aria-selected="true"] th', (th) => Number(th.textContent)).catch(() => null)
    const inView = () =>
      page.evaluate(() => {
        const row = document.querySelector('tbody tr[aria-selected="true"]')
        const box = document.querySelector('.v-table__wrapper').getBoundingClientRect()
        const head = document.querySelector('thead th').getBoundingClientRect()
        const r = row.getBoundingClientRect()
        return r.top >= head.bottom - 1 && r.bottom <= box.bottom + 1
      })
    const search = page.getByRole('textbox', { name: 'Search' })
    await search.fill('message')
    await settled(page)
    await page.locator('.service-name').click()
    await page.keyboard.press('Control+f')
    assert.equal(await search.evaluate((i) => document.activeElement === i && i.selectionStart === 0 && i.selectionEnd === i.value.length), true)
    await page.keyboard.press('Escape')
    await settled(page)
    assert.equal(await search.inputValue(), '')

    await page.locator('.v-table__wrapper').focus()
    await page.keyboard.press('Home')
    assert.equal(await selected(), 1)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    assert.equal(await selected(), 3)
    await page.keyboard.press('ArrowUp')
    assert.equal(await selected(), 2)
    await page.keyboard.press('PageDown')
    const paged = await selected()
    assert.ok(paged > 10 && paged < 20, `Page Down selected ${paged}`)
    assert.equal(await inView(), true)
    await page.keyboard.press('PageDown')
    await page.keyboard.press('PageUp')
    assert.equal(await selected(), paged)
    assert.equal(await inView(), true)
    await page.keyboard.press('End')
    assert.equal(await selected(), 100)
    assert.equal(await inView(), true)
    assert.equal(await pressed(page, 'Follow'), true)
    // Home while following shows the first rows at once, not only after the
    // scroll event that stops the following (read before it can arrive).
    const firstAtOnce = await page.evaluate(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true }))
      for (let i = 0; i < 5; i++) await Promise.resolve()
      return document.querySelector('tbody tr[aria-selected="true"] th')?.textContent ?? null
    })
    assert.equal(firstAtOnce, '1')
    await page.keyboard.press('End')
    await page.keyboard.press('Home')
    assert.equal(await selected(), 1)
    assert.equal(await inView(), true)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    const dialog = page.locator('.v-dialog .v-card')
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '2. [2023-03-03 14:05:02] Func2')
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })

    await page.keyboard.press('Control+PageDown')
    await redrawn(page)
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['job-2'])
    assert.deepEqual(await rowsOf(page), [[1, 'second job']])
    await page.keyboard.press('Control+PageDown')
    await page.keyboard.press('Control+PageUp')
    await redrawn(page)
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['job-1'])
    // None of it reached the back end (the view asks the port and the store's settings once, as it opens).
    assert.deepEqual(
      (await page.evaluate(() => window.__fake.calls.map((c) => c.method))).filter((m) => !['App.Login', 'App.RunDebugger', 'App.ListenPort', 'App.StoreSettings'].includes(m)),
      [],
    )
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('badges tabs with the errors, alerts and panics that came while another was current', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    await deliverBatch(page, [record(1, { level: 'Error' }), record(2, { jobId: 'job-2', level: 'Error' }), record(3, { jobId: 'job-2', level: 'Warn' })], { source: 'tcp:1', continues: false })
    await deliverBatch(page, [record(4, { jobId: 'job-2', level: 'Panic' }), record(5, { jobId: 'job-3', level: 'Alert' }), record(6, { jobId: 'job-3', level: 'Info' })], { source: 'tcp:1', continues: false })
    const tabBadges = async () =>
      Object.fromEntries(
        await page.$$eval('.v-tab', (tabs) =>
          tabs.map((t) => {
            const badge = t.querySelector('.tab-badge')
            const name = t.cloneNode(true)
            name.querySelector('.tab-badge')?.remove()
            return [name.textContent.trim(), badge === null ? null : badge.textContent]
          }),
        ),
      )
    assert.deepEqual(await tabBadges(), { 'job-1': null, 'job-2': '2', 'job-3': '1' })
    await page.getByRole('tab', { name: 'job-2' }).click()
    await redrawn(page)
    assert.deepEqual(await tabBadges(), { 'job-1': null, 'job-2': null, 'job-3': '1' })
    await deliverBatch(page, [record(7, { level: 'Error' }), record(8, { jobId: 'job-2', level: 'Error' })], { source: 'tcp:1', continues: false })
    assert.deepEqual(await tabBadges(), { 'job-1': '1', 'job-2': null, 'job-3': '1' })
    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await deliverBatch(page, [record(9, { jobId: 'job-4' }), record(10, { jobId: 'job-5', level: 'Error' })], { source: 'tcp:1', continues: false })
    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await redrawn(page)
    assert.equal(await page.locator('.tab-badge').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })
})
