// A copy of `text` that owns its characters. Engines keep a slice (and a
// short record's data, cut from its batch) as a view into the string it was
// cut from, so whatever holds the slice holds all of that string: the start
// of a record that a closed dialog keeps would keep a record of hundreds of
// megabytes, or a whole batch, after the records have gone.
const chunk = 8192

export function ownCopy(text) {
  const units = new Uint16Array(Math.min(chunk, text.length))
  const parts = []
  for (let at = 0; at < text.length; at += chunk) {
    const n = Math.min(chunk, text.length - at)
    for (let i = 0; i < n; i++) units[i] = text.charCodeAt(at + i)
    parts.push(String.fromCharCode.apply(null, n === chunk ? units : units.subarray(0, n)))
  }
  return parts.join('')
}
