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
