// @ts-check
// The records of every job in the order they arrived, for the all-jobs view;
// each is read as its own job's record (its `no` counts within its job). A
// segment is a packed batch's records [begin, batch.count), with, per job
// word, the job list's segment that holds them.

import { Continuations } from './continuations.js'
import { holdsRow, indexOfRow, missingRecord, rowOf } from './recordList.js'
import { SegmentList } from './segmentList.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./recordList.js').JobSegment} JobSegment */
/** @typedef {import('./recordList.js').RecordList} RecordList */

/**
 * The job segment that holds batch record r of an arrival segment; its texts
 * need not be in memory.
 * @param {ArrivalSegment} segment
 * @param {number} r
 * @returns {JobSegment | undefined}
 */
export function partOf(segment, r) {
  const batch = segment.batch
  if (batch.resident && segment.byWord) return segment.parts[batch.jobWordOf(r)]
  for (const part of segment.parts) if (part !== undefined && holdsRow(part, r)) return part
  return undefined
}

/**
 * @typedef {object} ArrivalSegment
 * @property {PackedBatch} batch
 * @property {number} begin the batch's first record here (1 when its first
 *   record continued an earlier one)
 * @property {(JobSegment | undefined)[]} parts job word index -> the job
 *   list's segment of this batch
 * @property {boolean} byWord true when `parts` is indexed by job word; a
 *   batch built from the index has its parts in the order its jobs came
 * @property {number} start the list index of record `begin`
 */

/** @extends {SegmentList<ArrivalSegment>} */
export class ArrivalList extends SegmentList {
  /** @param {Continuations} [continuations] the job lists' (see RecordList) */
  constructor(continuations = new Continuations()) {
    super()
    this.continuations = continuations
    /**
     * Batch -> the position here of its record 0 (whether or not that record
     * is here).
     * @type {WeakMap<PackedBatch, number>}
     */
    this.batchStarts = new WeakMap()
  }

  /**
   * @param {PackedBatch} batch
   * @param {number} begin
   * @param {(JobSegment | undefined)[]} parts
   * @param {boolean} [byWord] see ArrivalSegment
   */
  pushPacked(batch, begin, parts, byWord = true) {
    if (begin >= batch.count) return
    this.batchStarts.set(batch, this.length - begin)
    this.pushSegment({ batch, begin, parts, byWord, start: 0 }, batch.count - begin)
  }

  /**
   * The position here of record `index` of the job list `list`, or -1.
   * @param {RecordList} list
   * @param {number} index
   */
  positionOf(list, index) {
    const [segment, j] = list.locate(index)
    const start = this.batchStarts.get(segment.batch)
    return start === undefined ? -1 : start + rowOf(segment, j)
  }

  /**
   * @param {ArrivalSegment} segment
   * @param {number} j
   */
  recordIn(segment, j) {
    const batch = segment.batch
    const r = segment.begin + j
    const part = /** @type {JobSegment} */ (partOf(segment, r))
    const no = part.start + indexOfRow(part, r) + 1
    if (!batch.ready) return missingRecord(batch, part.list.jobId, no)
    batch.keeper?.touch(batch)
    return batch.record(r, no, this.continuations.dataOf(batch, r))
  }
}
