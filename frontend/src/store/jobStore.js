// @ts-check
// The log view's records and rules, kept apart from Vue so that the rules can
// be tested without a browser and so that a million records never pass
// through deep reactivity: the view holds this state raw and re-renders once
// per change that a function here reports. This module stores the batches
// and keeps the tabs; jobView.js says what the table shows of them.

import { ArrivalList } from './arrivalList.js'
import { Continuations } from './continuations.js'
import { PackedBatch } from './packedBatch.js'
import { RecordList, indexesFor, rowOf } from './recordList.js'
import { Residency } from './residency.js'
import { refilter } from './jobView.js'

/** @typedef {import('./recordList.js').RowIndexes} RowIndexes */

/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */
/** @typedef {import('./recordList.js').JobSegment} JobSegment */
/** @typedef {import('./logFilter.js').Query} Query */
/** @typedef {import('./logFilter.js').FilterRun} FilterRun */

/**
 * Where a batch comes from, as its bytes say: the source's name, and whether
 * its first record is the rest of the last record that source sent; and, as
 * the program says, its number among the page's batches since the last reset
 * and whether the program stores it (and so can send it again).
 * and, with `again`, that it is one the page asked for again (see
 * residency.js) rather than a new one.
 * @typedef {{ source: string, continues: boolean, number?: number, stored?: boolean, again?: boolean }} BatchMeta
 */

/**
 * A record of a job list: the list and the record's index in it.
 * @typedef {[RecordList, number]} Place
 */

/**
 * @typedef {object} Filter
 * @property {string} text
 * @property {boolean} regex
 * @property {Set<string>} hidden levels whose records are hidden
 * @property {string} minLevel the least severe level shown; '' for all
 * @property {boolean} highlight true when the text's matches are marked and
 *   no row is hidden for it
 * @property {boolean} allJobs
 * @property {Query | null} query
 * @property {string} error the browser's message for a regular expression it
 *   cannot read
 * @property {FilterRun | null} run the run that the table shows
 * @property {FilterRun | null} matches with "highlight only", the run of the
 *   text's matches among the rows
 * @property {FilterRun | null} pending a run still being built for a new query
 *   (see advanceFilter)
 */

/**
 * @typedef {object} JobStore
 * @property {Record<string, RecordList>} logData job id -> its list. No
 *   prototype, so any text is a key of its own ("__proto__", "constructor"
 *   and the empty text included).
 * @property {string[]} tabList
 * @property {number} activeTab
 * @property {string} currentServiceName
 * @property {string} currentTab
 * @property {Continuations} continuations what continuations appended to
 *   the records, for every list here
 * @property {Map<string, Place>} lastBySource source -> the last record
 *   stored from it, for joining a source's continuation to its own previous
 *   record
 * @property {ArrivalList} all every record in the order it arrived, for the
 *   all-jobs view
 * @property {Record<string, number>} badges job id -> Error, Alert and Panic
 *   records that arrived while another job was current
 * @property {Filter} filter
 * @property {Residency} residency which batches keep their texts in memory
 * @property {Intake} intake holds new batches back while an opened
 *   session's index is read
 */

/**
 * What the program's index says of a stored batch, in place of its texts
 * (the program's store/batch_summary.h): record 0 (`head`) apart, and the
 * jobs of records 1.. in the order they come, each with the runs [start,
 * length] of its records' indexes, its counts by level and the service name
 * of its first record.
 * @typedef {object} BatchSummary
 * @property {number} number
 * @property {number} count
 * @property {string} source
 * @property {boolean} continues
 * @property {{ job: string, level: string, service: string }} head
 * @property {{ id: string, service: string, levels: Record<string, number>, runs: [number, number][] }[]} jobs
 */

// New batches that come while an opened session's index is read wait for
// it, so that the session's records come first, as they were numbered. At
// any other time a batch is stored as it comes: batches of different
// connections may come in another order than their numbers (each is
// numbered as it is packed), and a batch is never held back or dropped for
// a number that comes later.
export class Intake {
  constructor() {
    // While an index of this many batches is read, the ones numbered above
    // it wait; 0 at other times.
    this.holdAbove = 0
    /** @type {[number, () => boolean][]} */
    this.waiting = []
  }

  /**
   * Stores (with `add`) the item numbered `number`, now or, while an index
   * is read and it comes after it, once the index is in. Returns true when
   * anything was stored now.
   * @param {number} number
   * @param {() => boolean} add
   */
  take(number, add) {
    if (this.holdAbove > 0 && number > this.holdAbove) {
      this.waiting.push([number, add])
      return false
    }
    // One the index being read holds already: a batch on its way to a page
    // whose web process died as it was sent comes to the page loaded again,
    // which reads it from the index too.
    if (this.holdAbove > 0 && number > 0) return false
    return add()
  }

  /**
   * An index of `batches` batches is about to be read.
   * @param {number} batches
   */
  hold(batches) {
    this.holdAbove = Math.max(0, batches)
  }

  /** The index is read (or could not be): what waited is stored, in its
   * numbers' order. Returns true when anything was stored. */
  release() {
    this.holdAbove = 0
    const waiting = this.waiting.sort((x, y) => x[0] - y[0])
    this.waiting = []
    let changed = false
    for (const [, add] of waiting) changed = add() || changed
    return changed
  }
}

/**
 * Sets how much of the records' texts the page keeps in memory and how it
 * asks the program for the rest (see residency.js); until then it keeps all.
 * @param {JobStore} state
 * @param {{ budget: number, fetch: (numbers: number[]) => Promise<unknown>, match?: (numbers: number[], query: object) => Promise<unknown>, onChange?: () => void }} settings
 */
export function keepTexts(state, { budget, fetch, match, onChange }) {
  const r = state.residency
  r.budget = budget
  r.fetch = fetch
  if (match !== undefined) r.match = match
  if (onChange !== undefined) r.onChange = onChange
  r.trim()
}

/**
 * A new residency with the settings of the store's one, for what comes after
 * a reset.
 * @param {JobStore} state
 */
function keeperLike(state) {
  const old = state.residency
  const r = new Residency({ budget: old.budget, fetch: old.fetch })
  r.onChange = old.onChange
  r.match = old.match
  wireResidency(state, r)
  return r
}

/**
 * True for a batch that holds a source's last record (a continuation may
 * still join it).
 * @param {JobStore} state
 * @returns {(batch: import('./packedBatch.js').PackedBatch) => boolean}
 */
function sourcePins(state) {
  return (batch) => {
    for (const [list, index] of state.lastBySource.values()) if (list.locate(index)[0].batch === batch) return true
    return false
  }
}

/** @returns {JobStore} */
export function createJobStore() {
  const continuations = new Continuations()
  /** @type {JobStore} */
  const state = {
    logData: Object.create(null),
    tabList: [],
    activeTab: 0,
    currentServiceName: '',
    currentTab: '',
    continuations,
    lastBySource: new Map(),
    all: new ArrivalList(continuations),
    badges: Object.create(null),
    residency: new Residency(),
    intake: new Intake(),
    filter: {
      text: '',
      regex: false,
      hidden: new Set(),
      minLevel: '',
      highlight: false,
      allJobs: false,
      query: null,
      error: '',
      run: null,
      matches: null,
      pending: null,
    },
  }
  wireResidency(state, state.residency)
  return state
}

/**
 * @param {JobStore} state
 * @param {Residency} r
 */
function wireResidency(state, r) {
  r.pinned = sourcePins(state)
  r.append = (batch, index, text) => state.continuations.append(batch, index, text)
}

export const badgeLevels = ['Error', 'Alert', 'Panic']

/** @param {RecordList} list */
function severeCount(list) {
  let n = 0
  for (const level of badgeLevels) n += list.levelCounts.get(level) ?? 0
  return n
}

/**
 * @param {JobStore} state
 * @param {RecordList} list
 * @param {number} before its severeCount before records were added
 */
function countBadge(state, list, before) {
  if (list.jobId === state.currentTab) return
  const added = severeCount(list) - before
  if (added > 0) state.badges[list.jobId] = (state.badges[list.jobId] ?? 0) + added
}

/**
 * The list of `jobId`, made (with its tab) when the job is new. The first job
 * to arrive becomes current, with the service name of its first record.
 * @param {JobStore} state
 * @param {string} jobId
 * @param {() => string} serviceNameOfFirst
 */
function listFor(state, jobId, serviceNameOfFirst) {
  let list = state.logData[jobId]
  if (list === undefined) {
    list = new RecordList(jobId, state.continuations)
    state.logData[jobId] = list
    state.tabList.push(jobId)
    // The first tab, even the empty job id's: the strip highlights it.
    if (state.tabList.length === 1) {
      state.currentServiceName = serviceNameOfFirst()
      state.currentTab = jobId
    }
  }
  return list
}

/**
 * Stores one batch. A batch that continues its source appends its first
 * record's data to the last record stored from that same source; with nothing
 * stored from that source yet, that record is stored like any other. A batch
 * that does not continue (a loaded file, a first read) joins nothing, whatever
 * its first record holds. Returns true when anything changed.
 * @param {JobStore} state
 * @param {PackedBatch} batch
 * @param {BatchMeta} meta
 */
export function addLogData(state, batch, meta) {
  const count = batch.count
  if (count === 0) return false
  batch.number = meta.number ?? 0
  batch.stored = meta.stored === true
  let begin = 0
  const target = meta.continues ? state.lastBySource.get(meta.source) : undefined
  if (target !== undefined) {
    join(state, target, batch)
    begin = 1
    if (count === 1) return true
  }
  // Each job's records (by the word index of the job id), and the jobs in the
  // order their first record comes.
  const wordCount = batch.words.length
  const counts = new Uint32Array(wordCount)
  /** @type {number[]} */
  const order = []
  for (let r = begin; r < count; r++) {
    if (counts[batch.jobWordOf(r)]++ === 0) order.push(batch.jobWordOf(r))
  }
  /** @type {RowIndexes[]} */
  const rows = new Array(wordCount)
  const Indexes = indexesFor(count)
  for (const w of order) rows[w] = new Indexes(counts[w])
  const filled = new Uint32Array(wordCount)
  for (let r = begin; r < count; r++) {
    const w = batch.jobWordOf(r)
    rows[w][filled[w]++] = r
  }
  /** @type {(JobSegment | undefined)[]} */
  const parts = new Array(wordCount)
  for (const w of order) {
    const first = rows[w][0]
    const list = listFor(state, batch.words[w], () => batch.serviceNameOf(first))
    const before = severeCount(list)
    parts[w] = list.pushPacked(batch, rows[w]) ?? undefined
    countBadge(state, list, before)
  }
  state.all.pushPacked(batch, begin, parts)
  const list = state.logData[batch.jobIdOf(count - 1)]
  state.lastBySource.set(meta.source, [list, list.length - 1])
  state.residency.add(batch)
  return true
}

/**
 * A batch from the program: a new one (addLogData), or one the page asked
 * for again, whose texts go back into the batch of its number. Returns true
 * when anything changed.
 * @param {JobStore} state
 * @param {PackedBatch} batch
 * @param {BatchMeta} meta
 */
export function takeBatch(state, batch, meta) {
  if (meta.again === true) return state.residency.refill(meta.number ?? 0, batch)
  return state.intake.take(meta.number ?? 0, () => addLogData(state, batch, meta))
}

/**
 * Summaries from the program's index of batches whose texts stay on disk
 * until read (an opened session; see Intake). Returns true when anything
 * changed.
 * @param {JobStore} state
 * @param {BatchSummary[]} summaries
 */
export function takeSummaries(state, summaries) {
  let changed = false
  for (const s of summaries) changed = addSummary(state, s) || changed
  return changed
}

/**
 * Record 0 of `from` is the rest of the record at `target`: appended now
 * when that record can be read, else once it and `from` hold their texts
 * (see Residency.want).
 * @param {JobStore} state
 * @param {Place} target
 * @param {PackedBatch} from
 */
function join(state, target, from) {
  const [list, index] = target
  const [segment, j] = list.locate(index)
  const batch = segment.batch
  if (batch.ready && from.resident) {
    list.appendData(index, from.packedDataOf(0))
    grown(state, target)
    return
  }
  batch.joins = [...(batch.joins ?? []), { r: rowOf(segment, j), from }]
}

/**
 * The runs [start, length] merged where they touch, sorted; null when they
 * overlap or leave the batch of `count` records.
 * @param {[number, number][]} runs
 * @param {number} count
 * @returns {[number, number][] | null}
 */
function mergeRuns(runs, count) {
  const sorted = runs.slice().sort((a, b) => a[0] - b[0])
  /** @type {[number, number][]} */
  const out = []
  for (const [start, length] of sorted) {
    if (!Number.isInteger(start) || !Number.isInteger(length) || start < 0 || length < 1 || start + length > count) return null
    const last = out.at(-1)
    if (last !== undefined && start < last[0] + last[1]) return null
    if (last !== undefined && start === last[0] + last[1]) last[1] += length
    else out.push([start, length])
  }
  return out
}

/**
 * Stores a batch from its summary (see BatchSummary): its records are in
 * every list and count, by level and in badges, as addLogData would store
 * them, and their texts come when read. Returns true when anything changed.
 * @param {JobStore} state
 * @param {BatchSummary} s
 */
export function addSummary(state, s) {
  const count = s?.count
  if (!Number.isInteger(count) || count < 1 || typeof s.source !== 'string' || !Array.isArray(s.jobs) || typeof s.head?.job !== 'string') {
    console.error('a batch summary the page cannot read')
    return false
  }
  const batch = PackedBatch.hollow(count)
  batch.number = s.number
  batch.stored = true
  let begin = 0
  const target = s.continues ? state.lastBySource.get(s.source) : undefined
  if (target !== undefined) {
    join(state, target, batch)
    begin = 1
  }
  /** @type {{ id: string, service: string, runs: [number, number][], levels: Map<string, number> }[]} */
  const jobs = []
  if (begin === 0) jobs.push({ id: s.head.job, service: s.head.service ?? '', runs: [[0, 1]], levels: new Map([[s.head.level ?? '', 1]]) })
  for (const job of s.jobs) {
    let entry = jobs.find((e) => e.id === job.id)
    if (entry === undefined) jobs.push((entry = { id: `${job.id}`, service: `${job.service ?? ''}`, runs: [], levels: new Map() }))
    entry.runs.push(...(Array.isArray(job.runs) ? job.runs : []))
    for (const [level, n] of Object.entries(job.levels ?? {})) entry.levels.set(level, (entry.levels.get(level) ?? 0) + Number(n))
  }
  if (begin === 1 && jobs.length === 0) {
    // Only the rest of a record: nothing of its own to list.
    state.residency.add(batch)
    return true
  }
  /** @type {(import('./recordList.js').JobSegment | undefined)[]} */
  const parts = []
  /** @type {RecordList | null} */
  let lastList = null
  for (const job of jobs) {
    const runs = mergeRuns(job.runs, count)
    if (runs === null || runs.length === 0) {
      console.error(`a batch summary with broken runs for job ${job.id}`)
      return false
    }
    let rows = null
    let n = 0
    for (const [, length] of runs) n += length
    if (runs.length > 1) {
      rows = new (indexesFor(count))(n)
      let k = 0
      for (const [start, length] of runs) for (let r = start; r < start + length; r++) rows[k++] = r
    }
    const list = listFor(state, job.id, () => job.service)
    const before = severeCount(list)
    parts.push(list.pushIndexed(batch, rows, runs[0][0], n, job.levels, job.service) ?? undefined)
    countBadge(state, list, before)
    const [start, length] = /** @type {[number, number]} */ (runs.at(-1))
    if (start + length === count) lastList = list
  }
  state.all.pushPacked(batch, begin, parts, false)
  if (lastList !== null) state.lastBySource.set(s.source, [lastList, lastList.length - 1])
  state.residency.add(batch)
  return true
}

/**
 * A continuation grew record `index` of `list`: the filter tests it again.
 * @param {JobStore} state
 * @param {Place} place
 */
function grown(state, [list, index]) {
  const { run, matches, pending } = state.filter
  for (const r of [run, matches, pending]) {
    if (r === null) continue
    if (r.view === list) r.retest(index)
    else if (r.view === state.all) r.retest(state.all.positionOf(list, index))
  }
}

/**
 * Returns the [jobId, records] to save, or null when there is nothing to save
 * (no current job, the empty job id current, or no records under it).
 * @param {JobStore} state
 * @returns {[string, LogRecord[]] | null}
 */
export function saveLogData(state) {
  const found = saveSource(state)
  return found === null ? null : [found[0], found[1].toArray()]
}

/**
 * As saveLogData, with the list itself rather than its records.
 * @param {JobStore} state
 * @returns {[string, RecordList] | null}
 */
export function saveSource(state) {
  if (state.currentTab === '') return null
  const list = state.logData[state.currentTab]
  if (list === undefined || list.length === 0) return null
  return [list.jobId, list]
}

/**
 * Job id -> records; each list turns into its records when stringified.
 * @param {JobStore} state
 */
export function saveAllLogData(state) {
  return state.logData
}

/**
 * [jobId, list] of every job, in tab order.
 * @param {JobStore} state
 * @returns {[string, RecordList][]}
 */
export function saveAllSources(state) {
  return state.tabList.map((jobId) => [jobId, state.logData[jobId]])
}

/** @param {JobStore} state */
export function resetLogData(state) {
  state.logData = Object.create(null)
  state.tabList = []
  state.activeTab = 0
  state.currentServiceName = ''
  state.currentTab = ''
  state.continuations = new Continuations()
  state.lastBySource = new Map()
  state.all = new ArrivalList(state.continuations)
  state.badges = Object.create(null)
  const old = state.residency
  state.intake = new Intake()
  state.residency = keeperLike(state)
  old.close()
  // The filter's settings stay; it starts again on no records.
  refilter(state)
}

/**
 * @param {JobStore} state
 * @param {number} index
 * @param {string} jobId
 */
export function movePage(state, index, jobId) {
  state.activeTab = index
  state.currentTab = jobId
  const list = state.logData[jobId]
  state.currentServiceName = list?.firstServiceName ?? ''
  delete state.badges[jobId]
  if (!state.filter.allJobs) refilter(state)
}

/**
 * The number of records stored under all job ids (a joined continuation adds
 * none).
 * @param {JobStore} state
 */
export function storedCount(state) {
  let count = 0
  for (const jobId of state.tabList) count += state.logData[jobId].length
  return count
}
