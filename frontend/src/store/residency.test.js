import { describe, expect, it } from 'vitest'
import { createJobStore, keepTexts, movePage, resetLogData, saveAllSources, storedCount, takeSummaries } from './jobStore.js'
import { currentItems, searchProgress, setFilter } from './jobView.js'
import { sendInParts } from './saveParts.js'
import { parseTerms } from './logFilter.js'
import { searchCases } from './searchCases.js'
import { writeByteBatch } from '../../test-support/byteBatchWriter.js'
import { summarize } from '../../test-support/batchSummary.js'
import { deliverBytesTo } from '../../test-support/storeDelivery.js'

const stored = 2
const again = 1

// Plays the program's side: every batch it sends is kept under its number,
// and a fetch sends the asked ones again a moment later, as batches flagged
// "again". `lose` names numbers it cannot send.
// `match` answers which records of kept batches match a plain query, as the
// program does, by a plain reading of each record (an oracle of its own).
function program(state, { lose = new Set() } = {}) {
  const kept = [null]
  const sent = [null]
  const asked = []
  const matched = []
  return {
    kept,
    asked,
    matched,
    send(records, meta) {
      const bytes = writeByteBatch(records, meta)
      kept.push(bytes)
      sent.push({ records, continues: meta.continues })
      return deliverBytesTo(state, bytes, { number: kept.length - 1, flags: stored })
    },
    match(numbers, { include, exclude, hidden, minLevel }) {
      matched.push(...numbers)
      const fold = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase())
      const holds = (r, term) => fold(r.data).includes(fold(term)) || fold(r.functionName).includes(fold(term))
      const rank = (level) => ['Alert', 'Panic', 'Error', 'Warn', 'Notice', 'Info', 'Debug'].indexOf(level)
      const shown = (r) => !hidden.includes(r.level) && (minLevel === '' || (rank(r.level) >= 0 && rank(r.level) <= rank(minLevel)))
      return new Promise((resolve) =>
        setTimeout(() => {
          const hits = []
          const missing = []
          for (const n of numbers) {
            if (lose.has(n) || sent[n] === undefined) {
              missing.push(n)
              continue
            }
            const runs = []
            sent[n].records.forEach((r, i) => {
              if (i === 0 && sent[n].continues) return
              if (!shown(r) || !include.every((t) => holds(r, t)) || exclude.some((t) => holds(r, t))) return
              const last = runs.at(-1)
              if (last !== undefined && last[0] + last[1] === i) last[1]++
              else runs.push([i, 1])
            })
            hits.push([n, runs])
          }
          resolve({ hits, missing })
        }, 0),
      )
    },
    fetch(numbers) {
      asked.push(...numbers)
      return new Promise((resolve) =>
        setTimeout(() => {
          const missing = []
          for (const n of numbers) {
            if (lose.has(n) || kept[n] === undefined) missing.push(n)
            else deliverBytesTo(state, kept[n], { number: n, flags: stored | again })
          }
          resolve({ sent: numbers.length - missing.length, missing })
        }, 0),
      )
    },
  }
}

const levels = ['Info', 'Error', 'Debug', 'Warn']
const rec = (jobId, data, level = 'Info', functionName = 'fn') => ({ level, jobId, serviceName: `svc-${jobId}`, time: '2026-12-16 10:00:00', functionName, data })

// Twenty batches from two sources: jobs a and b interleaved within batches
// (so a job's records of a batch have gaps), a continuation across batches.
function stream(send) {
  for (let k = 0; k < 20; k++) {
    const source = k % 2 === 0 ? 'tcp:1' : 'tcp:2'
    const records = []
    if (k === 4) records.push(rec('', ' (continued)', ''))
    for (let i = 0; i < 30; i++) records.push(rec(i % 3 === 0 ? 'b' : 'a', `batch ${k} record ${i} ${'x'.repeat(i)}`, levels[(i + k) % 4]))
    send(records, { source, continues: k === 4 })
  }
}

// Reads every record, waiting for the texts that are not in memory.
async function readAll(list) {
  const out = []
  for (let i = 0; i < list.length; i++) {
    for (let w = list.textsAt(i); w !== null; w = list.textsAt(i)) await w
    out.push(list.at(i))
  }
  return out
}

// Reads every row of a list that has no textsAt (a filter's rows), as the
// table does: a row read while its texts are away asks for them.
async function readRows(items) {
  const out = []
  for (let i = 0; i < items.length; i++) {
    let r = items.at(i)
    while (r.missing === 'loading') {
      await new Promise((resolve) => setTimeout(resolve, 1))
      r = items.at(i)
    }
    out.push(r)
  }
  return out
}

// Advances the shown filter until it has tested every record, as redraws do.
async function searched(state) {
  for (;;) {
    const items = currentItems(state)
    const p = searchProgress(state)
    if (p === null) return items
    await (p.waiting ?? Promise.resolve())
  }
}

function stores({ budget, lose } = {}) {
  const reference = createJobStore()
  stream(program(reference).send)
  const state = createJobStore()
  const p = program(state, { lose })
  keepTexts(state, { budget, fetch: (n) => p.fetch(n) })
  stream(p.send)
  return { reference, state, p }
}

describe('the page keeps a bounded window of texts', () => {
  it('lets old batches go past its budget and keeps every count, number and record', async () => {
    const { reference, state, p } = stores({ budget: 6000 })
    expect(state.residency.dropped).toBeGreaterThan(10)
    expect(state.residency.bytes).toBeLessThanOrEqual(6000 + 2 * 3000)
    // What the tabs, counts and badges say is that of every record.
    expect(state.tabList).toEqual(reference.tabList)
    expect(storedCount(state)).toBe(storedCount(reference))
    expect(state.all.length).toBe(reference.all.length)
    for (const id of reference.tabList) {
      expect(state.logData[id].length).toBe(reference.logData[id].length)
      expect([...state.logData[id].levelCounts]).toEqual([...reference.logData[id].levelCounts])
    }
    expect(state.badges).toEqual(reference.badges)
    // A dropped record reads as loading, with its own number, and is asked
    // for by its batch's number.
    const first = state.all.at(0)
    expect(first).toMatchObject({ missing: 'loading', no: 1, jobId: reference.all.at(0).jobId })
    expect(state.all.slice().map((r) => [r.jobId, r.no])).toEqual(reference.all.slice().map((r) => [r.jobId, r.no]))
    // (Back once the program's reply is in; the time that takes varies.)
    for (let waited = 0; state.all.at(0).missing !== undefined && waited < 2000; waited++) await new Promise((r) => setTimeout(r, 1))
    expect(p.asked).toContain(1)
    expect(state.all.at(0)).toEqual(reference.all.at(0))
    // Every record comes back equal, the continued one included, in any
    // order of reading; the window stays bounded meanwhile.
    for (const id of ['b', 'a']) expect(await readAll(state.logData[id])).toEqual(reference.logData[id].slice())
    expect(state.residency.refilled).toBeGreaterThan(10)
    expect(state.residency.bytes).toBeLessThanOrEqual(6000 + 40 * 3000)
    // The tab's service name needs no texts.
    movePage(state, 1, 'b')
    expect(state.currentServiceName).toBe('svc-b')
  })

  it('never lets the last batch of a source go: the next continuation joins it', () => {
    const { state } = stores({ budget: 0 })
    const held = new Set(state.all.segments.map((s) => s.batch).filter((b) => b.resident))
    const lasts = new Set([...state.lastBySource.values()].map(([list, index]) => list.locate(index)[0].batch))
    for (const b of lasts) expect(b.resident).toBe(true)
    // And the one read last, which a reader may go on with.
    expect(held.size).toBeLessThanOrEqual(lasts.size + 1)
  })

  it('saves every record, waiting for those on disk, and fails a save whose records cannot come back', async () => {
    const collect = async (state) => {
      const got = []
      await sendInParts(saveAllSources(state), async ([jobId, part]) => got.push(...part.map((r) => [jobId, r])), { pause: async () => {} })
      return got
    }
    const { reference, state } = stores({ budget: 6000 })
    expect(await collect(state)).toEqual(await collect(reference))
    const lossy = stores({ budget: 6000, lose: new Set([3]) })
    await expect(collect(lossy.state)).rejects.toThrow(/could not send/)
    expect(lossy.state.all.at(lossy.state.all.segmentEnds[1])).toMatchObject({ missing: 'lost' })
  })

  it('a reset starts a new window: batches sent again for the old one are not taken', async () => {
    const { state, p } = stores({ budget: 6000 })
    const old = state.residency
    state.all.at(0)
    resetLogData(state)
    expect(old.fetch).toBeNull()
    p.kept.length = 1
    p.send([rec('c', 'new')], { source: 'tcp:1', continues: false })
    await new Promise((r) => setTimeout(r, 5))
    expect(state.all.slice().map((r) => r.data)).toEqual(['new'])
  })
})

describe('a search covers records whose texts are on disk', () => {
  // Each case's record in a batch of its own, among batches of filler, with
  // every batch but the last let go: the same table that proves the search
  // in memory proves it over records read back.
  // By the program: plain terms of ASCII characters; the rest here.
  it.each([
    [false, false],
    [true, false],
    [false, true],
    [true, true],
  ])('matches every case of the shared table (all jobs: %s, by the program: %s)', async (allJobs, byProgram) => {
    const state = createJobStore()
    const p = program(state)
    keepTexts(state, { budget: 0, fetch: (n) => p.fetch(n), match: byProgram ? (n, q) => p.match(n, q) : undefined })
    const place = []
    for (const [, , fields] of searchCases) {
      p.send([rec('f', 'filler')], { source: 'tcp:1', continues: false })
      place.push(storedCount(state))
      p.send([rec(allJobs ? 'c' : 'f', fields.data ?? '', 'Info', fields.functionName ?? '')], { source: 'tcp:1', continues: false })
    }
    p.send([rec('f', 'last')], { source: 'tcp:1', continues: false })
    expect(state.residency.dropped).toBeGreaterThan(searchCases.length)
    const wrong = []
    const texts = [...new Set(searchCases.map(([text, regex]) => JSON.stringify([text, regex])))]
    for (const key of texts) {
      const [text, regex] = JSON.parse(key)
      const fetched = p.asked.length
      setFilter(state, { text, regex, allJobs })
      const items = await searched(state)
      const shown = new Set()
      for (let i = 0; i < items.length; i++) shown.add(items.run === undefined ? i : items.positionOf(i))
      searchCases.forEach(([t, r, , match], k) => {
        if (t !== text || r !== regex) return
        if (shown.has(place[k]) !== match) wrong.push([text, regex, k])
      })
      const terms = parseTerms(text)
      const all = [...terms.include, ...terms.exclude]
      // (No term at all: nothing to search, nothing read back either.)
      const programs = byProgram && !regex && all.every((t) => /^[\x20-\x7e]*$/.test(t))
      if (programs) {
        // Nothing read back for the search; a row shown is read when seen.
        expect(p.asked.length, text).toBe(fetched)
        for (const r of await readRows(items)) expect(r.missing).toBeUndefined()
      } else {
        // Every row shown is a record read back, never one loading.
        for (let i = 0; i < items.length; i++) expect(items.at(i).missing, JSON.stringify([text, regex, i])).toBeUndefined()
      }
    }
    expect(wrong).toEqual([])
    expect(p.asked.length).toBeGreaterThan(0)
    expect(p.matched.length > 0).toBe(byProgram)
  })

  it('gives the program the levels to hide and searches a record a continuation grew here', async () => {
    const { reference, state, p } = stores({ budget: 6000 })
    keepTexts(state, { budget: 6000, fetch: (n) => p.fetch(n), match: (n, q) => p.match(n, q) })
    const filters = [
      { text: 'record 1', hidden: new Set(['Debug']), allJobs: true },
      { text: 'RECORD -"record 2" -xxxx', minLevel: 'Warn' },
      { text: 'continued', allJobs: true },
      { text: 'fn batch', hidden: new Set(['Info']) },
      { text: '', hidden: new Set(['Info', 'Warn']), allJobs: true },
    ]
    for (const filter of filters) {
      setFilter(reference, filter, { sync: true })
      setFilter(state, filter)
      const items = await searched(state)
      const expected = currentItems(reference).slice()
      expect(items.length, filter.text).toBe(expected.length)
      expect(await readRows(items)).toEqual(expected)
    }
    expect(p.matched.length).toBeGreaterThan(0)
  })

  it('shows a search as it goes and says how far it is', async () => {
    const { state } = stores({ budget: 6000 })
    // Job b's records are 0, 3, 6, 9… of each batch.
    setFilter(state, { text: '"record 9"' }, { sync: true })
    const p = searchProgress(state)
    expect(p).not.toBeNull()
    expect(p.waiting).not.toBeNull()
    expect(p.total).toBe(state.logData[state.currentTab].length)
    const items = await searched(state)
    expect(searchProgress(state)).toBeNull()
    expect(items.length).toBe(20)
  })
})

describe('a session opened from its index', () => {
  it('lists, counts and reads every record as the batches themselves would, whatever order the index and new batches come in', async () => {
    const reference = createJobStore()
    stream(program(reference).send)
    // The program's store: the same batches, kept under their numbers.
    const keeper = createJobStore()
    const stored = program(keeper)
    stream(stored.send)
    const state = createJobStore()
    const p = program(state)
    p.kept.push(...stored.kept.slice(1))
    keepTexts(state, { budget: 6000, fetch: (n) => p.fetch(n) })
    // The last four batches come as new ones while the index of the first
    // sixteen is read; they wait for it.
    const n = stored.kept.length - 1
    state.intake.hold(n - 4)
    for (let k = n; k >= n - 3; k--) deliverBytesTo(state, stored.kept[k], { number: k, flags: 2 })
    // One the index holds, handed over as well (a page loaded again after
    // its web process died may be): the index's copy alone counts.
    deliverBytesTo(state, stored.kept[2], { number: 2, flags: 2 })
    expect(storedCount(state)).toBe(0)
    expect(takeSummaries(state, stored.kept.slice(1, n - 3).map((bytes, i) => summarize(bytes, i + 1)))).toBe(true)
    expect(state.intake.release()).toBe(true)
    expect(state.tabList).toEqual(reference.tabList)
    expect(storedCount(state)).toBe(storedCount(reference))
    // (Levels in any order: the bar shows them in its own.)
    for (const id of reference.tabList) expect(Object.fromEntries(state.logData[id].levelCounts)).toEqual(Object.fromEntries(reference.logData[id].levelCounts))
    expect(state.badges).toEqual(reference.badges)
    expect(state.all.slice().map((r) => [r.jobId, r.no])).toEqual(reference.all.slice().map((r) => [r.jobId, r.no]))
    // Nothing was read from disk for that; reading brings every record back
    // equal, the continuation joined across an indexed batch included.
    for (const id of ['a', 'b']) expect(await readAll(state.logData[id])).toEqual(reference.logData[id].slice())
    setFilter(state, { text: 'continued', allJobs: true })
    expect((await searched(state)).length).toBe(1)
  })

  it('stores new batches as they come, in any order of their numbers, when no index is read', () => {
    const state = createJobStore()
    // Batches of two connections, numbered as each was packed.
    deliverBytesTo(state, writeByteBatch([rec('a', 'three')], { source: 'tcp:2', continues: false }), { number: 3, flags: 2 })
    deliverBytesTo(state, writeByteBatch([rec('a', 'one')], { source: 'tcp:1', continues: false }), { number: 1, flags: 2 })
    deliverBytesTo(state, writeByteBatch([rec('a', 'two')], { source: 'tcp:1', continues: false }), { number: 2, flags: 2 })
    expect(state.all.slice().map((r) => r.data)).toEqual(['three', 'one', 'two'])
    expect(state.residency.byNumber.slice(1).map((b) => b.count)).toEqual([1, 1, 1])
  })
})
