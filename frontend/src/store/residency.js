// @ts-check
// Which batches keep their records' texts in memory. The program keeps every
// batch it sends on disk, under its number (its place among the batches the
// page got since the last reset); past a budget of bytes the page lets the
// texts of the batches it read longest ago go (PackedBatch.drop) and asks the
// program for them again when a row, a search or a save reads one of their
// records. Everything else about a batch stays: its place in every list, its
// records' numbers, the counts by level, what continuations appended; so
// counts, badges, the row numbers and the scroll bar are those of all the
// records whatever is in memory.
//
// A batch is never let go while it is the last one a source sent (the next
// batch may append to one of its records), nor when the program cannot send
// it again (it was not stored: STORE=off, or storing paused).

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */

/**
 * @typedef {object} Waiting
 * @property {PackedBatch} batch
 * @property {(() => void)[]} resolve
 * @property {((e: Error) => void)[]} reject
 * @property {boolean} asked a request for it is out
 * @property {number} tries requests that brought nothing back
 */

// Numbers asked for in one call, and calls out at once.
export const askAtOnce = 64
const callsAtOnce = 2
// A batch asked for that did not come (the page refused it, say) is asked for
// again this many times before it counts as lost.
const triesBeforeLost = 3
// How long a batch brought back for a reader is kept for it, over the budget.
const freshMs = 5000

export class Residency {
  /**
   * @param {object} [options]
   * @param {number} [options.budget] bytes of texts kept in memory; Infinity
   *   (the default) keeps everything
   * @param {((numbers: number[]) => Promise<unknown>) | null} [options.fetch]
   *   asks the program to send those batches again (they come as batches
   *   with their numbers, see refill); resolves with { missing: numbers }
   *   once they have been sent
   * @param {(batch: PackedBatch) => boolean} [options.pinned] true for a
   *   batch that must keep its texts
   */
  constructor({ budget = Infinity, fetch = null, pinned = () => false } = {}) {
    this.budget = budget
    this.fetch = fetch
    /**
     * Asks the program which records of the batches of these numbers match
     * a query (see storedSearch.js); null when it cannot.
     * @type {((numbers: number[], query: object) => Promise<unknown>) | null}
     */
    this.match = null
    this.pinned = pinned
    /**
     * The batches that may be let go and hold their texts, read longest ago
     * first.
     * @type {Map<PackedBatch, true>}
     */
    this.order = new Map()
    /**
     * Number -> batch, for every batch the program can send again.
     * @type {PackedBatch[]}
     */
    this.byNumber = []
    // Bytes of the texts of the batches in `order`.
    this.bytes = 0
    /** @type {PackedBatch | null} */
    this.lastTouched = null
    /**
     * Batches brought back for a reader that has not read them yet, and when:
     * kept over the budget for a while, or a reader that asked for several
     * would see the first go before it got to it.
     * @type {Map<PackedBatch, number>}
     */
    this.fresh = new Map()
    /** @type {Map<number, Waiting>} */
    this.waiting = new Map()
    this.calls = 0
    this.flushQueued = false
    // Batches let go and brought back, for the benchmark's and tests' eyes.
    this.dropped = 0
    this.refilled = 0
    /** Hears of each batch brought back (or lost): the view redraws. */
    this.onChange = () => {}
    /**
     * Appends a continuation's text to a record (the job store's
     * continuations), for the joins that waited for texts.
     * @type {(batch: PackedBatch, r: number, text: string) => void}
     */
    this.append = () => {}
  }

  /**
   * Takes a new batch (just stored in the lists) into account and lets older
   * ones go while over the budget. A batch known only from the index comes
   * without texts; it counts once they are here.
   * @param {PackedBatch} batch
   */
  add(batch) {
    if (!batch.stored || batch.number <= 0) return
    batch.keeper = this
    this.byNumber[batch.number] = batch
    if (!batch.resident) return
    this.order.set(batch, true)
    this.bytes += batch.bytes
    this.trim()
  }

  /**
   * The batch was read: it goes to the end of the line.
   * @param {PackedBatch} batch
   */
  touch(batch) {
    if (batch === this.lastTouched) return
    this.lastTouched = batch
    if (this.fresh.size > 0) this.fresh.delete(batch)
    if (this.order.delete(batch)) this.order.set(batch, true)
  }

  /** Lets the texts read longest ago go until the budget holds. */
  trim() {
    if (this.bytes <= this.budget) return
    const now = Date.now()
    for (const [batch, at] of this.fresh) if (now - at > freshMs) this.fresh.delete(batch)
    for (const batch of this.order.keys()) {
      if (this.bytes <= this.budget) break
      // The one just read stays, whatever the budget: a reader may go on.
      if (batch === this.lastTouched || this.fresh.has(batch) || this.pinned(batch)) continue
      this.order.delete(batch)
      this.bytes -= batch.bytes
      batch.drop()
      this.dropped++
    }
  }

  /**
   * Settles once the batch's texts are in memory again; rejects when the
   * program cannot send them.
   * @param {PackedBatch} batch
   * @returns {Promise<void>}
   */
  want(batch) {
    if (batch.ready) return Promise.resolve()
    // A continuation whose texts cannot come back is left out of its record.
    if (batch.joins !== null) batch.joins = batch.joins.filter((j) => !j.from.lost)
    /** @type {Promise<void>[]} */
    const texts = []
    if (!batch.resident) texts.push(this.wantTexts(batch))
    for (const { from } of batch.joins ?? []) if (!from.resident) texts.push(this.wantTexts(from))
    if (texts.length === 0) {
      this.applyJoins(batch)
      return Promise.resolve()
    }
    return Promise.all(texts).then(() => this.want(batch))
  }

  /**
   * Appends the continuations a batch waits for, once it and every batch
   * they come from hold their texts.
   * @param {PackedBatch} batch
   */
  applyJoins(batch) {
    const joins = batch.joins
    if (joins === null || !batch.resident || joins.some((j) => !j.from.resident)) return
    batch.joins = null
    for (const { r, from } of joins) this.append(batch, r, from.packedDataOf(0))
  }

  /**
   * Settles once the batch's texts are in memory.
   * @param {PackedBatch} batch
   * @returns {Promise<void>}
   */
  wantTexts(batch) {
    if (batch.resident) return Promise.resolve()
    if (batch.lost || this.fetch === null) return Promise.reject(new Error('the records are not stored'))
    let w = this.waiting.get(batch.number)
    if (w === undefined) {
      w = { batch, resolve: [], reject: [], asked: false, tries: 0 }
      this.waiting.set(batch.number, w)
      this.queueFlush()
    }
    const entry = w
    return new Promise((resolve, reject) => {
      entry.resolve.push(resolve)
      entry.reject.push(reject)
    })
  }

  queueFlush() {
    if (this.flushQueued) return
    this.flushQueued = true
    queueMicrotask(() => {
      this.flushQueued = false
      this.flush()
    })
  }

  // Sends what is waiting and not asked for yet, a call at a time.
  flush() {
    const fetch = this.fetch
    while (fetch !== null && this.calls < callsAtOnce) {
      /** @type {number[]} */
      const numbers = []
      for (const [number, w] of this.waiting) {
        if (w.asked) continue
        w.asked = true
        numbers.push(number)
        if (numbers.length === askAtOnce) break
      }
      if (numbers.length === 0) return
      this.calls++
      Promise.resolve()
        .then(() => fetch(numbers))
        .then(
          (reply) => this.answered(numbers, /** @type {{ missing?: unknown }} */ (reply)?.missing),
          () => this.answered(numbers, undefined),
        )
    }
  }

  /**
   * A call came back: its batches are here, or missing, or (not come after
   * all) asked for again.
   * @param {number[]} numbers
   * @param {unknown} missing
   */
  answered(numbers, missing) {
    this.calls--
    const gone = new Set(Array.isArray(missing) ? missing : [])
    for (const number of numbers) {
      const w = this.waiting.get(number)
      if (w === undefined) continue
      if (gone.has(number) || ++w.tries >= triesBeforeLost) {
        this.settle(w, new Error('the program could not send the records again'))
      } else {
        w.asked = false
      }
    }
    this.queueFlush()
  }

  /**
   * @param {Waiting} w
   * @param {Error | null} error
   */
  settle(w, error) {
    this.waiting.delete(w.batch.number)
    if (error === null) {
      for (const resolve of w.resolve) resolve()
    } else {
      w.batch.lost = true
      for (const reject of w.reject) reject(error)
    }
    this.onChange()
  }

  /** After a reset: nothing more is asked for, and no one waits on. */
  close() {
    this.fetch = null
    this.match = null
    for (const w of [...this.waiting.values()]) this.settle(w, new Error('the records were reset'))
  }

  /**
   * A batch the program sent again: the texts of the batch of that number,
   * unless it holds them already (or another batch has that number since a
   * reset). Returns true when the batch took them.
   * @param {number} number
   * @param {PackedBatch} decoded
   */
  refill(number, decoded) {
    const batch = this.byNumber[number]
    if (batch === undefined || !batch.refillFrom(decoded)) return false
    this.refilled++
    this.order.set(batch, true)
    this.bytes += batch.bytes
    const w = this.waiting.get(number)
    if (w !== undefined) {
      this.fresh.set(batch, Date.now())
      this.settle(w, null)
    } else {
      this.onChange()
    }
    this.trim()
    return true
  }
}
