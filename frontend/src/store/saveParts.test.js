import { describe, expect, it } from 'vitest'
import { listParts, sendInParts } from './saveParts.js'

const rec = (jobId, data) => ({ level: 'Info', jobId, serviceName: 's', time: 't', functionName: 'f', data })
const list = (records) => ({ length: records.length, at: (i) => records[i] })
const jobsOf = (map) => Object.entries(map).map(([id, records]) => [id, list(records)])

describe('listParts', () => {
  const many = Array.from({ length: 7 }, (_, i) => rec('a', 'x'.repeat(i === 3 ? 500 : 1)))
  it.each([
    ['by record count', { a: many }, { records: 3, chars: 1e9 }, [['a', 3], ['a', 3], ['a', 1]]],
    // Each record counts 100 plus its texts: the long one (608) stands alone.
    ['by characters', { a: many }, { records: 100, chars: 650 }, [['a', 3], ['a', 1], ['a', 3]]],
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

describe('listParts with a record longer than a part', () => {
  // The records the parts give back, pieces joined as the back end joins them.
  const joined = (parts) => {
    const out = {}
    for (const [id, records, continues] of parts) {
      const list = (out[id] ??= [])
      records.forEach((r, k) => {
        if (k === 0 && continues) list[list.length - 1] = { ...list.at(-1), data: list.at(-1).data + r.data }
        else list.push(r)
      })
    }
    return out
  }
  const limits = { records: 100, chars: 1000 } // pieces of at most 900 characters
  const long = 'y'.repeat(2000)
  const pair = 'a'.repeat(899) + '\u{1F600}' + 'b'.repeat(1000) // the pair at 899..900
  it.each([
    // The record with its first piece ends a part, the middle piece is a part
    // of its own, the last shares its part with the records after it.
    ['in pieces', { a: [rec('a', 'x'), rec('a', long), rec('a', 'z')] }, [[1, false], [1, false], [1, true], [2, true]], [900, 900, 200]],
    ['a surrogate pair is not parted', { a: [rec('a', pair)] }, [[1, false], [1, true], [1, true]], [899, 900, 102]],
    ['data of a full piece stays whole', { a: [rec('a', 'w'.repeat(900))] }, [[1, false]], [900]],
    ['each job its own pieces', { a: [rec('a', long)], b: [rec('b', long)] }, [[1, false], [1, true], [1, true], [1, false], [1, true], [1, true]], [900, 900, 200, 900, 900, 200]],
  ])('%s', (_, map, shape, pieces) => {
    const parts = [...listParts(jobsOf(map), limits)]
    expect(parts.map(([, r, continues]) => [r.length, continues])).toEqual(shape)
    const split = parts.flatMap(([, r, continues]) => r.filter((x, k) => x.data.length > 1 || (k === 0 && continues)))
    expect(split.map((r) => r.data.length)).toEqual(pieces)
    // A continuing record carries nothing but the rest of the data.
    for (const [, r, continues] of parts) if (continues) expect(Object.keys(r[0])).toEqual(['data'])
    expect(joined(parts)).toEqual(map)
  })
})

describe('listParts with a record whose data joins several texts', () => {
  // As a job list gives a record that continuations appended to: its data, and
  // the texts it joins, which the pieces are sliced from.
  const listOfTexts = (texts) => {
    const asked = []
    const records = [rec('a', 'x'), rec('a', texts.join(''))]
    return { asked, list: { length: 2, at: (i) => records[i], dataPartsAt: (i) => (asked.push(i), i === 1 ? texts : [records[i].data]) } }
  }
  it.each([
    ['pieces run across the texts', ['a'.repeat(500), 'b'.repeat(700), '\u{1F600}' + 'c'.repeat(899), 'd'], [900, 900, 302]],
    ['a pair that would end a piece starts the next', ['a'.repeat(899), '\u{1F600}b'], [899, 3]],
  ])('%s', (_, texts, pieces) => {
    const { asked, list } = listOfTexts(texts)
    const parts = [...listParts([['a', list]], { records: 100, chars: 1000 })]
    expect(asked).toEqual([1])
    const data = parts.slice(1).flatMap(([, r]) => r.map((x) => x.data))
    expect(data.map((d) => d.length)).toEqual(pieces)
    expect(data.join('')).toBe(texts.join(''))
    expect(parts.map(([, , continues]) => continues)).toEqual([false, false, ...pieces.slice(1).map(() => true)])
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

  it('counts a record in pieces once', async () => {
    const seen = []
    const pieces = jobsOf({ a: [rec('a', 'x'), rec('a', 'y'.repeat(2000)), rec('a', 'z')] })
    await sendInParts(pieces, async () => {}, {
      limits: { records: 100, chars: 1000 },
      pause: async () => {},
      onProgress: (p) => seen.push([p.done, p.total]),
    })
    expect(seen).toEqual([[1, 3], [2, 3], [2, 3], [3, 3]])
  })

  it('sends one empty last part for nothing to save', async () => {
    const sent = []
    await sendInParts([], async (part, last) => sent.push([part, last]), { pause: async () => {} })
    expect(sent).toEqual([[[null, [], false], true]])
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
