// @ts-check
// The log view's records and rules, kept apart from Vue so that the rules can
// be tested without a browser and so that a million records never pass
// through deep reactivity: the view holds this state raw and re-renders once
// per change that a function here reports. This module stores the batches
// and keeps the tabs; jobView.js says what the table shows of them.

import { ArrivalList } from './arrivalList.js'
import { Continuations } from './continuations.js'
import { RecordList } from './recordList.js'
import { Residency } from './residency.js'
import { refilter } from './jobView.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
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
 */

/**
 * Sets how much of the records' texts the page keeps in memory and how it
 * asks the program for the rest (see residency.js); until then it keeps all.
 * @param {JobStore} state
 * @param {{ budget: number, fetch: (numbers: number[]) => Promise<unknown>, onChange?: () => void }} settings
 */
export function keepTexts(state, { budget, fetch, onChange }) {
  const r = state.residency
  r.budget = budget
  r.fetch = fetch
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
  const r = new Residency({ budget: old.budget, fetch: old.fetch, pinned: sourcePins(state) })
  r.onChange = old.onChange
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
  state.residency.pinned = sourcePins(state)
  return state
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
    target[0].appendData(target[1], batch.packedDataOf(0))
    grown(state, target)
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
  /** @type {Uint32Array[]} */
  const rows = new Array(wordCount)
  for (const w of order) rows[w] = new Uint32Array(counts[w])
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
  return addLogData(state, batch, meta)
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
