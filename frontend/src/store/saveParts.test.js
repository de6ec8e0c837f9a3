import { describe, expect, it } from 'vitest'
import { listParts, sendInParts } from './saveParts.js'

const rec = (jobId, data) => ({ level: 'Info', jobId, serviceName: 's', time: 't', functionName: 'f', data })
const list = (records) => ({ length: records.length, at: (i) => records[i] })
const jobsOf = (map) => Object.entries(map).map(([id, records]) => [id, list(records)])

describe('listParts', () => {
  const many = Array.from({ length: 7 }, (_, i) => rec('a', 'x'.repeat(i === 3 ? 500 : 1)))
  it.each([
    ['by record count', { a: many }, { records: 3, chars: 1e9 }, [['a', 3], ['a', 3], ['a', 1]]],
    // Each record counts 100 plus its text: the long one (606) stands alone.
    ['by characters', { a: many }, { records: 100, chars: 400 }, [['a', 3], ['a', 1], ['a', 3]]],
    ['a job without records still has its part', { a: many.slice(0, 2), e: [], b: [rec('b', 'y')] }, { records: 5, chars: 1e9 }, [['a', 2], ['e', 0], ['b', 1]]],
    ['nothing', {}, undefined, []],
  ])('%s', (_, map, limits, want) => {
    const parts = [...listParts(jobsOf(map), limits)]
    expect(parts.map(([id, r]) => [id, r.length])).toEqual(want)
    // In order, each record once.
    for (const [id, records] of Object.entries(map)) {
      expect(parts.filter(([j]) => j === id).flatMap(([, r]) => r)).toEqual(records)
    }
  })
})

describe('sendInParts', () => {
  const jobs = jobsOf({ a: Array.from({ length: 5 }, (_, i) => rec('a', `${i}`)), b: [rec('b', 'z')] })
  const limits = { records: 2, chars: 1e9 }

  it('sends the parts one after another, only the last one marked last, pausing between them', async () => {
    const log = []
    let inFlight = 0
    const send = async (part, last) => {
      expect(inFlight).toBe(0)
      inFlight++
      log.push(['send', part[0], part[1].map((r) => r.data).join(''), last])
      await Promise.resolve()
      inFlight--
    }
    await sendInParts(jobs, send, {
      limits,
      pause: async () => log.push(['pause']),
      onProgress: (p) => log.push(['progress', p.done, p.total, p.finished === true]),
    })
    expect(log).toEqual([
      ['send', 'a', '01', false],
      ['progress', 2, 6, false],
      ['pause'],
      ['send', 'a', '23', false],
      ['progress', 4, 6, false],
      ['pause'],
      ['send', 'a', '4', false],
      ['progress', 5, 6, false],
      ['pause'],
      ['send', 'b', 'z', true],
      ['progress', 6, 6, true],
    ])
  })

  it('sends one empty last part for nothing to save', async () => {
    const sent = []
    await sendInParts([], async (part, last) => sent.push([part, last]), { pause: async () => {} })
    expect(sent).toEqual([[[null, []], true]])
  })

  it('stops at a part that fails, with its error', async () => {
    const sent = []
    const send = async (part) => {
      sent.push(part[1].length)
      if (sent.length === 2) throw new Error('Invalid string length')
    }
    await expect(sendInParts(jobs, send, { limits, pause: async () => {} })).rejects.toThrow('Invalid string length')
    expect(sent).toEqual([2, 2])
  })

  it('yields to the event loop between parts by default', async () => {
    let ticks = 0
    const timer = setInterval(() => ticks++, 0)
    const seen = []
    try {
      await sendInParts(jobs, async () => seen.push(ticks), { limits })
    } finally {
      clearInterval(timer)
    }
    expect(seen.length).toBe(4)
    expect(seen[3]).toBeGreaterThan(seen[0])
  })
})
