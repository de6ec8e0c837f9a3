// @ts-check
// A record batch as the page keeps it, decoded from the bytes the program
// sends (transfer/byteBatch.js): a million records cost a few long strings and
// typed arrays rather than a million objects, and a record becomes an object
// only when it is looked at (a row on screen, the dialog, a save).
//
// A batch's records never change once made. What grows later, the data that
// continuations append to a record, is kept by continuations.js; what is
// worked out from a batch is kept by the module that needs it, keyed by the
// batch: a search's hits (logFilter.js), where the batch starts among all
// records (arrivalList.js). Past the page's memory budget a batch that the
// program keeps on disk may lose its records' texts (drop) and get them back
// later (refillFrom), the same object throughout, so that what is keyed by it
// holds (see residency.js).

/**
 * A record as the table, the dialog and a save read it.
 * @typedef {object} LogRecord
 * @property {string} level
 * @property {string} jobId
 * @property {string} serviceName
 * @property {string} time
 * @property {string} functionName
 * @property {string} data
 * @property {number} no its number within its job, from 1
 * @property {'loading' | 'lost'} [missing] set when the record's texts are
 *   not in memory: being asked for again, or gone (see residency.js)
 */

/**
 * What keeps a batch's texts in memory or lets them go (residency.js).
 * @typedef {object} Keeper
 * @property {(batch: PackedBatch) => void} touch the batch is read
 * @property {(batch: PackedBatch) => Promise<void>} want its texts are needed
 * @property {((numbers: number[], query: object) => Promise<unknown>) | null} match
 *   asks the program which records of stored batches match (storedSearch.js)
 * @property {() => void} onChange hears of texts or answers come back
 */

/** @typedef {Uint8Array | Uint16Array | Uint32Array} WordRefs */

// A record's short texts, in the order of its word indexes.
const jobIdWord = 0
const levelWord = 1
const serviceNameWord = 2
const timeWord = 3
const functionNameWord = 4
export const wordsPerRecord = 5

/**
 * Slot -> record of a batch whose slots are not in record order, made when a
 * search first needs it.
 * @type {WeakMap<PackedBatch, Uint32Array>}
 */
const slotRecordsOf = new WeakMap()

const noWords = Object.freeze(/** @type {string[]} */ ([]))
const noRefs = new Uint8Array(0)
const noEnds = new Uint32Array(1)

/**
 * About what a batch's texts and arrays take in the engine: one or two bytes a
 * character, and each short text's own string.
 * @param {PackedBatch} b
 */
function bytesOf(b) {
  let n = b.text.length + 2 * b.wide.length + b.refs.byteLength + b.ends.byteLength + (b.slots?.byteLength ?? 0)
  for (const w of b.words) n += 24 + w.length
  return n
}

// Records are numbered from 0 in the batch's order; a short text is reached
// by its word index (the same text, the same index) or as text. The records'
// data is held in one or two strings: `text`, and `wide` when the batch keeps
// its all-ASCII records apart from the others (the engine stores a string one
// byte a character only when every character fits in one, so a single Korean
// word would double a whole batch's memory). Read as one, text + wide, the
// data of the record in slot k is [ends[k], ends[k + 1]); slots are in record
// order unless the batch has two parts, and then run through the ASCII
// records first.
export class PackedBatch {
  /**
   * @param {number} count records
   * @param {string} text the records' data, or the ASCII records' data
   * @param {string[]} words the batch's short texts, each once
   * @param {WordRefs} refs five word indexes a record: job id, level, service
   *   name, time, function name
   * @param {Uint32Array} ends count + 1 offsets into the data read as one, by slot
   * @param {string} [wide] the other records' data
   * @param {Uint32Array | null} [wideRecords] the ascending indexes of the
   *   records whose data is in `wide`; null (or none) when `wide` is empty
   */
  constructor(count, text, words, refs, ends, wide = '', wideRecords = null) {
    this.count = count
    this.text = text
    this.wide = wide
    this.words = Object.freeze(words)
    this.refs = refs
    this.ends = ends
    /**
     * Record -> slot, or null when they are the same.
     * @type {Uint32Array | null}
     */
    this.slots = null
    if (wideRecords !== null && wideRecords.length > 0) {
      const slots = new Uint32Array(count)
      let narrow = 0
      let w = 0
      const narrowCount = count - wideRecords.length
      for (let r = 0; r < count; r++) {
        slots[r] = w < wideRecords.length && wideRecords[w] === r ? narrowCount + w++ : narrow++
      }
      this.slots = slots
    }
    /** Its place among the batches the page got since the last reset, from
     * 1; 0 when the program did not say. */
    this.number = 0
    /** True when the program keeps it on disk and sends it again on request. */
    this.stored = false
    /** False while its texts are dropped (see drop). */
    this.resident = true
    /** True when the program could not send it again: its texts are lost. */
    this.lost = false
    /** About what its texts take while resident, in bytes. */
    this.bytes = bytesOf(this)
    /** @type {Keeper | null} */
    this.keeper = null
    /**
     * Continuations still to append to its records, in order: record r's
     * data goes on with record 0 of `from`, whose texts were not in memory
     * when it came (see jobStore.addSummary). Null when there are none.
     * @type {{ r: number, from: PackedBatch }[] | null}
     */
    this.joins = null
    Object.seal(this)
  }

  /**
   * A batch of `count` records known only by what the program's index says
   * of it: its texts come when asked for (see refillFrom).
   * @param {number} count
   */
  static hollow(count) {
    const batch = new PackedBatch(count, '', [], noRefs, new Uint32Array(count + 1))
    batch.drop()
    batch.bytes = 0
    return batch
  }

  /** True when its records can be read as they are: texts in memory, every
   * continuation appended. */
  get ready() {
    return this.resident && this.joins === null
  }

  /**
   * Lets the records' texts go (count, number and bytes stay): the batch
   * stays in every list, and its records read as missing until refillFrom.
   */
  drop() {
    if (!this.resident) return
    this.text = ''
    this.wide = ''
    this.words = noWords
    this.refs = noRefs
    this.ends = noEnds
    this.slots = null
    this.resident = false
    slotRecordsOf.delete(this)
  }

  /**
   * Takes the texts of `other`, the same batch decoded again. False (and
   * nothing taken) when it holds another number of records.
   * @param {PackedBatch} other
   */
  refillFrom(other) {
    if (this.resident || other.count !== this.count) return false
    this.text = other.text
    this.wide = other.wide
    this.words = other.words
    this.refs = other.refs
    this.ends = other.ends
    this.slots = other.slots
    this.resident = true
    this.lost = false
    this.bytes = other.bytes
    return true
  }

  /** @param {number} r */
  jobWordOf(r) {
    return this.refs[wordsPerRecord * r + jobIdWord]
  }
  /** @param {number} r */
  levelWordOf(r) {
    return this.refs[wordsPerRecord * r + levelWord]
  }
  /** @param {number} r */
  functionNameWordOf(r) {
    return this.refs[wordsPerRecord * r + functionNameWord]
  }
  /** @param {number} r */
  jobIdOf(r) {
    return this.words[this.jobWordOf(r)]
  }
  /** @param {number} r */
  levelOf(r) {
    return this.words[this.levelWordOf(r)]
  }
  /** @param {number} r */
  serviceNameOf(r) {
    return this.words[this.refs[wordsPerRecord * r + serviceNameWord]]
  }
  /** @param {number} r */
  timeOf(r) {
    return this.words[this.refs[wordsPerRecord * r + timeWord]]
  }
  /** @param {number} r */
  functionNameOf(r) {
    return this.words[this.functionNameWordOf(r)]
  }
  /** @param {number} r */
  slotOf(r) {
    return this.slots === null ? r : this.slots[r]
  }
  /** @param {number} k a slot */
  recordOfSlot(k) {
    if (this.slots === null) return k
    let records = slotRecordsOf.get(this)
    if (records === undefined) {
      records = new Uint32Array(this.count)
      for (let r = 0; r < this.count; r++) records[this.slots[r]] = r
      slotRecordsOf.set(this, records)
    }
    return records[k]
  }
  /**
   * The data strings with the offset each starts at when read as one.
   * @returns {[string, number][]}
   */
  textParts() {
    return this.wide.length === 0
      ? [[this.text, 0]]
      : [
          [this.text, 0],
          [this.wide, this.text.length],
        ]
  }
  /**
   * The data as it came in the batch, without later continuations.
   * @param {number} r
   */
  packedDataOf(r) {
    const k = this.slotOf(r)
    const from = this.ends[k]
    const to = this.ends[k + 1]
    const n = this.text.length
    return from < n || from === to ? this.text.substring(from, to) : this.wide.substring(from - n, to - n)
  }
  /**
   * The slot whose packed data holds offset `offset` of the data read as one
   * (the last slot that starts at or before it; slots without data hold no
   * offset).
   * @param {number} offset
   */
  slotAt(offset) {
    const ends = this.ends
    let lo = 0
    let hi = this.count - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (ends[mid] <= offset) lo = mid
      else hi = mid - 1
    }
    return lo
  }
  /**
   * Record r as an object.
   * @param {number} r
   * @param {number} no its number within its job
   * @param {string} data its data, continuations and all
   * @returns {LogRecord}
   */
  record(r, no, data) {
    return {
      level: this.levelOf(r),
      jobId: this.jobIdOf(r),
      serviceName: this.serviceNameOf(r),
      time: this.timeOf(r),
      functionName: this.functionNameOf(r),
      data,
      no,
    }
  }
}
