// The log view's records and rules, kept apart from Vue so that the rules can
// be tested without a browser and so that a million records never pass
// through deep reactivity: the view holds this state raw and re-renders once
// per change that a function here reports.

import { ArrivalList, decodePacked, PackedBatch, RecordList } from './recordList.js'
import { compileQuery, FilteredView, FilterRun, LEVELS } from './logFilter.js'

export function createJobStore() {
  return {
    // Job id -> its RecordList. No prototype, so any text is a key of its own
    // ("__proto__", "constructor" and the empty text included).
    logData: Object.create(null),
    tabList: [],
    active_tab: 0,
    currentServiceName: '',
    currentTab: '',
    lastJobId: '',
    // Source key -> [list, index] of the last record stored from that
    // source, for joining a source's continuation to its own previous record.
    lastBySource: new Map(),
    // Every record in the order it arrived, for the all-jobs view.
    all: new ArrivalList(),
    // Job id -> Error, Alert and Panic records that arrived while another
    // job was current.
    badges: Object.create(null),
    filter: {
      text: '',
      regex: false,
      // Levels whose records are hidden.
      hidden: new Set(),
      allJobs: false,
      query: null,
      // The browser's message for a regular expression it cannot read.
      error: '',
      // The run that the table shows, and one still being built for a new
      // query (see advanceFilter).
      run: null,
      pending: null,
    },
  }
}

export const BADGE_LEVELS = ['Error', 'Alert', 'Panic']

function severeCount(list) {
  let n = 0
  for (const level of BADGE_LEVELS) n += list.levelCounts.get(level) ?? 0
  return n
}

function countBadge(state, list, before) {
  if (list.jobId === state.currentTab) return
  const added = severeCount(list) - before
  if (added > 0) state.badges[list.jobId] = (state.badges[list.jobId] ?? 0) + added
}

// The list of `jobId`, made (with its tab) when the job is new. The first job
// to arrive becomes current, with the service name of its first record.
function listFor(state, jobId, serviceNameOfFirst) {
  let list = state.logData[jobId]
  if (list === undefined) {
    list = new RecordList(jobId)
    state.logData[jobId] = list
    state.tabList.push(jobId)
    // The first tab, even the empty job id's: the strip highlights it.
    if (state.tabList.length === 1) {
      state.currentServiceName = serviceNameOfFirst() ?? ''
      state.currentTab = jobId
    }
  }
  return list
}

// True when the event says which source the batch comes from. Older callers
// send the batch alone; they get the single-lastJobId rule.
function hasSource(meta) {
  return meta !== null && typeof meta === 'object' && typeof meta.source === 'string'
}

// Where a batch's leading record goes when it continues an earlier one:
// [list, index] of that record, or null when it is stored like any record.
//
// With meta {source, continues}: a batch that continues its source joins the
// last record stored from that same source; with nothing stored from that
// source yet, it is stored. A source whose batch does not continue (a loaded
// file, a first read) never joins. Without meta: a leading record with an
// empty job id joins the record stored last under lastJobId, whatever its
// source.
function joinTarget(state, meta, sourced, leadJobId) {
  if (sourced) {
    const previous = meta.continues === true ? state.lastBySource.get(meta.source) : undefined
    return previous === undefined ? null : previous
  }
  if (leadJobId !== '' || state.lastJobId === '') return null
  const list = state.logData[state.lastJobId]
  return [list, list.length - 1]
}

// Stores one batch: a packed batch from the back end (its JSON form, or
// already decoded from bytes), or a list of record objects. Returns true when
// anything changed.
export function addLogData(state, batch, meta) {
  const sourced = hasSource(meta)
  if (Array.isArray(batch)) return addRecords(state, batch, meta, sourced)
  if (batch === null || typeof batch !== 'object') return false
  const packed = batch instanceof PackedBatch ? batch : decodePacked(batch)
  if (packed === null) {
    console.error('addLogData: a packed batch whose parts do not fit together was dropped')
    return false
  }
  return addPacked(state, packed, meta, sourced)
}

function addRecords(state, batch, meta, sourced) {
  if (batch.length === 0) return false
  let last = null
  for (let i = 0; i < batch.length; i++) {
    const record = batch[i]
    if (record === null || typeof record !== 'object') continue
    if (i === 0) {
      const target = joinTarget(state, meta, sourced, record.jobId ?? '')
      if (target !== null) {
        target[0].appendData(target[1], record.data ?? '')
        grown(state, target)
        continue
      }
    }
    const jobId = record.jobId ?? ''
    const list = listFor(state, jobId, () => record.serviceName)
    const before = severeCount(list)
    list.pushRecord(record)
    state.all.pushRecord(record)
    countBadge(state, list, before)
    last = [list, list.length - 1]
    if (i === batch.length - 1) state.lastJobId = jobId
  }
  if (sourced && last !== null) state.lastBySource.set(meta.source, last)
  return true
}

function addPacked(state, batch, meta, sourced) {
  const count = batch.count
  if (count === 0) return false
  let begin = 0
  const target = joinTarget(state, meta, sourced, batch.jobIdOf(0))
  if (target !== null) {
    target[0].appendData(target[1], batch.packedDataOf(0))
    grown(state, target)
    begin = 1
    if (count === 1) return true
  }
  // Each job's records (by the word index of the job id), and the jobs in the
  // order their first record comes.
  const wordCount = batch.words.length
  const counts = new Uint32Array(wordCount)
  const order = []
  for (let r = begin; r < count; r++) {
    if (counts[batch.jobWordOf(r)]++ === 0) order.push(batch.jobWordOf(r))
  }
  const rows = new Array(wordCount)
  for (const w of order) rows[w] = new Uint32Array(counts[w])
  const filled = new Uint32Array(wordCount)
  for (let r = begin; r < count; r++) {
    const w = batch.jobWordOf(r)
    rows[w][filled[w]++] = r
  }
  const parts = new Array(wordCount)
  for (const w of order) {
    const first = rows[w][0]
    const list = listFor(state, batch.words[w], () => batch.serviceNameOf(first))
    const before = severeCount(list)
    parts[w] = list.pushPacked(batch, rows[w])
    countBadge(state, list, before)
  }
  state.all.pushPacked(batch, begin, parts)
  const lastJobId = batch.jobIdOf(count - 1)
  state.lastJobId = lastJobId
  if (sourced) {
    const list = state.logData[lastJobId]
    state.lastBySource.set(meta.source, [list, list.length - 1])
  }
  return true
}

// A continuation grew record target[1] of list target[0]: the filter tests it
// again.
function grown(state, [list, index]) {
  const { run, pending } = state.filter
  for (const r of [run, pending]) {
    if (r === null) continue
    if (r.view === list) r.retest(index)
    else if (r.view === state.all) r.retest(state.all.positionOf(list, index))
  }
}

// Returns the [jobId, records] to save, or null when there is nothing to save
// (no current job, the empty job id current, or no records under it).
export function saveLogData(state) {
  const found = saveSource(state)
  return found === null ? null : [found[0], found[1].toArray()]
}

// As saveLogData, with the list itself rather than its records.
export function saveSource(state) {
  if (state.currentTab === '') return null
  const list = state.logData[state.currentTab]
  if (list === undefined || list.length === 0) return null
  return [list.at(0).jobId, list]
}

// Job id -> records; each list turns into its records when stringified.
export function saveAllLogData(state) {
  return state.logData
}

// [jobId, list] of every job, in tab order.
export function saveAllSources(state) {
  return state.tabList.map((jobId) => [jobId, state.logData[jobId]])
}

export function resetLogData(state) {
  state.logData = Object.create(null)
  state.tabList = []
  state.active_tab = 0
  state.currentServiceName = ''
  state.currentTab = ''
  state.lastJobId = ''
  state.lastBySource = new Map()
  state.all = new ArrivalList()
  state.badges = Object.create(null)
  // The filter's settings stay; it starts again on no records.
  refilter(state)
}

export function movePage(state, index, jobId) {
  state.active_tab = index
  state.currentTab = jobId
  const list = state.logData[jobId]
  state.currentServiceName = list !== undefined && list.length > 0 ? list.at(0).serviceName ?? '' : ''
  delete state.badges[jobId]
  if (!state.filter.allJobs) refilter(state)
}

// The records the table shows unfiltered: the current job's RecordList
// (undefined when none are stored under the current job id), or every record
// in the all-jobs view.
export function viewList(state) {
  return state.filter.allJobs ? state.all : state.logData[state.currentTab]
}

// What the table shows: the view itself while no filter is set, else its
// filtered rows (a FilteredView).
export function currentItems(state) {
  const view = viewList(state)
  const f = state.filter
  if (view === undefined || !filterActive(state)) return view
  // A job whose first records arrive after the filter was set, or a run for
  // another view.
  const stale = (run) => run !== null && run.view !== view
  if (stale(f.pending) || (f.pending === null && (f.run === null || stale(f.run)))) refilter(state)
  // The first query still being built: the view as it is until then.
  if (f.run === null || stale(f.run)) return view
  f.run.advance()
  if (f.run.rows === null) f.run.rows = new FilteredView(f.run)
  return f.run.rows
}

// True when the filter hides anything: a text, or a hidden level.
export function filterActive(state) {
  const f = state.filter
  return f.query !== null || f.hidden.size > 0
}

// Sets any of { text, regex, hidden (a Set of levels), allJobs }. A regular
// expression that does not compile sets `error` and changes nothing else.
// With `sync` false a new query is built by advanceFilter in slices while the
// table shows the old rows. Returns true when the table may change.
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

// Starts the filter again on the current view.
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

// Builds a pending query for at most `budgetMs`. Returns true when it is done
// (or there is none) and the table should show it.
export function advanceFilter(state, budgetMs) {
  const f = state.filter
  if (f.pending === null) return true
  if (!f.pending.advance(budgetMs)) return false
  f.run = f.pending
  f.pending = null
  return true
}

// Records in the view, and by level ("" for none), in LEVELS order and then
// any other level that loaded files bring.
export function viewCounts(state) {
  const lists = state.filter.allJobs ? state.tabList.map((id) => state.logData[id]) : [state.logData[state.currentTab]]
  const byLevel = new Map()
  let total = 0
  for (const list of lists) {
    if (list === undefined) continue
    total += list.length
    for (const [level, n] of list.levelCounts) byLevel.set(level, (byLevel.get(level) ?? 0) + n)
  }
  const levels = LEVELS.filter((l) => byLevel.has(l)).map((l) => [l, byLevel.get(l)])
  for (const [level, n] of byLevel) if (!LEVELS.includes(level)) levels.push([level, n])
  return { total, levels }
}

// The number of records stored under all job ids (a joined continuation adds
// none).
export function storedCount(state) {
  let count = 0
  for (const jobId of state.tabList) count += state.logData[jobId].length
  return count
}
