// @ts-check
// A save goes to the back end as several calls: one call's arguments are
// encoded into one string, and a page string holds about 2^30 characters at
// most, far less than a few million records can take. Each part is bounded,
// and the page breathes between parts, so a large save never freezes it.
// Encoding a part and handing it over holds the page's thread, and taking it
// in holds the window's, for a time that grows with the part: a record whose
// data is longer than a part may hold goes in pieces, one part each, the
// first with the record and the others marked as continuing it.

// Bounds of one part: records, and characters of their text (an estimate of
// its JSON, escapes aside). On the 2-core development machine, busy with
// other work, a part of 4 Mi characters held the page's thread 20-130 ms and
// took 15-50 ms of the window's processor time; parts of 8 Mi, about twice.
export const partRecords = 20000
export const partChars = 4 * 1024 * 1024

/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */

/**
 * A record as a part holds it: a whole record, or only the rest of the data
 * of the record before.
 * @typedef {LogRecord | { data: string }} PartRecord
 */

/**
 * A list to save: length, at(i), and the texts record i's data joins, when
 * the list keeps them apart (see continuations.js).
 * @typedef {object} SavedList
 * @property {number} length
 * @property {(i: number) => LogRecord | undefined} at
 * @property {(i: number) => string[]} [dataPartsAt]
 * @property {(i: number) => Promise<void> | null} [textsAt] null when record
 *   i's texts are in memory, else a promise that settles once they are back
 *   (rejected when they cannot come back)
 */

/**
 * What listParts yields besides parts: a wait for texts that are not in
 * memory, after which it reads on.
 * @typedef {{ wait: Promise<void> }} Wait
 */

/**
 * [jobId, records, continues]; jobId null only for the empty last part of a
 * save of nothing.
 * @typedef {[string | null, PartRecord[], boolean]} Part
 */

/** @type {(keyof LogRecord)[]} */
const fields = ['level', 'jobId', 'serviceName', 'time', 'functionName', 'data']
// What a record costs beside its texts.
const recordCost = 100

/** @param {PartRecord} record */
function sizeOf(record) {
  let n = recordCost
  for (const f of fields) {
    const v = /** @type {Record<string, unknown>} */ (record)[f]
    if (typeof v === 'string') n += v.length
  }
  return n
}

/** @param {number} c */
function isHighSurrogate(c) {
  return c >= 0xd800 && c <= 0xdbff
}

/**
 * Pieces of at most `max` characters of the text that `texts` join, each
 * sliced from the texts themselves (see continuations.js); none parts a
 * surrogate pair, which its JSON would write as two lone halves.
 * @param {string[]} texts
 * @param {number} max
 * @returns {Generator<string>}
 */
function* textPieces(texts, max) {
  /** @type {string[]} */
  let piece = []
  let room = max
  for (const text of texts) {
    let at = 0
    while (at < text.length) {
      let end = Math.min(text.length, at + room)
      if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1))) {
        // The pair goes whole into this piece's end or the next one's start.
        if (end - 1 > at) end--
        else if (piece.length > 0) end = at
      }
      if (end > at) piece.push(text.slice(at, end))
      room -= end - at
      at = end
      if (at < text.length) {
        yield piece.join('')
        piece = []
        room = max
      }
    }
  }
  if (piece.length > 0) yield piece.join('')
}

/**
 * The record as it goes into parts: its pieces, the record itself with the
 * first and then [{ data }, true] for each further piece.
 * @param {LogRecord} record
 * @param {string[]} texts what the data joins
 * @param {number} pieceChars
 * @returns {Generator<[PartRecord, boolean]>}
 */
function* piecesOf(record, texts, pieceChars) {
  let first = true
  for (const piece of textPieces(texts, pieceChars)) {
    yield first ? [{ ...record, data: piece }, false] : [{ data: piece }, true]
    first = false
  }
}

/**
 * Yields the parts of the lists given as [jobId, list] pairs, in order; every
 * job appears in at least one part, a job without records in a part of its
 * own. A record whose data is longer than a part's characters goes in pieces
 * (piecesOf); a piece begins a part, whose `continues` is then true: its
 * first record's data is the rest of the last record of the part before.
 * A record whose texts are not in memory yields a Wait first.
 * @param {[string, SavedList | undefined][]} jobs
 * @param {{ records?: number, chars?: number }} [limits]
 * @returns {Generator<Part | Wait>}
 */
export function* listParts(jobs, { records = partRecords, chars = partChars } = {}) {
  const pieceChars = Math.max(1, chars - recordCost)
  for (const [jobId, list] of jobs) {
    const length = list?.length ?? 0
    /** @type {PartRecord[]} */
    let part = []
    let size = 0
    let continues = false
    for (let i = 0; list !== undefined && i < length; i++) {
      // Checked again after the wait: other readers may have let them go.
      for (let wait = list.textsAt?.(i) ?? null; wait !== null; wait = list.textsAt?.(i) ?? null) yield { wait }
      const record = /** @type {LogRecord} */ (list.at(i))
      const data = record.data
      /** @type {Iterable<[PartRecord, boolean]>} */
      const items =
        typeof data === 'string' && data.length > pieceChars
          ? piecesOf(record, list.dataPartsAt?.(i) ?? [data], pieceChars)
          : [[record, false]]
      for (const [item, isPiece] of items) {
        const s = sizeOf(item)
        if (part.length > 0 && (isPiece || part.length >= records || size + s > chars)) {
          yield [jobId, part, continues]
          part = []
          size = 0
        }
        if (part.length === 0) continues = isPiece
        part.push(item)
        size += s
      }
    }
    yield [jobId, part, continues]
  }
}

let saves = 0

// A save id that no other save of this page, nor of a page loaded before it,
// shares.
export function newSaveId() {
  saves += 1
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}-${saves}`
}

/**
 * Lets the page handle input and paint.
 * @returns {Promise<void>}
 */
export function breathe() {
  return new Promise((resolve) => {
    const channel = new MessageChannel()
    channel.port1.onmessage = () => {
      channel.port1.close()
      resolve()
    }
    channel.port2.postMessage(0)
  })
}

/** @param {Part} part */
function recordsBegun([, records, continues]) {
  return records.length - (continues ? 1 : 0)
}

/**
 * Sends the parts of `jobs` one call at a time (see listParts). Reports
 * {done, total} records after each part, a record in pieces counted with its
 * first. A part that cannot be sent ends the save with its error, rejected.
 * @param {[string, SavedList | undefined][]} jobs
 * @param {(part: Part, last: boolean) => Promise<unknown>} send
 * @param {object} [options]
 * @param {(progress: { done: number, total: number, finished?: boolean }) => void} [options.onProgress]
 * @param {() => Promise<void>} [options.pause] between parts
 * @param {{ records?: number, chars?: number }} [options.limits]
 */
export async function sendInParts(jobs, send, { onProgress = () => {}, pause = breathe, limits } = {}) {
  let total = 0
  for (const [, list] of jobs) total += list?.length ?? 0
  let done = 0
  /** @type {Part | null} */
  let pending = null
  for (const part of listParts(jobs, limits)) {
    if ('wait' in part) {
      await part.wait
      continue
    }
    // A part is sent once the next is known, so that the last one says so.
    if (pending !== null) {
      await send(pending, false)
      done += recordsBegun(pending)
      onProgress({ done, total })
      await pause()
    }
    pending = part
  }
  // Nothing to save still goes to the back end, which says so.
  if (pending === null) pending = [null, [], false]
  const last = send(pending, true)
  done += recordsBegun(pending)
  onProgress({ done, total, finished: true })
  await last
}
