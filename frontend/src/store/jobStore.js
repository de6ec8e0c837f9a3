// @ts-check
// The log view's records and rules, kept apart from Vue so that the rules can
// be tested without a browser and so that a million records never pass
// through deep reactivity: the view holds this state raw and re-renders once
// per change that a function here reports.

import { ArrivalList } from './arrivalList.js'
import { Continuations } from './continuations.js'
import { RecordList } from './recordList.js'
import { compileQuery, FilteredView, FilterRun, levels } from './logFilter.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */
/** @typedef {import('./recordList.js').JobSegment} JobSegment */
/** @typedef {import('./logFilter.js').Query} Query */

/**
 * Where a batch comes from, as its bytes say: the source's name, and whether
 * its first record is the rest of the last record that source sent.
 * @typedef {{ source: string, continues: boolean }} BatchMeta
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
 * @property {boolean} allJobs
 * @property {Query | null} query
 * @property {string} error the browser's message for a regular expression it
 *   cannot read
 * @property {FilterRun | null} run the run that the table shows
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
 */

/** @returns {JobStore} */
export function createJobStore() {
  const continuations = new Continuations()
  return {
    logData: Object.create(null),
    tabList: [],
    activeTab: 0,
    currentServiceName: '',
    currentTab: '',
    continuations,
    lastBySource: new Map(),
    all: new ArrivalList(continuations),
    badges: Object.create(null),
    filter: {
      text: '',
      regex: false,
      hidden: new Set(),
      allJobs: false,
      query: null,
      error: '',
      run: null,
      pending: null,
    },
  }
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
  return true
}

/**
 * A continuation grew record `index` of `list`: the filter tests it again.
 * @param {JobStore} state
 * @param {Place} place
 */
function grown(state, [list, index]) {
  const { run, pending } = state.filter
  for (const r of [run, pending]) {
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
  state.currentServiceName = list?.at(0)?.serviceName ?? ''
  delete state.badges[jobId]
  if (!state.filter.allJobs) refilter(state)
}

/**
 * The records the table shows unfiltered: the current job's RecordList
 * (undefined when none are stored under the current job id), or every record
 * in the all-jobs view.
 * @param {JobStore} state
 * @returns {RecordList | ArrivalList | undefined}
 */
export function viewList(state) {
  return state.filter.allJobs ? state.all : state.logData[state.currentTab]
}

/**
 * What the table shows: the view itself while no filter is set, else its
 * filtered rows (a FilteredView).
 * @param {JobStore} state
 * @returns {RecordList | ArrivalList | FilteredView | undefined}
 */
export function currentItems(state) {
  const view = viewList(state)
  const f = state.filter
  if (view === undefined || !filterActive(state)) return view
  // A job whose first records arrive after the filter was set, or a run for
  // another view.
  /** @param {FilterRun | null} run */
  const stale = (run) => run !== null && run.view !== view
  if (stale(f.pending) || (f.pending === null && (f.run === null || stale(f.run)))) refilter(state)
  // The first query still being built: the view as it is until then.
  if (f.run === null || stale(f.run)) return view
  f.run.advance()
  if (f.run.rows === null) f.run.rows = new FilteredView(f.run)
  return f.run.rows
}

/**
 * True when the filter hides anything: a text, or a hidden level.
 * @param {JobStore} state
 */
export function filterActive(state) {
  const f = state.filter
  return f.query !== null || f.hidden.size > 0
}

/**
 * Sets any of { text, regex, hidden (levels), allJobs }. A regular expression
 * that does not compile sets `error` and changes nothing else. With `sync`
 * false a new query is built by advanceFilter in slices while the table shows
 * the old rows. Returns true when the table may change.
 * @param {JobStore} state
 * @param {{ text?: string, regex?: boolean, hidden?: Iterable<string>, allJobs?: boolean }} changes
 * @param {{ sync?: boolean }} [options]
 */
export function setFilter(state, changes, { sync = true } = {}) {
  const f = state.filter
  const text = changes.text ?? f.text
  const regex = changes.regex ?? f.regex
  if (text !== f.text || regex !== f.regex) {
    f.text = text
    f.regex = regex
    const compiled = compileQuery(text, regex)
    if (compiled.error !== undefined) {
      f.error = compiled.error
      return false
    }
    f.error = ''
    f.query = compiled.query
  }
  if (changes.hidden !== undefined) f.hidden = new Set(changes.hidden)
  if (changes.allJobs !== undefined) f.allJobs = changes.allJobs
  refilter(state, sync)
  return true
}

/**
 * Starts the filter again on the current view.
 * @param {JobStore} state
 * @param {boolean} [sync]
 */
function refilter(state, sync = true) {
  const f = state.filter
  const view = viewList(state)
  f.pending = null
  if (!filterActive(state) || view === undefined) {
    f.run = null
    return
  }
  const run = new FilterRun(view, f.query, f.hidden)
  if (sync) {
    run.advance()
    f.run = run
  } else {
    // Until it is built the table shows what it showed.
    f.pending = run
  }
}

/**
 * Builds a pending query for at most `budgetMs`. Returns true when it is done
 * (or there is none) and the table should show it.
 * @param {JobStore} state
 * @param {number} budgetMs
 */
export function advanceFilter(state, budgetMs) {
  const f = state.filter
  if (f.pending === null) return true
  if (!f.pending.advance(budgetMs)) return false
  f.run = f.pending
  f.pending = null
  return true
}

/**
 * Records in the view, and by level ("" for none), in the toggles' order and
 * then any other level that loaded files bring.
 * @param {JobStore} state
 * @returns {{ total: number, levels: [string, number][] }}
 */
export function viewCounts(state) {
  const lists = state.filter.allJobs ? state.tabList.map((id) => state.logData[id]) : [state.logData[state.currentTab]]
  /** @type {Map<string, number>} */
  const byLevel = new Map()
  let total = 0
  for (const list of lists) {
    if (list === undefined) continue
    total += list.length
    for (const [level, n] of list.levelCounts) byLevel.set(level, (byLevel.get(level) ?? 0) + n)
  }
  /** @type {[string, number][]} */
  const counted = levels.filter((l) => byLevel.has(l)).map((l) => [l, byLevel.get(l) ?? 0])
  for (const [level, n] of byLevel) if (!levels.includes(level)) counted.push([level, n])
  return { total, levels: counted }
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
