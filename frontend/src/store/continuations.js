// @ts-check
// What continuations appended to packed records. A read can cut a record off;
// the rest comes as the first record of its source's next batch, and the job
// store appends it to the record it continues (jobStore.js). The batches stay
// as they came (packedBatch.js): the grown data is kept here, by batch and
// record, for every list and search that reads those records.

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */

/**
 * @typedef {object} Grown
 * @property {Map<number, string>} whole record -> its whole data. Kept whole,
 *   not as the appended part: a reading then gets the same string every time,
 *   which the engine joins once, rather than a new join that copies the record
 *   again at every reading (a row redrawn, a dialog opened, a search). WebKit
 *   kept those copies of a record of hundreds of megabytes long after they
 *   were dropped.
 * @property {Map<number, string[]>} parts record -> the texts its whole data
 *   joins, apart: its packed data and each continuation's. The joined string
 *   is one the engine has not copied together yet, and a slice of it that
 *   spans two of these makes the engine copy all of it at once: a save cuts a
 *   long record into pieces from these instead (slicing a 200 MB record that
 *   came in 134 reads held the page's thread for 0.6 to 2.3 s). They cost no
 *   memory beside the joined string until something reads all of that (a
 *   search), which has the engine make a copy of its own; from then on, as
 *   much again.
 * @property {number} revision how many texts were appended to the batch's
 *   records
 */

export class Continuations {
  constructor() {
    /** @type {WeakMap<PackedBatch, Grown>} */
    this.byBatch = new WeakMap()
  }

  /**
   * Record r's data with what continuations appended.
   * @param {PackedBatch} batch
   * @param {number} r
   */
  dataOf(batch, r) {
    return this.byBatch.get(batch)?.whole.get(r) ?? batch.packedDataOf(r)
  }

  /**
   * The texts that record r's data joins, in order (see Grown.parts).
   * @param {PackedBatch} batch
   * @param {number} r
   */
  partsOf(batch, r) {
    return this.byBatch.get(batch)?.parts.get(r) ?? [batch.packedDataOf(r)]
  }

  /**
   * @param {PackedBatch} batch
   * @param {number} r
   * @param {string} text
   */
  append(batch, r, text) {
    let grown = this.byBatch.get(batch)
    if (grown === undefined) {
      grown = { whole: new Map(), parts: new Map(), revision: 0 }
      this.byBatch.set(batch, grown)
    }
    let parts = grown.parts.get(r)
    if (parts === undefined) grown.parts.set(r, (parts = [batch.packedDataOf(r)]))
    parts.push(text)
    grown.whole.set(r, this.dataOf(batch, r) + text)
    grown.revision++
  }

  /**
   * The batch's records that grew, record -> whole data; none when none did.
   * @param {PackedBatch} batch
   * @returns {ReadonlyMap<number, string>}
   */
  grownIn(batch) {
    return this.byBatch.get(batch)?.whole ?? noneGrown
  }

  /**
   * Changes whenever a record of the batch grows: what was worked out from
   * the batch's data before no longer holds.
   * @param {PackedBatch} batch
   */
  revisionOf(batch) {
    return this.byBatch.get(batch)?.revision ?? 0
  }
}

/** @type {ReadonlyMap<number, string>} */
const noneGrown = new Map()
