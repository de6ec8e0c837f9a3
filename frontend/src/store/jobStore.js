// The log view's records and rules, kept apart from Vue so that the rules can
// be tested without a browser and so that a million records never pass
// through deep reactivity: the view holds this state raw and re-renders once
// per change that a function here reports.

import { decodePacked, RecordList } from './recordList.js'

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
  }
}

// The list of `jobId`, made (with its tab) when the job is new. The first job
// to arrive becomes current, with the service name of its first record.
function listFor(state, jobId, serviceNameOfFirst) {
  let list = state.logData[jobId]
  if (list === undefined) {
    list = new RecordList(jobId)
    state.logData[jobId] = list
    state.tabList.push(jobId)
    if (state.currentTab === '') {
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

// Stores one batch: a packed batch from the back end, or a list of record
// objects. Returns true when anything changed.
export function addLogData(state, batch, meta) {
  const sourced = hasSource(meta)
  if (Array.isArray(batch)) return addRecords(state, batch, meta, sourced)
  if (batch === null || typeof batch !== 'object') return false
  const packed = decodePacked(batch)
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
        continue
      }
    }
    const jobId = record.jobId ?? ''
    const list = listFor(state, jobId, () => record.serviceName)
    list.pushRecord(record)
    last = [list, list.length - 1]
    if (i === batch.length - 1) state.lastJobId = jobId
  }
  if (sourced && last !== null) state.lastBySource.set(meta.source, last)
  return true
}

function addPacked(state, packed, meta, sourced) {
  const { count, text, words, refs, ends } = packed
  if (count === 0) return false
  let begin = 0
  const target = joinTarget(state, meta, sourced, words[refs[0]])
  if (target !== null) {
    target[0].appendData(target[1], text.substring(ends[0], ends[1]))
    begin = 1
    if (count === 1) return true
  }
  // Each job's records (by the word index of the job id), and the jobs in the
  // order their first record comes.
  const counts = new Uint32Array(words.length)
  const order = []
  for (let r = begin; r < count; r++) {
    if (counts[refs[5 * r]]++ === 0) order.push(refs[5 * r])
  }
  const rows = new Array(words.length)
  for (const w of order) rows[w] = new Uint32Array(counts[w])
  const filled = new Uint32Array(words.length)
  for (let r = begin; r < count; r++) {
    const w = refs[5 * r]
    rows[w][filled[w]++] = r
  }
  for (const w of order) {
    const list = rows[w]
    const first = list[0]
    listFor(state, words[w], () => words[refs[5 * first + 2]]).pushPacked(packed, list)
  }
  const lastJobId = words[refs[5 * (count - 1)]]
  state.lastJobId = lastJobId
  if (sourced) {
    const list = state.logData[lastJobId]
    state.lastBySource.set(meta.source, [list, list.length - 1])
  }
  return true
}

// Returns the [jobId, records] to save, or null when there is nothing to save
// (no current job, the empty job id current, or no records under it).
export function saveLogData(state) {
  if (state.currentTab === '') return null
  const list = state.logData[state.currentTab]
  if (list === undefined || list.length === 0) return null
  return [list.at(0).jobId, list.toArray()]
}

// Job id -> records; each list turns into its records when stringified.
export function saveAllLogData(state) {
  return state.logData
}

export function resetLogData(state) {
  state.logData = Object.create(null)
  state.tabList = []
  state.active_tab = 0
  state.currentServiceName = ''
  state.currentTab = ''
  state.lastJobId = ''
  state.lastBySource = new Map()
}

export function movePage(state, index, jobId) {
  state.active_tab = index
  state.currentTab = jobId
  const list = state.logData[jobId]
  state.currentServiceName = list !== undefined && list.length > 0 ? list.at(0).serviceName ?? '' : ''
}

// The RecordList that the table shows, or undefined when none are stored under
// the current job id.
export function currentItems(state) {
  return state.logData[state.currentTab]
}

// The number of records stored under all job ids (a joined continuation adds
// none).
export function storedCount(state) {
  let count = 0
  for (const jobId of state.tabList) count += state.logData[jobId].length
  return count
}
