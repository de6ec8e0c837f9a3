// A save goes to the back end as several calls: one call's arguments are
// encoded into one string, and a page string holds about 2^30 characters at
// most, far less than a few million records can take. Each part is bounded,
// and the page breathes between parts, so a large save never freezes it.

// Bounds of one part: records, and characters of their text (an estimate of
// its JSON, escapes aside).
export const PART_RECORDS = 20000
export const PART_CHARS = 8 * 1024 * 1024

const FIELDS = ['level', 'jobId', 'serviceName', 'time', 'functionName', 'data']

function sizeOf(record) {
  let n = 100
  for (const f of FIELDS) {
    const v = record[f]
    if (typeof v === 'string') n += v.length
  }
  return n
}

// Yields [jobId, records] parts of the lists given as [jobId, list] pairs (a
// list has length and at(i)), in order; every job appears in at least one part,
// a job without records in a part of its own.
export function* listParts(jobs, { records = PART_RECORDS, chars = PART_CHARS } = {}) {
  for (const [jobId, list] of jobs) {
    const length = list?.length ?? 0
    if (length === 0) {
      yield [jobId, []]
      continue
    }
    let part = []
    let size = 0
    for (let i = 0; i < length; i++) {
      const record = list.at(i)
      const s = sizeOf(record)
      if (part.length > 0 && (part.length >= records || size + s > chars)) {
        yield [jobId, part]
        part = []
        size = 0
      }
      part.push(record)
      size += s
    }
    yield [jobId, part]
  }
}

let saves = 0

// A save id that no other save of this page, nor of a page loaded before it,
// shares.
export function newSaveId() {
  saves += 1
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}-${saves}`
}

// Lets the page handle input and paint.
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

// Sends the parts of `jobs` one call at a time: `send(part, last)` returns a
// promise (part: [jobId, records]). Reports {done, total} records after each
// part. A part that cannot be sent ends the save with its error, rejected.
export async function sendInParts(jobs, send, { onProgress = () => {}, pause = breathe, limits } = {}) {
  let total = 0
  for (const [, list] of jobs) total += list?.length ?? 0
  let done = 0
  let pending = null
  for (const part of listParts(jobs, limits)) {
    // A part is sent once the next is known, so that the last one says so.
    if (pending !== null) {
      await send(pending, false)
      done += pending[1].length
      onProgress({ done, total })
      await pause()
    }
    pending = part
  }
  // Nothing to save still goes to the back end, which says so.
  if (pending === null) pending = [null, []]
  const last = send(pending, true)
  done += pending[1].length
  onProgress({ done, total, finished: true })
  await last
}
