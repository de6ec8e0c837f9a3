// Which records a view shows under a filter: a text (plain, without regard to
// letter case, or a regular expression) that a record's data or function name
// holds, and levels to hide. Nothing here runs while no filter is set.
//
// A packed batch is searched as a whole: its data texts lie back to back in
// one string, so one scan over that string and a walk along the records'
// ends find the matching records, far cheaper than a test of each record. What a batch matched is cached on the
// batch for the query, so every view (each tab, all jobs) reads it again for
// free. The results of a view are the ascending positions of its shown
// records in a growing Uint32Array.

import { lowerBound, sliceOf } from './recordList.js'

// Level names in the order the toggles show them; '' is a record without one.
export const LEVELS = ['Alert', 'Panic', 'Error', 'Warn', 'Notice', 'Info', 'Debug', '']

// Patterns that look at what lies around a match (anchors, word boundaries,
// lookaround): over the joined text they would see the neighbouring records.
const ASSERTIONS = /[\^$]|\\[bB]|\(\?<?[=!]/

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

// A compiled query: { query } with query null for no text, or { error }.
// Plain text is searched as a case-insensitive regular expression of its
// characters: V8 scans for such a literal as fast as indexOf does, over the
// text as it came, where folding 100 MB to lower case first would take the
// better part of a second and as much memory again.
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
      perRecord: regex && ASSERTIONS.test(text),
      matchesEmpty: one.test(''),
    },
  }
}

// True when `text` holds a match of the query.
export function matchesText(query, text) {
  query.one.lastIndex = 0
  return query.one.test(text)
}

// The [start, end) ranges of the query's matches in `text`, in order, at most
// `limit` of them; empty matches are no ranges.
export function matchRanges(query, text, limit = 1000) {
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

// Text cut into parts [text, matched] along the query's matches.
export function markParts(query, text, limit = 1000) {
  const s = `${text ?? ''}`
  const ranges = matchRanges(query, s, limit)
  if (ranges.length === 0) return [[s, false]]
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

// Marks in `hits` the records of `batch` whose packed data holds a match:
// one scan of each of the batch's data strings, each match mapped to its
// record through the ends.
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

// Per record of `batch`: 1 when its data or function name holds a match of
// `query`. Cached on the batch for this query.
export function batchHits(batch, query) {
  const cached = batch.hits
  if (cached !== undefined && cached.query === query) return cached.hits
  const count = batch.count
  const hits = new Uint8Array(count)
  scanRegex(batch, query, hits)
  // Continued records: their data is more than the packed text.
  if (batch.extra !== null) {
    for (const r of batch.extra.keys()) hits[r] = matchesText(query, batch.dataOf(r)) ? 1 : 0
  }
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
  batch.hits = { query, hits }
  return hits
}

export function recordMatches(query, record) {
  return matchesText(query, `${record.data ?? ''}`) || matchesText(query, `${record.functionName ?? ''}`)
}

// A view's filtered positions, built over one or several calls (a budget in
// ms cuts a long run short), then kept up with the view as it grows.
export class FilterRun {
  constructor(view, query, hidden) {
    this.view = view
    this.query = query
    this.hidden = hidden
    this.results = new Uint32Array(1024)
    this.count = 0
    // View positions tested so far.
    this.scanned = 0
    // What the table reads (one object, so a new record redraws nothing
    // before the throttled redraw).
    this.rows = null
  }

  get done() {
    return this.scanned >= this.view.length
  }

  push(position) {
    if (this.count === this.results.length) {
      const grown = new Uint32Array(this.results.length * 2)
      grown.set(this.results)
      this.results = grown
    }
    this.results[this.count++] = position
  }

  // Tests view positions from `scanned` on; stops after `budgetMs` when given.
  // Returns true once every position is tested.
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

  // Levels to hide, by word index of a batch.
  hiddenWords(batch) {
    const words = batch.words
    const hidden = new Uint8Array(words.length)
    if (this.hidden.size > 0) for (let w = 0; w < words.length; w++) if (this.hidden.has(words[w])) hidden[w] = 1
    return hidden
  }

  // Tests the segment's records from its j-th on; all of them.
  scanSegment(segment, j) {
    const query = this.query
    const start = segment.start
    if (segment.objects !== undefined) {
      const objects = segment.objects
      for (; j < objects.length; j++) {
        const record = objects[j]
        if (this.hidden.has(record.level ?? '')) continue
        if (query === null || recordMatches(query, record)) this.push(start + j)
      }
      this.scanned = start + objects.length
      return
    }
    const batch = segment.batch
    const hits = query === null ? null : batchHits(batch, query)
    const hidden = this.hiddenWords(batch)
    if (segment.rows !== undefined) {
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

  // The record at view position `position` grew: it may start or stop
  // matching. (Its level does not change.)
  retest(position) {
    if (position < 0 || position >= this.scanned) return
    const record = this.view.at(position)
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
  constructor(run) {
    this.run = run
    this.view = run.view
  }

  // Live: the run grows as records arrive and the table reads it when it
  // redraws.
  get length() {
    return this.run.count
  }

  positionOf(i) {
    return this.run.results[i]
  }

  indexOfPosition(position) {
    const i = lowerBound(this.run.results.subarray(0, this.length), position)
    return i < this.length && this.run.results[i] === position ? i : -1
  }

  at(i) {
    if (!Number.isInteger(i)) i = Math.trunc(Number(i)) || 0
    if (i < 0) i += this.length
    if (i < 0 || i >= this.length) return undefined
    return this.view.at(this.run.results[i])
  }

  slice(start = 0, end = this.length) {
    return sliceOf(this, start, end)
  }
}
