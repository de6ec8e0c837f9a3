// @ts-check
// The records of one job: the parts of packed batches (packedBatch.js) that
// belong to it, in the order they came, numbered from 1.

import { Continuations } from './continuations.js'
import { SegmentList } from './segmentList.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */

/**
 * The job's records of one batch.
 * @typedef {object} JobSegment
 * @property {PackedBatch} batch
 * @property {Uint32Array} rows the records' ascending indexes in the batch
 * @property {number} start the list index of the first
 */

/**
 * Counts of records by level, kept as records are added.
 * @param {Map<string, number>} counts
 * @param {string} level
 * @param {number} n
 */
function countLevel(counts, level, n) {
  counts.set(level, (counts.get(level) ?? 0) + n)
}

/** @extends {SegmentList<JobSegment>} */
export class RecordList extends SegmentList {
  /**
   * @param {string} jobId
   * @param {Continuations} [continuations] where the data that continuations
   *   append to the records is kept (the job store's, shared by its lists)
   */
  constructor(jobId, continuations = new Continuations()) {
    super()
    this.jobId = jobId
    this.continuations = continuations
    /**
     * Level -> how many of the records have it.
     * @type {Map<string, number>}
     */
    this.levelCounts = new Map()
  }

  /**
   * Adds the records `rows` (ascending indexes into the batch) in that order.
   * Returns the segment, or null for no rows.
   * @param {PackedBatch} batch
   * @param {Uint32Array} rows
   * @returns {JobSegment | null}
   */
  pushPacked(batch, rows) {
    if (rows.length === 0) return null
    /** @type {JobSegment} */
    const segment = { batch, rows, start: 0 }
    this.pushSegment(segment, rows.length)
    // Levels by word index first: a handful of words, many records.
    const byWord = new Uint32Array(batch.words.length)
    for (let j = 0; j < rows.length; j++) byWord[batch.levelWordOf(rows[j])]++
    for (let w = 0; w < byWord.length; w++) if (byWord[w] > 0) countLevel(this.levelCounts, batch.words[w], byWord[w])
    return segment
  }

  /**
   * @param {JobSegment} segment
   * @param {number} j
   * @param {number} i
   */
  recordIn(segment, j, i) {
    const r = segment.rows[j]
    return segment.batch.record(r, i + 1, this.continuations.dataOf(segment.batch, r))
  }

  toArray() {
    return this.slice()
  }

  // Saving hands the list to JSON.stringify.
  toJSON() {
    return this.toArray()
  }

  /**
   * The texts that record i's data joins, in order: more than one when
   * continuations appended to it (see continuations.js).
   * @param {number} i
   */
  dataPartsAt(i) {
    const [segment, j] = this.locate(i)
    return this.continuations.partsOf(segment.batch, segment.rows[j])
  }

  /**
   * Appends `text` to the data of record i (a continuation that a read cut off).
   * @param {number} i
   * @param {string} text
   */
  appendData(i, text) {
    const [segment, j] = this.locate(i)
    this.continuations.append(segment.batch, segment.rows[j], text)
  }
}
