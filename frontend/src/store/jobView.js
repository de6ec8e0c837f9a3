// @ts-check
// What the log table shows of the job store (jobStore.js): the current job's
// records or every job's, the filter over them, and their counts by level.

import { compileQuery, FilteredView, FilterRun, levels } from './logFilter.js'
import { lowerBound } from './segmentList.js'

/** @typedef {import('./jobStore.js').JobStore} JobStore */
/** @typedef {import('./recordList.js').RecordList} RecordList */
/** @typedef {import('./arrivalList.js').ArrivalList} ArrivalList */

// What a redraw spends keeping a shown filter up with its view: the records
// that came since the last redraw take far less. Records read back from disk
// (see residency.js) may leave a run behind for longer; searchProgress says
// so, and the view goes on with it at the next redraw.
const liveBudgetMs = 40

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

/** @typedef {import('./jobStore.js').Filter} Filter */

/**
 * True when the table hides rows: a text (unless it only highlights), a
 * hidden level or a minimum level.
 * @param {Filter} f
 */
function hidesRows(f) {
  return (f.query !== null && !f.highlight) || f.hidden.size > 0 || f.minLevel !== ''
}

/**
 * True when the rows stay and the text's matches are only marked.
 * @param {Filter} f
 */
function marksOnly(f) {
  return f.highlight && f.query !== null
}

/**
 * True when a run is for another view than `view`, or one that the filter
 * asks for is neither there nor being built.
 * @param {Filter} f
 * @param {RecordList | ArrivalList} view
 */
function stale(f, view) {
  /** @param {FilterRun | null} run */
  const other = (run) => run !== null && run.view !== view
  if (other(f.pending) || other(f.run) || other(f.matches)) return true
  // A job whose first records arrive after the filter was set. The first
  // query still being built: the view as it is until then.
  if (hidesRows(f) && f.run === null && (f.pending === null || f.highlight)) return true
  return marksOnly(f) && f.matches === null && f.pending === null
}

/**
 * What the table shows: the view itself while no filter hides rows, else
 * its filtered rows (a FilteredView).
 * @param {JobStore} state
 * @returns {RecordList | ArrivalList | FilteredView | undefined}
 */
export function currentItems(state) {
  const view = viewList(state)
  if (view === undefined) return view
  const f = state.filter
  if (stale(f, view)) refilter(state)
  if (f.run === null) return view
  f.run.advance(liveBudgetMs)
  if (f.run.rows === null) f.run.rows = new FilteredView(f.run)
  return f.run.rows
}

/**
 * With "highlight only", the view positions of the records that match the
 * text, among the shown rows (a FilterRun kept up with the view); else null.
 * @param {JobStore} state
 */
export function currentMatches(state) {
  const view = viewList(state)
  if (view === undefined) return null
  const f = state.filter
  if (stale(f, view)) refilter(state)
  f.matches?.advance(liveBudgetMs)
  return f.matches
}

/**
 * The query whose matches the table marks: the one its rows (or, with
 * "highlight only", its matches) were found with, or null.
 * @param {JobStore} state
 */
export function markedQuery(state) {
  const f = state.filter
  return (f.highlight ? f.matches?.query : f.run?.query) ?? null
}

/**
 * True when the filter hides anything: a text, or a level.
 * @param {JobStore} state
 */
export function filterActive(state) {
  return hidesRows(state.filter)
}

/**
 * Sets any of { text, regex, hidden (levels), minLevel, highlight, allJobs }.
 * A regular expression that does not compile sets `error` and changes
 * nothing else. With `sync` false a new query is built by advanceFilter in
 * slices while the table shows the old rows (or marks the old matches).
 * Returns true when the table may change.
 * @param {JobStore} state
 * @param {{ text?: string, regex?: boolean, hidden?: Iterable<string>, minLevel?: string, highlight?: boolean, allJobs?: boolean }} changes
 * @param {{ sync?: boolean }} [options]
 */
export function setFilter(state, changes, { sync = true } = {}) {
  const f = state.filter
  const text = changes.text ?? f.text
  const regex = changes.regex ?? f.regex
  let textChanged = false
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
    textChanged = true
  }
  let others = false
  if (changes.hidden !== undefined) {
    f.hidden = new Set(changes.hidden)
    others = true
  }
  if (changes.minLevel !== undefined && changes.minLevel !== f.minLevel) {
    f.minLevel = changes.minLevel
    others = true
  }
  if (changes.highlight !== undefined && changes.highlight !== f.highlight) {
    f.highlight = changes.highlight
    others = true
  }
  if (changes.allJobs !== undefined && changes.allJobs !== f.allJobs) {
    f.allJobs = changes.allJobs
    others = true
  }
  // A new text in "highlight only" leaves the rows as they are.
  rebuild(state, { rows: others || (textChanged && !f.highlight), matches: others || textChanged }, sync)
  return true
}

/**
 * Starts the filter again on the current view.
 * @param {JobStore} state
 * @param {boolean} [sync]
 */
export function refilter(state, sync = true) {
  rebuild(state, { rows: true, matches: true }, sync)
}

/**
 * Starts again the rows' run, the matches' run or both. Unless `sync`, the
 * one that depends on the text (the matches' with "highlight only", else the
 * rows') is left pending for advanceFilter.
 * @param {JobStore} state
 * @param {{ rows: boolean, matches: boolean }} which
 * @param {boolean} sync
 */
function rebuild(state, which, sync) {
  const f = state.filter
  const view = viewList(state)
  f.pending = null
  if (view === undefined) {
    f.run = null
    f.matches = null
    return
  }
  /** @param {FilterRun} run */
  const built = (run) => {
    run.advance()
    return run
  }
  if (which.rows) {
    const run = hidesRows(f) ? new FilterRun(view, f.highlight ? null : f.query, f.hidden, f.minLevel) : null
    // Until it is built the table shows what it showed.
    if (run !== null && !sync && !f.highlight) f.pending = run
    else f.run = run === null ? null : built(run)
  }
  if (which.matches) {
    const run = marksOnly(f) ? new FilterRun(view, f.query, f.hidden, f.minLevel) : null
    if (run !== null && !sync) f.pending = run
    else f.matches = run === null ? null : built(run)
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
  // A run that waits for records to come back from disk is shown as it is,
  // its matches so far, and goes on with the view (see searchProgress).
  if (!f.pending.advance(budgetMs) && f.pending.waiting === null) return false
  if (f.highlight) f.matches = f.pending
  else f.run = f.pending
  f.pending = null
  return true
}

/**
 * The table row to select for the next (`delta` 1) or previous (-1) match
 * from row `from` (-1 for none), round the end; -1 when nothing matches.
 * Filtered, every row is a match; with "highlight only", the rows whose
 * records match.
 * @param {JobStore} state
 * @param {number} from
 * @param {number} delta
 */
export function stepMatch(state, from, delta) {
  const items = currentItems(state)
  const matches = currentMatches(state)
  if (items === undefined || items.length === 0) return -1
  const n = items.length
  if (from >= n) from = -1
  if (matches === null) {
    if (state.filter.highlight || state.filter.query === null) return -1
    if (from < 0) return delta > 0 ? 0 : n - 1
    return (from + delta + n) % n
  }
  const positions = matches.results.subarray(0, matches.count)
  if (positions.length === 0) return -1
  const rows = items instanceof FilteredView ? items : null
  const at = from < 0 ? -1 : rows === null ? from : rows.positionOf(from)
  let i
  if (delta > 0) {
    i = at < 0 ? 0 : lowerBound(positions, at + 1)
    if (i >= positions.length) i = 0
  } else {
    i = (at < 0 ? positions.length : lowerBound(positions, at)) - 1
    if (i < 0) i = positions.length - 1
  }
  return rows === null ? positions[i] : rows.indexOfPosition(positions[i])
}

/**
 * Which match table row `row` is, from 1; 0 when it is none (or the table
 * shows no matches apart).
 * @param {JobStore} state
 * @param {number} row
 */
export function matchNumber(state, row) {
  const items = currentItems(state)
  const matches = currentMatches(state)
  if (matches === null || items === undefined || row < 0 || row >= items.length) return 0
  const position = items instanceof FilteredView ? items.positionOf(row) : row
  const positions = matches.results.subarray(0, matches.count)
  const i = lowerBound(positions, position)
  return i < positions.length && positions[i] === position ? i + 1 : 0
}

/**
 * Counts of one moment, for the line above the table and the bar below it:
 * records in the view (`total`) and by level ("" for none), in the toggles'
 * order and then any other level that loaded files bring; the rows the table
 * shows (`shown`); and with "highlight only", the records that match
 * (`matches`, else null). Taken together, so that the rows shown never
 * outnumber a total counted before more records came.
 * @param {JobStore} state
 * @returns {{ total: number, levels: [string, number][], shown: number, matches: number | null }}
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
  const shown = currentItems(state)?.length ?? 0
  const matches = currentMatches(state)?.count ?? null
  return { total, levels: counted, shown, matches }
}

/**
 * Goes on with a shown filter that is not through its view (one that waited
 * for records read back from disk) for at most `budgetMs`. Returns 'done',
 * 'waiting' (for records to come back) or 'more'.
 * @param {JobStore} state
 * @param {number} budgetMs
 * @returns {'done' | 'waiting' | 'more'}
 */
export function advanceShown(state, budgetMs) {
  const f = state.filter
  const run = f.highlight ? f.matches : f.run
  if (f.pending !== null || run === null || run.done) return 'done'
  if (run.advance(budgetMs)) return 'done'
  return run.waiting === null ? 'more' : 'waiting'
}

/**
 * How far a shown filter is through its view while it is not through:
 * { scanned, total, waiting } (waiting: a promise that settles when records
 * it waits for are back); null when every record is tested.
 * @param {JobStore} state
 */
export function searchProgress(state) {
  const f = state.filter
  const run = f.pending ?? (f.highlight ? f.matches : f.run)
  if (run === null || run.done) return null
  return { scanned: run.scanned, total: run.view.length, waiting: run.waiting }
}
