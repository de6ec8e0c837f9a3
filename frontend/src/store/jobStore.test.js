import { describe, expect, it } from 'vitest'
import {
  addLogData,
  createJobStore,
  currentItems,
  movePage,
  resetLogData,
  saveAllLogData,
  saveLogData,
  storedCount,
} from './jobStore.js'
import { pack } from '../../test-support/pack.js'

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

const packable = (batch) => Array.isArray(batch) && batch.every((r) => r !== null && typeof r === 'object')

function run(steps, packed = false) {
  const state = createJobStore()
  const changed = []
  for (const [op, ...args] of steps) {
    // The store numbers and joins the objects it keeps: each run gets copies.
    if (op === 'add' && packable(args[0])) args[0] = packed ? pack(args[0]) : structuredClone(args[0])
    if (op === 'add') changed.push(addLogData(state, ...args))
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

const cases = [
  {
    name: 'a new job becomes current only while none is',
    steps: [['add', [rec('j1', 'a', 'alpha'), rec('j2', 'b', 'beta')]]],
    expect: { jobs: { j1: ['a'], j2: ['b'] }, tabList: ['j1', 'j2'], currentTab: 'j1', currentServiceName: 'alpha', lastJobId: 'j2' },
  },
  {
    name: 'the service name is that of the first record of the job',
    steps: [['add', [rec('j1', 'a', 'first'), rec('j1', 'b', 'second')]], ['add', [rec('j1', 'c', 'third')]]],
    expect: { jobs: { j1: ['a', 'b', 'c'] }, currentServiceName: 'first' },
  },
  {
    name: 'numbering of a job continues after other jobs and keeps its tab',
    steps: [['add', [rec('j1', 'a'), rec('j1', 'b')]], ['add', [rec('j2', 'x')]], ['add', [rec('j1', 'c')]]],
    expect: { jobs: { j1: ['a', 'b', 'c'], j2: ['x'] }, tabList: ['j1', 'j2'], currentTab: 'j1', lastJobId: 'j1' },
  },
  {
    name: 'a continuation joins the last record of its own source',
    steps: [
      ['add', [rec('j1', 'hel')], tcp1()],
      ['add', [rec('j2', 'x')], tcp2()],
      ['add', [cont('lo'), rec('j1', 'next')], tcp1(true)],
    ],
    expect: { jobs: { j1: ['hello', 'next'], j2: ['x'] }, tabList: ['j1', 'j2'], lastJobId: 'j1' },
  },
  {
    name: 'a continuation never joins another source',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [cont('b')], tcp2(true)]],
    expect: { jobs: { j1: ['a'], '': ['b'] }, tabList: ['j1', ''], lastJobId: '' },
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
    expect: { jobs: { '': ['tail'], j5: ['x'] }, tabList: ['', 'j5'], currentTab: '', currentServiceName: '', active_tab: 0 },
  },
  {
    name: 'one-record continuations keep joining the same record',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [cont('b')], tcp1(true)], ['add', [cont('c')], tcp1(true)]],
    expect: { jobs: { j1: ['abc'] }, lastJobId: 'j1' },
  },
  {
    name: 'without a source the leading empty job id joins lastJobId across batches',
    steps: [['add', [rec('j1', 'a')]], ['add', [rec('j2', 'b')]], ['add', [cont('c'), rec('', 'd')]]],
    expect: { jobs: { j1: ['a'], j2: ['bc'], '': ['d'] }, lastJobId: '' },
  },
  {
    name: 'without a source a batch ending in the empty job id stops the next join',
    steps: [['add', [rec('j1', 'a'), rec('', 'b')]], ['add', [cont('c')]]],
    expect: { jobs: { j1: ['a'], '': ['b', 'c'] } },
  },
  {
    name: 'without a source a full record with an empty job id is swallowed',
    steps: [['add', [rec('j1', 'a')]], ['add', [rec('', '', 'svc')]]],
    expect: { jobs: { j1: ['a'] }, tabList: ['j1'] },
  },
  {
    name: 'empty batches and payloads that are no list change nothing',
    steps: [['add', [rec('j1', 'a')], tcp1()], ['add', [], tcp1()], ['add', null], ['add', { 0: cont('x') }]],
    expect: { jobs: { j1: ['a'] }, lastJobId: 'j1', changed: [true, false, false, false] },
  },
  {
    name: 'reset forgets records, tabs, current job and every source',
    steps: [
      ['add', [rec('j1', 'a'), rec('j2', 'b')], tcp1()],
      ['move', 1, 'j2'],
      ['reset'],
      ['add', [cont('d')]],
      ['add', [cont('c')], tcp1(true)],
    ],
    expect: { jobs: { '': ['d', 'c'] }, tabList: [''], active_tab: 0, currentTab: '', currentServiceName: '', lastJobId: '' },
  },
  {
    name: 'a tab click makes its job current with its first service name',
    steps: [['add', [rec('j1', 'a', 's1'), rec('j2', 'b', 's2')]], ['move', 1, 'j2']],
    expect: { active_tab: 1, currentTab: 'j2', currentServiceName: 's2' },
  },
  {
    name: 'job ids that name object members are ordinary keys',
    steps: [['add', [rec('__proto__', 'a'), rec('constructor', 'b'), rec('toString', 'c')]]],
    expect: { jobs: { ['__proto__']: ['a'], constructor: ['b'], toString: ['c'] }, tabList: ['__proto__', 'constructor', 'toString'] },
  },
]

describe.each([
  ['record objects', false],
  ['packed batches', true],
])('jobStore.addLogData with %s', (_, packed) => {
  it.each(cases)('$name', ({ steps, expect: want }) => {
    const { state, changed } = run(steps, packed)
    if (want.jobs) expect(jobsOf(state)).toEqual(want.jobs)
    if (want.changed) expect(changed).toEqual(want.changed)
    for (const key of ['tabList', 'active_tab', 'currentTab', 'currentServiceName', 'lastJobId']) {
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
    if (state.lastJobId !== '') expect(state.logData[state.lastJobId].length).toBeGreaterThan(0)
  })

  it('keeps the order in which jobs first come after a joined leading record', () => {
    const { state } = run([['add', [rec('j1', 'a')], tcp1()], ['add', [cont('b'), rec('j2', 'c'), rec('', 'd')], tcp1(true)]], packed)
    expect(state.tabList).toEqual(['j1', 'j2', ''])
    expect(jobsOf(state)).toEqual({ j1: ['ab'], j2: ['c'], '': ['d'] })
  })
})

describe('jobStore packed batches', () => {
  it('cut texts by UTF-16 lengths, characters beyond the basic plane and all', () => {
    const records = [rec('j\u{1F600}', 'a\u{1F600}b\u00e9\n', 's\u00e9'), rec('j2', '', ''), rec('j\u{1F600}', '\u2028x')]
    const state = createJobStore()
    expect(addLogData(state, pack(records), tcp1())).toBe(true)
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
    addLogData(state, pack([rec('j1', 'a'), rec('j1', 'b')]), tcp1())
    addLogData(state, pack([cont('c')]), tcp1(true))
    addLogData(state, pack([cont('d'), rec('j1', 'e')]), tcp1(true))
    expect(currentItems(state).slice(0).map((r) => [r.no, r.data])).toEqual([[1, 'a'], [2, 'bcd'], [3, 'e']])
  })

  // Words j1 Info svc-j1 T fn, then j2 and svc-j2.
  const good = pack([rec('j1', 'a'), rec('j2', 'b')])
  const broken = [
    ['a length past the text', { ...good, lengths: good.lengths.replace(/1$/, '2') }],
    ['text left over', { ...good, text: `${good.text}x` }],
    ['a word index past the words', { ...good, lengths: `7${good.lengths.slice(1)}` }],
    ['fewer records than the count', { ...good, count: 3 }],
    ['more records than the count', { ...good, count: 1 }],
    ['a number without its last digit', { ...good, lengths: `${good.lengths.slice(0, -1)}A` }],
    ['a stray character', { ...good, lengths: `,${good.lengths}` }],
    ['a word that is no string', { ...good, words: [...good.words.slice(0, -1), 2] }],
    ['no text', { ...good, text: undefined }],
  ]
  it('reads base-32 numbers of several digits', () => {
    const long = 'x'.repeat(32 * 32 + 5)
    const batch = pack([rec('j1', long)])
    expect(batch.lengths).toBe('01234BA5')
    const state = createJobStore()
    addLogData(state, batch, tcp1())
    expect(currentItems(state).at(0).data).toBe(long)
  })
  it.each(broken)('drops a batch with %s and changes nothing', (_, batch) => {
    const state = createJobStore()
    expect(addLogData(state, batch, tcp1())).toBe(false)
    expect(state.tabList).toEqual([])
  })
})

describe('jobStore record objects', () => {
  it('stores the arriving objects themselves, so a joined record shows its growth', () => {
    const state = createJobStore()
    const first = rec('j1', 'a')
    addLogData(state, [first], tcp1())
    addLogData(state, [cont('b')], tcp1(true))
    expect(currentItems(state).at(0)).toBe(first)
    expect(first).toMatchObject({ data: 'ab', no: 1 })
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
    { name: 'the empty job id current', steps: [['add', [cont('x')], tcp1(true)], ['add', [rec('j1', 'a')]], ['move', 0, '']], want: null },
    { name: 'a current job id with nothing stored', steps: [['add', [rec('j1', 'a')]], ['move', 3, 'gone']], want: null },
    { name: 'the current job', steps: [['add', [rec('j1', 'a'), rec('j2', 'b'), rec('j1', 'c')]]], want: ['j1', ['a', 'c']] },
  ]
  it.each(saveCases)('saveLogData with $name', ({ steps, want }) => {
    const got = saveLogData(run(steps).state)
    expect(got === null ? null : [got[0], got[1].map((r) => r.data)]).toEqual(want)
  })

  it('saveAllLogData hands over the whole map, also when empty', () => {
    const { state } = run([['add', [rec('j1', 'a'), rec('j2', 'b')]]])
    expect(JSON.parse(JSON.stringify(saveAllLogData(state)))).toMatchObject({ j1: [{ data: 'a', no: 1 }], j2: [{ data: 'b', no: 1 }] })
    expect(JSON.stringify(saveAllLogData(createJobStore()))).toBe('{}')
  })
})
