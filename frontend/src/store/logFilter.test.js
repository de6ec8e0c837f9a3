import { describe, expect, it } from 'vitest'
import { createJobStore, movePage, resetLogData, saveLogData } from './jobStore.js'
import { advanceFilter, currentItems, currentMatches, markedQuery, matchNumber, setFilter, stepMatch, viewCounts } from './jobView.js'
import { compileQuery, markParts, parseTerms, recordMatches } from './logFilter.js'
import { searchCases } from './searchCases.js'
import { deliver } from '../../test-support/storeDelivery.js'

const rec = (jobId, data, level = 'Info', functionName = 'fn') => ({
  level,
  jobId,
  serviceName: `svc-${jobId}`,
  time: '2023-03-03 14:05:09',
  functionName,
  data,
})
const cont = (data) => ({ level: '', jobId: '', serviceName: '', time: '', functionName: '', data })
const tcp1 = (continues = false) => ({ source: 'tcp:1', continues })
const tcp2 = (continues = false) => ({ source: 'tcp:2', continues })

// Steps: ['add', records, meta], ['filter', changes], ['move', index, jobId], ['reset'].
// A batch's all-ASCII records keep their data apart from the others' (see
// store/packedBatch.js): cases that mix them search both parts.
function run(steps) {
  const state = createJobStore()
  for (const [op, ...args] of steps) {
    if (op === 'add') deliver(state, args[0], args[1])
    else if (op === 'filter') setFilter(state, args[0])
    else if (op === 'move') movePage(state, ...args)
    else if (op === 'reset') resetLogData(state)
  }
  return state
}

const shown = (state) => {
  const items = currentItems(state)
  return items === undefined ? [] : items.slice().map((r) => r.data)
}

describe('the filter', () => {
  const mixed = [rec('j', 'ab'), rec('j', ''), rec('j', 'bé'), rec('j', 'xé'), rec('j', 'b')]
  const words = [rec('j', 'An ERROR here'), rec('j', 'error'), rec('j', 'err or'), rec('j', 'nothing', 'Info', 'LogErrors')]
  const cases = [
    { name: 'plain text without regard to case', records: words, filter: { text: 'eRRor' }, want: ['An ERROR here', 'error', 'nothing'] },
    { name: 'no text shows everything', records: words, filter: { text: '' }, want: words.map((r) => r.data) },
    { name: 'text that holds regex characters is plain', records: [rec('j', 'a.c'), rec('j', 'abc')], filter: { text: 'a.c' }, want: ['a.c'] },
    { name: 'a plain match over two records counts for neither', records: [rec('j', 'abc'), rec('j', 'def'), rec('j', 'xcdx')], filter: { text: 'cd' }, want: ['xcdx'] },
    { name: 'several matches in one record', records: [rec('j', 'aXaXa'), rec('j', 'b'), rec('j', 'xa')], filter: { text: 'a' }, want: ['aXaXa', 'xa'] },
    { name: 'empty data among records', records: [rec('j', ''), rec('j', 'ab'), rec('j', ''), rec('j', 'b')], filter: { text: 'b' }, want: ['ab', 'b'] },
    { name: 'folding that changes lengths (U+0130)', records: [rec('j', '\u0130\u0130 one'), rec('j', 'two'), rec('j', 'x\u0130')], filter: { text: 'o' }, want: ['\u0130\u0130 one', 'two'] },
    { name: 'a regular expression', records: words, filter: { text: 'err?ors?$', regex: true }, want: ['error', 'nothing'] },
    { name: 'records of both scripts, each found in its own part', records: [rec('j', 'abc'), rec('j', '주문 b'), rec('j', ''), rec('j', 'xb'), rec('j', 'é'), rec('j', 'b é')], filter: { text: 'b' }, want: ['abc', '주문 b', 'xb', 'b é'] },
    { name: 'a match at the start of the non-ASCII records', records: mixed, filter: { text: 'bé' }, want: ['bé'] },
    { name: 'a regex over records of both scripts, matches over boundaries in both', records: mixed, filter: { text: '[bx].', regex: true }, want: ['bé', 'xé'] },
    { name: 'a regex match over a boundary counts for neither', records: [rec('j', 'abc'), rec('j', 'def')], filter: { text: 'c.?d', regex: true }, want: [] },
    { name: 'a greedy regex that the joined text carries over a boundary', records: [rec('j', 'axb'), rec('j', 'yb'), rec('j', 'a')], filter: { text: 'a.*b', regex: true }, want: ['axb'] },
    { name: 'anchors hold at each record', records: [rec('j', 'abc'), rec('j', 'def'), rec('j', 'cde')], filter: { text: '^d|c$', regex: true }, want: ['abc', 'def'] },
    { name: 'word boundaries hold at each record', records: [rec('j', 'ab'), rec('j', 'cd')], filter: { text: '\\bc', regex: true }, want: ['cd'] },
    { name: 'a regex that matches nothing at all shows everything', records: [rec('j', 'a'), rec('j', '')], filter: { text: 'x*', regex: true }, want: ['a', ''] },
    { name: 'a regex with a case-folded class', records: [rec('j', 'ID 42'), rec('j', 'id x')], filter: { text: 'id \\d+', regex: true }, want: ['ID 42'] },
    { name: 'hidden levels', records: [rec('j', 'a', 'Error'), rec('j', 'b', 'Info'), rec('j', 'c', ''), rec('j', 'd', 'Panic')], filter: { hidden: ['Info', ''] }, want: ['a', 'd'] },
    { name: 'hidden levels and a text', records: [rec('j', 'a1', 'Error'), rec('j', 'a2', 'Info'), rec('j', 'b', 'Error')], filter: { text: 'a', hidden: ['Info'] }, want: ['a1'] },
    { name: 'every level hidden', records: [rec('j', 'a', 'Error'), rec('j', 'b', 'Info')], filter: { hidden: ['Error', 'Info'] }, want: [] },
    { name: 'a hidden level that no record has', records: [rec('j', 'a', 'Error')], filter: { hidden: ['Debug'] }, want: ['a'] },
    {
      name: 'a minimum level hides the less severe, those without a level and unknown ones',
      records: [rec('j', 'a', 'Alert'), rec('j', 'p', 'Panic'), rec('j', 'e', 'Error'), rec('j', 'w', 'Warn'), rec('j', 'i', 'Info'), rec('j', 'n', ''), rec('j', 'c', 'Custom')],
      filter: { minLevel: 'Warn' },
      want: ['a', 'p', 'e', 'w'],
    },
    { name: 'the lowest minimum still hides records without a level', records: [rec('j', 'd', 'Debug'), rec('j', 'n', '')], filter: { minLevel: 'Debug' }, want: ['d'] },
    { name: 'the highest minimum', records: [rec('j', 'a', 'Alert'), rec('j', 'p', 'Panic')], filter: { minLevel: 'Alert' }, want: ['a'] },
    {
      name: 'a minimum level with toggles and a text',
      records: [rec('j', 'x1', 'Error'), rec('j', 'x2', 'Warn'), rec('j', 'x3', 'Panic'), rec('j', 'y', 'Error'), rec('j', 'x4', 'Debug')],
      filter: { minLevel: 'Warn', hidden: ['Panic'], text: 'x' },
      want: ['x1', 'x2'],
    },
  ]
  it.each(cases)('$name', ({ records, filter, want }) => {
    const state = run([['add', records, tcp1()], ['filter', filter]])
    expect(shown(state)).toEqual(want)
    // Every record keeps its own number.
    const items = currentItems(state)
    for (let i = 0; i < items.length; i++) expect(items.at(i).no).toBe(records.findIndex((r) => r.data === want[i]) + 1)
  })

  it('a regular expression that does not compile sets the error and leaves the rows', () => {
    const state = run([['add', words, tcp1()], ['filter', { text: 'here' }]])
    expect(setFilter(state, { text: 'here(', regex: true })).toBe(false)
    expect(state.filter.error).toMatch(/Invalid regular expression/)
    expect(shown(state)).toEqual(['An ERROR here'])
    setFilter(state, { text: 'here' })
    expect(state.filter.error).toBe('')
    expect(shown(state)).toEqual(['An ERROR here'])
  })

  const liveCases = [
    {
      name: 'a continuation makes a record match',
      steps: [['add', [rec('j', 'hel')], tcp1()], ['filter', { text: 'hello' }], ['add', [cont('lo')], tcp1(true)]],
      want: ['hello'],
    },
    {
      name: 'a continuation makes a regex stop matching',
      steps: [['add', [rec('j', 'x4'), rec('j', 'code 4')], tcp1()], ['filter', { text: '4$', regex: true }], ['add', [cont('2')], tcp1(true)]],
      want: ['x4'],
    },
    {
      name: 'a continuation of another job leaves the rows',
      steps: [['add', [rec('j', 'a1')], tcp1()], ['add', [rec('k', 'b')], tcp2()], ['filter', { text: 'a' }], ['add', [cont('a')], tcp2(true)]],
      want: ['a1'],
    },
    {
      name: 'new batches are tested as they come',
      steps: [['add', [rec('j', 'a1')], tcp1()], ['filter', { text: 'a' }], ['add', [rec('j', 'b'), rec('j', 'a2')], tcp1()], ['add', [rec('j', 'a3')], tcp2()]],
      want: ['a1', 'a2', 'a3'],
    },
    {
      name: 'a record that matched and grows keeps its row',
      steps: [['add', [rec('j', 'a1'), rec('j', 'a2')], tcp1()], ['filter', { text: 'a' }], ['add', [cont('x'), rec('j', 'a3')], tcp1(true)]],
      want: ['a1', 'a2x', 'a3'],
    },
    {
      name: 'a continuation in the all-jobs view',
      steps: [
        ['add', [rec('j', 'x'), rec('k', 'y')], tcp1()],
        ['add', [rec('j', 'z')], tcp2()],
        ['filter', { text: 'hit', allJobs: true }],
        ['add', [cont('hit')], tcp1(true)],
        ['add', [cont('hit')], tcp2(true)],
      ],
      want: ['yhit', 'zhit'],
    },
    {
      // The batch was searched for this query before its record grew.
      name: 'a record that grew is found by a view filtered after it grew',
      steps: [['add', [rec('j', 'a1'), rec('k', 'x')], tcp1()], ['filter', { text: 'hit' }], ['add', [cont('hit')], tcp1(true)], ['move', 1, 'k']],
      want: ['xhit'],
    },
    {
      name: 'a job whose first records come after the filter was set',
      steps: [['filter', { text: 'a' }], ['add', [rec('j', 'a'), rec('j', 'b')], tcp1()]],
      want: ['a'],
    },
    {
      name: 'a tab change filters the other job',
      steps: [['add', [rec('j', 'a1'), rec('k', 'a2'), rec('k', 'b')], tcp1()], ['filter', { text: 'a' }], ['move', 1, 'k']],
      want: ['a2'],
    },
    {
      name: 'a reset keeps the filter for the records after it',
      steps: [['add', [rec('j', 'a1')], tcp1()], ['filter', { text: 'a' }], ['reset'], ['add', [rec('n', 'b'), rec('n', 'a9')], tcp1()]],
      want: ['a9'],
    },
  ]
  it.each(liveCases)('$name', ({ steps, want }) => {
    expect(shown(run(steps))).toEqual(want)
  })

  it('the all-jobs view holds every job in arrival order, each record with its own job and number', () => {
    const state = run(
      [
        ['add', [rec('j', 'j1'), rec('k', 'k1'), rec('j', 'j2')], tcp1()],
        ['add', [rec('k', 'k2')], tcp2()],
        ['add', [rec('m', 'm1'), rec('j', 'j3')], tcp1()],
        ['filter', { allJobs: true }],
      ],
    )
    const all = currentItems(state).slice().map((r) => [r.jobId, r.no, r.data])
    expect(all).toEqual([
      ['j', 1, 'j1'],
      ['k', 1, 'k1'],
      ['j', 2, 'j2'],
      ['k', 2, 'k2'],
      ['m', 1, 'm1'],
      ['j', 3, 'j3'],
    ])
    setFilter(state, { text: '2' })
    expect(currentItems(state).slice().map((r) => [r.jobId, r.no])).toEqual([
      ['j', 2],
      ['k', 2],
    ])
    // Saving still takes the current job whole.
    expect(saveLogData(state)[1].map((r) => r.data)).toEqual(['j1', 'j2', 'j3'])
    setFilter(state, { allJobs: false })
    expect(shown(state)).toEqual(['j2'])
  })

  it('counts the view, by level, in the toggles order', () => {
    const state = run(
      [
        ['add', [rec('j', 'a', 'Debug'), rec('j', 'b', ''), rec('j', 'c', 'Error'), rec('k', 'd', 'Panic'), rec('j', 'e', 'Error')], tcp1()],
        ['add', [rec('j', 'f', 'Custom')], tcp2()],
      ],
    )
    expect(viewCounts(state)).toEqual({ total: 5, levels: [['Error', 2], ['Debug', 1], ['', 1], ['Custom', 1]], shown: 5, matches: null })
    setFilter(state, { allJobs: true, text: 'zzz' })
    expect(viewCounts(state)).toEqual({ total: 6, levels: [['Panic', 1], ['Error', 2], ['Debug', 1], ['', 1], ['Custom', 1]], shown: 0, matches: null })
  })

  it('counts the rows shown and the records at the same moment, however records come between', () => {
    const state = run([['add', [rec('j', 'hit 1'), rec('j', 'x')], tcp1()], ['filter', { text: 'hit' }]])
    // The table takes its rows (a live list) at one moment, the counts at a
    // later one: more records came between.
    const items = currentItems(state)
    deliver(state, [cont(' hit')], tcp1(true))
    deliver(state, [rec('j', 'hit 2'), rec('j', 'hit 3')], tcp1())
    expect(viewCounts(state)).toMatchObject({ total: 4, shown: 4 })
    expect(items.length).toBe(4)
    setFilter(state, { text: '' })
    deliver(state, [rec('j', 'y')], tcp1())
    expect(viewCounts(state)).toMatchObject({ total: 5, shown: 5 })
  })

  const badgeCases = [
    {
      name: 'errors, alerts and panics of other tabs count, the current tab never',
      steps: [['add', [rec('j', 'a', 'Error'), rec('k', 'b', 'Error'), rec('k', 'c', 'Alert'), rec('k', 'd', 'Warn'), rec('m', 'e', 'Panic')], tcp1()]],
      want: { k: 2, m: 1 },
    },
    {
      name: 'a tab made current forgets its badge; the one left starts again',
      steps: [['add', [rec('j', 'a'), rec('k', 'b', 'Error')], tcp1()], ['move', 1, 'k'], ['add', [rec('j', 'c', 'Error'), rec('k', 'd', 'Error')], tcp1()]],
      want: { j: 1 },
    },
    {
      name: 'a reset clears them',
      steps: [['add', [rec('j', 'a'), rec('k', 'b', 'Error')], tcp1()], ['reset'], ['add', [rec('n', 'x', 'Error'), rec('k', 'y')], tcp1()]],
      want: {},
    },
  ]
  it.each(badgeCases)('badges: $name', ({ steps, want }) => {
    expect({ ...run(steps).badges }).toEqual(want)
  })

  it('a query built in slices shows the old rows until it is done', () => {
    const many = Array.from({ length: 3000 }, (_, i) => rec('j', `r${i}`))
    const state = createJobStore()
    for (let b = 0; b < 3; b++) deliver(state, many.slice(b * 1000, b * 1000 + 1000), tcp1())
    setFilter(state, { text: 'r1' })
    const before = currentItems(state).length
    setFilter(state, { text: 'r29' }, { sync: false })
    expect(currentItems(state).length).toBe(before)
    // A batch that arrives meanwhile is tested too.
    deliver(state, [rec('j', 'r29 late')], tcp1())
    let slices = 0
    while (!advanceFilter(state, 0)) slices++
    expect(slices).toBeGreaterThan(0)
    expect(shown(state)).toEqual([...many.filter((r) => r.data.includes('r29')).map((r) => r.data), 'r29 late'])
  })
})

describe('search terms', () => {
  // Cases of one text go into one batch, after `padding` records that hold
  // none of the terms: without padding each further term scans the batch
  // again, with it the few records left are tested one by one.
  const groups = new Map()
  for (const [text, regex, record, match] of searchCases) {
    const key = JSON.stringify([text, regex])
    if (!groups.has(key)) groups.set(key, { text, regex, cases: [] })
    groups.get(key).cases.push({ record, match })
  }

  it('the table of cases is data that any other search can read', () => {
    expect(JSON.parse(JSON.stringify(searchCases))).toEqual(searchCases)
  })

  it.each(searchCases)('%j (regex %s) in %j: %s', (text, regex, record, match) => {
    const { query, error } = compileQuery(text, regex)
    expect(error).toBeUndefined()
    expect(query === null || recordMatches(query, { data: record.data ?? '', functionName: record.functionName ?? '' })).toBe(match)
  })

  it.each([...groups.values()].flatMap((g) => [0, 60].map((padding) => ({ ...g, padding, among: padding === 0 ? 'alone' : 'among others' }))))(
    'the store finds the cases of $text (regex $regex) $among',
    ({ text, regex, cases, padding }) => {
      const filler = Array.from({ length: padding }, (_, i) => rec('j', `\u0001${i}`, 'Info', '\u0001'))
      const records = [...filler, ...cases.map(({ record }) => rec('j', record.data ?? '', 'Info', record.functionName ?? ''))]
      const state = run([['add', records, tcp1()], ['filter', { text, regex }]])
      const found = new Set(currentItems(state).slice().map((r) => r.no - 1 - padding))
      expect(cases.map((_, i) => found.has(i))).toEqual(cases.map(({ match }) => match))
    },
  )

  it.each([
    ['error  db', ['error', 'db'], []],
    ['error -retry', ['error'], ['retry']],
    ['"connection reset"', ['connection reset'], []],
    ['-"dry run" x', ['x'], ['dry run']],
    ['req-7 a"b', ['req-7', 'a"b'], []],
    ['"-1" -', ['-1'], []],
    ['"open', ['open'], []],
  ])('%s', (text, include, exclude) => {
    expect(parseTerms(text)).toEqual({ include, exclude })
  })
})

describe('highlight only', () => {
  const records = [rec('j', 'a hit', 'Error'), rec('j', 'b'), rec('j', 'c hit', 'Debug'), rec('j', 'd'), rec('j', 'e hit')]

  it('keeps every row, finds the matches among them and steps through them round the ends', () => {
    const state = run([['add', records, tcp1()], ['filter', { text: 'hit', highlight: true }]])
    expect(shown(state)).toEqual(['a hit', 'b', 'c hit', 'd', 'e hit'])
    expect(markedQuery(state)).toBe(state.filter.query)
    expect(viewCounts(state)).toMatchObject({ total: 5, shown: 5, matches: 3 })
    const steps = []
    for (let row = -1, k = 0; k < 4; k++) steps.push((row = stepMatch(state, row, 1)))
    expect(steps).toEqual([0, 2, 4, 0])
    expect([stepMatch(state, -1, -1), stepMatch(state, 0, -1), stepMatch(state, 3, -1), stepMatch(state, 1, 1)]).toEqual([4, 4, 2, 2])
    expect([0, 1, 2, 4].map((row) => matchNumber(state, row))).toEqual([1, 0, 2, 3])
    // Live: a record that arrives, and one that grows into a match.
    deliver(state, [rec('j', 'f hit'), rec('j', 'g')], tcp1())
    deliver(state, [cont(' hit')], tcp1(true))
    expect(viewCounts(state)).toMatchObject({ total: 7, shown: 7, matches: 5 })
    expect(stepMatch(state, 4, 1)).toBe(5)
    expect(stepMatch(state, 5, 1)).toBe(6)
  })

  it('with levels hidden, steps through the rows still shown', () => {
    const state = run([['add', records, tcp1()], ['filter', { text: 'hit', highlight: true, hidden: ['Debug'] }]])
    expect(shown(state)).toEqual(['a hit', 'b', 'd', 'e hit'])
    expect(viewCounts(state)).toMatchObject({ total: 5, shown: 4, matches: 2 })
    expect([stepMatch(state, 0, 1), stepMatch(state, 3, 1), stepMatch(state, 1, -1)]).toEqual([3, 0, 0])
    expect(matchNumber(state, 3)).toBe(2)
  })

  it('filtering steps through every row; without a text, or without a match, there is nothing to step to', () => {
    const state = run([['add', records, tcp1()], ['filter', { text: 'hit' }]])
    expect([stepMatch(state, -1, 1), stepMatch(state, 2, 1), stepMatch(state, 0, -1)]).toEqual([0, 0, 2])
    expect(viewCounts(state).matches).toBe(null)
    setFilter(state, { text: '' })
    expect(stepMatch(state, -1, 1)).toBe(-1)
    setFilter(state, { text: 'zzz', highlight: true })
    expect(stepMatch(state, -1, 1)).toBe(-1)
    expect(viewCounts(state)).toMatchObject({ shown: 5, matches: 0 })
  })

  it('a new text keeps the rows and the old marks until its matches are found; turning it off filters again', () => {
    const many = Array.from({ length: 3000 }, (_, i) => rec('j', `r${i}`))
    const state = createJobStore()
    for (let b = 0; b < 3; b++) deliver(state, many.slice(b * 1000, b * 1000 + 1000), tcp1())
    setFilter(state, { text: 'r1', highlight: true })
    const rows = currentItems(state)
    const old = markedQuery(state)
    setFilter(state, { text: 'r29' }, { sync: false })
    expect(currentItems(state)).toBe(rows)
    expect(markedQuery(state)).toBe(old)
    while (!advanceFilter(state, 0));
    expect(currentItems(state)).toBe(rows)
    expect(markedQuery(state)).not.toBe(old)
    expect(currentMatches(state).count).toBe(111)
    setFilter(state, { highlight: false })
    expect(currentItems(state).length).toBe(111)
    expect(viewCounts(state)).toMatchObject({ shown: 111, matches: null })
  })
})

describe('marking matches', () => {
  it.each([
    { text: 'ab', regex: false, data: 'xABxab', want: [['x', false], ['AB', true], ['x', false], ['ab', true]] },
    { text: 'a.', regex: false, data: 'abA.', want: [['ab', false], ['A.', true]] },
    { text: '\\d+', regex: true, data: 'id 42 of 7', want: [['id ', false], ['42', true], [' of ', false], ['7', true]] },
    { text: 'x*', regex: true, data: 'axxb', want: [['a', false], ['xx', true], ['b', false]] },
    { text: '<b>', regex: false, data: '<B>bold<b>', want: [['<B>', true], ['bold', false], ['<b>', true]] },
    { text: 'ab abc', regex: false, data: 'xABCx ab', want: [['x', false], ['ABC', true], ['x ', false], ['ab', true]] },
    { text: 'b "c d" -a', regex: false, data: 'a b c d', want: [['a ', false], ['b', true], [' ', false], ['c d', true]] },
    { text: '-a', regex: false, data: 'a b', want: [['a b', false]] },
  ])('$text in $data', ({ text, regex, data, want }) => {
    expect(markParts(compileQuery(text, regex).query, data)).toEqual(want)
  })
})
