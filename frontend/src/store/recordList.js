// @ts-check
// The records of one job: the parts of packed batches (packedBatch.js) that
// belong to it, in the order they came, numbered from 1.

import { Continuations } from './continuations.js'
import { lowerBound, SegmentList } from './segmentList.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */

/**
 * Record indexes within a batch: two bytes each when the batch holds at most
 * 65,536 records (every batch the program packs), which every job's list
 * keeps for good, whatever texts are in memory.
 * @typedef {Uint16Array | Uint32Array} RowIndexes
 */

/**
 * The typed array for record indexes of a batch of `count` records.
 * @param {number} count
 */
export const indexesFor = (count) => (count <= 65536 ? Uint16Array : Uint32Array)

/**
 * The job's records of one batch.
 * @typedef {object} JobSegment
 * @property {PackedBatch} batch
 * @property {RowIndexes | null} rows the records' ascending indexes in the
 *   batch; null when they run without a gap from `first` (a batch of one job,
 *   the usual case, which then costs nothing a record)
 * @property {number} first the index of the first
 * @property {number} count how many
 * @property {RecordList} list the job's list
 * @property {number} start the list index of the first
 */

/**
 * The batch index of the segment's j-th record.
 * @param {JobSegment} segment
 * @param {number} j
 */
export function rowOf(segment, j) {
  return segment.rows === null ? segment.first + j : segment.rows[j]
}

/**
 * Where in the segment batch record r is (or would go among its records).
 * @param {JobSegment} segment
 * @param {number} r
 */
export function indexOfRow(segment, r) {
  return segment.rows === null ? Math.max(0, Math.min(segment.count, r - segment.first)) : lowerBound(segment.rows, r)
}

/**
 * True when batch record r is one of the segment's.
 * @param {JobSegment} segment
 * @param {number} r
 */
export function holdsRow(segment, r) {
  if (segment.rows === null) return r >= segment.first && r < segment.first + segment.count
  const j = lowerBound(segment.rows, r)
  return j < segment.count && segment.rows[j] === r
}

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
    // The service name of its first record, which names the job in the
    // title whether or not that record's texts are in memory.
    this.firstServiceName = ''
  }

  /**
   * Adds the records `rows` (ascending indexes into the batch) in that order.
   * Returns the segment, or null for no rows.
   * @param {PackedBatch} batch
   * @param {RowIndexes} rows
   * @returns {JobSegment | null}
   */
  pushPacked(batch, rows) {
    const count = rows.length
    if (count === 0) return null
    const first = rows[0]
    /** @type {JobSegment} */
    const segment = { batch, rows: rows[count - 1] - first === count - 1 ? null : rows, first, count, list: this, start: 0 }
    this.pushSegment(segment, count)
    if (this.length === count) this.firstServiceName = batch.serviceNameOf(first)
    // Levels by word index first: a handful of words, many records.
    const byWord = new Uint32Array(batch.words.length)
    for (let j = 0; j < count; j++) byWord[batch.levelWordOf(rows[j])]++
    for (let w = 0; w < byWord.length; w++) if (byWord[w] > 0) countLevel(this.levelCounts, batch.words[w], byWord[w])
    return segment
  }

  /**
   * Adds records of a batch whose texts are not in memory, as the program's
   * index describes them: their indexes in the batch (`rows`, or null for
   * `count` of them from `first`), their counts by level, and the service
   * name of the first.
   * @param {PackedBatch} batch
   * @param {RowIndexes | null} rows
   * @param {number} first
   * @param {number} count
   * @param {Map<string, number>} levels
   * @param {string} serviceName
   * @returns {JobSegment | null}
   */
  pushIndexed(batch, rows, first, count, levels, serviceName) {
    if (count === 0) return null
    /** @type {JobSegment} */
    const segment = { batch, rows, first, count, list: this, start: 0 }
    this.pushSegment(segment, count)
    if (this.length === count) this.firstServiceName = serviceName
    for (const [level, n] of levels) countLevel(this.levelCounts, level, n)
    return segment
  }

  /**
   * @param {JobSegment} segment
   * @param {number} j
   * @param {number} i
   */
  recordIn(segment, j, i) {
    const batch = segment.batch
    if (!batch.ready) return missingRecord(batch, this.jobId, i + 1)
    batch.keeper?.touch(batch)
    const r = rowOf(segment, j)
    return batch.record(r, i + 1, this.continuations.dataOf(batch, r))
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
    return this.continuations.partsOf(segment.batch, rowOf(segment, j))
  }

  /**
   * Null when record i's texts are in memory; else a promise that settles
   * once they are (rejected when the program cannot send them again).
   * @param {number} i
   * @returns {Promise<void> | null}
   */
  textsAt(i) {
    const batch = this.locate(i)[0].batch
    if (batch.ready) return null
    return batch.keeper?.want(batch) ?? Promise.reject(new Error('the records are not in memory'))
  }

  /**
   * Appends `text` to the data of record i (a continuation that a read cut off).
   * @param {number} i
   * @param {string} text
   */
  appendData(i, text) {
    const [segment, j] = this.locate(i)
    this.continuations.append(segment.batch, rowOf(segment, j), text)
  }
}

/**
 * A record whose texts are not in memory, as the table shows it until they
 * are back (asked for as it is read: see residency.js). `missing` says so;
 * nothing saves or copies such a record.
 * @param {PackedBatch} batch
 * @param {string} jobId
 * @param {number} no
 * @returns {LogRecord}
 */
export function missingRecord(batch, jobId, no) {
  batch.keeper?.want(batch).catch(() => {})
  return { level: '', jobId, serviceName: '', time: '', functionName: '', data: '', no, missing: batch.lost ? 'lost' : 'loading' }
}
