import { describe, expect, it } from 'vitest'
import { rowWindow, scrollTopFor, virtualTop } from './rowWindow.js'

describe('rowWindow', () => {
  it.each([
    { name: 'no rows', args: { count: 0, rowHeight: 50, viewHeight: 200, scrollTop: 0, margin: 5 }, want: { start: 0, end: 0, top: 0, bottom: 0, height: 0 } },
    { name: 'fewer rows than the view', args: { count: 3, rowHeight: 50, viewHeight: 200, scrollTop: 0, margin: 5 }, want: { start: 0, end: 3, top: 0, bottom: 0, height: 150 } },
    { name: 'the middle of a short table', args: { count: 100, rowHeight: 50, viewHeight: 200, scrollTop: 1000, margin: 5 }, want: { start: 15, end: 30, top: 750, bottom: 3500, height: 5000 } },
    { name: 'a scroll position past the end is clamped', args: { count: 100, rowHeight: 50, viewHeight: 200, scrollTop: 99999, margin: 5 }, want: { start: 91, end: 100, top: 4550, bottom: 0, height: 5000 } },
  ])('$name', ({ args, want }) => {
    expect(rowWindow(args)).toEqual(want)
  })

  // Whatever the scroll position, the rendered rows cover the whole view, the
  // spacers are never negative and the layout adds up to the table's height.
  it.each([
    { name: 'within the cap', count: 20000, cap: 15000000 },
    { name: 'a million rows over the cap', count: 1000000, cap: 15000000 },
    { name: 'a tiny cap', count: 5000, cap: 20000 },
  ])('covers the view at every scroll position: $name', ({ count, cap }) => {
    const rowHeight = 52
    const viewHeight = 704
    const base = { count, rowHeight, viewHeight, margin: 10, cap }
    const physical = Math.min(count * rowHeight, cap)
    const max = physical - viewHeight
    let lastFirstTop = -1
    const steps = 4000
    for (let k = 0; k <= steps; k++) {
      const scrollTop = Math.round((max * k) / steps) + (k % 3) * 0.5
      const w = rowWindow({ ...base, scrollTop })
      const s = Math.min(scrollTop, max)
      expect(w.height).toBe(physical)
      expect(w.top).toBeGreaterThanOrEqual(0)
      expect(w.bottom).toBeGreaterThanOrEqual(0)
      expect(w.top).toBeLessThanOrEqual(s + 1e-6)
      expect(w.top + (w.end - w.start) * rowHeight).toBeGreaterThanOrEqual(s + viewHeight - 1e-6)
      expect(w.top + (w.end - w.start) * rowHeight + w.bottom).toBeCloseTo(physical, 3)
      // Scrolling down never shows an earlier row at the top of the view.
      const firstTop = w.start + (s - w.top) / rowHeight
      expect(firstTop).toBeGreaterThanOrEqual(lastFirstTop - 1e-9)
      lastFirstTop = firstTop
    }
    const atTop = rowWindow({ ...base, scrollTop: 0 })
    expect([atTop.start, atTop.top]).toEqual([0, 0])
    const atEnd = rowWindow({ ...base, scrollTop: max })
    expect([atEnd.end, atEnd.bottom]).toEqual([count, 0])
  })
})

describe('scrollTopFor', () => {
  // Scrolling to where a row's top is shows that row first in the view.
  it.each([
    { name: 'within the cap', count: 20000, cap: 15000000 },
    { name: 'a million rows over the cap', count: 1000000, cap: 15000000 },
    { name: 'a tiny cap', count: 5000, cap: 20000 },
  ])('brings each row to the top of the view: $name', ({ count, cap }) => {
    const base = { count, rowHeight: 52, viewHeight: 704, margin: 4, cap }
    const lastFirst = count - Math.floor(704 / 52)
    for (const row of [0, 1, 17, Math.floor(count / 3), Math.floor(count / 2) + 5, lastFirst - 30, lastFirst - 1]) {
      const scrollTop = scrollTopFor(base, row * 52)
      const first = Math.floor(virtualTop({ ...base, scrollTop }) / 52 + 1e-6)
      expect(first, `row ${row}`).toBe(row)
      const span = rowWindow({ ...base, scrollTop })
      expect(span.start <= row && row < span.end).toBe(true)
    }
  })
})
