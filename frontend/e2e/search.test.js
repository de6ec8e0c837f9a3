// The search line and the level bar in the built page, in Debian's Chromium:
// terms, the minimum level, "highlight only" with its keys, the count while
// records stream in, the message of a bad regular expression, the contrast
// of every control, the word about a search carried to another tab, and
// the table's word when nothing matches.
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

const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())))
// While batches stream in the table redraws no sooner than 100 ms after its
// last redraw; a search runs in slices after the keystroke.
const settled = async (page) => {
  await page.waitForTimeout(160)
  await nextFrame(page)
}
const deliver = async (page, records, meta = { source: 'tcp:1', continues: false }) => {
  await page.evaluate(([r, m]) => window.__fake.deliver(r, m), [records, meta])
  await settled(page)
}

async function openWith(records, options) {
  const opened = await openPage(browser, server.url, options)
  await signIn(opened.page)
  if (records.length > 0) await deliver(opened.page, records)
  return opened
}

const search = (page) => page.getByRole('textbox', { name: 'Search' })
const typeSearch = async (page, text) => {
  await search(page).fill(text)
  await settled(page)
}
const toggle = (page, name) => page.getByRole('button', { name, exact: true })
const pressed = async (page, name) => (await toggle(page, name).getAttribute('aria-pressed')) === 'true'
const countText = (page) => page.locator('.filter-count').textContent()
// The rows as [number, log text].
const rowsOf = (page) =>
  page.$$eval('tbody tr.hover-gray', (trs) => trs.map((tr) => [Number(tr.querySelector('th').textContent), tr.querySelector('td.ellipsis').textContent.trim()]))
const numbersOf = async (page) => (await rowsOf(page)).map(([no]) => no)
const marksOf = (page) => page.locator('tbody mark.hit').allTextContents()
const selectedNo = () => document.querySelector('tbody tr[aria-selected="true"] th')?.textContent.trim() ?? null

describe('Search terms', () => {
  it('shows records that hold every term in any order, leaves out -terms, keeps "quoted text" whole and marks each term', async () => {
    const { page, context, errors } = await openWith([
      record(1, { data: 'timeout after an ERROR' }),
      record(2, { data: 'error only' }),
      record(3, { data: 'Error: connection reset by peer' }),
      record(4, { data: 'reset the connection, error' }),
      record(5, { data: 'error, will retry', functionName: 'Timeout' }),
      record(6, { data: 'timeout only' }),
    ])
    await typeSearch(page, 'timeout error')
    assert.deepEqual(await numbersOf(page), [1, 5])
    assert.equal(await countText(page), '2 of 6')
    assert.deepEqual(await marksOf(page), ['timeout', 'ERROR', 'error'])

    await typeSearch(page, 'error -retry -TIMEOUT')
    assert.deepEqual(await numbersOf(page), [2, 3, 4])

    await typeSearch(page, '"connection reset" error')
    assert.deepEqual(await numbersOf(page), [3])
    assert.deepEqual(await marksOf(page), ['Error', 'connection reset'])
    await typeSearch(page, 'connection reset error')
    assert.deepEqual(await numbersOf(page), [3, 4])

    // The regex toggle reads the whole text as one expression.
    await toggle(page, 'Regular expression').click()
    await settled(page)
    assert.deepEqual(await numbersOf(page), [])
    await typeSearch(page, 'reset.*error')
    assert.deepEqual(await numbersOf(page), [4])
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('Minimum level', () => {
  it('hides the records below it, those without a level too, together with the toggles', async () => {
    const levels = ['Alert', 'Panic', 'Error', 'Warn', 'Notice', 'Info', 'Debug', '']
    const { page, context, errors } = await openWith(levels.map((level, i) => record(i + 1, { level })))
    const minimum = page.getByRole('combobox', { name: 'Minimum level' })
    assert.equal(await minimum.inputValue(), '')
    assert.deepEqual(await minimum.locator('option').allTextContents(), [
      'All levels',
      'Debug and above',
      'Info and above',
      'Notice and above',
      'Warn and above',
      'Error and above',
      'Panic and above',
      'Alert only',
    ])
    await minimum.selectOption({ label: 'Debug and above' })
    await settled(page)
    assert.deepEqual(await numbersOf(page), [1, 2, 3, 4, 5, 6, 7])
    await minimum.selectOption({ label: 'Warn and above' })
    await settled(page)
    assert.deepEqual(await numbersOf(page), [1, 2, 3, 4])
    // The toggles of the levels below are out of use; the others still hide.
    for (const name of ['Notice', 'Info', 'Debug', 'No level']) assert.equal(await toggle(page, name).isDisabled(), true, name)
    await toggle(page, 'Panic').click()
    await settled(page)
    assert.deepEqual(await numbersOf(page), [1, 3, 4])
    await typeSearch(page, 'message -3')
    assert.deepEqual(await numbersOf(page), [1, 4])
    await minimum.selectOption({ label: 'All levels' })
    await settled(page)
    assert.deepEqual(await numbersOf(page), [1, 4, 5, 6, 7, 8])
    assert.equal(await toggle(page, 'Debug').isDisabled(), false)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('Highlight only', () => {
  it('marks the matches without hiding a row; F3, Shift+F3, Enter and Shift+Enter go to the next and previous', async () => {
    const batch = Array.from({ length: 120 }, (_, i) => record(i + 1, { data: [3, 50, 97].includes(i + 1) ? `found the needle at ${i + 1}` : `hay ${i + 1}` }))
    const { page, context, errors } = await openWith(batch)
    await toggle(page, 'Highlight only').click()
    await typeSearch(page, 'needle')
    assert.equal(await pressed(page, 'Highlight only'), true)
    assert.equal(await countText(page), '3 matches')
    // Every row stays: following, the last ones are in view.
    assert.deepEqual((await numbersOf(page)).slice(-2), [119, 120])
    assert.equal(await page.locator('tbody tr.hover-gray').count() > 10, true)

    const inView = () =>
      page.evaluate(() => {
        const row = document.querySelector('tbody tr[aria-selected="true"]')
        const box = document.querySelector('.v-table__wrapper').getBoundingClientRect()
        const head = document.querySelector('thead th').getBoundingClientRect()
        const r = row.getBoundingClientRect()
        return r.top >= head.bottom - 1 && r.bottom <= box.bottom + 1
      })
    const stepsTo = async (key, no, count) => {
      await page.keyboard.press(key)
      await nextFrame(page)
      assert.equal(await page.evaluate(selectedNo), String(no), `${key} to ${no}`)
      assert.equal(await inView(), true, `${key}: row ${no} in view`)
      assert.equal(await countText(page), count)
    }
    // F3 anywhere: here the table has the focus.
    await page.locator('.v-table__wrapper').focus()
    await stepsTo('F3', 3, '1 of 3 matches')
    await stepsTo('F3', 50, '2 of 3 matches')
    await stepsTo('F3', 97, '3 of 3 matches')
    await stepsTo('F3', 3, '1 of 3 matches')
    await stepsTo('Shift+F3', 97, '3 of 3 matches')
    assert.deepEqual(await page.locator('tbody tr[aria-selected="true"] mark.hit').allTextContents(), ['needle'])
    await page.screenshot({ path: path.join(artifactsDir, 'search-highlight.png') })
    // Enter and Shift+Enter in the field.
    await search(page).focus()
    await stepsTo('Enter', 3, '1 of 3 matches')
    await stepsTo('Enter', 50, '2 of 3 matches')
    await stepsTo('Shift+Enter', 3, '1 of 3 matches')
    assert.equal(await search(page).evaluate((i) => document.activeElement === i), true)

    // Records that come later count and are stepped to; a text that matches
    // none leaves every row and steps nowhere.
    await deliver(page, [record(121, { data: 'needle late' })])
    assert.equal(await countText(page), '1 of 4 matches')
    await stepsTo('Shift+F3', 121, '4 of 4 matches')
    await typeSearch(page, 'nothing like it')
    assert.equal(await countText(page), '0 matches')
    await page.keyboard.press('F3')
    assert.equal(await page.evaluate(selectedNo), '121')
    assert.equal(await page.getByRole('status').filter({ hasText: 'No records match' }).count(), 0)

    // Off again: the matching rows only, stepped through one by one.
    await typeSearch(page, 'needle')
    await toggle(page, 'Highlight only').click()
    await settled(page)
    assert.deepEqual(await numbersOf(page), [3, 50, 97, 121])
    assert.equal(await countText(page), '4 of 121')
    await page.locator('.v-table__wrapper').focus()
    await page.keyboard.press('F3')
    assert.equal(await page.evaluate(selectedNo), '3')
    await page.keyboard.press('F3')
    assert.equal(await page.evaluate(selectedNo), '50')
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('Count', () => {
  it('never shows more rows than records while records stream in between frames', async () => {
    const { page, context, errors } = await openWith([])
    // Batches every few milliseconds, many between two frames, while the
    // table follows; every text the count shows is kept.
    const stream = (from, to) =>
      page.evaluate(
        ([first, last]) =>
          new Promise((resolve) => {
            const counter = document.querySelector('.filter-count')
            const seen = []
            const observer = new MutationObserver(() => seen.push(counter.textContent))
            observer.observe(counter, { childList: true, characterData: true, subtree: true })
            let no = first
            const timer = setInterval(() => {
              const batch = []
              for (let k = 0; k < 25 && no <= last; k++, no++) {
                batch.push({ level: 'Info', jobId: 'job-1', serviceName: 's', time: '2023-03-03 14:05:09', functionName: 'f', data: no % 2 ? `hit ${no}` : `miss ${no}` })
              }
              window.__fake.deliver(batch, { source: 'tcp:1', continues: false })
              if (no > last) {
                clearInterval(timer)
                setTimeout(() => {
                  observer.disconnect()
                  resolve([...seen, counter.textContent])
                }, 400)
              }
            }, 3)
          }),
        [from, to],
      )
    const over = (texts) =>
      texts.filter((t) => {
        const [shown, total] = t.split(' of ').map((n) => Number(n.replaceAll(',', '')))
        return !(shown <= total)
      })
    const plain = await stream(1, 3000)
    assert.deepEqual(over(plain), [])
    assert.equal(plain.at(-1), '3,000 of 3,000')
    await typeSearch(page, 'hit')
    const filtered = await stream(3001, 6000)
    assert.deepEqual(over(filtered), [])
    assert.equal(filtered.at(-1), '3,000 of 6,000')
    assert.ok(plain.length + filtered.length > 10, `only ${plain.length + filtered.length} counts seen`)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

// The contrast ratio (WCAG 2) of an element's text against what lies behind
// it: its own background, or the first ancestor's that is opaque, with
// translucent ones laid over it in turn, on the white page.
function contrastOf(element) {
  const parse = (color) => {
    const [r, g, b, a = 1] = color
      .match(/\(([^)]*)\)/)[1]
      .split(/[\s,/]+/)
      .filter(Boolean)
      .map(Number)
    return [r, g, b, a]
  }
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)]
  const layers = []
  let opacity = 1
  for (let e = element; e !== null; e = e.parentElement) {
    const style = getComputedStyle(e)
    opacity *= Number(style.opacity)
    const c = parse(style.backgroundColor)
    if (c[3] > 0) layers.push(c)
    if (c[3] === 1) break
  }
  let back = [255, 255, 255]
  for (const c of layers.reverse()) back = over(c, back)
  const [r, g, b, a] = parse(getComputedStyle(element).color)
  const fore = over([r, g, b, a * opacity], back)
  const luminance = (rgb) => {
    const [R, G, B] = rgb.map((v) => {
      const s = v / 255
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * R + 0.7152 * G + 0.0722 * B
  }
  const [hi, lo] = [luminance(fore), luminance(back)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

describe('The search line and the level bar', () => {
  it('say what is wrong with a regular expression under the field, readable, with ".*" in line', async () => {
    const { page, context, errors } = await openWith([record(1), record(2, { data: 'needle' })])
    const boxes = () =>
      page.evaluate(() => {
        const box = (e) => e.getBoundingClientRect().toJSON()
        return { field: box(document.querySelector('.search-field .v-field')), regex: box(document.querySelector('[aria-label="Regular expression"]')) }
      })
    const middle = (b) => b.top + b.height / 2
    const before = await boxes()
    assert.ok(Math.abs(middle(before.regex) - middle(before.field)) <= 1, JSON.stringify(before))
    await toggle(page, 'Regular expression').click()
    await typeSearch(page, 'need(le')
    const message = page.getByRole('alert')
    assert.match(await message.textContent(), /^Invalid regular expression: .*need\(le.*: Unterminated group$/)
    assert.equal(await search(page).getAttribute('aria-invalid'), 'true')
    assert.equal(await search(page).getAttribute('aria-describedby'), await message.getAttribute('id'))
    // The toggle stays where it was, beside the field, which keeps its height.
    const during = await boxes()
    assert.deepEqual(during, before)
    await page.evaluate(`window.contrastOf = ${contrastOf}`)
    const seen = await message.evaluate((m) => {
      const box = m.getBoundingClientRect()
      const ratio = window.contrastOf(m)
      // Every corner of it is its own, not under the table's header or cut off.
      const corners = [
        [box.left + 2, box.top + 2],
        [box.right - 2, box.top + 2],
        [box.left + 2, box.bottom - 2],
        [box.right - 2, box.bottom - 2],
      ]
      return {
        ratio,
        onTop: corners.every(([x, y]) => m.contains(document.elementFromPoint(x, y))),
        inside: box.left >= 0 && box.right <= innerWidth && box.height > 0,
        whole: m.scrollWidth <= m.clientWidth && m.scrollHeight <= m.clientHeight,
      }
    })
    assert.ok(seen.ratio >= 4.5, `message contrast ${seen.ratio.toFixed(2)}`)
    assert.deepEqual({ ...seen, ratio: true }, { ratio: true, onTop: true, inside: true, whole: true })
    await typeSearch(page, 'need(le)')
    assert.equal(await page.getByRole('alert').count(), 0)
    assert.equal(await search(page).getAttribute('aria-invalid'), null)
    assert.deepEqual(await numbersOf(page), [2])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('has every control read at 4.5:1 or better, pressed and not', async () => {
    const levels = ['Alert', 'Panic', 'Error', 'Warn', 'Notice', 'Info', 'Debug', '']
    const { page, context, errors } = await openWith(levels.map((level, i) => record(i + 1, { level, data: `needle ${i}` })))
    await typeSearch(page, 'needle')
    await page.evaluate(`window.contrastOf = ${contrastOf}`)
    const measure = () =>
      page.evaluate(() => {
        const ratio = window.contrastOf
        const controls = [...document.querySelectorAll('.find-line button, .level-bar button, .level-bar select, .filter-count')]
        // A select shows its chosen option's text in its own colours.
        const hasText = (e) => e.tagName === 'SELECT' || [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
        const texts = (c) => [c, ...(c.tagName === 'SELECT' ? [] : c.querySelectorAll('*'))].filter(hasText)
        return controls.flatMap((c) =>
          texts(c).map((e) => [`${c.getAttribute('aria-label') ?? c.className} ${c.getAttribute('aria-pressed') ?? ''} "${e.textContent.trim()}"`, Math.round(ratio(e) * 100) / 100]),
        )
      })
    const names = ['Regular expression', 'Highlight only', 'All jobs', 'Follow', ...levels.map((l) => l || 'No level')]
    const results = [...(await measure())]
    for (const name of names) await toggle(page, name).click()
    await page.mouse.move(450, 500)
    await settled(page)
    for (const name of names) assert.equal(await pressed(page, name), !['Follow', ...levels.map((l) => l || 'No level')].includes(name), name)
    results.push(...(await measure()))
    // Every control was seen in both states.
    assert.equal(results.length, 2 * (names.length + levels.length + 2))
    const poor = results.filter(([, ratio]) => ratio < 4.5)
    assert.deepEqual(poor, [])
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('says for a while, under the field, that a search came along to another tab', async () => {
    const { page, context, errors } = await openWith([record(1, { data: 'needle one' }), record(1, { jobId: 'job-2', data: 'needle two' }), record(2, { jobId: 'job-2' })])
    const note = page.getByRole('status').filter({ hasText: 'carried over' })
    await page.getByRole('tab', { name: 'job-2' }).click()
    await settled(page)
    assert.equal(await note.count(), 0)
    await typeSearch(page, 'needle')
    await page.getByRole('tab', { name: 'job-1' }).click()
    await settled(page)
    assert.equal(await note.textContent(), 'Search carried over from job-2')
    assert.equal(await note.isVisible(), true)
    assert.deepEqual(await rowsOf(page), [[1, 'needle one']])
    // A change of the search ends it.
    await typeSearch(page, 'needle o')
    assert.equal(await note.count(), 0)
    await page.keyboard.press('Control+PageDown')
    await settled(page)
    assert.equal(await note.textContent(), 'Search carried over from job-1')
    // With every job in view, a tab shows the same rows: nothing to say.
    await typeSearch(page, 'needle')
    await toggle(page, 'All jobs').click()
    await page.getByRole('tab', { name: 'job-1' }).click()
    await settled(page)
    assert.equal(await note.count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('says "No records match" in the table when a filter hides every row', async () => {
    const { page, context, errors } = await openWith([])
    const none = page.locator('.v-table').getByRole('status').filter({ hasText: 'No records match' })
    await typeSearch(page, 'zzz')
    // No records at all is not a filter hiding them.
    assert.equal(await none.count(), 0)
    await deliver(page, [record(1), record(2, { level: 'Debug' })])
    assert.equal(await none.isVisible(), true)
    assert.equal(await countText(page), '0 of 2')
    await typeSearch(page, 'message')
    assert.equal(await none.count(), 0)
    await page.getByRole('combobox', { name: 'Minimum level' }).selectOption({ label: 'Error and above' })
    await settled(page)
    assert.equal(await none.isVisible(), true)
    assert.deepEqual(await numbersOf(page), [])
    assert.deepEqual(errors, [])
    await context.close()
  })
})
