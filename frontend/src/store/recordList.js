// The records of one job, stored so that a million of them cost a few long
// strings and typed arrays rather than a million objects: the back end sends
// batches packed (see decodePacked), and a record becomes an object only when
// it is looked at (a row on screen, the dialog, a save).
//
// A list is a run of segments: packed records of one batch (the indexes of
// this job's records in it), or plain record objects as older callers send
// them. Both read the same through at() and slice().

// A packed batch from the back end; this file is the one place that reads it.
//   { count, text, lengths, words }
// words: the batch's short texts, each once; text: the records' data back to
// back; lengths: six numbers a record: the word indexes of its job id, level,
// service name, time and function name, then the length of its data (in
// UTF-16 code units). A number is written in base 32, most significant digit
// first, its last digit from LAST_DIGITS and the others from MORE_DIGITS, so
// a number's end needs no separator ("k" is 20, "B8" is 1 * 32 + 8 = 40).
//
// Worked example, two records:
//   count   2
//   words   ["job-1", "Info", "auth", "2023-03-03 14:05:09", "Login", "Error", ""]
//   text    "user 7 signed infailed: bad password"
//   lengths "01234g05236k"
// decodes, six numbers a record:
//   record 0  "0" job id   words[0] "job-1"
//             "1" level    words[1] "Info"
//             "2" service  words[2] "auth"
//             "3" time     words[3] "2023-03-03 14:05:09"
//             "4" function words[4] "Login"
//             "g" length   16: data text[0, 16) "user 7 signed in"
//   record 1  "0" job id   "job-1"
//             "5" level    "Error"
//             "2" service  "auth"
//             "3" time     "2023-03-03 14:05:09"
//             "6" function "" (none)
//             "k" length   20: data text[16, 36) "failed: bad password"
// The lengths add up to text.length, or the batch is refused.
const LAST_DIGITS = '0123456789abcdefghijklmnopqrstuv'
const MORE_DIGITS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZwxyz-_'
// Character code -> digit value (0..31 last, 32..63 more), -1 for no digit.
const DIGIT = new Int8Array(128).fill(-1)
for (let v = 0; v < 32; v++) {
  DIGIT[LAST_DIGITS.charCodeAt(v)] = v
  DIGIT[MORE_DIGITS.charCodeAt(v)] = 32 + v
}

// The short texts of a record, in the order the lengths give them.
const JOB_ID = 0
const LEVEL = 1
const SERVICE_NAME = 2
const TIME = 3
const FUNCTION_NAME = 4
const WORDS_PER_RECORD = 5

// A decoded batch. Records are numbered from 0 in the batch's order; a short
// text is reached by its word index (the same text, the same index) or as
// text. The records' data is held in one or two strings: `text`, and `wide`
// when a batch keeps its all-ASCII records apart from the others (the engine
// stores a string one byte a character only when every character fits in
// one, so a single Korean word would double a whole batch's memory). Read as
// one, text + wide, the data of the record in slot k is [ends[k],
// ends[k + 1]); slots are in record order unless the batch has two parts,
// and then run through the ASCII records first. A record's data is that
// plus what continuations appended to it later (see extra).
export class PackedBatch {
  // wideRecords: the ascending indexes of the records whose data is in
  // `wide`; null (or none) when `wide` is empty.
  constructor(count, text, words, refs, ends, wide = '', wideRecords = null) {
    this.count = count
    this.text = text
    this.wide = wide
    this.words = words
    this.refs = refs
    this.ends = ends
    // Record -> slot, or null when they are the same; slot -> record, made
    // from it when a search first needs it.
    this.slots = null
    this.slotRecords = null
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
    // Record -> its whole data, once continuations have appended to it; null
    // until the first. Kept whole, not as the appended part: a reading then
    // gets the same string every time, which the engine joins once, rather
    // than a new join that copies the record again at every reading (a row
    // redrawn, a dialog opened, a search). WebKit kept those copies of a
    // record of hundreds of megabytes long after they were dropped.
    this.extra = null
    // Record -> the texts its whole data joins, apart: its packed data and
    // each continuation's; null until the first continuation. The joined
    // string is one the engine has not copied together yet, and a slice of
    // it that spans two of these makes the engine copy all of it at once: a
    // save cuts a long record into pieces from these instead (slicing a
    // 200 MB record that came in 134 reads held the page's thread for 0.6 to
    // 2.3 s). They cost no memory beside the joined string until something
    // reads all of that (a search), which has the engine make a copy of its
    // own; from then on, as much again.
    this.extraParts = null
    // Kept by searches (see logFilter.js): which records matched the last
    // query.
    this.hits = undefined
    // The position of record 0 among all records as they arrived.
    this.arrivalStart = 0
  }

  jobWordOf(r) {
    return this.refs[WORDS_PER_RECORD * r + JOB_ID]
  }
  levelWordOf(r) {
    return this.refs[WORDS_PER_RECORD * r + LEVEL]
  }
  functionNameWordOf(r) {
    return this.refs[WORDS_PER_RECORD * r + FUNCTION_NAME]
  }
  jobIdOf(r) {
    return this.words[this.jobWordOf(r)]
  }
  levelOf(r) {
    return this.words[this.levelWordOf(r)]
  }
  serviceNameOf(r) {
    return this.words[this.refs[WORDS_PER_RECORD * r + SERVICE_NAME]]
  }
  timeOf(r) {
    return this.words[this.refs[WORDS_PER_RECORD * r + TIME]]
  }
  functionNameOf(r) {
    return this.words[this.functionNameWordOf(r)]
  }
  slotOf(r) {
    return this.slots === null ? r : this.slots[r]
  }
  recordOfSlot(k) {
    if (this.slots === null) return k
    if (this.slotRecords === null) {
      this.slotRecords = new Uint32Array(this.count)
      for (let r = 0; r < this.count; r++) this.slotRecords[this.slots[r]] = r
    }
    return this.slotRecords[k]
  }
  // The data strings with the offset each starts at when read as one.
  textParts() {
    return this.wide.length === 0 ? [[this.text, 0]] : [[this.text, 0], [this.wide, this.text.length]]
  }
  // The data as it came in the batch, without later continuations.
  packedDataOf(r) {
    const k = this.slotOf(r)
    const from = this.ends[k]
    const to = this.ends[k + 1]
    const n = this.text.length
    return from < n || from === to ? this.text.substring(from, to) : this.wide.substring(from - n, to - n)
  }
  // The data with what continuations appended.
  dataOf(r) {
    return (this.extra === null ? undefined : this.extra.get(r)) ?? this.packedDataOf(r)
  }
  appendData(r, text) {
    // What a search found in the batch no longer holds for r.
    this.hits = undefined
    if (this.extra === null) {
      this.extra = new Map()
      this.extraParts = new Map()
    }
    let parts = this.extraParts.get(r)
    if (parts === undefined) this.extraParts.set(r, (parts = [this.packedDataOf(r)]))
    parts.push(text)
    this.extra.set(r, this.dataOf(r) + text)
  }
  // The texts that record r's data joins (see extraParts).
  dataParts(r) {
    return (this.extraParts === null ? undefined : this.extraParts.get(r)) ?? [this.packedDataOf(r)]
  }
  // The slot whose packed data holds offset `offset` of the data read as one
  // (the last slot that starts at or before it; slots without data hold no
  // offset).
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
  record(r, no) {
    return {
      level: this.levelOf(r),
      jobId: this.jobIdOf(r),
      serviceName: this.serviceNameOf(r),
      time: this.timeOf(r),
      functionName: this.functionNameOf(r),
      data: this.dataOf(r),
      no,
    }
  }
}

export function decodePacked(batch) {
  if (batch === null || typeof batch !== 'object') return null
  const { count, text, lengths, words } = batch
  if (!Number.isInteger(count) || count < 0 || typeof text !== 'string' || typeof lengths !== 'string') return null
  if (!Array.isArray(words) || !words.every((w) => typeof w === 'string')) return null
  const refs = new Uint32Array(WORDS_PER_RECORD * count)
  const ends = new Uint32Array(count + 1)
  const wordCount = words.length
  let value = 0
  let open = false // a number's last digit is still to come
  let field = 0 // 0..4: word indexes, 5: the data length
  let record = 0
  let end = 0
  for (let i = 0; i < lengths.length; i++) {
    const c = lengths.charCodeAt(i)
    const d = c < 128 ? DIGIT[c] : -1
    if (d < 0) return null
    if (d >= 32) {
      value = value * 32 + (d - 32)
      open = true
      continue
    }
    value = value * 32 + d
    open = false
    if (record >= count) return null
    if (field < WORDS_PER_RECORD) {
      if (value >= wordCount) return null
      refs[WORDS_PER_RECORD * record + field] = value
      field++
    } else {
      end += value
      ends[++record] = end
      field = 0
    }
    value = 0
  }
  if (open || field !== 0 || record !== count || end !== text.length) return null
  return new PackedBatch(count, text, words, refs, ends)
}

// Counts of records by level, kept as records are added.
function countLevel(counts, level, n = 1) {
  counts.set(level, (counts.get(level) ?? 0) + n)
}

// The first index in the ascending `rows` whose value is at least r.
export function lowerBound(rows, r) {
  let lo = 0
  let hi = rows.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (rows[mid] < r) lo = mid + 1
    else hi = mid
  }
  return lo
}

// Segments located by the list length at the end of each.
function locateIn(segmentEnds, i) {
  let lo = 0
  let hi = segmentEnds.length - 1
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (segmentEnds[mid] > i) hi = mid
    else lo = mid + 1
  }
  return lo
}

// Items [start, end) of a list with length and at(i), as an array.
export function sliceOf(list, start = 0, end = list.length) {
  const from = Math.max(0, Math.min(list.length, start))
  const to = Math.max(from, Math.min(list.length, end))
  const out = []
  for (let i = from; i < to; i++) out.push(list.at(i))
  return out
}

// A list kept as a run of segments, each knowing where it starts: record
// objects, or a kind of packed segment that a subclass reads (recordIn).
class SegmentList {
  constructor() {
    this.length = 0
    // Segments in order, and the list length at the end of each.
    this.segments = []
    this.segmentEnds = []
  }

  // Keeps `record` itself (a plain object); returns its position.
  pushObject(record) {
    let last = this.segments[this.segments.length - 1]
    if (last === undefined || last.objects === undefined) {
      last = { objects: [], start: this.length }
      this.segments.push(last)
      this.segmentEnds.push(this.length)
    }
    last.objects.push(record)
    this.length++
    this.segmentEnds[this.segmentEnds.length - 1] = this.length
    return this.length - 1
  }

  // Adds a packed segment of `count` records.
  pushSegment(segment, count) {
    segment.start = this.length
    this.segments.push(segment)
    this.length += count
    this.segmentEnds.push(this.length)
  }

  // The segment that holds record i, and i's place in it.
  locate(i) {
    const k = locateIn(this.segmentEnds, i)
    return [this.segments[k], i - this.segments[k].start]
  }

  // Record i (from 0) as an object, or undefined outside the list.
  at(i) {
    if (!Number.isInteger(i)) i = Math.trunc(Number(i)) || 0
    if (i < 0) i += this.length
    if (i < 0 || i >= this.length) return undefined
    const [segment, j] = this.locate(i)
    if (segment.objects !== undefined) return segment.objects[j]
    return this.recordIn(segment, j, i)
  }

  slice(start = 0, end = this.length) {
    return sliceOf(this, start, end)
  }
}

export class RecordList extends SegmentList {
  constructor(jobId) {
    super()
    this.jobId = jobId
    // Level -> how many of the records have it.
    this.levelCounts = new Map()
  }

  // Keeps `record` itself (a plain object) and numbers it.
  pushRecord(record) {
    record.no = this.pushObject(record) + 1
    countLevel(this.levelCounts, record.level ?? '')
  }

  // Adds the records `rows` (ascending indexes into the decoded batch) in
  // that order. Returns the segment.
  pushPacked(batch, rows) {
    if (rows.length === 0) return null
    const segment = { batch, rows }
    this.pushSegment(segment, rows.length)
    // Levels by word index first: a handful of words, many records.
    const byWord = new Uint32Array(batch.words.length)
    for (let j = 0; j < rows.length; j++) byWord[batch.levelWordOf(rows[j])]++
    for (let w = 0; w < byWord.length; w++) if (byWord[w] > 0) countLevel(this.levelCounts, batch.words[w], byWord[w])
    return segment
  }

  recordIn(segment, j, i) {
    return segment.batch.record(segment.rows[j], i + 1)
  }

  toArray() {
    return this.slice()
  }

  // Saving hands the list to JSON.stringify.
  toJSON() {
    return this.toArray()
  }

  // The texts that record i's data joins, in order: more than one when
  // continuations appended to a packed record (PackedBatch.dataParts).
  dataPartsAt(i) {
    const [segment, j] = this.locate(i)
    if (segment.objects !== undefined) return [segment.objects[j].data ?? '']
    return segment.batch.dataParts(segment.rows[j])
  }

  // Appends `text` to the data of record i (a continuation that a read cut off).
  appendData(i, text) {
    const [segment, j] = this.locate(i)
    if (segment.objects !== undefined) {
      const record = segment.objects[j]
      record.data = (record.data ?? '') + text
      return
    }
    segment.batch.appendData(segment.rows[j], text)
  }
}

// The records of every job in the order they arrived, each read as its own
// job's record (its `no` counts within its job). Segments: a packed batch's
// records [begin, batch.count) with, per job word, the job list's segment
// that holds them; or record objects, kept by their job lists already.
export class ArrivalList extends SegmentList {
  constructor() {
    super()
    // Record object -> its position here.
    this.positions = new WeakMap()
  }

  pushRecord(record) {
    this.positions.set(record, this.pushObject(record))
  }

  // parts: job word index -> the job list's segment of this batch.
  pushPacked(batch, begin, parts) {
    if (begin >= batch.count) return
    batch.arrivalStart = this.length - begin
    this.pushSegment({ batch, begin, parts }, batch.count - begin)
  }

  // The position here of record `index` of the job list `list`.
  positionOf(list, index) {
    const [segment, j] = list.locate(index)
    if (segment.objects !== undefined) return this.positions.get(segment.objects[j]) ?? -1
    return segment.batch.arrivalStart + segment.rows[j]
  }

  recordIn(segment, j) {
    const batch = segment.batch
    const r = segment.begin + j
    const part = segment.parts[batch.jobWordOf(r)]
    return batch.record(r, part.start + lowerBound(part.rows, r) + 1)
  }
}
