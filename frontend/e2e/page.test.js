// The built page in Debian's Chromium, driven as the shell would drive it:
// a fake bridge records calls and emits the back end's events.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { artifactsDir, launchChromium, openPage, serveDist, signIn } from './harness.js'
import { pack } from '../test-support/pack.js'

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

// Packed, as the back end sends its records.
const emitBatch = async (page, batch, meta) => {
  await page.evaluate(([b, m]) => window.__fake.emit('addLogData', b, ...(m ? [m] : [])), [pack(batch), meta])
  await redrawn(page)
}

const callsOf = (page, method) =>
  page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method)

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
  it('signs in only by the button, keeps the fields after a failure, then shows the log view', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { width: 300, height: 265 })
    await page.screenshot({ path: path.join(artifactsDir, 'page-sign-in.png') })
    const password = page.getByLabel('Password')
    assert.equal(await password.getAttribute('type'), 'password')

    await page.getByLabel('ID').fill(' user ')
    await password.fill('pw')
    await password.press('Enter')
    await page.getByLabel('ID').press('Enter')
    assert.deepEqual(await callsOf(page, 'App.Login'), [])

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
    assert.equal(await page.locator('input').count(), 0)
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
    await emitBatch(
      page,
      levels.map((level, i) => record(i + 1, { level, serviceName: i === 0 ? 'auth-service' : 'other' })),
      { source: 'tcp:1', continues: false },
    )
    await emitBatch(page, [record(1, { jobId: 'job-2', serviceName: 'mail' })], { source: 'tcp:2', continues: false })
    await emitBatch(page, [{ level: '', jobId: '', serviceName: '', time: '', functionName: '', data: ' (cont)' }], {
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
    const saved = await callsOf(page, 'App.SaveLogData')
    assert.equal(saved.length, 1)
    assert.equal(saved[0][0], 'job-1')
    assert.deepEqual(saved[0][1].map((r) => r.no), [1, 2, 3, 4, 5, 6, 7, 8])
    const all = await callsOf(page, 'App.SaveAllLogData')
    assert.deepEqual(Object.keys(all[0][0]), ['job-1', 'job-2'])

    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await nextFrame(page)
    assert.equal(await page.locator('.v-tab').count(), 0)
    assert.equal(await page.locator('tbody tr').count(), 0)

    // After a reset the first new job is current and its tab, at index 0, is
    // the highlighted one, however many tabs follow.
    for (const [i, job] of ['job-9', 'job-8', 'job-7'].entries()) {
      await emitBatch(page, [record(1, { jobId: job, serviceName: 'svc-' + job })], { source: 'file:' + i, continues: false })
      await nextFrame(page)
    }
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['job-9'])
    assert.equal(await page.locator('.service-name').textContent(), 'svc-job-9')
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('DebuggerTab', () => {
  it('opens the record in the dialog and closes it every way', async () => {
    const { page, context } = await openPage(browser, server.url)
    await signIn(page)
    const batch = Array.from({ length: 12 }, (_, i) => record(i + 1))
    batch[11] = record(12, { time: '2023-03-03 14:05:09', functionName: 'ReadConfig', data: 'first line\nsecond   line' })
    await emitBatch(page, batch, { source: 'tcp:1', continues: false })

    const dialog = page.locator('.v-dialog .v-card')
    await page.locator('tbody tr.hover-gray').nth(11).click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '12. [2023-03-03 14:05:09] ReadConfig')
    assert.equal(await dialog.locator('.v-card-text').innerText(), 'first line second line')
    // A continuation joined later does not change an open dialog.
    await emitBatch(page, [{ level: '', jobId: '', serviceName: '', time: '', functionName: '', data: ' more' }], {
      source: 'tcp:1',
      continues: true,
    })
    assert.equal(await dialog.locator('.v-card-text').innerText(), 'first line second line')
    await page.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'hidden' })
    assert.match(await page.locator('tbody tr.hover-gray').nth(11).locator('span').textContent(), / more$/)

    // A record of megabytes: the row lays out only a line's worth, the dialog all of it.
    const long = 'word\n  '.repeat(250000)
    await emitBatch(page, [record(13, { data: long })], { source: 'tcp:1', continues: false })
    const cell = await page.locator('tbody tr.hover-gray').nth(12).locator('span').textContent()
    assert.equal(cell, 'word '.repeat(200))
    await page.locator('tbody tr.hover-gray').nth(12).click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-card-text').evaluate((e) => e.textContent.length), long.length)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })

    await page.locator('tbody tr.hover-gray').nth(0).click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('.v-toolbar-title').innerText(), '1. [2023-03-03 14:05:01] Func1')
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

  it('shows markup in data as characters, in the row and in the dialog', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    const markup = '<img src=x onerror="window.__ran=1"><b>bold</b><script>window.__ran=2</script>'
    await emitBatch(page, [record(1, { jobId: '<i>job</i>', serviceName: '<u>svc</u>', functionName: '<em>f</em>', data: markup })], {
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
          batch.push({ level: levels[n % 5], jobId: 'bulk', serviceName: 'load', time: '2023-03-03 14:05:09', functionName: `Fn${n}`, data: `row ${n + 1} `.repeat(1 + (n % 40)) })
        }
        window.__fake.emit('addLogData', batch, { source: 'tcp:1', continues: false })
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
        }
      }, scrollTop)

    const top = await probe(0)
    assert.deepEqual([top.headTop, top.firstNo, top.page], [0, 1, [0, true]])
    assert.ok(top.rendered < 100, `rendered ${top.rendered} rows`)
    let last = 0
    for (const fraction of [0.001, 0.25, 0.5, 0.75, 0.999]) {
      const at = await probe(Math.round(top.max * fraction))
      assert.equal(at.headTop, 0)
      assert.deepEqual(at.page, [0, true])
      assert.ok(at.rendered < 100)
      assert.ok(at.firstNo > last && Math.abs(at.firstNo - 100000 * fraction) < 100000 * 0.01 + 20, `${fraction}: ${at.firstNo}`)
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
    assert.match(await page.locator('.v-dialog .v-toolbar-title').innerText(), new RegExp(`^${no}\\. \\[2023-03-03 14:05:09\\] Fn${Number(no) - 1}$`))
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
