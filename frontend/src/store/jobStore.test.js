import { describe, expect, it, vi } from 'vitest'
import { createJobStore, movePage, resetLogData, saveAllLogData, saveLogData, storedCount } from './jobStore.js'
import { currentItems, setFilter } from './jobView.js'
import { writeByteBatch } from '../../test-support/byteBatchWriter.js'
import { deliver, deliverBytesTo } from '../../test-support/storeDelivery.js'

const rec = (jobId, data, serviceName = `svc-${jobId}`, level = 'Info') => ({
  level,
  jobId,
  serviceName,
  time: '2023-03-03 14:05:09',
  functionName: 'fn',
  data,
})
// What the parser sends for text that continues the record a read cut.
const cont = (data) => ({ level: '', jobId: '', serviceName: '', time: '', functionName: '', data })
const tcp1 = (continues = false) => ({ source: 'tcp:1', continues })
const tcp2 = (continues = false) => ({ source: 'tcp:2', continues })
const file = { source: 'file:/tmp/a.json', continues: false }

// Steps: ['add', records, meta], ['move', index, jobId], ['reset'].
function run(steps) {
  const state = createJobStore()
  const changed = []
  for (const [op, ...args] of steps) {
    if (op === 'add') changed.push(deliver(state, args[0], args[1]))
    else if (op === 'reset') resetLogData(state)
    else if (op === 'move') movePage(state, ...args)
  }
  return { state, changed }
}

// The view of the state that the cases state: each job's data texts in order.
function jobsOf(state) {
  // fromEntries defines own keys, so "__proto__" stays a key here too.
  return Object.fromEntries(Object.keys(state.logData).map((id) => [id, state.logData[id].toArray().map((r) => r.data)]))
}

// Source -> [job id, index] of the record its next continuation joins.
function lastOf(state) {
  return Object.fromEntries([...state.lastBySource].map(([source, [list, index]]) => [source, [list.jobId, index]]))
}

const cases = [
  {
    name: 'a new job becomes current only while none is',
    steps: [['add', [rec('j1', 'a', 'alpha'), rec('j2', 'b', 'beta')], tcp1()]],
    expect: { jobs: { j1: ['a'], j2: ['b'] }, tabList: ['j1', 'j2'], currentTab: 'j1', currentServiceName: 'alpha', last: { 'tcp:1': ['j2', 0] } },
  },
  {
    name: 'the service name is that of the first record of the job',
    steps: [['add', [rec('j1', 'a', 'first'), rec('j1', 'b', 'second')], tcp1()], ['add', [rec('j1', 'c', 'third')], tcp1()]],
    expect: { jobs: { j1: ['a', 'b', 'c'] }, currentServiceName: 'first' },
  },
  {
    name: 'numbering of a job continues after other jobs and keeps its tab',
    steps: [['add', [rec('j1', 'a'), rec('j1', 'b')], tcp1()], ['add', [rec('j2', 'x')], tcp1()], ['add', [rec('j1', 'c')], tcp1()]],
    expect: { jobs: { j1: ['a', 'b', 'c'], j2: ['x'] }, tabList: ['j1', 'j2'], currentTab: 'j1', last: { 'tcp:1': ['j1', 2] } },
  },
  {
    name: 'a continuation joins the last record of its own source',
    steps: [
      ['add', [rec('j1', 'hel')], tcp1()],
      ['add', [rec('j2', 'x')], tcp2()],
      ['add', [cont('lo'), rec('j1', 'next')], tcp1(true)],
    ],
    expect: { jobs: { j1: ['hello', 'next'], j2: ['x'] }, tabList: ['j1', 'j2'], last: { 'tcp:1': ['j1', 1], 'tcp:2': ['j2', 0] } },
  },
  {
    name: 'a continuation never joins another source',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [cont('b')], tcp2(true)]],
    expect: { jobs: { j1: ['a'], '': ['b'] }, tabList: ['j1', ''], last: { 'tcp:1': ['j1', 0], 'tcp:2': ['', 0] } },
  },
  {
    name: 'a file joins nothing and its empty job id record is kept',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [rec('', 'orphan', 'svc'), rec('j3', 'c')], file]],
    expect: { jobs: { j1: ['a'], '': ['orphan'], j3: ['c'] }, tabList: ['j1', '', 'j3'] },
  },
  {
    name: 'a continuation joins its source whatever that record job id',
    steps: [
      ['add', [rec('j1', 'a'), rec('', 'b')], tcp1()],
      ['add', [rec('j2', 'other')], tcp2()],
      ['add', [cont('c'), rec('j1', 'd')], tcp1(true)],
    ],
    expect: { jobs: { j1: ['a', 'd'], '': ['bc'], j2: ['other'] } },
  },
  {
    name: 'a first-batch continuation is stored under the empty job id, whose tab is current',
    steps: [['add', [cont('tail')], tcp1(true)], ['add', [rec('j5', 'x', 'five')], tcp1()]],
    expect: { jobs: { '': ['tail'], j5: ['x'] }, tabList: ['', 'j5'], currentTab: '', currentServiceName: '', activeTab: 0 },
  },
  {
    name: 'one-record continuations keep joining the same record',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [cont('b')], tcp1(true)], ['add', [cont('c')], tcp1(true)]],
    expect: { jobs: { j1: ['abc'] }, last: { 'tcp:1': ['j1', 0] } },
  },
  {
    name: 'a leading record with an empty job id joins nothing unless its batch continues',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [rec('j2', 'b')], tcp2()], ['add', [cont('c'), rec('', 'd')], tcp1()]],
    expect: { jobs: { j1: ['a'], j2: ['b'], '': ['c', 'd'] }, last: { 'tcp:1': ['', 1], 'tcp:2': ['j2', 0] } },
  },
  {
    name: 'a continuation joins its source last record under the empty job id',
    steps: [['add', [rec('j1', 'a'), rec('', 'b')], tcp1()], ['add', [cont('c')], tcp1(true)]],
    expect: { jobs: { j1: ['a'], '': ['bc'] }, last: { 'tcp:1': ['', 0] } },
  },
  {
    name: 'a record with an empty job id and no data is kept',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [rec('', '', 'svc')], tcp1()]],
    expect: { jobs: { j1: ['a'], '': [''] }, tabList: ['j1', ''] },
  },
  {
    name: 'empty batches change nothing, also one that continues',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [], tcp1()], ['add', [], tcp1(true)]],
    expect: { jobs: { j1: ['a'] }, last: { 'tcp:1': ['j1', 0] }, changed: [true, false, false] },
  },
  {
    name: 'reset forgets records, tabs, current job and every source',
    steps: [
      ['add', [rec('j1', 'a'), rec('j2', 'b')], tcp1()],
      ['move', 1, 'j2'],
      ['reset'],
      ['add', [cont('d')], tcp2()],
      ['add', [cont('c')], tcp1(true)],
    ],
    expect: { jobs: { '': ['d', 'c'] }, tabList: [''], activeTab: 0, currentTab: '', currentServiceName: '', last: { 'tcp:1': ['', 1], 'tcp:2': ['', 0] } },
  },
  {
    name: 'a tab click makes its job current with its first service name',
    steps: [['add', [rec('j1', 'a', 's1'), rec('j2', 'b', 's2')], tcp1()], ['move', 1, 'j2']],
    expect: { activeTab: 1, currentTab: 'j2', currentServiceName: 's2' },
  },
  {
    name: 'job ids that name object members are ordinary keys',
    steps: [['add', [rec('__proto__', 'a'), rec('constructor', 'b'), rec('toString', 'c')], tcp1()]],
    expect: { jobs: { ['__proto__']: ['a'], constructor: ['b'], toString: ['c'] }, tabList: ['__proto__', 'constructor', 'toString'] },
  },
]

describe('jobStore.addLogData', () => {
  it.each(cases)('$name', ({ steps, expect: want }) => {
    const { state, changed } = run(steps)
    if (want.jobs) expect(jobsOf(state)).toEqual(want.jobs)
    if (want.changed) expect(changed).toEqual(want.changed)
    if (want.last) expect(lastOf(state)).toEqual(want.last)
    for (const key of ['tabList', 'activeTab', 'currentTab', 'currentServiceName']) {
      if (key in want) expect(state[key], key).toEqual(want[key])
    }
    // Invariants that hold after every case.
    expect(state.tabList).toEqual(Object.keys(state.logData))
    for (const jobId of state.tabList) {
      state.logData[jobId].toArray().forEach((r, i) => {
        expect(r.jobId).toBe(jobId)
        expect(r.no).toBe(i + 1)
        // A save reads the data from its parts (see saveParts.js).
        expect(state.logData[jobId].dataPartsAt(i).join('')).toBe(r.data)
      })
    }
    for (const [list, index] of state.lastBySource.values()) expect(list.at(index)).toBeDefined()
  })

  it('keeps the order in which jobs first come after a joined leading record', () => {
    const { state } = run([['add', [rec('j1', 'a')], tcp1()], ['add', [cont('b'), rec('j2', 'c'), rec('', 'd')], tcp1(true)]])
    expect(state.tabList).toEqual(['j1', 'j2', ''])
    expect(jobsOf(state)).toEqual({ j1: ['ab'], j2: ['c'], '': ['d'] })
  })
})

describe('jobStore batches', () => {
  it('cut texts by UTF-16 lengths, characters beyond the basic plane and all', () => {
    const records = [rec('j\u{1F600}', 'a\u{1F600}b\u00e9\n', 's\u00e9'), rec('j2', '', ''), rec('j\u{1F600}', '\u2028x')]
    const state = createJobStore()
    expect(deliver(state, records, tcp1())).toBe(true)
    expect(JSON.parse(JSON.stringify(saveAllLogData(state)))).toEqual({
      'j\u{1F600}': [
        { ...records[0], no: 1 },
        { ...records[2], no: 2 },
      ],
      j2: [{ ...records[1], no: 1 }],
    })
    expect(state.currentServiceName).toBe('s\u00e9')
  })

  it('a joined record grows in every later look at it', () => {
    const state = createJobStore()
    deliver(state, [rec('j1', 'a'), rec('j1', 'b')], tcp1())
    deliver(state, [cont('c')], tcp1(true))
    deliver(state, [cont('d'), rec('j1', 'e')], tcp1(true))
    expect(currentItems(state).slice(0).map((r) => [r.no, r.data])).toEqual([[1, 'a'], [2, 'bcd'], [3, 'e']])
  })

  // A job's record indexes take two bytes up to 65,536 records a batch and
  // four beyond (a batch of empty records has no bound of bytes).
  it.each([65536, 70001])('finds every job\'s records in a batch of %i', (n) => {
    const records = Array.from({ length: n }, (_, i) => rec(i % 3 === 0 ? 'a' : 'b', `${i}`))
    const state = createJobStore()
    deliver(state, records, tcp1())
    for (const job of ['a', 'b']) {
      const got = state.logData[job].slice().map((r) => Number(r.data))
      const want = records.map((r, i) => [r, i]).filter(([r]) => r.jobId === job).map(([, i]) => i)
      expect(got).toEqual(want)
    }
  })

  // Long records of both kinds, the ASCII one kept apart from the other.
  it('keeps long records whole', () => {
    const ascii = 'x'.repeat(32 * 32 + 5)
    const wide = '\u00e9'.repeat(70000)
    const state = createJobStore()
    deliver(state, [rec('j1', wide), rec('j1', ascii), rec('j1', 'end')], tcp1())
    expect(currentItems(state).slice().map((r) => r.data)).toEqual([wide, ascii, 'end'])
  })

  // A batch whose parts do not fit together is refused whole: the page throws
  // to the extension and stores none of it. Offsets from the header (see
  // src/transfer/byte_batch.h).
  const layoutOf = (view) => {
    const h = (i) => view.getUint32(4 * i, true)
    const pad4 = (n) => (n + 3) & ~3
    const wordEndsAt = 48 + pad4(h(8)) + pad4(h(7)) + pad4(h(6))
    const refsAt = wordEndsAt + 4 * h(5)
    const dataEndsAt = refsAt + 20 * h(4)
    return { wordEndsAt, refsAt, dataEndsAt, lastEndAt: dataEndsAt + 4 * (h(4) - 1), words: h(5), dataUnits: h(10) }
  }
  const broken = [
    ['a data end past the text', (v, l) => v.setUint32(l.lastEndAt, l.dataUnits + 1, true)],
    ['text left over', (v, l) => v.setUint32(l.lastEndAt, l.dataUnits - 1, true)],
    ['a word index past the words', (v, l) => v.setUint32(l.refsAt, l.words, true)],
    ['fewer records than the count', (v) => v.setUint32(16, v.getUint32(16, true) + 1, true)],
    ['more records than the count', (v) => v.setUint32(16, v.getUint32(16, true) - 1, true)],
    ['another magic', (v) => v.setUint32(0, 0x4e4f534a, true)],
    ['word ends out of order', (v, l) => v.setUint32(l.wordEndsAt, 1000, true)],
    ['no text', (v) => v.setUint32(32, 0, true)],
    ['its last bytes cut off', null],
  ]
  it.each(broken)('drops a batch with %s and changes nothing', (_, change) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const state = createJobStore()
    let bytes = writeByteBatch([rec('j1', 'a'), rec('j2', 'b')], tcp1())
    if (change === null) bytes = bytes.subarray(0, bytes.length - 4)
    else change(new DataView(bytes.buffer), layoutOf(new DataView(bytes.buffer)))
    expect(() => deliverBytesTo(state, bytes)).toThrow(/could not read a record batch/)
    expect(error).toHaveBeenCalledWith(expect.stringMatching(/^byte batch dropped: /))
    expect(state.tabList).toEqual([])
    error.mockRestore()
  })
})

describe('jobStore continued records', () => {
  // The job's list, the all-jobs list and the filter read the same grown data.
  it('show their growth in the job list, the all-jobs list and to the filter', () => {
    const state = createJobStore()
    deliver(state, [rec('j1', 'a'), rec('j2', 'b')], tcp1())
    deliver(state, [cont('+more')], tcp1(true))
    expect(state.logData.j2.at(0).data).toBe('b+more')
    setFilter(state, { allJobs: true })
    expect(currentItems(state).slice().map((r) => [r.jobId, r.no, r.data])).toEqual([
      ['j1', 1, 'a'],
      ['j2', 1, 'b+more'],
    ])
    setFilter(state, { text: 'more' })
    expect(currentItems(state).slice().map((r) => r.data)).toEqual(['b+more'])
  })

  it('storedCount counts records under every job, a joined continuation not at all', () => {
    const { state } = run([
      ['add', [rec('j1', 'a'), rec('j2', 'b')], tcp1()],
      ['add', [cont('c'), rec('', 'd'), rec('j1', 'e')], tcp1(true)],
    ])
    expect(storedCount(state)).toBe(4)
    resetLogData(state)
    expect(storedCount(state)).toBe(0)
  })
})

describe('jobStore.save', () => {
  const saveCases = [
    { name: 'no current job', steps: [], want: null },
    { name: 'the empty job id current', steps: [['add', [cont('x')], tcp1(true)], ['add', [rec('j1', 'a')], tcp1()], ['move', 0, '']], want: null },
    { name: 'a current job id with nothing stored', steps: [['add', [rec('j1', 'a')], tcp1()], ['move', 3, 'gone']], want: null },
    { name: 'the current job', steps: [['add', [rec('j1', 'a'), rec('j2', 'b'), rec('j1', 'c')], tcp1()]], want: ['j1', ['a', 'c']] },
  ]
  it.each(saveCases)('saveLogData with $name', ({ steps, want }) => {
    const got = saveLogData(run(steps).state)
    expect(got === null ? null : [got[0], got[1].map((r) => r.data)]).toEqual(want)
  })

  it('saveAllLogData hands over the whole map, also when empty', () => {
    const { state } = run([['add', [rec('j1', 'a'), rec('j2', 'b')], tcp1()]])
    expect(JSON.parse(JSON.stringify(saveAllLogData(state)))).toMatchObject({ j1: [{ data: 'a', no: 1 }], j2: [{ data: 'b', no: 1 }] })
    expect(JSON.stringify(saveAllLogData(createJobStore()))).toBe('{}')
  })
})
