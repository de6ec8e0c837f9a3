import { describe, expect, it, vi } from 'vitest'
import { describeProgress, formatBytes, ProgressShow, showAfterMs } from './progress.js'

describe('describeProgress', () => {
  it.each([
    [{ kind: 'load', file: 'a.json', index: 0, files: 1, done: 0, total: 2_500_000 }, 'Loading a.json: 0 bytes of 2.5 MB', 0],
    [{ kind: 'load', file: 'b.json', index: 1, files: 3, done: 250e6, total: 500e6 }, 'Loading b.json (2 of 3): 250 MB of 500 MB', 50],
    [{ kind: 'save', done: 1_500_000, total: 3_000_000, unit: 'records' }, 'Saving: 1,500,000 of 3,000,000 records', 50],
    [{ kind: 'load', file: 'x', files: 1, done: 12, total: 0 }, 'Loading x: 12 bytes of 0 bytes', null],
  ])('%j', (p, text, percent) => {
    expect(describeProgress(p)).toEqual({ text, percent })
  })

  it('formats sizes', () => {
    expect([999, 1000, 15_300, 1.2e9].map(formatBytes)).toEqual(['999 bytes', '1.0 KB', '15 KB', '1.2 GB'])
  })
})

describe('ProgressShow', () => {
  const load = (done, finished = false) => ({ kind: 'load', file: 'f.json', index: 0, files: 1, done, total: 100, finished })

  it('shows only what lasts longer than the delay, follows it and hides when finished', () => {
    vi.useFakeTimers()
    try {
      const seen = []
      const show = new ProgressShow((d) => seen.push(d === null ? null : d.percent))
      // A short load never shows.
      show.report(load(10))
      show.report(load(100, true))
      vi.advanceTimersByTime(showAfterMs * 2)
      expect(seen).toEqual([])
      // A long one shows its latest state once the delay passed, then each report.
      show.report(load(10))
      vi.advanceTimersByTime(showAfterMs - 1)
      show.report(load(20))
      expect(seen).toEqual([])
      vi.advanceTimersByTime(1)
      show.report(load(60))
      show.report(load(100, true))
      expect(seen).toEqual([20, 60, null])
      // Garbage is ignored.
      show.report(null)
      show.report('x')
      vi.advanceTimersByTime(showAfterMs * 2)
      expect(seen).toEqual([20, 60, null])
    } finally {
      vi.useRealTimers()
    }
  })
})
