import { PackedBatch, decodePacked } from '../src/store/recordList.js'

// The packed batch form the back end sends for a list of records (see
// src/store/recordList.js), for tests and benchmarks that play the back end.
const WORDS = ['jobId', 'level', 'serviceName', 'time', 'functionName']
const LAST = '0123456789abcdefghijklmnopqrstuv'
const MORE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZwxyz-_'

export function base32(n) {
  let digits = LAST[n % 32]
  for (n = Math.floor(n / 32); n > 0; n = Math.floor(n / 32)) digits = MORE[n % 32] + digits
  return digits
}

export function pack(records) {
  const words = []
  const index = new Map()
  const texts = []
  let lengths = ''
  for (const r of records) {
    for (const key of WORDS) {
      const word = r[key] ?? ''
      let w = index.get(word)
      if (w === undefined) {
        w = words.push(word) - 1
        index.set(word, w)
      }
      lengths += base32(w)
    }
    const data = r.data ?? ''
    texts.push(data)
    lengths += base32(data.length)
  }
  return { count: records.length, text: texts.join(''), lengths, words }
}

// The same records as a decoded batch that keeps its all-ASCII records' data
// apart from the others', as batches that arrive as bytes are: the ASCII
// records' data first, then the rest, the ends in that order.
export function packSplit(records) {
  const { count, words, lengths } = pack(records)
  const plain = decodePacked({ count, words, lengths, text: records.map((r) => r.data ?? '').join('') })
  const isAscii = (s) => [...s].every((c) => c.charCodeAt(0) < 0x80)
  const narrow = []
  const wide = []
  const wideRecords = []
  records.forEach((r, i) => {
    const data = r.data ?? ''
    if (isAscii(data)) narrow.push(data)
    else {
      wide.push(data)
      wideRecords.push(i)
    }
  })
  const ends = new Uint32Array(count + 1)
  ;[...narrow, ...wide].forEach((data, k) => (ends[k + 1] = ends[k] + data.length))
  return new PackedBatch(count, narrow.join(''), words, plain.refs, ends, wide.join(''), Uint32Array.from(wideRecords))
}
