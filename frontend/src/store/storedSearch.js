// @ts-check
// A search over records whose texts are not in memory, run by the program
// over the batches it stored (App.MatchBatches): it answers which records of
// each batch match, and the page fetches only the ones it shows. Reading
// every batch back to search it here would move all of a long session's
// text through the page, a million records a second at best.
//
// The program takes plain terms that are all ASCII: for those, its search
// without regard to ASCII letter case is exactly the page's case-insensitive
// regular expression of the term's characters (no other character folds to
// an ASCII one there), and both are proven against the one table of search
// cases (searchCases.js). A regular expression, a term with another
// character, or a batch whose records continuations grew (the program
// searches each batch alone) is searched here, over the texts read back.

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./logFilter.js').Query} Query */

/**
 * What the program is asked to match, and the key its answers are kept
 * under.
 * @typedef {object} StoredQuery
 * @property {{ include: string[], exclude: string[], hidden: string[], minLevel: string }} query
 * @property {string} key
 */

/**
 * A batch's answer for a query: its matching records as [start, length]
 * runs, ascending; null when the program could not search it (its texts are
 * then read back and searched here); or the call still out.
 * @typedef {{ key: string, runs: Uint32Array | null, pending: Promise<void> | null }} Answer
 */

/** @type {WeakMap<PackedBatch, Answer>} */
const answers = new WeakMap()

// Batches asked for in one call: few at first, so that the first matches
// show at once, then more, so that calls cost little beside the search.
const firstAsk = 16
const mostAsked = 1024

const ascii = /^[\x20-\x7e]*$/

/**
 * The program's part of a filter, or null when it cannot take it.
 * @param {Query | null} query
 * @param {Set<string>} hidden
 * @param {string} minLevel
 * @returns {StoredQuery | null}
 */
export function storedQuery(query, hidden, minLevel) {
  // Levels alone: the program reads them as well.
  const terms = query === null ? { include: [], exclude: [] } : query.terms
  if (query?.regex || terms === undefined || terms === null) return null
  if (terms.include.length + terms.exclude.length + hidden.size === 0 && minLevel === '') return null
  if (![...terms.include, ...terms.exclude].every((t) => ascii.test(t))) return null
  const q = { include: terms.include, exclude: terms.exclude, hidden: [...hidden].sort(), minLevel }
  return { query: q, key: JSON.stringify(q) }
}

/**
 * The program's answer for the batch under `stored`: runs, null when it
 * could not search it, undefined when it was not asked (or is still out).
 * @param {PackedBatch} batch
 * @param {StoredQuery} stored
 */
export function storedRuns(batch, stored) {
  const a = answers.get(batch)
  if (a === undefined || a.key !== stored.key || a.pending !== null) return undefined
  return a.runs
}

/**
 * True when the program's answer can stand for the batch: it stored the
 * batch, and no continuation grew (or is to grow) one of its records.
 * @param {PackedBatch} batch
 * @param {number} grownRecords
 */
export function programCanSearch(batch, grownRecords) {
  return batch.keeper !== null && batch.keeper.match !== null && !batch.lost && batch.joins === null && grownRecords === 0
}

/**
 * A call out for the batch under `stored`, or null.
 * @param {PackedBatch} batch
 * @param {StoredQuery} stored
 */
export function pendingAnswer(batch, stored) {
  const a = answers.get(batch)
  return a !== undefined && a.key === stored.key ? a.pending : null
}

/**
 * Asks the program to search `batches` (in the order a view reads them), in
 * calls of growing size, `asked` being how many this run asked before.
 * Settles once the first call is answered.
 * @param {PackedBatch[]} batches
 * @param {StoredQuery} stored
 * @param {number} asked
 * @returns {Promise<void>}
 */
export function askProgram(batches, stored, asked) {
  const keeper = batches[0].keeper
  if (keeper === null || keeper.match === null) return Promise.resolve()
  const match = keeper.match
  const size = Math.min(mostAsked, Math.max(firstAsk, asked))
  /** @type {Promise<void> | null} */
  let first = null
  // Two calls: the program searches the second while the page reads the
  // first one's answer.
  for (let from = 0; from < batches.length && from < 2 * size; from += size) {
    const part = batches.slice(from, from + size)
    const byNumber = new Map(part.map((b) => [b.number, b]))
    const pending = Promise.resolve()
      .then(() => match(part.map((b) => b.number), stored.query))
      .then(
        (reply) => answered(byNumber, stored, reply),
        () => answered(byNumber, stored, null),
      )
      .finally(() => keeper.onChange())
    for (const b of part) answers.set(b, { key: stored.key, runs: null, pending })
    first ??= pending
  }
  return first ?? Promise.resolve()
}

/**
 * @param {Map<number, PackedBatch>} byNumber
 * @param {StoredQuery} stored
 * @param {unknown} reply {hits: [[number, [[start, length]...]]...], missing}
 */
function answered(byNumber, stored, reply) {
  const hits = reply !== null && typeof reply === 'object' && 'hits' in reply && Array.isArray(reply.hits) ? reply.hits : []
  for (const entry of hits) {
    if (!Array.isArray(entry) || !Array.isArray(entry[1])) continue
    const batch = byNumber.get(entry[0])
    if (batch === undefined) continue
    const runs = new Uint32Array(entry[1].length * 2)
    entry[1].forEach((run, i) => {
      runs[2 * i] = Math.min(run[0], batch.count)
      runs[2 * i + 1] = Math.min(run[1], batch.count - runs[2 * i])
    })
    answers.set(batch, { key: stored.key, runs, pending: null })
    byNumber.delete(entry[0])
  }
  // Not answered (missing, or the call failed): searched here.
  for (const batch of byNumber.values()) {
    const a = answers.get(batch)
    if (a !== undefined && a.key === stored.key) answers.set(batch, { key: stored.key, runs: null, pending: null })
  }
}

/**
 * Walks ascending record indexes through `runs`: true for each one inside.
 */
export class RunCursor {
  /** @param {Uint32Array} runs */
  constructor(runs) {
    this.runs = runs
    this.k = 0
  }

  /** @param {number} r not below the last one asked */
  has(r) {
    const runs = this.runs
    while (this.k < runs.length && runs[this.k] + runs[this.k + 1] <= r) this.k += 2
    return this.k < runs.length && runs[this.k] <= r
  }
}
