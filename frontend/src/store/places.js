// @ts-check
// The table's rows and the records they show. A row is a position in the
// list the table shows: a job's RecordList, every job's ArrivalList, or the
// rows a filter keeps of either (FilteredView, MarkedRows), which know the
// view position of each of their rows. Whatever belongs to a record rather
// than to a row (a mark, the selection across a change of filter, a save of
// what is shown) goes through its place, [list, index], the record's index in
// its own job's list.
//
//   job-1 list [a, b], job-2 list [c], arrival order a c b
//   row 2 of the all-jobs view      => [job-1 list, 1]   (b)
//   [job-2 list, 0] in the all-jobs view, filtered to [c, b] => row 0

import { ArrivalList, partOf } from './arrivalList.js'
import { indexOfRow, RecordList } from './recordList.js'
import { lowerBound, sliceOf } from './segmentList.js'

/** @typedef {import('./jobStore.js').JobStore} JobStore */
/** @typedef {import('./marks.js').Marks} Marks */
/** @typedef {import('./marks.js').Place} Place */
/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */
/** @typedef {RecordList | ArrivalList} View */

/**
 * Rows that a filter keeps of a view.
 * @typedef {object} ViewRows
 * @property {View} view
 * @property {number} length
 * @property {(i: number) => number} positionOf the view position of row i
 * @property {(position: number) => number} indexOfPosition the row of a view
 *   position, or -1
 * @property {(i: number) => LogRecord | undefined} at
 */

/** @typedef {View | ViewRows} Shown */

/**
 * The unfiltered view under what the table shows.
 * @param {Shown} items
 * @returns {View}
 */
export function baseView(items) {
  return items instanceof RecordList || items instanceof ArrivalList ? items : items.view
}

/**
 * @param {Shown} items
 * @param {number} row
 */
function positionOfRow(items, row) {
  return items instanceof RecordList || items instanceof ArrivalList ? row : items.positionOf(row)
}

/**
 * The place of the record at `position` of a view.
 * @param {JobStore} state
 * @param {View} view
 * @param {number} position
 * @returns {Place | null}
 */
export function placeOfPosition(state, view, position) {
  if (!(position >= 0 && position < view.length)) return null
  if (view instanceof RecordList) return [view, position]
  const [segment, j] = view.locate(position)
  const r = segment.begin + j
  const part = partOf(segment, r)
  if (part === undefined || state.logData[part.list.jobId] !== part.list) return null
  return [part.list, part.start + indexOfRow(part, r)]
}

/**
 * The place of the record that row `row` shows, or null.
 * @param {JobStore} state
 * @param {Shown | undefined} items
 * @param {number} row
 * @returns {Place | null}
 */
export function placeOfRow(state, items, row) {
  if (items === undefined || !(row >= 0 && row < items.length)) return null
  return placeOfPosition(state, baseView(items), positionOfRow(items, row))
}

/**
 * The position of a place in a view, or -1 when the view does not hold it
 * (another job's list, or a list from before a reset).
 * @param {View} view
 * @param {Place} place
 */
export function positionOfPlace(view, [list, index]) {
  if (!(index >= 0 && index < list.length)) return -1
  if (view instanceof RecordList) return view === list ? index : -1
  return view.positionOf(list, index)
}

/**
 * The row that shows the record at `place`, or -1.
 * @param {Shown | undefined} items
 * @param {Place | null} place
 */
export function rowOfPlace(items, place) {
  if (items === undefined || place === null) return -1
  const position = positionOfPlace(baseView(items), place)
  if (position < 0) return -1
  return items instanceof RecordList || items instanceof ArrivalList ? position : items.indexOfPosition(position)
}

/**
 * The ascending positions in `view` of the marked records it holds.
 * @param {Marks} marks
 * @param {View} view
 * @returns {number[]}
 */
export function markedPositions(marks, view) {
  if (view instanceof RecordList) return marks.indexesOf(view).slice()
  /** @type {number[]} */
  const positions = []
  for (const [list, indexes] of marks.byList) {
    for (const index of indexes) {
      const p = positionOfPlace(view, [list, index])
      if (p >= 0) positions.push(p)
    }
  }
  return positions.sort((a, b) => a - b)
}

/**
 * The ascending rows of `items` that show marked records.
 * @param {Marks} marks
 * @param {Shown} items
 * @returns {number[]}
 */
export function markedRowsOf(marks, items) {
  const positions = markedPositions(marks, baseView(items))
  if (items instanceof RecordList || items instanceof ArrivalList) return positions
  /** @type {number[]} */
  const rows = []
  for (const p of positions) {
    const row = items.indexOfPosition(p)
    if (row >= 0) rows.push(row)
  }
  return rows
}

/**
 * The marked row after `from` (direction 1) or before it (-1); from -1 (no
 * row) the first or the last. -1 when there is none: the search does not
 * wrap around.
 * @param {Marks} marks
 * @param {Shown | undefined} items
 * @param {number} from
 * @param {1 | -1} direction
 */
export function nextMarkedRow(marks, items, from, direction) {
  if (items === undefined || marks.size === 0) return -1
  const rows = markedRowsOf(marks, items)
  if (from < 0) return rows.length === 0 ? -1 : direction > 0 ? rows[0] : rows[rows.length - 1]
  if (direction > 0) {
    const i = lowerBound(rows, from + 1)
    return i < rows.length ? rows[i] : -1
  }
  const i = lowerBound(rows, from) - 1
  return i >= 0 ? rows[i] : -1
}

// The marked records of what the table shows, as the table reads a list.
export class MarkedRows {
  /**
   * @param {View} view
   * @param {number[]} positions ascending view positions
   */
  constructor(view, positions) {
    this.view = view
    this.positions = positions
  }

  get length() {
    return this.positions.length
  }

  /** @param {number} i */
  positionOf(i) {
    return this.positions[i]
  }

  /** @param {number} position */
  indexOfPosition(position) {
    const i = lowerBound(this.positions, position)
    return i < this.positions.length && this.positions[i] === position ? i : -1
  }

  /** @param {number} i */
  at(i) {
    if (!Number.isInteger(i)) i = Math.trunc(Number(i)) || 0
    if (i < 0) i += this.length
    if (i < 0 || i >= this.length) return undefined
    return this.view.at(this.positions[i])
  }

  /**
   * @param {number} [start]
   * @param {number} [end]
   */
  slice(start = 0, end = this.length) {
    return sliceOf(this, start, end)
  }
}

/**
 * The rows of `items` that show marked records (the "Marked" toggle).
 * @param {Marks} marks
 * @param {Shown} items
 */
export function markedRows(marks, items) {
  const view = baseView(items)
  const positions = markedPositions(marks, view)
  if (items instanceof RecordList || items instanceof ArrivalList) return new MarkedRows(view, positions)
  return new MarkedRows(
    view,
    positions.filter((p) => items.indexOfPosition(p) >= 0),
  )
}

/**
 * Some records of one job list, as a save reads a list.
 * @typedef {object} SomeRecords
 * @property {number} length
 * @property {(k: number) => LogRecord | undefined} at
 * @property {(k: number) => string[]} dataPartsAt
 * @property {(k: number) => Promise<void> | null} textsAt
 */

/**
 * The records that `items` shows, grouped by job in the order each job first
 * shows, each job's in the order shown: [jobId, records] for a save.
 * @param {JobStore} state
 * @param {Shown | undefined} items
 * @returns {[string, RecordList | SomeRecords][]}
 */
export function shownByJob(state, items) {
  if (items === undefined || items.length === 0) return []
  if (items instanceof RecordList) return [[items.jobId, items]]
  const view = baseView(items)
  /** @type {Map<RecordList, number[]>} */
  const byList = new Map()
  for (let row = 0; row < items.length; row++) {
    const place = placeOfPosition(state, view, positionOfRow(items, row))
    if (place === null) continue
    const [list, index] = place
    let indexes = byList.get(list)
    if (indexes === undefined) byList.set(list, (indexes = []))
    indexes.push(index)
  }
  return [...byList].map(([list, indexes]) => [
    list.jobId,
    {
      length: indexes.length,
      at: (k) => list.at(indexes[k]),
      dataPartsAt: (k) => list.dataPartsAt(indexes[k]),
      textsAt: (k) => list.textsAt(indexes[k]),
    },
  ])
}
