// The table as a developer reads records with it, in Debian's Chromium with
// the fake bridge (see harness.js): marks, a selection copied as log lines,
// the row menu, a record shown in its context, Save Shown As, the all-jobs
// columns, a table that fills a larger window, many jobs and the first screen.
// Controls are found by role and name, as a screen reader finds them.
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
const records = (count, fields = () => ({})) => Array.from({ length: count }, (_, i) => record(i + 1, fields(i + 1)))

const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())))
// The table redraws no sooner than 100 ms after its last redraw.
const redrawn = async (page) => {
  await page.waitForTimeout(120)
  await nextFrame(page)
}
// A search runs in slices after the keystroke.
const settled = async (page) => {
  await page.waitForTimeout(60)
  await redrawn(page)
}
// An opened dialog takes Escape once a timer Vuetify sets as it opens has run.
const dialogTakesKeys = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))

const deliverBatch = async (page, batch, meta = { source: 'tcp:1', continues: false }) => {
  await page.evaluate(([b, m]) => window.__fake.deliver(b, m), [batch, meta])
  await redrawn(page)
}
const callsOf = (page, method) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method)

const open = async (options) => {
  const opened = await openPage(browser, server.url, options)
  await signIn(opened.page)
  return opened
}

// Rows drawn: [#, data], and which are selected, marked.
const rowsOf = (page) =>
  page.$$eval('tbody tr.hover-gray', (trs) =>
    trs.map((tr) => ({
      no: Number(tr.querySelector('th').textContent),
      data: tr.querySelector('td.ellipsis').textContent,
      selected: tr.getAttribute('aria-selected') === 'true',
      marked: tr.classList.contains('row-marked'),
    })),
  )
const selectedNos = async (page) => (await rowsOf(page)).filter((r) => r.selected).map((r) => r.no)
const markedNos = async (page) => (await rowsOf(page)).filter((r) => r.marked).map((r) => r.no)
const row = (page, no) => page.locator('tbody tr.hover-gray').filter({ has: page.locator(`th:text-is("${no}")`) })
const pressed = async (page, name) => (await page.getByRole('button', { name, exact: true }).getAttribute('aria-pressed')) === 'true'
const countText = (page) => page.locator('.filter-count').textContent()
const table = (page) => page.getByLabel('Records', { exact: true })

// Where row `no` stands in the table's view: 0 at the top, 1 at the bottom.
const placeInView = (page, no) =>
  row(page, no).evaluate((tr) => {
    const box = tr.closest('.v-table__wrapper').getBoundingClientRect()
    const head = tr.closest('table').querySelector('thead th').getBoundingClientRect()
    const r = tr.getBoundingClientRect()
    return (r.top + r.height / 2 - head.bottom) / (box.bottom - head.bottom)
  })

describe('the table at its first size', () => {
  it('is as before while nothing new is used: four columns, their widths, 760 pixels high', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, records(30, (no) => ({ jobId: `job-${no % 3}` })))
    const look = await page.evaluate(() => ({
      heads: [...document.querySelectorAll('thead th')].map((th) => [th.textContent, th.getAttribute('width'), Math.round(th.getBoundingClientRect().width)]),
      box: document.querySelector('.v-table__wrapper').getBoundingClientRect().toJSON(),
      overflow: document.querySelector('.v-table__wrapper').scrollWidth - document.querySelector('.v-table__wrapper').clientWidth,
      page: document.scrollingElement.scrollHeight - innerHeight,
      marked: document.querySelectorAll('.row-marked').length,
    }))
    assert.deepEqual(
      look.heads.map(([text, width]) => [text, width]),
      [
        ['#', '30'],
        ['Time', '220'],
        ['Function Name', '200'],
        ['Log', '440'],
      ],
    )
    // # as wide as two digits and the cell's padding; the Log takes the rest.
    assert.deepEqual(
      look.heads.map(([, , w]) => w),
      [52, 220, 200, 836 - 52 - 420],
    )
    assert.deepEqual([look.box.x, look.box.width, look.box.height], [32, 836, 760])
    assert.deepEqual([look.overflow, look.page, look.marked], [0, 0, 0])
    // Three tabs fit: no arrows, no switcher button.
    assert.equal(await page.getByRole('button', { name: 'Switch job' }).count(), 0)
    assert.equal(await page.getByRole('button', { name: 'Scroll tabs right' }).count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('gives a larger window to the table: its width, and its height beyond 970', async () => {
    const { page, context, errors } = await open({ width: 1600, height: 1100 })
    await deliverBatch(page, records(60, (no) => ({ jobId: `job-${no % 3}`, level: ['Info', 'Error', 'Debug', 'Warn'][no % 4], data: `message ${no} ${'with some more text '.repeat(no % 9)}` })))
    const box = await page.locator('.v-table__wrapper').boundingBox()
    assert.deepEqual([box.x, box.width, box.height], [32, 1600 - 64, 760 + 130])
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight - innerHeight), 0)
    const widths = await page.$$eval('thead th', (ths) => ths.map((th) => Math.round(th.getBoundingClientRect().width)))
    assert.deepEqual(widths.slice(1, 3), [220, 200])
    await page.screenshot({ path: path.join(artifactsDir, 'table-wide.png') })
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('says where Lumaxo listens and how to send a first record, until one arrives', async () => {
    // The fake back end does not know the port: the line says so.
    let { page, context } = await open()
    const note = (page) => page.getByText(/Lumaxo listens for log text on/)
    const command = (page) => page.locator('.first-screen code')
    assert.match(await note(page).innerText(), /its TCP port \(PORT in its settings, 20716 unless set\)/)
    assert.equal(
      await command(page).textContent(),
      `printf '<6> %s host app[1]: [job-1][api] hello\\n' "$(date +%Y-%m-%dT%H:%M:%S%:z)" >/dev/tcp/127.0.0.1/PORT`,
    )
    await context.close()

    // One that does: its number.
    ;({ page, context } = await openPage(browser, server.url))
    await page.evaluate(() => {
      const call = window.lumaxo.call
      window.lumaxo.call = (method, ...args) => (method === 'App.ListenPort' ? Promise.resolve(20999) : call(method, ...args))
    })
    await signIn(page)
    await page.getByText('TCP port 20999, on all').waitFor()
    assert.match(await command(page).textContent(), / >\/dev\/tcp\/127\.0\.0\.1\/20999$/)
    const color = await page.locator('.first-screen').evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor])
    assert.deepEqual(color, ['rgba(0, 0, 0, 0.87)', 'rgb(245, 247, 250)'])
    await deliverBatch(page, [record(1)])
    assert.equal(await note(page).count(), 0)
    // A reset empties the view: the note again.
    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await note(page).waitFor()
    await context.close()
  })
})

describe('marks', () => {
  it('mark records by Space and by their margin, step between them, and show them alone', async () => {
    const { page, context, errors } = await open()
    // job-1's records 1-40, with one of job-2 after its second.
    await deliverBatch(page, [...records(2), record(1, { jobId: 'job-2', data: 'other job' }), ...records(40).slice(2)])
    await page.getByRole('button', { name: 'Follow' }).click()
    await table(page).focus()
    await page.keyboard.press('Home')
    await page.keyboard.press('Space')
    assert.deepEqual(await markedNos(page), [1])
    assert.equal(await page.getByRole('button', { name: 'Mark record 1', exact: true }).getAttribute('aria-pressed'), 'true')
    // Its bar, drawn in the number cell's margin.
    assert.equal(await row(page, 1).locator('th').evaluate((th) => getComputedStyle(th).backgroundImage), 'linear-gradient(rgb(30, 64, 175), rgb(30, 64, 175))')
    assert.equal(await row(page, 2).locator('th').evaluate((th) => getComputedStyle(th).backgroundImage), 'none')
    // A click in a row's margin marks it, without opening the record; a
    // marked row says so by its button.
    await row(page, 5).locator('th').click({ position: { x: 4, y: 20 } })
    await row(page, 9).locator('th').click({ position: { x: 4, y: 20 } })
    assert.equal(await page.locator('.v-dialog').count(), 0)
    assert.deepEqual(await markedNos(page), [1, 5, 9])
    assert.equal(await page.getByRole('button', { name: 'Mark record 9', exact: true }).getAttribute('aria-pressed'), 'true')
    // The selected row's button, by its name.
    await page.keyboard.press('ArrowDown')
    const second = page.getByRole('button', { name: 'Mark record 2', exact: true })
    assert.equal(await second.getAttribute('aria-pressed'), 'false')
    await second.click()
    assert.deepEqual(await markedNos(page), [1, 2, 5, 9])
    await second.click()
    await page.keyboard.press('ArrowUp')
    assert.deepEqual(await selectedNos(page), [1])
    await page.screenshot({ path: path.join(artifactsDir, 'table-marks.png') })

    // ] and [ from the selected row (1).
    await page.keyboard.press(']')
    assert.deepEqual(await selectedNos(page), [5])
    await page.keyboard.press(']')
    await page.keyboard.press(']')
    assert.deepEqual(await selectedNos(page), [9])
    await page.keyboard.press('[')
    assert.deepEqual(await selectedNos(page), [5])
    // Space on a marked record takes its mark away.
    await page.keyboard.press('Space')
    assert.deepEqual(await markedNos(page), [1, 9])

    // "Marked" shows them alone, and with a search the ones it finds.
    const marked = page.getByRole('button', { name: 'Marked', exact: true })
    assert.match(await marked.innerText(), /Marked\s+2/)
    await marked.click()
    await redrawn(page)
    assert.equal(await pressed(page, 'Marked'), true)
    assert.deepEqual((await rowsOf(page)).map((r) => r.no), [1, 9])
    assert.equal(await countText(page), '2 of 40')
    await page.getByRole('textbox', { name: 'Search' }).fill('message 9')
    await settled(page)
    assert.deepEqual((await rowsOf(page)).map((r) => r.no), [9])
    // The search's steps go through the marked rows: of 1 and 9, only 1
    // holds "message 1" (the tab's next match, 10, is not marked).
    await page.getByRole('textbox', { name: 'Search' }).fill('message 1')
    await page.getByRole('button', { name: 'Highlight only' }).click()
    await settled(page)
    assert.deepEqual((await rowsOf(page)).map((r) => r.no), [1, 9])
    await page.locator('.service-name').click()
    await page.keyboard.press('F3')
    assert.deepEqual(await selectedNos(page), [1])
    await page.keyboard.press('F3')
    assert.deepEqual(await selectedNos(page), [1])
    await page.getByRole('button', { name: 'Highlight only' }).click()
    await page.getByRole('textbox', { name: 'Search' }).fill('')
    await settled(page)
    await marked.click()
    await redrawn(page)
    assert.equal((await rowsOf(page)).length > 2, true)

    // Marks belong to records: through another tab, all jobs and back.
    await page.getByRole('tab', { name: 'job-2' }).click()
    await redrawn(page)
    assert.deepEqual(await markedNos(page), [])
    await row(page, 1).locator('th').click({ position: { x: 4, y: 20 } })
    await page.getByRole('button', { name: 'All jobs' }).click()
    await redrawn(page)
    const all = await page.$$eval('tbody tr.row-marked', (trs) => trs.map((tr) => [tr.querySelectorAll('td')[1].textContent, tr.querySelector('th').textContent]))
    assert.deepEqual(all, [
      ['job-1', '1'],
      ['job-2', '1'],
      ['job-1', '9'],
    ])
    await page.getByRole('button', { name: 'All jobs' }).click()
    await page.getByRole('tab', { name: 'job-1' }).click()
    await redrawn(page)
    await page.locator('.v-table__wrapper').evaluate((w) => (w.scrollTop = 0))
    await redrawn(page)
    assert.deepEqual(await markedNos(page), [1, 9])

    // A reset clears them.
    await page.evaluate(() => window.__fake.emit('resetLogData'))
    await deliverBatch(page, records(10))
    assert.deepEqual(await markedNos(page), [])
    assert.match(await marked.innerText(), /Marked\s+0/)
    assert.equal(await pressed(page, 'Marked'), false)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('selection and copy', () => {
  it('extends a selection by Shift and copies it as log lines, one record a line', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, [...records(20), record(21, { functionName: '', level: 'Error', data: 'two\nlines' })])
    await page.getByRole('button', { name: 'Follow' }).click()
    await page.locator('.v-table__wrapper').evaluate((w) => (w.scrollTop = 0))
    await redrawn(page)
    await row(page, 3).click()
    await page.locator('.v-dialog .v-card').waitFor()
    await dialogTakesKeys(page)
    await page.keyboard.press('Escape')
    await page.locator('.v-dialog .v-card').waitFor({ state: 'hidden' })
    await row(page, 5).click({ modifiers: ['Shift'] })
    assert.deepEqual(await selectedNos(page), [3, 4, 5])
    assert.equal(await page.locator('.v-dialog .v-card').count(), 0)
    assert.equal(await page.evaluate(() => window.getSelection().toString()), '')
    await page.keyboard.press('Shift+ArrowDown')
    assert.deepEqual(await selectedNos(page), [3, 4, 5, 6])
    await page.keyboard.press('Control+c')
    await page.getByRole('status').filter({ hasText: 'Copied 4 records' }).waitFor()
    const [[text]] = await callsOf(page, 'App.CopyText')
    const lines = text.split('\n')
    assert.equal(lines.pop(), '')
    assert.equal(lines.length, 4)
    lines.forEach((line, i) => {
      const no = 3 + i
      const tail = ` lumaxo[copy]: [Func${no}][job-1][auth-service] message ${no}`
      assert.match(line, new RegExp(`^<6> 2023-03-03T14:05:0${no}[+-]\\d\\d:\\d\\d`))
      assert.ok(line.endsWith(tail), line)
    })

    // A plain row key starts again from one row.
    await page.keyboard.press('ArrowDown')
    assert.deepEqual(await selectedNos(page), [7])
    // Shift+End to the last, a record of two lines without a function name.
    await page.keyboard.press('Shift+End')
    await page.keyboard.press('Control+c')
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.method === 'App.CopyText').length === 2)
    const [, [more]] = await callsOf(page, 'App.CopyText')
    assert.equal(more.split('\n<').length, 15)
    assert.match(more, /\n<3> 2023-03-03T14:05:21[+-]\d\d:\d\d lumaxo\[copy\]: \[job-1\]\[auth-service\] two\nlines\n$/)
    // Text selected on the page is the browser's to copy.
    await page.locator('.service-name').selectText()
    await page.keyboard.press('Control+c')
    await page.waitForTimeout(100)
    assert.equal((await callsOf(page, 'App.CopyText')).length, 2)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('the row menu', () => {
  it('opens by a right click or the keyboard, copies, marks, and closes with Escape', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, records(10))
    const menu = page.getByRole('menu')
    await row(page, 4).click({ button: 'right' })
    await menu.waitFor()
    assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['Copy', 'Copy message', 'Show in context', 'Mark'])
    assert.equal(await menu.getAttribute('aria-label'), 'Record 4')
    assert.deepEqual(await selectedNos(page), [4])
    // Keyboard within the menu: the first item has the focus.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Copy')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await menu.waitFor({ state: 'detached' })
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'App.CopyText'))
    assert.deepEqual(await callsOf(page, 'App.CopyText'), [['message 4']])
    // The focus is back on the table.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Records')

    // Shift+F10 and the Menu key open it on the selected row.
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Shift+F10')
    await menu.waitFor()
    assert.equal(await menu.getAttribute('aria-label'), 'Record 5')
    await page.keyboard.press('End')
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Mark')
    await page.keyboard.press('Enter')
    await menu.waitFor({ state: 'detached' })
    assert.deepEqual(await markedNos(page), [5])
    await page.keyboard.press('ContextMenu')
    await menu.waitFor()
    assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['Copy', 'Copy message', 'Show in context', 'Unmark'])
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    // A click elsewhere closes it too, and the table's keys act again.
    await row(page, 2).click({ button: 'right' })
    await menu.waitFor()
    await page.locator('.service-name').click()
    await menu.waitFor({ state: 'detached' })
    assert.equal(await page.locator('.v-dialog').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('show in context', () => {
  it('clears the filter and shows the record among its neighbours, from the key, the menu and the dialog', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, records(300, (no) => (no % 50 === 0 ? { data: `needle ${no}` } : { level: no % 7 === 0 ? 'Error' : 'Info' })))
    // (No needle is an Error.)
    const search = page.getByRole('textbox', { name: 'Search' })
    const shownAt = async (no) => {
      await redrawn(page)
      assert.equal(await search.inputValue(), '')
      assert.equal(await countText(page), '300 of 300')
      assert.deepEqual(await selectedNos(page), [no])
      const at = await placeInView(page, no)
      assert.ok(at > 0.3 && at < 0.7, `row ${no} at ${at} of the view`)
      assert.equal(await pressed(page, 'Follow'), false)
      // Its neighbours are there.
      const nos = (await rowsOf(page)).map((r) => r.no)
      assert.ok(nos.includes(no - 3) && nos.includes(no + 3), nos.join(' '))
    }
    const filter = async () => {
      await search.fill('needle')
      await settled(page)
      assert.deepEqual((await rowsOf(page)).map((r) => r.no), [50, 100, 150, 200, 250, 300])
    }

    // The key c, on the selected row.
    await filter()
    await page.locator('.v-table__wrapper').focus()
    await page.keyboard.press('Home')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('c')
    await shownAt(100)

    // The menu, with a level hidden as well.
    await filter()
    await page.getByRole('button', { name: 'Error', exact: true }).click()
    await settled(page)
    await row(page, 150).click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Show in context' }).click()
    await shownAt(150)
    assert.equal(await page.getByRole('button', { name: 'Error', exact: true }).getAttribute('aria-pressed'), 'true')

    // The dialog's button, in the all-jobs view, which stays.
    await page.getByRole('button', { name: 'All jobs' }).click()
    await filter()
    await row(page, 250).click()
    await page.getByRole('button', { name: 'Show in context' }).click()
    await page.locator('.v-dialog .v-card').waitFor({ state: 'hidden' })
    await shownAt(250)
    assert.equal(await pressed(page, 'All jobs'), true)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('keeps the selected record in view when a search is cleared', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, records(300, (no) => (no % 40 === 0 ? { data: `needle ${no}` } : {})))
    await page.getByRole('button', { name: 'Follow' }).click()
    const search = page.getByRole('textbox', { name: 'Search' })
    await search.fill('needle')
    await settled(page)
    await row(page, 160).click()
    await page.getByRole('button', { name: 'Close' }).click()
    await search.press('Escape')
    await settled(page)
    assert.equal(await countText(page), '300 of 300')
    assert.deepEqual(await selectedNos(page), [160])
    const at = await placeInView(page, 160)
    assert.ok(at > 0 && at < 1, `row 160 at ${at} of the view`)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('Save Shown As', () => {
  // Puts a save in parts together again: {jobId: records}, in the order the
  // jobs came.
  const shownSaves = async (page) => {
    const saves = new Map()
    for (const [id, jobs, last, continues] of await callsOf(page, 'App.SaveShownLogDataPart')) {
      const save = saves.get(id) ?? { jobs: {}, done: false }
      assert.equal(save.done, false)
      for (const [jobId, part] of Object.entries(jobs)) {
        const to = (save.jobs[jobId] ??= [])
        if (continues) to[to.length - 1] = { ...to.at(-1), data: to.at(-1).data + part.shift().data }
        to.push(...part)
      }
      save.done = last
      saves.set(id, save)
    }
    return [...saves.values()].map((s) => (assert.equal(s.done, true), s.jobs))
  }

  it('saves every record the filter shows, grouped by job, and nothing when none is shown', async () => {
    const { page, context, errors } = await open()
    // More than the table draws, and than a part holds.
    const batch = records(30000, (no) => ({ jobId: no % 3 === 0 ? 'job-3' : 'job-1', data: no % 2 ? `odd ${no}` : `even ${no}` }))
    await deliverBatch(page, batch)
    const search = page.getByRole('textbox', { name: 'Search' })
    await search.fill('odd')
    await settled(page)
    await page.evaluate(() => window.__fake.emit('saveShownLogData'))
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'App.SaveShownLogDataPart' && c.args[2] === true))
    const [tab] = await shownSaves(page)
    const job1 = batch.filter((r) => r.jobId === 'job-1')
    const numbered = (list) => list.map((r, i) => ({ ...r, no: i + 1 }))
    assert.deepEqual(Object.keys(tab), ['job-1'])
    assert.deepEqual(tab['job-1'], numbered(job1).filter((r) => r.data.startsWith('odd')))

    // All jobs: each job's shown records under it, in the order shown.
    await page.getByRole('button', { name: 'All jobs' }).click()
    await settled(page)
    await page.evaluate(() => window.__fake.emit('saveShownLogData'))
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.method === 'App.SaveShownLogDataPart' && c.args[2] === true).length === 2)
    const [, all] = await shownSaves(page)
    const job3 = batch.filter((r) => r.jobId === 'job-3')
    assert.deepEqual(Object.keys(all), ['job-1', 'job-3'])
    assert.deepEqual(all['job-1'], tab['job-1'])
    assert.deepEqual(all['job-3'], numbered(job3).filter((r) => r.data.startsWith('odd')))

    // Nothing shown: nothing to save.
    const before = (await callsOf(page, 'App.SaveShownLogDataPart')).length
    await search.fill('nowhere at all')
    await settled(page)
    await page.evaluate(() => window.__fake.emit('saveShownLogData'))
    await page.waitForTimeout(200)
    assert.equal((await callsOf(page, 'App.SaveShownLogDataPart')).length, before)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('columns and rows', () => {
  it('shows the job and the service in columns of their own in all jobs, and four columns elsewhere', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, [record(1), record(2, { jobId: 'job-2', serviceName: 'mail', functionName: 'Send' }), record(3)])
    const heads = () => page.$$eval('thead th', (ths) => ths.map((th) => th.textContent))
    assert.deepEqual(await heads(), ['#', 'Time', 'Function Name', 'Log'])
    await page.getByRole('button', { name: 'All jobs' }).click()
    await redrawn(page)
    assert.deepEqual(await heads(), ['#', 'Time', 'Job', 'Service', 'Function Name', 'Log'])
    const cells = await page.$$eval('tbody tr.hover-gray', (trs) => trs.map((tr) => [tr.querySelector('th').textContent, ...[...tr.querySelectorAll('td')].map((td) => td.textContent)]))
    assert.deepEqual(cells, [
      ['1', '2023-03-03 14:05:01', 'job-1', 'auth-service', 'Func1', 'message 1'],
      ['1', '2023-03-03 14:05:02', 'job-2', 'mail', 'Send', 'message 2'],
      ['2', '2023-03-03 14:05:03', 'job-1', 'auth-service', 'Func3', 'message 3'],
    ])
    assert.equal(await page.getByRole('separator', { name: 'Resize Job column' }).count(), 1)
    assert.equal(await page.evaluate(() => document.querySelector('.v-table__wrapper').scrollWidth - document.querySelector('.v-table__wrapper').clientWidth), 0)
    await page.getByRole('button', { name: 'All jobs' }).click()
    await redrawn(page)
    assert.deepEqual(await heads(), ['#', 'Time', 'Function Name', 'Log'])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('resizes columns by their edge, with the mouse and the keys, and leaves the log its room', async () => {
    const { page, context, errors } = await open()
    await deliverBatch(page, records(5))
    const width = (name) => page.getByRole('columnheader', { name }).evaluate((th) => Math.round(th.getBoundingClientRect().width))
    const edge = page.getByRole('separator', { name: 'Resize Time column' })
    assert.equal(await edge.getAttribute('aria-valuenow'), '220')
    await edge.focus()
    await page.keyboard.press('ArrowRight')
    await page.keyboard.press('ArrowRight')
    assert.equal(await width(/^Time/), 240)
    await page.keyboard.press('Shift+ArrowLeft')
    assert.equal(await width(/^Time/), 190)
    assert.equal(await edge.getAttribute('aria-valuenow'), '190')

    const fnEdge = page.getByRole('separator', { name: 'Resize Function Name column' })
    const box = await fnEdge.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.move(box.x + 100, box.y + box.height / 2, { steps: 5 })
    await page.mouse.up()
    assert.ok(Math.abs((await width(/^Function Name/)) - 296) <= 2, `${await width(/^Function Name/)}`)
    // As far as it goes: the log keeps 80 pixels.
    await fnEdge.focus()
    await page.keyboard.press('End')
    assert.ok([80, 81].includes(await width(/^Log/)), `${await width(/^Log/)}`)
    assert.equal(await page.evaluate(() => document.querySelector('.v-table__wrapper').scrollWidth - document.querySelector('.v-table__wrapper').clientWidth), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('cuts a long name at its edge, never inside a word, shows the whole on hover, and compacts rows', async () => {
    const { page, context, errors } = await open()
    const long = 'ProcessIncomingRequestBatchAndReplyToEveryone'
    await deliverBatch(page, records(400, (no) => (no === 2 ? { functionName: long, data: `long data ${'x'.repeat(300)} end` } : {})))
    await page.getByRole('button', { name: 'Follow' }).click()
    await page.locator('.v-table__wrapper').evaluate((w) => (w.scrollTop = 0))
    await redrawn(page)
    const heights = () => page.$$eval('tbody tr.hover-gray', (trs) => trs.slice(0, 3).map((tr) => Math.round(tr.getBoundingClientRect().height)))
    const [one, two] = await heights()
    assert.equal(two, one)
    // The title comes once the pointer rests on the cell.
    const titleOf = async (cell) => {
      await cell.hover()
      await page.waitForTimeout(300)
      return cell.getAttribute('title')
    }
    assert.equal(await titleOf(row(page, 2).locator('td.function-cell')), long)
    assert.equal(await titleOf(row(page, 2).locator('td.ellipsis')), `long data ${'x'.repeat(300)} end`)
    // A cell that shows all it holds needs no title.
    assert.equal(await titleOf(row(page, 3).locator('td.function-cell')), null)

    const compact = page.getByRole('button', { name: 'Compact rows' })
    await compact.click()
    await nextFrame(page)
    assert.equal(await pressed(page, 'Compact rows'), true)
    const small = (await heights())[0]
    assert.ok(small < one && small <= 30, `${small} of ${one}`)
    // The rows drawn still stand where the scroll bar says: the last one at
    // the end, the middle one in the middle.
    await page.locator('.v-table__wrapper').evaluate((w) => (w.scrollTop = w.scrollHeight))
    await redrawn(page)
    const nos = (await rowsOf(page)).map((r) => r.no)
    assert.equal(nos.at(-1), 400)
    assert.ok(Math.abs((await placeInView(page, 400)) - 1) < 0.1)
    await page.locator('.v-table__wrapper').evaluate((w) => (w.scrollTop = (w.scrollHeight - w.clientHeight) / 2))
    await redrawn(page)
    const middle = (await rowsOf(page)).map((r) => r.no)
    assert.ok(middle.some((no) => Math.abs(no - 200) < 20), middle.join(' '))
    await compact.click()
    await nextFrame(page)
    assert.equal((await heights())[0], one)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('many jobs', () => {
  it('scrolls the tab strip by named arrows and switches jobs by a list that filters as you type', async () => {
    const { page, context, errors } = await open()
    const jobs = Array.from({ length: 40 }, (_, i) => `job-${String(i + 1).padStart(2, '0')}`)
    await deliverBatch(
      page,
      jobs.flatMap((jobId, i) => Array.from({ length: i + 1 }, (_, k) => record(k + 1, { jobId, level: jobId === 'job-27' && k === 0 ? 'Error' : 'Info' }))),
    )
    const right = page.getByRole('button', { name: 'Scroll tabs right' })
    await right.waitFor()
    assert.equal(await page.getByRole('button', { name: 'Scroll tabs left' }).count(), 1)
    // A visible glyph, white on a blue dark enough to read.
    const glyph = await right.evaluate((e) => {
      const svg = e.querySelector('svg')
      const box = svg.getBoundingClientRect()
      return [box.width > 10 && box.height > 10, getComputedStyle(e).color, getComputedStyle(e).backgroundColor]
    })
    assert.deepEqual(glyph, [true, 'rgb(255, 255, 255)', 'rgb(41, 98, 255)'])
    const firstTab = () => page.getByRole('tab', { name: 'job-01' }).evaluate((t) => Math.round(t.getBoundingClientRect().left))
    const before = await firstTab()
    await right.focus()
    await page.keyboard.press('Enter')
    await page.waitForTimeout(400)
    assert.ok((await firstTab()) < before - 100, `${before} -> ${await firstTab()}`)

    // Ctrl+K and the button open the switcher.
    await page.locator('.v-table__wrapper').focus()
    await page.keyboard.press('Control+k')
    const dialog = page.getByRole('dialog', { name: 'Switch job' })
    await dialog.waitFor()
    const field = dialog.getByRole('combobox', { name: 'Find a job' })
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Find a job')
    const options = dialog.getByRole('option')
    assert.equal(await options.count(), 40)
    await field.pressSequentially('2')
    assert.deepEqual(await options.locator('.job-option-name').allTextContents(), ['job-02', 'job-12', 'job-20', 'job-21', 'job-22', 'job-23', 'job-24', 'job-25', 'job-26', 'job-27', 'job-28', 'job-29', 'job-32'])
    await field.pressSequentially('7')
    assert.deepEqual(await options.allInnerTexts().then((t) => t.map((s) => s.replace(/\s+/g, ' ').trim())), ['job-27 27 1'])
    await page.screenshot({ path: path.join(artifactsDir, 'table-job-switcher.png') })
    await field.press('Enter')
    await dialog.waitFor({ state: 'detached' })
    await redrawn(page)
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['job-27'])
    assert.equal(await countText(page), '27 of 27')
    assert.ok(await page.getByRole('tab', { name: 'job-27' }).isVisible())

    // The button; arrows choose, Escape closes without a change.
    await page.getByRole('button', { name: 'Switch job' }).click()
    await dialog.waitFor()
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Find a job')
    await page.keyboard.press('ArrowDown')
    assert.equal(await dialog.getByRole('option', { selected: true }).innerText().then((t) => t.split(/\s/)[0]), 'job-02')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.deepEqual(await page.locator('.v-tab--selected').allTextContents().then((t) => t.map((s) => s.trim())), ['job-27'])
    assert.deepEqual(errors, [])
    await context.close()
  })
})
