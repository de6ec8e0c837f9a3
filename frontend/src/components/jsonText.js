// @ts-check
// A record whose text is a JSON object or array, laid out with an indent of
// two, as JSON.stringify(value, null, 2) would, but from the text itself:
// parsing and printing again would change what the record says (a 64-bit id
// such as 12345678901234567890 comes back as 12345678901234567000, "\u00e9"
// as "é"), where this only moves white space.
//
//   '{"a":[1,2],"b":{}}'  => '{\n  "a": [\n    1,\n    2\n  ],\n  "b": {}\n}'
//   ' [ ] '               => '[]'
//   '"text"', '12', '{'   => null

/**
 * The text laid out, or null when it is not a JSON object or array.
 * @param {string} text
 * @returns {string | null}
 */
export function prettyJson(text) {
  const t = text.trim()
  const open = t.charCodeAt(0)
  if (open !== 0x7b /* { */ && open !== 0x5b /* [ */) return null
  try {
    JSON.parse(t)
  } catch {
    return null
  }
  // The text is valid JSON from here on: only strings need reading with care.
  /** @type {string[]} */
  const out = []
  const indent = (/** @type {number} */ depth) => '\n' + '  '.repeat(depth)
  let depth = 0
  const n = t.length
  let i = 0
  while (i < n) {
    const c = t[i]
    if (c === '"') {
      let end = i + 1
      while (t[end] !== '"') end += t[end] === '\\' ? 2 : 1
      out.push(t.slice(i, end + 1))
      i = end + 1
    } else if (c === '{' || c === '[') {
      let next = i + 1
      while (next < n && isSpace(t[next])) next++
      if (t[next] === '}' || t[next] === ']') {
        out.push(c === '{' ? '{}' : '[]')
        i = next + 1
      } else {
        depth++
        out.push(c + indent(depth))
        i++
      }
    } else if (c === '}' || c === ']') {
      depth--
      out.push(indent(depth) + c)
      i++
    } else if (c === ',') {
      out.push(',' + indent(depth))
      i++
    } else if (c === ':') {
      out.push(': ')
      i++
    } else if (isSpace(c)) {
      i++
    } else {
      // A number or a literal: up to the next structural character.
      let end = i + 1
      while (end < n && !'{}[],:" \t\n\r'.includes(t[end])) end++
      out.push(t.slice(i, end))
      i = end
    }
  }
  return out.join('')
}

/** @param {string} c */
const isSpace = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\r'
