import { describe, expect, it } from 'vitest'
import { createJobStore, movePage, resetLogData } from './jobStore.js'
import { currentItems, setFilter } from './jobView.js'
import { Marks } from './marks.js'
import { markedRows, nextMarkedRow, placeOfRow, rowOfPlace, shownByJob } from './places.js'
import { deliver } from '../../test-support/storeDelivery.js'

const rec = (jobId, data, level = 'Info') => ({ level, jobId, serviceName: `svc-${jobId}`, time: '2023-03-03 14:05:09', functionName: 'fn', data })
const tcp = (n, continues = false) => ({ source: `tcp:${n}`, continues })

// Two jobs whose records interleave in arrival order:
//   job-1: a0 a1 a2 a3     job-2: b0 b1
//   arrival: a0 b0 a1 | a2 b1 a3
function twoJobs() {
  const state = createJobStore()
  deliver(state, [rec('job-1', 'a0'), rec('job-2', 'b0'), rec('job-1', 'a1 keep')], tcp(1))
  deliver(state, [rec('job-1', 'a2', 'Error'), rec('job-2', 'b1 keep'), rec('job-1', 'a3 keep')], tcp(2))
  return state
}
const dataOf = (items) => (items === undefined ? [] : items.slice().map((r) => r.data))
// Marks the records whose data is listed, wherever the table shows them.
function markByData(state, marks, texts) {
  setFilter(state, { allJobs: true })
  const items = currentItems(state)
  for (let row = 0; row < items.length; row++) {
    if (texts.includes(items.at(row).data)) marks.set(...placeOfRow(state, items, row), true)
  }
  setFilter(state, { allJobs: false })
}

describe('Marks', () => {
  it('keeps each list its own marks, toggles and clears them', () => {
    const state = twoJobs()
    const [a, b] = [state.logData['job-1'], state.logData['job-2']]
    const marks = new Marks()
    expect(marks.toggle(a, 2)).toBe(true)
    expect(marks.toggle(a, 0)).toBe(true)
    expect(marks.toggle(b, 0)).toBe(true)
    expect(marks.set(a, 2, true)).toBe(false)
    expect([marks.has(a, 0), marks.has(a, 1), marks.has(a, 2), marks.has(b, 0), marks.has(b, 2)]).toEqual([true, false, true, true, false])
    expect(marks.indexesOf(a)).toEqual([0, 2])
    expect(marks.size).toBe(3)
    expect(marks.toggle(b, 0)).toBe(false)
    expect(marks.byList.has(b)).toBe(false)
    expect(marks.size).toBe(2)
    marks.clear()
    expect([marks.size, marks.has(a, 0)]).toEqual([0, false])
  })

  it('belong to records: a mark set in one view shows in every view that holds its record', () => {
    const state = twoJobs()
    const marks = new Marks()
    // Marked in the all-jobs view, filtered to "keep": b1 (row 1 of a1, b1, a3).
    setFilter(state, { allJobs: true, text: 'keep' })
    let items = currentItems(state)
    expect(dataOf(items)).toEqual(['a1 keep', 'b1 keep', 'a3 keep'])
    marks.toggle(...placeOfRow(state, items, 1))
    marks.toggle(...placeOfRow(state, items, 2))
    const marked = () => {
      const shown = currentItems(state)
      return dataOf(shown).filter((_, row) => {
        const place = placeOfRow(state, shown, row)
        return marks.has(...place)
      })
    }
    setFilter(state, { text: '' })
    expect(marked()).toEqual(['b1 keep', 'a3 keep'])
    setFilter(state, { allJobs: false })
    expect(dataOf(currentItems(state))).toEqual(['a0', 'a1 keep', 'a2', 'a3 keep'])
    expect(marked()).toEqual(['a3 keep'])
    movePage(state, 1, 'job-2')
    expect(marked()).toEqual(['b1 keep'])
    setFilter(state, { hidden: ['Info'] })
    expect(marked()).toEqual([])
  })

  it('step from mark to mark in the rows shown, without wrapping around', () => {
    const state = twoJobs()
    const marks = new Marks()
    markByData(state, marks, ['a0', 'b0', 'a2', 'a3 keep'])
    const cases = [
      // [view, from row, direction, the record reached or null]
      [{ allJobs: true }, -1, 1, 'a0'],
      [{ allJobs: true }, -1, -1, 'a3 keep'],
      [{ allJobs: true }, 0, 1, 'b0'],
      [{ allJobs: true }, 1, 1, 'a2'],
      [{ allJobs: true }, 2, 1, 'a2'],
      [{ allJobs: true }, 3, -1, 'b0'],
      [{ allJobs: true }, 5, 1, null],
      [{ allJobs: true }, 0, -1, null],
      // A filter leaves out a2 (Error) and b0 (not "keep" nor "a"):
      [{ allJobs: true, hidden: ['Error'], text: 'a' }, 0, 1, 'a3 keep'],
      [{ allJobs: false, hidden: [], text: '' }, 0, 1, 'a2'],
      [{ allJobs: false }, 3, -1, 'a2'],
    ]
    for (const [filter, from, direction, want] of cases) {
      setFilter(state, { text: '', hidden: [], ...filter })
      const items = currentItems(state)
      const row = nextMarkedRow(marks, items, from, direction)
      expect([filter, from, direction, row < 0 ? null : items.at(row).data]).toEqual([filter, from, direction, want])
    }
  })

  it('show alone what is marked, under the filter, in the view order', () => {
    const state = twoJobs()
    const marks = new Marks()
    markByData(state, marks, ['a1 keep', 'b0', 'a3 keep', 'a2'])
    const cases = [
      [{ allJobs: true }, ['b0', 'a1 keep', 'a2', 'a3 keep']],
      [{ allJobs: true, text: 'keep' }, ['a1 keep', 'a3 keep']],
      [{ allJobs: false }, ['a1 keep', 'a2', 'a3 keep']],
      [{ allJobs: false, hidden: ['Error'] }, ['a1 keep', 'a3 keep']],
    ]
    for (const [filter, want] of cases) {
      setFilter(state, { text: '', hidden: [], ...filter })
      const rows = markedRows(marks, currentItems(state))
      expect([filter, dataOf(rows)]).toEqual([filter, want])
      // Each row maps back to its record, and the record to the row.
      for (let row = 0; row < rows.length; row++) expect(rowOfPlace(rows, placeOfRow(state, rows, row))).toBe(row)
    }
  })

  it('of records gone with a reset find no row', () => {
    const state = twoJobs()
    const marks = new Marks()
    markByData(state, marks, ['a0'])
    const place = [...marks.byList.keys()].map((list) => [list, marks.indexesOf(list)[0]])[0]
    resetLogData(state)
    deliver(state, [rec('job-1', 'new')], tcp(1))
    for (const allJobs of [false, true]) {
      setFilter(state, { allJobs })
      expect(rowOfPlace(currentItems(state), place)).toBe(-1)
      expect(dataOf(markedRows(marks, currentItems(state)))).toEqual([])
    }
  })
})

describe('shownByJob', () => {
  it('groups the records shown by job, in the order shown, with their own numbers', () => {
    const state = twoJobs()
    const saved = (filter) => {
      setFilter(state, { text: '', hidden: [], ...filter })
      return shownByJob(state, currentItems(state)).map(([jobId, list]) => [jobId, Array.from({ length: list.length }, (_, k) => `${list.at(k).no}:${list.at(k).data}`)])
    }
    expect(saved({ allJobs: true, text: 'keep' })).toEqual([
      ['job-1', ['2:a1 keep', '4:a3 keep']],
      ['job-2', ['2:b1 keep']],
    ])
    expect(saved({ allJobs: true, hidden: ['Error'] })).toEqual([
      ['job-1', ['1:a0', '2:a1 keep', '4:a3 keep']],
      ['job-2', ['1:b0', '2:b1 keep']],
    ])
    expect(saved({ allJobs: false })).toEqual([['job-1', ['1:a0', '2:a1 keep', '3:a2', '4:a3 keep']]])
    expect(saved({ allJobs: false, text: 'a[02]', regex: true })).toEqual([['job-1', ['1:a0', '3:a2']]])
    expect(saved({ allJobs: false, text: 'nothing like it', regex: false })).toEqual([])
  })

  it('keeps the parts of a record that continuations grew, for a save in pieces', () => {
    const state = createJobStore()
    deliver(state, [rec('job-1', 'x'), rec('job-2', 'head')], tcp(1))
    deliver(state, [{ level: '', jobId: '', serviceName: '', time: '', functionName: '', data: ' tail' }], tcp(1, true))
    setFilter(state, { allJobs: true, text: 'tail' })
    const [[jobId, list]] = shownByJob(state, currentItems(state))
    expect([jobId, list.length, list.at(0).data, list.dataPartsAt(0)]).toEqual(['job-2', 1, 'head tail', ['head', ' tail']])
  })
})
