// File > Open Session… in the built page, in Debian's Chromium: the list of
// stored sessions, opening and deleting one, and what the program says about
// storing records on disk.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchChromium, openPage, serveDist, signIn } from './harness.js'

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

// The program's answers to the session calls: a list of `sessions` that a
// delete shortens, and `opened` for an open.
async function answerSessions(page, sessions, opened) {
  await page.evaluate(
    ([list, result]) => {
      const call = window.lumaxo.call
      window.lumaxo.call = (method, ...args) => {
        if (method === 'App.ListSessions') {
          window.__fake.calls.push({ method, args })
          return Promise.resolve(list)
        }
        if (method === 'App.DeleteSession') {
          window.__fake.calls.push({ method, args })
          list = list.filter((s) => s.id !== args[0])
          return Promise.resolve(null)
        }
        if (method === 'App.OpenSession') {
          window.__fake.calls.push({ method, args })
          return Promise.resolve(result)
        }
        return call(method, ...args)
      }
    },
    [sessions, opened],
  )
}

const day = Date.UTC(2026, 11, 15, 9, 0, 0)
const sessions = [
  { id: '20261216-090000-7', name: '', started: day + 86400000, ended: 0, records: 12, bytes: 4096, current: true },
  { id: '20261215-090000-5', name: '', started: day, ended: day + 3600000, records: 1234567, bytes: 98765432, current: false },
  { id: '20261214-090000-3', name: '', started: day - 86400000, ended: 0, records: 40, bytes: 2048, current: false },
]

const calls = (page, method) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method)

describe('Open Session', () => {
  it('lists the stored sessions, opens one and deletes one, never the current one', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    await answerSessions(page, sessions, { batches: 3, skipped: ['seg-000002.lxs: batch 7 does not match its checksum (4,128 bytes skipped)'] })
    await page.evaluate(() => window.__fake.emit('openSession'))
    const table = page.getByRole('table', { name: 'Stored sessions' })
    await table.waitFor()
    const rows = table.getByRole('row')
    assert.equal(await rows.count(), 4)
    assert.match(await rows.nth(1).innerText(), /now \(current\)/)
    assert.match(await rows.nth(2).innerText(), /1,234,567\s+98\.8 MB/)
    assert.match(await rows.nth(3).innerText(), /did not end cleanly/)
    // The current session has neither button.
    assert.equal(await rows.nth(1).getByRole('button').count(), 0)

    const deletes = page.getByRole('button', { name: /^Delete the session started / })
    assert.equal(await deletes.count(), 2)
    await deletes.last().click()
    await page.waitForFunction(() => document.querySelectorAll('.sessions-table tbody tr').length === 2)
    assert.deepEqual(await calls(page, 'App.DeleteSession'), [['20261214-090000-3']])

    await page.getByRole('button', { name: /^Open the session started / }).click()
    await table.waitFor({ state: 'detached' })
    assert.deepEqual(await calls(page, 'App.OpenSession'), [['20261215-090000-5']])
    // What could not be read is told.
    const notice = page.getByRole('status').filter({ hasText: 'could not be read' })
    await notice.waitFor()
    assert.match(await notice.innerText(), /batch 7 does not match its checksum/)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('says when storing pauses and when it resumes', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    await signIn(page)
    await page.evaluate(() => window.__fake.emit('storeNotice', { paused: true, why: 'the disk is full (/x/seg-000001.lxs)', unstored: 0 }))
    const notice = page.getByRole('status').filter({ hasText: 'not being stored' })
    await notice.waitFor()
    assert.match(await notice.innerText(), /the disk is full/)
    await page.evaluate(() => window.__fake.emit('storeNotice', { paused: false, why: '', unstored: 3 }))
    await page.getByRole('status').filter({ hasText: 'resumed; 3 record batches' }).waitFor()
    assert.deepEqual(errors, [])
    await context.close()
  })
})
