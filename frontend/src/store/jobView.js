// @ts-check
// What the log table shows of the job store (jobStore.js): the current job's
// records or every job's, the filter over them, and their counts by level.

import { compileQuery, FilteredView, FilterRun, levels } from './logFilter.js'

/** @typedef {import('./jobStore.js').JobStore} JobStore */
/** @typedef {import('./recordList.js').RecordList} RecordList */
/** @typedef {import('./arrivalList.js').ArrivalList} ArrivalList */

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
export function refilter(state, sync = true) {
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
