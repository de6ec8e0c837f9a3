// @ts-check
// A list of records kept as a run of segments, each a part of one packed
// batch (packedBatch.js) and knowing where in the list it starts. The job
// lists (recordList.js) and the all-jobs list (arrivalList.js) are such lists;
// each reads its own kind of segment.

/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */

/**
 * The first index in the ascending `rows` whose value is at least r.
 * @param {ArrayLike<number>} rows
 * @param {number} r
 */
export function lowerBound(rows, r) {
  let lo = 0
  let hi = rows.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (rows[mid] < r) lo = mid + 1
    else hi = mid
  }
  return lo
}

/**
 * Items [start, end) of a list with length and at(i), as an array.
 * @template T
 * @param {{ length: number, at(i: number): T | undefined }} list
 * @param {number} [start]
 * @param {number} [end]
 * @returns {T[]}
 */
export function sliceOf(list, start = 0, end = list.length) {
  const from = Math.max(0, Math.min(list.length, start))
  const to = Math.max(from, Math.min(list.length, end))
  /** @type {T[]} */
  const out = []
  for (let i = from; i < to; i++) out.push(/** @type {T} */ (list.at(i)))
  return out
}

/**
 * The segment that holds list index i, by the list length at the end of each.
 * @param {number[]} segmentEnds
 * @param {number} i
 */
function locateIn(segmentEnds, i) {
  let lo = 0
  let hi = segmentEnds.length - 1
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (segmentEnds[mid] > i) hi = mid
    else lo = mid + 1
  }
  return lo
}

/**
 * @template {{ start: number }} S the kind of segment
 * @abstract
 */
export class SegmentList {
  constructor() {
    this.length = 0
    // Segments in order, and the list length at the end of each.
    /** @type {S[]} */
    this.segments = []
    /** @type {number[]} */
    this.segmentEnds = []
  }

  /**
   * Adds a segment of `count` records at the end; sets its start.
   * @param {S} segment
   * @param {number} count
   */
  pushSegment(segment, count) {
    segment.start = this.length
    this.segments.push(segment)
    this.length += count
    this.segmentEnds.push(this.length)
  }

  /**
   * The segment that holds record i, and i's place in it.
   * @param {number} i
   * @returns {[S, number]}
   */
  locate(i) {
    const k = locateIn(this.segmentEnds, i)
    return [this.segments[k], i - this.segments[k].start]
  }

  /**
   * Record i (from 0) as an object, or undefined outside the list.
   * @param {number} i
   * @returns {LogRecord | undefined}
   */
  at(i) {
    if (!Number.isInteger(i)) i = Math.trunc(Number(i)) || 0
    if (i < 0) i += this.length
    if (i < 0 || i >= this.length) return undefined
    const [segment, j] = this.locate(i)
    return this.recordIn(segment, j, i)
  }

  /**
   * @param {number} [start]
   * @param {number} [end]
   */
  slice(start = 0, end = this.length) {
    return sliceOf(this, start, end)
  }

  /**
   * Record j of `segment`, which is record i of the list.
   * @abstract
   * @param {S} segment
   * @param {number} j
   * @param {number} i
   * @returns {LogRecord}
   */
  // eslint-disable-next-line no-unused-vars -- each kind of list reads its own segments
  recordIn(segment, j, i) {
    throw new Error('a SegmentList reads its segments in a subclass')
  }
}
