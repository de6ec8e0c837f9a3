// The record view (the dialog a row opens) and the sign-in keys, in the
// built page in Debian's Chromium with the fake bridge of harness.js.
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

// The table redraws once a frame, and while batches stream in no sooner than
// 100 ms after its last redraw.
const redrawn = async (page) => {
  await page.waitForTimeout(120)
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())))
}

const deliverBatch = async (page, batch) => {
  await page.evaluate((b) => window.__fake.deliver(b, { source: 'tcp:1', continues: false }), batch)
  await redrawn(page)
}

const callsOf = (page, method) =>
  page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method)

// Signed in, with these records in the table.
const viewWith = async (batch, options) => {
  const opened = await openPage(browser, server.url, options)
  await signIn(opened.page)
  await deliverBatch(opened.page, batch)
  return opened
}

const dialogOf = (page) => page.locator('.v-dialog .v-card')
const messageOf = (page) => page.getByRole('region', { name: 'Message' })
const rowsOf = (page) => page.locator('tbody tr.hover-gray')
const openRow = async (page, index) => {
  await rowsOf(page).nth(index).click()
  await dialogOf(page).waitFor()
}
// The dialog grows and fades in: a picture waits for that to end.
const settled = (page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.target?.closest?.('.v-overlay') && a.effect.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished),
    ),
  )
const titleOf = (page) => dialogOf(page).locator('.v-toolbar-title').innerText()
const selectedNo = (page) => page.locator('tbody tr[aria-selected="true"] th').textContent()

const stackTrace = [
  'Exception in thread "main" java.lang.IllegalStateException: config missing',
  '\tat com.example.config.Loader.read(Loader.java:42)',
  '\tat com.example.config.Loader.load(Loader.java:17)',
  '\tat com.example.Main.main(Main.java:9)',
  'Caused by: java.io.FileNotFoundException: /etc/app/app.conf (No such file or directory)',
  '\tat java.base/java.io.FileInputStream.open0(Native Method)',
  '\t... 3 more',
  '    indented   by   spaces',
].join('\n')

describe('record view', () => {
  it('shows a stack trace as it came, in a monospace face, under the fields', async () => {
    const longWord = 'x'.repeat(400)
    const data = `${stackTrace}\n${longWord}`
    const { page, context, errors } = await viewWith([
      record(1),
      record(2, { level: 'Error', serviceName: 'config-service', time: '2023-03-03 14:05:09', functionName: 'ReadConfig', data }),
    ])
    await openRow(page, 1)
    assert.equal(await titleOf(page), '2. [2023-03-03 14:05:09] ReadConfig')
    const message = messageOf(page)
    // innerText is the text as laid out: line breaks, tabs and runs of
    // spaces are there only when the view keeps them.
    assert.equal(await message.innerText(), data)
    const look = await message.evaluate((e) => {
      const probe = (text) => {
        const span = document.createElement('span')
        span.textContent = text
        e.appendChild(span)
        const width = span.getBoundingClientRect().width
        span.remove()
        return width
      }
      return { narrow: probe('iiiiiiiiii'), wide: probe('MMMMMMMMMM'), overflow: e.scrollWidth - e.clientWidth }
    })
    assert.equal(look.narrow, look.wide, 'every character is as wide as any other')
    assert.equal(look.overflow, 0, 'a long word wraps inside the view')
    const fields = await dialogOf(page)
      .getByRole('definition')
      .evaluateAll((dds) => dds.map((dd) => [dd.previousElementSibling.textContent, dd.textContent]))
    assert.deepEqual(fields, [
      ['Level', 'Error'],
      ['Job', 'job-1'],
      ['Service', 'config-service'],
      ['Time', '2023-03-03 14:05:09'],
      ['Function', 'ReadConfig'],
    ])
    // Not JSON: nothing to switch between.
    assert.equal(await page.getByRole('button', { name: 'Raw' }).count(), 0)
    await settled(page)
    await page.screenshot({ path: path.join(artifactsDir, 'record-view-stack.png') })
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('shows a JSON message laid out, and as it came with Raw', async () => {
    // The id does not survive a number's round trip: it must read as sent.
    const raw = ' {"user":"kim","id":12345678901234567890,"roles":["admin","ops"],"meta":{"ip":"10.0.0.7","tries":[]}}'
    const pretty = [
      '{',
      '  "user": "kim",',
      '  "id": 12345678901234567890,',
      '  "roles": [',
      '    "admin",',
      '    "ops"',
      '  ],',
      '  "meta": {',
      '    "ip": "10.0.0.7",',
      '    "tries": []',
      '  }',
      '}',
    ].join('\n')
    // A JSON text past what the view lays out is shown as text, unparsed.
    const big = JSON.stringify(Array.from({ length: 20000 }, (_, i) => `item-${i}`))
    const { page, context, errors } = await viewWith([record(1, { functionName: 'Handle', data: raw }), record(2, { data: big })])
    await openRow(page, 0)
    const formatted = page.getByRole('button', { name: 'Formatted' })
    const rawButton = page.getByRole('button', { name: 'Raw' })
    assert.equal(await messageOf(page).innerText(), pretty)
    assert.deepEqual([await formatted.getAttribute('aria-pressed'), await rawButton.getAttribute('aria-pressed')], ['true', 'false'])
    await settled(page)
    await page.screenshot({ path: path.join(artifactsDir, 'record-view-json.png') })

    await rawButton.click()
    assert.equal(await messageOf(page).textContent(), raw)
    assert.deepEqual([await formatted.getAttribute('aria-pressed'), await rawButton.getAttribute('aria-pressed')], ['false', 'true'])
    await formatted.click()
    assert.equal(await messageOf(page).innerText(), pretty)

    await page.getByRole('button', { name: 'Next record' }).click()
    assert.equal(await messageOf(page).textContent(), big.slice(0, 100000))
    assert.equal(await rawButton.count(), 0)
    assert.match(await dialogOf(page).locator('.rest-note').innerText(), /more characters are not shown here/)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('shows terminal colours in the row and the dialog, with the codes hidden and matches marked over them', async () => {
    const data = '\x1b[31mERROR\x1b[0m disk \x1b[1;32mok\x1b[0m\x1b[2K\x1b]0;title\x07 \x1b[97;41mend\x1b[m'
    const shown = 'ERROR disk ok end'
    const { page, context, errors } = await viewWith([record(1), record(2, { data }), record(3)])
    // The readable palette's red, green, grey on light red.
    const expected = { ERROR: ['rgb(179, 38, 30)', '400', 'rgba(0, 0, 0, 0)'], ok: ['rgb(37, 107, 42)', '700', 'rgba(0, 0, 0, 0)'], end: ['rgb(66, 66, 66)', '400', 'rgb(255, 221, 224)'] }
    const looks = (root) =>
      root.evaluate((e) =>
        Object.fromEntries(
          [...e.querySelectorAll('span.ansi')].map((s) => {
            const style = getComputedStyle(s)
            return [s.textContent, [style.color, style.fontWeight, style.backgroundColor]]
          }),
        ),
      )
    const cell = rowsOf(page).nth(1).locator('td.ellipsis > span')
    assert.equal(await cell.textContent(), shown)
    assert.deepEqual(await looks(cell), expected)
    // Still one line, as high as a row without colours.
    const heights = await rowsOf(page).evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height))
    assert.equal(heights[1], heights[0])

    await openRow(page, 1)
    assert.equal(await messageOf(page).textContent(), shown)
    assert.deepEqual(await looks(messageOf(page)), expected)
    await page.getByRole('button', { name: 'Close' }).click()
    await dialogOf(page).waitFor({ state: 'hidden' })

    // Matches are found in the text as it reads and keep their colours
    // inside the marks (a match across a colour's edge: see ansi.test.js).
    await page.getByRole('textbox', { name: 'Search' }).fill('error ok')
    await page.waitForTimeout(60)
    await redrawn(page)
    const marks = (root) => root.locator('mark.hit').evaluateAll((ms) => ms.map((m) => [m.textContent, getComputedStyle(m.firstElementChild).color]))
    const marked = [
      ['ERROR', expected.ERROR[0]],
      ['ok', expected.ok[0]],
    ]
    assert.deepEqual(await marks(page.locator('tbody')), marked)
    await openRow(page, 0)
    assert.deepEqual(await marks(messageOf(page)), marked)
    assert.equal(await messageOf(page).textContent(), shown)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('copies the whole record, not only the part it shows', async () => {
    const whole = `${'long line of text\n'.repeat(8000)}\x1b[31mend\x1b[0m`
    const { page, context, errors } = await viewWith([record(1, { data: whole })])
    await openRow(page, 0)
    await page.getByRole('button', { name: 'Copy' }).click()
    await page.getByRole('status').filter({ hasText: 'Copied' }).waitFor()
    const calls = await callsOf(page, 'App.CopyText')
    assert.equal(calls.length, 1)
    assert.ok(calls[0][0] === whole, `copied ${calls[0][0].length} of ${whole.length} characters`)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('steps through the rows with Up, Down and the buttons, moving the selection, and stays at the ends', async () => {
    const { page, context, errors } = await viewWith(Array.from({ length: 5 }, (_, i) => record(i + 1)))
    await openRow(page, 1)
    const at = async () => [await titleOf(page), await messageOf(page).textContent(), await selectedNo(page)]
    assert.deepEqual(await at(), ['2. [2023-03-03 14:05:02] Func2', 'message 2', '2'])
    await page.keyboard.press('ArrowDown')
    assert.deepEqual(await at(), ['3. [2023-03-03 14:05:03] Func3', 'message 3', '3'])
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('ArrowUp')
    assert.deepEqual(await at(), ['1. [2023-03-03 14:05:01] Func1', 'message 1', '1'])
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Next record' }).click()
    assert.deepEqual(await at(), ['5. [2023-03-03 14:05:05] Func5', 'message 5', '5'])
    await page.getByRole('button', { name: 'Previous record' }).click()
    assert.deepEqual(await at(), ['4. [2023-03-03 14:05:04] Func4', 'message 4', '4'])
    assert.ok(await dialogOf(page).isVisible())

    // Show in context gives the table back with the record selected.
    await page.getByRole('button', { name: 'Show in context' }).click()
    await dialogOf(page).waitFor({ state: 'hidden' })
    assert.equal(await selectedNo(page), '4')
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('sign-in keys', () => {
  it('signs in with Enter in either field, once while an answer is awaited', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { width: 300, height: 265 })
    const id = page.getByLabel('ID')
    const password = page.getByLabel('Password')
    await id.fill('user')
    await password.fill('pw')
    // An answer that comes when the test says.
    await page.evaluate(() => window.__fake.loginReplies.push(new Promise((resolve) => (window.__answer = resolve))))
    await password.press('Enter')
    await password.press('Enter')
    await id.press('Enter')
    assert.deepEqual(await callsOf(page, 'App.Login'), [['user', 'pw']])
    await page.evaluate(() => window.__answer(false))
    await page.waitForTimeout(50)
    assert.equal(await id.inputValue(), 'user')

    await page.evaluate(() => window.__fake.loginReplies.push(true))
    await id.press('Enter')
    await page.waitForSelector('.v-table')
    assert.deepEqual(await callsOf(page, 'App.Login'), [
      ['user', 'pw'],
      ['user', 'pw'],
    ])
    assert.deepEqual(await callsOf(page, 'App.RunDebugger'), [[]])
    assert.deepEqual(errors, [])
    await context.close()
  })
})
