// The records of one job, stored so that a million of them cost a few long
// strings and typed arrays rather than a million objects: the back end sends
// batches packed (see decodePacked), and a record becomes an object only when
// it is looked at (a row on screen, the dialog, a save).
//
// A list is a run of segments: packed records of one batch (the indexes of
// this job's records in it), or plain record objects as older callers send
// them. Both read the same through at() and slice().

// A packed batch from the back end:
//   { count, text, lengths, words }
// words: the batch's short texts, each once; text: the records' data back to
// back; lengths: six numbers a record, the word indexes of its job id, level,
// service name, time and function name, then the length of its data. A number
// is written in base 32, most significant digit first, its last digit from
// LAST_DIGITS and the others from MORE_DIGITS ("B8" is 40).
// Returns { count, text, words, refs, ends, extra }: refs[5 * r + k] the word
// index of short text k of record r, text.substring(ends[r], ends[r + 1]) its
// data; or null when the parts do not fit together.
const LAST_DIGITS = '0123456789abcdefghijklmnopqrstuv'
const MORE_DIGITS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZwxyz-_'
// Character code -> digit value (0..31 last, 32..63 more), -1 for no digit.
const DIGIT = new Int8Array(128).fill(-1)
for (let v = 0; v < 32; v++) {
  DIGIT[LAST_DIGITS.charCodeAt(v)] = v
  DIGIT[MORE_DIGITS.charCodeAt(v)] = 32 + v
}

export function decodePacked(batch) {
  if (batch === null || typeof batch !== 'object') return null
  const { count, text, lengths, words } = batch
  if (!Number.isInteger(count) || count < 0 || typeof text !== 'string' || typeof lengths !== 'string') return null
  if (!Array.isArray(words) || !words.every((w) => typeof w === 'string')) return null
  const refs = new Uint32Array(5 * count)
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
    if (field < 5) {
      if (value >= wordCount) return null
      refs[5 * record + field] = value
      field++
    } else {
      end += value
      ends[++record] = end
      field = 0
    }
    value = 0
  }
  if (open || field !== 0 || record !== count || end !== text.length) return null
  return { count, text, words, refs, ends, extra: null }
}

function packedRecord(batch, r, no) {
  const { words, refs, ends } = batch
  const at = 5 * r
  const data = batch.text.substring(ends[r], ends[r + 1])
  const added = batch.extra === null ? undefined : batch.extra.get(r)
  return {
    level: words[refs[at + 1]],
    jobId: words[refs[at]],
    serviceName: words[refs[at + 2]],
    time: words[refs[at + 3]],
    functionName: words[refs[at + 4]],
    data: added === undefined ? data : data + added,
    no,
  }
}

export class RecordList {
  constructor(jobId) {
    this.jobId = jobId
    this.length = 0
    // Segments in order, and the list length at the end of each.
    this.segments = []
    this.segmentEnds = []
  }

  // Keeps `record` itself (a plain object) and numbers it.
  pushRecord(record) {
    let last = this.segments[this.segments.length - 1]
    if (last === undefined || last.objects === undefined) {
      last = { objects: [] }
      this.segments.push(last)
      this.segmentEnds.push(this.length)
    }
    last.objects.push(record)
    this.length++
    this.segmentEnds[this.segmentEnds.length - 1] = this.length
    record.no = this.length
  }

  // Adds the records `rows` (indexes into the decoded batch) in that order.
  pushPacked(batch, rows) {
    if (rows.length === 0) return
    this.segments.push({ batch, rows })
    this.length += rows.length
    this.segmentEnds.push(this.length)
  }

  // The segment that holds record i, and i's place in it.
  locate(i) {
    const ends = this.segmentEnds
    let lo = 0
    let hi = ends.length - 1
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (ends[mid] > i) hi = mid
      else lo = mid + 1
    }
    return [this.segments[lo], i - (lo > 0 ? ends[lo - 1] : 0)]
  }

  // Record i (from 0) as an object, or undefined outside the list.
  at(i) {
    if (!Number.isInteger(i)) i = Math.trunc(Number(i)) || 0
    if (i < 0) i += this.length
    if (i < 0 || i >= this.length) return undefined
    const [segment, j] = this.locate(i)
    if (segment.objects !== undefined) return segment.objects[j]
    return packedRecord(segment.batch, segment.rows[j], i + 1)
  }

  slice(start = 0, end = this.length) {
    const from = Math.max(0, Math.min(this.length, start))
    const to = Math.max(from, Math.min(this.length, end))
    const out = []
    for (let i = from; i < to; i++) out.push(this.at(i))
    return out
  }

  toArray() {
    return this.slice()
  }

  // Saving hands the list to JSON.stringify.
  toJSON() {
    return this.toArray()
  }

  // Appends `text` to the data of record i (a continuation that a read cut off).
  appendData(i, text) {
    const [segment, j] = this.locate(i)
    if (segment.objects !== undefined) {
      const record = segment.objects[j]
      record.data = (record.data ?? '') + text
      return
    }
    const batch = segment.batch
    const r = segment.rows[j]
    if (batch.extra === null) batch.extra = new Map()
    batch.extra.set(r, (batch.extra.get(r) ?? '') + text)
  }
}
