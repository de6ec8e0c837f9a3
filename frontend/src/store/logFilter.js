// @ts-check
// Which records a view shows under a filter: a text (plain, without regard to
// letter case, or a regular expression) that a record's data or function name
// holds, and levels to hide. Nothing here runs while no filter is set.
//
// A packed batch is searched as a whole: its data texts lie back to back in
// one string, so one scan over that string and a walk along the records'
// ends find the matching records, far cheaper than a test of each record.
// What a batch matched is kept here for the query (batchHits), so every view
// (each tab, all jobs) reads it again for free. The results of a view are the
// ascending positions of its shown records in a growing Uint32Array.

import { lowerBound, sliceOf } from './segmentList.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */
/** @typedef {import('./continuations.js').Continuations} Continuations */
/** @typedef {import('./recordList.js').RecordList} RecordList */
/** @typedef {import('./recordList.js').JobSegment} JobSegment */
/** @typedef {import('./arrivalList.js').ArrivalList} ArrivalList */
/** @typedef {import('./arrivalList.js').ArrivalSegment} ArrivalSegment */
/** @typedef {RecordList | ArrivalList} View */

/**
 * A compiled query (see compileQuery).
 * @typedef {object} Query
 * @property {boolean} regex
 * @property {RegExp} scan global, for scanning a batch's text
 * @property {RegExp} one for testing one text
 * @property {RegExp} marker global, for marking matches
 * @property {boolean} perRecord true when a match depends on what lies
 *   around it, so records are tested one by one
 * @property {boolean} matchesEmpty
 */

// Level names in the order the toggles show them; '' is a record without one.
export const levels = ['Alert', 'Panic', 'Error', 'Warn', 'Notice', 'Info', 'Debug', '']

// Patterns that look at what lies around a match (anchors, word boundaries,
// lookaround): over the joined text they would see the neighbouring records.
const assertions = /[\^$]|\\[bB]|\(\?<?[=!]/

/** @param {string} text */
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

/**
 * A compiled query: { query } with query null for no text, or { error }.
 * Plain text is searched as a case-insensitive regular expression of its
 * characters: V8 scans for such a literal as fast as indexOf does, over the
 * text as it came, where folding 100 MB to lower case first would take the
 * better part of a second and as much memory again.
 * @param {unknown} text
 * @param {boolean} regex
 * @returns {{ query: Query | null, error?: undefined } | { error: string, query?: undefined }}
 */
export function compileQuery(text, regex) {
  if (typeof text !== 'string' || text === '') return { query: null }
  const source = regex ? text : escapeRegExp(text)
  let scan
  try {
    scan = new RegExp(source, 'gi')
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) }
  }
  const one = new RegExp(source, 'i')
  return {
    query: {
      regex,
      scan,
      one,
      marker: new RegExp(source, 'gi'),
      perRecord: regex && assertions.test(text),
      matchesEmpty: one.test(''),
    },
  }
}

/**
 * True when `text` holds a match of the query.
 * @param {Query} query
 * @param {string} text
 */
export function matchesText(query, text) {
  query.one.lastIndex = 0
  return query.one.test(text)
}

/**
 * The [start, end) ranges of the query's matches in `text`, in order, at most
 * `limit` of them; empty matches are no ranges.
 * @param {Query | null} query
 * @param {unknown} text
 * @param {number} [limit]
 */
export function matchRanges(query, text, limit = 1000) {
  /** @type {[number, number][]} */
  const ranges = []
  if (query === null || typeof text !== 'string' || text === '') return ranges
  const marker = query.marker
  marker.lastIndex = 0
  let m
  while (ranges.length < limit && (m = marker.exec(text)) !== null) {
    if (m[0].length === 0) {
      marker.lastIndex++
      continue
    }
    ranges.push([m.index, m.index + m[0].length])
  }
  return ranges
}

/**
 * Text cut into parts [text, matched] along the query's matches.
 * @param {Query | null} query
 * @param {unknown} text
 * @param {number} [limit]
 * @returns {[string, boolean][]}
 */
export function markParts(query, text, limit = 1000) {
  const s = `${text ?? ''}`
  const ranges = matchRanges(query, s, limit)
  if (ranges.length === 0) return [[s, false]]
  /** @type {[string, boolean][]} */
  const parts = []
  let at = 0
  for (const [start, end] of ranges) {
    if (start > at) parts.push([s.slice(at, start), false])
    parts.push([s.slice(start, end), true])
    at = end
  }
  if (at < s.length) parts.push([s.slice(at), false])
  return parts
}

/**
 * Marks in `hits` the records of `batch` whose packed data holds a match:
 * one scan of each of the batch's data strings, each match mapped to its
 * record through the ends.
 * @param {PackedBatch} batch
 * @param {Query} query
 * @param {Uint8Array} hits
 */
function scanRegex(batch, query, hits) {
  const count = batch.count
  if (query.matchesEmpty) {
    hits.fill(1)
    return
  }
  if (query.perRecord) {
    for (let r = 0; r < count; r++) if (matchesText(query, batch.packedDataOf(r))) hits[r] = 1
    return
  }
  const ends = batch.ends
  const scan = query.scan
  for (const [text, base] of batch.textParts()) {
    scan.lastIndex = 0
    let k = 0
    let m
    while ((m = scan.exec(text)) !== null) {
      const p = base + m.index
      if (ends[k + 1] <= p) k = batch.slotAt(p)
      const end = ends[k + 1]
      const r = batch.recordOfSlot(k)
      if (p + m[0].length <= end) {
        // Without assertions a match depends only on the text it covers.
        hits[r] = 1
      } else if (matchesText(query, batch.packedDataOf(r))) {
        // The scan preferred a match across the boundary; the record alone
        // may still hold one.
        hits[r] = 1
      }
      if (end - base >= text.length) break
      scan.lastIndex = end - base
    }
  }
}

/**
 * What a batch matched: the query, how far its records had grown then
 * (Continuations.revisionOf) and the hits.
 * @type {WeakMap<PackedBatch, { query: Query, revision: number, hits: Uint8Array }>}
 */
const hitsOf = new WeakMap()

/**
 * Per record of `batch`: 1 when its data (with what continuations appended)
 * or its function name holds a match of `query`. Kept for the query until a
 * record of the batch grows.
 * @param {PackedBatch} batch
 * @param {Query} query
 * @param {Continuations} continuations
 */
export function batchHits(batch, query, continuations) {
  const revision = continuations.revisionOf(batch)
  const cached = hitsOf.get(batch)
  if (cached !== undefined && cached.query === query && cached.revision === revision) return cached.hits
  const count = batch.count
  const hits = new Uint8Array(count)
  scanRegex(batch, query, hits)
  // Continued records: their data is more than the packed text.
  for (const [r, data] of continuations.grownIn(batch)) hits[r] = matchesText(query, data) ? 1 : 0
  // Function names: each word tested once, when a record first names it
  // (1 a match, 2 none).
  const words = batch.words
  const wordHit = new Uint8Array(words.length)
  for (let r = 0; r < count; r++) {
    const w = batch.functionNameWordOf(r)
    let hit = wordHit[w]
    if (hit === 0) hit = wordHit[w] = words[w] !== '' && matchesText(query, words[w]) ? 1 : 2
    if (hit === 1) hits[r] = 1
  }
  hitsOf.set(batch, { query, revision, hits })
  return hits
}

/**
 * @param {Query} query
 * @param {LogRecord} record
 */
export function recordMatches(query, record) {
  return matchesText(query, `${record.data ?? ''}`) || matchesText(query, `${record.functionName ?? ''}`)
}

// A view's filtered positions, built over one or several calls (a budget in
// ms cuts a long run short), then kept up with the view as it grows.
export class FilterRun {
  /**
   * @param {View} view
   * @param {Query | null} query
   * @param {Set<string>} hidden levels whose records are hidden
   */
  constructor(view, query, hidden) {
    this.view = view
    this.query = query
    this.hidden = hidden
    this.results = new Uint32Array(1024)
    this.count = 0
    // View positions tested so far.
    this.scanned = 0
    /**
     * What the table reads (one object, so a new record redraws nothing
     * before the throttled redraw).
     * @type {FilteredView | null}
     */
    this.rows = null
  }

  get done() {
    return this.scanned >= this.view.length
  }

  /** @param {number} position */
  push(position) {
    if (this.count === this.results.length) {
      const grown = new Uint32Array(this.results.length * 2)
      grown.set(this.results)
      this.results = grown
    }
    this.results[this.count++] = position
  }

  /**
   * Tests view positions from `scanned` on; stops after `budgetMs` when given.
   * Returns true once every position is tested.
   * @param {number} [budgetMs]
   */
  advance(budgetMs = Infinity) {
    const view = this.view
    const began = budgetMs === Infinity ? 0 : performance.now()
    while (this.scanned < view.length) {
      const [segment, j] = view.locate(this.scanned)
      this.scanSegment(segment, j)
      if (budgetMs !== Infinity && performance.now() - began >= budgetMs) break
    }
    return this.done
  }

  /**
   * Levels to hide, by word index of a batch.
   * @param {PackedBatch} batch
   */
  hiddenWords(batch) {
    const words = batch.words
    const hidden = new Uint8Array(words.length)
    if (this.hidden.size > 0) for (let w = 0; w < words.length; w++) if (this.hidden.has(words[w])) hidden[w] = 1
    return hidden
  }

  /**
   * Tests the segment's records from its j-th on; all of them.
   * @param {JobSegment | ArrivalSegment} segment
   * @param {number} j
   */
  scanSegment(segment, j) {
    const query = this.query
    const start = segment.start
    const batch = segment.batch
    const hits = query === null ? null : batchHits(batch, query, this.view.continuations)
    const hidden = this.hiddenWords(batch)
    if ('rows' in segment) {
      // A job's records of the batch.
      const rows = segment.rows
      for (; j < rows.length; j++) {
        const r = rows[j]
        if ((hits === null || hits[r] === 1) && hidden[batch.levelWordOf(r)] === 0) this.push(start + j)
      }
      this.scanned = start + rows.length
    } else {
      // Every record of the batch from `begin`.
      const begin = segment.begin
      const n = batch.count - begin
      for (; j < n; j++) {
        const r = begin + j
        if ((hits === null || hits[r] === 1) && hidden[batch.levelWordOf(r)] === 0) this.push(start + j)
      }
      this.scanned = start + n
    }
  }

  /**
   * The record at view position `position` grew: it may start or stop
   * matching. (Its level does not change.)
   * @param {number} position
   */
  retest(position) {
    if (position < 0 || position >= this.scanned) return
    const record = /** @type {LogRecord} */ (this.view.at(position))
    let shown = !this.hidden.has(record.level ?? '')
    if (this.query !== null) {
      shown = shown && recordMatches(this.query, record)
    }
    const i = lowerBound(this.results.subarray(0, this.count), position)
    const present = i < this.count && this.results[i] === position
    if (shown === present) return
    if (shown) {
      this.push(0)
      this.results.copyWithin(i + 1, i, this.count - 1)
      this.results[i] = position
    } else {
      this.results.copyWithin(i, i + 1, this.count)
      this.count--
    }
  }
}

// The filtered rows as the table reads a list: length, at(), slice(); and
// the view position of each row.
export class FilteredView {
  /** @param {FilterRun} run */
  constructor(run) {
    this.run = run
    this.view = run.view
  }

  // Live: the run grows as records arrive and the table reads it when it
  // redraws.
  get length() {
    return this.run.count
  }

  /** @param {number} i */
  positionOf(i) {
    return this.run.results[i]
  }

  /** @param {number} position */
  indexOfPosition(position) {
    const i = lowerBound(this.run.results.subarray(0, this.length), position)
    return i < this.length && this.run.results[i] === position ? i : -1
  }

  /** @param {number} i */
  at(i) {
    if (!Number.isInteger(i)) i = Math.trunc(Number(i)) || 0
    if (i < 0) i += this.length
    if (i < 0 || i >= this.length) return undefined
    return this.view.at(this.run.results[i])
  }

  /**
   * @param {number} [start]
   * @param {number} [end]
   */
  slice(start = 0, end = this.length) {
    return sliceOf(this, start, end)
  }
}
