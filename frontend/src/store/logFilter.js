// @ts-check
// Which records a view shows under a filter: a search text that a record's
// data or function name holds, levels to hide and a minimum level. Nothing
// here runs while no filter is set.
//
// The text is a list of terms (parseTerms), each matched without regard to
// letter case, or, with the regex toggle, one regular expression.
//
// A packed batch is searched as a whole: its data texts lie back to back in
// one string, so one scan over that string and a walk along the records'
// ends find the records that hold a term, far cheaper than a test of each
// record. What a batch matched is kept here for the query (batchHits), so
// every view (each tab, all jobs) reads it again for free. The results of a
// view are the ascending positions of its shown records in a growing
// Uint32Array.

import { lowerBound, sliceOf } from './segmentList.js'
import { RunCursor, askProgram, pendingAnswer, programCanSearch, storedQuery, storedRuns } from './storedSearch.js'

/** @typedef {import('./packedBatch.js').PackedBatch} PackedBatch */
/** @typedef {import('./packedBatch.js').LogRecord} LogRecord */
/** @typedef {import('./continuations.js').Continuations} Continuations */
/** @typedef {import('./recordList.js').RecordList} RecordList */
/** @typedef {import('./recordList.js').JobSegment} JobSegment */
/** @typedef {import('./arrivalList.js').ArrivalList} ArrivalList */
/** @typedef {import('./arrivalList.js').ArrivalSegment} ArrivalSegment */
/** @typedef {RecordList | ArrivalList} View */

/**
 * One term of a query: a text a record's data or function name must (or,
 * excluded, must not) hold.
 * @typedef {object} Term
 * @property {RegExp} scan global, for scanning a batch's text
 * @property {RegExp} one for testing one text
 * @property {boolean} perRecord true when a match depends on what lies
 *   around it, so records are tested one by one
 * @property {boolean} matchesEmpty
 */

/**
 * A compiled query (see compileQuery): a record matches when it holds every
 * included term and no excluded one.
 * @typedef {object} Query
 * @property {boolean} regex
 * @property {Term[]} include
 * @property {Term[]} exclude
 * @property {RegExp | null} marker global, for marking the included terms'
 *   matches; null when there is none
 * @property {{ include: string[], exclude: string[] } | null} terms the
 *   plain terms as typed (included ones once each); null for a regular
 *   expression
 */

// Level names from the most severe down, the order the toggles show them;
// '' is a record without one.
export const levels = ['Alert', 'Panic', 'Error', 'Warn', 'Notice', 'Info', 'Debug', '']

/**
 * True when a minimum level (see levels; '' for none) hides records of
 * `level`: one less severe, no level, or a level not in `levels`.
 * @param {string} level
 * @param {string} minLevel
 */
export function belowMinimum(level, minLevel) {
  if (minLevel === '') return false
  const rank = level === '' ? -1 : levels.indexOf(level)
  return rank < 0 || rank > levels.indexOf(minLevel)
}

// Patterns that look at what lies around a match (anchors, word boundaries,
// lookaround): over the joined text they would see the neighbouring records.
const assertions = /[\^$]|\\[bB]|\(\?<?[=!]/

/** @param {string} text */
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

/**
 * The terms of a plain search text. Blanks separate terms; a term that
 * starts with "-" is excluded; a term in double quotes keeps its blanks (an
 * unclosed quote runs to the end). A lone "-" and empty quotes are no term,
 * so that a text half typed hides nothing new; a "-" or quote inside a word
 * is part of it.
 *   'error  db'           => include ['error', 'db']
 *   'error -retry'        => include ['error'], exclude ['retry']
 *   '"connection reset"'  => include ['connection reset']
 *   '-"dry run" x'        => include ['x'], exclude ['dry run']
 *   'req-7 a"b'           => include ['req-7', 'a"b']
 *   '"-1" -'              => include ['-1']
 *   '"open'               => include ['open']
 * @param {string} text
 * @returns {{ include: string[], exclude: string[] }}
 */
export function parseTerms(text) {
  /** @type {string[]} */
  const include = []
  /** @type {string[]} */
  const exclude = []
  const blank = /\s/
  const n = text.length
  let i = 0
  while (i < n) {
    if (blank.test(text[i])) {
      i++
      continue
    }
    const excluded = text[i] === '-'
    if (excluded) i++
    let term
    if (text[i] === '"') {
      const close = text.indexOf('"', i + 1)
      const end = close < 0 ? n : close
      term = text.slice(i + 1, end)
      i = end + 1
    } else {
      const start = i
      while (i < n && !blank.test(text[i])) i++
      term = text.slice(start, i)
    }
    if (term !== '') (excluded ? exclude : include).push(term)
  }
  return { include, exclude }
}

/**
 * @param {string} source a regular expression
 * @param {boolean} regex true when the user wrote it (it may hold assertions)
 * @returns {Term}
 */
function compileTerm(source, regex) {
  const one = new RegExp(source, 'i')
  return {
    scan: new RegExp(source, 'gi'),
    one,
    perRecord: regex && assertions.test(source),
    matchesEmpty: one.test(''),
  }
}

/**
 * A compiled query: { query } with query null for no text (or no term), or
 * { error }. A plain term is searched as a case-insensitive regular
 * expression of its characters: V8 scans for such a literal as fast as
 * indexOf does, over the text as it came, where folding 100 MB to lower case
 * first would take the better part of a second and as much memory again.
 * @param {unknown} text
 * @param {boolean} regex
 * @returns {{ query: Query | null, error?: undefined } | { error: string, query?: undefined }}
 */
export function compileQuery(text, regex) {
  if (typeof text !== 'string' || text === '') return { query: null }
  if (regex) {
    let term
    try {
      term = compileTerm(text, true)
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) }
    }
    return { query: { regex, include: [term], exclude: [], marker: new RegExp(text, 'gi'), terms: null } }
  }
  const terms = parseTerms(text)
  if (terms.include.length === 0 && terms.exclude.length === 0) return { query: null }
  // Longer terms first: where two start at the same place the mark covers
  // the longer, and a longer term tends to be the rarer, so the first scan
  // leaves fewer records to test for the others.
  const include = [...new Set(terms.include)].sort((a, b) => b.length - a.length)
  const sources = include.map(escapeRegExp)
  return {
    query: {
      regex,
      include: sources.map((source) => compileTerm(source, false)),
      exclude: terms.exclude.map((t) => compileTerm(escapeRegExp(t), false)),
      marker: sources.length === 0 ? null : new RegExp(sources.join('|'), 'gi'),
      terms: { include, exclude: terms.exclude },
    },
  }
}

/**
 * True when `text` holds a match of the term.
 * @param {Term} term
 * @param {string} text
 */
function holds(term, text) {
  term.one.lastIndex = 0
  return term.one.test(text)
}

/**
 * True when a record of this data and function name matches the query.
 * @param {Query} query
 * @param {string} data
 * @param {string} functionName
 */
export function matchesTexts(query, data, functionName) {
  /** @param {Term} term */
  const found = (term) => holds(term, data) || (functionName !== '' && holds(term, functionName))
  return query.include.every(found) && !query.exclude.some(found)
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
  if (query === null || query.marker === null || typeof text !== 'string' || text === '') return ranges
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
 * Marks in `hits` the records of `batch` whose packed data holds the term:
 * one scan of each of the batch's data strings, each match mapped to its
 * record through the ends.
 * @param {PackedBatch} batch
 * @param {Term} term
 * @param {Uint8Array} hits
 */
function scanRegex(batch, term, hits) {
  const count = batch.count
  if (term.matchesEmpty) {
    hits.fill(1)
    return
  }
  if (term.perRecord) {
    for (let r = 0; r < count; r++) if (holds(term, batch.packedDataOf(r))) hits[r] = 1
    return
  }
  const ends = batch.ends
  const scan = term.scan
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
      } else if (holds(term, batch.packedDataOf(r))) {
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
 * Per record of `batch`: 1 when its data (with what continuations appended)
 * or its function name holds the term.
 * @param {PackedBatch} batch
 * @param {Term} term
 * @param {Continuations} continuations
 */
function termHits(batch, term, continuations) {
  const count = batch.count
  const hits = new Uint8Array(count)
  scanRegex(batch, term, hits)
  // Continued records: their data is more than the packed text.
  for (const [r, data] of continuations.grownIn(batch)) hits[r] = holds(term, data) ? 1 : 0
  // Function names: each word tested once, when a record first names it
  // (1 a match, 2 none).
  const words = batch.words
  const wordHit = new Uint8Array(words.length)
  for (let r = 0; r < count; r++) {
    const w = batch.functionNameWordOf(r)
    let hit = wordHit[w]
    if (hit === 0) hit = wordHit[w] = words[w] !== '' && holds(term, words[w]) ? 1 : 2
    if (hit === 1) hits[r] = 1
  }
  return hits
}

// Below this share of a batch's records left to test, a further term tests
// those records one by one rather than scanning the whole batch again.
const fewLeft = 1 / 8

/**
 * Keeps in `hits` the records that hold the term (`wanted` true) or that do
 * not (`wanted` false).
 * @param {PackedBatch} batch
 * @param {Term} term
 * @param {Continuations} continuations
 * @param {Uint8Array} hits
 * @param {boolean} wanted
 */
function narrow(batch, term, continuations, hits, wanted) {
  const count = batch.count
  let left = 0
  for (let r = 0; r < count; r++) left += hits[r]
  if (left === 0) return
  if (left < count * fewLeft) {
    for (let r = 0; r < count; r++) {
      if (hits[r] === 0) continue
      const name = batch.functionNameOf(r)
      const found = holds(term, continuations.dataOf(batch, r)) || (name !== '' && holds(term, name))
      if (found !== wanted) hits[r] = 0
    }
    return
  }
  const other = termHits(batch, term, continuations)
  const keep = wanted ? 1 : 0
  for (let r = 0; r < count; r++) if (other[r] !== keep) hits[r] = 0
}

/**
 * What a batch matched: the query, how far its records had grown then
 * (Continuations.revisionOf) and the hits.
 * @type {WeakMap<PackedBatch, { query: Query, revision: number, hits: Uint8Array }>}
 */
const hitsOf = new WeakMap()

/**
 * Per record of `batch`: 1 when it matches `query`, its data (with what
 * continuations appended) or its function name holding each included term
 * and neither holding an excluded one. Kept for the query until a record of
 * the batch grows.
 * @param {PackedBatch} batch
 * @param {Query} query
 * @param {Continuations} continuations
 */
export function batchHits(batch, query, continuations) {
  const revision = continuations.revisionOf(batch)
  const cached = hitsOf.get(batch)
  if (cached !== undefined && cached.query === query && cached.revision === revision) return cached.hits
  const [first, ...more] = query.include
  const hits = first === undefined ? new Uint8Array(batch.count).fill(1) : termHits(batch, first, continuations)
  for (const term of more) narrow(batch, term, continuations, hits, true)
  for (const term of query.exclude) narrow(batch, term, continuations, hits, false)
  hitsOf.set(batch, { query, revision, hits })
  return hits
}

/**
 * @param {Query} query
 * @param {LogRecord} record
 */
export function recordMatches(query, record) {
  return matchesTexts(query, `${record.data ?? ''}`, `${record.functionName ?? ''}`)
}

// How many batches a run asks for ahead of the one it stands at: enough to
// keep the program busy sending while the page searches what came.
const askAhead = 24

/**
 * Asks for the texts of the batch of `segment` and of the next batches of
 * the view that are not in memory; settles once the first is back or lost.
 * @param {View} view
 * @param {JobSegment | ArrivalSegment} segment
 * @returns {Promise<void>}
 */
function awaitTexts(view, segment) {
  const batch = segment.batch
  const keeper = batch.keeper
  // Without a keeper nothing brings the texts back (a lost batch is passed
  // over by the run: see scanSegment).
  if (keeper === null || batch.lost) return Promise.resolve()
  const first = keeper.want(batch)
  /** @type {(JobSegment | ArrivalSegment)[]} */
  const segments = view.segments
  let k = lowerBound(view.segmentEnds, segment.start + 1)
  for (let asked = 0; asked < askAhead && ++k < segments.length; ) {
    const next = segments[k].batch
    if (!next.ready && !next.lost) {
      keeper.want(next).catch(() => {})
      asked++
    }
  }
  return first.catch(() => {})
}

// A view's filtered positions, built over one or several calls (a budget in
// ms cuts a long run short), then kept up with the view as it grows.
export class FilterRun {
  /**
   * @param {View} view
   * @param {Query | null} query
   * @param {Set<string>} hidden levels whose records are hidden
   * @param {string} [minLevel] the least severe level shown (see levels);
   *   '' for every level
   */
  constructor(view, query, hidden, minLevel = '') {
    this.view = view
    this.query = query
    this.hidden = hidden
    this.minLevel = minLevel
    this.results = new Uint32Array(1024)
    this.count = 0
    // View positions tested so far.
    this.scanned = 0
    /**
     * While the run stands at records whose texts are not in memory: settles
     * once they are back (or lost); else null.
     * @type {Promise<void> | null}
     */
    this.waiting = null
    // The program's part of the filter (see storedSearch.js), and how many
    // batches this run asked it to search.
    this.stored = storedQuery(query, hidden, minLevel)
    this.asked = 0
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
    this.waiting = null
    while (this.scanned < view.length) {
      const [segment, j] = view.locate(this.scanned)
      if (!segment.batch.ready) {
        // Records the program could not send again hold nothing to show.
        if (segment.batch.lost) {
          this.scanned = segment.start + ('rows' in segment ? segment.count : segment.batch.count - segment.begin)
          continue
        }
        const byProgram = this.stored === null ? 'texts' : this.searchStored(segment, j)
        if (byProgram === 'done') continue
        if (byProgram === 'texts') this.waiting = awaitTexts(view, segment)
        break
      }
      this.scanSegment(segment, j)
      if (budgetMs !== Infinity && performance.now() - began >= budgetMs) break
    }
    return this.done
  }

  /**
   * Tests the segment's records from its j-th on by the program's answer
   * ('done'); or asks for it and waits ('waiting'); or, when the program
   * cannot answer for the batch, leaves it to be searched here ('texts').
   * @param {JobSegment | ArrivalSegment} segment
   * @param {number} j
   * @returns {'done' | 'waiting' | 'texts'}
   */
  searchStored(segment, j) {
    const stored = /** @type {import('./storedSearch.js').StoredQuery} */ (this.stored)
    const batch = segment.batch
    const continuations = this.view.continuations
    if (!programCanSearch(batch, continuations.grownIn(batch).size)) return 'texts'
    const runs = storedRuns(batch, stored)
    if (runs === null) return 'texts'
    if (runs !== undefined) {
      this.scanRuns(segment, j, runs)
      return 'done'
    }
    const pending = pendingAnswer(batch, stored)
    if (pending !== null) {
      this.waiting = pending
      return 'waiting'
    }
    // This batch and the next ones the view reads that the program can
    // search and has not been asked for.
    const view = this.view
    /** @type {(JobSegment | ArrivalSegment)[]} */
    const segments = view.segments
    const wanted = 2 * Math.min(1024, Math.max(16, this.asked))
    const seen = new Set([batch])
    const batches = [batch]
    for (let k = lowerBound(view.segmentEnds, segment.start + 1) + 1; k < segments.length && batches.length < wanted; k++) {
      const next = segments[k].batch
      if (next.ready || seen.has(next)) continue
      seen.add(next)
      if (storedRuns(next, stored) !== undefined || pendingAnswer(next, stored) !== null) continue
      if (programCanSearch(next, continuations.grownIn(next).size)) batches.push(next)
    }
    this.asked += batches.length
    this.waiting = askProgram(batches, stored, this.asked - batches.length)
    return 'waiting'
  }

  /**
   * Tests the segment's records from its j-th on by the program's answer
   * for its batch (which took the levels into account).
   * @param {JobSegment | ArrivalSegment} segment
   * @param {number} j
   * @param {Uint32Array} runs
   */
  scanRuns(segment, j, runs) {
    const start = segment.start
    const hits = new RunCursor(runs)
    if (runs.length === 0) {
      this.scanned = start + ('rows' in segment ? segment.count : segment.batch.count - segment.begin)
      return
    }
    if ('rows' in segment) {
      const rows = segment.rows
      const n = segment.count
      for (; j < n; j++) if (hits.has(rows === null ? segment.first + j : rows[j])) this.push(start + j)
      this.scanned = start + n
    } else {
      const begin = segment.begin
      const n = segment.batch.count - begin
      for (; j < n; j++) if (hits.has(begin + j)) this.push(start + j)
      this.scanned = start + n
    }
  }

  /**
   * True when records of this level are hidden: by its toggle, or below the
   * minimum.
   * @param {string} level
   */
  levelHidden(level) {
    return this.hidden.has(level) || belowMinimum(level, this.minLevel)
  }

  /**
   * Levels to hide, by word index of a batch.
   * @param {PackedBatch} batch
   */
  hiddenWords(batch) {
    const words = batch.words
    const hidden = new Uint8Array(words.length)
    if (this.hidden.size > 0 || this.minLevel !== '') for (let w = 0; w < words.length; w++) if (this.levelHidden(words[w])) hidden[w] = 1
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
      const n = segment.count
      for (; j < n; j++) {
        const r = rows === null ? segment.first + j : rows[j]
        if ((hits === null || hits[r] === 1) && hidden[batch.levelWordOf(r)] === 0) this.push(start + j)
      }
      this.scanned = start + n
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
    let shown = !this.levelHidden(record.level ?? '')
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
