// The log view's records and rules, kept apart from Vue so that the rules can
// be tested without a browser and so that a million records never pass
// through deep reactivity: the view holds this state raw and re-renders once
// per change that a function here reports.

export function createJobStore() {
  return {
    // Job id -> stored records. No prototype, so any text is a key of its own
    // ("__proto__", "constructor" and the empty text included).
    logData: Object.create(null),
    tabList: [],
    active_tab: 0,
    currentServiceName: '',
    currentTab: '',
    lastJobId: '',
    // Source key -> the last record stored from that source, for joining a
    // source's continuation to its own previous record.
    lastBySource: new Map(),
  }
}

function storeRecord(state, record) {
  const jobId = record.jobId ?? ''
  let list = state.logData[jobId]
  if (list === undefined) {
    list = []
    state.logData[jobId] = list
    state.tabList.push(jobId)
    if (state.currentTab === '') {
      state.currentServiceName = record.serviceName ?? ''
      state.currentTab = jobId
    }
  }
  list.push(record)
  record.no = list.length
  return jobId
}

function appendData(target, record) {
  target.data = (target.data ?? '') + (record.data ?? '')
}

// True when the event says which source the batch comes from. Older callers
// send the batch alone; they get the single-lastJobId rule.
function hasSource(meta) {
  return meta !== null && typeof meta === 'object' && typeof meta.source === 'string'
}

// Stores one batch. Returns true when anything changed.
//
// With meta {source, continues}: a leading record that continues its source
// is appended to the last record stored from that same source; with nothing
// stored from that source yet it is stored like any record. A source whose
// batch does not continue (a loaded file, a first read) never joins.
// Without meta: a leading record with an empty job id joins the record stored
// last under lastJobId, whatever its source.
export function addLogData(state, batch, meta) {
  if (!Array.isArray(batch) || batch.length === 0) return false
  const sourced = hasSource(meta)
  let lastStored = null
  for (let i = 0; i < batch.length; i++) {
    const record = batch[i]
    if (record === null || typeof record !== 'object') continue
    if (i === 0) {
      if (sourced) {
        const previous = meta.continues === true ? state.lastBySource.get(meta.source) : undefined
        if (previous !== undefined) {
          appendData(previous, record)
          continue
        }
      } else if ((record.jobId ?? '') === '' && state.lastJobId !== '') {
        const list = state.logData[state.lastJobId]
        appendData(list[list.length - 1], record)
        continue
      }
    }
    const jobId = storeRecord(state, record)
    lastStored = record
    if (i === batch.length - 1) state.lastJobId = jobId
  }
  if (sourced && lastStored !== null) state.lastBySource.set(meta.source, lastStored)
  return true
}

// Returns the [jobId, records] to save, or null when there is nothing to save
// (no current job, the empty job id current, or no records under it).
export function saveLogData(state) {
  if (state.currentTab === '') return null
  const list = state.logData[state.currentTab]
  if (list === undefined || list.length === 0) return null
  return [list[0].jobId, list]
}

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
  state.currentServiceName = list !== undefined && list.length > 0 ? list[0].serviceName ?? '' : ''
}

// The records that the table shows, or undefined when none are stored under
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
